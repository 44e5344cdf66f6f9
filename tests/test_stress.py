"""Concurrency stress: many Python threads drive both engines at once.

Eight threads pick operations at random until a deadline: jitted Cholesky and
LU solves and log-determinants (direct, through factor tokens, and batches of
one pattern under ``jax.vmap``, which spread over worker threads), the NumPy
functions, calls that must fail (an indefinite matrix, a singular one), and
the cache controls ``clear_cache``, ``set_num_cache_size``,
``set_lu_cache_size``, ``set_threads``, ``cache_size`` and
``factorization_count``, on
several patterns of each engine. Every result is compared with an answer
computed before the threads start (itself checked against dense NumPy).

A token may be refused as stale only when a ``clear_cache`` (or, for the
Cholesky engine, a ``set_num_cache_size``) overlapped its life; any other
refusal fails the test. After a trim, a Cholesky slot can be reused by the
next factorization of the same pattern, so a token whose life overlapped a
trim may also answer for another value set of its pattern.

The run lasts ``VELMORA_STRESS_SECONDS`` seconds (default 3). Threads are
joined with a deadline and a watchdog ends the process if even that cannot
happen, so a deadlock fails the run instead of hanging it. The counts of the
run are printed as one line starting with "velmora stress:" (visible with
``pytest -s``) and, when ``VELMORA_STRESS_REPORT`` names a file, written
there as JSON.
"""

from __future__ import annotations

import faulthandler
import json
import os
import random
import threading
import time
import traceback
from collections import Counter
from dataclasses import dataclass, field

import jax
import numpy as np
import pytest
from jax.errors import JaxRuntimeError

import velmora
from cholesky_cases import assert_solves
from helpers import BACKWARD_TOL, backward_error
from matrices import INDEFINITE, SINGULAR, convection_diffusion2d, coo, load, poisson2d, poisson3d
from velmora import cholesky, lu

SECONDS = float(os.environ.get("VELMORA_STRESS_SECONDS", "3"))
THREADS = 8
JOIN_GRACE = 120.0  # a jitted call may wait behind every other thread's work
SCALES = (1.0, 2.0)  # value sets per pattern: A and 2 A

STALE_CHOL_CLEARED = "INVALID_ARGUMENT: velmora: stale factor token (pattern cleared)"
STALE_CHOL_SLOT = "INVALID_ARGUMENT: velmora: stale factor token (slot out of range)"
STALE_LU = "INVALID_ARGUMENT: velmora(klu): stale factor token (slot cleared)"
NOT_PD = "velmora: matrix is not positive definite"
# A failed custom call raises JaxRuntimeError; when an operand is the output
# of an earlier computation (a token), JAX raises the same text as ValueError.
RUNTIME_ERRORS = (JaxRuntimeError, ValueError)
SINGULAR_PREFIX = "INTERNAL: velmora(klu): klu_factor failed (status "

chol_solve = jax.jit(lambda Ai, Aj, Ax, b: cholesky.solve(Ai, Aj, Ax, b))
chol_logdet = jax.jit(lambda Ai, Aj, Ax, n: cholesky.logdet(Ai, Aj, Ax, n), static_argnums=3)
chol_factor = jax.jit(lambda Ai, Aj, Ax, n: cholesky.factor(Ai, Aj, Ax, n), static_argnums=3)
chol_solve_factor = jax.jit(lambda token, b: cholesky.solve_factor(token, b))
chol_logdet_factor = jax.jit(cholesky.logdet_factor)
lu_solve = jax.jit(lu.solve, static_argnames="trans")
lu_logdet = jax.jit(lambda Ai, Aj, Ax, n: lu.logdet(Ai, Aj, Ax, n), static_argnums=3)
lu_factor = jax.jit(lambda Ai, Aj, Ax, n: lu.factor(Ai, Aj, Ax, n), static_argnums=3)
lu_solve_factor = jax.jit(lu.solve_factor, static_argnames="trans")
lu_logdet_factor = jax.jit(lu.logdet_factor)
# Batches of one pattern with several value sets: the parallel paths.
chol_solve_batch = jax.jit(jax.vmap(lambda Ai, Aj, Ax, b: cholesky.solve(Ai, Aj, Ax, b),
                                    in_axes=(None, None, 0, None)))
chol_logdet_batch = jax.jit(jax.vmap(lambda Ai, Aj, Ax, n: cholesky.logdet(Ai, Aj, Ax, n),
                                     in_axes=(None, None, 0, None)), static_argnums=3)
