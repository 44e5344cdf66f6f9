"""Sparse LU (KLU) for general square matrices.

A matrix is given as coordinates ``(Ai, Aj, Ax)`` (int32 row indices, int32
column indices and float64 values of equal length ``nnz``, plus the order
``n`` where no right-hand side gives it) or as a ``scipy.sparse`` matrix or
``jax.experimental.sparse`` BCOO/BCSR in their place: ``solve(Ai, Aj, Ax, b)``
or ``solve(A, b)``, positionally or by keyword. **Every entry is read**
(there is no triangle convention, unlike :mod:`velmora.cholesky`), in any
order; duplicate coordinates are summed.

``trans`` selects the system: ``False`` or ``'N'`` solves ``A x = b``,
``True``, ``'T'`` or ``'H'`` solves ``A' x = b`` (``'H'`` is the conjugate
transpose, the same for real values), as in scipy.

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
mode runs the transposed solve), :func:`solve_factor` in ``b``. The
log-determinant is not differentiable (it would need a selected inverse of
the LU factors) and raises TypeError when differentiated. JAX's 64-bit mode
must be on.
"""

from __future__ import annotations

from typing import Any

import jax
import jax.numpy as jnp

from . import _args, _ffi, _layer
from ._factor import Factor

__all__ = [
    "solve",
    "solve_batched",
    "logdet",
    "logdet_batched",
    "factor",
    "solve_factor",
    "solve_factor_batched",
    "logdet_factor",
    "logdet_factor_batched",
    "matvec",
    "Factor",
]

Array = jax.Array


def matvec(Ai: Any, Aj: Any, Ax: Any, v: Any, trans: Any = False) -> Array:
    """``A @ v`` (or ``A' @ v``) for the matrix the LU functions read (every
    entry, duplicates summed); ``v`` is float64[n] or float64[n, k]."""
    Ai, Aj = _ffi.as_indices(Ai, "Ai"), _ffi.as_indices(Aj, "Aj")
    Ax = _args.values(Ax, "Ax", "velmora(klu)")
    v = _args.values(v, "v", "velmora(klu)")
    return _matvec(Ai.reshape(-1), Aj.reshape(-1), Ax.reshape(-1), v, int(_args.lu_trans(trans)))


def _matvec(Ai, Aj, Ax, v, trans: int):
    rows, cols = (Aj, Ai) if trans else (Ai, Aj)
    coef = Ax.reshape((-1,) + (1,) * (v.ndim - 1))
    return jnp.zeros_like(v).at[rows].add(coef * v[cols])


ENGINE = _layer.Engine(
    name="lu",
    prefix="velmora(klu)",
    handler_prefix="lu_",
    option="trans",
    parse_option=lambda trans: int(_args.lu_trans(trans)),
    transpose=lambda trans: 1 - trans,
    solve_differentiable=lambda trans: True,
    matvec=_matvec,
    symmetric=False,
    logdet_batched=("logdet_batched", ()),
    differentiate_instead="Differentiate velmora.lu.solve (in Ax and b) or velmora.lu.solve_factor (in b) instead.",
)

_SOLVE = _args.Forms("solve", ["b"], ["b"], {"trans": False})
_LOGDET = _args.Forms("logdet", ["n"], [], {"n": None})
_FACTOR = _args.Forms("factor", ["n"], [], {"n": None})


def solve(*args: Any, **kwargs: Any) -> Array:
    """Solve ``A x = b`` (or ``A' x = b``) for general square ``A``.

    Call as ``solve(Ai, Aj, Ax, b, trans=False)`` or ``solve(A, b, trans=False)``.

    Args:
      Ai, Aj: int32[nnz] row and column indices (every entry read).
      Ax: float64[nnz] values.
      A: instead of the three above, a scipy.sparse matrix, BCOO or BCSR.
      b: float64[n] or float64[n, nrhs] right-hand side(s); ``n`` is the
        matrix order.
      trans: ``False``/``'N'`` for ``A x = b``; ``True``/``'T'``/``'H'`` for
        ``A' x = b``. Nothing else is accepted.

    Returns:
      float64 array with the shape of ``b``; differentiable in ``Ax`` and
      ``b`` (``dx = A^-1 (db - dA x)``, reverse mode through the transposed
      solve).
    """
    return _layer.solve(ENGINE, *_SOLVE.bind(args, kwargs))


