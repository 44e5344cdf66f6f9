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

from . import _args, _batching, _factor, _ffi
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
    #: ``logdet_jvp(n)`` gives a differentiable log-determinant, or None.
    logdet_jvp: Callable[[int], Callable] | None = None

    def handler(self, kind: str) -> str:
        return self.handler_prefix + kind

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


# --------------------------------------------------------------------------
# Arguments


def matrix(engine: Engine, matrix_form: bool, bound: dict, n: int | None, ndim: int = 1) -> Matrix:
    """The matrix of a call, converted and checked at trace time.

    ``n`` is the order the call states (None when only a matrix object
    states it); a matrix object's own order must agree with it. ``ndim`` is
    the rank of ``Ax`` (2 for a batch of value vectors).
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


def rhs_for(engine: Engine, b: Any, n: int | None, batched: bool = False, what: str = "b") -> Array:
    """A dense float right-hand side whose rows match the order ``n``."""
    ranks = (2, 3) if batched else (1, 2)
    b = _args.rhs(b, ranks, ("batched " if batched else "") + what, engine.prefix)
    if n is not None:
        _args.rows(b, n, int(batched), what, engine.prefix)
    return b


# --------------------------------------------------------------------------
# Derivatives


def linear_solve(engine: Engine, option: int, matvec: Callable, solve_with: Callable, b: Array) -> Array:
    """``solve_with(option, b)`` as a linear solve JAX can differentiate.

    With the operator A fixed, x = A^-1 b gives dx = A^-1 (db - dA x), where
    the term in dA comes from differentiating ``matvec`` in what it closes
    over; the transpose (reverse mode) solves with A' using the same
    factorization, which is the option's transpose.
    """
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


def solve_ops(engine: Engine, option: int):
    return _batching.matrix_rhs_ops(
        engine.handler("solve"), engine.handler("solve_batched"), ((engine.option, option),)
    )


def solve(engine: Engine, matrix_form: bool, bound: dict) -> Array:
    option = engine.parse_option(bound[engine.option])
    if matrix_form:
        m = matrix(engine, True, bound, None)
        b = rhs_for(engine, bound["b"], m.n)
    else:
        b = rhs_for(engine, bound["b"], None)
        m = matrix(engine, False, bound, b.shape[0])
    if m.n == 0:
        return b
    op = solve_ops(engine, option)[0]
    if not engine.solve_differentiable(option):
        return engine.not_differentiable(op, f"solve with {engine.option} {option}")(*m.coords, b)
    Ai1, Aj1, Ax1 = (a.reshape(-1) for a in m.coords)
    # The operator closes over Ax: JAX derives the term in dA from it.
    return linear_solve(
        engine,
        option,
        lambda v: engine.matvec(Ai1, Aj1, Ax1, v, option),
        lambda o, r: solve_ops(engine, o)[0](*m.coords, r),
        b,
    )


def solve_batched(engine: Engine, Ai: Any, Aj: Any, Ax: Any, b: Any, option: Any) -> Array:
    option = engine.parse_option(option)
    b = rhs_for(engine, b, None, batched=True)
    m = matrix(engine, False, dict(Ai=Ai, Aj=Aj, Ax=Ax), b.shape[1], ndim=2)
    if m.Ax.shape[0] != b.shape[0]:
        raise ValueError(f"{engine.prefix}: batched Ax has {m.Ax.shape[0]} rows but b has batch {b.shape[0]}")
    if m.n == 0:
        return b
    op = solve_ops(engine, option)[1]
    return engine.not_differentiable(op, "solve_batched (differentiate jax.vmap of solve)")(*m.coords, b)


@functools.lru_cache(maxsize=None)
def logdet_ops(engine: Engine, n: int):
    kind, attrs = engine.logdet_batched
    return _batching.matrix_logdet_ops(engine.handler("logdet"), engine.handler(kind), n, attrs)


def logdet(engine: Engine, matrix_form: bool, bound: dict) -> Array:
    m = matrix(engine, matrix_form, bound, order_of(bound, matrix_form, engine.prefix))
    if m.n == 0:
        return jnp.zeros((), m.dtype)
    if engine.logdet_jvp is not None:
        return engine.logdet_jvp(m.n)(*m.coords)
    return engine.not_differentiable(logdet_ops(engine, m.n)[0], "logdet")(*m.coords)


def logdet_batched(engine: Engine, Ai: Any, Aj: Any, Ax: Any, n: Any) -> Array:
    n = _args.static_order(n, engine.prefix)
    m = matrix(engine, False, dict(Ai=Ai, Aj=Aj, Ax=Ax), n, ndim=2)
    if n == 0:
        return jnp.zeros(m.Ax.shape[:1], m.dtype)
    return engine.not_differentiable(logdet_ops(engine, n)[1], "logdet_batched")(*m.coords)


# --------------------------------------------------------------------------
# Factor objects


def factor(engine: Engine, matrix_form: bool, bound: dict) -> _factor.Factor:
    m = matrix(engine, matrix_form, bound, order_of(bound, matrix_form, engine.prefix))
    if m.n == 0:
        # Nothing to factorize; the functions taking a factor answer a 0 x 0
        # matrix without the engine, so this token is never read.
        token = jnp.zeros((2,), jnp.int64)
    else:
        call = functools.partial(
            _ffi.call, engine.handler("factor"), _ffi.i64((2,)),
            has_side_effect=True, vmap_method="sequential", n=m.n,
        )
        what = f"factor (a factor is a fixed operator; differentiate velmora.{engine.name}.solve for derivatives in Ax)"
        token = engine.not_differentiable(call, what)(*m.coords)
    return _factor.make(token, engine.name, m.n, m.dtype)


def _token_solve_ops(engine: Engine, option: int):
    return _batching.token_rhs_ops(
        engine.handler("solve_factor"), engine.handler("solve_factor_batched"), ((engine.option, option),)
    )


def solve_factor(engine: Engine, f: Any, b: Any, option: Any, batched: bool = False) -> Array:
    fn = "solve_factor_batched" if batched else "solve_factor"
    f = _factor.check(f, engine.name, fn, (1, 2) if batched else (1,))
    option = engine.parse_option(option)
    b = rhs_for(engine, b, f.n, batched)
    token = f.token
    if batched and token.ndim == 2 and token.shape[0] != b.shape[0]:
        raise ValueError(f"{engine.prefix}: {token.shape[0]} factors for a batch of {b.shape[0]} right-hand sides")
    if f.n == 0:
        return b
    return linear_solve(
        engine, option, _held_operator, lambda o, r: _token_solve_ops(engine, o)[int(batched)](token, r), b
    )


def _token_logdet_ops(engine: Engine):
    return _batching.token_logdet_ops(engine.handler("logdet_factor"), engine.handler("logdet_factor_batched"))


def logdet_factor(engine: Engine, f: Any, batched: bool = False) -> Array:
    fn = "logdet_factor_batched" if batched else "logdet_factor"
    f = _factor.check(f, engine.name, fn, (2,) if batched else (1,))
    if f.n == 0:
        return jnp.zeros(f.token.shape[:-1], f.dtype)
    return _token_logdet_ops(engine)[int(batched)](f.token)
