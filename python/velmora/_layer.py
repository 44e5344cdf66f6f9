"""The JAX layer shared by both engines.

Each engine module (:mod:`velmora.cholesky`, :mod:`velmora.lu`) describes
itself with an :class:`Engine`: its handler names, its solve option (CHOLMOD's
``mode`` or KLU's ``trans``) and how that option transposes, its matrix as a
linear operator, and its log-determinant. The functions here do the rest once
for both: argument checks at trace time, the matrix-or-coordinates forms,
factor objects, derivatives and the 0 x 0 matrix.
"""

from __future__ import annotations

import functools
from dataclasses import dataclass
from typing import Any, Callable

import jax
import jax.numpy as jnp
import numpy as np

from . import _args, _batching, _factor, _ffi, _status
from ._lu_refine import REFINE_STEPS
from ._matrix import check_symmetric_or_upper, coordinates, is_traced

Array = jax.Array


@dataclass(frozen=True)
class Engine:
    """What differs between the Cholesky and the LU layer."""

    #: "cholesky" or "lu": the module name, also recorded in factor objects.
    name: str
    #: The start of every message ("velmora" or "velmora(klu)").
    prefix: str
    #: Prepended to the handler kinds ("solve", "factor", ...) to name handlers.
    handler_prefix: str
    #: The solve option's name, as parameter and as handler attribute.
    option: str
    #: Checks a user's option and returns the attribute value.
    parse_option: Callable[[Any], int]
    #: The option solving with the transposed operator.
    transpose: Callable[[int], int]
    #: Whether ``solve`` with this option is differentiable in Ax (it needs
    #: the operator as a matrix-vector product).
    solve_differentiable: Callable[[int], bool]
    #: ``matvec(Ai, Aj, Ax, v, option)``: the operator ``solve`` inverts.
    matvec: Callable[..., Array]
    #: Reads only the upper triangle of a symmetric matrix: matrix objects
    #: with host data are checked to be symmetric or upper triangular.
    symmetric: bool
    #: The batched log-determinant: handler kind and attributes besides n.
    logdet_batched: tuple
    #: What the not-differentiable message tells users to differentiate.
    differentiate_instead: str
    #: ``logdet_jvp(n, dtype)`` gives a differentiable log-determinant of
    #: values of ``dtype`` (real or complex), or None.
    logdet_jvp: Callable[[int, Any], Callable] | None = None
    #: ``refined_ops(kind, option, complex_, refine, reuse_pivots)``: the (single, batched)
    #: ops of the refining handlers for kind "solve" or "solve_factor" and
    #: float64 or (``complex_``) complex128 values, refined or plain, for
    #: engines whose solves take ``refine`` (LU); None when they have none.
    #: Plain solves from coordinates use them too.
    refined_ops: Callable[..., tuple] | None = None
    #: Prepended to the handler kinds to name the complex128 handlers.
    complex_prefix: str = ""
    #: The handler kinds the complex engine lacks (vmap then loops in XLA).
    complex_missing: frozenset = frozenset()
    #: For complex values, the differentiable options and how their
    #: transposes (plain, not conjugate) solve: option -> (option, conj),
    #: where conj means ``conj(solve(option, conj(r)))``; pairs, as the
    #: description is hashable.
    complex_transpose: tuple = ()
    #: Whether the complex log-determinant handlers also return the phase.
    complex_sign: bool = False
    #: The engine's own functions that take complex values, besides the
    #: shared ones (named in refusals).
    complex_extra: tuple = ()
    #: (kind, handler) pairs: the real handlers of these kinds are not
    #: ``handler_prefix + kind`` but the named ones (velmora._native's
    #: batches on the worker pool, where velmora_cpp's serial handlers own
    #: the plain names).
    real_handlers: tuple = ()

    def handler(self, kind: str, dtype: Any = _args.REAL) -> str | None:
        """The handler of ``kind`` for values of ``dtype`` (None when the
        complex engine has none of that kind)."""
        if not _args.is_complex(dtype):
            return dict(self.real_handlers).get(kind, self.handler_prefix + kind)
        return None if kind in self.complex_missing else self.complex_prefix + kind

    def complex_transposed(self, option: int) -> tuple[int, bool] | None:
        """How the plain transpose of a complex solve with ``option`` solves
        (None: that solve is not differentiable)."""
        return dict(self.complex_transpose).get(option)

    def not_differentiable(self, fn: Callable, what: str) -> Callable:
        return _batching.not_differentiable(
            fn, f"{self.prefix}: {what} is not differentiable. {self.differentiate_instead}"
        )


