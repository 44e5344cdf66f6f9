"""Sparse LU (KLU) for general square matrices.

A matrix is given as coordinates ``(Ai, Aj, Ax)`` (int32 row indices, int32
column indices and float64 values of equal length ``nnz`` (float32 values
are computed in double too and answered in float32, with or without JAX's
64-bit mode), plus the order
``n`` where no right-hand side gives it) or as a ``scipy.sparse`` matrix or
``jax.experimental.sparse`` BCOO/BCSR in their place: ``solve(Ai, Aj, Ax, b)``
or ``solve(A, b)``, positionally or by keyword; options (``trans``,
``refine``, ``throw``, and ``n`` with a matrix object) are keyword-only, in
both forms alike. **Every entry is read** (there is no triangle convention,
unlike :mod:`velmora.cholesky`), in any order; duplicate coordinates are
summed.

``trans`` selects the system: ``False`` or ``'N'`` solves ``A x = b``,
``True`` or ``'T'`` solves ``A.T x = b``, ``'H'`` solves ``A^H x = b`` (the
conjugate transpose, the same as ``'T'`` for real values), as in scipy.

**Complex matrices**: :func:`solve`, :func:`solve_batched`, :func:`logdet`,
:func:`slogdet`, :func:`factor` and the functions taking a factor accept
complex128 values (complex64 answered in complex64) and use KLU's complex
engine; the answers are complex128, log-determinants float64 (:func:`slogdet` gives the
phase). A complex ``b`` with a real matrix is solved in real and imaginary
parts with the real factorization. :func:`solve` is differentiable for
complex values too (JAX's conventions, as ``jnp.linalg.solve``). Complex
solves are refined like real ones (below), with magnitudes measured as
``|re| + |im|``; :func:`solve_with_info` takes complex values too.
:func:`rcond` takes real matrices only.

The symbolic analysis of each sparsity pattern is cached for the life of the
process, and each pattern keeps the numeric factorizations of its most recent
value vectors (see :func:`velmora.set_lu_cache_size`), so repeating a matrix
costs no refactorization.

A singular matrix makes the factorization fail with
``"velmora(klu): klu_factor failed (status ...; matrix may be singular)"``;
with ``throw=False`` (:func:`solve`, :func:`logdet`, :func:`slogdet`,
:func:`factor`, :func:`solve_factor`, :func:`logdet_factor`) it is reported
as ``ok = False`` with NaN answers instead, inside ``jit`` and ``vmap``.

Every function is usable under :func:`jax.jit`. Under :func:`jax.vmap` the
solves and log-determinants become one call of the batched handler (or one
multi-column solve when only the right-hand side is mapped), whose elements
run on velmora's worker pool (:func:`velmora.set_threads`) with the answers
of one thread, bit for bit. :func:`solve` is
differentiable in ``Ax`` and ``b`` (forward and reverse, any order; reverse
mode runs the transposed solve), :func:`solve_factor` in ``b``. The
log-determinant is not differentiable (it would need a selected inverse of
the LU factors) and raises TypeError when differentiated.

Solves are **refined** by default (``refine=True``): after KLU's solve, the
residual ``b - A x`` of the matrix read (duplicates summed) is solved for a
correction with the same factors, until the backward error is at machine
precision, stops improving, or a few steps were taken. KLU's threshold
pivoting otherwise leaves errors far above machine precision on some
well-conditioned matrices. New values of a pattern already factorized reuse
the previous pivot order (``klu_refactor``) and fall back to a full
factorization when the pivots degrade; the elements of a batch are each
solved with KLU's own factorization of their values. ``refine=False`` gives KLU's plain
answer. :func:`rcond` / :func:`rcond_factor` estimate the reciprocal
condition number; :func:`solve_with_info` reports the backward error.
"""

from __future__ import annotations

from typing import TYPE_CHECKING as _TYPE_CHECKING, overload as _overload

import jax.numpy as _jnp

from . import _args, _factor, _layer, _lu_refine
from ._factor import Factor

if _TYPE_CHECKING:
    from typing import Literal

    from jax import Array

    from ._typing import ArrayLike, Index, SparseMatrix, Trans

# The namespace holds the API alone (the future import still applies).
del annotations

