"""P15: jitted complex LU with new values each call against raw complex KLU
(klu_z_factor + klu_z_solve, timed in C++) on a complex circuit matrix (AC
analysis: G + i omega C) and a damped 2-D Helmholtz matrix.

The velmora side is a jitted velmora.lu.solve (refined, one custom call).
Both sides cycle through the value sets of P12 (more than the cache of one
and the fast path's own factorization hold), so every call has new values:
velmora takes the refactorization fast path (klu_z_refactor).
"""

from __future__ import annotations

import jax
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import matrices
import velmora_bench_raw as raw
import workloads as W
from timing import Budget, calls, compare, paired
import velmora
from velmora import _ffi

TARGET = 1.1


def complex_lu_problem(name: str, A: sp.spmatrix) -> W.LuProblem:
    """Two value sets of A (the second scaled entrywise by random factors
    within 1e-3 of 1) and a complex right-hand side."""
    return W.lu_problem(name, A, np.complex128)


def ac_circuit(name: str, omega: float = 2 * np.pi * 1e3) -> W.LuProblem:
    """A circuit matrix G of the test data plus i omega C, C a grounded
    capacitance on every node (1 pF to 1 nF, fixed seed), scaled so that the
    capacitive part is comparable to G's diagonal."""
    G = sp.csc_matrix(matrices.load(name), dtype=np.float64)
    n = G.shape[0]
    rng = np.random.default_rng(1)
    scale = np.abs(G.diagonal()).mean() or 1.0
    C = sp.diags(scale * rng.uniform(1e-3, 1.0, n) / omega)
    return complex_lu_problem(f"{name.removesuffix('.mtx')} + iωC (n={n})", G + 1j * omega * C)


def helmholtz(m: int, k2: float = 400.0, damping: float = 10.0) -> W.LuProblem:
    """-Laplace u - (k^2 - i damping) u on an m x m grid, scaled by h^2:
    complex symmetric, indefinite real part."""
    h = 1.0 / (m + 1)
    A = matrices.poisson2d(m) - (k2 - 1j * damping) * h * h * sp.identity(m * m)
    return complex_lu_problem(f"Helmholtz {m}² (n={m * m})", A)


def velmora_side(p: W.LuProblem, values: np.ndarray):
    # lu.solve, refined, reusing the pattern's pivots for new values.
    f = jax.jit(lambda Ai, Aj, Ax, b: velmora.lu.solve(Ai, Aj, Ax, b, reuse_pivots=True))
    Ai, Aj, b = W.device(p.indices, p.Aj, p.b)
    sets = [(Ai, Aj, jax.device_put(v), b) for v in values]
    return f, sets


def backward_error(A, x, b) -> float:
    x = np.asarray(x)
    return float(np.linalg.norm(A @ x - b) / (spla.norm(A, 1) * np.linalg.norm(x, 1) + np.linalg.norm(b, 1)))


def p15_row(p: W.LuProblem, budget: Budget) -> dict:
    _ffi.register()
    r = raw.RawKluComplex(p.indptr, p.indices, p.n)
    values = W.lu_value_sets(p, W.LU_VALUE_SETS)
    f, sets = velmora_side(p, values)
    A = sp.csc_matrix((values[0], p.indices, p.indptr), shape=(p.n, p.n))
    for who, sol in (("velmora", f(*sets[0])), ("raw KLU", r.solution(values[:1], p.b))):
        berr = backward_error(A, sol, p.b)
        if not berr < 1e-9:
            raise AssertionError(f"{p.name}: {who} backward error {berr:.2e}")
    sides = {"velmora": calls(f, sets), "raw": lambda k: r.factor_solve(values, p.b, k)}
    before = W.lu_fast_path_counts()
    with W.LuCacheOfOne():
        stats = compare(sides, budget)
    counts, fast_path = W.counts_note(before, W.lu_fast_path_counts(),
                                      f"{stats['velmora'].samples} timed calls and the warm-up")
    v, ref = stats["velmora"].median, stats["raw"].median
    label = f"{p.name}, jitted complex LU solve, new values"
    common = dict(velmora_s=v, reference_s=ref, reference="raw complex KLU factor+solve",
                  n=p.n, nnz=p.nnz, stats=W.stats_dict(stats), fast_path=fast_path)
    if ref < 100e-6:
        return W.row("P15", label, figure=v - ref, target=None, unit="overhead per call (s)",
                     note=f"raw KLU under 100 µs: overhead {W.fmt_time(v - ref)} per call reported instead of a ratio; {counts}",
                     **common)
    return W.row("P15", label, figure=v / ref, target=TARGET,
                 paired_figure=paired(stats, "velmora", "raw"), note=counts, **common)


def p15(sizes: W.Sizes, budget: Budget, log) -> list[dict]:
    rows = []
    # KLU's fill on a 2-D grid grows quickly (n = 250² takes seconds per
    # factorization); 120² keeps the row to a few seconds of timing.
    problems = [helmholtz(min(sizes.convdiff, 120))]
    circuit = sizes.circuits[0]
    if W.circuit_available(circuit):
        problems.insert(0, ac_circuit(circuit))
    else:
        rows.append(W.row("P15", f"{circuit} + iωC", note=f"skipped: {circuit} not found in {W.matrices.DATA_DIR}"))
    for p in problems:
        log(f"complex LU, new values: {p.name}")
        rows.append(p15_row(p, budget))
    return rows
