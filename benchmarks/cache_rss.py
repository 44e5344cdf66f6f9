"""Resident memory of a long-running process, with and without cache limits.

    JAX_ENABLE_X64=1 python benchmarks/cache_rss.py [--patterns 20000] [--steps 1500]

Two workloads, each run in a fresh process once without limits and once
with ``velmora.set_cache_limits(patterns=P, held_factors=H)``:

- patterns: jitted Cholesky and LU log-determinants of N distinct sparsity
  patterns (a tridiagonal matrix plus one off-diagonal pair, a different pair
  each time; one compilation);
- steps: a jitted factor + solve step (Cholesky and LU tokens) repeated with
  new values each time, as a time-stepping or optimisation loop does.

Prints the resident set (MB) above the state after the first call, at ten
checkpoints, and the growth over the run. Run by hand: it takes minutes.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve()


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS in /proc/self/status")


def child(workload: str, count: int, patterns: int | None, held: int | None, grid: int) -> None:
    os.environ.setdefault("JAX_ENABLE_X64", "1")
    import jax

    jax.config.update("jax_enable_x64", True)
    import numpy as np

    sys.path.insert(0, str(HERE.parents[1] / "tests"))
    import matrices
    import velmora
    from velmora import cholesky, lu

    velmora.set_cache_limits(patterns=patterns, held_factors=held)
    checkpoints = sorted({max(1, count * k // 10) for k in range(1, 11)})
    curve = []

    if workload == "patterns":
        n = 1
        while (n - 1) * (n - 2) // 2 < count:
            n += 1
        n = max(n, 3)
        diag = np.arange(n, dtype=np.int32)
        sup = np.arange(n - 1, dtype=np.int32)
        # Upper triangle for Cholesky; LU gets the same entries mirrored.
        base_i, base_j = np.concatenate([diag, sup]), np.concatenate([diag, sup + 1])
        base_x = np.concatenate([np.full(n, 4.0), np.full(n - 1, -1.0)])

        @jax.jit
        def step(Ai, Aj, Ax, Li, Lj, Lx):
            return cholesky.logdet(Ai, Aj, Ax, n) + lu.logdet(Li, Lj, Lx, n)

        pairs = ((i, j) for i in range(n) for j in range(i + 2, n))
        for k in range(1, count + 1):
            i, j = next(pairs, (0, n - 1))
            Ai, Aj = np.append(base_i, i).astype(np.int32), np.append(base_j, j).astype(np.int32)
            Ax = np.append(base_x, -0.5)
            Li, Lj = np.concatenate([Ai, Aj[n:]]), np.concatenate([Aj, Ai[n:]])
            Lx = np.concatenate([Ax, Ax[n:]])
            jax.block_until_ready(step(Ai, Aj, Ax, Li, Lj, Lx))
            if k == 1:
                start = rss_mb()
            if k in checkpoints:
                curve.append((k, rss_mb() - start))
    else:
        A = matrices.poisson2d(grid).tocsc()
        Ai, Aj, Ax, n = matrices.coo(A, "upper")
        Li, Lj, Lx, _ = matrices.coo(A, "full")
        b = np.ones(n)

        @jax.jit
        def step(Ax, Lx, b):
            tc = cholesky.factor(Ai, Aj, Ax, n)
            tl = lu.factor(Li, Lj, Lx, n)
            return cholesky.solve_factor(tc, b) + lu.solve_factor(tl, b)

        for k in range(1, count + 1):
            s = 1.0 + 1e-3 * k  # new values every step
            jax.block_until_ready(step(Ax * s, Lx * s, b))
            if k == 1:
                start = rss_mb()
            if k in checkpoints:
                curve.append((k, rss_mb() - start))
    print(json.dumps({"curve": curve, "info": velmora.cache_info()}))


def run(workload: str, count: int, limits: tuple, grid: int) -> dict:
    patterns, held = limits
    cmd = [sys.executable, str(HERE), "--child", workload, "--count", str(count),
           "--grid", str(grid), "--limit-patterns", str(patterns), "--limit-held", str(held)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                         env=dict(os.environ, JAX_ENABLE_X64="1")).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--patterns", type=int, default=20000, help="distinct patterns of the first workload")
    ap.add_argument("--steps", type=int, default=1500, help="steps of the factor + solve loop")
    ap.add_argument("--grid", type=int, default=40, help="m of the m×m Poisson matrix of the loop")
    ap.add_argument("--limit-patterns", type=int, default=64, help="0 = no limit")
    ap.add_argument("--limit-held", type=int, default=16, help="0 = no limit")
    ap.add_argument("--child", choices=["patterns", "steps"])
    ap.add_argument("--count", type=int)
    args = ap.parse_args()
    if args.child:
        child(args.child, args.count, args.limit_patterns if args.limit_patterns else None,
              args.limit_held if args.limit_held else None, args.grid)
        return

    limited = (args.limit_patterns, args.limit_held)
    print(f"velmora resident memory (MB above the state after the first call); "
          f"limits: patterns={limited[0]}, held_factors={limited[1]} per engine")
    for workload, count in (("patterns", args.patterns), ("steps", args.steps)):
        what = ("distinct sparsity patterns (Cholesky + LU logdet)" if workload == "patterns"
                else f"factor + solve steps, {args.grid}x{args.grid} Poisson (Cholesky + LU tokens)")
        print(f"\n{count} {what}")
        for label, limits in (("no limits", (0, 0)), ("limits", limited)):
            r = run(workload, count, limits, args.grid)
            curve = "  ".join(f"{k}:{mb:+.0f}" for k, mb in r["curve"])
            info = r["info"]
            held = info["cholesky_held_factors"] + info["lu_held_factors"]
            pats = info["cholesky_patterns"] + info["lu_patterns"]
            print(f"  {label:9s} growth {r['curve'][-1][1]:+7.1f} MB | kept: {pats} patterns, "
                  f"{held} held factors")
            print(f"            {curve}")


if __name__ == "__main__":
    main()
