"""The benchmark workloads: velmora against raw CHOLMOD / KLU, scipy and JAX.

Every function here measures one workload (its sides interleaved in one
:func:`timing.compare` call) and returns result rows; :mod:`run` prints and
saves them. A row's ``figure`` is the number the target is judged on
(usually velmora time / reference time), ``met`` is True, False or None
(no target, or the workload could not run).
"""

from __future__ import annotations

import functools
import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import matrices
import velmora
import velmora_bench_raw as raw
from timing import Budget, calls, compare, grouped, paired

HERE = Path(__file__).resolve().parent


# ---------------------------------------------------------------------------
# Sizes


@dataclass(frozen=True)
class Sizes:
    laplace2d: int  # P1, P2: grid side of the 2-D Laplacian
    laplace3d: int  # P1, P2: grid side of the 3-D Laplacian
    tiny: int  # P3: order of the tiny SPD system
    scipy2d: tuple  # P4: grid sides of the 2-D Laplacian against scipy
    convdiff: int  # P4, P8: grid side of the convection-diffusion matrix
    circuits: tuple  # P4, P8: real unsymmetric matrices
    batch: int  # P5: number of value sets
    batch_grid: int  # P5: grid side (n = side**2)
    selinv_grid: int  # P6: grid side (n = side**2)
    memory_grid: int  # P7: grid side
    scaling_chol: tuple  # grid sides for the P1 scaling series
    scaling_lu: tuple  # grid sides for the P8 scaling series
    budget: Budget  # per comparison
    spsolve_3d: bool  # time scipy / jax spsolve on the 3-D Laplacian (slow)
    grad_2d: tuple = (250, 500)  # P9: grid sides of the 2-D value_and_grad(logdet) rows
    grad_3d: tuple = (30, 40)  # P9: grid sides of the 3-D rows
    grad_memory_grid: int = 500  # P10: grid side
    gmrf_grids: tuple = (100, 250)  # P11: grid sides of the GMRF likelihoods
    # P12-P14: real unsymmetric matrices of the LU fast-path rows (with
    # convection-diffusion at the `convdiff` size)
    lu_fast: tuple = ("rajat19.mtx", "bp_1200.mtx", "west0479.mtx", "olm1000.mtx", "watt_2.mtx")
    newton_steps: int = 100  # P13: solves per fori_loop
    newton_steps_large: int = 10  # P13 on convection-diffusion (each solve costs ~1000x more)


FULL = Sizes(
    laplace2d=250,
    laplace3d=40,
    tiny=10,
    scipy2d=(250, 500),
    convdiff=250,
    circuits=("rajat19.mtx", "bp_1200.mtx", "watt_2.mtx"),
    batch=64,
    batch_grid=100,
    selinv_grid=250,
    memory_grid=500,
    scaling_chol=(64, 125, 250, 500),
    scaling_lu=(50, 100, 200, 250),
    budget=Budget(seconds=6.0, min_rounds=9),
    spsolve_3d=False,
)

QUICK = Sizes(
    laplace2d=24,
    laplace3d=8,
    tiny=10,
    scipy2d=(24, 32),
    convdiff=24,
    circuits=("rajat19.mtx", "bp_1200.mtx", "watt_2.mtx"),
    batch=8,
    batch_grid=16,
    selinv_grid=24,
    memory_grid=40,
    scaling_chol=(12, 16, 24, 32),
    scaling_lu=(12, 16, 20, 24),
    budget=Budget(seconds=0.05, min_rounds=3, round_seconds=0.0005),
    spsolve_3d=True,
    grad_2d=(24, 32),
    grad_3d=(6, 8),
    grad_memory_grid=40,
    gmrf_grids=(16, 24),
    lu_fast=("rajat19.mtx", "west0479.mtx"),
    newton_steps=5,
    newton_steps_large=2,
)


# ---------------------------------------------------------------------------
# Problems


@dataclass
class SpdProblem:
    """An SPD matrix as its upper triangle, in the forms both sides take.

    ``values`` holds two value sets in CSC order of the upper triangle (the
    second with a 1 % heavier diagonal, still SPD), so alternating between
    them makes every call a numeric-cache miss for velmora.
    """

    name: str
    A: sp.csc_matrix  # full matrix, first value set
    indptr: np.ndarray
    indices: np.ndarray
    Ai: np.ndarray
    Aj: np.ndarray
    values: np.ndarray  # [2, nnz]
    b: np.ndarray

    @property
    def n(self) -> int:
        return self.A.shape[0]

    @property
    def nnz(self) -> int:
        return self.indices.size

    def full(self, k: int) -> sp.csc_matrix:
        """Full CSC matrix of value set ``k`` (for scipy)."""
        U = sp.csc_matrix((self.values[k], self.indices, self.indptr), shape=self.A.shape)
        return (U + sp.triu(U, 1).T).tocsc()


def spd_problem(name: str, A: sp.spmatrix) -> SpdProblem:
    A = sp.csc_matrix(A, dtype=np.float64)
    U = sp.triu(A, format="csc")
    U.sum_duplicates()
    U.sort_indices()
    n = A.shape[0]
    indptr = U.indptr.astype(np.int32)
    indices = U.indices.astype(np.int32)
    Aj = np.repeat(np.arange(n, dtype=np.int32), np.diff(indptr))
    v0 = np.ascontiguousarray(U.data, dtype=np.float64)
    v1 = np.where(indices == Aj, 1.01 * v0, v0)
    b = np.linspace(1.0, 2.0, n)
    return SpdProblem(name, A, indptr, indices, indices.copy(), Aj, np.stack([v0, v1]), b)