@dataclass(frozen=True)
class Matrix:
    Ai: Array
    Aj: Array
    Ax: Array
    n: int
    dtype: np.dtype

    @property
    def coords(self) -> tuple[Array, Array, Array]:
        return self.Ai, self.Aj, self.Ax

    def promoted(self, dtype: np.dtype) -> "Matrix":
        """The matrix with values of ``dtype`` (real values become complex)."""
        if dtype == self.dtype:
            return self
        return Matrix(self.Ai, self.Aj, _args.values(self.Ax, "Ax", dtype=dtype), self.n, dtype)


# --------------------------------------------------------------------------
# Arguments


COMPLEX_FUNCTIONS = ("solve", "solve_batched", "logdet", "factor", "solve_factor(_batched)",
                     "logdet_factor(_batched)", "matvec")


def refuse_complex(engine: Engine, dtype: Any, what: str) -> None:
    """Functions without complex handlers refuse complex values instead of
    dropping their imaginary part."""
    if _args.is_complex(dtype):
        raise TypeError(
            f"{engine.prefix}: {what} is complex, and this function takes real values only; "
            f"the complex functions of velmora.{engine.name} are "
            f"{', '.join((*COMPLEX_FUNCTIONS, *engine.complex_extra))}"
        )


def matrix(
    engine: Engine, matrix_form: bool, bound: dict, n: int | None, ndim: int = 1, complex_ok: bool = False
) -> Matrix:
    """The matrix of a call, converted and checked at trace time.

    ``n`` is the order the call states (None when only a matrix object
    states it); a matrix object's own order must agree with it. ``ndim`` is
    the rank of ``Ax`` (2 for a batch of value vectors). Complex values are
    refused unless ``complex_ok``.
    """
    prefix = engine.prefix
    if matrix_form:
        Ai, Aj, Ax, order = coordinates(bound["A"], prefix)
        if n is not None and n != order:
            raise ValueError(f"{prefix}: n = {n} but the matrix is {order} x {order}")
        n = order
        dtype = _args.value_dtype(Ax, "the matrix", prefix)
        if engine.symmetric and not any(map(is_traced, (Ai, Aj, Ax))):
            check_symmetric_or_upper(Ai, Aj, Ax, n)
    else:
        Ai, Aj, Ax = bound["Ai"], bound["Aj"], bound["Ax"]
        dtype = _args.value_dtype(Ax, "Ax", prefix)
    if not complex_ok:
        refuse_complex(engine, dtype, "the matrix" if matrix_form else "Ax")
    Ax = _args.values(Ax, "Ax", prefix)
    Ai = _ffi.as_indices(Ai, "Ai", n)
    Aj = _ffi.as_indices(Aj, "Aj", n)
    nnz = Ax.shape[-1] if Ax.ndim else 1
    if Ax.ndim != ndim or Ai.size != Aj.size or Ai.size != nnz:
        if ndim == 2:
            raise ValueError(f"{prefix}: batched Ax must have shape (batch, nnz) with nnz = {Ai.size}, got {Ax.shape}")
        raise ValueError(f"{prefix}: Ai, Aj, Ax must have the same length (got {Ai.size}, {Aj.size}, {Ax.size})")
    if n == 0 and Ai.size:
        raise ValueError(f"{prefix}: a 0 x 0 matrix has no entries, got {Ai.size}")
    return Matrix(Ai, Aj, Ax, n, dtype)


