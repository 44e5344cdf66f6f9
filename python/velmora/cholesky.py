"""Sparse Cholesky (CHOLMOD) for symmetric positive definite matrices.

A matrix is given either as coordinates ``(Ai, Aj, Ax)`` (int32 row indices,
int32 column indices, float64 values, all of length ``nnz``) or as a
``scipy.sparse`` matrix or ``jax.experimental.sparse.BCOO`` in their place.

**Only the upper triangle is read.** Entries with ``Ai <= Aj`` enter the
matrix; entries below the diagonal are accepted and ignored; duplicate
coordinates are summed. Passing both triangles of a symmetric matrix gives
the matrix you mean; passing only the lower triangle gives its diagonal
alone. :func:`upper_triangle` turns a full symmetric matrix into the
coordinates the functions read.

Solve modes (``mode``) are CHOLMOD's, for ``P A P' = L D L'`` (``D = I`` for
an LL' factor): 0 solves ``A x = b``; 1 ``L D L' x = b``; 2 ``L D x = b``;
3 ``D L' x = b``; 4 ``L x = b``; 5 ``L' x = b``; 6 ``D x = b``; 7 ``x = P b``;
8 ``x = P' b``.

Every function works under :func:`jax.jit`. Under :func:`jax.vmap` the
solves and log-determinants become one call of the batched handler (or one
multi-column solve when only the right-hand side is mapped). :func:`solve`
(mode 0) is differentiable in ``Ax`` and ``b`` to any order, and
:func:`logdet` in ``Ax`` through one selected inversion. JAX's 64-bit mode
must be on.
"""

from __future__ import annotations

import functools
from typing import Any, Sequence

import jax
import jax.numpy as jnp
from jax.custom_batching import custom_vmap

from . import _batching, _ffi
from ._matrix import split_args, upper_triangle

__all__ = [
    "solve",
    "solve_batched",
    "logdet",
    "factor",
    "solve_factor",
    "solve_factor_batched",
    "logdet_factor",
    "logdet_factor_batched",
    "selinv",
    "logdet_selinv",
    "updown_solve",
    "factor_solve",
    "factor_solve_batched",
    "upper_triangle",
    "matvec",
]

Array = jax.Array


# --------------------------------------------------------------------------
# Argument checks (raised at trace time, before any custom call)


def _coords(Ai: Any, Aj: Any, Ax: Any, n: int | None = None) -> tuple[Array, Array, Array]:
    Ai = _ffi.as_indices(Ai, "Ai", n)
    Aj = _ffi.as_indices(Aj, "Aj", n)
    Ax = _ffi.as_values(Ax, "Ax")
    return Ai, Aj, Ax


def _same_length(Ai: Array, Aj: Array, Ax: Array) -> None:
    if not (Ai.size == Aj.size == Ax.size):
        raise ValueError(
            f"velmora: Ai, Aj, Ax must have the same length (got {Ai.size}, {Aj.size}, {Ax.size})"
        )


def _mode(mode: Any) -> int:
    mode = int(mode)
    if not 0 <= mode <= 8:
        raise ValueError(f"velmora: invalid solve mode {mode} (expected 0 to 8)")
    return mode


def _rhs(b: Any, ranks: tuple[int, ...], what: str = "b") -> Array:
    b = _ffi.as_values(b, what)
    if b.ndim not in ranks:
        raise ValueError(f"velmora: {what} must have rank {' or '.join(map(str, ranks))}, got shape {b.shape}")
    return b


def _not_differentiable(fn, what: str):
    return _batching.not_differentiable(
        fn,
        f"velmora: {what} is not differentiable. Differentiate velmora.cholesky.solve "
        f"(mode 0) or velmora.cholesky.logdet instead.",
    )


# --------------------------------------------------------------------------
# Custom calls with their vmap rules


