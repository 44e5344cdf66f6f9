"""Sparse Cholesky (CHOLMOD) for symmetric positive definite matrices.

A matrix is given either as coordinates ``(Ai, Aj, Ax)`` (int32 row indices,
int32 column indices, float64 values, all of length ``nnz``; float32 values
are computed in double too and answered in float32, with or without JAX's
64-bit mode) or as a
``scipy.sparse`` matrix or ``jax.experimental.sparse`` BCOO/BCSR in their
place: ``solve(Ai, Aj, Ax, b)`` or ``solve(A, b)``, positionally or by
keyword. Options (``mode``, ``throw``, ``downdate``, ``want_logdet``, and
``n`` with a matrix object) are keyword-only, in both forms alike.

**Only the upper triangle is read.** Entries with ``Ai <= Aj`` enter the
matrix; entries below the diagonal are accepted and ignored; duplicate
coordinates are summed. Passing both triangles of a symmetric matrix gives
the matrix you mean; passing only the lower triangle gives its diagonal
alone. A matrix object with host data must be symmetric (up to rounding) or
upper triangular, else it is refused. :func:`upper_triangle` turns a full
symmetric matrix into the coordinates the functions read.

Solve modes (``mode``) are CHOLMOD's, for ``P A P' = L D L'`` (``D = I`` for
an LL' factor): 0 solves ``A x = b``; 1 ``L D L' x = b``; 2 ``L D x = b``;
3 ``D L' x = b``; 4 ``L x = b``; 5 ``L' x = b``; 6 ``D x = b``; 7 ``x = P b``;
8 ``x = P' b``.

Every function works under :func:`jax.jit`. Under :func:`jax.vmap` the
solves and log-determinants become one call of the batched handler (or one
multi-column solve when only the right-hand side is mapped). :func:`solve`
(mode 0) is differentiable in ``Ax`` and ``b`` to any order, :func:`logdet`
in ``Ax`` through one selected inversion, :func:`solve_factor` in ``b`` in
every mode.

**Complex Hermitian positive definite matrices**: :func:`solve`,
:func:`solve_batched`, :func:`logdet`, :func:`logdet_selinv`,
:func:`factor` and the functions taking a factor accept complex128 values
(complex64 answered in complex64); an upper entry (i, j) stands for ``A[i, j]`` and
``A[j, i] = conj(A[i, j])``, and the imaginary part of a diagonal entry is
ignored (LAPACK's convention: a Hermitian matrix computed in floating point
may carry rounding there). The log-determinant is real (float64; float32
for complex64 values).
:func:`solve` (mode 0) and :func:`logdet` (first order, through the complex
selected inverse) are differentiable in ``Ax``, :func:`solve_factor` in
``b`` in every mode, following JAX's conventions. A complex ``b`` with
a real matrix is solved in real and imaginary parts with the real
factorization. The other functions refuse complex values.
"""

from __future__ import annotations

import functools as _functools
from typing import TYPE_CHECKING as _TYPE_CHECKING, overload as _overload

import jax as _jax
import jax.numpy as _jnp

from . import _args, _batching, _ffi, _layer
from ._factor import Factor
from ._matrix import upper_triangle

if _TYPE_CHECKING:
    from typing import Any, Literal, Sequence

    from jax import Array

    from ._typing import ArrayLike, Index, SparseMatrix

# The namespace holds the API alone (the future import still applies).
del annotations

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
    "Factor",
]

# Mode k solves with one factor of P A P' = L D L'; the transposed operator
# is the one of the mirrored mode (L D <-> D L', L <-> L', P <-> P').
_TRANSPOSED_MODE = {2: 3, 3: 2, 4: 5, 5: 4, 7: 8, 8: 7}

# A complex Hermitian factor is P A P' = L D L^H (D real, D = I for an LL^H
# factor), and CHOLMOD's "L'" is L^H. JAX transposes linearly, so the
# reverse mode of a solve with M needs M^T = conj(M^H): solving with M^T is
# conj(solve(M^H, conj(r))). M^H is the mirrored mode: A, L D L^H and D are
# Hermitian (modes 0, 1, 6), L D and D L^H are each other's (2, 3), L and
# L^H (4, 5). The permutations 7 and 8 are real, their transposes plain.
# Mode -> (mode solving with M^H or M^T, whether it is conjugated).
_COMPLEX_TRANSPOSE = (
    (0, (0, True)), (1, (1, True)), (2, (3, True)), (3, (2, True)), (4, (5, True)), (5, (4, True)),
    (6, (6, False)), (7, (8, False)), (8, (7, False)),
)


# --------------------------------------------------------------------------
# The symmetric matrix as a linear operator (what differentiation needs)


