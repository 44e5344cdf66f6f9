"""The jitted Cholesky solve with new values (P1) against raw CHOLMOD on a
busy machine: the benchmark starts CPU-bound processes beside itself
(``--load`` per core, 2 by default, so 4 on 2 cores), times both sides in
alternating rounds of one process, and stops the load at the end. The same
comparison runs first on the quiet machine, so the two ratios come from one
run.

    python benchmarks/busy.py [--quick] [--load K] [--only 2d,3d]

A ratio above 1 is time velmora spends beyond the library it calls: hand-offs
between XLA's thread and the BLAS's threads, or waits that spin while
the load holds the cores.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

os.environ.setdefault("JAX_ENABLE_X64", "1")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import workloads as W  # noqa: E402
from timing import Budget, paired  # noqa: E402

PROBLEMS = {"2d": lambda: W.laplace2d(250), "3d": lambda: W.laplace3d(40)}


class Load:
    """``count`` processes that spin on the CPU until the block ends."""

    def __init__(self, count: int) -> None:
        self.count = count
        self.procs: list[subprocess.Popen] = []

    def __enter__(self) -> "Load":
        self.procs = [subprocess.Popen([sys.executable, "-c", "while 1: pass"]) for _ in range(self.count)]
        return self

    def __exit__(self, *exc) -> None:
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def measure(name: str, budget: Budget) -> tuple[float, float, float]:
    p = PROBLEMS[name]()
    stats, _ = W.cholesky_new_values(p, budget, with_scipy=False, with_jax=False)
    return stats["velmora"].median, stats["raw"].median, paired(stats, "velmora", "raw")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--load", type=int, default=2, help="spinning processes per core")
    parser.add_argument("--only", default="2d,3d", help="comma-separated problems: 2d (250²), 3d (40³)")
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    budget = Budget(seconds=4.0, min_rounds=5, warmup=2) if args.quick else Budget(seconds=20.0, min_rounds=9)
    print(f"P1 (jitted solve, new values) against raw CHOLMOD in the same process; load: "
          f"{args.load * cores} spinning processes on {cores} cores")
    print(f"{'problem':<34} {'machine':<8} {'velmora ms':>11} {'raw ms':>9} {'ratio':>7} {'paired':>7}")
    for name in [n for n in args.only.split(",") if n]:
        label = PROBLEMS[name]().name
        for state in ("quiet", "busy"):
            if state == "busy":
                with Load(args.load * cores):
                    v, r, pr = measure(name, budget)
            else:
                v, r, pr = measure(name, budget)
            print(f"{label:<34} {state:<8} {v * 1e3:>11.1f} {r * 1e3:>9.1f} {v / r:>7.2f} {pr:>7.2f}", flush=True)


if __name__ == "__main__":
    main()