@functools.lru_cache(maxsize=None)
def _factor_solve_op(mode_chain: tuple, chain_lens: tuple, want_logdet: bool, n: int, batched: bool):
    """factor_solve(_batched) as ``op(Ai, Aj, Ax, rhs_tuple) -> (xs_tuple, logdet or None)``."""
    handler = "factor_solve_batched" if batched else "factor_solve"

    @custom_vmap
    def op(Ai, Aj, Ax, rhs):
        results = [_ffi.f64(r.shape) for r in rhs]
        if want_logdet:
            results.append(_ffi.f64((Ax.shape[0],) if batched else (1,)))
        out = _ffi.call(
            handler, results, Ai, Aj, Ax, *rhs,
            mode_chain=list(mode_chain), chain_lens=list(chain_lens),
            want_logdet=int(want_logdet), n=n,
        )
        out = list(out)
        if want_logdet:
            ld = out[-1] if batched else out[-1][0]
            return tuple(out[:-1]), ld
        return tuple(out), None

    @op.def_vmap
    def rule(axis_size, in_batched, Ai, Aj, Ax, rhs):
        Ai_b, Aj_b, Ax_b, rhs_b = in_batched
        if Ai_b or Aj_b:
            return _batching.sequential(op, in_batched, (Ai, Aj, Ax, rhs))
        lead = 1 if batched else 0
        if not Ax_b:
            folded, unfolds = [], []
            for r, rb in zip(rhs, rhs_b):
                if rb:
                    f, u = _batching.rhs_as_columns(r, lead)
                else:
                    f, u = r, None
                folded.append(f)
                unfolds.append(u)
            xs, ld = op(Ai, Aj, Ax, tuple(folded))
            xs = tuple(u(x) if u else x for x, u in zip(xs, unfolds))
            return (xs, ld), (tuple(u is not None for u in unfolds), False if want_logdet else None)
        rhs = tuple(_batching.broadcast_batch(r, rb, axis_size) for r, rb in zip(rhs, rhs_b))
        if batched:
            xs, ld = op(Ai, Aj, _batching.merge_leading(Ax), tuple(map(_batching.merge_leading, rhs)))
            xs = tuple(_batching.split_leading(x, axis_size) for x in xs)
            ld = _batching.split_leading(ld, axis_size) if want_logdet else None
        else:
            xs, ld = _factor_solve_op(mode_chain, chain_lens, want_logdet, n, True)(Ai, Aj, Ax, rhs)
        return (xs, ld), (tuple(True for _ in xs), True if want_logdet else None)

    return op


@functools.lru_cache(maxsize=None)
def _logdet_op(n: int):
    @custom_vmap
    def op(Ai, Aj, Ax):
        return _ffi.call("logdet", _ffi.f64((1,)), Ai, Aj, Ax, n=n)[0]

    @op.def_vmap
    def rule(axis_size, in_batched, Ai, Aj, Ax):
        Ai_b, Aj_b, _ = in_batched
        if Ai_b or Aj_b:
            return _batching.sequential(op, in_batched, (Ai, Aj, Ax))
        # A batched log-determinant is a factor-and-solve with no right-hand sides.
        _, ld = _factor_solve_op((), (), True, n, True)(Ai, Aj, Ax, ())
        return ld, True

    return op


def _selinv_raw(Ai, Aj, Ax, n: int):
    # No batched handler: vmap loops over the batch inside XLA.
    return _ffi.call("selinv", _ffi.f64((Ai.size,)), Ai, Aj, Ax, n=n, vmap_method="sequential")


def _solve_ops(mode: int):
    return _batching.matrix_rhs_ops("solve", "solve_batched", (("mode", mode),))


def _solve_factor_ops(mode: int):
    return _batching.token_rhs_ops("solve_factor", "solve_factor_batched", (("mode", mode),))


_logdet_factor_op, _logdet_factor_batched_op = _batching.token_logdet_ops(
    "logdet_factor", "logdet_factor_batched"
)


