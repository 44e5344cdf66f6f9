"""vmap support shared by the Cholesky and LU layers.

Every custom call is wrapped in a :class:`batched_op` whose rule maps a
vmapped call onto the matching batched handler: one custom call for the
whole batch instead of a loop of single calls. The rules only move and merge
axes; the numerical work stays in the handlers.

:class:`batched_op` has the interface of :func:`jax.custom_batching.custom_vmap`
but is a primitive of its own: custom_vmap stores the jaxpr traced at its
first call and replays it when lowering, and under ``jax.shard_map`` (with
its default varying-axis checks) that jaxpr's casts of replicated operands
no longer fit the operand types it meets by then, so lowering fails. The
primitive instead declares its result types itself (varying over every mesh
axis any operand varies over) and traces the custom calls afresh when it is
lowered, against the operand types of that moment.
"""

from __future__ import annotations

import functools
from typing import Any, Callable, Sequence

import jax
import jax.numpy as jnp
from jax.extend.core import Primitive
from jax.interpreters import ad, batching, mlir
from jax.sharding import ManualAxisType, NamedSharding, PartitionSpec

# --------------------------------------------------------------------------
# The primitive behind every custom call of the layer


class batched_op:
    """A function of arrays made of custom calls, with its own vmap rule.

    Used like :func:`jax.custom_batching.custom_vmap`: decorate the function,
    then register ``rule(axis_size, in_batched, *args) -> (out, out_batched)``
    with :meth:`def_vmap`. ``fun`` must be a pure function of its array
    arguments (pytrees allowed), tracing to custom calls and reshapes only;
    the op is not differentiable (the layer defines derivatives around it).
    """

    def __init__(self, fun: Callable[..., Any]):
        functools.update_wrapper(self, fun)
        self.fun = fun
        self.rule: Callable[..., tuple[Any, Any]] | None = None

    def def_vmap(self, rule: Callable[..., tuple[Any, Any]]) -> Callable[..., tuple[Any, Any]]:
        self.rule = rule
        return rule

    def __repr__(self) -> str:
        return f"batched_op({getattr(self.fun, '__qualname__', self.fun)})"

    def __call__(self, *args: Any) -> Any:
        if self.rule is None:
            raise AttributeError(f"{self!r} has no vmap rule; register one with def_vmap")
        flat, in_tree = jax.tree_util.tree_flatten(args)
        flat = [jnp.asarray(x) for x in flat]
        shapes = tuple((x.shape, x.dtype) for x in flat)
        out_tree, out_shapes = self._result_shapes(in_tree, shapes)
        outs = _op_p.bind(*flat, op=self, in_tree=in_tree, out_tree=out_tree, out_shapes=out_shapes)
        return jax.tree_util.tree_unflatten(out_tree, outs)

    @functools.lru_cache(maxsize=None)
    def _result_shapes(self, in_tree, shapes):
        """(tree, ((shape, dtype), ...)) of ``fun``'s results for these operands."""
        structs = [jax.ShapeDtypeStruct(shape, dtype) for shape, dtype in shapes]
        out = jax.eval_shape(self._flat_fun(in_tree), *structs)
        leaves, out_tree = jax.tree_util.tree_flatten(out)
        return out_tree, tuple((tuple(x.shape), x.dtype) for x in leaves)

    def _flat_fun(self, in_tree) -> Callable[..., Any]:
        def flat_fun(*flat):
            return self.fun(*jax.tree_util.tree_unflatten(in_tree, flat))

        return flat_fun


def _op_impl(*flat, op, in_tree, out_tree, out_shapes):
    return jax.tree_util.tree_leaves(op._flat_fun(in_tree)(*flat))


def _op_abstract_eval(*avals, op, in_tree, out_tree, out_shapes):
    # Each result is computed from all operands, so it varies over every
    # manual mesh axis that any operand varies over.
    varying = frozenset().union(*(a.manual_axis_type.varying for a in avals))
    sharding = NamedSharding(jax.sharding.get_abstract_mesh(), PartitionSpec())
    return [
        jax.core.ShapedArray(shape, dtype, sharding=sharding,
                             manual_axis_type=ManualAxisType(varying=varying))
        for shape, dtype in out_shapes
    ]


