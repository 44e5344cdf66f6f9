"""The public signatures as users and their tools see them: mypy checks a
user's script (tests/typecheck/user_script.py) against the installed
package, the script's valid calls run, ``inspect.signature`` names every
parameter, and each public module's namespace is its ``__all__``.
"""

from __future__ import annotations

import importlib.util
import inspect
import re
import subprocess
import sys
import types
from pathlib import Path

import pytest

import velmora
from velmora import cholesky, lu

SCRIPT = Path(__file__).parent / "typecheck" / "user_script.py"
MISTAKES = "# Mistakes a type checker must report."
PUBLIC_MODULES = ("velmora", "velmora.cholesky", "velmora.lu", "velmora.lineax")


def expected_errors() -> dict[int, str]:
    """Line number -> the part of mypy's message the script's ``# E:`` marks."""
    lines = SCRIPT.read_text().splitlines()
    start = lines.index(MISTAKES)
    marks = {}
    for k, line in enumerate(lines[start:], start=start + 1):
        m = re.search(r"  # E: (.+)$", line)
        if m:
            marks[k] = m.group(1).strip()
    return marks


def test_mypy_reports_exactly_the_marked_calls(tmp_path):
    if importlib.util.find_spec("mypy") is None:
        pytest.skip("mypy is not installed (pip install -r requirements-dev.txt)")
    # Run from tmp_path so that no configuration of this checkout applies and
    # velmora is the installed package; scipy ships no type information.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
         "--hide-error-context", "--disable-error-code", "import-untyped", str(SCRIPT)],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
    )
    assert result.returncode in (0, 1), result.stderr
    errors: dict[int, list[str]] = {}
    for line in result.stdout.splitlines():
        m = re.match(r".*user_script\.py:(\d+): error: (.*)$", line)
        if m:
            errors.setdefault(int(m.group(1)), []).append(m.group(2))
    expected = expected_errors()
    assert len(expected) >= 8
    unexpected = {k: v for k, v in errors.items() if k not in expected}
    assert not unexpected, f"mypy refused valid calls:\n{result.stdout}"
    for k, fragment in expected.items():
        assert any(fragment in e for e in errors.get(k, [])), (
            f"line {k}: expected an error containing {fragment!r}\n{result.stdout}"
        )


def test_valid_calls_of_the_script_run():
    # What the types accept, the functions accept too (the script's mistakes
    # are refused at run time as tests/test_public_api.py checks).
    source = SCRIPT.read_text()
    assert MISTAKES in source
    exec(compile(source.split(MISTAKES)[0], str(SCRIPT), "exec"), {"__name__": "user_script"})


def _public_functions():
    for module in (velmora, cholesky, lu):
        for name in module.__all__:
            obj = getattr(module, name)
            if isinstance(obj, types.FunctionType):
                yield f"{module.__name__}.{name}", obj


@pytest.mark.parametrize("name, fn", list(_public_functions()))
def test_signatures_name_their_parameters(name, fn):
    params = inspect.signature(fn).parameters.values()
    assert params or name.endswith(("clear_cache", "cache_size", "factorization_count", "show_config",
                                    "cache_info", "cache_limits", "set_cache_limits", "threads")), name
    kinds = {p.kind for p in params}
    assert inspect.Parameter.VAR_POSITIONAL not in kinds and inspect.Parameter.VAR_KEYWORD not in kinds, name
    # Options (parameters with a default) are keyword-only, except the
    # coordinates a matrix object replaces and the order n they need.
    for p in params:
        if p.default is not inspect.Parameter.empty and p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD:
            assert p.default is None, f"{name}: option {p.name} may be passed by position"


def test_help_shows_both_forms():
    doc = pydoc_text(cholesky.solve)
    assert "solve(Ai: 'ArrayLike | SparseMatrix | None' = None, Aj:" in doc
    assert "Call as ``solve(Ai, Aj, Ax, b, *, mode=0)`` or ``solve(A, b, *, mode=0)``" in doc


def pydoc_text(obj) -> str:
    import pydoc

    return pydoc.plain(pydoc.render_doc(obj))


@pytest.mark.parametrize("name", PUBLIC_MODULES)
def test_namespace_is_the_api(name):
    if name == "velmora.lineax":
        pytest.importorskip("lineax")
    module = importlib.import_module(name)
    public = {n for n in dir(module) if not n.startswith("_")}
    # Submodules imported later (velmora.lineax) become attributes too.
    extra = {n for n in public - set(module.__all__) if not isinstance(getattr(module, n), types.ModuleType)}
    assert not extra, f"{name} exposes {sorted(extra)} beside its __all__"
    assert set(module.__all__) <= public
