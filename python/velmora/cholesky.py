"""Sparse Cholesky (CHOLMOD) for symmetric positive definite matrices.

Matrices are given in coordinate form ``(Ai, Aj, Ax)``: int32 row indices,
int32 column indices and float64 values of equal length ``nnz``, plus the
order ``n``. **Only the upper triangle is read**: entries with ``Ai <= Aj``
enter the matrix, entries below the diagonal are accepted and ignored, and
duplicate coordinates are summed. Passing both triangles of a symmetric
matrix therefore gives the matrix you mean; passing only the lower triangle
gives its diagonal alone. :func:`upper_triangle` turns a full symmetric
matrix into the coordinates to pass.

Solve modes (``mode``) are CHOLMOD's: 0 solves ``A x = b``; 1 ``L D L' x = b``;
2 ``L D x = b``; 3 ``D L' x = b``; 4 ``L x = b``; 5 ``L' x = b``; 6 ``D x = b``;
7 applies the fill-reducing permutation ``x = P b``; 8 ``x = P' b``.

Every function is usable under :func:`jax.jit`. JAX's 64-bit mode must be on.
"""

from __future__ import annotations

from typing import Any, Sequence

import jax
import jax.numpy as jnp

from . import _ffi

Array = jax.Array


def _coords(Ai: Any, Aj: Any, Ax: Any) -> tuple[Array, Array, Array]:
    return (
        _ffi.as_indices(Ai, "Ai"),
        _ffi.as_indices(Aj, "Aj"),
        _ffi.as_values(Ax, "Ax"),
    )


def _check_mode(mode: int) -> int:
    mode = int(mode)
    if not 0 <= mode <= 8:
        raise ValueError(f"velmora: invalid solve mode {mode} (expected 0 to 8)")
    return mode


def _check_same_length(Ai: Array, Aj: Array, Ax: Array) -> None:
    if not (Ai.size == Aj.size == Ax.size):
        raise ValueError(
            f"velmora: Ai, Aj, Ax must have the same length (got {Ai.size}, {Aj.size}, {Ax.size})"
        )


def solve(Ai: Any, Aj: Any, Ax: Any, b: Any, mode: int = 0) -> Array:
    """Solve ``A x = b`` (or another CHOLMOD solve mode) for SPD ``A``.

    Args:
      Ai, Aj: int32[nnz] row and column indices (upper triangle read).
      Ax: float64[nnz] values.
      b: float64[n] or float64[n, nrhs] right-hand side(s); ``n`` is the
        matrix order.
      mode: CHOLMOD solve mode 0 to 8 (see module docstring).

    Returns:
      float64 array with the shape of ``b``.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    b = _ffi.as_values(b, "b")
    _check_same_length(Ai, Aj, Ax)
    if b.ndim not in (1, 2):
        raise ValueError(f"velmora: b must be 1D or 2D, got shape {b.shape}")
    return _ffi.call("solve", _ffi.f64(b.shape), Ai, Aj, Ax, b, mode=_check_mode(mode))


def solve_batched(Ai: Any, Aj: Any, Ax: Any, b: Any, mode: int = 0) -> Array:
    """Solve a batch of systems that share one sparsity pattern.

    Args:
      Ai, Aj: int32[nnz] shared coordinates.
      Ax: float64[batch, nnz] values, one row per matrix.
      b: float64[batch, n] or float64[batch, n, nrhs].
      mode: CHOLMOD solve mode 0 to 8.

    Returns:
      float64 array with the shape of ``b``.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    b = _ffi.as_values(b, "b")
    if b.ndim not in (2, 3):
        raise ValueError(f"velmora: batched b must be 2D or 3D, got shape {b.shape}")
    if Ax.shape != (b.shape[0], Ai.size):
        raise ValueError(
            f"velmora: batched Ax must have shape (batch, nnz) = {(b.shape[0], Ai.size)}, got {Ax.shape}"
        )
    if Aj.size != Ai.size:
        raise ValueError("velmora: Ai, Aj must have the same length")
    return _ffi.call("solve_batched", _ffi.f64(b.shape), Ai, Aj, Ax, b, mode=_check_mode(mode))


