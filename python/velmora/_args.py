"""Argument conversion shared by both engines: every input is converted
losslessly or refused with a message, never guessed.

Also the binder of the two calling forms, ``f(Ai, Aj, Ax, ...)`` and
``f(A, ...)`` with a sparse matrix object in place of the coordinates.
"""

from __future__ import annotations

import inspect
import operator
from typing import Any, Sequence

import jax
import jax.numpy as jnp
import numpy as np

from . import _ffi
from ._matrix import densify, is_sparse_matrix

#: Value dtypes the handlers take: double precision, real and complex,
#: and their 32-bit counterparts, computed in double all the same (the
#: handlers' narrow variants convert each value once on the way in and
#: round each answer once on the way out). An answer has the dtype of the
#: values it comes from: float32 in, float32 out.
VALUE_DTYPES = tuple(map(np.dtype, (np.float64, np.complex128, np.float32, np.complex64)))
REAL, COMPLEX, NARROW_REAL, NARROW_COMPLEX = VALUE_DTYPES


def is_complex(dtype: Any) -> bool:
    return np.dtype(dtype).kind == "c"


def is_narrow(dtype: Any) -> bool:
    """float32 or complex64: values the handlers' narrow variants take."""
    return np.dtype(dtype) in (NARROW_REAL, NARROW_COMPLEX)


def handler_dtype(complex_: bool, narrow: bool) -> np.dtype:
    return (NARROW_COMPLEX if complex_ else NARROW_REAL) if narrow else (COMPLEX if complex_ else REAL)


def real_of(dtype: Any) -> np.dtype:
    """The real dtype of the same precision (of a log-determinant, a backward error)."""
    return handler_dtype(False, is_narrow(dtype))


def complex_of(dtype: Any) -> np.dtype:
    """The complex dtype of the same precision."""
    return handler_dtype(True, is_narrow(dtype))


def common_dtype(*dtypes: Any) -> np.dtype:
    """The handler dtype of a system whose parts have these handler dtypes:
    complex as soon as one part is (a real matrix is promoted for a complex
    right-hand side and the other way round), 32-bit only when every part is."""
    return handler_dtype(any(map(is_complex, dtypes)), all(map(is_narrow, dtypes)))


