"""The non-raising forms (``throw=False``) of both engines, real and complex:
a singular (LU) or not positive definite (Cholesky) matrix is reported as
``ok = False`` with NaN answers, inside ``jit`` and ``vmap``, instead of an
error; faults of the call itself still raise; a failed factorization holds
nothing.

Before these forms existed, the only way to meet a bad matrix was an
exception outside ``jit`` (every test here failed: ``throw`` was unknown)."""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import velmora
from velmora import cholesky, lu

ENGINES = {"lu": lu, "cholesky": cholesky}
# A 3 x 3 matrix by all its entries: SPD with `good`, singular (and so not
# positive definite) with `bad` (row 2 = row 0 + row 1).
Ai = np.array([0, 0, 0, 1, 1, 1, 2, 2, 2], np.int32)
Aj = np.array([0, 1, 2, 0, 1, 2, 0, 1, 2], np.int32)
GOOD = np.array([4.0, 1.0, 0.5, 1.0, 3.0, 0.25, 0.5, 0.25, 2.0])
BAD = np.array([1.0, 2.0, 3.0, 2.0, 5.0, 7.0, 3.0, 7.0, 10.0])
B = np.array([1.0, -2.0, 0.5])


def dense(vals):
    A = np.zeros((3, 3), dtype=np.asarray(vals).dtype)
    np.add.at(A, (Ai, Aj), vals)
    return A


def values(dtype, vals):
    if dtype == "complex":
        # D^H A D with D = diag(1, i, 1): Hermitian with complex (exact)
        # entries, positive definite or singular exactly when A is
        d = np.array([1.0, 1j, 1.0])
        return vals * np.conj(d[Ai]) * d[Aj]
    return vals


@pytest.fixture(params=sorted(ENGINES))
def engine(request):
    return ENGINES[request.param]


@pytest.fixture(params=["real", "complex"])
def dtype(request):
    return request.param


def test_solve_reports_failure_inside_jit(engine, dtype, fresh):
    good, bad = values(dtype, GOOD), values(dtype, BAD)
    solve = jax.jit(lambda v, b: engine.solve(Ai, Aj, v, b, throw=False))
    x, ok = solve(good, B)
    assert ok.dtype == jnp.bool_ and ok.shape == () and bool(ok)
    np.testing.assert_allclose(x, np.linalg.solve(dense(good), B), rtol=1e-12)
    x, ok = solve(bad, B)
    assert not bool(ok) and np.isnan(np.asarray(x)).all()
    # the raising form still raises for the same matrix
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError)):
        jax.block_until_ready(engine.solve(Ai, Aj, bad, B))


def test_logdet_reports_failure(engine, dtype, fresh):
    good, bad = values(dtype, GOOD), values(dtype, BAD)
    ld, ok = jax.jit(lambda v: engine.logdet(Ai, Aj, v, 3, throw=False))(good)
    assert bool(ok)
    np.testing.assert_allclose(ld, np.linalg.slogdet(dense(good))[1], rtol=1e-12)
    ld, ok = engine.logdet(Ai, Aj, bad, 3, throw=False)
    assert not bool(ok) and np.isnan(float(ld))


def test_slogdet_reports_failure(dtype, fresh):
    good, bad = values(dtype, GOOD), values(dtype, BAD)
    sign, ld, ok = lu.slogdet(Ai, Aj, good, 3, throw=False)
    want_sign, want_ld = np.linalg.slogdet(dense(good))
    assert bool(ok)
    np.testing.assert_allclose([sign, ld], [want_sign, want_ld], rtol=1e-12)
    sign, ld, ok = lu.slogdet(Ai, Aj, bad, 3, throw=False)
    assert not bool(ok) and np.isnan(complex(sign)) and np.isnan(float(ld))


def test_failed_factor_holds_nothing_and_its_uses_report(engine, dtype, fresh):
    good, bad = values(dtype, GOOD), values(dtype, BAD)
    before = velmora.cache_info()[f"{engine.__name__.split('.')[-1]}_held_factors"]
    f, ok = jax.jit(lambda v: engine.factor(Ai, Aj, v, 3, throw=False))(bad)
    assert not bool(ok)
    np.testing.assert_array_equal(f.token, [0, 0])  # the empty token
    assert velmora.cache_info()[f"{engine.__name__.split('.')[-1]}_held_factors"] == before
    x, ok = jax.jit(lambda f, b: engine.solve_factor(f, b, throw=False))(f, B)
    assert not bool(ok) and np.isnan(np.asarray(x)).all()
    ld, ok = engine.logdet_factor(f, throw=False)
    assert not bool(ok) and np.isnan(float(ld))
    # the raising forms refuse the empty token
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError), match="empty"):
        jax.block_until_ready(engine.solve_factor(f, B))
    # a good factor: the same answers as the raising forms
    f, ok = engine.factor(Ai, Aj, good, 3, throw=False)
    assert bool(ok)
    x, ok = engine.solve_factor(f, B, throw=False)
    assert bool(ok)
    np.testing.assert_allclose(x, engine.solve_factor(f, B), rtol=1e-14)
    ld, ok = engine.logdet_factor(f, throw=False)
    np.testing.assert_allclose(ld, engine.logdet_factor(f), rtol=1e-14)


