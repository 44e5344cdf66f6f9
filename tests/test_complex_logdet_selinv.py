"""The complex selected inverse (velmora._native's complex_chol_logdet_selinv)
and the derivative of the Hermitian log-determinant it gives: the inverse
against dense NumPy in simplicial and supernodal settings, the derivatives
against jnp.linalg.slogdet of the dense Hermitian matrix built from the same
values, real and complex side by side."""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import matrices
import velmora
from cholesky_cases import factor_kind  # noqa: F401  (fixture)
from test_complex_handlers import HPD_CASES, INTERNAL, ffi_error, hermitian, hpd_matrix, triplets
from velmora import _native, cholesky

logdet_selinv_jit = jax.jit(cholesky.logdet_selinv, static_argnums=3)


def assert_agrees(got, want, rtol=1e-11):
    """Entrywise within rtol of the largest entry of the reference."""
    got, want = np.asarray(got), np.asarray(want)
    np.testing.assert_allclose(got, want, rtol=0, atol=rtol * np.abs(want).max())


# --------------------------------------------------------------------------
# The selected inverse


@pytest.mark.parametrize("name", HPD_CASES)
def test_selected_inverse_matches_dense_inverse(name, factor_kind):
    H = hpd_matrix(name)
    # Both triangles: an entry below the diagonal receives the conjugate of
    # its mirror, as A^-1 is Hermitian.
    Ai, Aj, Ax, n = triplets(H)
    ld, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    inv = np.linalg.inv(H.toarray())
    assert z.dtype == np.complex128 and ld.dtype == np.float64
    assert_agrees(z, inv[Ai, Aj])
    assert np.all(np.asarray(z)[Ai == Aj].imag == 0.0)
    assert float(ld) == pytest.approx(np.linalg.slogdet(H.toarray())[1], rel=1e-12)


def test_large_supernodes_through_blas(fresh):
    # Supernodes wider than 32 columns at the top of the elimination tree run
    # the triangular and Hermitian rank-k BLAS routines, not the small loops.
    velmora.set_supernodal(2)
    H = hermitian(matrices.poisson2d(60))
    Ai, Aj, Ax, n = triplets(H)
    threads = _native.blas_facts()["num_threads"]
    _, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    assert _native.blas_facts()["num_threads"] == threads
    z = np.asarray(z)
    lu = spla.splu(H.tocsc())
    for j in (0, n // 2, n - 1):
        e = np.zeros(n, np.complex128)
        e[j] = 1.0
        column = lu.solve(e)  # A^-1[:, j]
        mask = Aj == j
        np.testing.assert_allclose(z[mask], column[Ai[mask]], rtol=1e-11, atol=1e-14)


def test_real_values_keep_the_real_engine(fresh):
    A = matrices.poisson2d(6)
    Ai, Aj, Ax, n = matrices.coo(A)
    ld, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    assert z.dtype == np.float64
    ldc, zc = logdet_selinv_jit(Ai, Aj, Ax.astype(np.complex128), n)
    assert zc.dtype == np.complex128
    assert_agrees(zc, z, rtol=1e-13)
    assert float(ldc) == pytest.approx(float(ld), rel=1e-13)


def test_errors(fresh):
    H = hermitian(matrices.poisson2d(3))
    Ai, Aj, Ax, n = triplets(H, "upper")
    with ffi_error(INTERNAL, "velmora: matrix is not positive definite"):
        logdet_selinv_jit(Ai, Aj, -Ax, n)[1].block_until_ready()
    # After a failure the record holds no values: a good call factorizes again.
    _, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    assert_agrees(z, np.linalg.inv(H.toarray())[Ai, Aj])
    # Not an error: the imaginary part of a diagonal entry is ignored (LAPACK's convention).
    ld, z = logdet_selinv_jit(Ai, Aj, np.where(Ai == Aj, Ax + 1e-3j, Ax), n)
    assert float(ld) == pytest.approx(np.linalg.slogdet(H.toarray())[1], rel=1e-12)
    assert_agrees(z, np.linalg.inv(H.toarray())[Ai, Aj])


# --------------------------------------------------------------------------
# The derivative of log det


@pytest.fixture
def problem():
    """A Hermitian matrix given by its upper triangle plus entries the engine
    must ignore (below the diagonal) or sum (a duplicate diagonal entry)."""
    H = hermitian(matrices.poisson2d(4))
    Ai, Aj, Ax, n = triplets(H, "upper")
    Ai = np.r_[Ai, 5, 2].astype(np.int32)
    Aj = np.r_[Aj, 1, 2].astype(np.int32)
    Ax = np.r_[Ax, 3.0 - 2.0j, 0.25]
    return Ai, Aj, Ax, n


def dense(Ai, Aj, a, n):
    """The Hermitian matrix the engine reads, in jnp (differentiable)."""
    off = Ai < Aj
    U = jnp.zeros((n, n), a.dtype).at[Ai, Aj].add(jnp.where(off, a, 0))
    diagonal = jnp.zeros(n, a.dtype).at[Ai].add(jnp.where(Ai == Aj, a, 0))
    return U + U.conj().T + jnp.diag(diagonal)


def dense_logdet(Ai, Aj, n):
    return lambda a: jnp.linalg.slogdet(dense(Ai, Aj, a, n))[1]


@pytest.mark.parametrize("dtype", [np.float64, np.complex128])
def test_gradient_matches_dense_slogdet(problem, dtype, factor_kind):
    Ai, Aj, Ax, n = problem
    Ax = Ax.astype(dtype) if dtype == np.complex128 else Ax.real
    Ax = Ax * np.where(Ai == Aj, 1.0, 0.5)  # keeps it positive definite with real values
    f = lambda a: cholesky.logdet(Ai, Aj, a, n)  # noqa: E731
    value, grad = jax.jit(jax.value_and_grad(f))(Ax)
    want_value, want = jax.value_and_grad(dense_logdet(Ai, Aj, n))(jnp.asarray(Ax))
    assert grad.dtype == dtype
    assert float(value) == pytest.approx(float(want_value), rel=1e-12)
    np.testing.assert_allclose(grad, want, rtol=1e-10, atol=1e-13)
    assert np.all(np.asarray(grad)[Ai > Aj] == 0)
    # The closed form: w * conj(A^-1[i, j]), w = 2 above the diagonal, 1 on it.
    inv = np.linalg.inv(np.asarray(dense(Ai, Aj, jnp.asarray(Ax), n)))
    weight = np.where(Ai < Aj, 2.0, np.where(Ai == Aj, 1.0, 0.0))
    np.testing.assert_allclose(grad, weight * inv[Ai, Aj].conj(), rtol=1e-10, atol=1e-13)


def hermitian_values(Ai, Aj):
    """(re, im) -> complex values with a real diagonal: the perturbations a
    numerical derivative makes stay Hermitian."""
    off = jnp.asarray(Ai != Aj)
    return lambda re, im: re + 1j * jnp.where(off, im, 0.0)


def test_check_grads_forward_and_reverse(problem):
    Ai, Aj, Ax, n = problem
    values = hermitian_values(Ai, Aj)
    check_grads(lambda re, im: cholesky.logdet(Ai, Aj, values(re, im), n), (Ax.real, Ax.imag), order=1,
                modes=("fwd", "rev"))
    # jvp against the dense log-determinant, in a complex direction with a
    # non-real diagonal: a diagonal entry counts by its real part.
    rng = np.random.default_rng(5)
    t = rng.standard_normal(Ax.size) + 1j * rng.standard_normal(Ax.size)
    _, got = jax.jvp(lambda a: cholesky.logdet(Ai, Aj, a, n), (Ax,), (t,))
    _, want = jax.jvp(dense_logdet(Ai, Aj, n), (jnp.asarray(Ax),), (jnp.asarray(t),))
    assert float(got) == pytest.approx(float(want), rel=1e-10)


def test_vmap_of_the_gradient(problem):
    Ai, Aj, Ax, n = problem
    scales = np.array([1.0, 2.0, 0.5])[:, None]
    batch = np.where(Ai == Aj, 1.0, np.exp(0.3j * np.arange(3))[:, None]) * scales * Ax
    got = jax.jit(jax.vmap(jax.grad(lambda a: cholesky.logdet(Ai, Aj, a, n))))(batch)
    want = jax.vmap(jax.grad(dense_logdet(Ai, Aj, n)))(jnp.asarray(batch))
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-13)
    values = hermitian_values(Ai, Aj)
    check_grads(jax.vmap(lambda re, im: cholesky.logdet(Ai, Aj, values(re, im), n)),
                (batch.real, batch.imag), order=1, modes=("rev",))