def matvec(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, v: ArrayLike) -> Array:
    """``A @ v`` for the symmetric matrix the Cholesky functions read.

    Upper entries act on (i, j) and (j, i), diagonal entries once (the
    imaginary part of a complex one ignored), entries below the diagonal not
    at all, duplicates add up. ``v`` is float64[n] or float64[n, k]
    (complex128 too), which gives the order n.

    Indices outside ``0 ... n-1`` are refused (ValueError) when they are
    concrete, as the solvers refuse them; traced indices (under ``jit``)
    cannot be checked when the call is traced, so an index out of range
    makes every entry of the answer NaN.
    """
    v = _args.values(v, "v")
    Ai, Aj, within = _args.indices_within(Ai, Aj, v.shape[0] if v.ndim else 0)
    Ax = _args.values(Ax, "Ax")
    return _args.poisoned(_matvec(Ai, Aj, Ax.reshape(-1), v), within)


def _matvec(Ai, Aj, Ax, v, mode: int = 0):
    shape = (-1,) + (1,) * (v.ndim - 1)
    # The imaginary part of a diagonal entry is ignored, as the complex
    # engine ignores it (LAPACK's convention): the operator stays Hermitian,
    # and a diagonal tangent counts by its real part.
    direct = _jnp.where(Ai < Aj, Ax, _jnp.where(Ai == Aj, _jnp.real(Ax), 0.0)).reshape(shape)
    mirror = _jnp.where(Ai < Aj, Ax, 0.0).reshape(shape)
    if _jnp.iscomplexobj(Ax) and not _jnp.iscomplexobj(v):
        v = v.astype(Ax.dtype)
    # A Hermitian matrix mirrors an upper entry conjugated (a no-op when real).
    y = _jnp.zeros_like(v).at[Ai].add(direct * v[Aj])
    return y.at[Aj].add(_jnp.conj(mirror) * v[Ai])


def _weights(Ai, Aj):
    """d log det A / d Ax[e] = inv(A)[Ai[e], Aj[e]] times these: an upper
    entry enters A twice, a diagonal entry once, a lower one not at all."""
    return _jnp.where(Ai < Aj, 2.0, _jnp.where(Ai == Aj, 1.0, 0.0))


def _selinv_raw(Ai, Aj, Ax, n: int):
    # No batched handler: vmap loops over the batch inside XLA.
    return _ffi.call("selinv", _ffi.f64((Ai.size,)), Ai, Aj, Ax, n=n, vmap_method="sequential")


def _logdet_selinv_raw(Ai, Aj, Ax, n: int):
    # One factorization through the shared pattern and numeric caches (none
    # when the pattern's factor already holds these values), the log det, and
    # the selected inverse at the coordinates: blocked on a supernodal factor.
    # Complex values go to the complex engine, whose selected inverse is
    # complex (A^-1 at (Ai, Aj); the mirror entry is its conjugate).
    return _logdet_selinv_ops(n, _jnp.dtype(Ax.dtype))[0](Ai, Aj, Ax)


@_functools.lru_cache(maxsize=None)
def _logdet_selinv_ops(n: int, dtype: Any):
    """(single, batched) logdet_selinv ops: (Ai, Aj, Ax) -> (logdet, Ainv).
    Under vmap a batch of values is one call of the batched handler, whose
    elements run on the worker pool (velmora.set_threads); so the gradient
    of a vmapped logdet is one call too."""
    single = _ENGINE.handler("logdet_selinv", dtype)
    batched = _ENGINE.handler("logdet_selinv_batched", dtype)

    @_batching.batched_op
    def one(Ai, Aj, Ax):
        ld, z = _ffi.call(single, (_ffi.f64((1,)), _jax.ShapeDtypeStruct(Ax.shape, Ax.dtype)), Ai, Aj, Ax, n=n)
        return ld[0], z

    @_batching.batched_op
    def many(Ai, Aj, Ax):
        return _ffi.call(batched, (_ffi.f64(Ax.shape[:1]), _jax.ShapeDtypeStruct(Ax.shape, Ax.dtype)),
                         Ai, Aj, Ax, n=n)

    @one.def_vmap
    def one_rule(axis_size, in_batched, Ai, Aj, Ax):
        if in_batched[0] or in_batched[1]:  # a pattern per entry: nothing shared to batch over
            return _batching.sequential(one, in_batched, (Ai, Aj, Ax))
        return many(Ai, Aj, _batching.broadcast_batch(Ax, in_batched[2], axis_size)), (True, True)

    @many.def_vmap
    def many_rule(axis_size, in_batched, Ai, Aj, Ax):
        if in_batched[0] or in_batched[1]:
            return _batching.sequential(many, in_batched, (Ai, Aj, Ax))
        Ax = _batching.broadcast_batch(Ax, in_batched[2], axis_size)
        ld, z = many(Ai, Aj, _batching.merge_leading(Ax))
        inner = Ax.shape[1]
        return (_batching.split_leading(ld, axis_size, inner), _batching.split_leading(z, axis_size, inner)), (True, True)

    return one, many


