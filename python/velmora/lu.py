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

Every function is usable under :func:`jax.jit`. Under :func:`jax.vmap` the
solves and log-determinants become one call of the batched handler (or one
multi-column solve when only the right-hand side is mapped). :func:`solve` is
differentiable in ``Ax`` and ``b`` (forward and reverse, any order; reverse
mode runs the transposed solve). The log-determinant is not differentiable
(it would need a selected inverse of the LU factors) and raises when
differentiated. JAX's 64-bit mode must be on.

Solves are **refined** by default (``refine=True``): after KLU's solve, the
residual ``b - A x`` of the matrix read (duplicates summed) is solved for a
correction with the same factors, until the backward error is at machine
precision, stops improving, or a few steps were taken. KLU's threshold
pivoting otherwise leaves errors far above machine precision on some
well-conditioned matrices. New values of a pattern already factorized reuse
the previous pivot order (``klu_refactor``) and fall back to a full
factorization when the pivots degrade. ``refine=False`` gives KLU's plain
answer. :func:`rcond` / :func:`rcond_factor` estimate the reciprocal
condition number; :func:`solve_with_info` reports the backward error.
"""

from __future__ import annotations

import functools
from typing import Any

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap

from . import _batching, _ffi, _lu_refine
from ._matrix import split_args

Array = jax.Array


def _coords(Ai: Any, Aj: Any, Ax: Any, n: int | None = None) -> tuple[Array, Array, Array]:
    return (
        _ffi.as_indices(Ai, "Ai", n),
        _ffi.as_indices(Aj, "Aj", n),
        _ffi.as_values(Ax, "Ax"),
    )


_solve_ops = _lu_refine.solve_ops
_solve_factor_ops = _lu_refine.solve_factor_ops


_logdet_factor_op, _logdet_factor_batched_op = _batching.token_logdet_ops(
    "lu_logdet_factor", "lu_logdet_factor_batched"
)


@functools.lru_cache(maxsize=None)
def _logdet_ops(n: int):
    @custom_vmap
    def one(Ai, Aj, Ax):
        return _ffi.call("lu_logdet", _ffi.f64((1,)), Ai, Aj, Ax, n=n)[0]

    @custom_vmap
    def many(Ai, Aj, Ax):
        return _ffi.call("lu_logdet_batched", _ffi.f64((Ax.shape[0],)), Ai, Aj, Ax, n=n)

    @one.def_vmap
    def one_rule(axis_size, in_batched, Ai, Aj, Ax):
        if in_batched[0] or in_batched[1]:
            return _batching.sequential(one, in_batched, (Ai, Aj, Ax))
        return many(Ai, Aj, Ax), True

    @many.def_vmap
    def many_rule(axis_size, in_batched, Ai, Aj, Ax):
        if in_batched[0] or in_batched[1]:
            return _batching.sequential(many, in_batched, (Ai, Aj, Ax))
        return _batching.split_leading(many(Ai, Aj, _batching.merge_leading(Ax)), axis_size), True

    return one, many


def _not_differentiable(fn, what: str):
    return _batching.not_differentiable(
        fn, f"velmora(klu): {what} is not differentiable; only velmora.lu.solve is."
    )


def matvec(Ai: Any, Aj: Any, Ax: Any, v: Any, trans: bool = False) -> Array:
    """``A @ v`` (or ``A' @ v``) for the matrix the LU functions read (every
    entry, duplicates summed); ``v`` is float64[n] or float64[n, k]."""
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    return _matvec(Ai.reshape(-1), Aj.reshape(-1), Ax.reshape(-1), jnp.asarray(v), trans)


def _matvec(Ai, Aj, Ax, v, trans):
    rows, cols = (Aj, Ai) if trans else (Ai, Aj)
    coef = Ax.reshape((-1,) + (1,) * (v.ndim - 1))
    return jnp.zeros_like(v).at[rows].add(coef * v[cols])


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


def solve(Ai: Any, Aj: Any, Ax: Any = None, b: Any = None, trans: bool = False, *,
          refine: bool = True) -> Array:
    """Solve ``A x = b`` (or ``A' x = b`` when ``trans``) for general square ``A``.

    Call as ``solve(Ai, Aj, Ax, b, trans=False)`` or ``solve(A, b, trans=False)``
    with a ``scipy.sparse`` matrix or BCOO ``A``.

    Args:
      Ai, Aj: int32[nnz] row and column indices (every entry read).
      Ax: float64[nnz] values.
      b: float64[n] or float64[n, nrhs] right-hand side(s); ``n`` is the
        matrix order.
      trans: solve with the transpose of ``A``.
      refine: refine the answer iteratively (default); False gives KLU's
        plain answer. Derivatives are exact either way.

    Returns:
      float64 array with the shape of ``b``.
    """
    Ai, Aj, Ax, _, (b,) = split_args((Ai, Aj, Ax, b), 1, "solve")
    b = _rhs(b, (1, 2), "b")
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, b.shape[0])
    _check_same_length(Ai, Aj, Ax)
    trans, refine = bool(trans), bool(refine)
    Ai1, Aj1, Ax1 = Ai.reshape(-1), Aj.reshape(-1), Ax.reshape(-1)
    # As a linear solve whose operator closes over Ax, JAX derives
    # dx = A^-1 (db - dA x); reverse mode solves with the transpose.
    return jax.lax.custom_linear_solve(
        lambda v: _matvec(Ai1, Aj1, Ax1, v, trans),
        b,
        solve=lambda _, r: _solve_ops(trans, refine)[0](Ai, Aj, Ax, r),
        transpose_solve=lambda _, r: _solve_ops(not trans, refine)[0](Ai, Aj, Ax, r),
    )


def solve_with_info(Ai: Any, Aj: Any, Ax: Any = None, b: Any = None, trans: bool = False, *,
                    refine: bool = True) -> tuple[Array, Array, Array]:
    """:func:`solve` that also reports how good the answer is.

    Same arguments as :func:`solve` (``b`` float64[n] or float64[n, nrhs]).

    Returns:
      ``(x, backward_error, steps)``: x with the shape of ``b``; the float64
      normwise backward error ``max_k ||b_k - A x_k|| / (||A|| ||x_k|| +
      ||b_k||)`` (infinity norm, worst column) of x; the int64 number of
      refinement steps taken (0 with ``refine=False``). Not differentiable;
      under vmap one call per entry.
    """
    Ai, Aj, Ax, _, (b,) = split_args((Ai, Aj, Ax, b), 1, "solve_with_info")
    b = _rhs(b, (1, 2), "b")
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, b.shape[0])
    _check_same_length(Ai, Aj, Ax)
    steps = _lu_refine.REFINE_STEPS if refine else 0
    return _not_differentiable(
        lambda *a: _lu_refine.solve_with_info(*a, bool(trans), steps), "solve_with_info"
    )(Ai, Aj, Ax, b)


def rcond(Ai: Any, Aj: Any = None, Ax: Any = None, n: int | None = None) -> Array:
    """Estimated reciprocal condition number ``1 / cond_1(A)``: ``rcond(Ai, Aj, Ax, n)``
    or ``rcond(A)``.

    KLU's 1-norm estimate (Hager's method as refined by Higham and Tisseur),
    from the same cached factorization the solves use. Returns a float64
    scalar in [0, 1]: near 1 for a well-conditioned matrix, near or below
    machine epsilon (2.2e-16) when the solutions cannot be trusted. A
    singular matrix makes the factorization fail as in :func:`solve`.
    Not differentiable; under vmap one call per entry.
    """
    Ai, Aj, Ax, n, rest = split_args((Ai, Aj, Ax, n), 0 if Aj is None else 1, "rcond")
    n = rest[0] if n is None else n
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, int(n))
    _check_same_length(Ai, Aj, Ax)
    return _not_differentiable(lambda *a: _lu_refine.rcond(*a, int(n)), "rcond")(Ai, Aj, Ax)


def rcond_factor(token: Any) -> Array:
    """:func:`rcond` of a held factor (float64 scalar); ``token`` int64[2]."""
    return _lu_refine.rcond_factor(_ffi.as_token(token))


def solve_batched(Ai: Any, Aj: Any, Ax: Any, b: Any, trans: bool = False, *,
                  refine: bool = True) -> Array:
    """Solve a batch of systems whose matrices share one sparsity pattern.

    Args:
      Ai, Aj: int32[nnz] shared coordinates.
      Ax: float64[batch, nnz] values, one row per matrix.
      b: float64[batch, n] or float64[batch, n, nrhs].
      trans: solve with the transposes.
      refine: refine iteratively (default), as in :func:`solve`.

    Returns:
      float64 array with the shape of ``b``.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    b = _rhs(b, (2, 3), "batched b")
    _check_batched(Ai, Aj, Ax, b.shape[0])
    op = _solve_ops(bool(trans), bool(refine))[1]
    return _not_differentiable(op, "solve_batched (use jax.vmap of solve)")(Ai, Aj, Ax, b)


