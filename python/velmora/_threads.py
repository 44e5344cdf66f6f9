"""How many threads velmora's parallel batches use."""

from __future__ import annotations

import operator

from . import _native


def set_threads(k: int | None = None) -> None:
    """Set how many threads a batch (``jax.vmap`` over a factorization, the
    ``*_batched`` functions) may spread its elements over.

    Args:
      k: a thread count >= 1, or ``None`` for the default: the cores this
        process may use (its CPU affinity mask and any cgroup CPU quota, not
        the machine's core count).

    ``set_threads(1)`` makes every batch run its elements one after another
    on the calling thread. The answers do not depend on the setting: each
    element of a batch is computed alone, by the same arithmetic, whichever
    thread runs it.
    """
    if k is None:
        _native.set_threads(0)
        return
    if isinstance(k, bool):
        raise TypeError(f"velmora: set_threads needs an int or None, got {k!r}")
    try:
        n = operator.index(k)
    except TypeError:
        raise TypeError(f"velmora: set_threads needs an int or None, got {type(k).__name__}") from None
    if not 1 <= n <= 4096:
        raise ValueError(f"velmora: set_threads needs 1 <= k <= 4096 (or None for the default), got {n}")
    _native.set_threads(n)


def threads() -> int:
    """The number of threads a batch may use now (see :func:`set_threads`)."""
    return int(_native.threads())
