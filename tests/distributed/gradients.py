"""Derivatives of the distributed solves. Each process differentiates a
loss of its own rows of x; reverse mode, each process passing the cotangent
of its own rows, gives every process the gradient of the sum of all
processes' losses in its own values and rows of b, checked against dense
numpy's (every process computes the whole oracle); forward mode by
check_grads."""

from __future__ import annotations

import os

import jax
import jax.numpy as jnp
import numpy as np
from jax.test_util import check_grads

jax.config.update("jax_enable_x64", True)

import velmora.distributed as vd  # noqa: E402
from problems import convection, dense, poisson, row_blocks, split_entries  # noqa: E402

RANK, SIZE = vd.rank(), vd.size()


def rows_of(n):
    off = row_blocks(n, SIZE)
    return slice(int(off[RANK]), int(off[RANK + 1]))


CASES = [
    ("cholesky", np.float64, "N"),
    ("cholesky", np.complex128, "N"),
    ("lu", np.float64, "N"),
    ("lu", np.float64, "T"),
    ("lu", np.complex128, "N"),
    ("lu", np.complex128, "H"),
]

for engine, dtype, trans in CASES:
    cholesky = engine == "cholesky"
    if cholesky:
        M = poisson(5) if dtype == np.float64 else (poisson(5) + 0.3j * (convection(5) - convection(5).T)).tocsr()
    else:
        M = convection(5, dtype)
    n = M.shape[0]
    rows = rows_of(n)
    # Every process's entries, so that each can compute the dense oracle.
    parts = [split_entries(M, r, SIZE, seed=11, upper=cholesky) for r in range(SIZE)]
    Ai, Aj, Ax = parts[RANK]
    all_i = np.concatenate([p[0] for p in parts])
    all_j = np.concatenate([p[1] for p in parts])
    sizes = np.cumsum([0] + [len(p[2]) for p in parts])
    b = (np.arange(n) + 1.0).astype(dtype)
    w = np.cos(np.arange(n))

    def solve(Ax, b_local):
        if cholesky:
            return vd.cholesky.solve(Ai, Aj, Ax, b_local)
        return vd.lu.solve(Ai, Aj, Ax, b_local, trans=trans)

    def loss(Ax, b_local):
        x = solve(Ax, b_local)
        return jnp.sum(jnp.abs(x) ** 2 * w[rows])

    def oracle(all_x, b_all):
        # The sum of every process's loss: what reverse mode differentiates
        # when each process passes the cotangent of its own rows.
        A = dense(all_i, all_j, all_x, n, cholesky)
        op = {"N": A, "T": A.T, "H": jnp.conj(A).T}[trans]
        x = jnp.linalg.solve(op, b_all)
        return jnp.sum(jnp.abs(x) ** 2 * w)

    all_x = np.concatenate([p[2] for p in parts]).astype(dtype)
    gx, gb = jax.jit(jax.grad(loss, argnums=(0, 1)))(Ax.astype(dtype), b[rows])
    ox, ob = jax.grad(oracle, argnums=(0, 1))(all_x, b)
    np.testing.assert_allclose(gx, ox[sizes[RANK]:sizes[RANK + 1]], rtol=1e-8, atol=1e-12)
    np.testing.assert_allclose(gb, ob[rows], rtol=1e-8, atol=1e-12)
    # Forward mode against finite differences: every process perturbs its
    # own values in lockstep, so both sides see the same joint direction.
    # (Reverse mode's identity <ct, J v> = <J^T ct, v> holds summed over
    # processes, not per process: the oracle above checks it.)
    check_grads(loss, (Ax.astype(dtype), b[rows]), order=1, modes=("fwd",) if SIZE > 1 else ("fwd", "rev"),
                eps=1e-6)
    # A gradient factorizes once: the transposed solve finds the factors of
    # the same values.
    from velmora import _distributed

    before = _distributed.factorization_count()
    jax.block_until_ready(jax.jit(jax.grad(loss))(Ax.astype(dtype) * 1.5, b[rows]))
    assert _distributed.factorization_count() - before == 1
    os.write(1, f"grad {engine} {np.dtype(dtype).name} {trans} ok {RANK}\n".encode())