@_functools.lru_cache(maxsize=None)
def _logdet_jvp(n: int, dtype: Any = _args.REAL):
    value_and_selected = _ENGINE.not_differentiable(
        _functools.partial(_logdet_selinv_raw, n=n),
        "the gradient of logdet (second derivatives of a log-determinant)",
    )

    @_jax.custom_jvp
    def f(Ai, Aj, Ax):
        return _layer.logdet_ops(_ENGINE, n, dtype)[0](Ai, Aj, Ax)

    @f.defjvp
    def jvp(primals, tangents):
        # d log det A = tr(A^-1 dA): the selected inverse gives exactly the
        # entries of A^-1 on the pattern, weighted as the entries enter A.
        # For a Hermitian A an upper entry enters as dA[i, j] = t and
        # dA[j, i] = conj(t), which adds up to 2 Re(A^-1[j, i] t) =
        # 2 Re(conj(A^-1[i, j]) t); a diagonal entry counts by its real part
        # (A^-1[i, i] is real). For real values conj and Re do nothing.
        # The value and the selected inverse come from one native call, so
        # value_and_grad factorizes once.
        Ai, Aj, Ax = primals
        out, z = value_and_selected(Ai, Aj, Ax)
        weighted = _jnp.conj(z.reshape(Ax.shape)) * _weights(Ai, Aj).reshape(Ax.shape)
        return out, _jnp.real(_jnp.sum(weighted * tangents[2]))

    return f


_ENGINE = _layer.Engine(
    name="cholesky",
    prefix="velmora",
    handler_prefix="",
    option="mode",
    parse_option=_args.cholesky_mode,
    transpose=lambda mode: _TRANSPOSED_MODE.get(mode, mode),
    solve_differentiable=lambda mode: mode == 0,
    matvec=_matvec,
    symmetric=True,
    logdet_batched=("logdet_batched", ()),
    differentiate_instead=(
        "Differentiate velmora.cholesky.solve (mode 0), velmora.cholesky.logdet (first order), "
        "velmora.cholesky.updown_solve (mode 0) or velmora.cholesky.solve_factor (in b) instead."
    ),
    logdet_jvp=_logdet_jvp,
    complex_prefix="complex_chol_",
    complex_extra=("logdet_selinv",),
    complex_transpose=_COMPLEX_TRANSPOSE,
    # Batches of real values run on the worker pool (velmora.set_threads),
    # as the complex ones do, and single real solves and log-determinants
    # lock only their pattern, so calls from several threads on different
    # patterns run side by side; velmora_cpp's serial handlers keep the
    # plain names.
    real_handlers=(("solve", "chol_solve"), ("logdet", "chol_logdet"),
                   ("solve_batched", "chol_solve_batched"), ("logdet_batched", "chol_logdet_batched")),
)

_SOLVE = _args.Forms("solve", ["b"], ["b"], {"mode": 0, "throw": True})


# --------------------------------------------------------------------------
# Public functions
#
# A function taking a matrix has two calling forms, coordinates
# f(Ai, Aj, Ax, ...) and a matrix object f(A, ...): one overload each (and
# one per kind of result where ``throw`` or ``want_logdet`` changes it) for
# type checkers, over one signature that declares the coordinate form's
# parameters and ``A`` by keyword. Python cannot say that a matrix object
# passed first shifts the positions, so type checkers are told to trust the
# overloads there; ``_args.Forms`` binds each call to its form at run time.


@_overload
def solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, mode: Index = 0,
          throw: Literal[True] = True) -> Array: ...
@_overload
def solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, mode: Index = 0,
          throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, mode: Index = 0,
          throw: bool) -> Array | tuple[Array, Array]: ...
