"""Refined LU solves and condition estimates (handlers of velmora._native).

The refined handlers solve with KLU, then iterate ``r = b - op(A) x``, solve
``op(A) d = r`` with the same factors and set ``x += d``, until the normwise
backward error ``||r|| / (||A|| ||x|| + ||b||)`` (infinity norm) is at
machine precision, stops halving, or :data:`REFINE_STEPS` corrections were
made. New values of a pattern already factorized reuse its pivot order
(``klu_refactor``), falling back to a full factorization when the pivots
degrade. Every refined handler also returns ``[backward error, steps]``
per solve.

``refine=False`` selects the plain handlers of ``velmora_cpp``: KLU's own
answer, factorized through the same shared cache.
"""

from __future__ import annotations

import functools
from typing import Any

import jax
import jax.numpy as jnp

from . import _batching, _ffi

#: Most correction solves per refined solve. One is nearly always enough;
#: the rest cover badly scaled matrices.
REFINE_STEPS = 3


def refined_ops(kind: str, trans: int):
    """(single, batched) batched ops of the refining handlers: kind
    "solve" takes (Ai, Aj, Ax, b), kind "solve_factor" takes (token, b)."""
    attrs = (("trans", int(trans)), ("max_steps", REFINE_STEPS))
    if kind == "solve":
        return _batching.matrix_rhs_ops("lu_refined_solve", "lu_refined_solve_batched", attrs, True)
    return _batching.token_rhs_ops(
        "lu_refined_solve_factor", "lu_refined_solve_factor_batched", attrs, True
    )


def solve_with_info(Ai: jax.Array, Aj: jax.Array, Ax: jax.Array, b: jax.Array, trans: bool,
                    max_steps: int) -> tuple[jax.Array, jax.Array, jax.Array]:
    """x, its backward error and the refinement steps taken (one solve)."""
    x, info = _ffi.call(
        "lu_refined_solve", (_ffi.f64(b.shape), _ffi.f64((2,))), Ai, Aj, Ax, b,
        vmap_method="sequential", trans=int(trans), max_steps=int(max_steps),
    )
    return x, info[0], info[1].astype(jnp.int64)


def solve_factor_with_info(token: jax.Array, b: jax.Array, trans: bool,
                           max_steps: int) -> tuple[jax.Array, jax.Array, jax.Array]:
    """As :func:`solve_with_info`, with a held factor."""
    x, info = _ffi.call(
        "lu_refined_solve_factor", (_ffi.f64(b.shape), _ffi.f64((2,))), token, b,
        vmap_method="sequential", trans=int(trans), max_steps=int(max_steps),
    )
    return x, info[0], info[1].astype(jnp.int64)


@functools.lru_cache(maxsize=None)
def _rcond_op(n: int):
    def op(Ai: Any, Aj: Any, Ax: Any) -> jax.Array:
        return _ffi.call("lu_rcond", _ffi.f64((1,)), Ai, Aj, Ax, vmap_method="sequential", n=n)[0]

    return op


def rcond(Ai: jax.Array, Aj: jax.Array, Ax: jax.Array, n: int) -> jax.Array:
    return _rcond_op(int(n))(Ai, Aj, Ax)


def rcond_factor(token: jax.Array) -> jax.Array:
    return _ffi.call("lu_rcond_factor", _ffi.f64((1,)), token, vmap_method="sequential")[0]
