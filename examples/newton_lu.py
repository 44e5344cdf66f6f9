"""A nonlinear convection–diffusion–reaction problem solved by Newton's method,
every Newton step one sparse LU solve (KLU) inside a jitted loop.

    -Δu + w·∇u + u³ = f   on the unit square, u = 0 on the boundary,

with upwind differences for the convection term w = (20, 10). The Jacobian
J(u) = A + diag(3u²) is unsymmetric and shares one sparsity pattern across
iterations, so KLU's symbolic analysis is done once and each step only
refactorizes.
"""

from __future__ import annotations

import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from velmora import lu  # noqa: E402


def operator(m: int, wind=(20.0, 10.0)):
    """Coordinates of the upwinded convection–diffusion operator (diagonal first)."""
    n = m * m
    h = 1.0 / (m + 1)
    I, J = np.meshgrid(np.arange(m), np.arange(m), indexing="ij")
    me = (I * m + J).ravel()
    rows, cols = [me], [me]
    vals = [np.full(n, 4.0 / h**2 + (abs(wind[0]) + abs(wind[1])) / h)]
    # Each neighbour couples by -1/h^2 (diffusion), plus -|w|/h when it lies
    # upstream of the wind (first-order upwinding keeps the matrix an M-matrix).
    for di, dj, w in ((-1, 0, wind[0]), (1, 0, -wind[0]), (0, -1, wind[1]), (0, 1, -wind[1])):
        Ni, Nj = I + di, J + dj
        inside = ((Ni >= 0) & (Ni < m) & (Nj >= 0) & (Nj < m)).ravel()
        rows.append(me[inside])
        cols.append((Ni * m + Nj).ravel()[inside])
        vals.append(np.full(inside.sum(), -1.0 / h**2 - max(w, 0.0) / h))
    return (np.concatenate(rows).astype(np.int32), np.concatenate(cols).astype(np.int32),
            np.concatenate(vals), n, h)


def build(m: int, iterations: int):
    """The jitted Newton loop ``u0 -> (u, relative residual per step)`` and
    what the report needs: ``(newton, n, coordinates, diag)``."""
    Ai, Aj, Ax, n, h = operator(m)
    diag = np.arange(n)  # the first n entries are the diagonal
    x = np.linspace(h, 1 - h, m)
    X, Y = np.meshgrid(x, x, indexing="ij")
    f = jnp.asarray((50.0 * np.sin(np.pi * X) * np.sin(2 * np.pi * Y)).ravel())
    A = lambda v: jnp.zeros(n).at[Ai].add(Ax * v[Aj])  # noqa: E731

    def residual(u):
        return A(u) + u**3 - f

    @jax.jit
    def newton(u0):
        def step(u, _):
            r = residual(u)
            Jx = jnp.asarray(Ax).at[diag].add(3.0 * u**2)
            # The Jacobian keeps its pattern and moves a little each step:
            # reuse the pivot order of the previous step (klu_refactor).
            du = lu.solve(Ai, Aj, Jx, -r, reuse_pivots=True)
            u = u + du
            return u, jnp.linalg.norm(residual(u)) / jnp.linalg.norm(f)

        return jax.lax.scan(step, u0, None, length=iterations)

    return newton, n, (Ai, Aj, Ax), diag


def main(m: int = 120, iterations: int = 8) -> dict:
    newton, n, (Ai, Aj, Ax), diag = build(m, iterations)
    u, history = newton(jnp.zeros(n))
    jax.block_until_ready(u)
    t0 = time.perf_counter()
    u, history = newton(jnp.zeros(n))
    jax.block_until_ready(u)
    elapsed = time.perf_counter() - t0
    print(f"[newton] n = {n:,}; relative residual per Newton step: "
          + ", ".join(f"{float(r):.1e}" for r in history))
    print(f"[newton] {iterations} Newton steps (one sparse LU each) in {elapsed*1e3:.1f} ms; "
          f"log|det J| at the solution = {float(lu.logdet(Ai, Aj, jnp.asarray(Ax).at[diag].add(3*u**2), n)):.4f}")
    return {"residual": float(history[-1]), "u": np.asarray(u)}


if __name__ == "__main__":
    main()