@dataclass
class LuProblem:
    """A general square matrix in CSC order; ``values`` holds two value sets
    (the second with every entry scaled by a random factor within 1e-3 of 1,
    which keeps explicit zeros zero)."""

    name: str
    indptr: np.ndarray
    indices: np.ndarray
    Ai: np.ndarray
    Aj: np.ndarray
    values: np.ndarray  # [2, nnz]
    b: np.ndarray
    n: int

    @property
    def nnz(self) -> int:
        return self.indices.size

    def matrix(self, k: int) -> sp.csc_matrix:
        return sp.csc_matrix((self.values[k], self.indices, self.indptr), shape=(self.n, self.n))


def lu_problem(name: str, A: sp.spmatrix, dtype=np.float64) -> LuProblem:
    """``A`` as float64 (or ``dtype``, e.g. complex128, whose right-hand side
    then has an imaginary part too)."""
    A = sp.csc_matrix(A, dtype=dtype, copy=True)
    A.sum_duplicates()
    A.sort_indices()
    n = A.shape[0]
    indptr = A.indptr.astype(np.int32)
    indices = A.indices.astype(np.int32)
    Aj = np.repeat(np.arange(n, dtype=np.int32), np.diff(indptr))
    v0 = np.ascontiguousarray(A.data)
    rng = np.random.default_rng(0)
    v1 = v0 * (1.0 + 1e-3 * rng.uniform(-1.0, 1.0, v0.size))
    b = np.linspace(1.0, 2.0, n).astype(dtype)
    if np.iscomplexobj(b):
        b += 1j * np.linspace(-1.0, 1.0, n)
    return LuProblem(name, indptr, indices, indices.copy(), Aj, np.stack([v0, v1]), b, n)


def laplace2d(m: int) -> SpdProblem:
    return spd_problem(f"2-D Laplacian {m}² (n={m * m})", matrices.poisson2d(m))


def laplace3d(m: int) -> SpdProblem:
    return spd_problem(f"3-D Laplacian {m}³ (n={m ** 3})", matrices.poisson3d(m))


def convdiff(m: int) -> LuProblem:
    return lu_problem(f"convection-diffusion {m}² (n={m * m})", matrices.convection_diffusion2d(m))


def circuit_available(name: str) -> bool:
    return (matrices.DATA_DIR / name).is_file()


def circuit(name: str) -> LuProblem:
    A = matrices.load(name)
    return lu_problem(f"{name.removesuffix('.mtx')} (n={A.shape[0]})", A)


def device(*arrays) -> tuple:
    return tuple(jax.device_put(a) for a in arrays)


# ---------------------------------------------------------------------------
# Reference sides


def raw_cholmod(p: SpdProblem) -> raw.RawCholmod:
    return raw.RawCholmod(p.indptr, p.indices, p.n)


def factor_kind(r: raw.RawCholmod) -> str:
    return "supernodal" if r.is_super else "simplicial"


_floor_fn = jax.jit(lambda Ai, Aj, Ax, b: b)


def dispatch_floor(args: tuple) -> Callable:
    """Cost of calling a jitted identity with the same operands."""
    return calls(_floor_fn, [args])


def scipy_cholesky_side(p: SpdProblem) -> Callable:
    """scipy.sparse.linalg.spsolve (SuperLU) on the full matrix, new values each call."""
    mats = [p.full(0), p.full(1)]
    return calls(lambda A, b: spla.spsolve(A, b), [(mats[0], p.b), (mats[1], p.b)], block=False)


def jax_spsolve_side(p: SpdProblem) -> Callable:
    """jax.experimental.sparse.linalg.spsolve under jit (CSR of the full matrix)."""
    from jax.experimental.sparse.linalg import spsolve

    sets = []
    for k in range(2):
        C = p.full(k).tocsr()
        C.sort_indices()
        sets.append(device(C.data, C.indices.astype(np.int32), C.indptr.astype(np.int32), p.b))
    f = jax.jit(spsolve)
    return calls(f, sets)


def splu_side(p: LuProblem) -> Callable:
    mats = [p.matrix(0), p.matrix(1)]
    return calls(lambda A, b: spla.splu(A).solve(b), [(mats[0], p.b), (mats[1], p.b)], block=False)


# ---------------------------------------------------------------------------
# velmora sides

_chol_solve = jax.jit(lambda Ai, Aj, Ax, b: velmora.cholesky.solve(Ai, Aj, Ax, b))


def velmora_cholesky_sets(p: SpdProblem) -> list[tuple]:
    Ai, Aj, b = device(p.Ai, p.Aj, p.b)
    return [(Ai, Aj, jax.device_put(p.values[k]), b) for k in range(2)]


