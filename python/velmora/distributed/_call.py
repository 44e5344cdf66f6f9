"""The distributed custom calls: one primitive carrying one ordered effect.

Every velmora distributed call enters MUMPS's collectives, so every process
must make the same calls in the same order. Data dependence does not give
that order (two solves on unrelated inputs may run in either order, or at
once on two XLA threads), so all of them are threaded on one XLA token: the
effect below is ordered, which makes JAX pass a token through every call in
program order and across programs, and shardable, so it is allowed inside
``jax.shard_map`` over a mesh of processes.
"""

from __future__ import annotations

from typing import Any

import jax
import numpy as np
from jax._src import core, effects
from jax._src.interpreters import mlir

from .. import _ffi


class DistributedEffect(effects.Effect):
    """The order of velmora's distributed calls."""

    def __str__(self) -> str:
        return "VelmoraDistributed"


_effect = DistributedEffect()
effects.lowerable_effects.add_type(DistributedEffect)
effects.ordered_effects.add_type(DistributedEffect)
effects.shardable_ordered_effects.add_type(DistributedEffect)
effects.control_flow_allowed_effects.add_type(DistributedEffect)
effects.custom_derivatives_allowed_effects.add_type(DistributedEffect)

distributed_call_p = core.Primitive("velmora_distributed_call")
distributed_call_p.multiple_results = True


def _abstract_eval(*avals: Any, handler: str, result_avals: tuple, attrs: tuple) -> Any:
    del avals, handler, attrs
    return result_avals, {_effect}


distributed_call_p.def_effectful_abstract_eval(_abstract_eval)


def _impl(*args: Any, **params: Any) -> Any:
    from jax._src import dispatch

    return dispatch.apply_primitive(distributed_call_p, *args, **params)


distributed_call_p.def_impl(_impl)


def _lowering(ctx: Any, *args: Any, handler: str, result_avals: tuple, attrs: tuple) -> Any:
    token = ctx.tokens_in.get(_effect)
    inner = ctx.replace(
        avals_in=[core.abstract_token, *ctx.avals_in],
        avals_out=[core.abstract_token, *ctx.avals_out],
    )
    rule = jax.ffi.ffi_lowering(_ffi.target_name(handler), has_side_effect=True)
    outs = rule(inner, token, *args, **{k: np.int64(v) for k, v in attrs})
    ctx.set_tokens_out(ctx.tokens_in.update_tokens(mlir.TokenSet({_effect: outs[0]})))
    return outs[1:]


mlir.register_lowering(distributed_call_p, _lowering, platform="cpu")


def call(handler: str, results: list[jax.ShapeDtypeStruct], *operands: Any, **attrs: int) -> list[Any]:
    """One distributed call of ``handler``; results typed as varying over
    every mesh axis its operands vary over (inside ``jax.shard_map``)."""
    _ffi.require_handler(handler)
    typed = _ffi._varying_like(tuple(results), operands)
    avals = tuple(core.shaped_abstractify(r).update(dtype=r.dtype) for r in typed)
    return distributed_call_p.bind(
        *operands, handler=handler, result_avals=avals, attrs=tuple(sorted(attrs.items()))
    )
