"""Poisson's equation -Δu = f on the unit square, 5-point stencil, solved with
velmora's sparse Cholesky under jax.jit (and once eagerly with solve_np)."""

from __future__ import annotations

import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import velmora  # noqa: E402
from velmora import cholesky  # noqa: E402


def laplacian_upper(m: int):
    """Upper-triangle coordinates of the m*m 5-point Laplacian (Dirichlet)."""
    n = m * m
    idx = np.arange(n).reshape(m, m)
    rows = [idx.ravel()]
    cols = [idx.ravel()]
    vals = [np.full(n, 4.0)]
    for a, b in ((idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])):
        rows.append(a.ravel())
        cols.append(b.ravel())
        vals.append(np.full(a.size, -1.0))
    return (np.concatenate(rows).astype(np.int32), np.concatenate(cols).astype(np.int32),
            np.concatenate(vals), n)


def main(m: int = 320) -> dict:
    Ai, Aj, Ax, n = laplacian_upper(m)
    h = 1.0 / (m + 1)
    x = np.linspace(h, 1 - h, m)
    X, Y = np.meshgrid(x, x, indexing="ij")
    f = (2 * np.pi**2 * np.sin(np.pi * X) * np.sin(np.pi * Y)).ravel() * h * h

    t0 = time.perf_counter()
    u_np = velmora.solve_np(Ai, Aj, Ax, f, 0)
    t_np = time.perf_counter() - t0

    solve = jax.jit(cholesky.solve)
    u = solve(Ai, Aj, Ax, f).block_until_ready()  # compile + cached factorization
    t0 = time.perf_counter()
    u = solve(Ai, Aj, Ax * 1.0000001, f).block_until_ready()  # new values: refactorize
    t_jit = time.perf_counter() - t0
    t0 = time.perf_counter()
    u = solve(Ai, Aj, Ax * 1.0000001, f).block_until_ready()  # same values again: cache hit
    t_hit = time.perf_counter() - t0
    u = solve(Ai, Aj, Ax, f).block_until_ready()

    residual = cholesky.matvec(Ai, Aj, Ax, u) - f
    rel = float(jnp.linalg.norm(residual) / jnp.linalg.norm(f))
    exact = (np.sin(np.pi * X) * np.sin(np.pi * Y)).ravel()
    logdet = float(jax.jit(cholesky.logdet, static_argnums=3)(Ai, Aj, Ax, n))
    print(f"[poisson] n = {n:,} unknowns, nnz(upper) = {Ai.size:,}")
    print(f"[poisson] relative residual {rel:.2e}; max error vs sin(pi x) sin(pi y) {np.abs(u - exact).max():.2e}")
    print(f"[poisson] solve_np and jit solve agree to {np.abs(u_np - np.asarray(u)).max():.1e}")
    print(f"[poisson] log det A = {logdet:.6f}")
    print(f"[poisson] times: solve_np (analysis + factor) {t_np*1e3:.1f} ms, jit new values {t_jit*1e3:.1f} ms, "
          f"jit cached factor {t_hit*1e3:.2f} ms")
    return {"n": n, "residual": rel, "logdet": logdet}


if __name__ == "__main__":
    main()