lu_solve_batch = jax.jit(jax.vmap(lambda Ai, Aj, Ax, b: lu.solve(Ai, Aj, Ax, b),
                                  in_axes=(None, None, 0, None)))
lu_logdet_batch = jax.jit(jax.vmap(lambda Ai, Aj, Ax, n: lu.logdet(Ai, Aj, Ax, n),
                                   in_axes=(None, None, 0, None)), static_argnums=3)


@dataclass
class Problem:
    """One pattern with a right-hand side and the answers for each scale."""

    Ai: np.ndarray
    Aj: np.ndarray
    Ax: np.ndarray
    n: int
    b: np.ndarray
    x: dict = field(default_factory=dict)  # scale -> solution (LU: (plain, transposed))
    logdet: dict = field(default_factory=dict)
    selinv: dict = field(default_factory=dict)


def ready(result) -> np.ndarray:
    """The value of a jitted call; a failed call raises its JaxRuntimeError
    here (converting an unfinished result with NumPy would re-raise it as
    another exception type)."""
    return np.asarray(result.block_until_ready())


def close(got, want) -> bool:
    got, want = np.asarray(got), np.asarray(want)
    scale = max(float(np.abs(want).max(initial=0.0)), 1e-300)
    return got.shape == want.shape and bool(np.all(np.abs(got - want) <= 1e-9 * scale))


def chol_problem(A, triangle: str, seed: int) -> Problem:
    Ai, Aj, Ax, n = coo(A, triangle)
    p = Problem(Ai, Aj, Ax, n, np.random.default_rng(seed).standard_normal(n))
    dense = A.toarray()
    for s in SCALES:
        x = np.asarray(chol_solve(Ai, Aj, s * Ax, p.b))
        assert_solves(s * dense, x, p.b)
        p.x[s] = x
        p.logdet[s] = float(chol_logdet(Ai, Aj, s * Ax, n))
        assert p.logdet[s] == pytest.approx(np.linalg.slogdet(s * dense)[1], rel=1e-10)
        p.selinv[s] = velmora.selinv_np(Ai, Aj, s * Ax, n)
        inverse = np.linalg.inv(s * dense)
        np.testing.assert_allclose(p.selinv[s], inverse[Ai, Aj], rtol=1e-8, atol=1e-12 * np.abs(inverse).max())
    return p


def lu_problem(A, seed: int) -> Problem:
    Ai, Aj, Ax, n = coo(A, "full")
    p = Problem(Ai, Aj, Ax, n, np.random.default_rng(seed).standard_normal(n))
    dense = A.toarray()
    for s in SCALES:
        x = np.asarray(lu_solve(Ai, Aj, s * Ax, p.b))
        xt = np.asarray(lu_solve(Ai, Aj, s * Ax, p.b, trans=True))
        assert backward_error(s * dense, x, p.b) < BACKWARD_TOL
        assert backward_error(s * dense.T, xt, p.b) < BACKWARD_TOL
        p.x[s] = (x, xt)
        p.logdet[s] = float(lu_logdet(Ai, Aj, s * Ax, n))
        assert p.logdet[s] == pytest.approx(np.linalg.slogdet(s * dense)[1], rel=1e-10)
    return p