def solve_batched(Ai: Any, Aj: Any, Ax: Any, b: Any, trans: Any = False) -> Array:
    """Solve a batch of systems whose matrices share one sparsity pattern.

    Args:
      Ai, Aj: int32[nnz] shared coordinates.
      Ax: float64[batch, nnz] values, one row per matrix.
      b: float64[batch, n] or float64[batch, n, nrhs].
      trans: as in :func:`solve`.

    Returns:
      float64 array with the shape of ``b``. Not differentiable; differentiate
      ``jax.vmap(solve)``, which makes the same call.
    """
    return _layer.solve_batched(ENGINE, Ai, Aj, Ax, b, trans)


def logdet(*args: Any, **kwargs: Any) -> Array:
    """``log |det A|`` of a nonsingular matrix: ``logdet(Ai, Aj, Ax, n)`` or ``logdet(A)``.

    Returns a float64 scalar. The sign of the determinant is not computed.
    Not differentiable.
    """
    return _layer.logdet(ENGINE, *_LOGDET.bind(args, kwargs))


def logdet_batched(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """``log |det A|`` for each row of ``Ax`` float64[batch, nnz] (float64[batch])."""
    return _layer.logdet_batched(ENGINE, Ai, Aj, Ax, n)


def factor(*args: Any, **kwargs: Any) -> Factor:
    """Factorize once and return a :class:`velmora.Factor`.

    Call as ``factor(Ai, Aj, Ax, n)`` or ``factor(A)``.

    The factor names a factorization held by the engine; pass it to
    :func:`solve_factor` and :func:`logdet_factor`, also from other jitted
    functions (it is a pytree whose only leaf is the int64[2] token). Every
    call issues a new token, also for a matrix factored before (the
    factorization itself is then shared). Tokens stay valid, and keep their
    memory, until :func:`velmora.clear_cache`.

    The call is marked as having a side effect, so XLA neither merges two
    factor calls nor drops one whose factor is unused. Not differentiable.
    """
    return _layer.factor(ENGINE, *_FACTOR.bind(args, kwargs))


def solve_factor(factor: Factor, b: Any, trans: Any = False) -> Array:
    """Solve with a held factor.

    Args:
      factor: an LU :class:`velmora.Factor` of order n.
      b: float64[n] or float64[n, nrhs].
      trans: as in :func:`solve`.

    Returns:
      float64 array with the shape of ``b``; differentiable in ``b``.
    """
    return _layer.solve_factor(ENGINE, factor, b, trans)


def solve_factor_batched(factor: Factor, b: Any, trans: Any = False) -> Array:
    """Solve a batch with held factors.

    Args:
      factor: one factor (token int64[2]) for every entry, or a batch of
        factors (token int64[batch, 2], e.g. from ``jax.vmap(factor)``).
      b: float64[batch, n] or float64[batch, n, nrhs].
      trans: as in :func:`solve`.

    Returns:
      float64 array with the shape of ``b``; differentiable in ``b``.
    """
    return _layer.solve_factor(ENGINE, factor, b, trans, batched=True)


def logdet_factor(factor: Factor) -> Array:
    """``log |det A|`` of a held factor (float64 scalar)."""
    return _layer.logdet_factor(ENGINE, factor)


def logdet_factor_batched(factor: Factor) -> Array:
    """``log |det A|`` of each factor of a batch (token int64[batch, 2]): float64[batch]."""
    return _layer.logdet_factor(ENGINE, factor, batched=True)
