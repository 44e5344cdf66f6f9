import os
import sys

os.environ.setdefault("JAX_ENABLE_X64", "1")

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

sys.path.insert(0, os.path.dirname(__file__))

import pytest  # noqa: E402

import velmora  # noqa: E402


@pytest.fixture
def fresh():
    """Start from empty caches (counters and settings are process-wide)."""
    velmora.clear_cache()
    velmora.set_supernodal(1)
    yield
    velmora.set_supernodal(1)


def pytest_terminal_summary(terminalreporter):
    # One line instead of a reason per skipped test.
    from matrices import HAVE_DATA, MISSING_DATA

    if not HAVE_DATA:
        terminalreporter.write_line(MISSING_DATA)