def test_gradient_into_bcoo_data():
    H = hermitian(matrices.poisson2d(4))
    A = jsparse.BCOO.from_scipy_sparse(sp.triu(H))
    grad = jax.grad(lambda d: cholesky.logdet(jsparse.BCOO((d, A.indices), shape=A.shape)))(A.data)
    Ai, Aj = np.asarray(A.indices[:, 0]), np.asarray(A.indices[:, 1])
    want = jax.grad(dense_logdet(Ai, Aj, A.shape[0]))(A.data)
    np.testing.assert_allclose(grad, want, rtol=1e-10, atol=1e-13)


def test_value_and_gradient_are_one_native_call(fresh):
    H = hermitian(matrices.poisson2d(5))
    Ai, Aj, Ax, n = triplets(H, "upper")
    f = lambda a: cholesky.logdet(Ai, Aj, a, n)  # noqa: E731
    text = str(jax.make_jaxpr(jax.value_and_grad(f))(Ax))
    assert "velmora_complex_chol_logdet_selinv" in text and text.count("ffi_call") == 1
    value_and_grad = jax.jit(jax.value_and_grad(f))
    value_and_grad(Ax)  # compile
    before = velmora.factorization_count()
    value_and_grad(Ax * 2.0)
    assert velmora.factorization_count() - before == 1


def test_what_stays_not_differentiable(problem):
    Ai, Aj, Ax, n = problem
    with pytest.raises(TypeError, match="second derivatives of a log-determinant"):
        jax.hessian(lambda re: cholesky.logdet(Ai, Aj, re + 1j * Ax.imag, n))(Ax.real)
    with pytest.raises(TypeError, match="logdet_selinv is not differentiable"):
        jax.grad(lambda a: cholesky.logdet_selinv(Ai, Aj, a, n)[0])(Ax)
    with pytest.raises(TypeError, match="factor .* not differentiable"):
        jax.grad(lambda a: cholesky.logdet_factor(cholesky.factor(Ai, Aj, a, n)))(Ax)