class LuLayer:
    """velmora.lu if it is there and works, else the reason it is not."""

    def __init__(self) -> None:
        self.solve = None
        self.plain_solve = None
        self.raw_solve = None  # lu.solve(..., reuse_pivots=True), for use inside other jitted code
        self.reuse_solve = None  # the same, jitted on its own
        self.reason = ""
        try:
            import velmora.lu as lu

            self.raw_solve = functools.partial(lu.solve, reuse_pivots=True)
            f = jax.jit(lambda Ai, Aj, Ax, b: lu.solve(Ai, Aj, Ax, b))
            Ai = np.array([0, 1, 0], dtype=np.int32)
            Aj = np.array([0, 1, 1], dtype=np.int32)
            x = np.asarray(f(Ai, Aj, np.array([2.0, 4.0, 1.0]), np.array([3.0, 4.0])))
            if not np.allclose(x, [1.0, 1.0]):
                raise RuntimeError(f"wrong answer on a 2x2 check: {x}")
            self.solve = f
            # KLU's answer alone (refine=False), for the rows that show what
            # the default refinement costs.
            self.plain_solve = jax.jit(lambda Ai, Aj, Ax, b: lu.solve(Ai, Aj, Ax, b, refine=False))
            # New values reusing the pattern's pivot order (klu_refactor), as
            # a Newton loop would ask for.
            self.reuse_solve = jax.jit(self.raw_solve)
        except Exception as e:  # missing module, "not built yet", ...
            self.reason = f"velmora.lu unavailable: {type(e).__name__}: {str(e).splitlines()[0][:160]}"

    def sets(self, p: LuProblem) -> list[tuple]:
        Ai, Aj, b = device(p.Ai, p.Aj, p.b)
        return [(Ai, Aj, jax.device_put(p.values[k]), b) for k in range(2)]


class LuCacheOfOne:
    """Shrink velmora's per-pattern LU cache to one entry, so that
    alternating two value sets misses every time (the default ring of 32
    would hold both); restores the default afterwards."""

    def __enter__(self):
        velmora.set_lu_cache_size(1)

    def __exit__(self, *exc):
        velmora.set_lu_cache_size(32)


# ---------------------------------------------------------------------------
# Rows


def row(id_, workload, *, velmora_s=None, reference_s=None, reference="", figure=None,
        target=None, sense="<=", unit="ratio", note="", paired_figure=None, **extra) -> dict:
    met = None
    if paired_figure is not None:
        cross = f"paired-round figure {paired_figure:.3f}"
        note = f"{cross}; {note}" if note else cross
    if figure is not None and target is not None:
        met = bool(figure <= target) if sense == "<=" else bool(figure >= target)
    ratio = velmora_s / reference_s if velmora_s and reference_s else None
    return {
        "id": id_,
        "workload": workload,
        "velmora_s": velmora_s,
        "reference_s": reference_s,
        "reference": reference,
        "ratio": ratio,
        "figure": figure,
        "target": target,
        "sense": sense,
        "unit": unit,
        "met": met,
        "paired_figure": paired_figure,
        "note": note,
        **extra,
    }


def stats_dict(stats) -> dict:
    return {name: s.as_dict() for name, s in stats.items()}


def check_close(x, y, what: str, rtol: float = 1e-6) -> None:
    x, y = np.asarray(x), np.asarray(y)
    err = np.linalg.norm(x - y) / max(np.linalg.norm(y), 1e-300)
    if not err <= rtol:
        raise AssertionError(f"{what}: velmora and reference disagree (relative difference {err:.2e})")


# -- P1 / P4 (Cholesky) / scaling: new values every call ----------------------


def cholesky_new_values(p: SpdProblem, budget: Budget, *, with_scipy: bool, with_jax: bool):
    r = raw_cholmod(p)
    sets = velmora_cholesky_sets(p)
    check_close(_chol_solve(*sets[0]), r.solution(p.values[:1], p.b), p.name)
    sides = {
        "velmora": calls(_chol_solve, sets),
        "raw": lambda k: r.factor_solve(p.values, p.b, k),
    }
    if with_scipy:
        sides["scipy"] = scipy_cholesky_side(p)
    if with_jax:
        sides["jax_spsolve"] = jax_spsolve_side(p)
    return compare(sides, budget), factor_kind(r)


def p1_row(p: SpdProblem, stats, kind: str) -> dict:
    v, ref = stats["velmora"].median, stats["raw"].median
    extra = {}
    note = ""
    if "jax_spsolve" in stats:
        extra["jax_spsolve_s"] = stats["jax_spsolve"].median
        note = f"jax spsolve {fmt_time(stats['jax_spsolve'].median)}"
    return row("P1", f"{p.name}, jitted solve, new values", velmora_s=v, reference_s=ref,
               reference="raw CHOLMOD factorize+solve", figure=v / ref, target=1.05,
               paired_figure=paired(stats, "velmora", "raw"),
               factor=kind, n=p.n, nnz=p.nnz, stats=stats_dict(stats), note=note, **extra)


def p4_cholesky_row(p: SpdProblem, stats, kind: str) -> dict:
    # With one scipy figure for both advantages the share reduces to
    # raw / velmora; scipy's time still shows how large the advantage is.
    v, ref, sc = stats["velmora"].median, stats["raw"].median, stats["scipy"].median
    adv_v, adv_raw = sc / v, sc / ref
    note = f"scipy spsolve {fmt_time(sc)}; advantage velmora {adv_v:.2f}x, raw CHOLMOD {adv_raw:.2f}x"
    extra = {}
    if "jax_spsolve" in stats:
        extra["jax_spsolve_s"] = stats["jax_spsolve"].median
        note += f"; jax spsolve {fmt_time(stats['jax_spsolve'].median)}"
    return row("P4", f"{p.name} vs scipy spsolve", velmora_s=v, reference_s=ref,
               reference="raw CHOLMOD factorize+solve", figure=adv_v / adv_raw, target=0.95,
               paired_figure=1.0 / paired(stats, "velmora", "raw"),
               sense=">=", unit="share of raw advantage", factor=kind, n=p.n, nnz=p.nnz,
               scipy_s=sc, advantage_velmora=adv_v, advantage_raw=adv_raw,
               stats=stats_dict(stats), note=note, **extra)


