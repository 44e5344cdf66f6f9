"""A stiff reaction–diffusion system integrated by diffrax's implicit
Kvaerno5, the Newton (chord) iterations of every step solving with a sparse
LU (KLU) through velmora.lineax.

The Brusselator with diffusion on [0, 1] (Hairer & Wanner, Solving ODEs II):

    u' = a + u² v - (b + 1) u + α u_xx,     u(0) = u(1) = 1,
    v' = b u - u² v + α v_xx,               v(0) = v(1) = 3,

with a = 1, b = 3, α = 1/50 on N interior points. Diffusion makes it stiff
(eigenvalues down to about -4 α (N + 1)²). The state is the (2, N) array
(u, v); its Jacobian couples each point to its neighbours and to the other
species at the same point, so it has at most 4 entries per row. diffrax
asks lineax to solve with I - γ h J; velmora.lineax.SparseLU is given those
positions, recovers the entries from a few Jacobian-vector products, and
factorizes once per step (the chord method reuses it for every iteration).
"""

from __future__ import annotations

import time

import jax

jax.config.update("jax_enable_x64", True)

import diffrax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import lineax as lx  # noqa: E402
import numpy as np  # noqa: E402

from velmora import lineax as vlx  # noqa: E402

A, B, ALPHA = 1.0, 3.0, 1.0 / 50.0


def vector_field(t, y, args):
    u, v = y[0], y[1]
    c = ALPHA * (u.size + 1) ** 2

    def lap(w, edge):
        padded = jnp.concatenate([jnp.array([edge]), w, jnp.array([edge])])
        return padded[:-2] - 2.0 * w + padded[2:]

    du = A + u * u * v - (B + 1.0) * u + c * lap(u, 1.0)
    dv = B * u - u * u * v + c * lap(v, 3.0)
    return jnp.stack([du, dv])


def jacobian_pattern(N: int) -> vlx.Pattern:
    """Where I - γ h J may be nonzero, in the raveled (2, N) state: each
    species' tridiagonal diffusion block and the two diagonal couplings."""
    i = np.arange(N)
    rows, cols = [], []
    for s in (0, 1):
        for d in (-1, 0, 1):
            k = i[(i + d >= 0) & (i + d < N)]
            rows.append(s * N + k)
            cols.append(s * N + k + d)
        rows.append(s * N + i)  # coupling to the other species at the same point
        cols.append((1 - s) * N + i)
    return vlx.Pattern(np.concatenate(rows), np.concatenate(cols), 2 * N)


def initial_state(N: int) -> jax.Array:
    x = np.linspace(0, 1, N + 2)[1:-1]
    return jnp.asarray(np.stack([1.0 + np.sin(2 * np.pi * x), np.full(N, 3.0)]))


def integrate(N: int, linear_solver: lx.AbstractLinearSolver | None = None, t1: float = 10.0):
    """A jitted ``y0 -> diffrax.Solution`` (state at t1). ``linear_solver``
    defaults to velmora's sparse LU on :func:`jacobian_pattern`."""
    if linear_solver is None:
        linear_solver = vlx.SparseLU(jacobian_pattern(N))
    root_finder = diffrax.with_stepsize_controller_tols(diffrax.VeryChord)(linear_solver=linear_solver)
    solver = diffrax.Kvaerno5(root_finder=root_finder)
    controller = diffrax.PIDController(rtol=1e-6, atol=1e-8)

    @jax.jit
    def run(y0):
        return diffrax.diffeqsolve(
            diffrax.ODETerm(vector_field), solver, t0=0.0, t1=t1, dt0=1e-3, y0=y0,
            stepsize_controller=controller, saveat=diffrax.SaveAt(t1=True), max_steps=100_000,
        )

    return run


def _timed(run, y0):
    jax.block_until_ready(run(y0).ys)  # compile
    t0 = time.perf_counter()
    sol = run(y0)
    jax.block_until_ready(sol.ys)
    return sol, time.perf_counter() - t0


def main(N: int = 500, compare_dense: bool = False) -> dict:
    y0 = initial_state(N)
    sol, seconds = _timed(integrate(N), y0)
    y1 = np.asarray(sol.ys[0])
    steps = int(sol.stats["num_accepted_steps"]), int(sol.stats["num_rejected_steps"])
    slope = float(np.max(np.abs(np.asarray(vector_field(0.0, y1, None)))))
    print(f"[reaction-diffusion] n = {2 * N:,} (N = {N}); Kvaerno5, {steps[0]} accepted + {steps[1]} "
          f"rejected steps, velmora sparse LU: {seconds*1e3:.0f} ms; |y'(10)|_max = {slope:.2e}")
    out = {"y1": y1, "seconds": seconds, "steps": steps}
    if compare_dense:
        dense, dense_seconds = _timed(integrate(N, lx.LU()), y0)
        diff = float(np.max(np.abs(np.asarray(dense.ys[0]) - y1)))
        print(f"[reaction-diffusion] the same with lineax's dense LU: {dense_seconds*1e3:.0f} ms "
              f"({dense_seconds / seconds:.1f}x); max |y_velmora - y_dense| at t = 10: {diff:.1e}")
        out.update(dense_y1=np.asarray(dense.ys[0]), dense_seconds=dense_seconds)
    return out


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Stiff Brusselator with diffrax and velmora.lineax")
    parser.add_argument("--N", type=int, default=500, help="interior grid points (n = 2N)")
    parser.add_argument("--dense", action="store_true",
                        help="also integrate with lineax's dense LU (one factorization per step: slow for large N)")
    args = parser.parse_args()
    main(args.N, args.dense)
