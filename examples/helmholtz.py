"""The 2-D Helmholtz equation -Δu - k²u = f on the unit square with an
absorbing (impedance) boundary, ∂u/∂n - iku = 0, by finite differences.

The matrix is complex symmetric, not Hermitian, and indefinite: a job for
velmora's complex LU. The solution is checked against scipy's ``splu``; the
gradient of the received power with respect to the wavenumber flows through
the sparse solve.
"""

from __future__ import annotations

import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

from velmora import lu  # noqa: E402


def pattern(m: int):
    """Coordinates of the m*m grid operator, and per entry: its Laplacian
    value (h² scaled), whether it is a diagonal entry, and the number of
    boundary sides of its node (where the impedance condition adds i k h)."""
    idx = np.arange(m * m).reshape(m, m)
    rows, cols, lap = [idx.ravel()], [idx.ravel()], [np.full(m * m, 4.0)]
    for a, b in ((idx[:, :-1], idx[:, 1:]), (idx[:-1, :], idx[1:, :])):
        for i, j in ((a, b), (b, a)):
            rows.append(i.ravel())
            cols.append(j.ravel())
            lap.append(np.full(i.size, -1.0))
    sides = np.zeros((m, m))
    sides[0, :] += 1
    sides[-1, :] += 1
    sides[:, 0] += 1
    sides[:, -1] += 1
    rows, cols, lap = (np.concatenate(x) for x in (rows, cols, lap))
    boundary = np.where(rows == cols, sides.ravel()[rows], 0.0)
    return rows.astype(np.int32), cols.astype(np.int32), lap, (rows == cols).astype(float), boundary


def values(k, m: int, lap, diag, boundary):
    """Matrix values h² (-Δ - k²) with the first-order absorbing boundary."""
    h = 1.0 / (m + 1)
    return lap - (k * h) ** 2 * diag - 1j * k * h * boundary


def main(m: int = 120, k: float = 30.0, check: bool = True, verbose: bool = True) -> dict:
    Ai, Aj, lap, diag, boundary = pattern(m)
    n = m * m
    h = 1.0 / (m + 1)
    f = np.zeros(n, complex)
    f[(m // 4) * m + m // 4] = 1.0  # a point source
    receiver = (3 * m // 4) * m + 3 * m // 4

    @jax.jit
    def field(k):
        return lu.solve(Ai, Aj, values(k, m, lap, diag, boundary), f * h * h)

    u = field(k)
    t = time.perf_counter()
    u = field(k).block_until_ready()
    seconds = time.perf_counter() - t
    power = jax.value_and_grad(lambda kk: jnp.abs(field(kk)[receiver]) ** 2)
    p, dp = power(k)
    eps = 1e-5
    fd = (abs(complex(field(k + eps)[receiver])) ** 2 - abs(complex(field(k - eps)[receiver])) ** 2) / (2 * eps)
    out = {"u": np.asarray(u), "power": float(p), "dpower_dk": float(dp), "fd_dpower_dk": fd, "seconds": seconds}
    if check:
        A = sp.csc_matrix((values(k, m, lap, diag, boundary), (Ai, Aj)), shape=(n, n))
        ref = spla.splu(A).solve(f * h * h)
        out["max_rel_diff"] = float(np.abs(out["u"] - ref).max() / np.abs(ref).max())
    if verbose:
        print(f"Helmholtz: {m}x{m} grid, k = {k}, one complex LU solve in {seconds * 1e3:.1f} ms")
        print(f"  received power {p:.3e}, d/dk {dp:.3e} (central difference {fd:.3e})")
        if check:
            print(f"  max relative difference to scipy splu: {out['max_rel_diff']:.1e}")
    return out


if __name__ == "__main__":
    main()