# -- P2: repeated values ------------------------------------------------------


def p2(p: SpdProblem, budget: Budget) -> dict:
    r = raw_cholmod(p)
    args = velmora_cholesky_sets(p)[0]
    stats = compare(
        {
            "velmora": calls(_chol_solve, [args]),
            "raw_solve": lambda k: r.solve_only(p.values[:1], p.b, k),
            "floor": dispatch_floor(args),
        },
        budget,
    )
    v, s, f = stats["velmora"].median, stats["raw_solve"].median, stats["floor"].median
    return row("P2", f"{p.name}, jitted solve, repeated values", velmora_s=v, reference_s=s + f,
               reference="raw cholmod_solve2 + dispatch floor", figure=v / (s + f), target=1.10,
               paired_figure=paired(stats, "velmora", "raw_solve", "floor"),
               factor=factor_kind(r), n=p.n, nnz=p.nnz, raw_solve_s=s, floor_s=f,
               stats=stats_dict(stats),
               note=f"cholmod_solve2 {fmt_time(s)} + floor {fmt_time(f)}")


# -- P3: tiny dense-sized system ---------------------------------------------


def p3(order: int, budget: Budget) -> dict:
    e = np.ones(order)
    A = sp.diags([-e[:-1], 4.0 * e, -e[:-1]], [-1, 0, 1], format="csc")
    A = A + sp.csc_matrix(([-0.5, -0.5], ([0, order - 1], [order - 1, 0])), shape=A.shape)
    p = spd_problem(f"tiny SPD n={order}", A)
    sets = velmora_cholesky_sets(p)
    dense = [device(p.full(k).toarray(), p.b) for k in range(2)]
    dense_solve = jax.jit(jnp.linalg.solve)

    @jax.jit
    def dense_cholesky(A, b):
        return jax.scipy.linalg.cho_solve(jax.scipy.linalg.cho_factor(A), b)

    check_close(_chol_solve(*sets[0]), dense_solve(*dense[0]), p.name, rtol=1e-12)
    stats = compare(
        {
            "velmora": calls(_chol_solve, sets),
            "dense_solve": calls(dense_solve, dense),
            "dense_cholesky": calls(dense_cholesky, dense),
            "floor": dispatch_floor(sets[0]),
        },
        budget,
    )
    v, d = stats["velmora"].median, stats["dense_solve"].median
    note = (f"dense cho_factor+cho_solve {fmt_time(stats['dense_cholesky'].median)}; "
            f"dispatch floor {fmt_time(stats['floor'].median)}")
    return row("P3", f"{p.name}, jitted solve, new values", velmora_s=v, reference_s=d,
               reference="jitted jnp.linalg.solve (dense)", figure=v / d, target=1.5,
               paired_figure=paired(stats, "velmora", "dense_solve"),
               n=p.n, nnz=p.nnz, stats=stats_dict(stats), note=note)


# -- P4 (LU) / P8 / scaling: LU with new values ------------------------------


def lu_new_values(p: LuProblem, lu: LuLayer, budget: Budget, *, with_scipy: bool):
    r = raw.RawKlu(p.indptr, p.indices, p.n)
    sides = {}
    if lu.solve is not None:
        sets = lu.sets(p)
        x = lu.solve(*sets[0])
        ref = r.solution(p.values[:1], p.b)
        A = p.matrix(0)
        # Compare by backward error: several of these matrices are badly
        # conditioned, so two correct solvers may differ in x.
        for name, sol in (("velmora", x), ("raw KLU", ref)):
            sol = np.asarray(sol)
            berr = np.linalg.norm(A @ sol - p.b) / (spla.norm(A, 1) * np.linalg.norm(sol, 1) + np.linalg.norm(p.b, 1))
            if not berr < 1e-9:
                raise AssertionError(f"{p.name}: {name} backward error {berr:.2e}")
        sides["velmora"] = calls(lu.solve, sets)
    sides["raw"] = lambda k: r.factor_solve(p.values, p.b, k)
    if with_scipy:
        sides["scipy"] = splu_side(p)
    with LuCacheOfOne():
        return compare(sides, budget)


def p8_row(p: LuProblem, stats, lu: LuLayer, id_: str = "P8") -> dict:
    ref = stats["raw"].median
    if "velmora" not in stats:
        return row(id_, f"{p.name}, jitted LU solve, new values", reference_s=ref,
                   reference="raw KLU factor+solve", target=1.05, n=p.n, nnz=p.nnz,
                   stats=stats_dict(stats), note=f"skipped: {lu.reason}")
    v = stats["velmora"].median
    if ref < 100e-6:
        return row(id_, f"{p.name}, jitted LU solve, new values", velmora_s=v, reference_s=ref,
                   reference="raw KLU factor+solve", figure=v - ref, target=None,
                   unit="overhead per call (s)", n=p.n, nnz=p.nnz, stats=stats_dict(stats),
                   note=f"raw KLU under 100 µs: overhead {fmt_time(v - ref)} per call reported instead of a ratio")
    return row(id_, f"{p.name}, jitted LU solve, new values", velmora_s=v, reference_s=ref,
               reference="raw KLU factor+solve", figure=v / ref, target=1.05, n=p.n, nnz=p.nnz,
               paired_figure=paired(stats, "velmora", "raw"),
               stats=stats_dict(stats))


