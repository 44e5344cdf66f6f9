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


def gather(v: jax.Array, idx: jax.Array, local: bool) -> jax.Array:
    """Rows idx of the distributed vector v (each process its block)."""
    prefix = "complex_" if v.dtype == jnp.complex128 else ""
    (out,) = call(prefix + "dist_gather", [jax.ShapeDtypeStruct((idx.shape[0], *v.shape[1:]), v.dtype)],
                  v, idx, local=int(local))
    return out


def scatter(vals: jax.Array, idx: jax.Array, like: jax.Array, local: bool) -> jax.Array:
    """This process's block (like's shape) of the sum of vals at rows idx."""
    prefix = "complex_" if vals.dtype == jnp.complex128 else ""
    (out,) = call(prefix + "dist_scatter", [jax.ShapeDtypeStruct(like.shape, vals.dtype)],
                  vals, idx, local=int(local))
    return out


def _terms(m: Matrix, cholesky: bool) -> list[tuple[jax.Array, jax.Array, bool, jax.Array, bool]]:
    """The matrix as (values, row idx, row idx local?, column idx, column
    idx local?) terms: A's entries, and for Cholesky the mirrored upper ones."""
    if not cholesky:
        return [(m.Ax, m.Ai, m.block_rows >= 0, m.Aj, False)]
    i, j, v = m.Ai, m.Aj, m.Ax
    diag = jnp.where(i == j, v.real.astype(v.dtype), v)
    main = jnp.where(i <= j, diag, 0)
    mirror = jnp.where(i < j, jnp.conj(v), 0)
    return [(main, i, False, j, False), (mirror, j, False, i, False)]


def matvec(m: Matrix, x: jax.Array, cholesky: bool, trans: int) -> jax.Array:
    """op(A) x with A distributed as m, x and the result distributed by rows:
    each term gathers the x it needs and scatters its products home."""
    y = jnp.zeros_like(x)
    for w, r, r_local, c, c_local in _terms(m, cholesky):
        if trans == 0:
            src, src_local, dst, dst_local = c, c_local, r, r_local
        else:
            src, src_local, dst, dst_local = r, r_local, c, c_local
            if trans == 2:
                w = jnp.conj(w)
        ww = w.reshape(w.shape + (1,) * (x.ndim - 1))
        y = y + scatter(ww * gather(x, src, src_local), dst, x, dst_local)
    return y


def solve(m: Matrix, b: jax.Array, cholesky: bool, trans: int) -> jax.Array:
    """Differentiable solve in m.Ax and b, forward and reverse.

    x = op(A)^-1 b through jax.lax.custom_linear_solve: its derivative is
    dx = op(A)^-1 (db - d(op(A)) x), the matvec's tangent taken through the
    distributed matvec above, and reverse mode solves with the transpose
    of op(A). Both solves find the cached factorization of the same values,
    so neither refactorizes: a gradient costs one more solve.
    """
    complex_ = m.dtype == jnp.complex128
    # Operands the engine will refuse go straight to it: tracing the
    # matvec over them would fail here, on this process only, while the
    # others wait in the engine's agreement for it.
    well_formed = m.Ai.ndim == 1 and m.Ai.shape == m.Aj.shape == m.Ax.shape and b.ndim in (1, 2)
    if not well_formed or (cholesky and m.block_rows >= 0):
        # The triangle of a local row needs its global number, which only
        # the engine knows: that form solves, undifferentiated.
        return raw_solve(m, b, cholesky, trans)

    def forward(_: Any, r: jax.Array) -> jax.Array:
        return raw_solve(m, r, cholesky, trans)

    def backward(_: Any, r: jax.Array) -> jax.Array:
        # op(A)^T: A^T for A, A for A^T, conj(A) for A^H and for a Hermitian
        # A, solved as conj(A^-1 conj(r)).
        if cholesky or trans == 2:
            return jnp.conj(raw_solve(m, jnp.conj(r), cholesky, 0))
        return raw_solve(m, r, cholesky, 1 - trans)

    symmetric = cholesky and not complex_
    return jax.lax.custom_linear_solve(
        lambda x: matvec(m, x, cholesky, trans), b, forward,
        transpose_solve=None if symmetric else backward, symmetric=symmetric,
    )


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