class Controls:
    """Counts cache-control calls that started and finished, per kind, so a
    worker can tell whether one overlapped a window of its own."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.started = Counter()
        self.finished = Counter()

    def run(self, kind: str, fn, *args):
        with self.lock:
            self.started[kind] += 1
        try:
            return fn(*args)
        finally:
            with self.lock:
                self.finished[kind] += 1

    def snapshot(self):
        with self.lock:
            return Counter(self.started), Counter(self.finished)

    @staticmethod
    def overlapped(before, after, kinds) -> bool:
        (s0, f0), (s1, _) = before, after
        return any(s0[k] != f0[k] or s1[k] != s0[k] for k in kinds)


class Worker:
    def __init__(self, index, chol, lu_cases, bad_spd, bad_lu, controls, pattern_bound, deadline, stop):
        self.rng = random.Random(1000 + index)
        self.chol, self.lu, self.bad_spd, self.bad_lu = chol, lu_cases, bad_spd, bad_lu
        self.controls, self.pattern_bound = controls, pattern_bound
        self.deadline, self.stop = deadline, stop
        self.calls = Counter()
        self.stale = Counter()  # refusals seen, by message
        self.overlapped = Counter()  # token windows a control call overlapped
        self.expected_errors = 0
        self.seen_errors = 0
        self.failure: str | None = None
        self.last_count = 0
        self.ops = [
            (self.chol_direct, 14),
            (self.chol_token, 10),
            (self.numpy_functions, 10),
            (self.lu_direct, 14),
            (self.lu_token, 10),
            (self.batches, 10),
            (self.thread_budget, 1),
            (self.must_fail, 3),
            (self.clear_cache, 1),
            (self.trim_held, 2),
            (self.lu_capacity, 2),
            (self.read_counters, 4),
        ]

    def check(self, ok: bool, what: str) -> None:
        if not ok:
            raise AssertionError(what)

    # --- operations ----------------------------------------------------------

    def chol_direct(self):
        p, s = self.rng.choice(self.chol), self.rng.choice(SCALES)
        if self.rng.random() < 0.5:
            self.calls["cholesky.solve"] += 1
            self.check(close(chol_solve(p.Ai, p.Aj, s * p.Ax, p.b), p.x[s]), "cholesky.solve: wrong result")
        else:
            self.calls["cholesky.logdet"] += 1
            self.check(close(chol_logdet(p.Ai, p.Aj, s * p.Ax, p.n), p.logdet[s]), "cholesky.logdet: wrong result")

    def chol_token(self):
        p, s = self.rng.choice(self.chol), self.rng.choice(SCALES)
        before = self.controls.snapshot()
        outcome = []
        try:
            self.calls["cholesky.factor"] += 1
            token = chol_factor(p.Ai, p.Aj, s * p.Ax, p.n)
            jax.block_until_ready(token)
            self.calls["cholesky.solve_factor"] += 1
            outcome.append(("x", ready(chol_solve_factor(token, p.b))))
            self.calls["cholesky.logdet_factor"] += 1
            outcome.append(("logdet", ready(chol_logdet_factor(token))))
            refusal = None
        except RUNTIME_ERRORS as e:
            refusal = str(e)
        after = self.controls.snapshot()
        cleared = Controls.overlapped(before, after, ["clear"])
        trimmed = Controls.overlapped(before, after, ["trim"])
        if cleared or trimmed:
            self.overlapped["cholesky token"] += 1
        allowed = {STALE_CHOL_CLEARED} if cleared else set()
        if trimmed:
            allowed.add(STALE_CHOL_SLOT)
        if refusal is not None:
            self.check(refusal in allowed, f"cholesky token refused unexpectedly: {refusal}")
            self.stale[refusal] += 1
        # A slot freed by a trim can be taken by the next factorization of
        # the pattern, with the other value set.
        scales = SCALES if trimmed else (s,)
        for kind, value in outcome:
            want = p.x if kind == "x" else p.logdet
            self.check(any(close(value, want[t]) for t in scales), f"cholesky token {kind}: wrong result")

    def numpy_functions(self):
        p, s = self.rng.choice(self.chol), self.rng.choice(SCALES)
        which = self.rng.randrange(3)
        if which == 0:
            self.calls["solve_np"] += 1
            self.check(close(velmora.solve_np(p.Ai, p.Aj, s * p.Ax, p.b, 0), p.x[s]), "solve_np: wrong result")
        elif which == 1:
            self.calls["logdet_np"] += 1
            self.check(close(velmora.logdet_np(p.Ai, p.Aj, s * p.Ax, p.n), p.logdet[s]), "logdet_np: wrong result")
        else:
            self.calls["selinv_np"] += 1
            self.check(close(velmora.selinv_np(p.Ai, p.Aj, s * p.Ax, p.n), p.selinv[s]), "selinv_np: wrong result")

    def lu_direct(self):
        p, s = self.rng.choice(self.lu), self.rng.choice(SCALES)
        which = self.rng.randrange(3)
        if which < 2:
            self.calls["lu.solve"] += 1
            got = lu_solve(p.Ai, p.Aj, s * p.Ax, p.b, trans=bool(which))
            self.check(close(got, p.x[s][which]), "lu.solve: wrong result")
        else:
            self.calls["lu.logdet"] += 1
            self.check(close(lu_logdet(p.Ai, p.Aj, s * p.Ax, p.n), p.logdet[s]), "lu.logdet: wrong result")

    def lu_token(self):
        p, s = self.rng.choice(self.lu), self.rng.choice(SCALES)
        trans = self.rng.random() < 0.5
        before = self.controls.snapshot()
        outcome = []
        try:
            self.calls["lu.factor"] += 1
            token = lu_factor(p.Ai, p.Aj, s * p.Ax, p.n)
            jax.block_until_ready(token)
            self.calls["lu.solve_factor"] += 1
            outcome.append(("x", ready(lu_solve_factor(token, p.b, trans=trans))))
            self.calls["lu.logdet_factor"] += 1
            outcome.append(("logdet", ready(lu_logdet_factor(token))))
            refusal = None
        except RUNTIME_ERRORS as e:
            refusal = str(e)
        cleared = Controls.overlapped(before, self.controls.snapshot(), ["clear"])
        if cleared:
            self.overlapped["lu token"] += 1
        if refusal is not None:
            self.check(cleared and refusal == STALE_LU, f"lu token refused unexpectedly: {refusal}")
            self.stale[refusal] += 1
        for kind, value in outcome:
            want = p.x[s][int(trans)] if kind == "x" else p.logdet[s]
            self.check(close(value, want), f"lu token {kind}: wrong result")

    def batches(self):
        # Four value sets, repeats among them, so that a batch meets values
        # the one-entry caches may hold from another thread's call.
        scales = [self.rng.choice(SCALES) for _ in range(4)]
        column = np.array(scales)[:, None]
        if self.rng.random() < 0.5:
            p = self.rng.choice(self.chol)
            if self.rng.random() < 0.5:
                self.calls["vmap cholesky.solve"] += 1
                got = chol_solve_batch(p.Ai, p.Aj, column * p.Ax, p.b)
                self.check(all(close(g, p.x[s]) for g, s in zip(got, scales)), "vmap cholesky.solve: wrong result")
            else:
                self.calls["vmap cholesky.logdet"] += 1
                got = chol_logdet_batch(p.Ai, p.Aj, column * p.Ax, p.n)
                self.check(all(close(g, p.logdet[s]) for g, s in zip(got, scales)),
                           "vmap cholesky.logdet: wrong result")
        else:
            p = self.rng.choice(self.lu)
            if self.rng.random() < 0.5:
                self.calls["vmap lu.solve"] += 1
                got = lu_solve_batch(p.Ai, p.Aj, column * p.Ax, p.b)
                self.check(all(close(g, p.x[s][0]) for g, s in zip(got, scales)), "vmap lu.solve: wrong result")
            else:
                self.calls["vmap lu.logdet"] += 1
                got = lu_logdet_batch(p.Ai, p.Aj, column * p.Ax, p.n)
                self.check(all(close(g, p.logdet[s]) for g, s in zip(got, scales)), "vmap lu.logdet: wrong result")

    def thread_budget(self):
        self.calls["set_threads"] += 1
        velmora.set_threads(self.rng.choice([1, 2, 3, None]))

    def must_fail(self):
        self.expected_errors += 1
        if self.rng.random() < 0.5:
            self.calls["logdet_np (indefinite)"] += 1
            Ai, Aj, Ax, n = self.bad_spd
            try:
                velmora.logdet_np(Ai, Aj, Ax, n)
            except RuntimeError as e:
                self.check(str(e).startswith(NOT_PD), f"indefinite matrix: unexpected error {e}")
                self.seen_errors += 1
        else:
            self.calls["lu.logdet (singular)"] += 1
            Ai, Aj, Ax, n = self.bad_lu
            try:
                lu_logdet(Ai, Aj, Ax, n).block_until_ready()
            except JaxRuntimeError as e:
                self.check(str(e).startswith(SINGULAR_PREFIX), f"singular matrix: unexpected error {e}")
                self.seen_errors += 1

    def clear_cache(self):
        self.calls["clear_cache"] += 1
        self.controls.run("clear", velmora.clear_cache)

    def trim_held(self):
        self.calls["set_num_cache_size"] += 1
        self.controls.run("trim", velmora.set_num_cache_size, self.rng.randrange(3))

    def lu_capacity(self):
        self.calls["set_lu_cache_size"] += 1
        velmora.set_lu_cache_size(self.rng.choice([0, 1, 2, 32]))

    def read_counters(self):
        self.calls["cache_size"] += 1
        size = velmora.cache_size()
        self.check(0 <= size <= self.pattern_bound, f"cache_size {size} outside 0..{self.pattern_bound}")
        self.calls["factorization_count"] += 1
        count = velmora.factorization_count()
        self.check(count >= self.last_count, "factorization_count went down")
        self.last_count = count

    def run(self):
        fns, weights = zip(*self.ops)
        try:
            while time.monotonic() < self.deadline and not self.stop.is_set():
                self.rng.choices(fns, weights)[0]()
        except BaseException as e:  # noqa: BLE001 - reported by the main thread
            self.failure = f"{type(e).__name__}: {e}\n{traceback.format_exc()}"
            self.stop.set()


def test_stress_both_engines_with_cache_controls(fresh):
    chol_cases = [
        chol_problem(poisson2d(5), "upper", 1),
        chol_problem(poisson3d(3), "full", 2),
        chol_problem(load("tiny_spd"), "upper", 3),
    ]
    lu_cases = [
        lu_problem(convection_diffusion2d(5), 4),
        lu_problem(convection_diffusion2d(8), 5),
        lu_problem(load("random_permuted"), 6),
    ]
    Ai, Aj, Ax, n = coo(load(INDEFINITE[0]), "full")
    bad_spd = (Ai, Aj, Ax, n)
    bad_lu = coo(load(SINGULAR[0]), "full")
    # Warm every remaining jitted function once, so that the threads start
    # from compiled code.
    for p in chol_cases:
        token = chol_factor(p.Ai, p.Aj, p.Ax, p.n)
        assert close(chol_solve_factor(token, p.b), p.x[1.0])
        assert close(chol_logdet_factor(token), p.logdet[1.0])
        ones = np.ones((4, 1))
        assert close(chol_solve_batch(p.Ai, p.Aj, ones * p.Ax, p.b)[0], p.x[1.0])
        assert close(chol_logdet_batch(p.Ai, p.Aj, ones * p.Ax, p.n)[0], p.logdet[1.0])
    for p in lu_cases:
        token = lu_factor(p.Ai, p.Aj, p.Ax, p.n)
        for trans in (False, True):
            assert close(lu_solve_factor(token, p.b, trans=trans), p.x[1.0][int(trans)])
        assert close(lu_logdet_factor(token), p.logdet[1.0])
        ones = np.ones((4, 1))
        assert close(lu_solve_batch(p.Ai, p.Aj, ones * p.Ax, p.b)[0], p.x[1.0][0])
        assert close(lu_logdet_batch(p.Ai, p.Aj, ones * p.Ax, p.n)[0], p.logdet[1.0])
    with pytest.raises(JaxRuntimeError):
        lu_logdet(*bad_lu).block_until_ready()
    pattern_bound = len(chol_cases) + len(lu_cases) + 2

    controls, stop = Controls(), threading.Event()
    start = time.monotonic()
    deadline = start + SECONDS
    workers = [
        Worker(i, chol_cases, lu_cases, bad_spd, bad_lu, controls, pattern_bound, deadline, stop)
        for i in range(THREADS)
    ]
    threads = [threading.Thread(target=w.run, name=f"stress-{i}", daemon=True) for i, w in enumerate(workers)]
    # Last resort: if a deadlock holds the GIL, join() below cannot even
    # return; the watchdog then prints every thread's stack and ends the run.
    faulthandler.dump_traceback_later(SECONDS + 2 * JOIN_GRACE, exit=True)
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=max(0.0, deadline + JOIN_GRACE - time.monotonic()))
        hung = [t.name for t in threads if t.is_alive()]
        stop.set()
    finally:
        faulthandler.cancel_dump_traceback_later()
        velmora.set_lu_cache_size(32)  # the workers changed it; later tests expect the default
        velmora.set_threads()
    elapsed = time.monotonic() - start

    calls, stale, overlapped = Counter(), Counter(), Counter()
    for w in workers:
        calls.update(w.calls)
        stale.update(w.stale)
        overlapped.update(w.overlapped)
    summary = {
        "seconds": round(elapsed, 2),
        "threads": THREADS,
        "calls": sum(calls.values()),
        "calls_by_function": dict(sorted(calls.items())),
        "errors_expected": sum(w.expected_errors for w in workers),
        "errors_seen": sum(w.seen_errors for w in workers),
        "stale_token_refusals": dict(stale),
        "token_windows_overlapped_by_controls": dict(overlapped),
    }
    print("velmora stress: " + json.dumps(summary))
    report = os.environ.get("VELMORA_STRESS_REPORT")
    if report:
        with open(report, "w") as f:
            json.dump(summary, f, indent=2)

    assert not hung, f"threads still running {JOIN_GRACE:.0f} s after the deadline (deadlock?): {hung}"
    failures = [w.failure for w in workers if w.failure]
    assert not failures, "\n\n".join(failures)
    assert summary["errors_seen"] == summary["errors_expected"]
    # The engines are still usable and consistent afterwards.
    velmora.clear_cache()
    p = chol_cases[0]
    assert close(velmora.solve_np(p.Ai, p.Aj, p.Ax, p.b, 0), p.x[1.0])
    q = lu_cases[0]
    assert close(lu_solve(q.Ai, q.Aj, q.Ax, q.b), q.x[1.0][0])