def p4_lu_row(p: LuProblem, stats, lu: LuLayer, with_target: bool) -> dict:
    ref, sc = stats["raw"].median, stats["scipy"].median
    adv_raw = sc / ref
    target = 0.95 if with_target else None
    label = f"{p.name} vs scipy splu+solve"
    if "velmora" not in stats:
        return row("P4", label, reference_s=ref, reference="raw KLU factor+solve", target=target,
                   sense=">=", unit="share of raw advantage", n=p.n, nnz=p.nnz, scipy_s=sc,
                   advantage_raw=adv_raw, stats=stats_dict(stats),
                   note=f"skipped: {lu.reason}; scipy splu {fmt_time(sc)}, raw KLU advantage {adv_raw:.2f}x")
    v = stats["velmora"].median
    adv_v = sc / v
    note = f"scipy splu {fmt_time(sc)}; advantage velmora {adv_v:.2f}x, raw KLU {adv_raw:.2f}x"
    if not with_target:
        note += "; reported without a target"
    return row("P4", label, velmora_s=v, reference_s=ref, reference="raw KLU factor+solve",
               figure=adv_v / adv_raw, target=target, sense=">=", unit="share of raw advantage",
               paired_figure=1.0 / paired(stats, "velmora", "raw"),
               n=p.n, nnz=p.nnz, scipy_s=sc, advantage_velmora=adv_v, advantage_raw=adv_raw,
               stats=stats_dict(stats), note=note)


# -- P12 / P13 / P14: LU on one pattern, new or repeated values --------------

LU_VALUE_SETS = 8  # distinct value sets cycled through by P12 (more than the cache of one holds)


def lu_fast_path_counts() -> dict | None:
    """velmora's refactorization counters, when the build has them."""
    counts = getattr(velmora._native, "lu_fast_path_counts", None)
    return dict(counts()) if counts is not None else None


def lu_value_sets(p: LuProblem, k: int) -> np.ndarray:
    """``k`` value sets of ``p``: each entry scaled by its own factor within 1e-3 of 1."""
    rng = np.random.default_rng(2)
    return p.values[0] * (1.0 + 1e-3 * rng.uniform(-1.0, 1.0, (k, p.nnz)))


def counts_note(before: dict | None, after: dict | None, calls_made: str) -> tuple[str, dict]:
    if before is None or after is None:
        return "no refactorization counters in this build", {}
    d = {k: after[k] - before[k] for k in after}
    return (f"over {calls_made}: {d['refactorizations']} refactorizations, "
            f"{d['fallbacks']} fallbacks to a full factorization, "
            f"{d['full_factorizations']} full factorizations"), d


def p12(p: LuProblem, lu: LuLayer, budget: Budget) -> dict:
    """Jitted lu.solve with reuse_pivots=True, a new value set every call
    (none cached), against raw klu_factor + klu_solve over the same value
    sets."""
    label = f"{p.name}, jitted LU solve reusing pivots, new values each call"
    values = lu_value_sets(p, LU_VALUE_SETS)
    r = raw.RawKlu(p.indptr, p.indices, p.n)
    if lu.solve is None:
        return row("P12", label, reference="raw KLU factor+solve", target=1.0,
                   note=f"skipped: {lu.reason}")
    Ai, Aj, b = device(p.Ai, p.Aj, p.b)
    sets = [(Ai, Aj, jax.device_put(v), b) for v in values]
    before = lu_fast_path_counts()
    with LuCacheOfOne():
        stats = compare({"velmora": calls(lu.reuse_solve, sets),
                         "raw": lambda k: r.factor_solve(values, p.b, k)}, budget)
    note, counts = counts_note(before, lu_fast_path_counts(),
                               f"{stats['velmora'].samples} timed calls and the warm-up")
    v, ref = stats["velmora"].median, stats["raw"].median
    return row("P12", label, velmora_s=v, reference_s=ref, reference="raw KLU factor+solve",
               figure=v / ref, target=1.0, paired_figure=paired(stats, "velmora", "raw"),
               n=p.n, nnz=p.nnz, stats=stats_dict(stats), note=note, fast_path=counts)