# --------------------------------------------------------------------------
# The symmetric matrix as a linear operator (what differentiation needs)


def matvec(Ai: Any, Aj: Any, Ax: Any, v: Any) -> Array:
    """``A @ v`` for the symmetric matrix the Cholesky functions read.

    Upper entries act on (i, j) and (j, i), diagonal entries once, entries
    below the diagonal not at all, duplicates add up. ``v`` is float64[n] or
    float64[n, k].
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    v = jnp.asarray(v)
    return _matvec(Ai.reshape(-1), Aj.reshape(-1), Ax.reshape(-1), v)


def _matvec(Ai, Aj, Ax, v):
    shape = (-1,) + (1,) * (v.ndim - 1)
    direct = jnp.where(Ai <= Aj, Ax, 0.0).reshape(shape)
    mirror = jnp.where(Ai < Aj, Ax, 0.0).reshape(shape)
    y = jnp.zeros_like(v).at[Ai].add(direct * v[Aj])
    return y.at[Aj].add(mirror * v[Ai])


# --------------------------------------------------------------------------
# Public functions


def solve(Ai: Any, Aj: Any, Ax: Any = None, b: Any = None, mode: int = 0) -> Array:
    """Solve ``A x = b`` (or another CHOLMOD solve mode) for SPD ``A``.

    Call as ``solve(Ai, Aj, Ax, b, mode=0)`` or ``solve(A, b, mode=0)``.

    Args:
      Ai, Aj: int32[nnz] row and column indices (upper triangle read).
      Ax: float64[nnz] values.
      A: instead of the three above, a ``scipy.sparse`` matrix or a BCOO.
      b: float64[n] or float64[n, nrhs]; ``n`` is the matrix order.
      mode: CHOLMOD solve mode 0 to 8 (see the module docstring).

    Returns:
      float64 array with the shape of ``b``.

    Mode 0 is differentiable in ``Ax`` and ``b`` (forward and reverse, any
    order): ``dx = A^-1 (db - dA x)``, where an upper entry's tangent acts on
    (i, j) and (j, i), a diagonal entry's once, and entries below the
    diagonal receive zero. Other modes raise when differentiated.
    """
    Ai, Aj, Ax, _, (b,) = split_args((Ai, Aj, Ax, b), 1, "solve")
    b = _rhs(b, (1, 2))
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, b.shape[0])
    _same_length(Ai, Aj, Ax)
    mode = _mode(mode)
    op = _solve_ops(mode)[0]
    if mode != 0:
        return _not_differentiable(op, f"solve with mode {mode}")(Ai, Aj, Ax, b)
    Ai1, Aj1, Ax1 = Ai.reshape(-1), Aj.reshape(-1), Ax.reshape(-1)
    # A x = b as a linear solve whose operator closes over Ax: JAX then
    # derives dx = A^-1 (db - dA x) and the transpose (A is symmetric, so the
    # same solve) without differentiating the custom call itself.
    return jax.lax.custom_linear_solve(
        lambda v: _matvec(Ai1, Aj1, Ax1, v),
        b,
        solve=lambda _, r: op(Ai, Aj, Ax, r),
        symmetric=True,
    )


def solve_batched(Ai: Any, Aj: Any, Ax: Any, b: Any, mode: int = 0) -> Array:
    """Solve a batch of systems that share one sparsity pattern (one custom call).

    Args:
      Ai, Aj: int32[nnz] shared coordinates (upper triangle read).
      Ax: float64[batch, nnz], one row of values per matrix.
      b: float64[batch, n] or float64[batch, n, nrhs].
      mode: CHOLMOD solve mode 0 to 8.

    Returns:
      float64 array with the shape of ``b``. ``jax.vmap(solve)`` produces the
      same call; prefer it when you also need derivatives.
    """
    Ai = _ffi.as_indices(Ai, "Ai")
    Aj = _ffi.as_indices(Aj, "Aj")
    Ax = _ffi.as_values(Ax, "Ax")
    b = _rhs(b, (2, 3))
    if Ax.shape != (b.shape[0], Ai.size):
        raise ValueError(
            f"velmora: batched Ax must have shape (batch, nnz) = {(b.shape[0], Ai.size)}, got {Ax.shape}"
        )
    if Aj.size != Ai.size:
        raise ValueError("velmora: Ai, Aj must have the same length")
    mode = _mode(mode)
    return _not_differentiable(_solve_ops(mode)[1], "solve_batched (use vmap of solve)")(Ai, Aj, Ax, b)


def _logdet_jvp_fn(n: int):
    @jax.custom_jvp
    def f(Ai, Aj, Ax):
        return _logdet_op(n)(Ai, Aj, Ax)

    @f.defjvp
    def jvp(primals, tangents):
        # d log det A = tr(A^-1 dA). An upper entry (i, j) of Ax enters A at
        # (i, j) and (j, i), so its weight is 2 A^-1(i, j); a diagonal entry
        # weighs A^-1(i, i); an entry below the diagonal does not enter A.
        # The selected inverse gives exactly these entries of A^-1.
        Ai, Aj, Ax = primals
        dAx = tangents[2]
        out, z = _logdet_selinv_raw(Ai, Aj, Ax, n)
        z = z.reshape(Ax.shape)
        weight = jnp.where(Ai < Aj, 2.0, jnp.where(Ai == Aj, 1.0, 0.0)).reshape(Ax.shape)
        return out, jnp.sum(z * weight * dAx)

    return f


_logdet_fns: dict = {}


def logdet(Ai: Any, Aj: Any = None, Ax: Any = None, n: int | None = None) -> Array:
    """``log det A`` of an SPD matrix: ``logdet(Ai, Aj, Ax, n)`` or ``logdet(A)``.

    Returns a float64 scalar. Differentiable in ``Ax`` (first order, forward
    and reverse): the gradient is ``inv(A)[Ai, Aj]`` times 2 above the
    diagonal, 1 on it and 0 below it, computed by one selected inversion.
    """
    Ai, Aj, Ax, n, rest = split_args((Ai, Aj, Ax, n), 0 if Aj is None else 1, "logdet")
    if n is None:
        n = rest[0]
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, int(n))
    _same_length(Ai, Aj, Ax)
    n = int(n)
    if n not in _logdet_fns:
        _logdet_fns[n] = _logdet_jvp_fn(n)
    return _logdet_fns[n](Ai, Aj, Ax)


def selinv(Ai: Any, Aj: Any = None, Ax: Any = None, n: int | None = None) -> Array:
    """Selected inverse: ``out[e] = inv(A)[Ai[e], Aj[e]]`` (float64[nnz]).

    Call as ``selinv(Ai, Aj, Ax, n)`` or ``selinv(A)``. Both (i, j) and
    (j, i) receive the same value; an entry below the diagonal whose mirror
    is not in the pattern receives 0. Not differentiable.
    """
    Ai, Aj, Ax, n, rest = split_args((Ai, Aj, Ax, n), 0 if Aj is None else 1, "selinv")
    if n is None:
        n = rest[0]
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, int(n))
    _same_length(Ai, Aj, Ax)
    n = int(n)
    return _not_differentiable(lambda a, b_, c: _selinv_raw(a, b_, c, n), "selinv")(Ai, Aj, Ax)


# --------------------------------------------------------------------------
# log det and selected inverse from one factorization (velmora._native)


def _logdet_selinv_raw(Ai, Aj, Ax, n: int):
    # One factorization through the shared pattern and numeric caches, then
    # the supernodal selected inversion. No batched handler: vmap loops.
    ld, z = _ffi.call("logdet_selinv", (_ffi.f64((1,)), _ffi.f64((Ai.size,))), Ai, Aj, Ax, n=n,
                      vmap_method="sequential")
    return ld[0], z


def logdet_selinv(
    Ai: Any, Aj: Any = None, Ax: Any = None, n: int | None = None
) -> tuple[Array, Array]:
    """``log det A`` and the selected inverse of SPD ``A`` from one factorization.

    Call as ``logdet_selinv(Ai, Aj, Ax, n)`` or ``logdet_selinv(A)``. Returns
    ``(logdet, Ainv)``: a float64 scalar and float64[nnz] with
    ``Ainv[e] = inv(A)[Ai[e], Aj[e]]`` (both (i, j) and (j, i) receive the
    same value; a position outside the pattern of the Cholesky factor
    receives 0). Not differentiable; differentiate :func:`logdet`, whose
    derivative is computed by this same call.

    Use this rather than :func:`selinv`: on a supernodal factor it runs a
    blocked selected inversion on the factor itself (BLAS-3, about the cost of
    the factorization) instead of a column-by-column recurrence on a
    simplicial LDL' copy, and values the pattern's factor already holds are
    not factorized again. :func:`selinv` stays the reference implementation,
    bit-identical to ``velmora_cpp``'s ``selinv`` handler; the two agree to
    rounding (about 1e-15 relative on well-conditioned matrices).
    """
    Ai, Aj, Ax, n, rest = split_args((Ai, Aj, Ax, n), 0 if Aj is None else 1, "logdet_selinv")
    if n is None:
        n = rest[0]
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, int(n))
    _same_length(Ai, Aj, Ax)
    n = int(n)
    return _not_differentiable(lambda a, b_, c: _logdet_selinv_raw(a, b_, c, n),
                               "logdet_selinv")(Ai, Aj, Ax)


def factor(Ai: Any, Aj: Any = None, Ax: Any = None, n: int | None = None) -> Array:
    """Factorize once and return a factor token (int64[2]).

    Call as ``factor(Ai, Aj, Ax, n)`` or ``factor(A)``. The token names a
    factorization held by the engine: pass it to :func:`solve_factor` and
    :func:`logdet_factor`, also from other jitted functions. Tokens stay valid
    until :func:`velmora.clear_cache`; each distinct set of values held keeps
    a factor in memory until then (``velmora.set_num_cache_size`` trims).
    Factoring the same values again returns the same token without work.
    """
    Ai, Aj, Ax, n, rest = split_args((Ai, Aj, Ax, n), 0 if Aj is None else 1, "factor")
    if n is None:
        n = rest[0]
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, int(n))
    _same_length(Ai, Aj, Ax)
    return _ffi.call(
        "factor", _ffi.i64((2,)), Ai, Aj, Ax, has_side_effect=True, vmap_method="sequential", n=int(n)
    )


def solve_factor(token: Any, b: Any, mode: int = 0) -> Array:
    """Solve with a held factor. ``token`` int64[2]; ``b`` float64[n] or [n, nrhs]."""
    token = _ffi.as_token(token)
    b = _rhs(b, (1, 2))
    op = _solve_factor_ops(_mode(mode))[0]
    return _not_differentiable(op, "solve_factor (differentiate solve instead)")(token, b)


def solve_factor_batched(token: Any, b: Any, mode: int = 0) -> Array:
    """Solve a batch with held factors.

    ``token``: int64[2] (one factor for every entry) or int64[batch, 2];
    ``b``: float64[batch, n] or float64[batch, n, nrhs].
    """
    token = _ffi.as_token(token)
    b = _rhs(b, (2, 3))
    op = _solve_factor_ops(_mode(mode))[1]
    return _not_differentiable(op, "solve_factor_batched")(token, b)


def logdet_factor(token: Any) -> Array:
    """``log det A`` recorded with a held factor (float64 scalar)."""
    return _logdet_factor_op(_ffi.as_token(token))


def logdet_factor_batched(token: Any) -> Array:
    """``log det`` of each held factor of an int64[batch, 2] token array."""
    token = _ffi.as_token(token)
    if token.ndim != 2 or token.shape[1] != 2:
        raise ValueError(f"velmora: batched token must be (batch, 2), got shape {token.shape}")
    return _logdet_factor_batched_op(token)


@functools.lru_cache(maxsize=None)
def _updown_op(mode: int, downdate: bool):
    def op(Ai, Aj, Ax, C, b):
        # No batched handler: vmap loops over the batch inside XLA.
        x, ld = _ffi.call(
            "updown_solve",
            (_ffi.f64(b.shape), _ffi.f64((1,))),
            Ai, Aj, Ax, C, b,
            vmap_method="sequential",
            mode=mode,
            downdate=int(downdate),
        )
        return x, ld[0]

    return op


def _updown_logdet_fn(downdate: bool):
    @functools.partial(jax.custom_jvp)
    def f(Ai, Aj, Ax, C):
        n = C.shape[0]
        return _updown_op(0, downdate)(Ai, Aj, Ax, C, jnp.zeros((n,), C.dtype))[1]

    @f.defjvp
    def jvp(primals, tangents):
        # d log det(A ± C C') = ±2 tr(M^-1 C dC') = ±2 <M^-1 C, dC>. The term
        # in dA would need a selected inverse of the modified factor, which
        # the engine does not provide, so a tangent in Ax is refused.
        Ai, Aj, Ax, C = primals
        dAx, dC = tangents[2], tangents[3]
        if not isinstance(dAx, jax.custom_derivatives.SymbolicZero):
            raise TypeError(
                "velmora: the log-determinant of updown_solve is differentiable in C only; "
                "differentiate velmora.cholesky.logdet for derivatives in Ax."
            )
        MinvC, ld = _updown_op(0, downdate)(Ai, Aj, Ax, C, C)
        if isinstance(dC, jax.custom_derivatives.SymbolicZero):
            return ld, jnp.zeros_like(ld)
        sign = -2.0 if downdate else 2.0
        return ld, sign * jnp.sum(MinvC * dC)

    f.defjvp(jvp, symbolic_zeros=True)
    return f


def updown_solve(
    Ai: Any, Aj: Any, Ax: Any, C: Any = None, b: Any = None, downdate: bool = False, mode: int = 0
) -> tuple[Array, Array]:
    """Solve with ``M = A + C C'`` (or ``A - C C'``) by a rank-k update of A's factor.

    Call as ``updown_solve(Ai, Aj, Ax, C, b, downdate=False, mode=0)`` or
    ``updown_solve(A, C, b, ...)``.

    Args:
      Ai, Aj, Ax: the SPD matrix A (upper triangle read), nnz entries.
      C: float64[n, k] dense update factor.
      b: float64[n] or float64[n, nrhs].
      downdate: subtract ``C C'`` instead of adding it.
      mode: CHOLMOD solve mode 0 to 8, applied with the modified factor.

    Returns:
      ``(x, logdet)``: x with the shape of ``b``, and ``log det M``. With
      mode 0, x is differentiable in Ax, C and b; the log-determinant is
      differentiable in C (``±2 <M^-1 C, dC>``).
    """
    Ai, Aj, Ax, _, (C, b) = split_args((Ai, Aj, Ax, C, b), 2, "updown_solve")
    C = _rhs(C, (2,), "C")
    b = _rhs(b, (1, 2))
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, b.shape[0])
    _same_length(Ai, Aj, Ax)
    if C.shape[0] != b.shape[0]:
        raise ValueError(f"velmora: C must have shape (n, k) with n = {b.shape[0]}, got {C.shape}")
    mode = _mode(mode)
    downdate = bool(downdate)
    op = _updown_op(mode, downdate)
    if mode != 0:
        x, ld = _not_differentiable(op, f"updown_solve with mode {mode}")(Ai, Aj, Ax, C, b)
        return x, ld
    Ai1, Aj1, Ax1 = Ai.reshape(-1), Aj.reshape(-1), Ax.reshape(-1)
    sign = -1.0 if downdate else 1.0
    x = jax.lax.custom_linear_solve(
        lambda v: _matvec(Ai1, Aj1, Ax1, v) + sign * (C @ (C.T @ v)),
        b,
        solve=lambda _, r: op(Ai, Aj, Ax, C, r)[0],
        symmetric=True,
    )
    return x, _updown_logdet_fn(downdate)(Ai, Aj, Ax, C)


def _chains(rhs: Sequence[Any], chains: Sequence[Sequence[int]]) -> tuple[tuple, tuple]:
    if len(rhs) != len(chains):
        raise ValueError("velmora: need one mode chain per right-hand side")
    return tuple(_mode(m) for c in chains for m in c), tuple(len(c) for c in chains)


def factor_solve(
    Ai: Any,
    Aj: Any,
    Ax: Any,
    rhs: Sequence[Any],
    chains: Sequence[Sequence[int]],
    n: int,
    want_logdet: bool = False,
):
    """Factorize once, then apply a chain of solve modes to each right-hand side.

    Args:
      Ai, Aj, Ax: the SPD matrix (upper triangle read).
      rhs: list of float64[n] or float64[n, nrhs_i] right-hand sides.
      chains: one list of modes per right-hand side, applied in order; e.g.
        ``[7, 4]`` gives ``L^-1 P b``; an empty chain copies the rhs.
      n: matrix order.
      want_logdet: also return ``log det A``.

    Returns:
      the list of results (shapes of ``rhs``), or ``(results, logdet)`` when
      ``want_logdet``. Not differentiable.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax, int(n))
    _same_length(Ai, Aj, Ax)
    n = int(n)
    rhs = tuple(_rhs(r, (1, 2), "rhs") for r in rhs)
    for r in rhs:
        if r.shape[0] != n:
            raise ValueError(f"velmora: each rhs must be (n) or (n, nrhs) with n = {n}, got {r.shape}")
    modes, lens = _chains(rhs, chains)
    op = _factor_solve_op(modes, lens, bool(want_logdet), n, False)
    xs, ld = _not_differentiable(op, "factor_solve")(Ai, Aj, Ax, rhs)
    return (list(xs), ld) if want_logdet else list(xs)


