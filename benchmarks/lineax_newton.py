"""optimistix.Newton through velmora.lineax, side by side with its two yardsticks.

    JAX_ENABLE_X64=1 python benchmarks/lineax_newton.py [--small-m 100] [--large-m 316]
        [--rounds 3] [--dense-steps all|1]

The problem is examples/newton_lu.py's PDE (n = m²), solved by the
examples/newton_optimistix.py set-up (optimistix.Newton, rtol = 1e-10, atol = 1e-8).

1. n = small-m² (10⁴): the same optimistix Newton with lineax's dense LU
   (the Jacobian materialised, LAPACK getrf) against velmora's sparse LU.
   ``--dense-steps 1`` times a single dense Newton step instead of the
   whole solve (minutes on a busy machine); the printed ratio then compares
   one dense step with the whole velmora solve, a lower bound of the true
   ratio, and the estimate for all steps is printed beside it.
2. n = large-m² (≈ 10⁵): velmora through optimistix/lineax against the
   Newton loop written directly against velmora.lu (examples/newton_lu.py's
   jitted loop, run for as many steps as optimistix took).

Every figure comes from this one run: each side is compiled first (not
timed), then the sides alternate, ``--rounds`` times, and each figure is
the median of its rounds. The velmora cache is cleared before every timed
run, so each includes one symbolic analysis and memory stays bounded.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

os.environ.setdefault("JAX_ENABLE_X64", "1")

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import lineax as lx  # noqa: E402
import optimistix as optx  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))

import newton_lu  # noqa: E402
import newton_optimistix  # noqa: E402

import velmora  # noqa: E402
from velmora import lineax as vlx  # noqa: E402


def _seconds(fn, arg) -> float:
    velmora.clear_cache()
    t0 = time.perf_counter()
    jax.block_until_ready(fn(arg))
    return time.perf_counter() - t0


def _optimistix(m: int, linear_solver=None, max_steps: int = 30):
    """(compiled u0 -> (u, steps, converged), u0)."""
    residual, u0, pattern, f = newton_optimistix.problem(m)
    solver = optx.Newton(
        rtol=1e-10, atol=1e-8, linear_solver=linear_solver or vlx.SparseLU(pattern, reuse_pivots=True)
    )

    def run(u0):
        sol = optx.root_find(residual, solver, u0, max_steps=max_steps, throw=False)
        return sol.value, sol.stats["num_steps"], sol.result == optx.RESULTS.successful

    return jax.jit(run).lower(u0).compile(), u0


def compare_dense(m: int, rounds: int, dense_steps: str) -> None:
    sparse, u0 = _optimistix(m)
    u, steps, ok = sparse(u0)
    steps = int(steps)
    dense, _ = _optimistix(m, lx.LU(), max_steps=steps if dense_steps == "all" else 1)
    times_s, times_d = [], []
    for r in range(rounds):
        times_s.append(_seconds(sparse, u0))
        if r == 0:  # the dense side runs once: it dominates the wall time
            t0 = time.perf_counter()
            ud, steps_d, _ = dense(u0)
            jax.block_until_ready(ud)
            times_d.append(time.perf_counter() - t0)
    ts, td = statistics.median(times_s), times_d[0]
    n = m * m
    print(f"[n = {n:,}] optimistix.Newton, {steps} steps, converged {bool(ok)}")
    print(f"  velmora.lineax.SparseLU : {ts*1e3:10.1f} ms (median of {rounds})")
    if dense_steps == "all":
        err = float(abs(ud - u).max())
        print(f"  lineax.LU (dense)       : {td*1e3:10.1f} ms, {int(steps_d)} steps; max |u_dense - u_sparse| = {err:.1e}")
        print(f"  ratio dense / velmora   : {td / ts:10.1f}x   (target >= 10x)")
    else:
        print(f"  lineax.LU (dense), 1 step: {td*1e3:9.1f} ms")
        print(f"  ratio, one dense step / whole velmora solve: {td / ts:.1f}x (lower bound; target >= 10x)")
        print(f"  estimated ratio for all {steps} dense steps : {steps * td / ts:.1f}x")


def compare_direct(m: int, rounds: int) -> None:
    adapter, u0 = _optimistix(m)
    _, steps, ok = adapter(u0)
    steps = int(steps)
    direct, n, _, _ = newton_lu.build(m, steps)
    direct = direct.lower(u0).compile()
    u_direct, _ = direct(u0)
    u_adapter, _, _ = adapter(u0)
    err = float(abs(u_direct - u_adapter).max())
    ta, td = [], []
    for _ in range(rounds):
        ta.append(_seconds(adapter, u0))
        td.append(_seconds(direct, u0))
    ta, td = statistics.median(ta), statistics.median(td)
    print(f"[n = {n:,}] {steps} Newton steps each, converged {bool(ok)}; max |u_adapter - u_direct| = {err:.1e}")
    print(f"  optimistix + velmora.lineax.SparseLU : {ta*1e3:10.1f} ms (median of {rounds})")
    print(f"  direct loop on velmora.lu.solve      : {td*1e3:10.1f} ms (median of {rounds})")
    print(f"  ratio adapter / direct               : {ta / td:10.2f}x (target <= 1.2x)")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--small-m", type=int, default=100)
    p.add_argument("--large-m", type=int, default=316)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--dense-steps", choices=("all", "1"), default="all")
    p.add_argument("--only", choices=("dense", "direct"), default=None)
    a = p.parse_args()
    if a.only != "direct":
        compare_dense(a.small_m, a.rounds, a.dense_steps)
    if a.only != "dense":
        compare_direct(a.large_m, a.rounds)


if __name__ == "__main__":
    main()
