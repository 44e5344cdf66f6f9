"""The last process dies (exit without finalizing MPI) while the others
enter a distributed solve: mpirun must end the job instead of leaving them
waiting in MUMPS's collectives."""

from __future__ import annotations

import os
import signal

import jax
import numpy as np

jax.config.update("jax_enable_x64", True)

import velmora.distributed as vd  # noqa: E402
from problems import poisson, row_blocks, split_entries  # noqa: E402

RANK, SIZE = vd.rank(), vd.size()
A = poisson(20)
n = A.shape[0]
off = row_blocks(n, SIZE)
b = np.ones(n)[off[RANK]:off[RANK + 1]]
Ai, Aj, Ax = split_entries(A, RANK, SIZE, upper=True)
vd.cholesky.solve(Ai, Aj, Ax, b).block_until_ready()
if RANK == SIZE - 1:
    os.kill(os.getpid(), signal.SIGKILL)
vd.cholesky.solve(Ai, Aj, Ax * 2.0, b).block_until_ready()
os.write(1, f"survived {RANK}\n".encode())