def raw_logdet_grad(m: Matrix, cholesky: bool) -> tuple[jax.Array, jax.Array]:
    """[log|det A|, Re sign, Im sign] and the derivative of log|det A| in
    each of this process's values (see :func:`logdet_value`)."""
    out, grad = call(
        m.prefix() + "dist_logdet_grad",
        [_ffi.f64((3,)), jax.ShapeDtypeStruct(m.Ax.shape, m.dtype)],
        m.Ai, m.Aj, m.Ax,
        cholesky=int(cholesky), n=m.n, block_rows=m.block_rows,
    )
    return out, grad


def logdet_value(m: Matrix, cholesky: bool) -> tuple[jax.Array, jax.Array]:
    """(log|det A|, the raw [log|det A|, Re sign, Im sign]), log|det A|
    differentiable in m.Ax in reverse mode (first order).

    d log det A = tr(A^-1 dA), so each process's cotangent of its values is
    g_k = A^-1(j, i) at entry k's (i, j) (for Cholesky twice that above the
    diagonal, where an entry stands for its mirror too, and zero below it):
    the engine computes the g_k of this process's entries from the
    factorization the value came from, as selected entries of the inverse.
    The plain value costs no inverse entries; only a gradient asks for them.

    Reverse mode only: the value is the same on every process, so its
    derivative in one process's values is that process's own business,
    while a forward-mode tangent would have to be summed over every
    process's directions, which a rule of one process cannot do.
    """
    # A process whose operands the engine would refuse must still reach it
    # (the others wait in its agreement), so only well-formed operands get
    # the derivative rule; the rest go straight to the engine.
    if not (m.Ai.ndim == 1 and m.Ai.shape == m.Aj.shape == m.Ax.shape):
        out = raw_logdet(m, cholesky)
        return out[0], out

    def with_values(Ax: jax.Array) -> Matrix:
        other = Matrix.__new__(Matrix)
        other.__dict__.update(m.__dict__)
        other.Ax = Ax
        return other

    @jax.custom_vjp
    def value(Ai: jax.Array, Aj: jax.Array, Ax: jax.Array) -> jax.Array:
        return raw_logdet(with_values(Ax), cholesky)

    def value_fwd(Ai: jax.Array, Aj: jax.Array, Ax: jax.Array) -> tuple[jax.Array, jax.Array]:
        return raw_logdet_grad(with_values(Ax), cholesky)

    def value_bwd(grad: jax.Array, ct: jax.Array) -> tuple[None, None, jax.Array]:
        # The transpose of dAx -> Re(sum g dAx): ct[0] * g (only log|det|
        # has a derivative; the sign is locally constant).
        return None, None, (ct[0] * grad).astype(grad.dtype)

    value.defvjp(value_fwd, value_bwd)
    out = value(m.Ai, m.Aj, m.Ax)
    return out[0], out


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


def logdet_factor(f: DistributedFactor, *, cholesky: bool) -> jax.Array:
    """[log|det A|, Re sign, Im sign] recorded with a held factorization."""
    if not isinstance(f, DistributedFactor):
        raise TypeError("velmora(distributed): logdet_factor needs a DistributedFactor")
    if f.cholesky != cholesky:
        made, wanted = ("cholesky", "lu") if f.cholesky else ("lu", "cholesky")
        raise TypeError(f"velmora(distributed): {wanted}.logdet_factor got a factor of {made}.factor")
    prefix = "complex_" if f.dtype == jnp.complex128 and not cholesky else ""
    # A complex Cholesky factor holds the real embedding's factors, whose
    # determinant is det(H)^2.
    halve = cholesky and f.dtype == jnp.complex128
    (out,) = call(prefix + "dist_logdet_factor", [_ffi.f64((3,))], _ffi.as_token(f.token))
    return out.at[0].divide(2) if halve else out


def sign_of(out: jax.Array, dtype: Any) -> jax.Array:
    if dtype == jnp.complex128:
        return jax.lax.complex(out[1], out[2])
    return out[1]


__all__: list[str] = []
_ = np
