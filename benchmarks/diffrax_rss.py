"""Resident memory over a long diffrax run with velmora.lineax, default settings.

    JAX_ENABLE_X64=1 python benchmarks/diffrax_rss.py [--steps 2000] [--N 500]

The stiff Brusselator of examples/reaction_diffusion_diffrax.py (n = 2N)
integrated by Kvaerno5 with a constant step, every step's stage equations
solved through a lineax solver (one ``init``, i.e. one matrix, per step). The
run is cut into 20 jitted pieces of equal length, each continuing from the
last state, and the resident set is read between them. Each variant runs in
a fresh process, with velmora's default settings unless stated:

- ``velmora.lineax``: ``vlx.SparseLU(pattern)``, whose state is the matrix
  (no factor token);
- ``token state``: a solver whose state holds a ``velmora.lu.factor`` token,
  as velmora.lineax's states did before, under the default held-factor
  limit (128 per engine and kind);
- ``token state, no limit``: the same with the limit lifted
  (``set_cache_limits(held_factors=None)``), which was the default before:
  one held factorization per step until ``clear_cache``.

Prints the resident set (MB) above the state after the first piece at each
checkpoint, and what the engines hold at the end.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve()
PIECES = 20


def rss_mb() -> float:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS in /proc/self/status")


def child(variant: str, steps: int, N: int) -> None:
    os.environ.setdefault("JAX_ENABLE_X64", "1")
    import jax

    jax.config.update("jax_enable_x64", True)
    import diffrax
    import equinox as eqx
    import equinox.internal as eqxi
    import jax.numpy as jnp
    import lineax as lx

    sys.path.insert(0, str(HERE.parents[1] / "examples"))
    import reaction_diffusion_diffrax as rd

    import velmora
    from velmora import lineax as vlx
    from velmora.lineax._solvers import sparse_values

    pattern = rd.jacobian_pattern(N)

    class TokenLU(vlx.SparseLU):
        """The former design: the state holds a velmora.lu.factor token."""

        def init(self, operator, options):
            values = jax.lax.stop_gradient(sparse_values(operator, pattern))
            f = velmora.lu.factor(jnp.asarray(pattern.rows), jnp.asarray(pattern.cols), values, pattern.n)
            return f, eqxi.Static(False)

        def compute(self, state, vector, options):
            f, transposed = state
            x = velmora.lu.solve_factor(f, vector.reshape(-1), trans=transposed.value)
            return x.reshape(vector.shape), lx.RESULTS.successful, {}

    if variant == "lineax":
        linear_solver = vlx.SparseLU(pattern)
    else:
        linear_solver = TokenLU(pattern)
        if variant == "token-unlimited":
            velmora.set_cache_limits(held_factors=None)

    per_piece = steps // PIECES
    dt = 1e-3
    root_finder = diffrax.VeryChord(rtol=1e-6, atol=1e-8, linear_solver=linear_solver)
    solver = diffrax.Kvaerno5(root_finder=root_finder)

    @eqx.filter_jit
    def piece(t0, y0):
        sol = diffrax.diffeqsolve(
            diffrax.ODETerm(rd.vector_field), solver, t0=t0, t1=t0 + per_piece * dt, dt0=dt, y0=y0,
            stepsize_controller=diffrax.ConstantStepSize(), saveat=diffrax.SaveAt(t1=True),
            max_steps=per_piece + 1,
        )
        return sol.ys[0], sol.stats["num_steps"]

    y = rd.initial_state(N)
    t = 0.0
    curve, done = [], 0
    for k in range(PIECES):
        y, count = piece(jnp.asarray(t), y)
        y = jax.block_until_ready(y)
        done += int(count)
        t += per_piece * dt
        if k == 0:
            start = rss_mb()
        curve.append((done, rss_mb() - start))
    print(json.dumps({"curve": curve, "info": velmora.cache_info(), "finite": bool(jnp.isfinite(y).all())}))


def run(variant: str, steps: int, N: int) -> dict:
    cmd = [sys.executable, str(HERE), "--child", variant, "--steps", str(steps), "--N", str(N)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True,
                         env=dict(os.environ, JAX_ENABLE_X64="1")).stdout
    return json.loads(out.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=2000, help="time steps in all (a multiple of 20)")
    ap.add_argument("--N", type=int, default=500, help="Brusselator grid points (n = 2N)")
    ap.add_argument("--variants", default="lineax,token-default,token-unlimited")
    ap.add_argument("--child", choices=["lineax", "token-default", "token-unlimited"])
    args = ap.parse_args()
    if args.child:
        child(args.child, args.steps, args.N)
        return
    labels = {"lineax": "velmora.lineax (default settings)",
              "token-default": "token state, default held-factor limit",
              "token-unlimited": "token state, no limit (the former default)"}
    print(f"diffrax Kvaerno5, Brusselator n = {2 * args.N}, {args.steps} constant steps in {PIECES} pieces; "
          f"resident memory (MB) above the state after the first piece")
    for variant in args.variants.split(","):
        r = run(variant, args.steps, args.N)
        info = r["info"]
        curve = "  ".join(f"{k}:{mb:+.1f}" for k, mb in r["curve"][::2] + [r["curve"][-1]])
        print(f"\n{labels[variant]}")
        print(f"  growth {r['curve'][-1][1]:+7.1f} MB over {r['curve'][-1][0]} steps | held LU factors at the end: "
              f"{info['lu_held_factors']} | finite: {r['finite']}")
        print(f"  steps:MB  {curve}")


if __name__ == "__main__":
    main()