def order_of(bound: dict, matrix_form: bool, prefix: str) -> int | None:
    """The ``n`` a call states: required with coordinates, optional (and
    checked) with a matrix object."""
    n = bound.get("n")
    if n is None:
        if not matrix_form:
            raise TypeError(f"{prefix}: the matrix order n is required with coordinates (Ai, Aj, Ax)")
        return None
    return _args.static_order(n, prefix)


def rhs_for(
    engine: Engine, b: Any, n: int | None, batched: bool = False, what: str = "b", dtype: Any = None,
    complex_ok: bool = False,
) -> Array:
    """A dense right-hand side whose rows match the order ``n``, float64 or
    complex128 (``dtype`` widens a real one; complex refused unless ``complex_ok``)."""
    if not complex_ok:
        refuse_complex(engine, _args.value_dtype(b, what), what)
    ranks = (2, 3) if batched else (1, 2)
    b = _args.rhs(b, ranks, ("batched " if batched else "") + what, engine.prefix, dtype)
    if n is not None:
        _args.rows(b, n, int(batched), what, engine.prefix)
    return b


# --------------------------------------------------------------------------
# Derivatives


def linear_solve(
    engine: Engine, option: int, matvec: Callable, solve_with: Callable, b: Array, dtype: Any = _args.REAL
) -> Array:
    """``solve_with(option, b)`` as a linear solve JAX can differentiate.

    With the operator A fixed, x = A^-1 b gives dx = A^-1 (db - dA x), where
    the term in dA comes from differentiating ``matvec`` in what it closes
    over; the transpose (reverse mode) solves with A' using the same
    factorization, which is the option's transpose. For a complex operator
    A' is the plain transpose (JAX's transposition is linear, not
    conjugate-linear); where only the conjugate transpose is at hand,
    A' r = conj(A^H conj(r)).
    """
    if _args.is_complex(dtype):
        other, conj = engine.complex_transposed(option)
        if conj:
            def transpose_solve(_, r):
                return jnp.conj(solve_with(other, jnp.conj(r)))
        else:
            def transpose_solve(_, r):
                return solve_with(other, r)
        return jax.lax.custom_linear_solve(
            matvec, b, solve=lambda _, r: solve_with(option, r), transpose_solve=transpose_solve
        )
    transposed = engine.transpose(option)
    if transposed == option:
        return jax.lax.custom_linear_solve(matvec, b, solve=lambda _, r: solve_with(option, r), symmetric=True)
    return jax.lax.custom_linear_solve(
        matvec,
        b,
        solve=lambda _, r: solve_with(option, r),
        transpose_solve=lambda _, r: solve_with(transposed, r),
    )


def _held_operator(v: Array) -> Array:
    # A held factor is a fixed operator: nothing it closes over has a
    # derivative, so custom_linear_solve never differentiates this product
    # (it only needs its shape); the factor itself is not a matrix here.
    return v


# --------------------------------------------------------------------------
# Functions of a matrix


def solve_ops(engine: Engine, option: int, refine: bool = False, dtype: Any = _args.REAL,
              reuse_pivots: bool = False):
    if engine.refined_ops is not None:
        # Plain answers too: the refining handlers find the pattern and cached
        # values without hashing them, and skip the measurement unrefined.
        return engine.refined_ops("solve", option, _args.is_complex(dtype), refine, reuse_pivots)
    return _batching.matrix_rhs_ops(
        engine.handler("solve", dtype), engine.handler("solve_batched", dtype), ((engine.option, option),)
    )


