"""The jax.distributed launch style: under mpirun, JAX's distributed runtime
over the processes (coordinator on 127.0.0.1), one global mesh axis over
them, and the distributed solve inside jax.shard_map with rows sharded over
that axis (no check_vma=False)."""

from __future__ import annotations

import os

import jax
import numpy as np
from mpi4py import MPI

jax.config.update("jax_enable_x64", True)

comm = MPI.COMM_WORLD
port = comm.bcast(int(os.environ.get("VELMORA_TEST_PORT", "0")) or 20000 + os.getpid() % 20000, root=0)
jax.distributed.initialize(coordinator_address=f"127.0.0.1:{port}", num_processes=comm.size,
                           process_id=comm.rank)

import velmora.distributed as vd  # noqa: E402
from jax.sharding import NamedSharding, PartitionSpec as P  # noqa: E402
from problems import poisson, split_entries  # noqa: E402

RANK, SIZE = vd.rank(), vd.size()
assert jax.process_count() == SIZE and jax.process_index() == RANK

A = poisson(8)
n = A.shape[0]
assert n % SIZE == 0
rows = slice(RANK * n // SIZE, (RANK + 1) * n // SIZE)
b = np.arange(n, dtype=float) + 1.0
Ai, Aj, Ax = split_entries(A, RANK, SIZE, upper=True)
# Every process's shard has one length: pad with zeros at (0, 0), which
# adds nothing.
width = comm.allreduce(len(Ax), op=MPI.MAX)
pad = width - len(Ax)
Ai = np.concatenate([Ai, np.zeros(pad, np.int32)])
Aj = np.concatenate([Aj, np.zeros(pad, np.int32)])
Ax = np.concatenate([Ax, np.zeros(pad)])

mesh = jax.make_mesh((SIZE,), ("p",), axis_types=(jax.sharding.AxisType.Explicit,))
sharding = NamedSharding(mesh, P("p"))


def glob(local):
    return jax.make_array_from_process_local_data(sharding, local)


@jax.jit
def solve(Ai, Aj, Ax, b):
    return jax.shard_map(vd.cholesky.solve, mesh=mesh, in_specs=P("p"), out_specs=P("p"))(Ai, Aj, Ax, b)


x = solve(glob(Ai), glob(Aj), glob(Ax), glob(b[rows]))
local = np.concatenate([np.asarray(s.data) for s in x.addressable_shards])
expected = np.linalg.solve(A.toarray(), b)[rows]
np.testing.assert_allclose(local, expected, rtol=1e-10)
os.write(1, f"sharded ok {RANK}\n".encode())
vd.clear_cache()
jax.distributed.shutdown()
