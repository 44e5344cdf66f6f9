"""velmora: sparse direct solvers (CHOLMOD Cholesky, KLU LU) for JAX on the CPU.

Importing the package registers the native handlers with XLA. The Cholesky
functions live in :mod:`velmora.cholesky`, the LU functions in
:mod:`velmora.lu`.
"""

from __future__ import annotations

import velmora_cpp as _native

from . import _ffi

_ffi.register()

from . import cholesky, lu  # noqa: E402

clear_cache = _native.clear_cache
cache_size = _native.cache_size
factorization_count = _native.factorization_count
set_supernodal = _native.set_supernodal
set_num_cache_size = _native.set_num_cache_size
set_lu_cache_size = _native.set_lu_cache_size
solve_np = _native.solve_np
logdet_np = _native.logdet_np
selinv_np = _native.selinv_np

__all__ = [
    "cholesky",
    "lu",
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
