"""One matrix across processes: MUMPS over MPI, from JAX.

Every process of an MPI job (``mpirun -n P python script.py``) passes its
own entries of the matrix (coordinates with global indices, or its block of
rows of a scipy.sparse matrix or BCOO) and its own block of rows of ``b``,
and gets its own rows of ``x`` back. The blocks follow each other in rank
order: process 0 holds the first rows, process 1 the next, and so on, any
number of rows each. Entries may be split among the processes in any way.
:mod:`velmora.distributed.cholesky` solves symmetric (Hermitian) positive
definite systems, :mod:`velmora.distributed.lu` general ones.

Every function is collective: every process must call the same functions in
the same order (inside :func:`jax.jit` too; the calls carry one ordered
effect so that JAX keeps that order). A bad input on one process makes every
process raise the same error. Needs the extra ``velmora[distributed]`` (MPI,
MUMPS and mpi4py; ``make setup`` installs them).
"""

from __future__ import annotations

try:
    from mpi4py import MPI as _MPI  # initialises MPI at MPI_THREAD_MULTIPLE

    from .. import _distributed
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError(
        "velmora.distributed needs the optional extra velmora[distributed]: Open MPI, "
        "MUMPS (Debian's libmumps-ptscotch-dev) when velmora is built, and mpi4py "
        f"(scripts/bootstrap.sh installs them). ({exc})"
    ) from exc

import jax as _jax

from .. import _ffi, _native

_distributed.init()

for _name in _native.HANDLERS["velmora._distributed"]:
    if _name not in _ffi._registered:
        _jax.ffi.register_ffi_target(
            _ffi.target_name(_name), getattr(_distributed, _name + "_capsule")(), platform="cpu"
        )
        _ffi._registered[_name] = _distributed.__name__

from . import cholesky, lu  # noqa: E402
from ._factor import DistributedFactor  # noqa: E402


def rank() -> int:
    """This process's rank among the processes of the MPI job."""
    return _distributed.rank()


def size() -> int:
    """The number of processes of the MPI job."""
    return _distributed.size()


def analysis_count() -> int:
    """MUMPS analyses this process has run: one per new sparsity pattern (a
    solve with new values on a known pattern only refactorizes)."""
    return _distributed.analysis_count()


def clear_cache() -> None:
    """Drop every cached MUMPS instance and held factorization. Collective:
    every process must call it, after every distributed call it started has
    finished (``jax.block_until_ready`` on their results)."""
    _distributed.clear_cache()


def _release_at_exit() -> None:
    # MUMPS instances are destroyed collectively, which only works while MPI
    # is up; mpi4py finalizes MPI after Python's exit handlers have run.
    _distributed.clear_cache()


import atexit as _atexit  # noqa: E402

_atexit.register(_release_at_exit)

__all__ = [
    "DistributedFactor",
    "analysis_count",
    "cholesky",
    "clear_cache",
    "lu",
    "rank",
    "size",
]