__all__ = [
    "solve",
    "solve_batched",
    "logdet",
    "slogdet",
    "logdet_batched",
    "factor",
    "solve_factor",
    "solve_factor_batched",
    "logdet_factor",
    "slogdet_factor",
    "logdet_factor_batched",
    "rcond",
    "rcond_factor",
    "solve_with_info",
    "matvec",
    "Factor",
]

def matvec(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, v: ArrayLike, *, trans: Trans = False) -> Array:
    """``A @ v`` (or ``A' @ v``) for the matrix the LU functions read (every
    entry, duplicates summed); ``v`` is float64[n] or float64[n, k]
    (complex128 too), which gives the order n.

    Indices outside ``0 ... n-1`` are refused (ValueError) when they are
    concrete, as the solvers refuse them; traced indices (under ``jit``)
    cannot be checked when the call is traced, so an index out of range
    makes every entry of the answer NaN.
    """
    option = int(_args.lu_trans(trans))
    v = _args.values(v, "v", "velmora(klu)")
    Ai, Aj, within = _args.indices_within(Ai, Aj, v.shape[0] if v.ndim else 0, "velmora(klu)")
    Ax = _args.values(Ax, "Ax", "velmora(klu)")
    return _args.poisoned(_matvec(Ai, Aj, Ax.reshape(-1), v, option), within)


def _matvec(Ai, Aj, Ax, v, trans: int):
    rows, cols = (Aj, Ai) if trans else (Ai, Aj)
    coef = Ax.reshape((-1,) + (1,) * (v.ndim - 1))
    if trans == 2:
        coef = _jnp.conj(coef)
    if _jnp.iscomplexobj(coef) and not _jnp.iscomplexobj(v):
        v = v.astype(coef.dtype)
    return _jnp.zeros_like(v).at[rows].add(coef * v[cols])


_ENGINE = _layer.Engine(
    name="lu",
    prefix="velmora(klu)",
    handler_prefix="lu_",
    option="trans",
    parse_option=_args.lu_trans,
    # Real values: 'H' is 'T', so both transpose to 'N'.
    transpose=lambda trans: 0 if trans else 1,
    solve_differentiable=lambda trans: True,
    matvec=_matvec,
    symmetric=False,
    # Batched log-determinants run on the worker pool (velmora._native).
    logdet_batched=("parallel_logdet_batched", ()),
    differentiate_instead="Differentiate velmora.lu.solve (in Ax and b) or velmora.lu.solve_factor (in b) instead.",
    refined_ops=_lu_refine.refined_ops,
    complex_prefix="complex_lu_",
    # A.T solves as 'T'; the plain transpose of A^H is conj(A).
    complex_transpose=((0, (1, False)), (1, (0, False)), (2, (0, True))),
    complex_sign=True,
    complex_extra=("logdet_batched", "slogdet", "slogdet_factor", "solve_with_info"),
    # velmora._native's twins of velmora_cpp's real handlers, which lock only
    # their pattern: calls from several threads on different patterns run
    # side by side.
    real_handlers=tuple(
        (kind, "lu_parallel_" + kind)
        for kind in ("logdet", "factor", "solve_factor", "solve_factor_batched", "logdet_factor",
                     "logdet_factor_batched")
    ),
)

_SOLVE = _args.Forms("solve", ["b"], ["b"], {"trans": False, "refine": True, "reuse_pivots": False, "throw": True})
_SOLVE_WITH_INFO = _args.Forms("solve_with_info", ["b"], ["b"], {"trans": False, "refine": True, "reuse_pivots": False})
_LOGDET = _args.Forms("logdet", ["n"], [], {"n": None, "throw": True})
_FACTOR = _args.Forms("factor", ["n"], [], {"n": None, "throw": True})
_RCOND = _args.Forms("rcond", ["n"], [], {"n": None})


# A function taking a matrix has two calling forms, coordinates
# f(Ai, Aj, Ax, ...) and a matrix object f(A, ...): one overload each (and
# one per kind of result where ``throw`` changes it) for type checkers, over
# one signature that declares the coordinate form's parameters and ``A`` by
# keyword. Python cannot say that a matrix object passed first shifts the
# positions, so type checkers are told to trust the overloads there;
# ``_args.Forms`` binds each call to its form at run time.


