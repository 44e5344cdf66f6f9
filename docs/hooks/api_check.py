"""Stops the build when the API reference is incomplete.

Every name a public module lists in ``__all__`` (``velmora``,
``velmora.cholesky``, ``velmora.lu``, ``velmora.lineax``, and
``velmora.distributed`` with its two modules, whose extra the
documentation build installs) must have a
docstring, and so must the public methods and properties its classes
define; and every one must be rendered by a ``::: identifier`` directive of
a page under ``api/`` (an object exported by two modules, as ``Factor``,
once is enough). mkdocstrings itself renders an undocumented function
without complaint, so this is what makes a missing docstring an error.
"""

from __future__ import annotations

import importlib
import inspect
import re
from pathlib import Path

from mkdocs.exceptions import PluginError

PUBLIC_MODULES = ("velmora", "velmora.cholesky", "velmora.lu", "velmora.lineax",
                  "velmora.distributed", "velmora.distributed.cholesky", "velmora.distributed.lu")
DIRECTIVE = re.compile(r"^:::[ \t]+([\w.]+)", re.M)
SIGNATURE_ONLY = re.compile(r"\w+\(.*\)( -> .*)?")


def _resolve(path: str):
    """The object a dotted path names, importing the longest module prefix."""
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


def _documented(obj) -> bool:
    """A docstring with prose: the signature line an extension module's
    function carries on its own does not count."""
    doc = (inspect.getdoc(obj) or "").strip()
    return bool(doc) and not SIGNATURE_ONLY.fullmatch(doc)


def _undocumented(name: str, obj) -> list[str]:
    missing = [] if _documented(obj) else [name]
    if inspect.isclass(obj):
        for attr, member in vars(obj).items():
            if attr.startswith("_"):
                continue
            if isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if isinstance(member, property):
                member = member.fget
            elif not inspect.isfunction(member):
                continue
            # getdoc finds a docstring an overridden method inherits.
            if not _documented(member) and not _documented(getattr(obj, attr)):
                missing.append(f"{name}.{attr}")
    return missing


def on_pre_build(config):
    api_dir = Path(config["docs_dir"]) / "api"
    rendered = set()
    for page in sorted(api_dir.glob("*.md")):
        for path in DIRECTIVE.findall(page.read_text()):
            try:
                rendered.add(id(_resolve(path)))
            except (ImportError, AttributeError) as e:
                raise PluginError(f"{page.name}: '::: {path}' names nothing ({e})") from e

    missing_doc, missing_page = [], []
    for module_name in PUBLIC_MODULES:
        module = importlib.import_module(module_name)
        if not (module.__doc__ or "").strip():
            missing_doc.append(module_name)
        for attr in module.__all__:
            obj = getattr(module, attr)
            if inspect.ismodule(obj):
                continue
            name = f"{module_name}.{attr}"
            missing_doc += _undocumented(name, obj)
            if id(obj) not in rendered:
                missing_page.append(name)
    problems = []
    if missing_doc:
        problems.append("public objects without a docstring: " + ", ".join(missing_doc))
    if missing_page:
        problems.append("public objects in no '::: ...' directive under docs/api/: " + ", ".join(missing_page))
    if problems:
        raise PluginError("API reference incomplete; " + "; ".join(problems))