def split_complex(solve_with: Callable, b: Array, vector_rank: int = 1) -> Array:
    """Solve a complex right-hand side with a real operator as two real
    systems sharing one factorization: its real and imaginary parts as
    columns of one solve. ``vector_rank`` is the rank of ``b`` without a
    column axis (2 for a batch). A real ``b`` is solved as it is."""
    if not jnp.iscomplexobj(b):
        return solve_with(b)
    if b.ndim == vector_rank:
        x = solve_with(jnp.stack([b.real, b.imag], axis=-1))
        return jax.lax.complex(x[..., 0], x[..., 1])
    k = b.shape[-1]
    x = solve_with(jnp.concatenate([b.real, b.imag], axis=-1))
    return jax.lax.complex(x[..., :k], x[..., k:])


def _rhs_solver(dtype: Any, solve_with: Callable, vector_rank: int = 1) -> Callable:
    """``solve_with`` for right-hand sides of any dtype: a real operator
    takes a complex one in two real parts."""
    if _args.is_complex(dtype):
        return solve_with
    return lambda b: split_complex(solve_with, b, vector_rank)


def _system(engine: Engine, m: Matrix, b: Array) -> tuple[Matrix, Array, np.dtype]:
    """A complex right-hand side with a real matrix stays so (solved in two
    real parts); a complex matrix makes the right-hand side complex. Both
    are 32-bit only when both were (a float32 matrix with a float64
    right-hand side is a float64 system)."""
    narrow = _args.is_narrow(m.dtype) and _args.is_narrow(b.dtype)
    m = m.promoted(_args.handler_dtype(_args.is_complex(m.dtype), narrow))
    want = _args.handler_dtype(_args.is_complex(m.dtype) or jnp.iscomplexobj(b), narrow)
    if b.dtype != want:
        b = _args.values(b, "b", engine.prefix, want)
    return m, b, m.dtype


def refine_flag(engine: Engine, value: Any) -> bool:
    """A checked ``refine`` argument (only engines with refining handlers take one)."""
    return _args.flag(value, "refine", engine.prefix)


def reuse_pivots_flag(engine: Engine, bound: dict, refine: bool) -> bool:
    """A checked ``reuse_pivots`` argument (LU); it only matters refined."""
    return _args.flag(bound.get("reuse_pivots", False), "reuse_pivots", engine.prefix) and refine


def _varying_alike(*arrays: Array) -> list[Array]:
    """The arrays, each cast to vary over every manual mesh axis that any of
    them varies over (a no-op outside shard_map).

    custom_linear_solve traces the operator once and later re-applies it, in
    its derivative rules, to values that vary over the union of those axes.
    When the operator's constants (the coordinates, often replicated) and the
    right-hand side (often replicated too) vary less than the values, those
    rules meet integer ops on replicated and varying operands together,
    which shard_map's default checks refuse. Made alike up front, every
    re-application sees one type.
    """
    axes = [jax.typeof(a).manual_axis_type.varying for a in arrays]
    want = frozenset().union(*axes)
    return [jax.lax.pcast(a, tuple(sorted(want - have)), to="varying") if want - have else a
            for a, have in zip(arrays, axes)]


def solve(engine: Engine, matrix_form: bool, bound: dict) -> Array:
    option = engine.parse_option(bound[engine.option])
    refine = refine_flag(engine, bound.get("refine", False))
    reuse = reuse_pivots_flag(engine, bound, refine)
    if matrix_form:
        m = matrix(engine, True, bound, None, complex_ok=True)
        b = rhs_for(engine, bound["b"], m.n, complex_ok=True)
    else:
        b = rhs_for(engine, bound["b"], None, complex_ok=True)
        m = matrix(engine, False, bound, b.shape[0], complex_ok=True)
    m, b, dtype = _system(engine, m, b)
    throw = throw_flag(engine, bound.get("throw", True))
    if m.n == 0:
        return b if throw else (b, jnp.ones((), bool))
    differentiable = engine.solve_differentiable(option) and (
        not _args.is_complex(dtype) or engine.complex_transposed(option) is not None
    )
    if not throw:
        return _solve_nonraising(engine, m, b, option, refine, dtype, differentiable, reuse)
    op = solve_ops(engine, option, refine, dtype, reuse)[0]
    if not differentiable:
        return engine.not_differentiable(
            lambda *a: _rhs_solver(dtype, lambda r: op(*a[:3], r))(a[3]), f"solve with {engine.option} {option}"
        )(*m.coords, b)
    Ai1, Aj1, Ax1, b = _varying_alike(*(a.reshape(-1) for a in m.coords), b)
    # The operator closes over Ax: JAX derives the term in dA from it. A
    # refined solve is a more accurate solve of the same operator, so the
    # derivatives are those of the exact solution either way.
    return linear_solve(
        engine,
        option,
        lambda v: engine.matvec(Ai1, Aj1, Ax1, v, option),
        lambda o, r: _rhs_solver(dtype, lambda c: solve_ops(engine, o, refine, dtype, reuse)[0](*m.coords, c))(r),
        b,
        dtype,
    )