def test_vmap_runs_both_branches_without_raising(engine, dtype, fresh):
    """Under vmap a lax.cond is a select that runs both branches: a solve
    with a failed factorization must itself answer NaN, not raise."""
    good, bad = values(dtype, GOOD), values(dtype, BAD)
    batch = jnp.stack([good, bad, 2 * good])

    def guarded(v):
        f, ok = engine.factor(Ai, Aj, v, 3, throw=False)
        x, _ = engine.solve_factor(f, jnp.asarray(B), throw=False)
        return jax.lax.cond(ok, lambda: x, lambda: jnp.zeros_like(x)), ok

    for fn in (jax.vmap(guarded), jax.jit(jax.vmap(guarded))):
        x, ok = fn(batch)
        np.testing.assert_array_equal(ok, [True, False, True])
        np.testing.assert_allclose(x[0], np.linalg.solve(dense(good), B), rtol=1e-12)
        np.testing.assert_allclose(x[2], np.linalg.solve(dense(2 * good), B), rtol=1e-12)
        np.testing.assert_array_equal(x[1], 0)
    x, ok = jax.vmap(lambda v: engine.solve(Ai, Aj, v, B, throw=False))(batch)
    np.testing.assert_array_equal(ok, [True, False, True])
    assert np.isnan(np.asarray(x[1])).all()
    ld, ok = jax.vmap(lambda v: engine.logdet(Ai, Aj, v, 3, throw=False))(batch)
    np.testing.assert_array_equal(ok, [True, False, True])
    # mapped right-hand sides only: one factorization, every column reported
    bs = jnp.stack([jnp.asarray(B), 2 * jnp.asarray(B)])
    x, ok = jax.vmap(lambda b: engine.solve(Ai, Aj, bad, b, throw=False))(bs)
    np.testing.assert_array_equal(ok, [False, False])


def test_jitter_loop_inside_jit(fresh):
    """A GP-style jitter loop: add to the diagonal until the Cholesky
    factorization succeeds, all inside one jitted while_loop."""
    diag = Ai == Aj

    @jax.jit
    def first_that_factors(v):
        def cond(carry):
            return ~carry[1]

        def body(carry):
            jitter, _ = carry
            jitter = jitter * 10.0
            _, ok = cholesky.logdet(Ai, Aj, v + jitter * diag, 3, throw=False)
            return jitter, ok

        _, ok0 = cholesky.logdet(Ai, Aj, v, 3, throw=False)
        return jax.lax.while_loop(cond, body, (jnp.asarray(1e-6), ok0))[0]

    jitter = float(first_that_factors(jnp.asarray(BAD)))
    assert 1e-6 < jitter < 1.0
    assert np.linalg.eigvalsh(dense(BAD + jitter * diag)).min() > 0


def test_derivatives_of_the_nonraising_solve(engine, fresh):
    def loss(v, b, throw):
        out = engine.solve(Ai, Aj, v, b, throw=throw)
        x = out if throw else out[0]
        return jnp.sum(x * jnp.arange(1.0, 4.0))

    v, b = jnp.asarray(GOOD), jnp.asarray(B)
    for argnum in (0, 1):
        want = jax.grad(loss, argnum)(v, b, True)
        got = jax.grad(loss, argnum)(v, b, False)
        np.testing.assert_allclose(got, want, rtol=1e-12)
    _, want = jax.jvp(lambda v: loss(v, b, True), (v,), (jnp.ones_like(v),))
    _, got = jax.jvp(lambda v: loss(v, b, False), (v,), (jnp.ones_like(v),))
    np.testing.assert_allclose(got, want, rtol=1e-12)
    f, _ = engine.factor(Ai, Aj, v, 3, throw=False)
    g = jax.grad(lambda b: jnp.sum(engine.solve_factor(f, b, throw=False)[0]))(b)
    np.testing.assert_allclose(g, jax.grad(lambda b: jnp.sum(engine.solve_factor(f, b)))(b), rtol=1e-12)


def test_faults_of_the_call_still_raise(engine, fresh):
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError), match="out of range"):
        jax.block_until_ready(engine.solve(Ai, np.where(Aj == 2, 7, Aj).astype(np.int32), GOOD, B, throw=False))
    f, ok = engine.factor(Ai, Aj, GOOD, 3, throw=False)
    velmora.clear_cache()
    with pytest.raises((jax.errors.JaxRuntimeError, ValueError), match="stale factor token"):
        jax.block_until_ready(engine.solve_factor(f, B, throw=False))
    with pytest.raises(TypeError, match="throw must be True or False"):
        engine.solve(Ai, Aj, GOOD, B, throw=0)


def test_zero_by_zero(engine):
    e = np.zeros(0, np.int32)
    x, ok = engine.solve(e, e, np.zeros(0), np.zeros(0), throw=False)
    assert x.shape == (0,) and bool(ok)
    ld, ok = engine.logdet(e, e, np.zeros(0), 0, throw=False)
    assert float(ld) == 0 and bool(ok)
    f, ok = engine.factor(e, e, np.zeros(0), 0, throw=False)
    assert bool(ok) and engine.solve_factor(f, np.zeros(0), throw=False)[0].shape == (0,)
