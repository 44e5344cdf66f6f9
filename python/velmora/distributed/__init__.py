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


def _settle() -> None:
    """Wait for every call dispatched so far, then start the order of calls
    afresh, as jax.effects_barrier does, but also after a failed call.

    A failed call can leave JAX's token of the ordered effect carrying its
    error; the next distributed call starts afresh by itself (_call.py),
    but JAX's own barrier would re-raise it. The failure was reported by
    the failed call's own result; what matters here is only that it has
    finished, on every process alike.
    """
    from jax._src import dispatch

    tokens = dispatch.runtime_tokens
    for token in [*tokens.current_tokens.values(), *tokens.output_runtime_tokens.values()]:
        try:
            token.block_until_ready()
        except _jax.errors.JaxRuntimeError:
            pass
    tokens.clear()


def set_memory_limit(mb: int | None) -> None:
    """Bound the memory MUMPS may use on each process for a factorization.

    Args:
      mb: the most working memory, in MB (millions of bytes), that MUMPS
        may allocate on each process for one numeric factorization (its
        ``ICNTL(23)``), or ``None`` (the initial state) for no limit, MUMPS
        then sizing its work space from its analysis's estimate.

    A factorization that needs more fails cleanly on every process with
    the same error, "... needs more than the memory limit of N MB per
    process ...", before the machine runs out of memory; the same matrix
    on more processes needs less on each, and the pattern stays cached,
    so a later call under a larger limit (or none) succeeds. Under a limit
    MUMPS may allocate more than its estimate, up to the limit, and touches
    what it needs. The limit covers MUMPS's own data, not JAX's or the
    caller's arrays; :func:`memory_report` gives MUMPS's estimates to size
    it from.

    Process-wide, for both engines and value types, and read by every
    later factorization: a factorization of the same values held from
    before is made again when the limit has changed, so whether a call succeeds does not depend on
    what ran before it. Solves with a held factor (``solve_factor``)
    factorize nothing and ignore it. Every process must set the same
    limit: the processes compare it at each call, and a process whose
    limit differs from process 0's makes every process raise the same
    error. Waits for the calls already dispatched, which run under the
    limit in force when they were called.
    """
    if mb is None:
        value = 0
    elif isinstance(mb, bool) or not isinstance(mb, int) or mb < 1:
        raise ValueError(f"velmora(distributed): the memory limit must be a positive number of MB or None, got {mb!r}")
    else:
        value = mb
    _settle()
    _distributed.set_memory_limit(value)


def memory_limit() -> int | None:
    """The limit :func:`set_memory_limit` set, in MB per process, or ``None``."""
    return _distributed.memory_limit() or None


def memory_report() -> dict[str, int]:
    """What MUMPS reported about memory at this process's last
    factorization (or failed attempt), in MB (millions of bytes); empty
    before the first.

    Keys: ``limit_mb`` (the limit it ran under, 0 for none), ``status``
    (MUMPS's ``INFOG(1)``: 0, negative when it failed), this process's
    ``estimated_mb`` (the analysis's in-core estimate, ``INFO(15)``),
    ``allocated_mb`` (``INFO(16)``) and ``used_mb`` (actually used,
    ``INFO(22)``), and over all processes ``estimated_max_mb``,
    ``estimated_sum_mb`` (``INFOG(16)``, ``INFOG(17)``),
    ``allocated_max_mb``, ``allocated_sum_mb`` (``INFOG(18)``, ``INFOG(19)``),
    ``used_max_mb``, ``used_sum_mb`` (``INFOG(21)``, ``INFOG(22)``), and
    ``factor_entries``, the entries of the factors (``INFOG(29)``, a count,
    not MB). After
    a failure, the allocated and used figures are as MUMPS left them (0
    when it refused before allocating).
    """
    return dict(_distributed.memory_report())


def clear_cache() -> None:
    """Drop every cached MUMPS instance and held factorization. Collective:
    every process must call it, after every distributed call it started has
    finished (``jax.block_until_ready`` on their results). Like
    :func:`set_memory_limit`, it also waits for the calls dispatched so
    far."""
    _settle()
    _distributed.clear_cache()


def _release_at_exit() -> None:
    # MUMPS instances are destroyed collectively, which only works while MPI
    # is up; mpi4py finalizes MPI after Python's exit handlers have run.
    # Settling first also keeps JAX's own exit handler from re-raising the
    # error of a failed last call, already reported by that call.
    _settle()
    _distributed.clear_cache()


import atexit as _atexit  # noqa: E402

_atexit.register(_release_at_exit)

__all__ = [
    "DistributedFactor",
    "analysis_count",
    "cholesky",
    "clear_cache",
    "lu",
    "memory_limit",
    "memory_report",
    "rank",
    "set_memory_limit",
    "size",
]
