"""The nonlinear PDE of newton_lu.py solved by optimistix.Newton, every
Newton step's linear solve a sparse LU (KLU) through velmora.lineax.

    -Δu + w·∇u + u³ = f   on the unit square, u = 0 on the boundary.

optimistix builds the Jacobian as a lineax operator (a linearised function);
velmora.lineax.SparseLU is told only where its entries may be (the pattern of
the upwinded operator, whose diagonal also holds 3u²). It recovers the
entries from a few Jacobian-vector products, one per column colour of the
pattern, factorizes once per Newton step and solves. The same problem with
lineax's dense LU is the baseline of benchmarks/lineax_newton.py.
"""

from __future__ import annotations

import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import lineax as lx  # noqa: E402
import numpy as np  # noqa: E402
import optimistix as optx  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from newton_lu import operator  # noqa: E402
from velmora import lineax as vlx  # noqa: E402


def problem(m: int):
    """(residual, u0, pattern, f) for the m x m interior grid."""
    Ai, Aj, Ax, n, h = operator(m)
    x = np.linspace(h, 1 - h, m)
    X, Y = np.meshgrid(x, x, indexing="ij")
    f = jnp.asarray((50.0 * np.sin(np.pi * X) * np.sin(2 * np.pi * Y)).ravel())
    A = vlx.SparseOperator(Ai, Aj, Ax, n)

    def residual(u, args):
        return A.mv(u) + u**3 - f

    return residual, jnp.zeros(n), vlx.Pattern(Ai, Aj, n), f


def newton(m: int, linear_solver: lx.AbstractLinearSolver | None = None, max_steps: int = 30):
    """A jitted ``u0 -> optimistix.Solution`` for the m x m problem.

    ``linear_solver`` defaults to velmora's sparse LU on the problem's pattern.
    """
    residual, u0, pattern, f = problem(m)
    solver = optx.Newton(rtol=1e-10, atol=1e-8, linear_solver=linear_solver or vlx.SparseLU(pattern, reuse_pivots=True))

    @jax.jit
    def run(u0):
        return optx.root_find(residual, solver, u0, max_steps=max_steps)

    return run, u0, residual, f


def main(m: int = 120) -> dict:
    run, u0, residual, f = newton(m)
    sol = run(u0)  # compile, analyse the pattern
    jax.block_until_ready(sol.value)
    t0 = time.perf_counter()
    sol = run(u0)
    jax.block_until_ready(sol.value)
    elapsed = time.perf_counter() - t0
    steps = int(sol.stats["num_steps"])
    rel = float(jnp.linalg.norm(residual(sol.value, None)) / jnp.linalg.norm(f))
    ok = bool(sol.result == optx.RESULTS.successful)
    print(f"[optimistix newton] n = {u0.size:,}; {steps} Newton steps (velmora sparse LU) in "
          f"{elapsed*1e3:.1f} ms; relative residual {rel:.1e}; converged: {ok}")
    return {"u": np.asarray(sol.value), "residual": rel, "steps": steps, "seconds": elapsed, "converged": ok}


if __name__ == "__main__":
    main()
