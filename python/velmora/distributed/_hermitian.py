"""Complex Hermitian matrices through a real symmetric matrix of twice the
order.

MUMPS has no Hermitian mode: its symmetric modes are complex *symmetric*
(A = A^T), and a Hermitian matrix factorized as a general one is never
checked for positive definiteness. H = R + iS (R symmetric, S
antisymmetric) acts on x = u + iv as the real matrix

    M = [[R, -S],
         [S,  R]]

acts on (u, v). M is symmetric, and positive definite exactly when H is
(its eigenvalues are H's, each twice), so MUMPS's positive definite mode
factorizes it and counts its negative pivots. With rows and columns
interleaved (u_0, v_0, u_1, v_1, ...), entry (i, j) of H becomes the 2 x 2
block [[a, -b], [b, a]] at rows 2i, 2i+1 and columns 2j, 2j+1, and a
complex vector's rows are its float64 view: each process keeps its own
rows, twice as many. det M = det(H)^2. Memory matches a complex LU of H:
M's one triangular factor has four times the entries of a triangular
factor of H, at half the bytes each, where LU keeps two. So, roughly, does
the work: a real flop is a quarter of a complex one.

Everything here is plain JAX arithmetic around the real engine, so the
derivatives of the real solve and log-determinant carry over.
"""

from __future__ import annotations

import jax
import jax.numpy as jnp

from ._engine import Matrix


def well_formed(m: Matrix) -> bool:
    return m.Ai.ndim == 1 and m.Ai.shape == m.Aj.shape == m.Ax.shape


def embed(m: Matrix) -> Matrix:
    """The real matrix M of m's entries (upper triangle read, as for H)."""
    if m.n >= 2**30:
        # n is the same on every process, so every process raises here.
        raise ValueError(f"velmora(distributed): a complex Hermitian matrix of order {m.n} "
                         "has a real form of order 2n beyond MUMPS's 32-bit indices")
    out = Matrix.__new__(Matrix)
    out.dtype = jnp.float64
    out.n = 2 * m.n if m.n >= 0 else -1
    out.block_rows = 2 * m.block_rows if m.block_rows >= 0 else -1
    if not well_formed(m):
        # Malformed operands go to the engine as they are (it refuses them
        # on every process alike); reshaping them here would fail on this
        # process only, while the others wait in the engine's agreement.
        out.Ai, out.Aj, out.Ax = m.Ai, m.Aj, jnp.real(m.Ax)
        return out
    i, j, v = m.Ai, m.Aj, m.Ax
    a = v.real
    # H's diagonal is real: an imaginary part there is not read.
    b = jnp.where(i == j, 0.0, v.imag)
    out.Ai = jnp.stack([2 * i, 2 * i, 2 * i + 1, 2 * i + 1], axis=1).reshape(-1)
    out.Aj = jnp.stack([2 * j, 2 * j + 1, 2 * j, 2 * j + 1], axis=1).reshape(-1)
    out.Ax = jnp.stack([a, -b, b, a], axis=1).reshape(-1)
    return out


def real_rows(b: jax.Array) -> jax.Array:
    """b's rows as M's: row r becomes rows 2r (real part) and 2r + 1."""
    if b.ndim not in (1, 2):
        return jnp.real(b)  # refused by the engine, on every process alike
    return jnp.stack([b.real, b.imag], axis=1).reshape((2 * b.shape[0], *b.shape[1:]))


def complex_rows(x: jax.Array, like: jax.Array) -> jax.Array:
    """The inverse of real_rows, shaped like the complex ``like``."""
    if like.ndim not in (1, 2):
        return x.astype(like.dtype)
    pairs = x.reshape((like.shape[0], 2, *like.shape[1:]))
    return jax.lax.complex(pairs[:, 0], pairs[:, 1])


__all__: list[str] = []
