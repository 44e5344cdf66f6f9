"""The ```python blocks of README.md run, in order, in one fresh interpreter,
as a user would paste them: the examples cannot drift from the code."""

import os
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"
PYTHON_BLOCK = re.compile(r"^```python[^\n]*\n(.*?)^```", re.S | re.M)


def readme_script() -> str:
    """Every Python block at its own README line (blank lines between), so
    a traceback names the README line that failed."""
    text = README.read_text()
    script = ""
    for match in PYTHON_BLOCK.finditer(text):
        first_line = text.count("\n", 0, match.start(1))
        script += "\n" * (first_line - script.count("\n")) + match.group(1)
    return script


def test_readme_python_blocks_run(tmp_path):
    script = readme_script()
    assert script.strip(), "README.md has no ```python block"
    # The examples run as a fresh script: 64-bit mode only as the README sets it.
    env = {k: v for k, v in os.environ.items() if k != "JAX_ENABLE_X64"}
    proc = subprocess.run(
        [sys.executable, "-c", "import sys; exec(compile(sys.stdin.read(), 'README.md', 'exec'))"],
        input=script, capture_output=True, text=True, cwd=tmp_path, env=env, timeout=600, check=False,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
