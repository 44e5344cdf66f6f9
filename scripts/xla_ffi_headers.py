"""Put the XLA FFI headers of one jaxlib release into a folder.

    python scripts/xla_ffi_headers.py VERSION DEST

Prints the include folder (DEST, holding xla/ffi/api/*.h). When the running
interpreter has exactly that jaxlib installed its headers are copied from
there; otherwise that release's wheel is fetched with pip (its cache makes a
second time quick) and only the headers are taken out of it. The CMake build
calls this when the jaxlib beside the build interpreter is another release.
"""

from __future__ import annotations

import importlib.metadata
import importlib.util
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

HEADERS = "xla/ffi/api/"


def installed_include(version: str) -> Path | None:
    try:
        if importlib.metadata.version("jaxlib") != version:
            return None
    except importlib.metadata.PackageNotFoundError:
        return None
    jaxlib_spec = importlib.util.find_spec("jaxlib")
    return Path(jaxlib_spec.submodule_search_locations[0]) / "include"


def from_wheel(version: str, dest: Path) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--only-binary=:all:",
             "-d", tmp, f"jaxlib=={version}"],
            check=True, stdout=sys.stderr,
        )
        (wheel,) = Path(tmp).glob("jaxlib-*.whl")
        with zipfile.ZipFile(wheel) as zf:
            for name in zf.namelist():
                prefix = "jaxlib/include/"
                if name.startswith(prefix + HEADERS) and name.endswith(".h"):
                    target = dest / name[len(prefix):]
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_bytes(zf.read(name))


def main() -> int:
    version, dest = sys.argv[1], Path(sys.argv[2])
    if not (dest / HEADERS / "ffi.h").exists():
        shutil.rmtree(dest, ignore_errors=True)
        source = installed_include(version)
        if source is not None:
            shutil.copytree(source / HEADERS, dest / HEADERS)
        else:
            from_wheel(version, dest)
    if not (dest / HEADERS / "ffi.h").exists():
        print(f"no XLA FFI headers in jaxlib {version}", file=sys.stderr)
        return 1
    print(dest)
    return 0


if __name__ == "__main__":
    sys.exit(main())
