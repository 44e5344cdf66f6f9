"""Log-likelihood of a Gaussian Markov random field and its exact gradient.

The precision matrix Q(θ) = κ (τ I + L) on an m×m grid (L the graph
Laplacian) is sparse. The log-likelihood of an observation y,

    ℓ(θ) = ½ log det Q − ½ yᵀ Q y − n/2 log 2π,

needs log det Q; velmora computes it by sparse Cholesky and its gradient by
one selected inversion, all under jax.jit.
"""

from __future__ import annotations

import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

from velmora import cholesky  # noqa: E402


def grid_laplacian_upper(m: int):
    n = m * m
    idx = np.arange(n).reshape(m, m)
    pairs = [(idx[:, :-1].ravel(), idx[:, 1:].ravel()), (idx[:-1, :].ravel(), idx[1:, :].ravel())]
    deg = np.zeros(n)
    for a, b in pairs:
        np.add.at(deg, a, 1)
        np.add.at(deg, b, 1)
    rows = np.concatenate([np.arange(n)] + [a for a, _ in pairs]).astype(np.int32)
    cols = np.concatenate([np.arange(n)] + [b for _, b in pairs]).astype(np.int32)
    lap = np.concatenate([deg] + [-np.ones(a.size) for a, _ in pairs])
    diag = np.concatenate([np.ones(n)] + [np.zeros(a.size) for a, _ in pairs])
    return rows, cols, lap, diag, n


def main(m: int = 150) -> dict:
    Ai, Aj, lap, diag, n = grid_laplacian_upper(m)
    rng = np.random.default_rng(0)
    y = rng.standard_normal(n)

    def loglik(theta):
        kappa, tau = jnp.exp(theta[0]), jnp.exp(theta[1])
        Qx = kappa * (tau * diag + lap)
        quad = y @ cholesky.matvec(Ai, Aj, Qx, y)
        return 0.5 * cholesky.logdet(Ai, Aj, Qx, n) - 0.5 * quad - 0.5 * n * np.log(2 * np.pi)

    value_and_grad = jax.jit(jax.value_and_grad(loglik))
    theta = jnp.array([0.3, -0.5])
    value_and_grad(theta)  # compile
    t0 = time.perf_counter()
    val, grad = value_and_grad(theta)
    grad.block_until_ready()
    elapsed = time.perf_counter() - t0

    eps = 1e-6
    fd = np.array([(loglik(theta.at[i].add(eps)) - loglik(theta.at[i].add(-eps))) / (2 * eps) for i in range(2)])
    rel = float(np.max(np.abs(fd - np.asarray(grad)) / np.maximum(1.0, np.abs(fd))))
    print(f"[gmrf] n = {n:,}; log-likelihood {float(val):.6f}")
    print(f"[gmrf] gradient {np.asarray(grad)}; finite differences {fd}; relative difference {rel:.1e}")
    print(f"[gmrf] value and gradient (Cholesky + selected inverse) in {elapsed*1e3:.1f} ms")
    return {"loglik": float(val), "grad_error": rel}


if __name__ == "__main__":
    main()
