"""A batch of GMRF log-likelihoods and their gradients, sharded across processes.

Each batch element b has its own hyperparameters θ_b = (log κ, log τ) and
observation y_b of a Gaussian Markov random field in canonical form on an
m×m grid: precision Q(θ) = κ (τ I + L) (L the grid Laplacian), mean
μ = Q⁻¹ h for a fixed information vector h, and

    ℓ_b = ½ log det Q(θ_b) − ½ (y_b − μ)ᵀ Q(θ_b) (y_b − μ) − n/2 log 2π.

velmora gives log det Q (Cholesky, gradient by selected inversion) and μ
(Cholesky solve, differentiable in Q's values). The batch is split across
every device of every process with ``jax.shard_map``; each device runs
velmora's batched handlers on its own part, in its own process's engine
(processes share nothing), and the values and gradients are gathered with
JAX's CPU collectives.

Run one process per host (or several on one machine), all with the same
arguments except ``--process-id``::

    # host 0 (also the coordinator)            # host 1
    python multiprocess_gmrf.py \\               python multiprocess_gmrf.py \\
      --coordinator host0:12345 \\                --coordinator host0:12345 \\
      --num-processes 2 --process-id 0            --num-processes 2 --process-id 1

On one machine, ``--coordinator 127.0.0.1:<free port>`` for both.
"""

from __future__ import annotations

import argparse
import os
import sys

os.environ.setdefault("JAX_ENABLE_X64", "1")
os.environ.setdefault("JAX_PLATFORMS", "cpu")

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
from jax.sharding import NamedSharding, PartitionSpec as P  # noqa: E402

import velmora  # noqa: E402
from velmora import cholesky  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gmrf import grid_laplacian_upper  # noqa: E402


def problem(m: int = 8, batch: int = 8, seed: int = 0):
    """The model and a deterministic batch (the same in every process)."""
    Ai, Aj, lap, eye, n = grid_laplacian_upper(m)
    rng = np.random.default_rng(seed)
    thetas = np.column_stack([rng.uniform(-0.5, 0.5, batch), rng.uniform(-1.0, 0.0, batch)])
    ys = rng.standard_normal((batch, n))
    h = np.linspace(-1.0, 1.0, n)
    return dict(Ai=Ai, Aj=Aj, lap=lap, eye=eye, n=n, h=h, thetas=thetas, ys=ys)


def loglik_and_grad(prob):
    """Per-element value and gradient, vmapped over (θ, y): one batched
    custom call per velmora function for any number of elements."""
    Ai, Aj, lap, eye, n, h = (prob[k] for k in ("Ai", "Aj", "lap", "eye", "n", "h"))

    def loglik(theta, y):
        Qx = jnp.exp(theta[0]) * (jnp.exp(theta[1]) * eye + lap)
        mu = cholesky.solve(Ai, Aj, Qx, h)
        r = y - mu
        quad = r @ cholesky.matvec(Ai, Aj, Qx, r)
        return 0.5 * cholesky.logdet(Ai, Aj, Qx, n) - 0.5 * quad - 0.5 * n * np.log(2 * np.pi)

    return jax.vmap(jax.value_and_grad(loglik))


def sharded(prob):
    """Values and gradients of the whole batch, computed shard by shard on
    every device of every process and gathered into each process."""
    from jax.experimental import multihost_utils

    mesh = jax.make_mesh((jax.device_count(),), ("batch",))
    batch_sharding = NamedSharding(mesh, P("batch"))
    fn = jax.jit(jax.shard_map(loglik_and_grad(prob), mesh=mesh, in_specs=(P("batch"), P("batch")),
                               out_specs=(P("batch"), P("batch"))))
    args = [jax.make_array_from_callback(a.shape, batch_sharding, lambda idx, a=a: a[idx])
            for a in (prob["thetas"], prob["ys"])]
    values, grads = fn(*args)
    return (np.asarray(multihost_utils.process_allgather(values, tiled=True)),
            np.asarray(multihost_utils.process_allgather(grads, tiled=True)))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--coordinator", required=True, help="host:port of process 0")
    ap.add_argument("--num-processes", type=int, required=True)
    ap.add_argument("--process-id", type=int, required=True)
    ap.add_argument("--batch", type=int, default=8, help="a multiple of the total device count")
    ap.add_argument("--grid", type=int, default=8, help="m of the m×m grid")
    ap.add_argument("--timeout", type=int, default=60, help="seconds to wait for the other processes")
    ap.add_argument("--out", help="write the gathered values and gradients here (.npz)")
    args = ap.parse_args()

    jax.config.update("jax_cpu_collectives_implementation", "gloo")
    jax.distributed.initialize(args.coordinator, args.num_processes, args.process_id,
                               initialization_timeout=args.timeout)
    try:
        prob = problem(args.grid, args.batch)
        values, grads = sharded(prob)
        local = velmora.cache_info()["factorizations"]
        print(f"[process {jax.process_index()}/{jax.process_count()}] "
              f"{jax.local_device_count()} local of {jax.device_count()} devices; "
              f"{local} factorizations here; log-likelihoods {np.round(values, 4)}")
        if args.out:
            np.savez(args.out, values=values, grads=grads, factorizations=local,
                     devices=jax.device_count())
    finally:
        jax.distributed.shutdown()


if __name__ == "__main__":
    main()