@_overload
def solve(A: SparseMatrix, b: ArrayLike, *, mode: Index = 0, throw: Literal[True] = True) -> Array: ...
@_overload
def solve(A: SparseMatrix, b: ArrayLike, *, mode: Index = 0, throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def solve(A: SparseMatrix, b: ArrayLike, *, mode: Index = 0, throw: bool) -> Array | tuple[Array, Array]: ...
def solve(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    b: ArrayLike | None = None, *, A: SparseMatrix | None = None, mode: Index = 0, throw: bool = True,
) -> Array | tuple[Array, Array]:
    """Solve ``A x = b`` (or another CHOLMOD solve mode) for SPD ``A``.

    Call as ``solve(Ai, Aj, Ax, b, *, mode=0)`` or ``solve(A, b, *, mode=0)``.

    Args:
      Ai, Aj: int32[nnz] row and column indices (upper triangle read).
      Ax: float64[nnz] values.
      A: instead of the three above (first, or by keyword), a scipy.sparse
        matrix, BCOO or BCSR.
      b: float64[n] or float64[n, nrhs]; ``n`` is the matrix order.
      mode: CHOLMOD solve mode, an integer 0 to 8 (see the module docstring).
      throw: ``True`` (default) raises when ``A`` is not positive definite;
        ``False`` returns ``(x, ok)`` instead, ``ok`` a boolean scalar and
        ``x`` NaN when it is False (derivatives as below, in ``x``).

    Returns:
      float64 array with the shape of ``b`` (with ``throw=False``, ``(x, ok)``).

    Mode 0 is differentiable in ``Ax`` and ``b`` (forward and reverse, any
    order): ``dx = A^-1 (db - dA x)``, where an upper entry's tangent acts on
    (i, j) and (j, i), a diagonal entry's once, and entries below the
    diagonal receive zero. Other modes raise TypeError when differentiated.
    """
    return _layer.solve(_ENGINE, *_SOLVE.bind(locals()))


def solve_batched(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, b: ArrayLike, *, mode: Index = 0) -> Array:
    """Solve a batch of systems that share one sparsity pattern (one custom call).

    Args:
      Ai, Aj: int32[nnz] shared coordinates (upper triangle read).
      Ax: float64[batch, nnz], one row of values per matrix.
      b: float64[batch, n] or float64[batch, n, nrhs].
      mode: CHOLMOD solve mode 0 to 8.

    Returns:
      float64 array with the shape of ``b``. ``jax.vmap(solve)`` produces the
      same call; use it when you also need derivatives.
    """
    return _layer.solve_batched(_ENGINE, Ai, Aj, Ax, b, mode)


_LOGDET = _args.Forms("logdet", ["n"], [], {"n": None, "throw": True})
_FACTOR = _args.Forms("factor", ["n"], [], {"n": None, "throw": True})
_SELINV = _args.Forms("selinv", ["n"], [], {"n": None})
_LOGDET_SELINV = _args.Forms("logdet_selinv", ["n"], [], {"n": None})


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
    """``log det A`` of an SPD matrix: ``logdet(Ai, Aj, Ax, n)`` or ``logdet(A)``.

    Returns a float64 scalar. Differentiable in ``Ax`` (first order, forward
    and reverse): the gradient is ``inv(A)[Ai, Aj]`` times 2 above the
    diagonal, 1 on it and 0 below it, computed by one selected inversion.
    Second derivatives raise TypeError. ``n`` (an int) is required with
    coordinates and optional (checked) with a matrix object.

    Complex Hermitian positive definite ``A`` (complex128 ``Ax``): the log
    determinant is real (float64) and differentiable in ``Ax`` the same way,
    following JAX's conventions for a real function of complex inputs:
    ``d log det A = Re(sum(w * conj(inv(A)[Ai, Aj]) * dAx))`` with the
    weights ``w`` above (a diagonal entry counts by its real part), so
    :func:`jax.grad` returns ``w * conj(inv(A)[Ai, Aj])`` (that is,
    ``w * inv(A)[Aj, Ai]``), what ``jnp.linalg.slogdet`` of the dense
    Hermitian matrix built from the same values gives. The imaginary part of
    a diagonal entry is ignored, in the value and in the derivative alike.

    ``throw=False`` returns ``(logdet, ok)`` instead of raising for a matrix
    that is not positive definite (``logdet`` NaN where ``ok`` is False);
    that form is not differentiable.
    """
    return _layer.logdet(_ENGINE, *_LOGDET.bind(locals()))


@_overload
def selinv(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index) -> Array: ...
@_overload
def selinv(A: SparseMatrix, *, n: Index | None = None) -> Array: ...
def selinv(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    n: Index | None = None, *, A: SparseMatrix | None = None,
) -> Array:
    """Selected inverse: ``out[e] = inv(A)[Ai[e], Aj[e]]`` (float64[nnz]).

    Call as ``selinv(Ai, Aj, Ax, n)`` or ``selinv(A)``. Both (i, j) and
    (j, i) receive the same value; an entry below the diagonal whose mirror
    is not in the pattern receives 0. Not differentiable.
    """
    matrix_form, bound = _SELINV.bind(locals())
    m = _layer.matrix(_ENGINE, matrix_form, bound, _layer.order_of(bound, matrix_form, _ENGINE.prefix))
    if m.n == 0:
        return _jnp.zeros((0,), m.dtype)
    return _ENGINE.not_differentiable(_functools.partial(_selinv_raw, n=m.n), "selinv")(*m.coords)


@_overload
def logdet_selinv(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, n: Index) -> tuple[Array, Array]: ...
@_overload
def logdet_selinv(A: SparseMatrix, *, n: Index | None = None) -> tuple[Array, Array]: ...
def logdet_selinv(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    n: Index | None = None, *, A: SparseMatrix | None = None,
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

    Complex Hermitian positive definite ``A`` (complex128 values): ``logdet``
    is float64 and ``Ainv`` complex128[nnz] with ``Ainv[e] = inv(A)[Ai[e],
    Aj[e]]``, so an entry and its mirror receive conjugate values and a
    diagonal entry a real one.
    """
    matrix_form, bound = _LOGDET_SELINV.bind(locals())
    m = _layer.matrix(
        _ENGINE, matrix_form, bound, _layer.order_of(bound, matrix_form, _ENGINE.prefix), complex_ok=True
    )
    if m.n == 0:
        return _jnp.zeros((), _args.real_of(m.dtype)), _jnp.zeros((0,), m.dtype)
    return _ENGINE.not_differentiable(
        _functools.partial(_logdet_selinv_raw, n=m.n), "logdet_selinv"
    )(*m.coords)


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

    Call as ``factor(Ai, Aj, Ax, n)`` or ``factor(A)``. The factor names a
    factorization held by the engine: pass it to :func:`solve_factor` and
    :func:`logdet_factor`, also from other jitted functions (it is a pytree
    whose only leaf is the int64[2] token). Factors stay valid until
    :func:`velmora.clear_cache` or until the held-factor limit releases
    them (the engine keeps its newest 128 by default; see
    :func:`velmora.set_cache_limits`); each distinct set of values held keeps
    a factor in memory until then (``velmora.set_num_cache_size`` trims).
    Factoring the same values again returns the same token without work.
    Not differentiable (differentiate :func:`solve` for derivatives in Ax).

    ``throw=False`` returns ``(factor, ok)`` instead of raising for a matrix
    that is not positive definite. A failed factor holds nothing (its token
    is empty): :func:`solve_factor` and :func:`logdet_factor` with
    ``throw=False`` answer it with NaN and ``ok = False``, the raising forms
    refuse it as an empty token.
    """
    return _layer.factor(_ENGINE, *_FACTOR.bind(locals()))


@_overload
def solve_factor(factor: Factor, b: ArrayLike, *, mode: Index = 0, throw: Literal[True] = True) -> Array: ...
@_overload
def solve_factor(factor: Factor, b: ArrayLike, *, mode: Index = 0, throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def solve_factor(factor: Factor, b: ArrayLike, *, mode: Index = 0, throw: bool) -> Array | tuple[Array, Array]: ...
def solve_factor(
    factor: Factor, b: ArrayLike, *, mode: Index = 0, throw: bool = True
) -> Array | tuple[Array, Array]:
    """Solve with a held factor.

    Args:
      factor: a Cholesky :class:`velmora.Factor` of order n.
      b: float64[n] or float64[n, nrhs].
      mode: CHOLMOD solve mode 0 to 8.
      throw: ``False`` returns ``(x, ok)``: a factor from ``factor(...,
        throw=False)`` whose factorization failed gives NaN and ``ok`` False
        instead of an error (a stale token still raises).

    Returns:
      float64 array with the shape of ``b``; differentiable in ``b`` (the
      held factor is a fixed linear operator; reverse mode solves with the
      transposed mode).
    """
    return _layer.solve_factor(_ENGINE, factor, b, mode, throw=throw)


def solve_factor_batched(factor: Factor, b: ArrayLike, *, mode: Index = 0) -> Array:
    """Solve a batch with held factors.

    ``factor``: one factor (token int64[2]) for every entry, or a batch of
    factors (token int64[batch, 2], e.g. from ``jax.vmap(factor)``);
    ``b``: float64[batch, n] or float64[batch, n, nrhs]. Differentiable in ``b``.
    """
    return _layer.solve_factor(_ENGINE, factor, b, mode, batched=True)


@_overload
def logdet_factor(factor: Factor, *, throw: Literal[True] = True) -> Array: ...
@_overload
def logdet_factor(factor: Factor, *, throw: Literal[False]) -> tuple[Array, Array]: ...
@_overload
def logdet_factor(factor: Factor, *, throw: bool) -> Array | tuple[Array, Array]: ...
def logdet_factor(factor: Factor, *, throw: bool = True) -> Array | tuple[Array, Array]:
    """``log det A`` recorded with a held factor (float64 scalar); with
    ``throw=False``, ``(logdet, ok)`` (NaN and False for a failed factor)."""
    return _layer.logdet_factor(_ENGINE, factor, throw=throw)


def logdet_factor_batched(factor: Factor) -> Array:
    """``log det`` of each factor of a batch (token int64[batch, 2]): float64[batch]."""
    return _layer.logdet_factor(_ENGINE, factor, batched=True)


# --------------------------------------------------------------------------
# Update / downdate


@_functools.lru_cache(maxsize=None)
def _updown_fn(mode: int, downdate: bool):
    def call(Ai, Aj, Ax, C, b):
        # No batched handler: vmap loops over the batch inside XLA.
        x, ld = _ffi.call(
            "updown_solve", (_ffi.f64(b.shape), _ffi.f64((1,))), Ai, Aj, Ax, C, b,
            vmap_method="sequential", mode=mode, downdate=int(downdate),
        )
        return x, ld[0]

    if mode != 0:
        return _ENGINE.not_differentiable(call, f"updown_solve with mode {mode}")
    sign = -1.0 if downdate else 1.0

    def inverse_parts(Ai, Aj, Ax, C):
        # A^-1 on A's pattern and A^-1 C: what Woodbury needs for M^-1.
        selected = _logdet_selinv_raw(Ai, Aj, Ax, C.shape[0])[1]
        return selected, _layer.solve_ops(_ENGINE, 0)[0](Ai, Aj, Ax, C)

    woodbury_parts = _ENGINE.not_differentiable(
        inverse_parts, "the derivative of updown_solve's log-determinant in Ax (second derivatives)"
    )

    @_jax.custom_jvp
    def f(Ai, Aj, Ax, C, b):
        return call(Ai, Aj, Ax, C, b)

    @_functools.partial(f.defjvp, symbolic_zeros=True)
    def jvp(primals, tangents):
        Ai, Aj, Ax, C, b = primals
        dAx, dC, db = (
            _jnp.zeros_like(p) if isinstance(t, _jax.custom_derivatives.SymbolicZero) else t
            for p, t in zip(primals[2:], tangents[2:])
        )
        Ax_zero = isinstance(tangents[2], _jax.custom_derivatives.SymbolicZero)
        # One call solves M = A + s C C' (s = -1 for a downdate) for b and
        # for the columns of C: x = M^-1 b, W = M^-1 C.
        b2 = b.reshape(b.shape[0], -1)
        both, ld = f(Ai, Aj, Ax, C, _jnp.concatenate([b2, C], axis=1))
        x, W = both[:, : b2.shape[1]].reshape(b.shape), both[:, b2.shape[1]:]
        Ai1, Aj1 = Ai.reshape(-1), Aj.reshape(-1)
        # dx = M^-1 (db - dM x) with dM = dA + s (dC C' + C dC'); the solve is
        # a linear solve JAX can transpose (M is symmetric: the same solve).
        dM_x = _matvec(Ai1, Aj1, dAx.reshape(-1), x) + sign * (dC @ (C.T @ x) + C @ (dC.T @ x))
        dx = _jax.lax.custom_linear_solve(
            lambda v: _matvec(Ai1, Aj1, Ax.reshape(-1), v) + sign * (C @ (C.T @ v)),
            db - dM_x,
            solve=lambda _, r: f(Ai, Aj, Ax, C, r)[0],
            symmetric=True,
        )
        # d log det M = tr(M^-1 dM) = tr(M^-1 dA) + 2 s <M^-1 C, dC>.
        dld = 2.0 * sign * _jnp.sum(W * dC)
        if not Ax_zero:
            # M^-1 on A's pattern by Woodbury: M^-1 = A^-1 - s V S^-1 V' with
            # V = A^-1 C and S = I + s C' V; A^-1 there from one selected
            # inversion of A.
            z, V = woodbury_parts(Ai, Aj, Ax, C)
            S = _jnp.eye(C.shape[1], dtype=C.dtype) + sign * (C.T @ V)
            U = _jnp.linalg.solve(S, V.T).T
            Minv = z - sign * _jnp.sum(U[Ai1] * V[Aj1], axis=1)
            dld = dld + _jnp.sum(Minv * _weights(Ai1, Aj1) * dAx.reshape(-1))
        return (x, ld), (dx, dld)

    return f


_UPDOWN = _args.Forms("updown_solve", ["C", "b"], ["C", "b"], {"downdate": False, "mode": 0})


@_overload
def updown_solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, C: ArrayLike, b: ArrayLike, *,
                 downdate: bool = False, mode: Index = 0) -> tuple[Array, Array]: ...
@_overload
def updown_solve(A: SparseMatrix, C: ArrayLike, b: ArrayLike, *,
                 downdate: bool = False, mode: Index = 0) -> tuple[Array, Array]: ...
def updown_solve(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    C: ArrayLike | None = None, b: ArrayLike | None = None, *, A: SparseMatrix | None = None,
    downdate: bool = False, mode: Index = 0,
) -> tuple[Array, Array]:
    """Solve with ``M = A + C C'`` (or ``A - C C'``) by a rank-k update of A's factor.

    Call as ``updown_solve(Ai, Aj, Ax, C, b, *, downdate=False, mode=0)`` or
    ``updown_solve(A, C, b, *, downdate=False, mode=0)``.

    Args:
      Ai, Aj, Ax: the SPD matrix A (upper triangle read), nnz entries.
      C: float64[n, k] dense update factor.
      b: float64[n] or float64[n, nrhs].
      downdate: True to subtract ``C C'`` instead of adding it.
      mode: CHOLMOD solve mode 0 to 8, applied with the modified factor.

    Returns:
      ``(x, logdet)``: x with the shape of ``b``, and ``log det M``, from one
      custom call. With mode 0, both are differentiable in Ax, C and b (first
      order; x to any order in C and b): ``dx = M^-1 (db - dM x)`` and
      ``d log det M = tr(M^-1 dA) ± 2 <M^-1 C, dC>``.
    """
    matrix_form, bound = _UPDOWN.bind(locals())
    mode = _args.cholesky_mode(bound["mode"])
    downdate = _args.flag(bound["downdate"], "downdate")
    _layer.refuse_complex(_ENGINE, _args.value_dtype(bound["C"], "C"), "C")
    C = _args.rhs(bound["C"], (2,), "C")
    n = C.shape[0]
    m = _layer.matrix(_ENGINE, matrix_form, bound, None if matrix_form else n)
    if C.shape[0] != m.n:
        raise ValueError(f"velmora: C must have shape (n, k) with n = {m.n}, got {C.shape}")
    b = _layer.rhs_for(_ENGINE, bound["b"], m.n)
    if m.n == 0:
        return b, _jnp.zeros((), m.dtype)
    return _updown_fn(mode, downdate)(*m.coords, C, b)


# --------------------------------------------------------------------------
# Chains of solve modes


@_functools.lru_cache(maxsize=None)
def _factor_solve_op(mode_chain: tuple, chain_lens: tuple, want_logdet: bool, n: int, batched: bool):
    """factor_solve(_batched) as ``op(Ai, Aj, Ax, rhs_tuple) -> (xs_tuple, logdet or None)``."""
    handler = "factor_solve_batched" if batched else "factor_solve"

    @_batching.batched_op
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
            inner = Ax.shape[1]
            xs, ld = op(Ai, Aj, _batching.merge_leading(Ax), tuple(map(_batching.merge_leading, rhs)))
            xs = tuple(_batching.split_leading(x, axis_size, inner) for x in xs)
            ld = _batching.split_leading(ld, axis_size, inner) if want_logdet else None
        else:
            xs, ld = _factor_solve_op(mode_chain, chain_lens, want_logdet, n, True)(Ai, Aj, Ax, rhs)
        return (xs, ld), (tuple(True for _ in xs), True if want_logdet else None)

    return op


def _factor_solve(matrix_form: bool, bound: dict, batched: bool):
    n = _layer.order_of(bound, matrix_form, _ENGINE.prefix)
    m = _layer.matrix(_ENGINE, matrix_form, bound, n, ndim=2 if batched else 1)
    want_logdet = _args.flag(bound["want_logdet"], "want_logdet")
    rhs = tuple(_layer.rhs_for(_ENGINE, r, m.n, batched, "rhs") for r in bound["rhs"])
    chains = bound["chains"]
    if len(rhs) != len(chains):
        raise ValueError("velmora: need one mode chain per right-hand side")
    if batched and any(r.shape[0] != m.Ax.shape[0] for r in rhs):
        raise ValueError(f"velmora: each batched rhs must be (batch, n[, nrhs]) with batch = {m.Ax.shape[0]}")
    modes = tuple(_args.cholesky_mode(mode) for c in chains for mode in c)
    lens = tuple(len(c) for c in chains)
    if m.n == 0:
        xs, ld = rhs, _jnp.zeros(m.Ax.shape[:-1], m.dtype)
    else:
        op = _factor_solve_op(modes, lens, want_logdet, m.n, batched)
        name = "factor_solve_batched" if batched else "factor_solve"
        xs, ld = _ENGINE.not_differentiable(op, name)(*m.coords, rhs)
    return (list(xs), ld) if want_logdet else list(xs)


_CHAIN_FORMS = dict(coords=["rhs", "chains", "n"], matrix=["rhs", "chains"], options={"want_logdet": False})
_FACTOR_SOLVE = _args.Forms("factor_solve", **_CHAIN_FORMS)
_FACTOR_SOLVE_BATCHED = _args.Forms("factor_solve_batched", **_CHAIN_FORMS)


@_overload
def factor_solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, rhs: Sequence[ArrayLike],
                 chains: Sequence[Sequence[Index]], n: Index, *,
                 want_logdet: Literal[False] = False) -> list[Array]: ...
@_overload
def factor_solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, rhs: Sequence[ArrayLike],
                 chains: Sequence[Sequence[Index]], n: Index, *,
                 want_logdet: Literal[True]) -> tuple[list[Array], Array]: ...
