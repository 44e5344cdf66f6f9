"""The non-raising forms (``throw=False``): custom calls of velmora._native's
status handlers (``<engine>_factor_status``, ``_solve_status``,
``_solve_factor_status``, ``_logdet_status``, ``_logdet_factor_status``),
which report a singular (LU) or not positive definite (Cholesky) matrix as a
status per entry instead of failing the computation.

Every status handler takes a leading batch axis (one matrix is a batch of
one), so each op here has one vmap rule: the mapped axis is merged into that
batch (one custom call for the whole batch), or, when only the right-hand
side of a solve is mapped, folded into its columns (one factorization).
A failed entry's answers are NaN and its factor token is the empty token
``{0, 0}``, which the status solves answer with NaN and a failed status.
"""

from __future__ import annotations

import functools
from typing import Any, Callable

import jax
import jax.numpy as jnp

from . import _ffi
from ._batching import batched_op, broadcast_batch, merge_leading, rhs_as_columns, sequential, split_leading

#: status values of the handlers
SUCCEEDED, FAILED = 0, 1


def handler(engine_name: str, kind: str, complex_: bool) -> str:
    """The status handler of ``kind`` ("factor", "solve", "solve_factor",
    "logdet", "logdet_factor") for an engine and value type."""
    return ("complex_" if complex_ else "") + ("lu_" if engine_name == "lu" else "chol_") + kind + "_status"


def _rule(op: Callable, n_pattern: int, fold: bool):
    """The vmap rule of a status op whose first ``n_pattern`` operands are the
    (shared) coordinates and whose others carry the handler's batch axis
    first; with ``fold``, the last operand is a right-hand side that may be
    folded into columns when it alone is mapped."""

    def rule(axis_size, in_batched, *args):
        if any(in_batched[:n_pattern]):  # a pattern per entry: loop inside XLA
            return sequential(op, in_batched, args)
        rest, rest_b = args[n_pattern:], in_batched[n_pattern:]
        if fold and not any(rest_b[:-1]):
            folded, unfold = rhs_as_columns(rest[-1], 1)
            x, status = op(*args[:-1], folded)
            return (unfold(x), jnp.broadcast_to(status, (axis_size,) + status.shape)), (True, True)
        inner = next(a.shape[1] if bt else a.shape[0] for a, bt in zip(rest, rest_b))
        full = [merge_leading(broadcast_batch(a, bt, axis_size)) for a, bt in zip(rest, rest_b)]
        out = op(*args[:n_pattern], *full)
        return tuple(split_leading(o, axis_size, inner) for o in out), tuple(True for _ in out)

    return rule


def _value_struct(x: jax.Array, shape) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), x.dtype)


@functools.lru_cache(maxsize=None)
def factor_op(name: str, n: int):
    """(Ai, Aj, Ax[B, nnz]) -> (token[B, 2], status[B])."""

    @batched_op
    def op(Ai, Aj, Ax):
        B = Ax.shape[0]
        out = _ffi.call(name, (_ffi.i64((B, 2)), _ffi.i64((B,))), Ai, Aj, Ax, has_side_effect=True, n=n)
        return tuple(out)

    op.def_vmap(_rule(op, 2, False))
    return op


@functools.lru_cache(maxsize=None)
def solve_op(name: str, option: int, max_steps: int, reuse_pivots: bool = False):
    """(Ai, Aj, Ax[B, nnz], b[B, n(, k)]) -> (x, status[B]). ``reuse_pivots``
    lets an LU solve of one matrix (B = 1) reuse the pattern's pivot order."""

    @batched_op
    def op(Ai, Aj, Ax, b):
        out = _ffi.call(name, (_value_struct(b, b.shape), _ffi.i64(b.shape[:1])), Ai, Aj, Ax, b,
                        option=option, max_steps=max_steps, reuse_pivots=int(reuse_pivots))
        return tuple(out)

    op.def_vmap(_rule(op, 2, True))
    return op


@functools.lru_cache(maxsize=None)
def solve_factor_op(name: str, option: int, max_steps: int):
    """(token[B, 2], b[B, n(, k)]) -> (x, status[B])."""

    @batched_op
    def op(token, b):
        out = _ffi.call(name, (_value_struct(b, b.shape), _ffi.i64(b.shape[:1])), token, b,
                        option=option, max_steps=max_steps)
        return tuple(out)

    op.def_vmap(_rule(op, 0, True))
    return op


@functools.lru_cache(maxsize=None)
def logdet_op(name: str, n: int, dtype: Any):
    """(Ai, Aj, Ax[B, nnz]) -> (logdet[B], sign[B], status[B])."""

    @batched_op
    def op(Ai, Aj, Ax):
        B = Ax.shape[0]
        out = _ffi.call(name, (_ffi.f64((B,)), jax.ShapeDtypeStruct((B,), dtype), _ffi.i64((B,))),
                        Ai, Aj, Ax, n=n)
        return tuple(out)

    op.def_vmap(_rule(op, 2, False))
    return op


@functools.lru_cache(maxsize=None)
def logdet_factor_op(name: str, dtype: Any):
    """(token[B, 2]) -> (logdet[B], sign[B], status[B])."""

    @batched_op
    def op(token):
        B = token.shape[0]
        out = _ffi.call(name, (_ffi.f64((B,)), jax.ShapeDtypeStruct((B,), dtype), _ffi.i64((B,))),
                        token)
        return tuple(out)

    op.def_vmap(_rule(op, 0, False))
    return op


def ok(status: jax.Array) -> jax.Array:
    """A status array as the boolean the public functions return."""
    return status == SUCCEEDED


def as_batch(x: jax.Array) -> jax.Array:
    return x[None]


def from_batch(outs):
    return tuple(o[0] for o in outs)

