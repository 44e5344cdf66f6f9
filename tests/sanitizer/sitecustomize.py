"""Imported at start-up by every Python process of the sanitizer run.

``scripts/sanitize.sh`` puts this folder first on ``PYTHONPATH``, so the test
session and every Python subprocess a test starts pick it up.

At process exit velmora deliberately leaves the CHOLMOD objects of the cached
patterns to the operating system (the CHOLMOD workspace is never finished).
LeakSanitizer would report that memory, so the sanitizer run empties the
caches once the interpreter shuts down: whatever CHOLMOD or KLU memory is
still unreachable after that is a real leak.
"""

import atexit
import sys


def _release_engine_caches() -> None:
    native = sys.modules.get("velmora_cpp")
    if native is not None:
        native.clear_cache()


# Registered first, so it runs last, after JAX's own exit handlers.
atexit.register(_release_engine_caches)

# An editable install (scikit-build-core) puts an import hook first on
# sys.meta_path that would load the ordinary build of velmora instead of the
# sanitized one on PYTHONPATH; the sanitizer run drops it.
sys.meta_path[:] = [f for f in sys.meta_path if type(f).__name__ != "ScikitBuildRedirectingFinder"]