def _op_batching(args, dims, *, op, in_tree, out_tree, out_shapes):
    axis_size = next(x.shape[d] for x, d in zip(args, dims) if d is not None)
    args = [x if d is None else jnp.moveaxis(x, d, 0) for x, d in zip(args, dims)]
    in_batched = [d is not None for d in dims]
    out, out_batched = op.rule(
        axis_size,
        list(jax.tree_util.tree_unflatten(in_tree, in_batched)),
        *jax.tree_util.tree_unflatten(in_tree, args),
    )
    flat_out, tree = jax.tree_util.tree_flatten(out)
    flat_batched, batched_tree = jax.tree_util.tree_flatten(out_batched)
    if tree != out_tree or batched_tree != out_tree:
        raise ValueError(f"vmap rule of {op!r} returned {tree} / {batched_tree}, expected {out_tree}")
    return flat_out, [0 if b else None for b in flat_batched]


def _op_jvp(primals, tangents, *, op, **_):
    raise TypeError(f"velmora: {op!r} cannot be differentiated directly")


_op_p = Primitive("velmora_op")
_op_p.multiple_results = True
_op_p.def_impl(_op_impl)
_op_p.def_abstract_eval(_op_abstract_eval)
# Traced at each lowering, against the operand types of that lowering (see
# the module docstring for why this is not done once at the first call).
mlir.register_lowering(_op_p, mlir.lower_fun(_op_impl, multiple_results=True))
batching.primitive_batchers[_op_p] = _op_batching
ad.primitive_jvps[_op_p] = _op_jvp


def broadcast_batch(x: jax.Array, batched: bool, size: int) -> jax.Array:
    """Give ``x`` a leading batch axis of ``size`` if it has none yet."""
    return x if batched else jnp.broadcast_to(x, (size,) + x.shape)


def rhs_as_columns(b: jax.Array, lead: int) -> tuple[jax.Array, Callable[[jax.Array], jax.Array]]:
    """Fold a vmapped right-hand side into extra columns of one solve.

    ``b`` has the vmap axis first, then ``lead`` axes that belong to the
    handler (``()`` for a plain solve, ``(batch,)`` for a batched one), then
    the row axis ``n`` and optionally a column axis. The returned array has
    the vmap axis (times the columns) as its last axis, so the handler solves
    all of them with one factorization; the returned function undoes it.
    """
    vsize = b.shape[0]
    had_cols = b.ndim == lead + 3
    x = b if had_cols else b[..., None]  # (V, *lead, n, k)
    k = x.shape[-1]
    x = jnp.moveaxis(x, 0, -2)  # (*lead, n, V, k)
    folded = x.reshape(x.shape[:-2] + (vsize * k,))

    def unfold(y: jax.Array) -> jax.Array:
        y = y.reshape(y.shape[:-1] + (vsize, k))
        y = jnp.moveaxis(y, -2, 0)
        return y if had_cols else y[..., 0]

    return folded, unfold


def merge_leading(x: jax.Array) -> jax.Array:
    """(V, B, ...) -> (V * B, ...)."""
    return x.reshape((x.shape[0] * x.shape[1],) + x.shape[2:])


def split_leading(x: jax.Array, vsize: int, inner: int) -> jax.Array:
    """(V * B, ...) -> (V, B, ...); B is given, as V or B may be 0."""
    return x.reshape((vsize, inner) + x.shape[1:])


def sequential(fn: Callable[..., Any], in_batched: Sequence[bool], args: Sequence[Any]):
    """Fallback rule: one call per batch element, in a loop inside XLA."""
    batched = [a for a, bt in zip(args, in_batched) if bt]

    def one(slices):
        it = iter(slices)
        full = [next(it) if bt else a for a, bt in zip(args, in_batched)]
        return fn(*full)

    out = jax.lax.map(one, batched)
    return out, jax.tree_util.tree_map(lambda _: True, out)


