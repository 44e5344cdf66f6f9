"""Cache capacities for long-running processes."""

from __future__ import annotations

import operator

from . import _native

#: The held-factor limit each engine has once velmora is imported, per kind
#: (real and complex apart): enough for the factors a program uses at once,
#: few enough that a loop that factorizes at every step (a time stepper, an
#: optimiser) keeps its memory flat.
DEFAULT_HELD_FACTORS: int = int(_native.DEFAULT_HELD_FACTORS)


def _capacity(value: int | None, what: str) -> int:
    if value is None:
        return 0  # the native encoding of "unbounded"
    if isinstance(value, bool):
        raise TypeError(f"velmora: {what} must be an int or None, got {value!r}")
    try:
        k = operator.index(value)
    except TypeError:
        raise TypeError(f"velmora: {what} must be an int or None, got {type(value).__name__}") from None
    if not 1 <= k < 2**64:
        raise ValueError(f"velmora: {what} must be at least 1 (or None for no limit), got {k}")
    return k


def set_cache_limits(*, patterns: int | None = None, held_factors: int | None = DEFAULT_HELD_FACTORS) -> None:
    """Bound what each engine (Cholesky and LU, separately) keeps between calls.

    Args:
      patterns: most sparsity patterns each engine keeps cached, or ``None``
        (the default) for no limit. Beyond it the least recently used
        patterns are released, except one a running call is using and one
        that still backs held factors; a released pattern is simply analysed
        again when it comes back.
      held_factors: most factors (``factor`` tokens) each engine keeps of
        each kind (real and complex apart); the default is
        :data:`DEFAULT_HELD_FACTORS` (128), the limit in force when the
        process starts; ``None`` lifts it. Beyond it the oldest are released
        and their tokens then fail with "stale factor token", as after
        :func:`velmora.clear_cache`.

    The limits apply at once (releasing what is already beyond them) and to
    every later call. ``set_cache_limits()`` restores the initial state (no
    pattern limit, the default held-factor limit);
    ``set_cache_limits(held_factors=None)`` lifts both limits, and the
    engines then behave as without limits.
    """
    _native.set_cache_limits(_capacity(patterns, "patterns"), _capacity(held_factors, "held_factors"))


def cache_limits() -> dict[str, int | None]:
    """The limits in force: ``{"patterns": ..., "held_factors": ...}``, ``None`` = no limit."""
    patterns, held = _native.cache_limits()
    return {"patterns": patterns or None, "held_factors": held or None}
