"""Sparse LU (KLU) for general square matrices.

Matrices are given in coordinate form ``(Ai, Aj, Ax)``: int32 row indices,
int32 column indices and float64 values of equal length ``nnz``, plus the
order ``n``. **Every entry is read** (there is no triangle convention, unlike
:mod:`velmora.cholesky`), in any order; duplicate coordinates are summed.

The symbolic analysis of each sparsity pattern is cached for the life of the
process, and each pattern keeps the numeric factorizations of its most recent
value vectors (see :func:`velmora.set_lu_cache_size`), so repeating a matrix
costs no refactorization.

A singular matrix makes the factorization fail with
``"velmora(klu): klu_factor failed (status ...; matrix may be singular)"``.

Every function is usable under :func:`jax.jit`. JAX's 64-bit mode must be on.
"""

from __future__ import annotations

from typing import Any

import jax

from . import _ffi

Array = jax.Array


def _coords(Ai: Any, Aj: Any, Ax: Any) -> tuple[Array, Array, Array]:
    return (
        _ffi.as_indices(Ai, "Ai"),
        _ffi.as_indices(Aj, "Aj"),
        _ffi.as_values(Ax, "Ax"),
    )


def _check_same_length(Ai: Array, Aj: Array, Ax: Array) -> None:
    if not (Ai.size == Aj.size == Ax.size):
        raise ValueError(
            "velmora(klu): Ai, Aj, Ax must have the same length "
            f"(got {Ai.size}, {Aj.size}, {Ax.size})"
        )


def _check_batched(Ai: Array, Aj: Array, Ax: Array, batch: int | None) -> None:
    if Ax.ndim != 2 or Ax.shape[1] != Ai.size or (batch is not None and Ax.shape[0] != batch):
        want = f"({batch}, {Ai.size})" if batch is not None else f"(batch, {Ai.size})"
        raise ValueError(f"velmora(klu): batched Ax must have shape {want}, got {Ax.shape}")
    if Aj.size != Ai.size:
        raise ValueError("velmora(klu): Ai, Aj must have the same length")


def _rhs(b: Any, ranks: tuple[int, int], what: str) -> Array:
    b = _ffi.as_values(b, "b")
    if b.ndim not in ranks:
        raise ValueError(f"velmora(klu): {what} must be {ranks[0]}D or {ranks[1]}D, got shape {b.shape}")
    return b


def solve(Ai: Any, Aj: Any, Ax: Any, b: Any, trans: bool = False) -> Array:
    """Solve ``A x = b`` (or ``A' x = b`` when ``trans``) for general square ``A``.

    Args:
      Ai, Aj: int32[nnz] row and column indices (every entry read).
      Ax: float64[nnz] values.
      b: float64[n] or float64[n, nrhs] right-hand side(s); ``n`` is the
        matrix order.
      trans: solve with the transpose of ``A``.

    Returns:
      float64 array with the shape of ``b``.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    b = _rhs(b, (1, 2), "b")
    _check_same_length(Ai, Aj, Ax)
    return _ffi.call("lu_solve", _ffi.f64(b.shape), Ai, Aj, Ax, b, trans=int(bool(trans)))


def solve_batched(Ai: Any, Aj: Any, Ax: Any, b: Any, trans: bool = False) -> Array:
    """Solve a batch of systems whose matrices share one sparsity pattern.

    Args:
      Ai, Aj: int32[nnz] shared coordinates.
      Ax: float64[batch, nnz] values, one row per matrix.
      b: float64[batch, n] or float64[batch, n, nrhs].
      trans: solve with the transposes.

    Returns:
      float64 array with the shape of ``b``.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    b = _rhs(b, (2, 3), "batched b")
    _check_batched(Ai, Aj, Ax, b.shape[0])
    return _ffi.call("lu_solve_batched", _ffi.f64(b.shape), Ai, Aj, Ax, b, trans=int(bool(trans)))


def logdet(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """``log |det A|`` of a nonsingular matrix of order ``n`` (float64 scalar).

    The sign of the determinant is not computed.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    _check_same_length(Ai, Aj, Ax)
    return _ffi.call("lu_logdet", _ffi.f64((1,)), Ai, Aj, Ax, n=int(n))[0]


def logdet_batched(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """``log |det A|`` for each row of ``Ax`` float64[batch, nnz] (float64[batch])."""
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    _check_batched(Ai, Aj, Ax, None)
    return _ffi.call("lu_logdet_batched", _ffi.f64((Ax.shape[0],)), Ai, Aj, Ax, n=int(n))


def factor(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """Factorize once and return a factor token (int64[2]).

    The token names a factorization held by the engine; pass it to
    :func:`solve_factor` and :func:`logdet_factor`, also from other jitted
    functions. Every call issues a new token, also for a matrix factored
    before (the factorization itself is then shared). Tokens stay valid, and
    keep their memory, until :func:`velmora.clear_cache`.

    The call is marked as having a side effect, so XLA neither merges two
    factor calls nor drops one whose token is unused.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    _check_same_length(Ai, Aj, Ax)
    return _ffi.call("lu_factor", _ffi.i64((2,)), Ai, Aj, Ax, has_side_effect=True, n=int(n))


def solve_factor(token: Any, b: Any, trans: bool = False) -> Array:
    """Solve with a held factor.

    Args:
      token: int64[2] from :func:`factor`.
      b: float64[n] or float64[n, nrhs].
      trans: solve with the transpose.

    Returns:
      float64 array with the shape of ``b``.
    """
    token = _ffi.as_token(token)
    b = _rhs(b, (1, 2), "b")
    return _ffi.call("lu_solve_factor", _ffi.f64(b.shape), token, b, trans=int(bool(trans)))


def solve_factor_batched(token: Any, b: Any, trans: bool = False) -> Array:
    """Solve a batch with held factors.

    Args:
      token: int64[2] (one factor for every entry) or int64[batch, 2].
      b: float64[batch, n] or float64[batch, n, nrhs].
      trans: solve with the transposes.

    Returns:
      float64 array with the shape of ``b``.
    """
    token = _ffi.as_token(token)
    b = _rhs(b, (2, 3), "batched b")
    return _ffi.call(
        "lu_solve_factor_batched", _ffi.f64(b.shape), token, b, trans=int(bool(trans))
    )


def logdet_factor(token: Any) -> Array:
    """``log |det A|`` of a held factor (float64 scalar); ``token`` int64[2]."""
    token = _ffi.as_token(token)
    return _ffi.call("lu_logdet_factor", _ffi.f64((1,)), token)[0]


def logdet_factor_batched(token: Any) -> Array:
    """``log |det A|`` of each held factor in an int64[batch, 2] token array (float64[batch])."""
    token = _ffi.as_token(token)
    if token.ndim != 2 or token.shape[1] != 2:
        raise ValueError(f"velmora(klu): batched token must be (batch, 2), got shape {token.shape}")
    return _ffi.call("lu_logdet_factor_batched", _ffi.f64((token.shape[0],)), token)
