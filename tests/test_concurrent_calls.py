"""Cholesky and LU calls from several Python threads at once, each thread on
its own pattern or several sharing one: jitted solves (LU: refined, plain and
non-raising), log-determinants, the gradient of the log-determinant, vmapped
batches, held factors and velmora_cpp's serial handlers, real and complex,
with new values on every call, while other threads clear the caches, change
the cache limits or the supernodal setting. The native handlers lock only
the pattern they work on, so these calls run side by side; every answer must
carry the bits of the same call run alone on one thread."""

from __future__ import annotations

import threading
from dataclasses import dataclass

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import velmora
from helpers import raw
from matrices import (circuit_like, complex_shift, convection_diffusion2d, coo, poisson2d, poisson3d,
                      weighted_grid_gmrf)
from velmora import _ffi, cholesky, lu

ROUNDS = 6
TIMEOUT = 300.0
# The errors a held factor may meet when clear_cache or a held-factor limit
# lands between its factor and solve_factor: the factor is gone, not wrong.
STALE = ("stale factor token",)


@dataclass(frozen=True)
class Problem:
    engine: str  # "chol" (upper triangle) or "lu" (every entry)
    Ai: np.ndarray
    Aj: np.ndarray
    Ax: np.ndarray
    n: int
    b: np.ndarray

    def values(self, r: int) -> np.ndarray:
        """New values for round r: a scaled matrix with a shifted diagonal."""
        diag = (self.Ai == self.Aj).astype(np.float64)
        return self.Ax * (1.0 + 0.25 * r) + 0.1 * r * diag


def problem(A, seed: int, engine: str = "chol") -> Problem:
    Ai, Aj, Ax, n = coo(A, "upper" if engine == "chol" else "full")
    rng = np.random.default_rng(seed)
    b = rng.standard_normal(n)
    if np.iscomplexobj(Ax):
        b = b + 1j * rng.standard_normal(n)
    return Problem(engine, Ai, Aj, Ax, n, b)


PROBLEMS = {
    "grid": problem(poisson2d(14), 1),       # simplicial under the automatic choice
    "cube": problem(poisson3d(8), 2),        # supernodal: the BLAS runs
    "gmrf": problem(weighted_grid_gmrf(16), 3),
    "wide": problem(poisson2d(24), 4),
    "conv": problem(convection_diffusion2d(14), 5, "lu"),
    "circuit": problem(circuit_like(300), 6, "lu"),
    "cplx": problem(complex_shift(convection_diffusion2d(12)), 7, "lu"),
    "conv60": problem(convection_diffusion2d(60), 8, "lu"),  # solves long enough to overlap
}


def ops(p: Problem) -> dict:
    """The operations of the table, each jitted over the values of one round."""
    if p.engine == "lu":
        return lu_ops(p)
    Ai, Aj, n, b = jnp.asarray(p.Ai), jnp.asarray(p.Aj), p.n, jnp.asarray(p.b)

    def held(ax):
        f = cholesky.factor(Ai, Aj, ax, n)
        return cholesky.solve_factor(f, b), cholesky.logdet_factor(f)

    return {
        "solve": jax.jit(lambda ax: cholesky.solve(Ai, Aj, ax, b)),
        "logdet": jax.jit(lambda ax: cholesky.logdet(Ai, Aj, ax, n)),
        "grad": jax.jit(jax.value_and_grad(lambda ax: cholesky.logdet(Ai, Aj, ax, n))),
        "batch": jax.jit(lambda ax: jax.vmap(lambda v: cholesky.solve(Ai, Aj, v, b))(
            jnp.stack([ax, 2.0 * ax, ax]))),
        "held": jax.jit(held),
    }


def lu_ops(p: Problem) -> dict:
    Ai, Aj, n, b = jnp.asarray(p.Ai), jnp.asarray(p.Aj), p.n, jnp.asarray(p.b)
    real = not np.iscomplexobj(p.Ax)

    def held(ax):
        f = lu.factor(Ai, Aj, ax, n)
        out = (lu.solve_factor(f, b), lu.solve_factor(f, b, refine=False), lu.logdet_factor(f))
        return out + ((lu.rcond_factor(f),) if real else ())

    table = {
        "solve": jax.jit(lambda ax: lu.solve(Ai, Aj, ax, b)),
        "plain": jax.jit(lambda ax: lu.solve(Ai, Aj, ax, b, refine=False, trans="T")),
        "status": jax.jit(lambda ax: lu.solve(Ai, Aj, ax, b, throw=False)),
        "logdet": jax.jit(lambda ax: (lu.logdet(Ai, Aj, ax, n),) + ((lu.rcond(Ai, Aj, ax, n),) if real else ())),
        "batch": jax.jit(lambda ax: (
            jax.vmap(lambda v: lu.solve(Ai, Aj, v, b))(jnp.stack([ax, 2.0 * ax, ax])),
            jax.vmap(lambda v: lu.logdet(Ai, Aj, v, n))(jnp.stack([ax, 3.0 * ax])))),
        "held": jax.jit(held),
    }
    if real:
        # velmora_cpp's handlers (engine-wide lock, and the pattern's) on the
        # pattern the native calls beside them use.
        table["cpp"] = lambda ax: (raw("lu_solve", _ffi.f64((n,)), p.Ai, p.Aj, ax, p.b, trans=0),
                                   raw("lu_logdet", _ffi.f64((1,)), p.Ai, p.Aj, ax, n=n))
    return table


