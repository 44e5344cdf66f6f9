"""Both engines under concurrent use from several Python threads.

Worker threads run jitted LU and Cholesky calls on their own patterns while
another thread keeps calling ``velmora.clear_cache()``. Every result is
checked; a hang fails the test instead of blocking the run.
"""

from __future__ import annotations

import threading

import jax
import numpy as np
import scipy.sparse.linalg as spla

import velmora
from cholesky_cases import values_result
from helpers import raw
from velmora import cholesky, lu
from matrices import convection_diffusion2d, coo, hermitian_of, poisson2d

ROUNDS = 12
SCALES = (1.0, 2.0, 3.0)  # cycling values forces refactorizations
TIMEOUT = 120.0


@jax.jit
def lu_work(Ai, Aj, Ax, b):
    n = b.shape[0]
    return lu.solve(Ai, Aj, Ax, b), lu.solve(Ai, Aj, Ax, b, trans=True), lu.logdet(Ai, Aj, Ax, n)


@jax.jit
def lu_token_work(Ai, Aj, Ax, b):
    token = lu.factor(Ai, Aj, Ax, b.shape[0])
    return lu.solve_factor(token, b), lu.logdet_factor(token)


@jax.jit
def chol_work(Ai, Aj, Ax, b):
    return cholesky.solve(Ai, Aj, Ax, b), cholesky.logdet(Ai, Aj, Ax, b.shape[0])


def case(A, triangle, seed):
    """Coordinates, a right-hand side and the expected results per scale."""
    Ai, Aj, Ax, n = coo(A, triangle)
    b = np.random.default_rng(seed).standard_normal(n)
    logdet = np.linalg.slogdet(A.toarray())[1]
    expected = {
        s: (spla.spsolve(s * A, b), spla.spsolve((s * A).T.tocsc(), b), logdet + n * np.log(s))
        for s in SCALES
    }
    return Ai, Aj, Ax, b, expected


def test_engines_under_concurrent_calls_and_clearing(fresh):
    lu_cases = [case(convection_diffusion2d(m), "full", m) for m in (6, 9, 12)]
    chol_cases = [case(poisson2d(m), "upper", m) for m in (5, 8)]
    failures: list[str] = []
    stop = threading.Event()

    def close(got, want, what):
        if not np.allclose(got, want, rtol=1e-9, atol=1e-11):
            failures.append(f"{what}: wrong result")

    def run_lu(Ai, Aj, Ax, b, expected):
        for r in range(ROUNDS):
            s = SCALES[r % len(SCALES)]
            x, xt, ld = lu_work(Ai, Aj, s * Ax, b)
            close(x, expected[s][0], "lu solve")
            close(xt, expected[s][1], "lu transposed solve")
            close(ld, expected[s][2], "lu logdet")
            try:
                x, ld = lu_token_work(Ai, Aj, s * Ax, b)
            except Exception as e:  # clear_cache may land between factor and use
                if "velmora(klu): stale factor token (slot cleared)" not in str(e):
                    failures.append(f"lu token: {e}")
            else:
                close(x, expected[s][0], "lu token solve")
                close(ld, expected[s][2], "lu token logdet")

    def run_chol(Ai, Aj, Ax, b, expected):
        for r in range(ROUNDS):
            s = SCALES[r % len(SCALES)]
            x, ld = chol_work(Ai, Aj, s * Ax, b)
            close(x, expected[s][0], "cholesky solve")
            close(ld, expected[s][2], "cholesky logdet")

    def guarded(fn, *args):
        try:
            fn(*args)
        except Exception as e:  # reported by the main thread
            failures.append(f"{fn.__name__}: {e!r}")

    def clear_repeatedly():
        while not stop.wait(0.005):
            velmora.clear_cache()

    # Compile once up front so the threads exercise the engines, not tracing.
    for Ai, Aj, Ax, b, _ in lu_cases:
        jax.block_until_ready((lu_work(Ai, Aj, Ax, b), lu_token_work(Ai, Aj, Ax, b)))
    for Ai, Aj, Ax, b, _ in chol_cases:
        jax.block_until_ready(chol_work(Ai, Aj, Ax, b))

    workers = [threading.Thread(target=guarded, args=(run_lu, *c), daemon=True) for c in lu_cases]
    workers += [threading.Thread(target=guarded, args=(run_chol, *c), daemon=True) for c in chol_cases]
    clearer = threading.Thread(target=clear_repeatedly, daemon=True)
    clearer.start()
    for t in workers:
        t.start()
    for t in workers:
        t.join(TIMEOUT)
    stop.set()
    clearer.join(TIMEOUT)
    assert not any(t.is_alive() for t in workers + [clearer]), "threads did not finish in time"
    assert failures == []
    # The engines are still consistent afterwards.
    velmora.clear_cache()
    assert velmora.cache_size() == 0
    Ai, Aj, Ax, b, expected = lu_cases[0]
    np.testing.assert_allclose(lu_work(Ai, Aj, Ax, b)[0], expected[1.0][0], rtol=1e-9)


def test_real_and_complex_calls_of_one_pattern_from_several_threads(fresh):
    # One pattern shared by real and complex calls of both engines, from four
    # threads at once: every answer must be the one computed alone.
    from concurrent.futures import ThreadPoolExecutor

    R = poisson2d(6)
    Ai, Aj, Ax, n = coo(R, "upper")
    Fi, Fj, Fx, _ = coo(R)
    Hx = coo(hermitian_of(R), "upper")[2]
    b = np.linspace(1.0, 2.0, n)
    x = values_result((n,), np.float64)
    z = values_result((n,), np.complex128)
    jobs = {
        "real chol": lambda: raw("solve", x, Ai, Aj, Ax, b, mode=0),
        "complex chol": lambda: raw("complex_chol_solve", z, Ai, Aj, Hx, b.astype(complex), mode=0),
        "real lu": lambda: raw("lu_solve", x, Fi, Fj, Fx, b, trans=0),
        "complex lu": lambda: raw("complex_lu_solve", z, Fi, Fj, Fx * (1 + 0.5j), b.astype(complex), trans=2),
    }
    want = {name: np.asarray(job()) for name, job in jobs.items()}
    names = list(jobs) * 10
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda name: (name, np.asarray(jobs[name]())), names))
    for name, result in got:
        np.testing.assert_allclose(result, want[name], rtol=1e-12, atol=1e-14)
