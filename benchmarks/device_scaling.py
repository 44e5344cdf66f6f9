"""Throughput of a sharded batch of small solves on one vs two host devices.

    JAX_ENABLE_X64=1 python benchmarks/device_scaling.py [--batch 64] [--grid 12]

Each configuration runs in a fresh process with
XLA_FLAGS=--xla_force_host_platform_device_count=D (D = 1, 2). The batch
(Poisson matrices with different values and right-hand sides) is split over
the D devices with ``jax.shard_map``; each device runs one batched velmora
call on its part. Dense Richardson iterations on the same matrices
are the control: they show what two devices give to work that is not
serialised. (The control is 100 Richardson steps rather than
``jnp.linalg.solve``: with two forced host devices on a two-core machine,
jaxlib's batched LAPACK kernels can wait on each other's thread pool for
ever.) Prints the median time per batch and the speed-up of two
devices over one (>1 means faster), against one device whose batches run
on one thread and against one device using every thread. Run by hand on an otherwise idle
machine with at least two cores.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve()


def child(batch: int, grid: int, repeats: int, threads: int) -> None:
    import jax

    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    import numpy as np
    from jax.sharding import NamedSharding, PartitionSpec as P

    sys.path.insert(0, str(HERE.parents[1] / "tests"))
    import matrices
    import velmora
    from velmora import cholesky, lu

    velmora.set_threads(threads or None)

    A = matrices.poisson2d(grid).tocsc()
    Ui, Uj, Ux, n = matrices.coo(A, "upper")
    Fi, Fj, Fx, _ = matrices.coo(A, "full")
    rng = np.random.default_rng(0)
    scales = rng.uniform(1.0, 2.0, batch)[:, None]
    b = rng.standard_normal((batch, n))
    dense = np.stack([s * A.toarray() for s in scales[:, 0]])

    mesh = jax.make_mesh((jax.device_count(),), ("batch",))
    batch_sharding = NamedSharding(mesh, P("batch"))

    def sharded(fn):
        return jax.jit(jax.shard_map(fn, mesh=mesh, in_specs=(P("batch"), P("batch")),
                                     out_specs=P("batch")))

    def richardson(M, r):
        # Plain XLA arithmetic (no custom call, no thread pool of its own):
        # 100 steps of x <- x + w (r - M x).
        w = 1.0 / (8.0 * scales.max())
        return jax.lax.fori_loop(0, 100, lambda _, x: x + w * (r - M @ x), jnp.zeros_like(r))

    workloads = {
        "cholesky": (sharded(jax.vmap(lambda x, r: cholesky.solve(Ui, Uj, x, r))), Ux * scales),
        "lu": (sharded(jax.vmap(lambda x, r: lu.solve(Fi, Fj, x, r))), Fx * scales),
        "dense (control)": (sharded(jax.vmap(richardson)), dense),
    }
    out = {}
    for name, (fn, values) in workloads.items():
        args = (jax.device_put(values, batch_sharding), jax.device_put(b, batch_sharding))
        jax.block_until_ready(fn(*args))  # compile and warm the caches
        times = []
        for _ in range(repeats):
            t0 = time.perf_counter()
            jax.block_until_ready(fn(*args))
            times.append(time.perf_counter() - t0)
        out[name] = float(np.median(times))
    print(json.dumps(out))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--grid", type=int, default=12, help="m of the m×m Poisson matrices (n = m²)")
    ap.add_argument("--repeats", type=int, default=30)
    ap.add_argument("--child", action="store_true")
    ap.add_argument("--threads", type=int, default=0, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.batch, args.grid, args.repeats, args.threads)
        return
    results = {}
    # (devices, batch threads): one device whose batches run on one thread
    # (what each device did before batches went parallel), one device and
    # two devices with every thread.
    configs = {"1 dev, 1 thr": (1, 1), "1 device": (1, 0), "2 devices": (2, 0)}
    for label, (devices, threads) in configs.items():
        env = dict(os.environ, JAX_ENABLE_X64="1", JAX_PLATFORMS="cpu",
                   XLA_FLAGS=f"--xla_force_host_platform_device_count={devices}")
        cmd = [sys.executable, str(HERE), "--child", "--batch", str(args.batch), "--grid",
               str(args.grid), "--repeats", str(args.repeats), "--threads", str(threads)]
        out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
        results[label] = json.loads(out.strip().splitlines()[-1])
    print(f"batch of {args.batch} solves, n = {args.grid ** 2}; median of {args.repeats} batches; "
          f"{os.cpu_count()} CPUs; speed-ups of two devices over each one-device column")
    print(f"{'workload':18s}" + "".join(f"{label:>14s}" for label in configs) + f"{'speed-ups':>16s}")
    for name in results["1 device"]:
        t = [results[label][name] for label in configs]
        print(f"{name:18s}" + "".join(f"{x * 1e3:12.2f}ms" for x in t)
              + f"{t[0] / t[2]:8.2f}x {t[1] / t[2]:6.2f}x")


if __name__ == "__main__":
    main()