def logdet(Ai: Any, Aj: Any = None, Ax: Any = None, n: int | None = None) -> Array:
    """``log |det A|`` of a nonsingular matrix: ``logdet(Ai, Aj, Ax, n)`` or ``logdet(A)``.

    Returns a float64 scalar. The sign of the determinant is not computed.
    Not differentiable.
    """
    Ai, Aj, Ax, n, rest = split_args((Ai, Aj, Ax, n), 0 if Aj is None else 1, "logdet")
    n = rest[0] if n is None else n
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, int(n))
    _check_same_length(Ai, Aj, Ax)
    return _not_differentiable(_logdet_ops(int(n))[0], "logdet")(Ai, Aj, Ax)


def logdet_batched(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """``log |det A|`` for each row of ``Ax`` float64[batch, nnz] (float64[batch])."""
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    _check_batched(Ai, Aj, Ax, None)
    return _not_differentiable(_logdet_ops(int(n))[1], "logdet_batched")(Ai, Aj, Ax)


def factor(Ai: Any, Aj: Any = None, Ax: Any = None, n: int | None = None) -> Array:
    """Factorize once and return a factor token (int64[2]).

    Call as ``factor(Ai, Aj, Ax, n)`` or ``factor(A)``.

    The token names a factorization held by the engine; pass it to
    :func:`solve_factor` and :func:`logdet_factor`, also from other jitted
    functions. Every call issues a new token, also for a matrix factored
    before (the factorization itself is then shared). Tokens stay valid, and
    keep their memory, until :func:`velmora.clear_cache`.

    The call is marked as having a side effect, so XLA neither merges two
    factor calls nor drops one whose token is unused.
    """
    Ai, Aj, Ax, n, rest = split_args((Ai, Aj, Ax, n), 0 if Aj is None else 1, "factor")
    n = rest[0] if n is None else n
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, int(n))
    _check_same_length(Ai, Aj, Ax)
    return _ffi.call(
        "lu_factor", _ffi.i64((2,)), Ai, Aj, Ax, has_side_effect=True, vmap_method="sequential", n=int(n)
    )