# --------------------------------------------------------------------------
# Custom calls with vmap rules, shared by both engines. Each factory returns
# a pair (single, batched) of batched_op functions over one handler pair.


def _call(handler: str, attrs: tuple, results, *operands):
    from . import _ffi

    return _ffi.call(handler, results, *operands, **dict(attrs))


def _solve_call(handler: str, attrs: tuple, with_info: bool, b, *operands):
    """A solve handler's x (with the dtype of b); handlers ``with_info`` also
    return a (..., 2) report per solve (float64, float32 from the narrow
    variants), which is dropped here."""
    from . import _ffi

    x = jax.ShapeDtypeStruct(b.shape, b.dtype)
    if not with_info:
        return _call(handler, attrs, x, *operands)
    info = _ffi.f64(b.shape[:1] + (2,) if handler.endswith("_batched") else (2,))
    return _call(handler, attrs, (x, info), *operands)[0]


@functools.lru_cache(maxsize=None)
def matrix_rhs_ops(single: str, batched: str, attrs: tuple, with_info: bool = False):
    """(Ai, Aj, Ax, b) -> x for a handler pair such as solve / solve_batched."""

    @batched_op
    def one(Ai, Aj, Ax, b):
        return _solve_call(single, attrs, with_info, b, Ai, Aj, Ax, b)

    @batched_op
    def many(Ai, Aj, Ax, b):
        return _solve_call(batched, attrs, with_info, b, Ai, Aj, Ax, b)

    @one.def_vmap
    def one_rule(axis_size, in_batched, Ai, Aj, Ax, b):
        Ai_b, Aj_b, Ax_b, b_b = in_batched
        if Ai_b or Aj_b:  # a pattern per entry: no shared analysis to batch over
            return sequential(one, in_batched, (Ai, Aj, Ax, b))
        if not Ax_b:  # one factorization, the mapped right-hand sides as columns
            folded, unfold = rhs_as_columns(b, 0)
            return unfold(one(Ai, Aj, Ax, folded)), True
        return many(Ai, Aj, Ax, broadcast_batch(b, b_b, axis_size)), True

    @many.def_vmap
    def many_rule(axis_size, in_batched, Ai, Aj, Ax, b):
        Ai_b, Aj_b, Ax_b, b_b = in_batched
        if Ai_b or Aj_b:
            return sequential(many, in_batched, (Ai, Aj, Ax, b))
        if not Ax_b:
            folded, unfold = rhs_as_columns(b, 1)
            return unfold(many(Ai, Aj, Ax, folded)), True
        b = broadcast_batch(b, b_b, axis_size)
        x = many(Ai, Aj, merge_leading(Ax), merge_leading(b))
        return split_leading(x, axis_size, b.shape[1]), True

    return one, many


@functools.lru_cache(maxsize=None)
def token_rhs_ops(single: str, batched: str, attrs: tuple, with_info: bool = False):
    """(token, b) -> x for a handler pair such as solve_factor / solve_factor_batched."""

    @batched_op
    def one(token, b):
        return _solve_call(single, attrs, with_info, b, token, b)

    @batched_op
    def many(token, b):
        return _solve_call(batched, attrs, with_info, b, token, b)

    @one.def_vmap
    def one_rule(axis_size, in_batched, token, b):
        token_b, b_b = in_batched
        if not token_b:
            folded, unfold = rhs_as_columns(b, 0)
            return unfold(one(token, folded)), True
        return many(token, broadcast_batch(b, b_b, axis_size)), True

    @many.def_vmap
    def many_rule(axis_size, in_batched, token, b):
        token_b, b_b = in_batched
        if not token_b:
            folded, unfold = rhs_as_columns(b, 1)
            return unfold(many(token, folded)), True
        b = broadcast_batch(b, b_b, axis_size)
        if token.ndim == 2:  # a token shared by the inner batch: repeat it per entry
            token = jnp.broadcast_to(token[:, None, :], (axis_size, b.shape[1], token.shape[-1]))
        x = many(merge_leading(token), merge_leading(b))
        return split_leading(x, axis_size, b.shape[1]), True

    return one, many


