"""Optional cache capacities for long-running processes."""

from __future__ import annotations

import operator

from . import _native


def _capacity(value: int | None, what: str) -> int:
    if value is None:
        return 0  # the native encoding of "unbounded"
    try:
        k = operator.index(value)
    except TypeError:
        raise TypeError(f"velmora: {what} must be an int or None, got {type(value).__name__}") from None
    if not 1 <= k < 2**64:
        raise ValueError(f"velmora: {what} must be at least 1 (or None for no limit), got {k}")
    return k


def set_cache_limits(patterns: int | None = None, held_factors: int | None = None) -> None:
    """Bound what each engine (Cholesky and LU, separately) keeps between calls.

    Args:
      patterns: most sparsity patterns each engine keeps cached, or ``None``
        (the default) for no limit. Beyond it the least recently used
        patterns are released, except one a running call is using and one
        that still backs held factors; a released pattern is simply analysed
        again when it comes back.
      held_factors: most factors (``factor`` tokens) each engine keeps of
        each kind (real and complex apart), or ``None`` for no limit. Beyond it the oldest are released and their
        tokens then fail with "stale factor token", as after
        :func:`velmora.clear_cache`.

    The limits apply at once (releasing what is already beyond them) and to
    every later call. With both ``None`` the engines behave as without
    limits.
    """
    _native.set_cache_limits(_capacity(patterns, "patterns"), _capacity(held_factors, "held_factors"))


def cache_limits() -> dict[str, int | None]:
    """The limits in force: ``{"patterns": ..., "held_factors": ...}``, ``None`` = no limit."""
    patterns, held = _native.cache_limits()
    return {"patterns": patterns or None, "held_factors": held or None}
