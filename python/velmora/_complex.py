"""Jit-able calls of the complex handlers of velmora._native (complex LU
through KLU, complex Hermitian positive definite Cholesky through CHOLMOD).

The public functions of :mod:`velmora.lu` and :mod:`velmora.cholesky` take
complex values through the shared layer (derivatives, vmap onto the batched
handlers); these are the raw calls beneath them: no derivatives, and vmap
runs the single-matrix calls one by one (the ``*_batched`` functions are the
batched handlers). Values are complex128, or complex64 for complex64 and
float32 inputs (computed in double, answers rounded once to complex64);
other real and integer inputs are widened, never narrowed.

Coordinates follow the real functions: ``Ai``/``Aj`` int32 (or wider integers
that fit), any order, duplicates summed. The Cholesky functions read the
upper triangle only (an entry (i, j) with i <= j stands for A[i, j] and
A[j, i] = conj(A[i, j])); the imaginary part of a diagonal entry is ignored,
as LAPACK's zpotrf ignores it.
"""

from __future__ import annotations

from typing import Any

import jax
import jax.numpy as jnp

from . import _args, _ffi

Array = jax.Array

_TRANS = {"N": 0, "T": 1, "H": 2}


def _c128(shape) -> jax.ShapeDtypeStruct:
    return jax.ShapeDtypeStruct(tuple(shape), jnp.complex128)


def _complex_values(x: Any, what: str) -> Array:
    """Complex values of the inputs' precision: complex64 stays, float32
    becomes complex64, other floating and integer inputs complex128 (or
    complex64 without JAX's 64-bit mode)."""
    arr = jnp.asarray(x)
    return _ffi.as_values(arr, what, _args.complex_of(_args.value_dtype(arr, what)))


def _system(Ax: Any, b: Any) -> tuple[Array, Array]:
    """Ax and b as complex values of one precision (32-bit only when both are)."""
    Ax, b = _complex_values(Ax, "Ax"), _complex_values(b, "b")
    dtype = _args.common_dtype(Ax.dtype, b.dtype)
    return Ax.astype(dtype), b.astype(dtype)


def _trans_code(trans: str) -> int:
    try:
        return _TRANS[trans]
    except KeyError:
        raise ValueError(f"velmora: trans must be 'N', 'T' or 'H', not {trans!r}") from None


def _coordinates(Ai: Any, Aj: Any, n: int | None) -> tuple[Array, Array]:
    return _ffi.as_indices(Ai, "Ai", n), _ffi.as_indices(Aj, "Aj", n)


# --- complex LU -------------------------------------------------------------


def lu_solve(Ai: Any, Aj: Any, Ax: Any, b: Any, trans: str = "N") -> Array:
    """Solve A x = b (``trans='N'``), A.T x = b ('T') or A^H x = b ('H').

    Ai, Aj: (nnz,) int; Ax: (nnz,) complex; b: (n,) or (n, k) complex.
    Returns x, complex128, shaped like b.
    """
    Ax, b = _system(Ax, b)
    Ai, Aj = _coordinates(Ai, Aj, b.shape[0] if b.ndim else None)
    return _ffi.call("complex_lu_solve", _c128(b.shape), Ai, Aj, Ax, b,
                     vmap_method="sequential", trans=_trans_code(trans))


def lu_solve_batched(Ai: Any, Aj: Any, Ax: Any, b: Any, trans: str = "N") -> Array:
    """Batched :func:`lu_solve` over one pattern: Ax (batch, nnz); b (batch, n)
    or (batch, n, k). One custom call."""
    Ax, b = _system(Ax, b)
    Ai, Aj = _coordinates(Ai, Aj, b.shape[1] if b.ndim > 1 else None)
    return _ffi.call("complex_lu_solve_batched", _c128(b.shape), Ai, Aj,
                     Ax, b, vmap_method="sequential",
                     trans=_trans_code(trans))


def lu_slogdet(Ai: Any, Aj: Any, Ax: Any, n: int) -> tuple[Array, Array]:
    """(sign, log|det A|) as numpy.linalg.slogdet: sign = det A / |det A|,
    complex128 of modulus 1; log|det A| float64 (scalars)."""
    Ai, Aj = _coordinates(Ai, Aj, n)
    logdet, sign = _ffi.call("complex_lu_logdet", (_ffi.f64((1,)), _c128((1,))), Ai, Aj,
                             _complex_values(Ax, "Ax"), vmap_method="sequential", n=int(n))
    return sign[0], logdet[0]


