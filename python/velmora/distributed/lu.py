"""Distributed LU: general square matrices, factorized by MUMPS across the
processes of an MPI job.

Each process passes its own entries with global indices
(``solve(Ai, Aj, Ax, b)``; any split of the entries, duplicates summed), or
its block of rows as a scipy.sparse matrix or BCOO (``solve(A, b)``). The
solves take ``trans``: ``"N"`` solves ``A x = b``, ``"T"`` ``A^T x = b`` and
``"H"`` ``A^H x = b``, all with the same factorization. Every function is
collective (see :mod:`velmora.distributed`).
"""

from __future__ import annotations

from typing import Any, overload

import jax

from . import _engine
from ._factor import DistributedFactor

__all__ = ["factor", "logdet", "logdet_factor", "slogdet", "slogdet_factor", "solve", "solve_factor"]


@overload
def solve(Ai: Any, Aj: Any, Ax: Any, b: Any, /, *, trans: str = "N") -> jax.Array: ...
@overload
def solve(A: Any, b: Any, /, *, trans: str = "N") -> jax.Array: ...
def solve(*args: Any, trans: str = "N", **kwargs: Any) -> jax.Array:
    """Solve ``A x = b`` (``A^T``, ``A^H`` with ``trans``); each process gets
    its own rows of ``x``.

    Args:
      Ai, Aj: int32[nnz_local] global row and column indices of this
        process's entries.
      Ax: float64 or complex128[nnz_local] values.
      A: instead of the three above, this process's block of rows as a
        scipy.sparse matrix or BCOO of shape (rows, n).
      b: this process's block of rows of ``b``, (rows,) or (rows, nrhs).
      trans: "N", "T" or "H" (keyword).

    Returns:
      this process's rows of ``x``, with ``b``'s shape and the values' dtype.

    Raises on every process alike when any process passed a bad input or the
    matrix is singular.
    """
    code = _engine.trans_code(trans)
    m, (b,) = _engine.matrix_args("solve", args, dict(kwargs), ("b",))
    return _engine.solve(m, _engine.rhs(b, m.dtype), False, code)


@overload
def slogdet(Ai: Any, Aj: Any, Ax: Any, /, *, n: int) -> tuple[jax.Array, jax.Array]: ...
@overload
def slogdet(A: Any, /) -> tuple[jax.Array, jax.Array]: ...
def slogdet(*args: Any, **kwargs: Any) -> tuple[jax.Array, jax.Array]:
    """``(sign, log|det A|)`` as :func:`numpy.linalg.slogdet`: the sign is
    float64 (±1) for real and complex128 (of modulus 1) for complex values;
    the same on every process. ``log|det A|`` is differentiable in the
    values in reverse mode (first order: each process gets the derivative
    in its own values), through selected entries of ``A^-1`` that MUMPS
    computes from the same factorization.

    Args:
      Ai, Aj, Ax: this process's entries, as for :func:`solve`.
      n: the order of the matrix (keyword; with coordinates only).
      A: instead, this process's block of rows (its shape gives n).
    """
    m, _ = _engine.matrix_args("slogdet", args, dict(kwargs), ())
    _engine.require_n(m, "slogdet")
    log_abs, out = _engine.logdet_value(m, False)
    return _engine.sign_of(jax.lax.stop_gradient(out), m.dtype), log_abs


@overload
def logdet(Ai: Any, Aj: Any, Ax: Any, /, *, n: int) -> jax.Array: ...
@overload
def logdet(A: Any, /) -> jax.Array: ...
def logdet(*args: Any, **kwargs: Any) -> jax.Array:
    """``log|det A|`` (float64), the same on every process; arguments as for
    :func:`slogdet`."""
    return slogdet(*args, **kwargs)[1]


@overload
def factor(Ai: Any, Aj: Any, Ax: Any, /, *, n: int) -> DistributedFactor: ...
@overload
def factor(A: Any, /) -> DistributedFactor: ...
def factor(*args: Any, **kwargs: Any) -> DistributedFactor:
    """Factorize ``A`` and hold the factorization for :func:`solve_factor`
    and :func:`slogdet_factor`.

    Arguments as for :func:`slogdet`. Held factorizations are bounded by the
    package's held-factor limit (:func:`velmora.set_cache_limits`).
    """
    m, _ = _engine.matrix_args("factor", args, dict(kwargs), ())
    _engine.require_n(m, "factor")
    return _engine.factor(m, False)


def solve_factor(factor: DistributedFactor, b: Any, *, trans: str = "N") -> jax.Array:
    """Solve ``A x = b`` (``A^T``, ``A^H`` with ``trans``) with a held
    factorization; ``b`` and ``x`` are this process's rows."""
    return _engine.solve_factor(factor, b, _engine.trans_code(trans))


def slogdet_factor(factor: DistributedFactor) -> tuple[jax.Array, jax.Array]:
    """``(sign, log|det A|)`` of a held factorization, as :func:`slogdet`;
    recorded when the factorization was made, so it costs no factorization.
    Not differentiable (the factor carries no values): for a gradient use
    :func:`slogdet`."""
    out = _engine.logdet_factor(factor, cholesky=False)
    return _engine.sign_of(out, factor.dtype), out[0]


def logdet_factor(factor: DistributedFactor) -> jax.Array:
    """``log|det A|`` (float64) of a held factorization; see
    :func:`slogdet_factor`."""
    return slogdet_factor(factor)[1]
