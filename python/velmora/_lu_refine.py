"""Refined LU solves and condition estimates (handlers of velmora._native).

The refined handlers solve with KLU, then iterate ``r = b - op(A) x``, solve
``op(A) d = r`` with the same factors and set ``x += d``, until the
componentwise backward error ``max_i |r_i| / (|A| |x| + |b|)_i`` is at
machine precision, stops halving, or :data:`REFINE_STEPS` corrections were
made. Each answer is that of KLU's own factorization of its values, unless
a single solve asks to reuse pivots (``reuse_pivots=1``): then new values of
a pattern already factorized reuse its pivot order (``klu_refactor``),
falling back to a full factorization when the refined answer says the
pivots degraded. The batched handlers never reuse pivots: each element is
solved with KLU's own factorization of its values, on the worker pool, so
that no element's answer depends on the others. Every refined handler also returns
``[backward error, steps]`` per solve, the backward error normwise:
``||r|| / (||A|| ||x|| + ||b||)`` (infinity norm).

Complex matrices have refining handlers of their own (``complex_lu_refined_*``),
with the same report; their magnitudes are ``|re| + |im|``.

``refine=False`` solves from coordinates go through the same handlers with
no correction step and no measurement (``max_steps=0, measure=0``): KLU's own
answer from the shared cache, found without hashing the coordinates or the
values as ``velmora_cpp``'s plain handlers do. Solves with a factor object and
``refine=False`` use the plain token handlers (``velmora_cpp``; complex:
``complex_lu_*``).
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


def refined_ops(kind: str, trans: int, complex_: bool = False, refine: bool = True,
                reuse_pivots: bool = False):
    """(single, batched) batched ops of the refining handlers: kind
    "solve" takes (Ai, Aj, Ax, b), kind "solve_factor" takes (token, b);
    ``complex_`` selects the complex128 handlers (trans 0, 1 or 2 for 'N',
    'T', 'H'), otherwise float64 (trans 0 or 1). With ``refine=False``,
    KLU's plain answer (no correction, and for "solve" no measurement).
    ``reuse_pivots`` (kind "solve") lets a refined single solve of new values
    reuse the pattern's previous pivot order."""
    attrs = (("trans", int(trans)), ("max_steps", REFINE_STEPS if refine else 0))
    if kind == "solve":
        attrs += (("measure", int(refine)), ("reuse_pivots", int(reuse_pivots)))
    single = ("complex_" if complex_ else "") + "lu_refined_" + kind
    ops = _batching.matrix_rhs_ops if kind == "solve" else _batching.token_rhs_ops
    return ops(single, single + "_batched", attrs, True)


def _with_info(kind: str, operands: tuple, b: jax.Array, trans: int, max_steps: int,
               reuse_pivots: bool = False) -> tuple[jax.Array, jax.Array, jax.Array]:
    prefix = "complex_" if jnp.iscomplexobj(b) else ""
    measure = {"measure": 1, "reuse_pivots": int(reuse_pivots)} if kind == "solve" else {}
    x, info = _ffi.call(
        prefix + "lu_refined_" + kind, (jax.ShapeDtypeStruct(b.shape, b.dtype), _ffi.f64((2,))),
        *operands, b, vmap_method="sequential", trans=int(trans), max_steps=int(max_steps),
        **measure,
    )
    # The step count is exact in either precision of the report.
    return x, info[0], info[1].astype(jnp.int32 if info.dtype == jnp.float32 else jnp.int64)


def solve_with_info(Ai: jax.Array, Aj: jax.Array, Ax: jax.Array, b: jax.Array, trans: int,
                    max_steps: int, reuse_pivots: bool = False) -> tuple[jax.Array, jax.Array, jax.Array]:
    """x, its backward error and the refinement steps taken (one solve);
    float64 or complex128 Ax and b of one dtype."""
    return _with_info("solve", (Ai, Aj, Ax), b, trans, max_steps, reuse_pivots)


def solve_factor_with_info(token: jax.Array, b: jax.Array, trans: int,
                           max_steps: int) -> tuple[jax.Array, jax.Array, jax.Array]:
    """As :func:`solve_with_info`, with a held factor."""
    return _with_info("solve_factor", (token,), b, trans, max_steps)


@functools.lru_cache(maxsize=None)
def _rcond_op(n: int):
    def op(Ai: Any, Aj: Any, Ax: Any) -> jax.Array:
        return _ffi.call("lu_rcond", _ffi.f64((1,)), Ai, Aj, Ax, vmap_method="sequential", n=n)[0]

    return op


def rcond(Ai: jax.Array, Aj: jax.Array, Ax: jax.Array, n: int) -> jax.Array:
    return _rcond_op(int(n))(Ai, Aj, Ax)


def rcond_factor(token: jax.Array) -> jax.Array:
    return _ffi.call("lu_rcond_factor", _ffi.f64((1,)), token, vmap_method="sequential")[0]
