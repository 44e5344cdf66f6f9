"""Registration of the native handlers with XLA and the shared call helpers."""

from __future__ import annotations

from typing import Any, Sequence

import jax
import jax.numpy as jnp
import numpy as np
from jax.sharding import ManualAxisType, NamedSharding, PartitionSpec

import velmora_cpp

from . import _native

#: velmora_cpp's handlers in its own order, from the native handler table
#: (``_native.HANDLERS`` names both modules' rows).
HANDLERS: tuple[str, ...] = _native.HANDLERS["velmora_cpp"]

#: Handler name -> the module that provides it, once registered.
_registered: dict[str, str] = {}


def target_name(handler: str) -> str:
    """The XLA custom-call target name under which ``handler`` is registered."""
    return "velmora_" + handler


def _getters(module: Any, suffix: str) -> dict[str, Any]:
    """Handler name -> capsule getter, for every function of ``module`` named
    ``<handler><suffix>``, in the module's own order."""
    return {
        name[: -len(suffix)]: getter
        for name, getter in vars(module).items()
        if name.endswith(suffix) and callable(getter)
    }


def register() -> None:
    """Register every handler both native modules provide (idempotent).

    velmora_cpp's handlers are its ``<name>_f64_capsule`` functions,
    velmora._native's its ``<name>_capsule`` functions; each is registered
    with XLA as ``"velmora_" + name``.
    """
    if _registered:
        return
    # The native handler table names every handler of both modules; each
    # module must provide its rows (a module built from other sources than
    # the package's fails here, naming what it lacks).
    for module, suffix in ((velmora_cpp, "_f64_capsule"), (_native, "_capsule")):
        getters = _getters(module, suffix)
        wanted = _native.HANDLERS[module.__name__]
        missing = [name for name in wanted if name not in getters]
        if missing:
            raise ImportError(
                f"velmora: {module.__name__} ({module.__file__}) lacks the handler(s) "
                f"{', '.join(missing)}; rebuild and reinstall velmora"
            )
        for name in wanted:
            if name in _registered:
                raise ImportError(f"velmora: handler {name} defined by both native modules")
            jax.ffi.register_ffi_target(target_name(name), getters[name](), platform="cpu")
            _registered[name] = module.__name__


def native_handlers() -> tuple[str, ...]:
    """Names of the handlers velmora._native provides, in its own order."""
    return tuple(name for name, module in _registered.items() if module != velmora_cpp.__name__)


def require_handler(handler: str) -> None:
    """Raise an ImportError naming ``handler`` when no native module provides it
    (an extension module built from older sources)."""
    if handler not in _registered:
        raise ImportError(
            f"velmora: no native handler {handler!r}: the installed velmora_cpp and "
            f"velmora._native do not provide it; rebuild and reinstall velmora"
        )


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
    if target.kind == "c" and arr.dtype.kind in "fbiuc" and arr.dtype.itemsize <= target.itemsize:
        # Real values and complex64 widen to complex128 without loss.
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


def as_values(x: Any, what: str, dtype: Any = jnp.float64) -> jax.Array:
    """Values of ``dtype`` (float64 or complex128); narrower and real inputs
    are widened, never downcast."""
    require_x64()
    return _lossless(x, dtype, what)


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
    require_handler(handler)
    attrs = {}
    for key, value in attributes.items():
        if isinstance(value, (list, tuple, np.ndarray)):
            attrs[key] = np.asarray(value, dtype=np.int64)
        else:
            attrs[key] = np.int64(value)
    fn = jax.ffi.ffi_call(
        target_name(handler), _varying_like(results, operands), has_side_effect=has_side_effect,
        vmap_method=vmap_method,
    )
    return fn(*operands, **attrs)


def _varying_like(results: Any, operands: Sequence[Any]) -> Any:
    """``results`` typed as varying over every manual mesh axis (inside
    ``jax.shard_map``) that any operand varies over: each result depends on
    all operands, and ffi_call takes the results' types as given."""
    varying = frozenset().union(*(jax.typeof(x).manual_axis_type.varying for x in operands))
    if not varying:
        return results
    mat = ManualAxisType(varying=varying)
    sharding = NamedSharding(jax.sharding.get_abstract_mesh(), PartitionSpec())

    def tag(r: Any) -> Any:
        return jax.ShapeDtypeStruct(r.shape, r.dtype, sharding=sharding, manual_axis_type=mat)

    return tag(results) if isinstance(results, jax.ShapeDtypeStruct) else type(results)(map(tag, results))


def f64(shape: Sequence[int]) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), jnp.float64)


def c128(shape: Sequence[int]) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), jnp.complex128)


def i64(shape: Sequence[int]) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), jnp.int64)
