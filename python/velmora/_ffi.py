"""Registration of the native handlers with XLA and the shared call helpers."""

from __future__ import annotations

from typing import Any, Sequence

import jax
import jax.numpy as jnp
import numpy as np

import velmora_cpp

#: Handler names, in the module's registration order. Each is registered
#: with XLA as the custom-call target ``"velmora_" + name``.
HANDLERS = (
    "solve",
    "solve_batched",
    "logdet",
    "selinv",
    "updown_solve",
    "factor_solve",
    "factor_solve_batched",
    "factor",
    "solve_factor",
    "solve_factor_batched",
    "logdet_factor",
    "logdet_factor_batched",
    "lu_solve",
    "lu_solve_batched",
    "lu_factor",
    "lu_solve_factor",
    "lu_solve_factor_batched",
    "lu_logdet",
    "lu_logdet_batched",
    "lu_logdet_factor",
    "lu_logdet_factor_batched",
)

_registered = False


def target_name(handler: str) -> str:
    """The XLA custom-call target name under which ``handler`` is registered."""
    return "velmora_" + handler


def register() -> None:
    """Register every handler the native module provides (idempotent)."""
    global _registered
    if _registered:
        return
    for name in HANDLERS:
        getter = getattr(velmora_cpp, name + "_f64_capsule", None)
        if getter is not None:
            jax.ffi.register_ffi_target(target_name(name), getter(), platform="cpu")
    # The extension module's handlers: every function named <handler>_capsule.
    from . import _native

    for name in native_handlers():
        capsule = getattr(_native, name + "_capsule")()
        jax.ffi.register_ffi_target(target_name(name), capsule, platform="cpu")
    _registered = True


def native_handlers() -> tuple[str, ...]:
    """Names of the handlers velmora._native provides, in its own order."""
    from . import _native

    suffix = "_capsule"
    return tuple(n[: -len(suffix)] for n in dir(_native) if n.endswith(suffix))


X64_MESSAGE = (
    "velmora needs JAX's 64-bit mode (float64 values, int64 tokens). Enable it "
    "before creating arrays with jax.config.update('jax_enable_x64', True) or "
    "by setting the environment variable JAX_ENABLE_X64=1."
)


def require_x64() -> None:
    """Raise a clear error when JAX's 64-bit mode is off (never downcast)."""
    if not jax.config.jax_enable_x64:
        raise RuntimeError(X64_MESSAGE)


def _lossless(x: Any, dtype: Any, what: str, bound: int | None = None) -> jax.Array:
    arr = jnp.asarray(x)
    if arr.dtype == dtype:
        return arr
    target = np.dtype(dtype)
    if target.kind == "f" and (arr.dtype.kind in "fbiu") and (
        arr.dtype.kind != "f" or arr.dtype.itemsize <= target.itemsize
    ):
        # float16/32 and integers widen to float64 without loss of meaning.
        return arr.astype(dtype)
    if target.kind == "i" and arr.dtype.kind in "iu":
        if isinstance(arr, jax.core.Tracer):
            if arr.dtype.itemsize <= target.itemsize:
                return arr.astype(dtype)
            if bound is not None and bound <= np.iinfo(target).max:
                # Traced indices cannot be inspected here; map every value
                # outside 0..bound-1 to -1 so that the engine reports it as
                # out of range instead of a wrapped value passing silently.
                ok = (arr >= 0) & (arr < bound)
                return jnp.where(ok, arr, -1).astype(dtype)
            raise TypeError(
                f"velmora: {what} must be {target.name}; got {arr.dtype} inside a traced "
                f"computation, where the conversion cannot be checked for overflow. "
                f"Convert it to {target.name} beforehand."
            )
        host = np.asarray(arr)
        info = np.iinfo(target)
        if host.size and (host.min() < info.min or host.max() > info.max):
            raise TypeError(f"velmora: {what} does not fit in {target.name}")
        return jnp.asarray(host.astype(target))
    raise TypeError(f"velmora: {what} must have dtype {target.name}, got {arr.dtype}")


def as_indices(x: Any, what: str, n: int | None = None) -> jax.Array:
    """int32 coordinate indices; wider integers are narrowed only when they fit.

    With the matrix order ``n`` known, traced wider indices are narrowed too,
    every value outside 0..n-1 becoming -1 (which the engine refuses).
    """
    return _lossless(x, jnp.int32, what, bound=n)


def as_values(x: Any, what: str) -> jax.Array:
    """float64 values; float32 and integer inputs are widened, never downcast."""
    require_x64()
    return _lossless(x, jnp.float64, what)


def as_token(x: Any, what: str = "token") -> jax.Array:
    require_x64()
    return _lossless(x, jnp.int64, what)


def call(
    handler: str,
    results: Any,
    *operands: Any,
    has_side_effect: bool = False,
    vmap_method: str | None = None,
    **attributes: Any,
) -> Any:
    """One custom call of ``handler``; integer attributes are sent as int64.

    Calls without a batched handler of their own pass ``vmap_method =
    "sequential"`` so that vmap loops over them correctly.
    """
    attrs = {}
    for key, value in attributes.items():
        if isinstance(value, (list, tuple, np.ndarray)):
            attrs[key] = np.asarray(value, dtype=np.int64)
        else:
            attrs[key] = np.int64(value)
    fn = jax.ffi.ffi_call(
        target_name(handler), results, has_side_effect=has_side_effect, vmap_method=vmap_method
    )
    return fn(*operands, **attrs)


def f64(shape: Sequence[int]) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), jnp.float64)


def i64(shape: Sequence[int]) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), jnp.int64)
