"""Two GMRF likelihoods and their exact gradients in the precision's entries.

With Q a sparse SPD precision on a 2-D grid (upper triangle Ai, Aj, Qx):

* the Gaussian log-likelihood with Q as the covariance,

      ℓ₁(Q) = −½ log det Q − ½ yᵀQ⁻¹y − n/2 log 2π;

* the marginal likelihood of y = x + ε, x ~ N(0, Q⁻¹), ε ~ N(0, σ²I),
  through the posterior precision Q + I/σ² on the same pattern,

      ℓ₂(Q, σ) = ½ log det Q − ½ log det (Q + I/σ²) − n log σ
                 − ½ yᵀy/σ² + ½ bᵀ(Q + I/σ²)⁻¹b − n/2 log 2π,   b = y/σ².

The gradients come from jax.grad: each log det's derivative is a selected
inverse computed in the same native call as its factorization, and the
solves reuse that factorization.
"""

from __future__ import annotations

import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import velmora  # noqa: E402
from velmora import cholesky  # noqa: E402

LOG_2PI = float(np.log(2 * np.pi))


def gaussian_loglik(Ai, Aj, Qx, n: int, y):
    """ℓ₁: float64 scalar; Qx float64[nnz] (upper triangle), y float64[n]."""
    quad = y @ cholesky.solve(Ai, Aj, Qx, y)
    return -0.5 * cholesky.logdet(Ai, Aj, Qx, n) - 0.5 * quad - 0.5 * n * LOG_2PI


def marginal_loglik(Ai, Aj, Qx, n: int, y, log_sigma):
    """ℓ₂: float64 scalar; the pattern must hold the whole diagonal."""
    inv_var = jnp.exp(-2.0 * log_sigma)
    Px = Qx + jnp.where(Ai == Aj, inv_var, 0.0)
    b = y * inv_var
    quad = b @ cholesky.solve(Ai, Aj, Px, b)
    return (0.5 * cholesky.logdet(Ai, Aj, Qx, n) - 0.5 * cholesky.logdet(Ai, Aj, Px, n)
            - n * log_sigma - 0.5 * inv_var * (y @ y) + 0.5 * quad - 0.5 * n * LOG_2PI)


def grid_precision(m: int, seed: int = 1):
    """Upper-triangle coordinates of a weighted m×m grid precision: edge
    weights in [0.5, 1.5], diagonal the weighted degree plus 0.1."""
    n = m * m
    rng = np.random.default_rng(seed)
    idx = np.arange(n).reshape(m, m)
    a = np.concatenate([idx[:, :-1].ravel(), idx[:-1, :].ravel()])
    b = np.concatenate([idx[:, 1:].ravel(), idx[1:, :].ravel()])
    w = rng.uniform(0.5, 1.5, a.size)
    deg = np.bincount(a, w, n) + np.bincount(b, w, n)
    Ai = np.concatenate([np.arange(n), a]).astype(np.int32)
    Aj = np.concatenate([np.arange(n), b]).astype(np.int32)
    return Ai, Aj, np.concatenate([deg + 0.1, -w]), n


def _full(Ai, Aj, Ax, n):
    U = sp.coo_matrix((np.where(Ai <= Aj, Ax, 0.0), (Ai, Aj)), shape=(n, n)).tocsc()
    return (U + sp.triu(U, 1).T).tocsc()


def _logdet_scipy(A):
    lu = spla.splu(A, diag_pivot_thresh=0.0, permc_spec="MMD_AT_PLUS_A")
    return float(np.sum(np.log(np.abs(lu.U.diagonal()))))


def check(Ai, Aj, Qx, n: int, y, log_sigma: float) -> list[dict]:
    """Values against scipy (sparse LU) and gradients against central
    differences along a random direction. Returns one dict per check."""
    Q = _full(Ai, Aj, Qx, n)
    P = (Q + sp.identity(n) * np.exp(-2 * log_sigma)).tocsc()
    b = y * np.exp(-2 * log_sigma)
    want1 = -0.5 * _logdet_scipy(Q) - 0.5 * y @ spla.spsolve(Q, y) - 0.5 * n * LOG_2PI
    want2 = (0.5 * _logdet_scipy(Q) - 0.5 * _logdet_scipy(P) - n * log_sigma
             - 0.5 * np.exp(-2 * log_sigma) * (y @ y) + 0.5 * b @ spla.spsolve(P, b)
             - 0.5 * n * LOG_2PI)
    f1 = jax.jit(lambda x: gaussian_loglik(Ai, Aj, x, n, y))
    f2 = jax.jit(lambda x, s: marginal_loglik(Ai, Aj, x, n, y, s))
    v1, g1 = jax.value_and_grad(f1)(Qx)
    v2, (g2, gs) = jax.value_and_grad(f2, argnums=(0, 1))(Qx, log_sigma)
    d = np.random.default_rng(3).standard_normal(Qx.size) * 1e-3 * np.abs(Qx)
    h = 1e-3
    fd1 = (f1(Qx + h * d) - f1(Qx - h * d)) / (2 * h)
    fd2 = (f2(Qx + h * d, log_sigma) - f2(Qx - h * d, log_sigma)) / (2 * h)
    hs = 1e-4  # log σ moves every diagonal entry: a smaller step
    fds = (f2(Qx, log_sigma + hs) - f2(Qx, log_sigma - hs)) / (2 * hs)

    def rel(got, want):
        return float(abs(float(got) - float(want)) / max(1.0, abs(float(want))))

    return [
        {"what": "ℓ₁ value", "rel_error": rel(v1, want1)},
        {"what": "ℓ₂ value", "rel_error": rel(v2, want2)},
        {"what": "ℓ₁ directional derivative", "rel_error": rel(g1 @ d, fd1)},
        {"what": "ℓ₂ directional derivative in Q", "rel_error": rel(g2 @ d, fd2)},
        {"what": "ℓ₂ derivative in log σ", "rel_error": rel(gs, fds)},
    ]


def main(m: int = 100) -> dict:
    Ai, Aj, Qx, n = grid_precision(m)
    y = np.random.default_rng(2).standard_normal(n)
    log_sigma = -0.5
    worst = max(c["rel_error"] for c in check(Ai, Aj, Qx, n, y, log_sigma))
    Ai_d, Aj_d, y_d = (jax.device_put(a) for a in (Ai, Aj, y))
    vg1 = jax.jit(jax.value_and_grad(lambda x: gaussian_loglik(Ai_d, Aj_d, x, n, y_d)))
    vg2 = jax.jit(jax.value_and_grad(lambda x, s: marginal_loglik(Ai_d, Aj_d, x, n, y_d, s),
                                     argnums=(0, 1)))
    out = {}
    for name, fn, args in (("ℓ₁", vg1, (Qx,)), ("ℓ₂", vg2, (Qx, log_sigma))):
        jax.block_until_ready(fn(*args))  # compile
        before = velmora.factorization_count()
        t0 = time.perf_counter()
        value, _ = jax.block_until_ready(fn(*(a * 1.001 if i == 0 else a for i, a in enumerate(args))))
        elapsed = time.perf_counter() - t0
        count = velmora.factorization_count() - before
        out[name] = float(value)
        print(f"[gmrf-likelihood] n = {n:,}; {name} = {float(value):.6f}; value and gradient in "
              f"{elapsed * 1e3:.1f} ms with {count} factorization(s)")
    print(f"[gmrf-likelihood] worst relative error against scipy and finite differences: {worst:.1e}")
    out["worst_error"] = worst
    return out


if __name__ == "__main__":
    main()
