"""The held distributed factorization."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import jax


@jax.tree_util.register_dataclass
@dataclass(frozen=True)
class DistributedFactor:
    """A factorization held by every process (MUMPS's distributed factors),
    from :func:`velmora.distributed.cholesky.factor` or
    :func:`velmora.distributed.lu.factor`.

    Attributes:
      token: int64[2], the same on every process; it names the factorization
        in the engine. It passes through :func:`jax.jit` like any array.
      n: the order of the matrix.
      dtype: float64 or complex128.
      cholesky: whether it is a Cholesky (True) or LU (False) factorization.
    """

    token: Any
    n: int = field(metadata={"static": True})  # type: ignore[misc]
    dtype: Any = field(metadata={"static": True})  # type: ignore[misc]
    cholesky: bool = field(metadata={"static": True})  # type: ignore[misc]