def solve_batched(engine: Engine, Ai: Any, Aj: Any, Ax: Any, b: Any, option: Any, refine: Any = False) -> Array:
    option = engine.parse_option(option)
    refine = refine_flag(engine, refine)
    b = rhs_for(engine, b, None, batched=True, complex_ok=True)
    m = matrix(engine, False, dict(Ai=Ai, Aj=Aj, Ax=Ax), b.shape[1], ndim=2, complex_ok=True)
    if m.Ax.shape[0] != b.shape[0]:
        raise ValueError(f"{engine.prefix}: batched Ax has {m.Ax.shape[0]} rows but b has batch {b.shape[0]}")
    m, b, dtype = _system(engine, m, b)
    if m.n == 0:
        return b
    op = solve_ops(engine, option, refine, dtype)[1]
    return engine.not_differentiable(
        lambda *a: _rhs_solver(dtype, lambda r: op(*a[:3], r), 2)(a[3]),
        "solve_batched (differentiate jax.vmap of solve)",
    )(*m.coords, b)


@functools.lru_cache(maxsize=None)
def logdet_ops(engine: Engine, n: int, dtype: Any = _args.REAL):
    """(single, batched) log-determinant ops; the complex engine's return
    (log|det|, phase) when it computes the phase."""
    if _args.is_complex(dtype):
        return _batching.matrix_logdet_ops(
            engine.handler("logdet", dtype), engine.handler("logdet_batched", dtype), n,
            with_sign=engine.complex_sign,
        )
    kind, attrs = engine.logdet_batched
    return _batching.matrix_logdet_ops(engine.handler("logdet"), engine.handler(kind), n, attrs)


def _log_abs(engine: Engine, out):
    return out[0] if engine.complex_sign else out


def logdet(engine: Engine, matrix_form: bool, bound: dict, with_sign: bool = False) -> Any:
    """log|det A| of the matrix; with ``with_sign`` (sign, log|det A|) as
    numpy.linalg.slogdet, computed by the complex engine for a real matrix too."""
    m = matrix(engine, matrix_form, bound, order_of(bound, matrix_form, engine.prefix), complex_ok=True)
    throw = throw_flag(engine, bound.get("throw", True))
    if with_sign:
        real = not _args.is_complex(m.dtype)
        m = m.promoted(_args.complex_of(m.dtype))
    if m.n == 0:
        zero = jnp.zeros((), _args.real_of(m.dtype))
        out = (jnp.ones((), zero.dtype if real else m.dtype), zero) if with_sign else zero
        return out if throw else (*(out if with_sign else (out,)), jnp.ones((), bool))
    if not throw:
        return _logdet_nonraising(engine, m, with_sign, with_sign and real)
    if engine.logdet_jvp is not None and not with_sign:
        return engine.logdet_jvp(m.n, m.dtype)(*m.coords)
    if _args.is_complex(m.dtype):
        ops = logdet_ops(engine, m.n, m.dtype)
        out = engine.not_differentiable(ops[0], "logdet")(*m.coords)
        if not with_sign:
            return _log_abs(engine, out)
        return (out[1].real if real else out[1]), out[0]
    return engine.not_differentiable(logdet_ops(engine, m.n)[0], "logdet")(*m.coords)


