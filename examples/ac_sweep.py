"""AC small-signal analysis of a linear RC ladder network over frequency.

Nodal analysis gives (G + iωC) v = i_s at each angular frequency ω: one
sparsity pattern, new complex values per frequency. ``jax.vmap`` over ω turns
the sweep into one call of velmora's batched complex LU; the answer is checked
against scipy's ``spsolve`` frequency by frequency.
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


def ladder(nodes: int, seed: int = 0):
    """Conductance G and capacitance C of a ladder of ``nodes`` nodes: series
    resistors between neighbours, a random cross-link every few nodes, and a
    resistor and a capacitor from every node to ground. Returns the shared
    coordinates (Ai, Aj) and the values (g, c) of G and C on them."""
    rng = np.random.default_rng(seed)
    a = np.arange(nodes - 1)
    links = [(a, a + 1)]
    far = np.arange(0, nodes - 5, 4)
    links.append((far, far + 5))
    rows, cols, g, c = [np.arange(nodes)], [np.arange(nodes)], [np.full(nodes, 1e-3)], [rng.uniform(1e-9, 5e-9, nodes)]
    diag = np.zeros(nodes)
    for i, j in links:
        cond = rng.uniform(0.5e-2, 2e-2, i.size)
        np.add.at(diag, i, cond)
        np.add.at(diag, j, cond)
        rows += [i, j]
        cols += [j, i]
        g += [-cond, -cond]
        c += [np.zeros(i.size)] * 2
    g[0] = g[0] + diag
    return (np.concatenate(rows).astype(np.int32), np.concatenate(cols).astype(np.int32),
            np.concatenate(g), np.concatenate(c))


def main(nodes: int = 2000, frequencies: int = 64, check: bool = True, verbose: bool = True) -> dict:
    Ai, Aj, g, c = ladder(nodes)
    omega = 2 * np.pi * np.logspace(3, 8, frequencies)
    source = np.zeros(nodes, complex)
    source[0] = 1e-3  # 1 mA into node 0

    @jax.jit
    def sweep(omega):
        values = jax.vmap(lambda w: g + 1j * w * c)(omega)
        return jax.vmap(lambda v: lu.solve(Ai, Aj, v, source))(values)

    v = sweep(omega)  # compile and run once
    t = time.perf_counter()
    v = np.asarray(sweep(omega).block_until_ready())
    seconds = time.perf_counter() - t
    probe = min(8, nodes - 1)  # a node a few sections down the ladder
    gain = np.abs(v[:, probe] / v[:, 0])
    out = {"omega": omega, "v": v, "probe": probe, "gain_db": 20 * np.log10(gain), "seconds": seconds}
    if check:
        G = sp.csc_matrix((g, (Ai, Aj)), shape=(nodes, nodes))
        C = sp.csc_matrix((c, (Ai, Aj)), shape=(nodes, nodes))
        out["max_rel_diff"] = max(
            np.abs(v[k] - spla.spsolve((G + 1j * w * C).tocsc(), source)).max() / np.abs(v[k]).max()
            for k, w in enumerate(omega)
        )
    if verbose:
        print(f"AC sweep: {nodes} nodes, {frequencies} frequencies in one batched solve, {seconds * 1e3:.1f} ms")
        print(f"  gain node {probe} / node 0: {out['gain_db'][0]:.1f} dB at {omega[0] / 2 / np.pi:.0e} Hz, "
              f"{out['gain_db'][-1]:.1f} dB at {omega[-1] / 2 / np.pi:.0e} Hz")
        if check:
            print(f"  max relative difference to scipy spsolve: {out['max_rel_diff']:.1e}")
    return out


if __name__ == "__main__":
    main()
