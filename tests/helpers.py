"""Helpers shared by the test files: one backward-error check, one raw
custom call, exact failure messages, and a count of custom calls."""

from __future__ import annotations

import contextlib
import re

import jax
import numpy as np
import pytest
from jax.errors import JaxRuntimeError

from velmora import _ffi

EPS = np.finfo(np.float64).eps
#: A backward stable solve in float64 stays well below this on every test
#: matrix, whatever its condition.
BACKWARD_TOL = 1e3 * EPS


def backward_error(A, x, b) -> float:
    """max over columns of ||b - A x|| / (||A|| ||x|| + ||b||), infinity
    norms; ``A`` dense or scipy.sparse, x and b of shape (n,) or (n, k)."""
    n = A.shape[0]
    x2, b2 = np.asarray(x).reshape(n, -1), np.asarray(b).reshape(n, -1)
    if b2.size == 0:
        return 0.0
    r = np.abs(b2 - np.asarray(A @ x2)).max(axis=0)
    norm_a = float(np.asarray(abs(A).sum(axis=1)).max(initial=0.0))
    scale = norm_a * np.abs(x2).max(axis=0) + np.abs(b2).max(axis=0)
    return float(np.max(np.where(scale > 0, r / np.where(scale > 0, scale, 1.0), r)))


def assert_solves(A, x, b) -> None:
    """x solves A x = b to working precision (backward error, not forward)."""
    assert np.shape(x) == np.shape(b)
    error = backward_error(A, x, b)
    assert error < BACKWARD_TOL, f"backward error {error:.2e}"


def _attribute(value):
    if isinstance(value, bool) or not isinstance(value, (int, list, tuple)):
        return value  # already typed (np.int32, np.int64, arrays ...)
    if isinstance(value, int):
        return np.int64(value)
    return np.asarray(value, dtype=np.int64)


def raw(handler: str, results, *operands, has_side_effect: bool = True, **attributes):
    """One jitted custom call of ``handler`` with exactly these operands,
    results and attributes (Python ints go as int64), waited for.

    Marked as having a side effect by default so that XLA runs it even when
    every result is empty (it drops such calls otherwise). The velmora
    wrappers are bypassed, so malformed calls reach the handler unchanged.
    """
    attrs = {k: _attribute(v) for k, v in attributes.items()}
    call = jax.ffi.ffi_call(_ffi.target_name(handler), results, has_side_effect=has_side_effect)
    return jax.block_until_ready(jax.jit(lambda *ops: call(*ops, **attrs))(*operands))


@contextlib.contextmanager
def ffi_error(kind: str, message):
    """The custom call fails with exactly this error code and message (a
    compiled pattern must match the whole message)."""
    with pytest.raises(JaxRuntimeError) as info:
        yield
    text = str(info.value)
    if isinstance(message, re.Pattern):
        assert text.startswith(f"{kind}: ") and message.fullmatch(text[len(kind) + 2:]), text
    else:
        assert text == f"{kind}: {message}"


@contextlib.contextmanager
def ffi_error_prefix(kind: str, prefix: str):
    with pytest.raises(JaxRuntimeError) as info:
        yield
    assert str(info.value).startswith(f"{kind}: {prefix}"), str(info.value)


@contextlib.contextmanager
def decoding_error():
    """Refused by the binding before the body runs: the text is the XLA FFI
    headers', never one of the bodies' "velmora: ..." messages."""
    with pytest.raises(JaxRuntimeError) as info:
        yield
    text = str(info.value)
    assert text.startswith("INVALID_ARGUMENT: "), text
    assert "velmora" not in text


def custom_calls(fn, *args, **kwargs) -> list[str]:
    """The custom-call targets in the lowered program of ``jax.jit(fn)``."""
    return re.findall(r"custom_call @(\w+)", jax.jit(fn, **kwargs).lower(*args).as_text())
