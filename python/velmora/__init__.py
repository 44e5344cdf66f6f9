"""velmora: sparse direct solvers (CHOLMOD Cholesky, KLU LU) for JAX on the CPU.

Importing the package registers the native handlers with XLA. The Cholesky
functions live in :mod:`velmora.cholesky`, the LU functions in
:mod:`velmora.lu`. :func:`velmora.show_config` prints what the native code
was built with and runs on, among them the XLA FFI API version the handlers
were compiled against.
"""

from __future__ import annotations

from typing import TYPE_CHECKING as _TYPE_CHECKING

import velmora_cpp as _cpp

from . import _native, _ffi

_ffi.register()

from . import _args, cholesky, lu  # noqa: E402
from ._factor import Factor  # noqa: E402

from ._config import cache_info, show_config  # noqa: E402
from ._limits import DEFAULT_HELD_FACTORS, cache_limits, set_cache_limits  # noqa: E402
from ._threads import set_threads, threads  # noqa: E402

if _TYPE_CHECKING:
    import numpy as np

    from ._typing import ArrayLike

# The namespace holds the API alone (the future import still applies).
del annotations

# The package's defaults (the engines themselves start unbounded): a loop
# that factorizes at every step keeps its memory flat.
set_cache_limits()


def clear_cache() -> None:
    """Drop every cached pattern, numeric factorization and held factor of
    both engines.

    Factor tokens issued before the call fail with "stale factor token" from
    then on; a pattern that comes again is analysed again. Other threads may
    be calling the handlers meanwhile: their calls finish with the
    factorization they started with.
    """
    _cpp.clear_cache()


def cache_size() -> int:
    """Number of cached sparsity patterns, Cholesky and LU together."""
    return _cpp.cache_size()


def factorization_count() -> int:
    """Number of numeric factorizations computed since the process started
    (a call answered from the cache computes none)."""
    return _cpp.factorization_count()


def set_num_cache_size(k: int, /) -> None:
    """Trim every Cholesky pattern's held factors to its first ``k`` slots.

    Tokens of the slots released fail with "slot out of range" until a
    later ``factor`` call of the same pattern takes that slot again, so do
    not keep using a token across a trim.
    """
    _cpp.set_num_cache_size(k)


def set_lu_cache_size(k: int, /) -> None:
    """Capacity of each LU pattern's ring of numeric factorizations.

    Args:
      k: at least 1 (smaller values count as 1); the default is 32. Lowering
        it does not shrink a ring that is already full.
    """
    _cpp.set_lu_cache_size(k)


#: CHOLMOD's choices for the factorization of a pattern, by number.
_SUPERNODAL_CHOICES = {0: "simplicial", 1: "automatic", 2: "supernodal"}


def set_supernodal(k: int, /) -> None:
    """Choose CHOLMOD's factorization for patterns analysed from now on:
    0 simplicial, 1 automatic (CHOLMOD decides from the pattern; the
    default), 2 supernodal. Patterns already analysed keep their choice
    until :func:`clear_cache`.

    Anything but 0, 1 or 2 is refused (ValueError; TypeError for what is not
    an integer) rather than handed to CHOLMOD, which reads every other value
    as one of the three.
    """
    k = _args.integer(k, "set_supernodal's argument")
    if k not in _SUPERNODAL_CHOICES:
        choices = ", ".join(f"{key} ({name})" for key, name in _SUPERNODAL_CHOICES.items())
        raise ValueError(f"velmora: set_supernodal takes {choices}; got {k}")
    _cpp.set_supernodal(k)


def _index_array(a, what: str):
    """int32 indices for the NumPy functions, refusing lossy conversions.

    The native functions accept anything NumPy can cast to int32, which would
    wrap 2**32 + 1 to 1 and truncate 0.7 to 0; here only integer arrays whose
    values fit pass, so a wrong matrix is never built silently.
    """
    import numpy as np

    arr = np.asarray(a)
    if arr.dtype == np.int32:
        return arr
    if arr.dtype.kind not in "iu" and not (arr.size == 0 and arr.dtype.kind == "f"):
        raise TypeError(f"velmora: {what} must be an integer array, got dtype {arr.dtype}")
    if arr.size and (arr.min() < np.iinfo(np.int32).min or arr.max() > np.iinfo(np.int32).max):
        raise TypeError(f"velmora: {what} does not fit in int32")
    return arr.astype(np.int32)


def solve_np(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, mode: int) -> np.ndarray:
    """Eager ``A x = b`` (or CHOLMOD solve ``mode``) on NumPy arrays; see velmora_cpp.solve_np."""
    return _cpp.solve_np(_index_array(Ai, "Ai"), _index_array(Aj, "Aj"), Ax, b, mode)


def logdet_np(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: int) -> float:
    """Eager ``log det A`` on NumPy arrays (RuntimeError on failure)."""
    return _cpp.logdet_np(_index_array(Ai, "Ai"), _index_array(Aj, "Aj"), Ax, n)


def selinv_np(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: int) -> np.ndarray:
    """Eager selected inverse ``inv(A)[Ai[e], Aj[e]]`` on NumPy arrays."""
    return _cpp.selinv_np(_index_array(Ai, "Ai"), _index_array(Aj, "Aj"), Ax, n)


__all__ = [
    "Factor",
    "cholesky",
    "lu",
    "show_config",
    "cache_info",
    "set_cache_limits",
    "cache_limits",
    "DEFAULT_HELD_FACTORS",
    "set_threads",
    "threads",
    "clear_cache",
    "cache_size",
    "factorization_count",
    "set_supernodal",
    "set_num_cache_size",
    "set_lu_cache_size",
    "solve_np",
    "logdet_np",
    "selinv_np",
]
