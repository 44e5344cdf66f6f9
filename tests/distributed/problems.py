"""Small test matrices and their split among the processes, the same on
every process (fixed seeds)."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp


def poisson(k: int) -> sp.csr_matrix:
    """The 2-D Laplacian on a k x k grid (SPD, order k*k)."""
    t = sp.diags([-np.ones(k - 1), 2 * np.ones(k), -np.ones(k - 1)], [-1, 0, 1])
    return (sp.kron(sp.eye(k), t) + sp.kron(t, sp.eye(k))).tocsr()


def convection(k: int, dtype=np.float64) -> sp.csr_matrix:
    """Poisson plus an unsymmetric convection term (and, complex, an
    imaginary shift): nonsingular and unsymmetric."""
    n = k * k
    A = poisson(k) + 0.3 * sp.diags([np.ones(n - 1)], [1]) - 0.1 * sp.diags([np.ones(n - k)], [-k])
    if np.dtype(dtype).kind == "c":
        A = A + 0.5j * sp.eye(n) + 0.2j * sp.diags([np.ones(n - 1)], [-1])
    return A.astype(dtype).tocsr()


def row_blocks(n: int, size: int) -> np.ndarray:
    """Uneven blocks of rows (offsets), so that block sizes differ."""
    weights = np.arange(1, size + 1, dtype=float)
    cuts = np.floor(np.cumsum(weights) / weights.sum() * n).astype(int)
    return np.concatenate([[0], cuts])


def split_entries(A: sp.spmatrix, rank: int, size: int, seed: int = 0, upper: bool = False):
    """This process's share of A's entries, each entry given to a random
    process, some split into two summands on two processes."""
    coo = A.tocoo()
    i, j, v = coo.row, coo.col, coo.data
    if upper:
        keep = i <= j
        i, j, v = i[keep], j[keep], v[keep]
    rng = np.random.default_rng(seed)
    owner = rng.integers(0, size, len(v))
    second = rng.integers(0, size, len(v))
    frac = 0.25
    mine1 = owner == rank
    mine2 = second == rank
    Ai = np.concatenate([i[mine1], i[mine2]]).astype(np.int32)
    Aj = np.concatenate([j[mine1], j[mine2]]).astype(np.int32)
    Ax = np.concatenate([v[mine1] * (1 - frac), v[mine2] * frac])
    return Ai, Aj, Ax


def dense(i, j, v, n, cholesky):
    """The dense matrix the entries (i, j, v) stand for: summed, and for
    Cholesky the upper triangle mirrored (Hermitian, real diagonal)."""
    import jax.numpy as jnp

    A = jnp.zeros((n, n), v.dtype).at[i, j].add(v)
    if cholesky:
        U = jnp.triu(A)
        A = U + jnp.conj(jnp.triu(U, 1)).T
        A = A - jnp.diag(1j * jnp.diag(A).imag) if jnp.iscomplexobj(A) else A
    return A


def laplacian_rows(k: int, dims: int, first: int, last: int):
    """Rows first..last-1 of the (2*dims+1)-point Laplacian on a k^dims grid
    (SPD, order k**dims), as a (last - first, k**dims) CSR block."""
    r = np.arange(first, last)
    coords = np.unravel_index(r, (k,) * dims)
    rows, cols, vals = [r - first], [r], [np.full(len(r), 2.0 * dims)]
    for axis in range(dims):
        for step in (-1, 1):
            c = [a.copy() for a in coords]
            c[axis] = c[axis] + step
            ok = (c[axis] >= 0) & (c[axis] < k)
            rows.append((r - first)[ok])
            cols.append(np.ravel_multi_index([a[ok] for a in c], (k,) * dims))
            vals.append(np.full(int(ok.sum()), -1.0))
    n = k**dims
    return sp.csr_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                         shape=(last - first, n))
