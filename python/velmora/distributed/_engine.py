"""What the distributed Cholesky and LU functions share: the argument forms,
the calls, and the derivatives of solve."""

from __future__ import annotations

from typing import Any

import jax
import jax.numpy as jnp
import numpy as np

from .. import _ffi
from ._call import call
from ._factor import DistributedFactor

#: trans names -> MUMPS's solve (0 A, 1 A^T, 2 A^H).
TRANS = {"N": 0, "T": 1, "H": 2}


def trans_code(trans: str) -> int:
    try:
        return TRANS[trans]
    except (KeyError, TypeError):
        raise ValueError(f"velmora(distributed): trans must be 'N', 'T' or 'H', got {trans!r}") from None


def _is_matrix(x: Any) -> bool:
    try:
        import scipy.sparse as sp

        if sp.issparse(x):
            return True
    except ImportError:  # pragma: no cover
        pass
    from jax.experimental import sparse as jsparse

    return isinstance(x, (jsparse.BCOO, jsparse.BCSR))


def _block_coordinates(A: Any) -> tuple[Any, Any, Any, int, int]:
    """Ai (local rows), Aj, Ax, block_rows, n of this process's block of rows."""
    from jax.experimental import sparse as jsparse

    rows, n = A.shape
    if isinstance(A, jsparse.BCSR):
        A = A.to_bcoo()
    if isinstance(A, jsparse.BCOO):
        return A.indices[:, 0], A.indices[:, 1], A.data, rows, n
    coo = A.tocoo()
    return coo.row, coo.col, coo.data, rows, n


class Matrix:
    """One process's entries, as the handlers take them."""

    def __init__(self, Ai: Any, Aj: Any, Ax: Any, n: int | None, block_rows: int, complex_ok: bool = True):
        ax = jnp.asarray(Ax)
        self.dtype = jnp.complex128 if jnp.iscomplexobj(ax) else jnp.float64
        self.Ai = _ffi.as_indices(Ai, "Ai")
        self.Aj = _ffi.as_indices(Aj, "Aj")
        self.Ax = _ffi.as_values(ax, "Ax", self.dtype)
        self.n = -1 if n is None else int(n)
        self.block_rows = block_rows

    def prefix(self) -> str:
        return "complex_" if self.dtype == jnp.complex128 else ""


def matrix_args(name: str, args: tuple, kwargs: dict, extra: tuple[str, ...]) -> tuple[Matrix, list[Any]]:
    """Split ``(Ai, Aj, Ax, *extra)`` or ``(A, *extra)``; ``n`` keyword for
    coordinates."""
    n = kwargs.pop("n", None)
    if args and _is_matrix(args[0]):
        A, rest = args[0], list(args[1:])
        Ai, Aj, Ax, rows, ncols = _block_coordinates(A)
        if n is not None and n != ncols:
            raise ValueError(f"velmora(distributed): n={n} but the block has {ncols} columns")
        m = Matrix(Ai, Aj, Ax, ncols, rows)
    else:
        if len(args) < 3:
            raise TypeError(f"{name}() takes (Ai, Aj, Ax, ...) or (A, ...)")
        m, rest = Matrix(args[0], args[1], args[2], n, -1), list(args[3:])
    for key in extra[len(rest):]:
        if key not in kwargs:
            raise TypeError(f"{name}() missing argument {key!r}")
        rest.append(kwargs.pop(key))
    if kwargs:
        raise TypeError(f"{name}() got unexpected keyword arguments {sorted(kwargs)}")
    return m, rest


def rhs(b: Any, dtype: Any) -> jax.Array:
    b = jnp.asarray(b)
    if jnp.iscomplexobj(b) and dtype != jnp.complex128:
        raise TypeError("velmora(distributed): a complex b needs complex matrix values")
    return _ffi.as_values(b, "b", dtype)


def raw_solve(m: Matrix, b: jax.Array, cholesky: bool, trans: int) -> jax.Array:
    (x,) = call(
        m.prefix() + "dist_solve",
        [jax.ShapeDtypeStruct(b.shape, b.dtype)],
        m.Ai, m.Aj, m.Ax, b,
        cholesky=int(cholesky), trans=trans, block_rows=m.block_rows,
    )
    return x


def require_n(m: Matrix, name: str) -> None:
    if m.n < 0:
        raise TypeError(f"velmora(distributed): {name}() with coordinates needs the order n= (keyword)")


def raw_logdet(m: Matrix, cholesky: bool) -> jax.Array:
    """[log|det A|, Re sign, Im sign]."""
    (out,) = call(
        m.prefix() + "dist_logdet",
        [_ffi.f64((3,))],
        m.Ai, m.Aj, m.Ax,
        cholesky=int(cholesky), n=m.n, block_rows=m.block_rows,
    )
    return out


def factor(m: Matrix, cholesky: bool) -> DistributedFactor:
    (token,) = call(
        m.prefix() + "dist_factor",
        [_ffi.i64((2,))],
        m.Ai, m.Aj, m.Ax,
        cholesky=int(cholesky), n=m.n, block_rows=m.block_rows,
    )
    return DistributedFactor(token=token, n=m.n, dtype=m.dtype, cholesky=cholesky)


def solve_factor(f: DistributedFactor, b: Any, trans: int) -> jax.Array:
    if not isinstance(f, DistributedFactor):
        raise TypeError("velmora(distributed): solve_factor needs a DistributedFactor")
    b = rhs(b, f.dtype)
    prefix = "complex_" if f.dtype == jnp.complex128 else ""
    (x,) = call(
        prefix + "dist_solve_factor",
        [jax.ShapeDtypeStruct(b.shape, b.dtype)],
        _ffi.as_token(f.token), b,
        trans=trans,
    )
    return x


def sign_of(out: jax.Array, dtype: Any) -> jax.Array:
    if dtype == jnp.complex128:
        return jax.lax.complex(out[1], out[2])
    return out[1]


__all__: list[str] = []
_ = np