def solve_factor(token: Any, b: Any, trans: bool = False, *, refine: bool = True) -> Array:
    """Solve with a held factor.

    Args:
      token: int64[2] from :func:`factor`.
      b: float64[n] or float64[n, nrhs].
      trans: solve with the transpose.
      refine: refine iteratively with the held factor (default), as in
        :func:`solve`.

    Returns:
      float64 array with the shape of ``b``.
    """
    token = _ffi.as_token(token)
    b = _rhs(b, (1, 2), "b")
    op = _solve_factor_ops(bool(trans), bool(refine))[0]
    return _not_differentiable(op, "solve_factor (differentiate solve instead)")(token, b)


def solve_factor_batched(token: Any, b: Any, trans: bool = False, *,
                         refine: bool = True) -> Array:
    """Solve a batch with held factors.

    Args:
      token: int64[2] (one factor for every entry) or int64[batch, 2].
      b: float64[batch, n] or float64[batch, n, nrhs].
      trans: solve with the transposes.
      refine: refine iteratively (default), as in :func:`solve`.

    Returns:
      float64 array with the shape of ``b``.
    """
    token = _ffi.as_token(token)
    b = _rhs(b, (2, 3), "batched b")
    op = _solve_factor_ops(bool(trans), bool(refine))[1]
    return _not_differentiable(op, "solve_factor_batched")(token, b)


def logdet_factor(token: Any) -> Array:
    """``log |det A|`` of a held factor (float64 scalar); ``token`` int64[2]."""
    return _logdet_factor_op(_ffi.as_token(token))


def logdet_factor_batched(token: Any) -> Array:
    """``log |det A|`` of each held factor in an int64[batch, 2] token array (float64[batch])."""
    token = _ffi.as_token(token)
    if token.ndim != 2 or token.shape[1] != 2:
        raise ValueError(f"velmora(klu): batched token must be (batch, 2), got shape {token.shape}")
    return _logdet_factor_batched_op(token)