def logdet_batched(engine: Engine, Ai: Any, Aj: Any, Ax: Any, n: Any) -> Array:
    n = _args.static_order(n, engine.prefix)
    m = matrix(engine, False, dict(Ai=Ai, Aj=Aj, Ax=Ax), n, ndim=2, complex_ok=True)
    if n == 0:
        return jnp.zeros(m.Ax.shape[:1], _args.real_of(m.dtype))
    if _args.is_complex(m.dtype):
        out = engine.not_differentiable(logdet_ops(engine, n, m.dtype)[1], "logdet_batched")(*m.coords)
        return _log_abs(engine, out)
    return engine.not_differentiable(logdet_ops(engine, n)[1], "logdet_batched")(*m.coords)


# --------------------------------------------------------------------------
# Factor objects


def factor(engine: Engine, matrix_form: bool, bound: dict) -> _factor.Factor:
    m = matrix(engine, matrix_form, bound, order_of(bound, matrix_form, engine.prefix), complex_ok=True)
    throw = throw_flag(engine, bound.get("throw", True))
    what = f"factor (a factor is a fixed operator; differentiate velmora.{engine.name}.solve for derivatives in Ax)"
    if m.n == 0:
        # Nothing to factorize; the functions taking a factor answer a 0 x 0
        # matrix without the engine, so this token is never read.
        token = _factor.empty_token(m.dtype)
        f = _factor.make(token, engine.name, m.n, m.dtype)
        return f if throw else (f, jnp.ones((), bool))
    if not throw:
        op = _status.factor_op(_status.handler(engine.name, "factor", _args.is_complex(m.dtype)), m.n)
        token, status = engine.not_differentiable(
            lambda Ai, Aj, Ax: _status.from_batch(op(Ai, Aj, Ax[None])), what
        )(*m.coords)
        return _factor.make(token, engine.name, m.n, m.dtype), _status.ok(status)
    else:
        call = functools.partial(
            _ffi.call, engine.handler("factor", m.dtype), _ffi.i64((2,)),
            has_side_effect=True, vmap_method="sequential", n=m.n,
        )
        token = engine.not_differentiable(call, what)(*m.coords)
    return _factor.make(token, engine.name, m.n, m.dtype)


def _token_solve_ops(engine: Engine, option: int, refine: bool = False, dtype: Any = _args.REAL):
    if refine:
        return engine.refined_ops("solve_factor", option, _args.is_complex(dtype))
    return _batching.token_rhs_ops(
        engine.handler("solve_factor", dtype), engine.handler("solve_factor_batched", dtype),
        ((engine.option, option),),
    )


def solve_factor(
    engine: Engine, f: Any, b: Any, option: Any, batched: bool = False, refine: Any = False,
    throw: Any = True,
) -> Array:
    fn = "solve_factor_batched" if batched else "solve_factor"
    f = _factor.check(f, engine.name, fn, (1, 2) if batched else (1,))
    option = engine.parse_option(option)
    refine = refine_flag(engine, refine)
    throw = throw_flag(engine, throw)
    dtype = np.dtype(f.dtype)
    b = rhs_for(engine, b, f.n, batched, dtype=dtype, complex_ok=True)
    token = f.token
    if batched and token.ndim == 2 and token.shape[0] != b.shape[0]:
        raise ValueError(f"{engine.prefix}: {token.shape[0]} factors for a batch of {b.shape[0]} right-hand sides")
    if f.n == 0:
        return b if throw else (b, jnp.ones((), bool))
    if not throw:
        return _solve_factor_nonraising(engine, f, b, option, refine, dtype)
    if _args.is_complex(dtype) and engine.complex_transposed(option) is None:
        op = _token_solve_ops(engine, option, refine, dtype)[int(batched)]
        return engine.not_differentiable(op, f"solve_factor with {engine.option} {option}")(token, b)
    return linear_solve(
        engine, option, _held_operator,
        lambda o, r: _rhs_solver(
            dtype, lambda c: _token_solve_ops(engine, o, refine, dtype)[int(batched)](token, c), 1 + int(batched)
        )(r),
        b,
        dtype,
    )


