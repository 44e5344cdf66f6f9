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

#: Handler name -> (token arguments, token results) of its narrow variant,
#: as bit masks (bit i: argument or result i holds factor tokens).
_narrow_roles: dict[str, tuple[int, int]] = {}

#: Suffix of a handler's narrow variant: float32 / complex64 values and
#: int32[..., 4] tokens, computed by the same double handler (each value
#: converted once on the way in and rounded once on the way out).
NARROW_SUFFIX = "_f32"

#: A double handler's result dtype -> the narrow variant's.
_NARROWED = {
    np.dtype(np.float64): np.dtype(np.float32),
    np.dtype(np.complex128): np.dtype(np.complex64),
    np.dtype(np.int64): np.dtype(np.int32),
}

#: A 32-bit value dtype -> the double one, for calls that mix precisions.
_WIDENED = {np.dtype(np.float32): np.dtype(np.float64), np.dtype(np.complex64): np.dtype(np.complex128)}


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
    velmora._native's its ``<name>_capsule`` functions (the narrow variants
    among them named ``<name>_f32``); each is registered with XLA as
    ``"velmora_" + name``.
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
    # Every handler's narrow variant, from velmora._native.
    _narrow_roles.update(_native.narrow_roles())
    for name in _narrow_roles:
        narrow = name + NARROW_SUFFIX
        jax.ffi.register_ffi_target(target_name(narrow), getattr(_native, narrow + "_capsule")(), platform="cpu")
        _registered[narrow] = _native.__name__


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


def _lossless(x: Any, dtype: Any, what: str, bound: int | None = None) -> jax.Array:
    target = np.dtype(dtype)
    if isinstance(x, jax.Array):
        arr = x
    elif target.kind == "i":
        # Host integers are checked as they are: without 64-bit mode
        # jnp.asarray would first wrap int64 data that does not fit int32.
        arr = np.asarray(x)
    else:
        # Host values take JAX's own dtype (32-bit without 64-bit mode);
        # host integers become values as they are, before any wrapping.
        host = np.asarray(x)
        arr = jnp.asarray(host.astype(target) if host.dtype.kind in "biu" else host)
    if arr.dtype == target:
        return jnp.asarray(arr)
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
    """Values of ``dtype`` (a handler dtype); narrower and real inputs are
    widened, never downcast."""
    return _lossless(x, dtype, what)


def token_shape(dtype: Any) -> int:
    """The last axis of a token of ``dtype`` (2 words of int64, 4 of int32)."""
    return 16 // np.dtype(dtype).itemsize


def as_token(x: Any, what: str = "token") -> jax.Array:
    """A token as it was made: int64[..., 2] or int32[..., 4]."""
    arr = jnp.asarray(x)
    if arr.dtype in (np.int64, np.int32) and arr.ndim and arr.shape[-1] == token_shape(arr.dtype):
        return arr
    raise TypeError(f"velmora: {what} must be int64[..., 2] or int32[..., 4], got {arr.dtype}{list(arr.shape)}")


def is_narrow(dtype: Any) -> bool:
    """Values of ``dtype`` go to the narrow variants (float32, complex64)."""
    return np.dtype(dtype) in (np.float32, np.complex64)


def _wide_token(token: jax.Array) -> jax.Array:
    """An int32[..., 4] token as the int64[..., 2] it stands for (the same
    bytes; only with JAX's 64-bit mode on, where int64 arrays exist)."""
    return jax.lax.bitcast_convert_type(token.reshape(token.shape[:-1] + (2, 2)), jnp.int64)


def _narrow_call(handler: str, results: Any, operands: tuple) -> tuple[str, Any, tuple]:
    """The target, result types and operands of a call: its narrow variant
    when its values (or, for a call on tokens alone, its tokens) are 32-bit.

    Callers declare results as the double handler returns them (float64,
    complex128, int64 statuses, int64[..., 2] tokens); for the narrow variant
    each becomes its 32-bit counterpart, a token int32[..., 4]. A call that
    mixes 32-bit and 64-bit values (64-bit mode) is a double call, as JAX
    promotes float32 with float64 to float64: its 32-bit values and results
    are widened, and an int32[..., 4] token (a float32 factor solving float64
    right-hand sides) is passed as the int64[..., 2] it stands for.
    """
    token_args, token_rets = _narrow_roles.get(handler, (0, 0))
    dtypes = [np.dtype(x.dtype) for x in operands]
    values = [d for d in dtypes if d.kind in "fc"]
    if values:
        narrow = all(map(is_narrow, values))
    else:
        narrow = bool(dtypes) and all(d == np.int32 for d in dtypes)
    if not narrow:
        def widened(i: int, x: jax.Array) -> jax.Array:
            if (token_args >> i) & 1 and x.dtype == np.int32:
                return _wide_token(x)
            return x.astype(_WIDENED[x.dtype]) if x.dtype in _WIDENED else x

        def wide_result(r: jax.ShapeDtypeStruct) -> jax.ShapeDtypeStruct:
            dtype = np.dtype(r.dtype)
            return jax.ShapeDtypeStruct(r.shape, _WIDENED.get(dtype, dtype))

        operands = tuple(widened(i, x) for i, x in enumerate(operands))
        results = wide_result(results) if isinstance(results, jax.ShapeDtypeStruct) else \
            type(results)(map(wide_result, results))
        return target_name(handler), results, operands
    tokens = token_rets

    def narrowed(i: int, r: jax.ShapeDtypeStruct) -> jax.ShapeDtypeStruct:
        dtype = np.dtype(r.dtype)
        shape = tuple(r.shape)
        if (tokens >> i) & 1:
            shape = shape[:-1] + (4,)
        return jax.ShapeDtypeStruct(shape, _NARROWED.get(dtype, dtype))

    if isinstance(results, jax.ShapeDtypeStruct):
        out = narrowed(0, results)
    else:
        out = type(results)(narrowed(i, r) for i, r in enumerate(results))
    return target_name(handler + NARROW_SUFFIX), out, operands


def call(
    handler: str,
    results: Any,
    *operands: Any,
    has_side_effect: bool = False,
    vmap_method: str | None = None,
    **attributes: Any,
) -> Any:
    """One custom call of ``handler``; integer attributes are sent as int64.

    ``results`` are declared as the double handler returns them; a call on
    float32 / complex64 values goes to the handler's narrow variant, with
    32-bit results (see :func:`_narrow_call`). Calls without a batched
    handler of their own pass ``vmap_method = "sequential"`` so that vmap
    loops over them correctly.
    """
    require_handler(handler)
    operands = tuple(jnp.asarray(x) for x in operands)
    target, results, operands = _narrow_call(handler, results, operands)
    attrs = {}
    for key, value in attributes.items():
        if isinstance(value, (list, tuple, np.ndarray)):
            attrs[key] = np.asarray(value, dtype=np.int64)
        else:
            attrs[key] = np.int64(value)
    fn = jax.ffi.ffi_call(
        target, _varying_like(results, operands), has_side_effect=has_side_effect,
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