def p13(p: LuProblem, lu: LuLayer, steps: int, budget: Budget) -> dict:
    """A Newton-like jitted fori_loop of ``steps`` solves, the matrix values
    moving every step (and every call), against ``steps`` raw KLU
    factor+solves."""
    label = f"{p.name}, fori_loop of {steps} LU solves reusing pivots, new values each step"
    r = raw.RawKlu(p.indptr, p.indices, p.n)
    values = lu_value_sets(p, 2)
    if lu.solve is None:
        return row("P13", label, reference=f"{steps} raw KLU factor+solves", target=1.0,
                   note=f"skipped: {lu.reason}")
    solve = lu.raw_solve
    w = jax.device_put(np.random.default_rng(3).uniform(-1.0, 1.0, p.nnz))

    @jax.jit
    def newton(Ai, Aj, Ax, b, s):
        def body(i, x):
            # Entries move by at most ~0.1 % from Ax, as between Newton steps.
            vals = Ax * (1.0 + 1e-6 * (i + s) * w)
            return solve(Ai, Aj, vals, b + 1e-3 * x)

        return jax.lax.fori_loop(0, steps, body, jnp.zeros_like(b))

    Ai, Aj, Ax, b = device(p.Ai, p.Aj, p.values[0], p.b)
    # Consecutive calls start from different offsets, so no call repeats the
    # values of the one before it.
    sets = [(Ai, Aj, Ax, b, jnp.float64(k * steps)) for k in range(1, 10)]
    before = lu_fast_path_counts()
    with LuCacheOfOne():
        stats = compare({"velmora": calls(newton, sets),
                         "raw": grouped(lambda k: r.factor_solve(values, p.b, k), steps)}, budget)
    note, counts = counts_note(before, lu_fast_path_counts(),
                               f"{stats['velmora'].samples} timed loops and the warm-up")
    v, ref = stats["velmora"].median, stats["raw"].median
    return row("P13", label, velmora_s=v, reference_s=ref,
               reference=f"{steps} raw KLU factor+solves", figure=v / ref, target=1.0,
               paired_figure=paired(stats, "velmora", "raw"), n=p.n, nnz=p.nnz,
               stats=stats_dict(stats), note=note, fast_path=counts)


def p14(p: LuProblem, lu: LuLayer, budget: Budget) -> dict:
    """Jitted lu.solve on one repeated (pattern, values) pair against the
    jitted no-op dispatch floor plus one raw klu_solve."""
    label = f"{p.name}, jitted LU solve, repeated values"
    r = raw.RawKlu(p.indptr, p.indices, p.n)
    if lu.solve is None:
        return row("P14", label, reference="raw klu_solve + dispatch floor", target=2.0,
                   note=f"skipped: {lu.reason}")
    args = lu.sets(p)[0]
    stats = compare({"velmora": calls(lu.solve, [args]),
                     "velmora_plain": calls(lu.plain_solve, [args]),
                     "raw_solve": lambda k: r.solve_only(p.values[:1], p.b, k),
                     "floor": dispatch_floor(args)}, budget)
    v, s, f = stats["velmora"].median, stats["raw_solve"].median, stats["floor"].median
    plain = stats["velmora_plain"].median
    # The default answer is refined: at least one correction solve and two
    # residuals beyond the anchor's single solve whenever KLU's own answer is
    # not componentwise accurate (on these matrices, always).
    return row("P14", label, velmora_s=v, reference_s=s + f,
               reference="raw klu_solve + dispatch floor", figure=v / (s + f), target=2.0,
               paired_figure=paired(stats, "velmora", "raw_solve", "floor"), n=p.n, nnz=p.nnz,
               raw_solve_s=s, floor_s=f, plain_s=plain, plain_figure=plain / (s + f),
               stats=stats_dict(stats),
               note=(f"klu_solve {fmt_time(s)} + floor {fmt_time(f)}; refine=False "
                     f"{fmt_time(plain)} = {plain / (s + f):.2f}x"))


# -- P5: batch of value sets --------------------------------------------------


def p5(m: int, batch: int, budget: Budget) -> dict:
    p = laplace2d(m)
    r = raw_cholmod(p)
    rng = np.random.default_rng(1)
    diag = p.Ai == p.Aj
    # 2 * batch value sets, each with its own diagonal scale (all SPD); the
    # velmora side alternates between the two halves, the raw side walks
    # through all of them in the same order.
    scales = 1.0 + rng.uniform(0.0, 0.5, size=(2 * batch, 1))
    values = np.where(diag, p.values[0] * scales, p.values[0])
    B = np.tile(p.b, (batch, 1))
    vmapped = jax.jit(jax.vmap(velmora.cholesky.solve, in_axes=(None, None, 0, 0)))
    Ai, Aj, Bd = device(p.Ai, p.Aj, B)
    sets = [(Ai, Aj, jax.device_put(values[:batch]), Bd), (Ai, Aj, jax.device_put(values[batch:]), Bd)]
    how = "jax.vmap(velmora.cholesky.solve)"
    try:
        x = vmapped(*sets[0])
    except Exception as e:  # no batching rule: call the batched function itself
        vmapped = jax.jit(velmora.cholesky.solve_batched)
        how = f"velmora.cholesky.solve_batched (vmap failed: {type(e).__name__})"
        x = vmapped(*sets[0])
    check_close(x[batch - 1], r.solution(values[batch - 1 : batch], p.b), f"{p.name} batch")
    stats = compare(
        {
            "velmora": calls(vmapped, sets),
            "raw": grouped(lambda k: r.factor_solve(values, p.b, k), batch),
        },
        budget,
    )
    v, ref = stats["velmora"].median, stats["raw"].median
    return row("P5", f"{p.name}, batch of {batch} value sets", velmora_s=v, reference_s=ref,
               reference=f"{batch} raw CHOLMOD refactorizations + solves", figure=v / ref,
               paired_figure=paired(stats, "velmora", "raw"),
               target=1.10, factor=factor_kind(r), n=p.n, nnz=p.nnz, stats=stats_dict(stats),
               note=f"velmora side: {how}")


# -- P6: gradient of log det --------------------------------------------------