@_overload
def factor_solve(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, rhs: Sequence[ArrayLike],
                 chains: Sequence[Sequence[Index]], n: Index, *,
                 want_logdet: bool) -> list[Array] | tuple[list[Array], Array]: ...
@_overload
def factor_solve(A: SparseMatrix, rhs: Sequence[ArrayLike], chains: Sequence[Sequence[Index]], *,
                 want_logdet: Literal[False] = False) -> list[Array]: ...
@_overload
def factor_solve(A: SparseMatrix, rhs: Sequence[ArrayLike], chains: Sequence[Sequence[Index]], *,
                 want_logdet: Literal[True]) -> tuple[list[Array], Array]: ...
@_overload
def factor_solve(A: SparseMatrix, rhs: Sequence[ArrayLike], chains: Sequence[Sequence[Index]], *,
                 want_logdet: bool) -> list[Array] | tuple[list[Array], Array]: ...
def factor_solve(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    rhs: Sequence[ArrayLike] | None = None, chains: Sequence[Sequence[Index]] | None = None,
    n: Index | None = None, *, A: SparseMatrix | None = None, want_logdet: bool = False,
) -> list[Array] | tuple[list[Array], Array]:
    """Factorize once, then apply a chain of solve modes to each right-hand side.

    Call as ``factor_solve(Ai, Aj, Ax, rhs, chains, n, *, want_logdet=False)`` or
    ``factor_solve(A, rhs, chains, *, want_logdet=False)``.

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
    return _factor_solve(*_FACTOR_SOLVE.bind(locals()), batched=False)


@_overload
def factor_solve_batched(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, rhs: Sequence[ArrayLike],
                         chains: Sequence[Sequence[Index]], n: Index, *,
                         want_logdet: Literal[False] = False) -> list[Array]: ...
@_overload
def factor_solve_batched(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, rhs: Sequence[ArrayLike],
                         chains: Sequence[Sequence[Index]], n: Index, *,
                         want_logdet: Literal[True]) -> tuple[list[Array], Array]: ...
@_overload
def factor_solve_batched(Ai: ArrayLike, Aj: ArrayLike, Ax: ArrayLike, rhs: Sequence[ArrayLike],
                         chains: Sequence[Sequence[Index]], n: Index, *,
                         want_logdet: bool) -> list[Array] | tuple[list[Array], Array]: ...
@_overload
def factor_solve_batched(A: SparseMatrix, rhs: Sequence[ArrayLike], chains: Sequence[Sequence[Index]], *,
                         want_logdet: Literal[False] = False) -> list[Array]: ...
@_overload
def factor_solve_batched(A: SparseMatrix, rhs: Sequence[ArrayLike], chains: Sequence[Sequence[Index]], *,
                         want_logdet: Literal[True]) -> tuple[list[Array], Array]: ...
@_overload
def factor_solve_batched(A: SparseMatrix, rhs: Sequence[ArrayLike], chains: Sequence[Sequence[Index]], *,
                         want_logdet: bool) -> list[Array] | tuple[list[Array], Array]: ...
def factor_solve_batched(  # type: ignore[misc]
    Ai: ArrayLike | SparseMatrix | None = None, Aj: ArrayLike | None = None, Ax: ArrayLike | None = None,
    rhs: Sequence[ArrayLike] | None = None, chains: Sequence[Sequence[Index]] | None = None,
    n: Index | None = None, *, A: SparseMatrix | None = None, want_logdet: bool = False,
) -> list[Array] | tuple[list[Array], Array]:
    """Batched :func:`factor_solve`: ``Ax`` float64[batch, nnz]; each rhs
    float64[batch, n] or float64[batch, n, nrhs_i]; log-determinants float64[batch]."""
    return _factor_solve(*_FACTOR_SOLVE_BATCHED.bind(locals()), batched=True)
