"""Runs the examples of every page while the site builds.

Each fenced ```python block of a page is executed, in page order, in one
namespace per page (a page reads as one script), against the installed
velmora. What a block prints is inserted below it as an "Output" block, and
every matplotlib figure it leaves open is inserted as a picture, so what the
site shows is what the code does. An exception stops the build with the
page, the block's line and the traceback.

Each page starts as a fresh interpreter would: JAX's 64-bit mode off (a page
that shows float64 answers turns it on itself, as a user's script does) and
velmora's caches empty with no limits set.
"""

from __future__ import annotations

import base64
import contextlib
import io
import logging
import re
import sys
import textwrap
import time
import traceback

from mkdocs.exceptions import PluginError

# An opening fence of python at any indent (blocks inside admonitions and
# lists are indented), its info string, and the body up to the closing fence
# of the same indent.
BLOCK = re.compile(
    r"^(?P<indent>[ \t]*)```python(?P<info>[^\n]*)\n(?P<body>.*?)^(?P=indent)```[ \t]*$",
    re.S | re.M,
)

log = logging.getLogger("mkdocs.hooks.examples")
_timings: list[tuple[str, float]] = []


def _fresh_state() -> None:
    import jax

    jax.config.update("jax_enable_x64", False)
    if "velmora" in sys.modules:
        velmora = sys.modules["velmora"]
        velmora.set_cache_limits()
        velmora.clear_cache()


def _figures() -> list[str]:
    """Every open matplotlib figure as a data URI of a PNG, then closed."""
    if "matplotlib.pyplot" not in sys.modules:
        return []
    plt = sys.modules["matplotlib.pyplot"]
    uris = []
    for num in plt.get_fignums():
        buf = io.BytesIO()
        plt.figure(num).savefig(buf, format="png", dpi=96, bbox_inches="tight")
        uris.append("data:image/png;base64," + base64.b64encode(buf.getvalue()).decode())
    plt.close("all")
    return uris


def run_page(markdown: str, name: str) -> str:
    """``markdown`` with every python block run and its output inserted."""
    if "matplotlib" not in sys.modules:
        import matplotlib

        matplotlib.use("Agg")
    _fresh_state()
    namespace: dict = {"__name__": "__main__"}
    pieces = []
    last = 0
    started = time.perf_counter()
    for match in BLOCK.finditer(markdown):
        pieces.append(markdown[last:match.end()])
        last = match.end()
        indent = match.group("indent")
        code = textwrap.dedent(match.group("body"))
        line = markdown.count("\n", 0, match.start()) + 2
        out = io.StringIO()
        try:
            compiled = compile(code, f"{name}:{line}", "exec")
            with contextlib.redirect_stdout(out):
                exec(compiled, namespace)
        except Exception as e:  # noqa: BLE001 - every failure stops the build
            tb = "".join(traceback.format_exception(type(e), e, e.__traceback__))
            raise PluginError(f"{name}: the example at line {line} failed:\n{tb}\n{out.getvalue()}") from e
        text = out.getvalue().rstrip()
        if text:
            fence = "````" if "```" in text else "```"
            block = f'\n\n{fence}text title="Output"\n{text}\n{fence}'
            pieces.append(textwrap.indent(block, indent, lambda s: s.strip() != ""))
        for uri in _figures():
            pieces.append(f"\n\n{indent}![Figure drawn by the example above]({uri})")
    pieces.append(markdown[last:])
    _timings.append((name, time.perf_counter() - started))
    return "".join(pieces)


def on_page_markdown(markdown, page, config, files):
    if not BLOCK.search(markdown):
        return markdown
    return run_page(markdown, page.file.src_uri)


def on_post_build(config):
    if _timings:
        total = sum(t for _, t in _timings)
        slowest = ", ".join(f"{n} {t:.1f}s" for n, t in sorted(_timings, key=lambda x: -x[1])[:3])
        log.info(f"examples: {len(_timings)} pages run in {total:.1f}s (slowest: {slowest})")
