"""vmap support shared by the Cholesky and LU layers.

Every custom call is wrapped in a :func:`jax.custom_batching.custom_vmap`
function whose rule maps a vmapped call onto the matching batched handler:
one custom call for the whole batch instead of a loop of single calls. The
rules only move and merge axes; the numerical work stays in the handlers.
"""

from __future__ import annotations

from typing import Any, Callable, Sequence

import jax
import jax.numpy as jnp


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


def split_leading(x: jax.Array, vsize: int) -> jax.Array:
    """(V * B, ...) -> (V, B, ...)."""
    return x.reshape((vsize, x.shape[0] // vsize) + x.shape[1:])


def sequential(fn: Callable[..., Any], in_batched: Sequence[bool], args: Sequence[Any]):
    """Fallback rule: one call per batch element, in a loop inside XLA."""
    batched = [a for a, bt in zip(args, in_batched) if bt]

    def one(slices):
        it = iter(slices)
        full = [next(it) if bt else a for a, bt in zip(args, in_batched)]
        return fn(*full)

    out = jax.lax.map(one, batched)
    return out, jax.tree_util.tree_map(lambda _: True, out)
