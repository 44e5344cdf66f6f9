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
import scipy.sparse.linalg  # noqa: F401  (sp.linalg)
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import matrices
import velmora
from helpers import VALUE_DTYPES, custom_calls, hermitian_dense, is_complex, tolerance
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
    handler,
    raw,
    small,
    values_result,
)
from matrices import tiers
from velmora import _native, cholesky

logdet_selinv_jit = jax.jit(cholesky.logdet_selinv, static_argnums=3)
selinv_jit = jax.jit(cholesky.selinv, static_argnums=3)
logdet_jit = jax.jit(cholesky.logdet, static_argnums=3)


def assert_agrees(new, reference, rtol=1e-12):
    """Entrywise within rtol of the largest entry of the reference."""
    new, reference = np.asarray(new), np.asarray(reference)
    assert new.shape == reference.shape
    np.testing.assert_allclose(new, reference, rtol=0, atol=rtol * np.abs(reference).max())


def positive_definite(A, dtype):
    return matrices.hermitian_of(A) if is_complex(dtype) else A


def gmrf(m, seed=0, dtype=np.float64):
    """A weighted m x m grid precision (Hermitian of it when complex), both
    triangles, plus one duplicate diagonal entry (duplicates add up)."""
    Q = positive_definite(matrices.weighted_grid_gmrf(m, seed=seed), dtype)
    Ai, Aj, Ax, n = matrices.coo(Q)
    Ai, Aj, Ax = np.r_[Ai, 0].astype(np.int32), np.r_[Aj, 0].astype(np.int32), np.r_[Ax, 0.0]
    return Ai, Aj, Ax, n, Q.toarray()


def coordinates(A):
    return (*matrices.coo(A), A.toarray())


GENERATED = {
    "poisson2d_20": lambda dtype: coordinates(positive_definite(matrices.poisson2d(20), dtype)),
    "poisson3d_9": lambda dtype: coordinates(positive_definite(matrices.poisson3d(9), dtype)),
    "gmrf_24": lambda dtype: gmrf(24, dtype=dtype),
}


@pytest.mark.parametrize("name", DISTINCT_SPD)
def test_agrees_with_the_specified_selinv(name, factor_kind):
    c = case(name)
    ld, z = logdet_selinv_jit(c.Ai, c.Aj, c.Ax, c.n)
    assert_agrees(z, selinv_jit(c.Ai, c.Aj, c.Ax, c.n))
    assert_agrees(z, velmora.selinv_np(c.Ai, c.Aj, c.Ax, c.n))
    assert float(ld) == float(logdet_jit(c.Ai, c.Aj, c.Ax, c.n))