def check_logdet_gradient(p: SpdProblem, g) -> None:
    """Spot-check a log-det gradient against a direct solve:
    d logdet / dA_jj = inv(A)_jj for the middle column j."""
    j = p.n // 2
    e_j = np.zeros(p.n)
    e_j[j] = 1.0
    col = spla.spsolve(p.A.tocsc(), e_j)
    diag_pos = int(np.flatnonzero((p.Ai == j) & (p.Aj == j))[0])
    check_close(np.asarray(g)[diag_pos], col[j], f"{p.name} gradient", rtol=1e-8)


def p6(m: int, budget: Budget) -> dict:
    p = laplace2d(m)
    r = raw_cholmod(p)
    sets = velmora_cholesky_sets(p)
    n = p.n
    weight = jnp.where(sets[0][0] < sets[0][1], 2.0, 1.0)

    def grad_logdet(Ai, Aj, Ax):
        return jax.grad(lambda x: velmora.cholesky.logdet(Ai, Aj, x, n))(Ax)

    def selinv_weighted(Ai, Aj, Ax):
        return velmora.cholesky.selinv(Ai, Aj, Ax, n) * weight

    how = "jax.grad(velmora.cholesky.logdet)"
    fn = jax.jit(grad_logdet)
    try:
        g = fn(*sets[0][:3])
    except Exception as e:
        how = f"selected inverse x weights (grad of logdet failed: {type(e).__name__})"
        fn = jax.jit(selinv_weighted)
        g = fn(*sets[0][:3])
    check_logdet_gradient(p, g)
    stats = compare(
        {
            "velmora": calls(fn, [s[:3] for s in sets]),
            "raw_factor": lambda k: r.factor_only(p.values, k),
        },
        budget,
    )
    v, ref = stats["velmora"].median, stats["raw_factor"].median
    return row("P6", f"{p.name}, gradient of log det, new values", velmora_s=v, reference_s=ref,
               reference="one raw CHOLMOD numeric factorization", figure=v / ref, target=3.0,
               paired_figure=paired(stats, "velmora", "raw_factor"),
               factor=factor_kind(r), n=p.n, nnz=p.nnz, stats=stats_dict(stats),
               note=f"velmora side: {how}")


# -- P9: value_and_grad(log det) against log det alone --------------------------


def p9(p: SpdProblem, budget: Budget) -> dict:
    r = raw_cholmod(p)
    sets = [s[:3] for s in velmora_cholesky_sets(p)]
    # The log det side gets value sets of its own: it never finds the values
    # the gradient side left in the numeric cache, so every call factorizes.
    logdet_sets = [(Ai, Aj, Ax * 1.02) for Ai, Aj, Ax in sets]
    n = p.n

    logdet = jax.jit(lambda Ai, Aj, Ax: velmora.cholesky.logdet(Ai, Aj, Ax, n))
    value_and_grad = jax.jit(lambda Ai, Aj, Ax: jax.value_and_grad(
        lambda x: velmora.cholesky.logdet(Ai, Aj, x, n))(Ax))
    _, g = value_and_grad(*sets[0])
    check_logdet_gradient(p, g)
    stats = compare(
        {
            "velmora": calls(value_and_grad, sets),
            "logdet": calls(logdet, logdet_sets),
            "raw_factor": lambda k: r.factor_only(p.values, k),
        },
        budget,
    )
    v, ref = stats["velmora"].median, stats["logdet"].median
    return row("P9", f"{p.name}, value_and_grad(logdet), new values", velmora_s=v, reference_s=ref,
               reference="velmora.cholesky.logdet alone (jitted)", figure=v / ref, target=2.5,
               paired_figure=paired(stats, "velmora", "logdet"),
               factor=factor_kind(r), n=p.n, nnz=p.nnz, stats=stats_dict(stats),
               note=(f"{stats['velmora'].median / stats['raw_factor'].median:.2f}x one raw "
                     f"CHOLMOD factorization ({fmt_time(stats['raw_factor'].median)})"))


# -- P10: peak memory of the gradient over log det alone ------------------------


def p10(m: int, repeats: int) -> dict:
    """``probe_peaks`` of the sides "grad" and "logdet", fresh processes."""
    peak, runs = probe_peaks(("grad", "logdet"), m, repeats)
    return row("P10", f"2-D Laplacian {m}² (n={m * m}), peak memory of value_and_grad(logdet)",
               reference="velmora.cholesky.logdet alone", figure=peak["grad"] / peak["logdet"],
               target=2.0, unit="memory ratio", velmora_bytes=peak["grad"],
               reference_bytes=peak["logdet"], runs=runs,
               note=(f"peak above baseline: gradient {peak['grad'] / 2**20:.1f} MiB, log det "
                     f"{peak['logdet'] / 2**20:.1f} MiB; median of {repeats} fresh processes per side"))


def probe_peaks(sides, m: int, repeats: int) -> tuple[dict, dict]:
    """Median peak above baseline of each memory_probe side, alternating sides."""
    probe = HERE / "memory_probe.py"
    env = dict(os.environ, JAX_ENABLE_X64="1")
    runs: dict[str, list[dict]] = {s: [] for s in sides}
    for _ in range(repeats):
        for side in runs:
            out = subprocess.run([sys.executable, str(probe), side, str(m)], capture_output=True,
                                 text=True, env=env, check=False)
            if out.returncode != 0:
                raise RuntimeError(f"memory probe ({side}) failed:\n{out.stderr[-2000:]}")
            runs[side].append(json.loads(out.stdout.strip().splitlines()[-1]))
    peak = {s: float(np.median([r["peak_above_baseline_bytes"] for r in v])) for s, v in runs.items()}
    return peak, runs