def lu_factor(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """Factorize once; returns an int64[2] token for :func:`lu_solve_factor`
    (valid until clear_cache)."""
    Ai, Aj = _coordinates(Ai, Aj, n)
    return _ffi.call("complex_lu_factor", _ffi.i64((2,)), Ai, Aj, _complex_values(Ax, "Ax"),
                     has_side_effect=True, vmap_method="sequential", n=int(n))


def lu_solve_factor(token: Any, b: Any, trans: str = "N") -> Array:
    """Solve with a held complex LU factor; b (n,) or (n, k)."""
    b = _complex_values(b, "b")
    return _ffi.call("complex_lu_solve_factor", _c128(b.shape), _ffi.as_token(token), b,
                     vmap_method="sequential", trans=_trans_code(trans))


def lu_slogdet_factor(token: Any) -> tuple[Array, Array]:
    """(sign, log|det A|) of a held complex LU factor."""
    logdet, sign = _ffi.call("complex_lu_logdet_factor", (_ffi.f64((1,)), _c128((1,))),
                             _ffi.as_token(token), vmap_method="sequential")
    return sign[0], logdet[0]


# --- complex Hermitian positive definite Cholesky ------------------------------------


def hpd_solve(Ai: Any, Aj: Any, Ax: Any, b: Any, mode: int = 0) -> Array:
    """Solve with the Cholesky factorization of the Hermitian positive definite
    A (upper triangle read). ``mode`` is CHOLMOD's solve mode (0: A x = b;
    for a complex factor the transposed modes are conjugate transposes).
    b (n,) or (n, k); returns complex128 x shaped like b."""
    Ax, b = _system(Ax, b)
    Ai, Aj = _coordinates(Ai, Aj, b.shape[0] if b.ndim else None)
    return _ffi.call("complex_chol_solve", _c128(b.shape), Ai, Aj, Ax, b,
                     vmap_method="sequential", mode=int(mode))


def hpd_solve_batched(Ai: Any, Aj: Any, Ax: Any, b: Any, mode: int = 0) -> Array:
    """Batched :func:`hpd_solve` over one pattern: Ax (batch, nnz); b (batch, n)
    or (batch, n, k)."""
    Ax, b = _system(Ax, b)
    Ai, Aj = _coordinates(Ai, Aj, b.shape[1] if b.ndim > 1 else None)
    return _ffi.call("complex_chol_solve_batched", _c128(b.shape), Ai, Aj,
                     Ax, b, vmap_method="sequential", mode=int(mode))


def hpd_logdet(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """log det A (real, float64 scalar) of the Hermitian positive definite A."""
    Ai, Aj = _coordinates(Ai, Aj, n)
    out = _ffi.call("complex_chol_logdet", _ffi.f64((1,)), Ai, Aj, _complex_values(Ax, "Ax"),
                    vmap_method="sequential", n=int(n))
    return out[0]


def hpd_factor(Ai: Any, Aj: Any, Ax: Any, n: int) -> Array:
    """Factorize once; returns an int64[2] token for :func:`hpd_solve_factor`."""
    Ai, Aj = _coordinates(Ai, Aj, n)
    return _ffi.call("complex_chol_factor", _ffi.i64((2,)), Ai, Aj, _complex_values(Ax, "Ax"),
                     has_side_effect=True, vmap_method="sequential", n=int(n))


def hpd_solve_factor(token: Any, b: Any, mode: int = 0) -> Array:
    """Solve with a held complex Cholesky factor; b (n,) or (n, k)."""
    b = _complex_values(b, "b")
    return _ffi.call("complex_chol_solve_factor", _c128(b.shape), _ffi.as_token(token), b,
                     vmap_method="sequential", mode=int(mode))


def hpd_logdet_factor(token: Any) -> Array:
    """log det A of a held complex Cholesky factor (float64 scalar)."""
    out = _ffi.call("complex_chol_logdet_factor", _ffi.f64((1,)), _ffi.as_token(token),
                    vmap_method="sequential")
    return out[0]


__all__ = [
    "lu_solve",
    "lu_solve_batched",
    "lu_slogdet",
    "lu_factor",
    "lu_solve_factor",
    "lu_slogdet_factor",
    "hpd_solve",
    "hpd_solve_batched",
    "hpd_logdet",
    "hpd_factor",
    "hpd_solve_factor",
    "hpd_logdet_factor",
]