def factor_solve_batched(
    Ai: Any,
    Aj: Any,
    Ax: Any,
    rhs: Sequence[Any],
    chains: Sequence[Sequence[int]],
    n: int,
    want_logdet: bool = False,
):
    """Batched :func:`factor_solve`: ``Ax`` float64[batch, nnz]; each rhs
    float64[batch, n] or float64[batch, n, nrhs_i]; log-determinants float64[batch]."""
    Ai = _ffi.as_indices(Ai, "Ai")
    Aj = _ffi.as_indices(Aj, "Aj")
    Ax = _ffi.as_values(Ax, "Ax")
    if Ax.ndim != 2 or Ax.shape[1] != Ai.size:
        raise ValueError(f"velmora: batched Ax must have shape (batch, nnz), got {Ax.shape}")
    n = int(n)
    batch = Ax.shape[0]
    rhs = tuple(_rhs(r, (2, 3), "rhs") for r in rhs)
    for r in rhs:
        if r.shape[:2] != (batch, n):
            raise ValueError(f"velmora: each batched rhs must be (batch, n[, nrhs]), got {r.shape}")
    modes, lens = _chains(rhs, chains)
    op = _factor_solve_op(modes, lens, bool(want_logdet), n, True)
    xs, ld = _not_differentiable(op, "factor_solve_batched")(Ai, Aj, Ax, rhs)
    return (list(xs), ld) if want_logdet else list(xs)