def _token_logdet_ops(engine: Engine, dtype: Any = _args.REAL):
    sign = _args.is_complex(dtype) and engine.complex_sign
    return _batching.token_logdet_ops(
        engine.handler("logdet_factor", dtype), engine.handler("logdet_factor_batched", dtype), sign
    )


def logdet_factor(engine: Engine, f: Any, batched: bool = False, with_sign: bool = False, throw: Any = True) -> Any:
    """log|det A| of held factors; with ``with_sign`` (sign, log|det A|)
    (complex factors only: a real LU factor does not keep the sign)."""
    fn = "logdet_factor_batched" if batched else "logdet_factor"
    f = _factor.check(f, engine.name, fn, (2,) if batched else (1,))
    throw = throw_flag(engine, throw)
    complex_ = _args.is_complex(f.dtype)
    if with_sign and not complex_:
        raise TypeError(
            f"{engine.prefix}: the sign of the determinant is kept by complex factors only; "
            f"use velmora.{engine.name}.slogdet(A) for a real matrix"
        )
    if f.n == 0:
        zero = jnp.zeros(f.token.shape[:-1], _args.real_of(f.dtype))
        out = (jnp.ones_like(zero, f.dtype), zero) if with_sign else zero
        return out if throw else (*(out if with_sign else (out,)), jnp.ones(zero.shape, bool))
    if not throw:
        return _logdet_factor_nonraising(engine, f, with_sign)
    out = _token_logdet_ops(engine, f.dtype)[int(batched)](f.token)
    if not complex_:
        return out
    if with_sign:
        return out[1], out[0]
    return _log_abs(engine, out)


# --------------------------------------------------------------------------
# Non-raising forms (throw=False): velmora._native's status handlers. A
# singular (LU) or not positive definite (Cholesky) matrix gives NaN answers
# and ok = False instead of an error; faults of the call itself (shapes,
# indices, stale tokens) still raise.


def throw_flag(engine: Engine, value: Any) -> bool:
    """A checked ``throw`` argument."""
    return _args.flag(value, "throw", engine.prefix)


def _status_steps(engine: Engine, refine: bool) -> int:
    return REFINE_STEPS if (engine.refined_ops is not None and refine) else 0


def _split_status(solve_with: Callable, dtype: Any, b: Array) -> tuple[Array, Array]:
    """``solve_with(b) -> (x, status)`` for right-hand sides of any dtype: a
    real operator solves a complex one in two real parts (one call)."""
    if _args.is_complex(dtype) or not jnp.iscomplexobj(b):
        return solve_with(b)
    if b.ndim == 1:
        x, s = solve_with(jnp.stack([b.real, b.imag], axis=-1))
        return jax.lax.complex(x[..., 0], x[..., 1]), s
    k = b.shape[-1]
    x, s = solve_with(jnp.concatenate([b.real, b.imag], axis=-1))
    return jax.lax.complex(x[..., :k], x[..., k:]), s


