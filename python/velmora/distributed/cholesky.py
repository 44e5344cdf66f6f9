"""Distributed Cholesky: symmetric positive definite (real) and Hermitian
positive definite (complex) matrices, factorized by MUMPS across the
processes of an MPI job.

As in :mod:`velmora.cholesky`, **only the upper triangle is read**: entries
with ``Ai <= Aj`` enter the matrix, entries below the diagonal are accepted
and ignored, duplicates are summed; for complex values an upper entry (i, j)
stands for ``A[i, j]`` and ``A[j, i] = conj(A[i, j])``. Each process passes
its own entries with global indices (``solve(Ai, Aj, Ax, b)``), or its block
of rows as a scipy.sparse matrix or BCOO (``solve(A, b)``, ``A`` of shape
``(rows, n)``, the rows of this process's block of ``b``). Every function is
collective (see :mod:`velmora.distributed`).
"""

from __future__ import annotations

from typing import Any, overload

import jax

import jax.numpy as jnp

from . import _engine, _hermitian
from ._factor import DistributedFactor

__all__ = ["factor", "logdet", "logdet_factor", "solve", "solve_factor"]


@overload
def solve(Ai: Any, Aj: Any, Ax: Any, b: Any, /) -> jax.Array: ...
@overload
def solve(A: Any, b: Any, /) -> jax.Array: ...
def solve(*args: Any, **kwargs: Any) -> jax.Array:
    """Solve ``A x = b``; each process gets its own rows of ``x``.

    Args:
      Ai, Aj: int32[nnz_local] global row and column indices of this
        process's entries (any split of the entries; upper triangle read).
      Ax: float64 or complex128[nnz_local] values.
      A: instead of the three above, this process's block of rows as a
        scipy.sparse matrix or BCOO of shape (rows, n).
      b: this process's block of rows of the right-hand side, (rows,) or
        (rows, nrhs); the blocks of all processes, in rank order, make the
        n rows of ``b``.

    Returns:
      this process's rows of ``x``, with ``b``'s shape and the values' dtype.

    Raises on every process alike when any process passed a bad input or the
    matrix is not positive definite.
    """
    m, (b,) = _engine.matrix_args("solve", args, dict(kwargs), ("b",))
    b = _engine.rhs(b, m.dtype)
    if m.dtype == jnp.complex128:
        x = _engine.solve(_hermitian.embed(m), _hermitian.real_rows(b), True, 0)
        return _hermitian.complex_rows(x, b)
    return _engine.solve(m, b, True, 0)


@overload
def logdet(Ai: Any, Aj: Any, Ax: Any, /, *, n: int) -> jax.Array: ...
@overload
def logdet(A: Any, /) -> jax.Array: ...
def logdet(*args: Any, **kwargs: Any) -> jax.Array:
    """``log det A`` (float64), the same on every process; differentiable in
    the values in reverse mode (first order: each process gets the
    derivative in its own values), through selected entries of ``A^-1``
    that MUMPS computes from the same factorization.

    Args:
      Ai, Aj, Ax: this process's entries, as for :func:`solve`.
      n: the order of the matrix (keyword; with coordinates only).
      A: instead, this process's block of rows (its shape gives n).
    """
    m, _ = _engine.matrix_args("logdet", args, dict(kwargs), ())
    _engine.require_n(m, "logdet")
    if m.dtype == jnp.complex128:
        # det M = det(H)^2 for H's real embedding.
        return _engine.logdet_value(_hermitian.embed(m), True)[0] / 2
    return _engine.logdet_value(m, True)[0]


@overload
def factor(Ai: Any, Aj: Any, Ax: Any, /, *, n: int) -> DistributedFactor: ...
@overload
def factor(A: Any, /) -> DistributedFactor: ...
def factor(*args: Any, **kwargs: Any) -> DistributedFactor:
    """Factorize ``A`` and hold the factorization for :func:`solve_factor`
    and :func:`logdet_factor`.

    Arguments as for :func:`logdet`. Held factorizations are bounded by the
    package's held-factor limit (:func:`velmora.set_cache_limits`); the
    oldest is released first, its token then refused as stale.
    """
    m, _ = _engine.matrix_args("factor", args, dict(kwargs), ())
    _engine.require_n(m, "factor")
    if m.dtype == jnp.complex128:
        f = _engine.factor(_hermitian.embed(m), True)
        return DistributedFactor(token=f.token, n=m.n, dtype=m.dtype, cholesky=True)
    return _engine.factor(m, True)


def solve_factor(factor: DistributedFactor, b: Any) -> jax.Array:
    """Solve ``A x = b`` with a held factorization; ``b`` and ``x`` are this
    process's rows, as for :func:`solve`."""
    if isinstance(factor, DistributedFactor) and factor.cholesky and factor.dtype == jnp.complex128:
        # A complex Cholesky factor holds the real embedding's factors.
        b = _engine.rhs(b, factor.dtype)
        real = DistributedFactor(token=factor.token, n=2 * factor.n, dtype=jnp.float64, cholesky=True)
        return _hermitian.complex_rows(_engine.solve_factor(real, _hermitian.real_rows(b), 0), b)
    return _engine.solve_factor(factor, b, 0)


def logdet_factor(factor: DistributedFactor) -> jax.Array:
    """``log det A`` (float64) of a held factorization, the same on every
    process; recorded when the factorization was made, so it costs no
    factorization. Not differentiable (the factor carries no values): for a
    gradient use :func:`logdet`."""
    return _engine.logdet_factor(factor, cholesky=True)[0]
