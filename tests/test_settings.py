"""Cache settings and counters across the Cholesky and LU engines."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import jax
import numpy as np
import pytest

import velmora
from velmora import cholesky, lu
from matrices import convection_diffusion2d, coo, poisson2d


@pytest.fixture
def lu_capacity():
    yield velmora.set_lu_cache_size
    velmora.set_lu_cache_size(32)


@jax.jit
def both(chol_x, lu_x, b):
    """One Cholesky and one LU solve on different patterns.

    The LU solve is unrefined so that it and the log det share the pattern's
    ring of numeric factorizations, which these tests count; refined solves
    refactorize new values into a factorization of their own.
    """
    n = b.shape[0]
    return (cholesky.solve(*CHOL, chol_x, b), lu.solve(*LU, lu_x, b, refine=False),
            lu.logdet(*LU, lu_x, n))


CHOL_A, LU_A = poisson2d(4), convection_diffusion2d(4)
*CHOL, CHOL_X, _ = coo(CHOL_A, "upper")
*LU, LU_X, _ = coo(LU_A)
B = np.linspace(1.0, 2.0, 16)


def lu_steps(values):
    """Factorization-count increments of LU solves over `values`, in turn."""
    steps = []
    for v in values:
        before = velmora.factorization_count()
        jax.block_until_ready(both(CHOL_X, v, B))
        steps.append(velmora.factorization_count() - before)
    return steps


def test_counts_across_both_engines(fresh):
    assert velmora.cache_size() == 0
    before = velmora.factorization_count()
    x_chol, x_lu, _ = both(CHOL_X, LU_X, B)
    np.testing.assert_allclose(CHOL_A @ np.asarray(x_chol), B, rtol=1e-12)
    np.testing.assert_allclose(LU_A @ np.asarray(x_lu), B, rtol=1e-12)
    assert velmora.cache_size() == 2
    assert velmora.factorization_count() == before + 2
    jax.block_until_ready(both(CHOL_X, LU_X, B))  # same values: nothing new
    assert velmora.cache_size() == 2
    assert velmora.factorization_count() == before + 2
    velmora.clear_cache()
    assert velmora.cache_size() == 0
    assert velmora.factorization_count() == before + 2  # never reset


def test_lu_cache_size_floor_and_rejection(fresh, lu_capacity):
    a, b = LU_X, 2.0 * LU_X
    lu_capacity(0)  # acts as 1
    assert lu_steps([a, b, a]) == [2, 1, 1]  # first call factors Cholesky too
    lu_capacity(2)
    with pytest.raises(TypeError):
        velmora.set_lu_cache_size(-1)
    # Still 2: the two value vectors alternate without refactorizing.
    assert lu_steps([b, a, b, a]) == [1, 0, 0, 0]


def test_clear_cache_keeps_lu_capacity(fresh, lu_capacity):
    a, b = LU_X, 2.0 * LU_X
    lu_capacity(1)
    velmora.clear_cache()
    assert lu_steps([a, b, a]) == [2, 1, 1]


def test_set_num_cache_size_zero_drops_cholesky_tokens(fresh):
    token = jax.jit(cholesky.factor, static_argnames="n")(*CHOL, CHOL_X, n=16)
    jax.block_until_ready(lu.factor(*LU, LU_X, 16))
    size = velmora.cache_size()
    velmora.set_num_cache_size(0)
    assert velmora.cache_size() == size
    with pytest.raises(Exception, match=r"velmora: stale factor token \(slot out of range\)"):
        jax.block_until_ready(jax.jit(cholesky.logdet_factor)(token))


@pytest.mark.parametrize("value, error, message", [
    (99, ValueError, r"set_supernodal takes 0 \(simplicial\), 1 \(automatic\), 2 \(supernodal\); got 99"),
    (-7, ValueError, "got -7"),
    (3, ValueError, "got 3"),
    (2.0, TypeError, "must be an integer"),
    (True, TypeError, "must be an integer"),
])
def test_set_supernodal_refuses_anything_but_0_1_2(fresh, value, error, message):
    # CHOLMOD would read any other value as one of the three.
    with pytest.raises(error, match=message):
        velmora.set_supernodal(value)
    for k in (0, 1, 2, np.int64(2)):
        velmora.set_supernodal(k)
        x = cholesky.solve(*CHOL, CHOL_X * (1 + int(k)), B)
        np.testing.assert_allclose(CHOL_A @ np.asarray(x) * (1 + int(k)), B, rtol=1e-12)


FRESH_PROCESS = textwrap.dedent(
    """
    import jax
    jax.config.update("jax_enable_x64", True)
    import numpy as np
    import velmora
    from velmora import lu

    assert velmora.cache_size() == 0
    Ai = np.array([0, 0, 1], np.int32)
    Aj = np.array([0, 1, 1], np.int32)
    Ax = np.array([2.0, 1.0, 1.0])
    first = jax.jit(lu.factor, static_argnames="n")(Ai, Aj, Ax, n=2)
    assert first.token.tolist() == [1, 0], first
    assert velmora.cache_size() == 1
    # The Cholesky engine was never used; clear_cache still empties the LU side.
    velmora.clear_cache()
    assert velmora.cache_size() == 0
    second = jax.jit(lu.factor, static_argnames="n")(Ai, Aj, Ax, n=2)
    assert second.token.tolist() == [2, 0], second
    print("ok")
    """
)


def test_fresh_process():
    env = dict(os.environ, JAX_ENABLE_X64="1", JAX_PLATFORMS="cpu")
    out = subprocess.run(
        [sys.executable, "-c", FRESH_PROCESS], env=env, capture_output=True, text=True, timeout=300
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
