"""The 2-D Poisson equation solved by several processes at once.

    mpirun -n 2 python examples/distributed_poisson.py [k]

Each process builds only its own block of rows of the k*k x k*k Laplacian
(the 5-point stencil on a k x k grid) and of the right-hand side, and gets
its own rows of the solution back; MUMPS factorizes the matrix across the
processes. A second solve with new values on the same pattern only
refactorizes. Runs on one process too (plain ``python``).
"""

from __future__ import annotations

import sys
import time

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

jax.config.update("jax_enable_x64", True)

import velmora.distributed as vd  # noqa: E402


def my_rows(n: int) -> tuple[int, int]:
    """This process's block of rows: near-equal blocks in rank order."""
    cuts = np.linspace(0, n, vd.size() + 1).astype(int)
    return int(cuts[vd.rank()]), int(cuts[vd.rank() + 1])


def laplacian_rows(k: int, first: int, last: int) -> sp.csr_matrix:
    """Rows first..last-1 of the 2-D Laplacian, built without the others."""
    rows, cols, vals = [], [], []
    for r in range(first, last):
        i, j = divmod(r, k)
        rows.append(r - first), cols.append(r), vals.append(4.0)
        for di, dj in ((-1, 0), (1, 0), (0, -1), (0, 1)):
            if 0 <= i + di < k and 0 <= j + dj < k:
                rows.append(r - first), cols.append((i + di) * k + j + dj), vals.append(-1.0)
    return sp.csr_matrix((vals, (rows, cols)), shape=(last - first, k * k))


def main(k: int) -> None:
    n = k * k
    first, last = my_rows(n)
    A = laplacian_rows(k, first, last)
    # A BCOO passes through jax.jit (a scipy matrix works outside it).
    A_local = jsparse.BCOO.from_scipy_sparse(A)
    b = np.ones(last - first)

    solve = jax.jit(vd.cholesky.solve)
    t = time.perf_counter()
    x = solve(A_local, b).block_until_ready()
    first_solve = time.perf_counter() - t
    # New values, same pattern: no new analysis.
    t = time.perf_counter()
    x2 = solve(A_local * 2.0, b).block_until_ready()
    second_solve = time.perf_counter() - t
    logdet = vd.cholesky.logdet(A)

    # The residual of this process's rows needs all of x: gather it here
    # only to check the example (a real program never needs the whole x).
    from mpi4py import MPI

    x_all = np.concatenate(MPI.COMM_WORLD.allgather(np.asarray(x)))
    residual = np.linalg.norm(A @ x_all - b)
    residual = MPI.COMM_WORLD.allreduce(residual**2) ** 0.5
    if vd.rank() == 0:
        print(f"{vd.size()} process(es), n = {n}: rows {first}..{last - 1} here")
        print(f"first solve {first_solve:.3f} s, second (new values) {second_solve:.3f} s, "
              f"analyses {vd.analysis_count()}")
        print(f"log det A = {float(logdet):.6f}, |A x - b| = {residual:.2e}, "
              f"x2 = x / 2: {np.allclose(np.asarray(x2), np.asarray(x) / 2)}")
    assert residual < 1e-8 * np.sqrt(n)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 60)