def integer(value: Any, what: str, prefix: str = "velmora") -> int:
    """A static Python integer; floats, bools and strings are refused."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{prefix}: {what} must be an integer, got the boolean {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{prefix}: {what} must be an integer, got {value!r}") from None


def flag(value: Any, what: str, prefix: str = "velmora") -> bool:
    """A static boolean: only True and False (NumPy's included) are accepted."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    raise TypeError(f"{prefix}: {what} must be True or False, got {value!r}")


def value_dtype(x: Any, what: str, prefix: str = "velmora") -> np.dtype:
    """The handler dtype for values ``x``: their own for float32, float64,
    complex64 and complex128; float16 becomes float32, integers
    and booleans JAX's default float (float64 in 64-bit mode, else
    float32). Without 64-bit mode, 64-bit host data counts as the 32-bit
    data JAX makes of it. What cannot become a handler dtype is refused later."""
    dtype = getattr(x, "dtype", None)
    dtype = np.dtype(np.asarray(x).dtype if dtype is None else dtype)
    if dtype.kind not in "fc":
        return np.dtype(jax.dtypes.canonicalize_dtype(float))
    dtype = np.dtype(jax.dtypes.canonicalize_dtype(dtype))
    return handler_dtype(dtype.kind == "c", dtype.itemsize <= (8 if dtype.kind == "c" else 4))


def values(x: Any, what: str, prefix: str = "velmora", dtype: Any = None) -> jax.Array:
    """Values as a handler dtype: their own (see :func:`value_dtype`) or,
    given, the common dtype of theirs and ``dtype`` (real values become
    complex, 32-bit values 64-bit; complex never becomes real, nothing is
    narrowed)."""
    x = densify(x)
    own = value_dtype(x, what, prefix)
    dtype = own if dtype is None else common_dtype(own, dtype)
    return _ffi.as_values(x, what, dtype)


def rhs(b: Any, ranks: Sequence[int], what: str = "b", prefix: str = "velmora", dtype: Any = None) -> jax.Array:
    """A dense right-hand side (a sparse one is densified) of one of ``ranks``."""
    b = values(b, what, prefix, dtype)
    if b.ndim not in ranks:
        want = " or ".join(map(str, ranks))
        raise ValueError(f"{prefix}: {what} must have rank {want}, got shape {b.shape}")
    return b


def rows(b: jax.Array, n: int, axis: int, what: str, prefix: str) -> None:
    """``b`` has ``n`` rows along ``axis`` (the matrix order)."""
    if b.shape[axis] != n:
        raise ValueError(
            f"{prefix}: {what} has {b.shape[axis]} rows but the matrix is {n} x {n} "
            f"(shape of {what}: {b.shape})"
        )


def indices_within(Ai: Any, Aj: Any, n: int, prefix: str = "velmora") -> tuple[jax.Array, jax.Array, Any]:
    """int32 coordinates of an order-``n`` matrix for work done in JAX
    itself, which would read an index outside 0..n-1 as another entry (a
    scatter drops it, a gather clamps it, a negative one counts from the end)
    where the engines refuse it.

    Concrete indices are checked here and refused as the engines refuse them
    (ValueError, the engines' message). Traced ones cannot be inspected when
    the call is traced, so with them comes a traced boolean, true when every
    index is within range, for the caller to poison its answer with (None
    when the indices were checked here).
    """
    # Checked before conversion: under jit even a constant becomes a tracer
    # once JAX has converted it.
    traced = isinstance(Ai, jax.core.Tracer) or isinstance(Aj, jax.core.Tracer)
    Ai32 = _ffi.as_indices(Ai, "Ai", n).reshape(-1)
    Aj32 = _ffi.as_indices(Aj, "Aj", n).reshape(-1)
    if traced:
        return Ai32, Aj32, jnp.all((Ai32 >= 0) & (Ai32 < n) & (Aj32 >= 0) & (Aj32 < n))
    for what, idx in (("Ai", Ai), ("Aj", Aj)):
        idx = np.asarray(idx).reshape(-1)
        bad = np.flatnonzero((idx < 0) | (idx >= n))
        if bad.size:
            k = int(bad[0])
            raise ValueError(
                f"{prefix}: COO index out of range for matrix dimension {n} ({what}[{k}] = {int(idx[k])})"
            )
    return Ai32, Aj32, None


def poisoned(y: jax.Array, within: Any) -> jax.Array:
    """``y``, or NaN everywhere when traced indices were out of range
    (``within`` from :func:`indices_within`)."""
    return y if within is None else jnp.where(within, y, jnp.nan)


def cholesky_mode(mode: Any) -> int:
    """CHOLMOD's solve mode, an integer 0 to 8."""
    mode = integer(mode, "mode")
    if not 0 <= mode <= 8:
        raise ValueError(f"velmora: invalid solve mode {mode} (expected 0 to 8)")
    return mode


def lu_trans(trans: Any) -> int:
    """KLU's solve: 0 for A, 1 for A.T, 2 for A^H; False/True or scipy's 'N', 'T', 'H'.

    'H' (conjugate transpose) solves as 'T' with real values.
    """
    if isinstance(trans, (bool, np.bool_)):
        return int(trans)
    if isinstance(trans, str) and trans in ("N", "T", "H"):
        return "NTH".index(trans)
    raise TypeError(f"velmora(klu): trans must be False, True, 'N', 'T' or 'H', got {trans!r}")


class Forms:
    """The two calling forms of a function that takes a matrix.

    ``coords`` names the coordinate form's positional parameters after
    ``Ai, Aj, Ax``; ``matrix`` those after ``A``; ``options`` are the
    keyword-only parameters with their defaults, common to both (one named
    in ``coords`` too is positional and required there, e.g. the order
    ``n``, which a matrix object states itself).

    The public function declares both forms in one signature: the
    coordinate form's parameters in order, each defaulting to None, then
    ``A`` and the options by keyword. A matrix object passed first lands in
    ``Ai`` and the arguments after it in the next parameters, so
    :meth:`bind` gives those values back the positions they were passed in
    and binds them to the form they belong to: ``f(A, b)``, ``f(A, b=b)``,
    ``f(A=A, b=b)`` and ``f(Ai=..., Aj=..., Ax=..., b=...)`` work alike, and
    a call that fits neither form is refused with both forms in the message.
    """

    def __init__(self, fn: str, coords: Sequence[str], matrix: Sequence[str], options: dict):
        self.fn = fn
        kind = inspect.Parameter.POSITIONAL_OR_KEYWORD

        def sig(names):
            opts = [inspect.Parameter(k, inspect.Parameter.KEYWORD_ONLY, default=v)
                    for k, v in options.items() if k not in names]
            return inspect.Signature([inspect.Parameter(p, kind) for p in names] + opts)

        self.positions = ("Ai", "Aj", "Ax", *coords)
        self.coords = sig(self.positions)
        self.matrix = sig(["A", *matrix])

    def bind(self, given: dict) -> tuple[bool, dict]:
        """(matrix form?, arguments by name with defaults applied) of a call
        whose parameters had the values ``given`` (by name; None for a
        positional parameter not passed, as the public signature declares)."""
        slots = [given[p] for p in self.positions]
        k = next((i for i, v in enumerate(slots) if v is None), len(slots))
        args = tuple(slots[:k])
        kwargs = {p: v for p, v in zip(self.positions[k:], slots[k:]) if v is not None}
        kwargs.update((p, v) for p, v in given.items() if p not in self.positions and (p != "A" or v is not None))
        matrix_form = "A" in kwargs or (bool(args) and is_sparse_matrix(args[0]))
        sig = self.matrix if matrix_form else self.coords
        try:
            bound = sig.bind(*args, **kwargs)
        except TypeError as e:
            raise TypeError(
                f"velmora: {e} (call as {self.fn}{self.coords} or, with a sparse matrix, {self.fn}{self.matrix})"
            ) from None
        bound.apply_defaults()
        return matrix_form, dict(bound.arguments)


def static_order(n: Any, prefix: str) -> int:
    n = integer(n, "n", prefix)
    if n < 0:
        raise ValueError(f"{prefix}: matrix order n must be >= 0, got {n}")
    return n