# -- P11: GMRF likelihoods, value and gradient -----------------------------------


def p11(m: int, budget: Budget) -> list[dict]:
    """The two likelihoods of examples/gmrf_likelihood.py against the raw
    factorizations they need (one of Q; one each of Q and Q + I/σ²)."""
    sys.path.insert(0, str(HERE.parent / "examples"))
    import gmrf_likelihood as G

    Ai, Aj, Qx, n = G.grid_precision(m)
    p = spd_problem(f"2-D weighted-grid GMRF {m}² (n={n})", G._full(Ai, Aj, Qx, n))
    r = raw_cholmod(p)
    n = p.n
    y = np.random.default_rng(2).standard_normal(n)
    Ai, Aj, yd = device(p.Ai, p.Aj, y)
    sets = [(jax.device_put(p.values[k]),) for k in range(2)]
    direct = jax.jit(jax.value_and_grad(lambda Qx: G.gaussian_loglik(Ai, Aj, Qx, n, yd)))
    marginal = jax.jit(jax.value_and_grad(
        lambda Qx, ls: G.marginal_loglik(Ai, Aj, Qx, n, yd, ls), argnums=(0, 1)))
    log_sigma = jnp.asarray(-0.5)
    is_diag = p.Ai == p.Aj
    post = np.stack([np.where(is_diag, v + np.exp(-2 * float(log_sigma)), v) for v in p.values])
    both = np.stack([p.values[0], post[0], p.values[1], post[1]])
    for check in G.check(p.Ai, p.Aj, p.values[0], n, y, float(log_sigma)):
        if check["rel_error"] > 1e-6:
            raise AssertionError(f"P11 {p.name} {check['what']}: relative error {check['rel_error']:.2e}")
    stats = compare(
        {
            "direct": calls(direct, sets),
            # Values of its own (see p9): every call factorizes Q and Q + I/σ².
            "marginal": calls(lambda Qx: marginal(Qx, log_sigma), [(Qx * 1.02,) for Qx, in sets]),
            "raw_factor": lambda k: r.factor_only(p.values, k),
            "raw_factor_2": grouped(lambda k: r.factor_only(both, k), 2),
        },
        budget,
    )
    one, two = stats["raw_factor"].median, stats["raw_factor_2"].median
    rows = []
    for name, what, ref, den, reference in (
        ("direct", "-½ log det Q - ½ yᵀQ⁻¹y", one, "raw_factor", "one raw CHOLMOD factorization"),
        ("marginal", "marginal likelihood, Q and Q + I/σ²", two, "raw_factor_2",
         "two raw CHOLMOD factorizations (Q, Q + I/σ²)"),
    ):
        v = stats[name].median
        rows.append(row("P11", f"{p.name}, value and gradient of {what}", velmora_s=v,
                        reference_s=ref, reference=reference, figure=v / ref, target=3.0,
                        paired_figure=paired(stats, name, den), factor=factor_kind(r), n=n,
                        nnz=p.nnz, stats=stats_dict(stats)))
    return rows


# -- P7: peak memory ----------------------------------------------------------


def p7(m: int, repeats: int) -> dict:
    """Each side in its own fresh process, ``repeats`` times, alternating; the
    median peak of each side is compared."""
    probe = HERE / "memory_probe.py"
    env = dict(os.environ, JAX_ENABLE_X64="1")
    runs: dict[str, list[dict]] = {"velmora": [], "raw": []}
    for _ in range(repeats):
        for side in runs:
            out = subprocess.run([sys.executable, str(probe), side, str(m)], capture_output=True,
                                 text=True, env=env, check=False)
            if out.returncode != 0:
                raise RuntimeError(f"memory probe ({side}) failed:\n{out.stderr[-2000:]}")
            runs[side].append(json.loads(out.stdout.strip().splitlines()[-1]))
    peak = {s: float(np.median([r["peak_above_baseline_bytes"] for r in v])) for s, v in runs.items()}
    cholmod_peak = runs["raw"][0]["cholmod_peak_bytes"]
    return row("P7", f"2-D Laplacian {m}² (n={m * m}), peak memory of one solve",
               velmora_s=None, reference_s=None, reference="raw CHOLMOD analyse+factorize+solve",
               figure=peak["velmora"] / peak["raw"], target=1.3, unit="memory ratio",
               velmora_bytes=peak["velmora"], reference_bytes=peak["raw"],
               cholmod_common_peak_bytes=cholmod_peak, method=runs["raw"][0]["method"],
               runs=runs,
               note=(f"peak above baseline: velmora {peak['velmora'] / 2**20:.1f} MiB, raw "
                     f"{peak['raw'] / 2**20:.1f} MiB (CHOLMOD's own count {cholmod_peak / 2**20:.1f} MiB); "
                     f"median of {repeats} fresh processes per side"))


# ---------------------------------------------------------------------------
# Formatting helper shared with run.py


def fmt_time(t: Any) -> str:
    if t is None:
        return "-"
    t = float(t)
    if abs(t) < 1e-3:
        return f"{t * 1e6:.1f} µs"
    if abs(t) < 1.0:
        return f"{t * 1e3:.2f} ms"
    return f"{t:.3f} s"
