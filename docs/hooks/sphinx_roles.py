"""A griffe extension: the docstrings' Sphinx roles as Markdown.

velmora's docstrings name other objects as ``:func:`solve```,
``:class:`velmora.Factor``` and the like, which Python's ``help()`` shows as
they are. For the site each becomes a link to the object's entry in the API
reference when the name (taken relative to the docstring's module, then to
its public parent package, then as written) is an object some page of
``api/`` renders, and plain code otherwise (``jax.jit``, a private helper).
Links point only at rendered entries, so they never break the strict build.
"""

from __future__ import annotations

import importlib
import re
from pathlib import Path

import griffe

ROLE = re.compile(r":(?:func|meth|class|mod|attr|data|obj):`~?([\w.]+)`")
DIRECTIVE = re.compile(r"^:::[ \t]+([\w.]+)", re.M)
API_DIR = Path(__file__).resolve().parents[1] / "api"


def _resolve(path: str):
    parts = path.split(".")
    for k in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:k]))
        except ImportError:
            continue
        for attr in parts[k:]:
            obj = getattr(obj, attr)
        return obj
    raise ImportError(path)


def _rendered() -> dict[int, str]:
    """id of every object an API page renders -> the identifier it is rendered under."""
    out = {}
    for page in sorted(API_DIR.glob("*.md")):
        for path in DIRECTIVE.findall(page.read_text()):
            try:
                out.setdefault(id(_resolve(path)), path)
            except (ImportError, AttributeError):
                pass  # api_check reports it
    return out


class SphinxRoles(griffe.Extension):
    def __init__(self) -> None:
        self.rendered: dict[int, str] | None = None

    def _link(self, module: str, target: str) -> str:
        public = ".".join(p for p in module.split(".") if not p.startswith("_"))
        for candidate in (f"{module}.{target}", f"{public}.{target}", target):
            try:
                obj = _resolve(candidate)
            except (ImportError, AttributeError):
                continue
            path = self.rendered.get(id(obj))
            if path is not None:
                return f"[`{target}`][{path}]"
        return f"`{target}`"

    def on_package(self, *, pkg, loader, **kwargs) -> None:
        if pkg.path != "velmora":
            return
        if self.rendered is None:
            self.rendered = _rendered()
        stack = [pkg]
        while stack:
            obj = stack.pop()
            if obj.is_alias:
                continue
            if obj.docstring is not None:
                module = obj.module.path
                obj.docstring.value = ROLE.sub(lambda m: self._link(module, m.group(1)), obj.docstring.value)
            stack.extend(m for m in obj.members.values() if not m.is_alias)