def _linear_solve_status(engine: Engine, option: int, matvec: Callable, solve_with: Callable, b: Array,
                         dtype: Any) -> tuple[Array, Array]:
    """:func:`linear_solve` for ``solve_with(option, b) -> (x, status)``:
    x differentiable as there, the status an auxiliary output."""
    if _args.is_complex(dtype):
        other, conj = engine.complex_transposed(option)
        if conj:
            def transpose_solve(_, r):
                x, st = solve_with(other, jnp.conj(r))
                return jnp.conj(x), st
        else:
            def transpose_solve(_, r):
                return solve_with(other, r)
        return jax.lax.custom_linear_solve(
            matvec, b, solve=lambda _, r: solve_with(option, r), transpose_solve=transpose_solve, has_aux=True
        )
    transposed = engine.transpose(option)
    if transposed == option:
        return jax.lax.custom_linear_solve(
            matvec, b, solve=lambda _, r: solve_with(option, r), symmetric=True, has_aux=True
        )
    return jax.lax.custom_linear_solve(
        matvec, b, solve=lambda _, r: solve_with(option, r),
        transpose_solve=lambda _, r: solve_with(transposed, r), has_aux=True,
    )


def _solve_nonraising(engine: Engine, m: Matrix, b: Array, option: int, refine: bool, dtype: Any,
                      differentiable: bool, reuse_pivots: bool = False) -> tuple[Array, Array]:
    name = _status.handler(engine.name, "solve", _args.is_complex(dtype))
    steps = _status_steps(engine, refine)
    Ai, Aj, Ax = (a.reshape(-1) for a in m.coords)

    def solve_with(o, r, Ai=Ai, Aj=Aj, Ax=Ax):
        def one(c):
            return _status.from_batch(
                _status.solve_op(name, int(o), steps, reuse_pivots)(Ai, Aj, Ax[None], c[None]))
        return _split_status(one, dtype, r)

    if not differentiable:
        x, status = engine.not_differentiable(
            lambda Ai_, Aj_, Ax_, r: solve_with(option, r, Ai_, Aj_, Ax_), f"solve with {engine.option} {option}"
        )(Ai, Aj, Ax, b)
        return x, _status.ok(status)
    Ai1, Aj1, Ax1, b = _varying_alike(Ai, Aj, Ax, b)
    x, status = _linear_solve_status(
        engine, option, lambda v: engine.matvec(Ai1, Aj1, Ax1, v, option), solve_with, b, dtype
    )
    return x, _status.ok(status)


def _solve_factor_nonraising(engine: Engine, f: _factor.Factor, b: Array, option: int, refine: bool,
                             dtype: Any) -> tuple[Array, Array]:
    name = _status.handler(engine.name, "solve_factor", _args.is_complex(dtype))
    steps = _status_steps(engine, refine)
    token = f.token

    def solve_with(o, r):
        def one(c):
            return _status.from_batch(_status.solve_factor_op(name, int(o), steps)(token[None], c[None]))
        return _split_status(one, dtype, r)

    if _args.is_complex(dtype) and engine.complex_transposed(option) is None:
        x, status = engine.not_differentiable(
            lambda r: solve_with(option, r), f"solve_factor with {engine.option} {option}"
        )(b)
    else:
        x, status = _linear_solve_status(engine, option, _held_operator, solve_with, b, dtype)
    return x, _status.ok(status)


def _logdet_nonraising(engine: Engine, m: Matrix, with_sign: bool, real_sign: bool):
    name = _status.handler(engine.name, "logdet", _args.is_complex(m.dtype))
    op = _status.logdet_op(name, m.n, np.dtype(m.dtype))
    logdet, sign, status = engine.not_differentiable(
        lambda Ai, Aj, Ax: _status.from_batch(op(Ai, Aj, Ax[None])), "logdet with throw=False"
    )(*m.coords)
    if with_sign:
        return (sign.real if real_sign else sign), logdet, _status.ok(status)
    return logdet, _status.ok(status)


def _logdet_factor_nonraising(engine: Engine, f: _factor.Factor, with_sign: bool):
    name = _status.handler(engine.name, "logdet_factor", _args.is_complex(f.dtype))
    op = _status.logdet_factor_op(name, np.dtype(f.dtype))
    logdet, sign, status = engine.not_differentiable(
        lambda t: _status.from_batch(op(t[None])), "logdet_factor"
    )(f.token)
    if with_sign:
        return sign, logdet, _status.ok(status)
    return logdet, _status.ok(status)