def logdet(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """``log det A`` of an SPD matrix. Returns a float64 scalar."""
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    _check_same_length(Ai, Aj, Ax)
    return _ffi.call("logdet", _ffi.f64((1,)), Ai, Aj, Ax, n=int(n))[0]


def factor(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """Factorize once and return a factor token (int64[2]).

    The token names a factorization held by the engine; pass it to
    :func:`solve_factor` and :func:`logdet_factor`, also from other jitted
    functions. Tokens stay valid until :func:`velmora.clear_cache` (or until
    ``set_num_cache_size`` trims their slot); every held factor keeps memory
    until then.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    _check_same_length(Ai, Aj, Ax)
    return _ffi.call("factor", _ffi.i64((2,)), Ai, Aj, Ax, has_side_effect=True, n=int(n))


def solve_factor(token: Any, b: Any, mode: int = 0) -> Array:
    """Solve with a held factor. ``token`` int64[2]; ``b`` float64[n] or [n, nrhs]."""
    token = _ffi.as_token(token)
    b = _ffi.as_values(b, "b")
    if b.ndim not in (1, 2):
        raise ValueError(f"velmora: b must be 1D or 2D, got shape {b.shape}")
    return _ffi.call("solve_factor", _ffi.f64(b.shape), token, b, mode=_check_mode(mode))


def solve_factor_batched(token: Any, b: Any, mode: int = 0) -> Array:
    """Solve a batch with held factors.

    ``token`` is int64[2] (one factor for every entry) or int64[batch, 2];
    ``b`` is float64[batch, n] or float64[batch, n, nrhs].
    """
    token = _ffi.as_token(token)
    b = _ffi.as_values(b, "b")
    if b.ndim not in (2, 3):
        raise ValueError(f"velmora: batched b must be 2D or 3D, got shape {b.shape}")
    return _ffi.call("solve_factor_batched", _ffi.f64(b.shape), token, b, mode=_check_mode(mode))


def logdet_factor(token: Any) -> Array:
    """``log det A`` recorded with a held factor (float64 scalar)."""
    token = _ffi.as_token(token)
    return _ffi.call("logdet_factor", _ffi.f64((1,)), token)[0]


def logdet_factor_batched(token: Any) -> Array:
    """``log det`` of each held factor in an int64[batch, 2] token array."""
    token = _ffi.as_token(token)
    if token.ndim != 2 or token.shape[1] != 2:
        raise ValueError(f"velmora: batched token must be (batch, 2), got shape {token.shape}")
    return _ffi.call("logdet_factor_batched", _ffi.f64((token.shape[0],)), token)


def selinv(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """Selected inverse: ``out[e] = inv(A)[Ai[e], Aj[e]]`` for every entry (float64[nnz])."""
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    _check_same_length(Ai, Aj, Ax)
    return _ffi.call("selinv", _ffi.f64((Ai.size,)), Ai, Aj, Ax, n=int(n))


def updown_solve(
    Ai: Any, Aj: Any, Ax: Any, C: Any, b: Any, downdate: bool = False, mode: int = 0
) -> tuple[Array, Array]:
    """Solve with ``A + C C'`` (or ``A - C C'`` when ``downdate``) by a rank-k update.

    Args:
      Ai, Aj, Ax: the SPD matrix A (upper triangle read), nnz entries.
      C: float64[n, k] dense update factor.
      b: float64[n] or float64[n, nrhs].
      downdate: subtract ``C C'`` instead of adding it.
      mode: CHOLMOD solve mode 0 to 8, applied with the modified factor.

    Returns:
      ``(x, logdet)``: x with the shape of ``b``, and ``log det(A ± C C')``.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    C = _ffi.as_values(C, "C")
    b = _ffi.as_values(b, "b")
    _check_same_length(Ai, Aj, Ax)
    if b.ndim not in (1, 2):
        raise ValueError(f"velmora: b must be 1D or 2D, got shape {b.shape}")
    if C.ndim != 2 or C.shape[0] != b.shape[0]:
        raise ValueError(f"velmora: C must have shape (n, k) with n = {b.shape[0]}, got {C.shape}")
    x, ld = _ffi.call(
        "updown_solve",
        (_ffi.f64(b.shape), _ffi.f64((1,))),
        Ai, Aj, Ax, C, b,
        mode=_check_mode(mode),
        downdate=int(bool(downdate)),
    )
    return x, ld[0]


def _chain_attributes(rhs: Sequence[Any], chains: Sequence[Sequence[int]]):
    if len(rhs) != len(chains):
        raise ValueError("velmora: need one mode chain per right-hand side")
    lens = [len(c) for c in chains]
    modes = [_check_mode(m) for c in chains for m in c]
    return modes, lens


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
      chains: one list of modes per right-hand side, applied in order (an
        empty chain copies the right-hand side).
      n: matrix order.
      want_logdet: also return ``log det A``.

    Returns:
      list of solutions (shapes of ``rhs``), and the log-determinant as a
      second element when ``want_logdet``.
    """
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    _check_same_length(Ai, Aj, Ax)
    rhs = [_ffi.as_values(r, "rhs") for r in rhs]
    for r in rhs:
        if r.ndim not in (1, 2) or r.shape[0] != n:
            raise ValueError(f"velmora: each rhs must be (n) or (n, nrhs) with n = {n}, got {r.shape}")
    modes, lens = _chain_attributes(rhs, chains)
    results = [_ffi.f64(r.shape) for r in rhs]
    if want_logdet:
        results.append(_ffi.f64((1,)))
    out = _ffi.call(
        "factor_solve", results, Ai, Aj, Ax, *rhs,
        mode_chain=modes, chain_lens=lens, want_logdet=int(bool(want_logdet)), n=int(n),
    )
    out = list(out)
    if want_logdet:
        return out[:-1], out[-1][0]
    return out


def factor_solve_batched(
    Ai: Any,
    Aj: Any,
    Ax: Any,
    rhs: Sequence[Any],
    chains: Sequence[Sequence[int]],
    n: int,
    want_logdet: bool = False,
):
    """Batched :func:`factor_solve`: ``Ax`` float64[batch, nnz], each rhs
    float64[batch, n] or [batch, n, nrhs_i]; the log-determinant is float64[batch]."""
    Ai, Aj, Ax = _coords(Ai, Aj, Ax)
    if Ax.ndim != 2 or Ax.shape[1] != Ai.size:
        raise ValueError(f"velmora: batched Ax must have shape (batch, nnz), got {Ax.shape}")
    batch = Ax.shape[0]
    rhs = [_ffi.as_values(r, "rhs") for r in rhs]
    for r in rhs:
        if r.ndim not in (2, 3) or r.shape[:2] != (batch, n):
            raise ValueError(f"velmora: each batched rhs must be (batch, n[, nrhs]), got {r.shape}")
    modes, lens = _chain_attributes(rhs, chains)
    results = [_ffi.f64(r.shape) for r in rhs]
    if want_logdet:
        results.append(_ffi.f64((batch,)))
    out = list(
        _ffi.call(
            "factor_solve_batched", results, Ai, Aj, Ax, *rhs,
            mode_chain=modes, chain_lens=lens, want_logdet=int(bool(want_logdet)), n=int(n),
        )
    )
    if want_logdet:
        return out[:-1], out[-1]
    return out


def upper_triangle(A: Any) -> tuple[Array, Array, Array, int]:
    """Coordinates ``(Ai, Aj, Ax, n)`` of the upper triangle of a symmetric matrix.

    Accepts a dense array, a ``scipy.sparse`` matrix or a
    ``jax.experimental.sparse.BCOO``. Entries below the diagonal are dropped,
    so the result is what the Cholesky functions read.
    """
    import numpy as np

    if hasattr(A, "tocoo") and not hasattr(A, "indices"):
        coo = A.tocoo()
        rows, cols, vals = np.asarray(coo.row), np.asarray(coo.col), np.asarray(coo.data)
        n = A.shape[0]
    elif hasattr(A, "indices") and hasattr(A, "data") and hasattr(A, "nse"):
        idx = np.asarray(A.indices)
        rows, cols, vals = idx[:, 0], idx[:, 1], np.asarray(A.data)
        n = A.shape[0]
    else:
        dense = np.asarray(A)
        rows, cols = np.nonzero(dense)
        vals = dense[rows, cols]
        n = dense.shape[0]
    keep = rows <= cols
    return (
        jnp.asarray(rows[keep].astype(np.int32)),
        jnp.asarray(cols[keep].astype(np.int32)),
        jnp.asarray(vals[keep].astype(np.float64)),
        int(n),
    )
