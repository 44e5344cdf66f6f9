"""Running a script on P processes with mpirun, on this machine only.

Open MPI is confined to loopback and shared memory (no other interface is
ever used), allowed to run as root (CI runs as root), to start more
processes than cores, and to yield when idle so that a busy machine does not
spin.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys

MPI_ENV = {
    "OMPI_ALLOW_RUN_AS_ROOT": "1",
    "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1",
    "OMPI_MCA_mpi_yield_when_idle": "1",
    "OMPI_MCA_rmaps_base_oversubscribe": "1",
    "OMPI_MCA_btl": "self,vader,tcp",
    "OMPI_MCA_btl_tcp_if_include": "lo",
    "OMPI_MCA_oob_tcp_if_include": "lo",
    "OMPI_MCA_btl_vader_single_copy_mechanism": "none",
    "JAX_ENABLE_X64": "1",
    "JAX_PLATFORMS": "cpu",
    "XLA_FLAGS": "--xla_cpu_multi_thread_eigen=false intra_op_parallelism_threads=1",
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
}


def mpirun_available() -> bool:
    return shutil.which("mpirun") is not None


def mpirun(nprocs: int, script: str, *args: str, timeout: float = 300, env: dict | None = None) -> subprocess.CompletedProcess:
    """Run ``python script args`` on nprocs processes; output captured."""
    full_env = {**os.environ, **MPI_ENV, **(env or {})}
    cmd = ["mpirun", "--oversubscribe", "-n", str(nprocs), sys.executable, script, *args]
    return subprocess.run(cmd, env=full_env, capture_output=True, text=True, timeout=timeout)
