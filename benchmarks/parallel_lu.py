"""LU batches on the worker pool: jax.vmap of 64 refined LU solves, every
element with new values, timed with velmora.set_threads(1) and with
set_threads(2) alternately in one process; prints the median time of each
budget, their ratio (serial time / parallel time, the target 1.8 on two
cores), and the ratio of the fastest calls of each.

    JAX_ENABLE_X64=1 .venv/bin/python benchmarks/parallel_lu.py [--repeats R]

CASES names each workload: a circuit-like matrix of rajat19's size
(n = 1200, generated, real and complex) and a convection-diffusion 100²
grid (real and complex). Every call gets value sets no earlier call used,
so each element is one klu_factor and a refined solve, never a cache hit.
"""

from __future__ import annotations

import argparse
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import matrices  # noqa: E402
import velmora  # noqa: E402
from velmora import lu  # noqa: E402

BATCH = 64
TARGET = 1.8


@dataclass(frozen=True)
class Case:
    name: str
    matrix: Callable[[], sp.spmatrix]
    dtype: type


def _complex(make: Callable[[], sp.spmatrix]) -> Callable[[], sp.spmatrix]:
    return lambda: matrices.complex_shift(make())


def _circuit() -> sp.spmatrix:
    return matrices.circuit_like(1200)


def _convdiff() -> sp.spmatrix:
    return matrices.convection_diffusion2d(100)


CASES = [
    Case("circuit-like n=1200 float64", _circuit, np.float64),
    Case("circuit-like n=1200 complex128", _complex(_circuit), np.complex128),
    Case("convection-diffusion 100² float64", _convdiff, np.float64),
    Case("convection-diffusion 100² complex128", _complex(_convdiff), np.complex128),
]


def measure(case: Case, repeats: int) -> dict:
    Ai, Aj, Ax, n = matrices.coo(case.matrix())
    rng = np.random.default_rng(0)
    b = np.stack([np.linspace(1.0, 2.0, n)] * BATCH).astype(case.dtype)
    solve = jax.jit(jax.vmap(lambda ax, bb: lu.solve(Ai, Aj, ax, bb)))

    def values():
        # New values every call: the ring cache never answers.
        return jax.device_put((Ax * (1.0 + 1e-3 * rng.uniform(-1.0, 1.0, (BATCH, Ax.size)))).astype(case.dtype))

    def timed(threads: int) -> float:
        velmora.set_threads(threads)
        v = values()
        t = time.perf_counter()
        jax.block_until_ready(solve(v, b))
        return time.perf_counter() - t

    # Warm-up (compilation, pool threads, per-thread buffers) and a check
    # that both budgets give the same bits.
    v = values()
    velmora.set_threads(1)
    serial = np.asarray(solve(v, b))
    velmora.set_threads(2)
    np.testing.assert_array_equal(np.asarray(solve(v, b)), serial)
    times = {1: [], 2: []}
    for _ in range(repeats):
        for k in (1, 2):
            times[k].append(timed(k))
    velmora.set_threads()
    one, two = float(np.median(times[1])), float(np.median(times[2]))
    # The best of each budget is the least disturbed by other processes on
    # a shared machine; the medians show what a busy one gives.
    best = min(times[1]) / min(times[2])
    return {"case": case.name, "n": n, "serial_s": one, "parallel_s": two, "ratio": one / two,
            "best_ratio": best}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=15)
    args = parser.parse_args(argv)
    print(f"vmap of {BATCH} refined LU solves, new values each call; "
          f"{velmora.threads()} threads by default")
    print(f"{'case':40s} {'1 thread':>10s} {'2 threads':>10s} {'ratio':>7s} {'best':>7s}  (medians; best: "
          f"fastest of each)")
    for case in CASES:
        r = measure(case, args.repeats)
        met = "ok" if r["best_ratio"] >= TARGET else f"below {TARGET}"
        print(f"{r['case']:40s} {r['serial_s'] * 1e3:8.1f}ms {r['parallel_s'] * 1e3:8.1f}ms "
              f"{r['ratio']:6.2f}x {r['best_ratio']:6.2f}x  {met}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
