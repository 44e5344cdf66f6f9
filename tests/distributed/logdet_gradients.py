"""Gradients of the distributed log-determinants. Each process takes the
gradient of log|det A| (the same value everywhere) in its own values, which
must be its own share of dense numpy's gradient in all values (every
process computes the whole oracle), for Cholesky and LU, real and complex,
entries given with global rows and as blocks of rows."""

from __future__ import annotations

import os

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

jax.config.update("jax_enable_x64", True)

import velmora.distributed as vd  # noqa: E402
from problems import convection, dense, poisson, row_blocks, split_entries  # noqa: E402

RANK, SIZE = vd.rank(), vd.size()


def hermitian(k: int) -> sp.csr_matrix:
    """Poisson plus a Hermitian imaginary part: Hermitian positive definite."""
    A = poisson(k).astype(np.complex128)
    n = A.shape[0]
    S = 0.3j * sp.diags([np.ones(n - 1)], [1])
    return (A + S + S.conj().T).tocsr()


def oracle_logdet(all_x, all_i, all_j, n, cholesky):
    return jnp.linalg.slogdet(dense(all_i, all_j, all_x, n, cholesky))[1]


CASES = [
    ("cholesky", poisson(5), True),
    ("cholesky", hermitian(5), True),
    ("lu", convection(5), False),
    ("lu", convection(5, np.complex128), False),
]

for engine, M, cholesky in CASES:
    n = M.shape[0]
    # Cholesky entries include some below the diagonal, which are not read
    # and so have no derivative.
    parts = [split_entries(M, r, SIZE, seed=5) for r in range(SIZE)]
    Ai, Aj, Ax = parts[RANK]
    Ax = Ax.astype(M.dtype)
    all_i = np.concatenate([p[0] for p in parts])
    all_j = np.concatenate([p[1] for p in parts])
    all_x = np.concatenate([p[2] for p in parts]).astype(M.dtype)
    sizes = np.cumsum([0] + [len(p[2]) for p in parts])
    module = vd.cholesky if cholesky else vd.lu

    value, grad = jax.jit(jax.value_and_grad(lambda v: module.logdet(Ai, Aj, v, n=n)))(Ax)
    ov, og = jax.value_and_grad(oracle_logdet)(all_x, all_i, all_j, n, cholesky)
    np.testing.assert_allclose(value, ov, rtol=1e-10)
    np.testing.assert_allclose(grad, og[sizes[RANK]:sizes[RANK + 1]], rtol=1e-8, atol=1e-12)

    # A block of rows (local row indices) gives the same derivatives:
    # A^-1(j, i) at each entry, twice above the diagonal for Cholesky.
    off = row_blocks(n, SIZE)
    source = sp.triu(M, format="csr") if cholesky else sp.csr_matrix(M)
    block = source[int(off[RANK]):int(off[RANK + 1])].tocoo()
    bi, bj = block.row.astype(np.int32), block.col.astype(np.int32)
    indices = jnp.stack([bi, bj], axis=1)

    def block_logdet(v):
        return module.logdet(jsparse.BCOO((v, indices), shape=block.shape))

    gb = jax.grad(block_logdet)(block.data.astype(M.dtype))
    gi = bi + int(off[RANK])
    want = np.linalg.inv(M.toarray())[bj, gi] * (np.where(gi < bj, 2.0, 1.0) if cholesky else 1.0)
    np.testing.assert_allclose(gb, want, rtol=1e-8, atol=1e-12)

    # The value alone computes no inverse entries and the gradient
    # factorizes once.
    from velmora import _distributed

    before = _distributed.factorization_count()
    jax.block_until_ready(jax.jit(jax.grad(lambda v: module.logdet(Ai, Aj, v, n=n)))(Ax * 1.5))
    assert _distributed.factorization_count() - before == 1
    os.write(1, f"logdet grad {engine} {np.dtype(M.dtype).name} ok {RANK}\n".encode())
