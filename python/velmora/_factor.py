"""Factor objects: a held factorization's token with the facts about it that
are known when it is made (engine, order, value dtype, owning process)."""

from __future__ import annotations

import os
from typing import Any

import jax
import numpy as np


@jax.tree_util.register_pytree_node_class
class Factor:
    """A factorization held by one of velmora's engines.

    Returned by :func:`velmora.cholesky.factor` and :func:`velmora.lu.factor`
    and passed to their ``solve_factor`` and ``logdet_factor`` functions. A
    pytree: the token (int64[2], or int64[..., 2] under ``vmap`` and for a
    batch of factors; for float32 or complex64 values the same 16 bytes as
    int32[4], int32[..., 4], which JAX forms without its 64-bit mode) is its
    only leaf, so a factor passes through ``jit``, ``vmap`` and
    ``lax.scan`` like an array; the engine, the order ``n``, the
    value dtype and the id of the process that made it are static, so using
    it with the other engine, with a right-hand side of another order, or in
    another process is refused when the call is traced.

    Attributes:
      token: int64[..., 2] (int32[..., 4] for float32 / complex64 values)
        token naming the factorization in the engine.
      engine: ``"cholesky"`` or ``"lu"``.
      n: the matrix order.
      dtype: the value dtype (``"float64"``, ``"complex128"``, ``"float32"``
        or ``"complex64"``); the factorization itself is in double precision.
      pid: the id of the process holding the factorization.
    """

    def __init__(self, token: Any, engine: str, n: int, dtype: str, pid: int):
        self.token = token
        self.engine = engine
        self.n = n
        self.dtype = dtype
        self.pid = pid

    def tree_flatten(self):
        """JAX's pytree protocol: the token is the only leaf."""
        return (self.token,), (self.engine, self.n, self.dtype, self.pid)

    @classmethod
    def tree_unflatten(cls, aux, children):
        """JAX's pytree protocol: a factor from its token and static facts."""
        return cls(children[0], *aux)

    @property
    def batch_shape(self) -> tuple[int, ...]:
        """Leading shape of the token: ``()`` for one factor, ``(batch,)`` for a batch."""
        return tuple(np.shape(self.token)[:-1])

    def __repr__(self) -> str:
        return (
            f"velmora.Factor(engine={self.engine!r}, n={self.n}, dtype={self.dtype!r}, "
            f"batch_shape={self.batch_shape}, pid={self.pid})"
        )


def make(token: Any, engine: str, n: int, dtype: Any) -> Factor:
    return Factor(token, engine, n, np.dtype(dtype).name, os.getpid())


def token_layout(dtype: Any) -> tuple[np.dtype, int]:
    """(dtype, words) of the token of a factor of ``dtype`` values: int64
    words, or int32 halves of them for 32-bit values (the narrow handlers'
    tokens, which exist without JAX's 64-bit mode)."""
    if np.dtype(dtype) in (np.float32, np.complex64):
        return np.dtype(np.int32), 4
    return np.dtype(np.int64), 2


def empty_token(dtype: Any) -> jax.Array:
    """The token of a factor that holds nothing (a 0 x 0 matrix)."""
    word, words = token_layout(dtype)
    return jax.numpy.zeros((words,), word)


def check(f: Any, engine: str, fn: str, ranks: tuple[int, ...] = (1,)) -> Factor:
    """``f`` is a factor of ``engine``, made in this process, whose token has
    one of the ranks ``fn`` takes; raised at trace time."""
    prefix = "velmora(klu)" if engine == "lu" else "velmora"
    if not isinstance(f, Factor):
        raise TypeError(
            f"{prefix}: velmora.{engine}.{fn} takes the factor object returned by "
            f"velmora.{engine}.factor, got {type(f).__name__}"
        )
    if f.engine != engine:
        raise TypeError(
            f"{prefix}: velmora.{engine}.{fn} got a {f.engine} factor (from velmora.{f.engine}.factor); "
            f"it needs one from velmora.{engine}.factor"
        )
    if f.pid != os.getpid():
        raise ValueError(
            f"{prefix}: this factor was made in process {f.pid} and is used in process {os.getpid()}; "
            f"a factorization lives in the process that made it. Factorize again in this process."
        )
    shape = np.shape(f.token)
    word, words = token_layout(f.dtype)
    if len(shape) not in ranks or shape[-1:] != (words,):
        want = " or ".join({1: f"{word}[{words}]", 2: f"{word}[batch, {words}]"}[r] for r in ranks)
        raise ValueError(f"{prefix}: velmora.{engine}.{fn} needs a factor token of shape {want}, got {shape}")
    return f