def _logdet_results(size: int | None, with_sign: bool):
    """Result shapes of a log-determinant handler: log|det| float64, and with
    ``with_sign`` the complex128 phase det / |det| too (complex LU)."""
    from . import _ffi

    shape = (1,) if size is None else (size,)
    return (_ffi.f64(shape), _ffi.c128(shape)) if with_sign else _ffi.f64(shape)


def _first(out, with_sign: bool):
    return (out[0][0], out[1][0]) if with_sign else out[0]


@functools.lru_cache(maxsize=None)
def token_logdet_ops(single: str, batched: str | None, with_sign: bool = False):
    """token -> log-determinant for a handler pair such as logdet_factor(_batched);
    with ``with_sign`` -> (log|det|, phase). Without a batched handler, vmap
    loops over the tokens inside XLA."""

    @batched_op
    def one(token):
        return _first(_call(single, (), _logdet_results(None, with_sign), token), with_sign)

    if batched is None:
        @one.def_vmap
        def one_loop(axis_size, in_batched, token):
            return sequential(one, in_batched, (token,))

        return one, jax.vmap(one)

    @batched_op
    def many(token):
        return _call(batched, (), _logdet_results(token.shape[0], with_sign), token)

    @one.def_vmap
    def one_rule(axis_size, in_batched, token):
        out = many(token)
        return out, jax.tree_util.tree_map(lambda _: True, out)

    @many.def_vmap
    def many_rule(axis_size, in_batched, token):
        out = many(merge_leading(token))
        out = jax.tree_util.tree_map(lambda o: split_leading(o, axis_size, token.shape[1]), out)
        return out, jax.tree_util.tree_map(lambda _: True, out)

    return one, many


@functools.lru_cache(maxsize=None)
def matrix_logdet_ops(single: str, batched: str | None, n: int, batched_attrs: tuple = (), with_sign: bool = False):
    """(Ai, Aj, Ax) -> log-determinant for a handler pair such as
    lu_logdet / lu_logdet_batched; ``batched_attrs`` are the batched
    handler's attributes besides ``n``; with ``with_sign`` -> (log|det|,
    phase). Without a batched handler, vmap loops inside XLA."""

    @batched_op
    def one(Ai, Aj, Ax):
        return _first(_call(single, (("n", n),), _logdet_results(None, with_sign), Ai, Aj, Ax), with_sign)

    if batched is None:
        @one.def_vmap
        def one_loop(axis_size, in_batched, Ai, Aj, Ax):
            return sequential(one, in_batched, (Ai, Aj, Ax))

        return one, jax.vmap(one, in_axes=(None, None, 0))

    @batched_op
    def many(Ai, Aj, Ax):
        return _call(batched, batched_attrs + (("n", n),), _logdet_results(Ax.shape[0], with_sign), Ai, Aj, Ax)

    def all_batched(out):
        return jax.tree_util.tree_map(lambda _: True, out)

    @one.def_vmap
    def one_rule(axis_size, in_batched, Ai, Aj, Ax):
        if in_batched[0] or in_batched[1]:
            return sequential(one, in_batched, (Ai, Aj, Ax))
        out = many(Ai, Aj, Ax)
        return out, all_batched(out)

    @many.def_vmap
    def many_rule(axis_size, in_batched, Ai, Aj, Ax):
        if in_batched[0] or in_batched[1]:
            return sequential(many, in_batched, (Ai, Aj, Ax))
        out = many(Ai, Aj, merge_leading(Ax))
        out = jax.tree_util.tree_map(lambda o: split_leading(o, axis_size, Ax.shape[1]), out)
        return out, all_batched(out)

    return one, many


def not_differentiable(fn: Callable, message: str) -> Callable:
    """Wrap ``fn`` so that differentiating it raises instead of returning zeros."""
    wrapped = jax.custom_jvp(fn)

    def jvp(primals, tangents):
        raise TypeError(message)

    wrapped.defjvp(jvp)
    return wrapped