@pytest.mark.parametrize("name", [*sorted(GENERATED), *tiers([], ["bcsstk01.tri", "494_bus.mtx", "LFAT5.mtx",
                                                                   "dwt_992.mtx"])])
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_against_dense_inverse(dtype, name, factor_kind):
    if name in GENERATED:
        Ai, Aj, Ax, n, dense = GENERATED[name](dtype)
    else:
        c = case(name, dtype)
        Ai, Aj, Ax, n, dense = c.Ai, c.Aj, c.Ax, c.n, c.dense
    # Both triangles: an entry below the diagonal receives the conjugate of
    # its mirror, as A^-1 is Hermitian.
    ld, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    assert z.dtype == dtype and ld.dtype == np.float64
    assert_agrees(z, np.linalg.inv(dense)[Ai, Aj], rtol=tolerance(dtype, 5e4))
    assert np.all(np.asarray(z)[Ai == Aj].imag == 0.0)
    if not is_complex(dtype):
        assert_agrees(z, selinv_jit(Ai, Aj, Ax, n))
    assert float(ld) == pytest.approx(np.linalg.slogdet(dense)[1], rel=tolerance(dtype, 5e3))


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_a_forced_supernodal_factor_is_used(dtype, fresh):
    # A grid large enough for several multi-column supernodes, and big ones
    # at the top that go through BLAS (the triangular and Hermitian rank-k
    # routines, wider than the small loops take).
    velmora.set_supernodal(2)
    A = positive_definite(matrices.poisson2d(60), dtype)
    Ai, Aj, Ax, n = matrices.coo(A)
    threads = _native.blas_facts()["num_threads"]
    ld, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    # The recurrence runs its small BLAS calls on one thread; the process's
    # BLAS thread count must come back unchanged.
    assert _native.blas_facts()["num_threads"] == threads
    if not is_complex(dtype):
        assert_agrees(z, selinv_jit(Ai, Aj, Ax, n))
    factor = sp.linalg.splu(A.tocsc())
    for j in (0, n // 2, n - 1):
        e = np.zeros(n, dtype)
        e[j] = 1.0
        col = factor.solve(e)  # A^-1[:, j]
        mask = Aj == j
        np.testing.assert_allclose(np.asarray(z)[mask], col[Ai[mask]], rtol=tolerance(dtype, 5e4), atol=1e-14)


def test_real_values_keep_the_real_engine(fresh):
    Ai, Aj, Ax, n = matrices.coo(matrices.poisson2d(6))
    ld, z = logdet_selinv_jit(Ai, Aj, Ax, n)
    assert z.dtype == np.float64
    ldc, zc = logdet_selinv_jit(Ai, Aj, Ax.astype(np.complex128), n)
    assert zc.dtype == np.complex128
    assert_agrees(zc, z, rtol=1e-13)
    assert float(ldc) == pytest.approx(float(ld), rel=1e-13)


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


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_gradient_of_logdet_is_one_native_call(dtype, fresh):
    Ai, Aj, Ax, n, dense = gmrf(10, dtype=dtype)
    value_and_grad = jax.jit(jax.value_and_grad(lambda x: cholesky.logdet(Ai, Aj, x, n)))
    # The compiled program: the call sits inside a primitive with a vmap rule
    # (one batched call under jax.vmap), so the jaxpr does not name it.
    assert custom_calls(value_and_grad, Ax) == [f"velmora_{handler('logdet_selinv', dtype)}"]
    # JAX dispatches asynchronously: wait for each call before reading the counter.
    jax.block_until_ready(value_and_grad(Ax))  # compile
    before = velmora.factorization_count()
    v, g = jax.block_until_ready(value_and_grad(Ax * 1.5))
    assert velmora.factorization_count() - before == 1
    inv = np.linalg.inv(dense * 1.5)
    # The closed form: w * conj(A^-1[i, j]), w = 2 above the diagonal, 1 on it.
    weight = np.where(Ai < Aj, 2.0, np.where(Ai == Aj, 1.0, 0.0))
    np.testing.assert_allclose(g, weight * inv[Ai, Aj].conj(), rtol=tolerance(dtype, 5e4), atol=1e-14)
    assert float(v) == pytest.approx(np.linalg.slogdet(dense * 1.5)[1], rel=tolerance(dtype, 5e3))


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


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_errors(dtype, fresh):
    Ai, Aj, Ax = small([0, 0, 1], [0, 1, 1], [1.0, 2.0, 1.0])  # det < 0
    Ax = Ax.astype(dtype)
    with ffi_error_prefix(INTERNAL, NOT_PD):
        logdet_selinv_jit(Ai, Aj, Ax, 2)[1].block_until_ready()
    # After a failure the record holds no values: a good call factorizes again.
    good = np.array([4.0, 2.0, 3.0], dtype)
    dense = hermitian_dense(Ai, Aj, good, 2)
    _, z = logdet_selinv_jit(Ai, Aj, good, 2)
    assert_agrees(z, np.linalg.inv(dense)[Ai, Aj])
    index = np.arange(3, dtype=np.int32)
    name = handler("logdet_selinv", dtype)
    with ffi_error(INVALID, "velmora: Ai, Aj, Ax must have the same length"):
        raw(name, (f64((1,)), values_result((3,), dtype)), index, index, np.ones(2, dtype), n=3)
    with ffi_error(INVALID, "velmora: result Ainv must hold nnz elements"):
        raw(name, (f64((1,)), values_result((2,), dtype)), index, index, np.ones(3, dtype), n=3)
    with pytest.raises(TypeError, match="logdet_selinv is not differentiable"):
        jax.grad(lambda x: cholesky.logdet_selinv(index, index, x, 3)[0])(np.ones(3, dtype))
    if is_complex(dtype):
        # Not an error: the imaginary part of a diagonal entry is ignored (LAPACK's convention).
        ld, z = logdet_selinv_jit(Ai, Aj, np.where(Ai == Aj, good + 1e-3j, good), 2)
        assert float(ld) == pytest.approx(np.linalg.slogdet(dense)[1], rel=1e-12)
        assert_agrees(z, np.linalg.inv(dense)[Ai, Aj])



# --------------------------------------------------------------------------
# The derivative of log det against the dense log-determinant of the same values


@pytest.fixture
def problem():
    """A Hermitian matrix given by its upper triangle plus entries the engine
    must ignore (below the diagonal) or sum (a duplicate diagonal entry)."""
    H = matrices.hermitian_of(matrices.poisson2d(4))
    Ai, Aj, Ax, n = matrices.coo(H, "upper")
    Ai = np.r_[Ai, 5, 2].astype(np.int32)
    Aj = np.r_[Aj, 1, 2].astype(np.int32)
    Ax = np.r_[Ax, 3.0 - 2.0j, 0.25]
    return Ai, Aj, Ax, n


def in_dtype(problem, dtype):
    """The problem's values as ``dtype``: the real part, halved off the
    diagonal (positive definite still), when real."""
    Ai, Aj, Ax, n = problem
    if not is_complex(dtype):
        Ax = Ax.real * np.where(Ai == Aj, 1.0, 0.5)
    return Ai, Aj, Ax.astype(dtype), n


def dense(Ai, Aj, a, n):
    """The Hermitian matrix the engine reads, in jnp (differentiable)."""
    off = Ai < Aj
    U = jnp.zeros((n, n), a.dtype).at[Ai, Aj].add(jnp.where(off, a, 0))
    diagonal = jnp.zeros(n, a.dtype).at[Ai].add(jnp.where(Ai == Aj, a, 0))
    return U + U.conj().T + jnp.diag(diagonal)


def dense_logdet(Ai, Aj, n):
    return lambda a: jnp.linalg.slogdet(dense(Ai, Aj, a, n))[1]


def hermitian_values(Ai, Aj):
    """(re, im) -> complex values with a real diagonal: the perturbations a
    numerical derivative makes stay Hermitian."""
    off = jnp.asarray(Ai != Aj)
    return lambda re, im: re + 1j * jnp.where(off, im, 0.0)


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_gradient_matches_dense_slogdet(problem, dtype, factor_kind):
    Ai, Aj, Ax, n = in_dtype(problem, dtype)
    f = lambda a: cholesky.logdet(Ai, Aj, a, n)  # noqa: E731
    value, grad = jax.jit(jax.value_and_grad(f))(Ax)
    want_value, want = jax.value_and_grad(dense_logdet(Ai, Aj, n))(jnp.asarray(Ax))
    assert grad.dtype == dtype
    assert float(value) == pytest.approx(float(want_value), rel=tolerance(dtype, 5e3))
    np.testing.assert_allclose(grad, want, rtol=tolerance(dtype, 5e5), atol=1e-13)
    assert np.all(np.asarray(grad)[Ai > Aj] == 0)
    # The closed form: w * conj(A^-1[i, j]), w = 2 above the diagonal, 1 on it.
    inv = np.linalg.inv(np.asarray(dense(Ai, Aj, jnp.asarray(Ax), n)))
    weight = np.where(Ai < Aj, 2.0, np.where(Ai == Aj, 1.0, 0.0))
    np.testing.assert_allclose(grad, weight * inv[Ai, Aj].conj(), rtol=tolerance(dtype, 5e5), atol=1e-13)


def test_complex_check_grads_forward_and_reverse(problem):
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


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_vmap_of_the_gradient_matches_dense(problem, dtype):
    Ai, Aj, Ax, n = in_dtype(problem, dtype)
    scales = np.array([1.0, 2.0, 0.5])[:, None]
    phases = np.exp(0.3j * np.arange(3))[:, None] if is_complex(dtype) else np.ones((3, 1))
    batch = (np.where(Ai == Aj, 1.0, phases) * scales * Ax).astype(dtype)
    got = jax.jit(jax.vmap(jax.grad(lambda a: cholesky.logdet(Ai, Aj, a, n))))(batch)
    want = jax.vmap(jax.grad(dense_logdet(Ai, Aj, n)))(jnp.asarray(batch))
    np.testing.assert_allclose(got, want, rtol=tolerance(dtype, 5e5), atol=1e-13)
    if is_complex(dtype):
        values = hermitian_values(Ai, Aj)
        check_grads(jax.vmap(lambda re, im: cholesky.logdet(Ai, Aj, values(re, im), n)),
                    (batch.real, batch.imag), order=1, modes=("rev",))
    else:
        check_grads(jax.vmap(lambda a: cholesky.logdet(Ai, Aj, a, n)), (batch,), order=1, modes=("rev",))


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_gradient_into_bcoo_data(dtype):
    A = jsparse.BCOO.from_scipy_sparse(sp.triu(positive_definite(matrices.poisson2d(4), dtype)))
    grad = jax.grad(lambda d: cholesky.logdet(jsparse.BCOO((d, A.indices), shape=A.shape)))(A.data)
    Ai, Aj = np.asarray(A.indices[:, 0]), np.asarray(A.indices[:, 1])
    want = jax.grad(dense_logdet(Ai, Aj, A.shape[0]))(A.data)
    np.testing.assert_allclose(grad, want, rtol=tolerance(dtype, 5e5), atol=1e-13)


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_what_stays_not_differentiable(problem, dtype):
    Ai, Aj, Ax, n = in_dtype(problem, dtype)
    imag = 1j * Ax.imag if is_complex(dtype) else 0.0
    with pytest.raises(TypeError, match="second derivatives of a log-determinant"):
        jax.hessian(lambda re: cholesky.logdet(Ai, Aj, re + imag, n))(Ax.real)
    with pytest.raises(TypeError, match="logdet_selinv is not differentiable"):
        jax.grad(lambda a: cholesky.logdet_selinv(Ai, Aj, a, n)[0])(Ax)
    with pytest.raises(TypeError, match="factor .* not differentiable"):
        jax.grad(lambda a: cholesky.logdet_factor(cholesky.factor(Ai, Aj, a, n)))(Ax)
