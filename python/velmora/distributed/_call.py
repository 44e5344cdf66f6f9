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
import jax.numpy as jnp
import numpy as np
from jax._src import core, effects
from jax._src.interpreters import ad, batching, mlir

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


def _install_token_reset() -> None:
    """Give a distributed call a fresh token when the last one failed.

    JAX passes the token of an ordered effect from one dispatched program to
    the next. When a program fails (a matrix not positive definite, a memory
    limit, a bad index: every process fails that call alike), its output
    token can carry the error, and then every later distributed call fails
    with the same error without running. Whether it does depends on timing:
    a small program that runs inline raises before JAX keeps its token, a
    larger one finishes on another thread and leaves the token behind. So
    one process could go on while another re-raised, and the two would meet
    different collectives and wait for ever.

    Before each dispatch of a program with this effect, wait for the last
    such program and, if its token carries an error, start the chain afresh.
    The failed call has already reported its error through its own results;
    waiting costs only the overlap of one collective call's dispatch with
    the previous call, and makes the order of calls the same on every
    process whatever the timing.
    """
    from jax._src import dispatch

    original = dispatch.RuntimeTokenSet.get_token_input
    if getattr(original, "_velmora_reset", False):
        return

    def get_token_input(self: Any, eff: core.Effect, devices: list) -> core.Token:
        if isinstance(eff, DistributedEffect):
            last = self.current_tokens.get(eff)
            if isinstance(last, core.Token):
                try:
                    last.block_until_ready()
                except jax.errors.JaxRuntimeError:
                    del self.current_tokens[eff]
        return original(self, eff, devices)

    get_token_input._velmora_reset = True  # type: ignore[attr-defined]
    dispatch.RuntimeTokenSet.get_token_input = get_token_input


_install_token_reset()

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


# Derivatives. The matrix operations are differentiated a level up
# (_engine.solve, through jax.lax.custom_linear_solve); here only the two
# linear moves of rows between processes, which are each other's transpose:
# gather (out[k] = v[idx[k]]) and scatter (out[idx[k]] += vals[k]).
_LINEAR = ("dist_gather", "dist_scatter")


def _kind(handler: str) -> tuple[str, str]:
    prefix = "complex_" if handler.startswith("complex_") else ""
    return prefix, handler[len(prefix):]


def _jvp(primals: Any, tangents: Any, *, handler: str, result_avals: tuple, attrs: tuple) -> Any:
    if _kind(handler)[1] not in _LINEAR:
        raise TypeError(f"velmora(distributed): {handler} is differentiated through its public function only")
    v, idx = primals
    dv = ad.instantiate_zeros(tangents[0])
    params = dict(handler=handler, result_avals=result_avals, attrs=attrs)
    (out,) = distributed_call_p.bind(v, idx, **params)
    (dout,) = distributed_call_p.bind(dv, idx, **params)
    return [out], [dout]


def _transpose(cts: Any, v: Any, idx: Any, *, handler: str, result_avals: tuple, attrs: tuple) -> Any:
    prefix, base = _kind(handler)
    if base not in _LINEAR or not ad.is_undefined_primal(v):
        raise TypeError(f"velmora(distributed): {handler} cannot be transposed")
    ct = ad.instantiate_zeros(cts[0])
    aval = v.aval
    other = prefix + ("dist_scatter" if base == "dist_gather" else "dist_gather")
    result = jax.ShapeDtypeStruct(aval.shape, aval.dtype)
    (out,) = call(other, [result], ct, idx, **dict(attrs))
    return [out, None]


ad.primitive_jvps[distributed_call_p] = _jvp
ad.primitive_transposes[distributed_call_p] = _transpose


# vmap. Calls that act on a row-distributed operand column by column (a
# solve on its right-hand side, the moves of rows) take a batch of that
# operand as more columns: one call, one factorization. Anything else
# batched (the values of a matrix, a factor's token) becomes one call per
# element, in order, the same on every process since every process traces
# the same program.
_COLUMNWISE = {"dist_solve": 3, "dist_solve_factor": 1, "dist_gather": 0, "dist_scatter": 0}


def _batch(args: Any, dims: Any, *, handler: str, result_avals: tuple, attrs: tuple) -> Any:
    params = dict(handler=handler, result_avals=result_avals, attrs=attrs)
    mapped = [i for i, d in enumerate(dims) if d is not None]
    column = _COLUMNWISE.get(_kind(handler)[1])
    if mapped == [column] and len(result_avals) == 1:
        v = jnp.moveaxis(args[column], dims[column], -1)
        if v.ndim not in (2, 3):
            return _unrolled(args, dims, params)  # refused by the engine, alike everywhere
        tail = v.shape[1:]
        flat = list(args)
        flat[column] = v.reshape(v.shape[0], -1)
        (aval,) = result_avals
        out_rows = aval.shape[0]
        wide = aval.update(shape=(out_rows, flat[column].shape[1]))
        (out,) = distributed_call_p.bind(*flat, **{**params, "result_avals": (wide,)})
        return [jnp.moveaxis(out.reshape(out_rows, *tail), -1, 0)], [0]
    return _unrolled(args, dims, params)


def _unrolled(args: Any, dims: Any, params: dict) -> Any:
    size = next(a.shape[d] for a, d in zip(args, dims) if d is not None)
    if size == 0:
        avals = params["result_avals"]
        return [jnp.zeros((0, *r.shape), r.dtype) for r in avals], [0] * len(avals)
    per_element = []
    for k in range(size):
        sliced = [a if d is None else jax.lax.index_in_dim(a, k, d, keepdims=False)
                  for a, d in zip(args, dims)]
        per_element.append(distributed_call_p.bind(*sliced, **params))
    outs = [jnp.stack(column) for column in zip(*per_element)]
    return outs, [0] * len(outs)


batching.primitive_batchers[distributed_call_p] = _batch
