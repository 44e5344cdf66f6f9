"""log det and the selected inverse from one factorization (velmora._native's
logdet_selinv): agreement with the specified selinv handler on every SPD
matrix, in simplicial and supernodal settings; sharing of the factorization
with velmora_cpp's handlers; and the derivative of cholesky.logdet, which it
computes."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp

import matrices
import velmora
from cholesky_cases import (
    DISTINCT_SPD,
    INTERNAL,
    INVALID,
    NOT_PD,
    case,
    f64,
    factor_kind,  # noqa: F401  (fixture)
    ffi_error,
    ffi_error_prefix,
    raw,
    small,
)
from velmora import _native, cholesky

logdet_selinv_jit = jax.jit(cholesky.logdet_selinv, static_argnums=3)
selinv_jit = jax.jit(cholesky.selinv, static_argnums=3)
logdet_jit = jax.jit(cholesky.logdet, static_argnums=3)


def assert_agrees(new, reference, rtol=1e-12):
    """Entrywise within rtol of the largest entry of the reference."""
    new, reference = np.asarray(new), np.asarray(reference)
    assert new.shape == reference.shape
    np.testing.assert_allclose(new, reference, rtol=0, atol=rtol * np.abs(reference).max())


def gmrf(m, seed=0):
    """A weighted m x m grid precision, both triangles, plus one duplicate
    diagonal entry (duplicates add up)."""
    Q = matrices.weighted_grid_gmrf(m, seed=seed)
    Ai, Aj, Ax, n = matrices.coo(Q)
    Ai, Aj, Ax = np.r_[Ai, 0].astype(np.int32), np.r_[Aj, 0].astype(np.int32), np.r_[Ax, 0.0]
    return Ai, Aj, Ax, n, Q.toarray()


GENERATED = {
    "poisson2d_20": lambda: (*matrices.coo(matrices.poisson2d(20)), matrices.poisson2d(20).toarray()),
    "poisson3d_9": lambda: (*matrices.coo(matrices.poisson3d(9)), matrices.poisson3d(9).toarray()),
    "gmrf_24": lambda: gmrf(24),
}


@pytest.mark.parametrize("name", DISTINCT_SPD)
def test_agrees_with_the_specified_selinv(name, factor_kind):
    c = case(name)
    ld, z = logdet_selinv_jit(c.Ai, c.Aj, c.Ax, c.n)
    assert_agrees(z, selinv_jit(c.Ai, c.Aj, c.Ax, c.n))
    assert_agrees(z, velmora.selinv_np(c.Ai, c.Aj, c.Ax, c.n))
    assert float(ld) == float(logdet_jit(c.Ai, c.Aj, c.Ax, c.n))


@pytest.mark.parametrize("name", sorted(GENERATED))
def test_generated_matrices_against_dense_inverse(name, factor_kind):
    Ai, Aj, Ax, n, dense = GENERATED[name]()
    ld, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    assert_agrees(z, np.linalg.inv(dense)[Ai, Aj], rtol=1e-11)
    assert_agrees(z, selinv_jit(Ai, Aj, Ax, n))
    assert float(ld) == pytest.approx(np.linalg.slogdet(dense)[1], rel=1e-12)


def test_a_forced_supernodal_factor_is_used(fresh):
    # A grid large enough for several multi-column supernodes, and big ones
    # at the top that go through BLAS.
    velmora.set_supernodal(2)
    A = matrices.poisson2d(60)
    Ai, Aj, Ax, n = matrices.coo(A)
    threads = _native.blas_facts()["num_threads"]
    ld, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    # The recurrence runs its small BLAS calls on one thread; the process's
    # BLAS thread count must come back unchanged.
    assert _native.blas_facts()["num_threads"] == threads
    assert_agrees(z, selinv_jit(Ai, Aj, Ax, n))
    j = n // 2
    e = np.zeros(n)
    e[j] = 1.0
    col = sp.linalg.spsolve(A.tocsc(), e)
    mask = Aj == j
    np.testing.assert_allclose(np.asarray(z)[mask], col[Ai[mask]], rtol=1e-12)


@pytest.mark.parametrize("first", ["logdet", "logdet_selinv"])
def test_shares_the_factorization_with_velmora_cpp(fresh, first):
    """Either side factorizes; the other then finds the pattern and the
    numeric factor in the shared caches and computes none."""
    Ai, Aj, Ax, n = matrices.coo(matrices.poisson2d(12))
    b = np.ones(n)
    if first == "logdet":
        ld0 = logdet_jit(Ai, Aj, Ax, n)
    else:
        ld0, z0 = logdet_selinv_jit(Ai, Aj, Ax, n)
    before = velmora.cache_info(), velmora.factorization_count()
    if first == "logdet":
        ld1, z1 = logdet_selinv_jit(Ai, Aj, Ax, n)
    else:
        ld1 = logdet_jit(Ai, Aj, Ax, n)
        cholesky.solve(Ai, Aj, Ax, b).block_until_ready()
    assert (velmora.cache_info(), velmora.factorization_count()) == before
    assert float(ld0) == float(ld1)


def test_gradient_of_logdet_is_one_native_call(fresh):
    Ai, Aj, Ax, n, dense = gmrf(10)
    value_and_grad = jax.jit(jax.value_and_grad(lambda x: cholesky.logdet(Ai, Aj, x, n)))
    text = str(jax.make_jaxpr(jax.value_and_grad(lambda x: cholesky.logdet(Ai, Aj, x, n)))(Ax))
    assert "velmora_logdet_selinv" in text
    assert "velmora_selinv" not in text and "velmora_logdet\"" not in text
    assert text.count("ffi_call") == 1
    value_and_grad(Ax)  # compile
    before = velmora.factorization_count()
    v, g = value_and_grad(Ax * 1.5)
    assert velmora.factorization_count() - before == 1
    inv = np.linalg.inv(dense * 1.5)
    weight = np.where(Ai < Aj, 2.0, np.where(Ai == Aj, 1.0, 0.0))
    np.testing.assert_allclose(g, weight * inv[Ai, Aj], rtol=1e-11, atol=1e-14)
    assert float(v) == pytest.approx(np.linalg.slogdet(dense * 1.5)[1], rel=1e-12)


def test_vmap_and_forward_mode_of_the_gradient(fresh):
    Ai, Aj, Ax, n, dense = gmrf(6)
    scales = jnp.array([1.0, 2.0, 3.0])
    f = lambda x: cholesky.logdet(Ai, Aj, x, n)  # noqa: E731
    grads = jax.jit(jax.vmap(jax.grad(f)))(scales[:, None] * Ax)
    d = np.random.default_rng(1).standard_normal(Ax.size)
    _, tangent = jax.jvp(f, (Ax,), (d,))
    weight = np.where(Ai < Aj, 2.0, np.where(Ai == Aj, 1.0, 0.0))
    for s, g in zip(np.asarray(scales), np.asarray(grads)):
        np.testing.assert_allclose(g, weight * np.linalg.inv(s * dense)[Ai, Aj], rtol=1e-11, atol=1e-14)
    assert float(tangent) == pytest.approx(float(weight * np.linalg.inv(dense)[Ai, Aj] @ d), rel=1e-11)


def test_errors(fresh):
    Ai, Aj, Ax = small([0, 0, 1], [0, 1, 1], [1.0, 2.0, 1.0])  # det < 0
    with ffi_error_prefix(INTERNAL, NOT_PD):
        logdet_selinv_jit(Ai, Aj, Ax, 2)[1].block_until_ready()
    index = np.arange(3, dtype=np.int32)
    with ffi_error(INVALID, "velmora: Ai, Aj, Ax must have the same length"):
        raw("logdet_selinv", (f64((1,)), f64((3,))), index, index, np.ones(2), n=3)
    with ffi_error(INVALID, "velmora: result Ainv must hold nnz elements"):
        raw("logdet_selinv", (f64((1,)), f64((2,))), index, index, np.ones(3), n=3)
    with pytest.raises(TypeError, match="logdet_selinv is not differentiable"):
        jax.grad(lambda x: cholesky.logdet_selinv(index, index, x, 3)[0])(np.ones(3))