@_overload
def solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
          reuse_pivots: bool = False, throw: Literal[True] = True) -> Array: ...
@_overload
def solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
          reuse_pivots: bool = False, throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
          reuse_pivots: bool = False, throw: bool) -> Array | tuple[Array, Array]: ...
@_overload
def solve(A: SparseMatrix, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
          reuse_pivots: bool = False, throw: Literal[True] = True) -> Array: ...
@_overload
def solve(A: SparseMatrix, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
          reuse_pivots: bool = False, throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def solve(A: SparseMatrix, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
          reuse_pivots: bool = False, throw: bool) -> Array | tuple[Array, Array]: ...
def solve(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    b: ArrayLike | None = None, *, A: SparseMatrix | None = None, trans: Trans = False, refine: bool = True,
    reuse_pivots: bool = False, throw: bool = True,
) -> Array | tuple[Array, Array]:
    """Solve ``A x = b`` (or ``A' x = b``) for general square ``A``.

    Call as ``solve(Ai, Aj, Ax, b, *, trans=False)`` or ``solve(A, b, *, trans=False)``.

    Args:
      Ai, Aj: int32[nnz] row and column indices (every entry read).
      Ax: float64[nnz] or complex128[nnz] values.
      A: instead of the three above (first, or by keyword), a scipy.sparse
        matrix, BCOO or BCSR.
      b: float64[n] or float64[n, nrhs] right-hand side(s) (complex128 too);
        ``n`` is the matrix order.
      trans: ``False``/``'N'`` for ``A x = b``; ``True``/``'T'`` for
        ``A.T x = b``; ``'H'`` for ``A^H x = b`` (``'T'`` for real values).
        Nothing else is accepted.
      refine: refine the answer iteratively (default), real or complex;
        ``False`` gives KLU's plain answer. Derivatives are exact either way.
      reuse_pivots: for refined solves of one matrix at a time whose values
        change a little between calls (Newton's method, time stepping):
        new values of a pattern already factorized reuse its previous pivot
        order (``klu_refactor``, no pivot search), checked by the refined
        backward error and replaced by a full factorization when the pivots
        no longer suit. Faster, equally accurate, but the last bits of the
        answer then depend on which values of the pattern came before.
        ``False`` (default): the answer is that of KLU's own factorization
        of these values, whatever ran before. Elements of a ``vmap`` never
        reuse pivots.
      throw: ``True`` (default) raises for a singular ``A``; ``False``
        returns ``(x, ok)`` instead, ``ok`` a boolean scalar and ``x`` NaN
        when it is False (derivatives as below, in ``x``).

    Returns:
      float64 array with the shape of ``b`` (with ``throw=False``, ``(x, ok)``); differentiable in ``Ax`` and
      ``b`` (``dx = A^-1 (db - dA x)``, reverse mode through the transposed
      solve).
    """
    return _layer.solve(_ENGINE, *_SOLVE.bind(locals()))


def solve_batched(
    Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, trans: Trans = False, refine: bool = True
) -> Array:
    """Solve a batch of systems whose matrices share one sparsity pattern.

    Args:
      Ai, Aj: int32[nnz] shared coordinates.
      Ax: float64[batch, nnz] values, one row per matrix.
      b: float64[batch, n] or float64[batch, n, nrhs].
      trans, refine: as in :func:`solve`.

    Returns:
      float64 array with the shape of ``b``. Not differentiable; differentiate
      ``jax.vmap(solve)``, which makes the same call.
    """
    return _layer.solve_batched(_ENGINE, Ai, Aj, Ax, b, trans, refine)


@_overload
def solve_with_info(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, trans: Trans = False,
                    refine: bool = True, reuse_pivots: bool = False) -> tuple[Array, Array, Array]: ...
@_overload
def solve_with_info(A: SparseMatrix, b: ArrayLike, *, trans: Trans = False,
                    refine: bool = True, reuse_pivots: bool = False) -> tuple[Array, Array, Array]: ...
def solve_with_info(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    b: ArrayLike | None = None, *, A: SparseMatrix | None = None, trans: Trans = False, refine: bool = True,
    reuse_pivots: bool = False,
) -> tuple[Array, Array, Array]:
    """:func:`solve` that also reports how good the answer is.

    Same arguments as :func:`solve` (``b`` float64[n] or float64[n, nrhs];
    complex128 values too, a complex ``b`` making a real matrix complex).

    Returns:
      ``(x, backward_error, steps)``: x with the shape of ``b`` (complex128
      when either the matrix or ``b`` is complex); the float64 normwise
      backward error ``max_k ||b_k - A x_k|| / (||A|| ||x_k|| + ||b_k||)``
      (infinity norm, worst column; for complex numbers measured with
      ``|re| + |im|``) of x; the int64 number of refinement steps taken (0
      with ``refine=False``). For float32 or complex64 values the backward
      error (still that of the double answer) is float32, the steps int32. Not differentiable; under vmap one call per
      entry.
    """
    matrix_form, bound = _SOLVE_WITH_INFO.bind(locals())
    option = _ENGINE.parse_option(bound["trans"])
    refine = _layer.refine_flag(_ENGINE, bound["refine"])
    steps = _lu_refine.REFINE_STEPS if refine else 0
    reuse = _layer.reuse_pivots_flag(_ENGINE, bound, refine)
    if matrix_form:
        m = _layer.matrix(_ENGINE, True, bound, None, complex_ok=True)
        b = _layer.rhs_for(_ENGINE, bound["b"], m.n, complex_ok=True)
    else:
        b = _layer.rhs_for(_ENGINE, bound["b"], None, complex_ok=True)
        m = _layer.matrix(_ENGINE, False, bound, b.shape[0], complex_ok=True)
    # One dtype for both: a complex right-hand side makes the matrix complex.
    dtype = _jnp.result_type(m.dtype, b.dtype)
    m, b = m.promoted(dtype), b.astype(dtype)
    if m.n == 0:
        return b, _jnp.zeros((), _args.real_of(dtype)), _jnp.zeros((), _jnp.int32 if _args.is_narrow(dtype) else _jnp.int64)
    return _ENGINE.not_differentiable(
        lambda *a: _lu_refine.solve_with_info(*a, option, steps, reuse), "solve_with_info"
    )(*m.coords, b)


@_overload
def rcond(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index) -> Array: ...
@_overload
def rcond(A: SparseMatrix, *, n: Index | None = None) -> Array: ...
def rcond(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    n: Index | None = None, *, A: SparseMatrix | None = None,
) -> Array:
    """Estimated reciprocal condition number ``1 / cond_1(A)``: ``rcond(Ai, Aj, Ax, n)``
    or ``rcond(A)``.

    KLU's 1-norm estimate (Hager's method as refined by Higham and Tisseur),
    from the same cached factorization the solves use. Returns a float64
    scalar in [0, 1]: near 1 for a well-conditioned matrix, near or below
    machine epsilon (2.2e-16) when the solutions cannot be trusted. A
    singular matrix makes the factorization fail as in :func:`solve`.
    Not differentiable; under vmap one call per entry.
    """
    matrix_form, bound = _RCOND.bind(locals())
    m = _layer.matrix(_ENGINE, matrix_form, bound, _layer.order_of(bound, matrix_form, _ENGINE.prefix))
    if m.n == 0:
        return _jnp.ones((), m.dtype)
    return _ENGINE.not_differentiable(lambda *a: _lu_refine.rcond(*a, m.n), "rcond")(*m.coords)


def rcond_factor(factor: Factor) -> Array:
    """:func:`rcond` of a held LU factor (float64 scalar)."""
    f = _factor.check(factor, _ENGINE.name, "rcond_factor", (1,))
    _layer.refuse_complex(_ENGINE, f.dtype, "the factor")
    if f.n == 0:
        return _jnp.ones((), f.dtype)
    return _ENGINE.not_differentiable(_lu_refine.rcond_factor, "rcond_factor")(f.token)


@_overload
def logdet(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *, throw: Literal[True] = True) -> Array: ...
@_overload
def logdet(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *,
           throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def logdet(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *,
           throw: bool) -> Array | tuple[Array, Array]: ...
@_overload
def logdet(A: SparseMatrix, *, n: Index | None = None, throw: Literal[True] = True) -> Array: ...
@_overload
def logdet(A: SparseMatrix, *, n: Index | None = None, throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def logdet(A: SparseMatrix, *, n: Index | None = None, throw: bool) -> Array | tuple[Array, Array]: ...
def logdet(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    n: Index | None = None, *, A: SparseMatrix | None = None, throw: bool = True,
) -> Array | tuple[Array, Array]:
    """``log |det A|`` of a nonsingular matrix: ``logdet(Ai, Aj, Ax, n)`` or ``logdet(A)``.

    ``Ax`` float64[nnz] or complex128[nnz]. Returns a float64 scalar (also
    for a complex matrix); :func:`slogdet` gives the sign or phase too.
    Not differentiable. ``throw=False`` returns ``(logdet, ok)`` instead of
    raising for a singular matrix (``logdet`` NaN where ``ok`` is False).
    """
    return _layer.logdet(_ENGINE, *_LOGDET.bind(locals()))


@_overload
def slogdet(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *,
            throw: Literal[True] = True) -> tuple[Array, Array]: ...
@_overload
def slogdet(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *,
            throw: Literal[False]) -> tuple[Array, Array, Array]: ...
@_overload
def slogdet(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *,
            throw: bool) -> tuple[Array, Array] | tuple[Array, Array, Array]: ...
@_overload
def slogdet(A: SparseMatrix, *, n: Index | None = None, throw: Literal[True] = True) -> tuple[Array, Array]: ...
@_overload
def slogdet(A: SparseMatrix, *, n: Index | None = None, throw: Literal[False]) -> tuple[Array, Array, Array]: ...
@_overload
def slogdet(A: SparseMatrix, *, n: Index | None = None,
            throw: bool) -> tuple[Array, Array] | tuple[Array, Array, Array]: ...
def slogdet(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    n: Index | None = None, *, A: SparseMatrix | None = None, throw: bool = True,
) -> tuple[Array, Array] | tuple[Array, Array, Array]:
    """``(sign, log |det A|)`` as :func:`numpy.linalg.slogdet`: ``slogdet(Ai, Aj, Ax, n)``
    or ``slogdet(A)``.

    ``det A = sign * exp(log |det A|)``. For a complex matrix ``sign`` is a
    complex128 scalar of modulus 1 (the phase); for a real one a float64
    scalar, +1 or -1. The real matrix is factorized as a complex one for
    this (KLU's real factors do not keep the sign), so it costs more than
    :func:`logdet`. ``log |det A|`` is a float64 scalar. Not differentiable;
    under vmap one call per entry for a real matrix, one batched call for a
    complex one. ``throw=False`` returns ``(sign, log |det A|, ok)`` instead
    of raising for a singular matrix (NaN where ``ok`` is False).
    """
    return _layer.logdet(_ENGINE, *_LOGDET.bind(locals()), with_sign=True)


def logdet_batched(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index) -> Array:
    """``log |det A|`` for each row of ``Ax`` float64[batch, nnz] (float64[batch])."""
    return _layer.logdet_batched(_ENGINE, Ai, Aj, Ax, n)


@_overload
def factor(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *, throw: Literal[True] = True) -> Factor: ...
@_overload
def factor(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *,
           throw: Literal[False]) -> tuple[Factor, Array]: ...
@_overload
def factor(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index, *,
           throw: bool) -> Factor | tuple[Factor, Array]: ...
@_overload
def factor(A: SparseMatrix, *, n: Index | None = None, throw: Literal[True] = True) -> Factor: ...
@_overload
def factor(A: SparseMatrix, *, n: Index | None = None, throw: Literal[False]) -> tuple[Factor, Array]: ...
@_overload
def factor(A: SparseMatrix, *, n: Index | None = None, throw: bool) -> Factor | tuple[Factor, Array]: ...
def factor(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    n: Index | None = None, *, A: SparseMatrix | None = None, throw: bool = True,
) -> Factor | tuple[Factor, Array]:
    """Factorize once and return a :class:`velmora.Factor`.

    Call as ``factor(Ai, Aj, Ax, n)`` or ``factor(A)``.

    The factor names a factorization held by the engine; pass it to
    :func:`solve_factor` and :func:`logdet_factor`, also from other jitted
    functions (it is a pytree whose only leaf is the int64[2] token). Every
    call issues a new token, also for a matrix factored before (the
    factorization itself is then shared). Tokens stay valid, and keep their
    memory, until :func:`velmora.clear_cache` or until the held-factor limit
    releases them (the engine keeps its newest 128 by default; see
    :func:`velmora.set_cache_limits`).

    The call is marked as having a side effect, so XLA neither merges two
    factor calls nor drops one whose factor is unused. Not differentiable.

    ``throw=False`` returns ``(factor, ok)`` instead of raising for a
    singular matrix. A failed factor holds nothing (its token is empty):
    :func:`solve_factor` and :func:`logdet_factor` with ``throw=False``
    answer it with NaN and ``ok = False``, the raising forms refuse it as an
    empty token.
    """
    return _layer.factor(_ENGINE, *_FACTOR.bind(locals()))


@_overload
def solve_factor(factor: Factor, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
                 throw: Literal[True] = True) -> Array: ...
@_overload
def solve_factor(factor: Factor, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
                 throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def solve_factor(factor: Factor, b: ArrayLike, *, trans: Trans = False, refine: bool = True,
                 throw: bool) -> Array | tuple[Array, Array]: ...
def solve_factor(
    factor: Factor, b: ArrayLike, *, trans: Trans = False, refine: bool = True, throw: bool = True
) -> Array | tuple[Array, Array]:
    """Solve with a held factor.

    Args:
      factor: an LU :class:`velmora.Factor` of order n.
      b: float64[n] or float64[n, nrhs].
      trans, refine: as in :func:`solve` (the held factor keeps the values it
        was made from, so its solves are refined too).
      throw: ``False`` returns ``(x, ok)``: a factor from ``factor(...,
        throw=False)`` whose factorization failed gives NaN and ``ok`` False
        instead of an error (a stale token still raises).

    Returns:
      float64 array with the shape of ``b``; differentiable in ``b``.
    """
    return _layer.solve_factor(_ENGINE, factor, b, trans, refine=refine, throw=throw)


def solve_factor_batched(factor: Factor, b: ArrayLike, *, trans: Trans = False, refine: bool = True) -> Array:
    """Solve a batch with held factors.

    Args:
      factor: one factor (token int64[2]) for every entry, or a batch of
        factors (token int64[batch, 2], e.g. from ``jax.vmap(factor)``).
      b: float64[batch, n] or float64[batch, n, nrhs].
      trans, refine: as in :func:`solve`.

    Returns:
      float64 array with the shape of ``b``; differentiable in ``b``.
    """
    return _layer.solve_factor(_ENGINE, factor, b, trans, batched=True, refine=refine)


@_overload
def logdet_factor(factor: Factor, *, throw: Literal[True] = True) -> Array: ...
@_overload
def logdet_factor(factor: Factor, *, throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def logdet_factor(factor: Factor, *, throw: bool) -> Array | tuple[Array, Array]: ...
def logdet_factor(factor: Factor, *, throw: bool = True) -> Array | tuple[Array, Array]:
    """``log |det A|`` of a held factor (float64 scalar); with
    ``throw=False``, ``(logdet, ok)`` (NaN and False for a failed factor)."""
    return _layer.logdet_factor(_ENGINE, factor, throw=throw)


@_overload
def slogdet_factor(factor: Factor, *, throw: Literal[True] = True) -> tuple[Array, Array]: ...
@_overload
def slogdet_factor(factor: Factor, *, throw: Literal[False]) -> tuple[Array, Array, Array]: ...
@_overload
def slogdet_factor(factor: Factor, *, throw: bool) -> tuple[Array, Array] | tuple[Array, Array, Array]: ...
def slogdet_factor(factor: Factor, *, throw: bool = True) -> tuple[Array, Array] | tuple[Array, Array, Array]:
    """``(sign, log |det A|)`` of a held complex LU factor (complex128 phase,
    float64); a real factor does not keep the sign (use :func:`slogdet`).
    ``throw=False`` adds ``ok``: ``(sign, log |det A|, ok)``."""
    return _layer.logdet_factor(_ENGINE, factor, with_sign=True, throw=throw)


def logdet_factor_batched(factor: Factor) -> Array:
    """``log |det A|`` of each factor of a batch (token int64[batch, 2]): float64[batch]."""
    return _layer.logdet_factor(_ENGINE, factor, batched=True)