OPS = {name: ops(p) for name, p in PROBLEMS.items()}


def bits(tree) -> list[bytes]:
    return [np.asarray(leaf).tobytes() for leaf in jax.tree_util.tree_leaves(tree)]


def dense(p: Problem, ax: np.ndarray) -> np.ndarray:
    M = np.zeros((p.n, p.n), ax.dtype)
    if p.engine == "lu":
        np.add.at(M, (p.Ai, p.Aj), ax)
        return M
    upper = p.Ai <= p.Aj
    np.add.at(M, (p.Ai[upper], p.Aj[upper]), ax[upper])
    return M + np.triu(M, 1).T


def test_reference_answers_match_a_dense_oracle(fresh):
    """The one-thread answers the table compares with are right."""
    for name, p in PROBLEMS.items():
        if p.engine == "lu":
            lu_oracle(name, p)
            continue
        ax = p.values(3)
        M = dense(p, ax)
        inv = np.linalg.inv(M)
        ld = np.linalg.slogdet(M)[1]
        weights = np.where(p.Ai < p.Aj, 2.0, np.where(p.Ai == p.Aj, 1.0, 0.0))
        f = OPS[name]
        np.testing.assert_allclose(f["solve"](ax), np.linalg.solve(M, p.b), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(f["logdet"](ax), ld, rtol=1e-12)
        value, grad = f["grad"](ax)
        np.testing.assert_allclose(value, ld, rtol=1e-12)
        np.testing.assert_allclose(grad, weights * inv[p.Ai, p.Aj], rtol=1e-9, atol=1e-12)
        x, held_ld = f["held"](ax)
        np.testing.assert_allclose(x, np.linalg.solve(M, p.b), rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(held_ld, ld, rtol=1e-12)


def lu_oracle(name: str, p: Problem) -> None:
    ax = p.values(3)
    M = dense(p, ax)
    x = np.linalg.solve(M, p.b)
    ld = np.linalg.slogdet(M)[1]
    f = OPS[name]
    np.testing.assert_allclose(f["solve"](ax), x, rtol=1e-10)
    np.testing.assert_allclose(f["plain"](ax), np.linalg.solve(M.T, p.b), rtol=1e-9)
    x_status, ok = f["status"](ax)
    assert bool(ok)
    np.testing.assert_allclose(x_status, x, rtol=1e-10)
    np.testing.assert_allclose(f["logdet"](ax)[0], ld, rtol=1e-12)
    xs, lds = f["batch"](ax)
    np.testing.assert_allclose(xs, np.stack([x, x / 2, x]), rtol=1e-10)
    np.testing.assert_allclose(lds, [ld, ld + p.n * np.log(3.0)], rtol=1e-12)
    held = f["held"](ax)
    np.testing.assert_allclose(held[0], x, rtol=1e-10)
    np.testing.assert_allclose(held[1], x, rtol=1e-9)
    np.testing.assert_allclose(held[2], ld, rtol=1e-12)
    if "cpp" in f:
        cond = np.linalg.norm(M, 1) * np.linalg.norm(np.linalg.inv(M), 1)
        assert 0.1 / cond <= float(held[3]) <= 10.0 / cond
        cx, cld = f["cpp"](ax)
        np.testing.assert_allclose(cx, x, rtol=1e-9)
        np.testing.assert_allclose(cld[0], ld, rtol=1e-12)


def test_thread_workspaces_follow_the_supernodal_setting(fresh, restore):
    """A thread's own workspace analyses as the process-wide one does after
    every change of the setting: the native solve and log-determinant, on
    this thread and on a new one, carry the bits of velmora_cpp's serial
    handlers, which use the process-wide workspace."""
    p = PROBLEMS["cube"]
    ax = p.values(1)
    for supernodal in (0, 2, 1, 0, 2):
        velmora.set_supernodal(supernodal)
        velmora.clear_cache()
        serial = bits((raw("solve", _ffi.f64((p.n,)), p.Ai, p.Aj, ax, p.b, mode=0),
                       raw("logdet", _ffi.f64((1,)), p.Ai, p.Aj, ax, n=p.n)[0]))
        for where in ("this thread", "a new thread"):
            velmora.clear_cache()
            got = []
            run = lambda: got.append(bits((OPS["cube"]["solve"](ax), OPS["cube"]["logdet"](ax))))
            if where == "this thread":
                run()
            else:
                t = threading.Thread(target=run)
                t.start()
                t.join(TIMEOUT)
            assert got == [serial], f"supernodal={supernodal}, {where}"


# Each case: the work of each thread as (pattern, operation) pairs it runs in
# turn every round; what runs beside it; the supernodal setting.
CASES = {
    "own patterns": ([[("grid", "solve")], [("cube", "solve")], [("gmrf", "logdet")], [("wide", "grad")]],
                     None, 1),
    "all operations": ([[("grid", op) for op in OPS["grid"]], [("cube", op) for op in OPS["cube"]],
                        [("wide", op) for op in OPS["wide"]]], None, 1),
    "shared pattern": ([[("cube", "solve"), ("cube", "grad")], [("cube", "logdet"), ("cube", "held")],
                        [("cube", "batch")], [("gmrf", "solve")]], None, 1),
    "clear_cache": ([[("grid", "solve"), ("grid", "held")], [("cube", "grad")], [("gmrf", "batch"), ("gmrf", "logdet")]],
                    "clear", 1),
    "cache limits": ([[("grid", "held"), ("grid", "solve")], [("cube", "held"), ("cube", "grad")],
                      [("wide", "logdet"), ("wide", "held")]], "limits", 1),
    "simplicial": ([[("cube", "solve"), ("cube", "grad")], [("gmrf", "logdet"), ("gmrf", "held")]], None, 0),
    "supernodal": ([[("grid", "solve"), ("grid", "grad")], [("wide", "batch"), ("wide", "held")]], "clear", 2),
    "lu own patterns": ([[("conv", "solve")], [("circuit", "plain"), ("circuit", "logdet")], [("cplx", "solve")],
                         [("cplx", "status")]], None, 1),
    "lu all operations": ([[("conv", op) for op in OPS["conv"]], [("circuit", op) for op in OPS["circuit"]],
                           [("cplx", op) for op in OPS["cplx"]]], None, 1),
    "lu shared pattern": ([[("conv", "solve"), ("conv", "held")], [("conv", "batch"), ("conv", "cpp")],
                           [("conv", "plain"), ("conv", "status")], [("circuit", "logdet")]], None, 1),
    # Four threads in step on one pattern and the same values: one ring
    # entry, one factorization solved with from every thread.
    "lu one pattern": ([[("conv60", "solve"), ("conv60", "status"), ("conv60", "held")]] * 4, None, 1),
    "lu clear_cache": ([[("conv", "solve"), ("conv", "held")], [("cplx", "batch"), ("cplx", "held")],
                        [("circuit", "cpp"), ("circuit", "status")]], "clear", 1),
    "lu cache limits": ([[("conv", "held"), ("conv", "plain")], [("cplx", "held"), ("cplx", "solve")],
                         [("circuit", "logdet"), ("circuit", "held")]], "limits", 1),
    "both engines": ([[("grid", "solve"), ("conv", "solve")], [("cube", "held"), ("cplx", "held")],
                      [("gmrf", "batch"), ("circuit", "batch")]], "clear", 1),
}


def reference(work, supernodal: int) -> dict:
    """Every call of the case alone on this thread, one thread per batch, each
    on a fresh cache."""
    velmora.set_threads(1)
    velmora.set_supernodal(supernodal)
    answers = {}
    for items in work:
        for r in range(ROUNDS):
            for name, op in items:
                velmora.clear_cache()
                answers[name, op, r] = bits(OPS[name][op](PROBLEMS[name].values(r)))
    velmora.set_threads()
    return answers


def interfere(kind: str | None, stop: threading.Event) -> None:
    """What runs beside the workers until they finish."""
    k = 0
    while kind is not None and not stop.wait(0.002):
        k += 1
        if kind == "clear":
            velmora.clear_cache()
        elif kind == "limits":
            velmora.set_cache_limits(patterns=1 + k % 2, held_factors=1 + k % 3)
            if k % 7 == 0:
                velmora.clear_cache()


@pytest.fixture
def restore():
    yield
    velmora.set_threads()
    velmora.set_cache_limits()
    velmora.set_supernodal(1)


@pytest.mark.parametrize("case", CASES)
def test_concurrent_calls_give_the_bits_of_one_thread(fresh, restore, case):
    work, kind, supernodal = CASES[case]
    expected = reference(work, supernodal)
    velmora.clear_cache()
    failures: list[str] = []
    stale = [0]

    def run(items):
        try:
            for r in range(ROUNDS):
                for name, op in items:
                    try:
                        got = bits(OPS[name][op](PROBLEMS[name].values(r)))
                    except Exception as e:
                        if op == "held" and kind is not None and any(s in str(e) for s in STALE):
                            stale[0] += 1
                            continue
                        raise
                    if got != expected[name, op, r]:
                        failures.append(f"{name} {op} round {r}: not the bits of one thread")
        except Exception as e:  # reported below, not lost in the thread
            failures.append(f"{items}: {type(e).__name__}: {e}")

    stop = threading.Event()
    side = threading.Thread(target=interfere, args=(kind, stop))
    workers = [threading.Thread(target=run, args=(items,)) for items in work]
    side.start()
    for t in workers:
        t.start()
    for t in workers:
        t.join(TIMEOUT)
    stop.set()
    side.join(TIMEOUT)
    assert not any(t.is_alive() for t in [side, *workers]), "a call did not return"
    assert not failures, "\n".join(failures[:20])
    # The stale held factors are the exception, not the rule.
    assert stale[0] < sum(len(items) for items in work) * ROUNDS
