"""Complex matrices through the public API, side by side with real ones:
velmora.lu (complex LU) and velmora.cholesky (Hermitian positive definite),
against dense NumPy / jnp.linalg."""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

from helpers import custom_calls
import velmora
from velmora import cholesky, lu

RNG = np.random.default_rng(16)
N = 7


def general(dtype) -> sp.csc_matrix:
    """A sparse, diagonally dominant, unsymmetric matrix of ``dtype``."""
    A = sp.random(N, N, density=0.4, random_state=3) + 4 * sp.eye(N)
    if np.dtype(dtype).kind == "c":
        A = A + 1j * sp.random(N, N, density=0.4, random_state=4)
    return sp.csc_matrix(A, dtype=dtype)


def hermitian(dtype) -> sp.csc_matrix:
    """A sparse Hermitian (symmetric when real) positive definite matrix."""
    A = general(dtype)
    H = sp.csc_matrix((A @ A.conj().T + sp.eye(N)).toarray(), dtype=dtype)
    return sp.csc_matrix(H - sp.diags(1j * H.diagonal().imag)) if np.dtype(dtype).kind == "c" else H


def vector(dtype, *shape) -> np.ndarray:
    x = RNG.standard_normal((*shape, N))
    if np.dtype(dtype).kind == "c":
        x = x + 1j * RNG.standard_normal((*shape, N))
    return x


def coo(A):
    A = sp.coo_matrix(A)
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data


def upper(A):
    return coo(sp.triu(A))


OPS = {"N": lambda M: M, "T": lambda M: M.T, "H": lambda M: M.conj().T}
DTYPES = [np.float64, np.complex128]


# --------------------------------------------------------------------------
# Answers


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("trans", ["N", "T", "H"])
@pytest.mark.parametrize("form", ["coords", "scipy", "bcoo"])
def test_lu_solve_matches_dense(dtype, trans, form):
    A = general(dtype)
    b = vector(dtype)
    args = {"coords": coo(A), "scipy": (A,), "bcoo": (jsparse.BCOO.from_scipy_sparse(A),)}[form]
    x = jax.jit(lambda bb: lu.solve(*args, bb, trans=trans))(b)
    assert x.dtype == np.dtype(dtype)
    np.testing.assert_allclose(x, np.linalg.solve(OPS[trans](A.toarray()), b), rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("form", ["upper", "scipy", "bcoo"])
def test_cholesky_solve_and_logdet_match_dense(dtype, form):
    H = hermitian(dtype)
    B = np.stack([vector(dtype), vector(dtype)], axis=1)
    args = {"upper": upper(H), "scipy": (H,), "bcoo": (jsparse.BCOO.from_scipy_sparse(H),)}[form]
    X = jax.jit(lambda bb: cholesky.solve(*args, bb))(B)
    assert X.dtype == np.dtype(dtype)
    np.testing.assert_allclose(X, np.linalg.solve(H.toarray(), B), rtol=1e-11, atol=1e-13)
    ld = cholesky.logdet(*args, N) if form == "upper" else cholesky.logdet(*args)
    assert ld.dtype == np.float64
    assert float(ld) == pytest.approx(np.linalg.slogdet(H.toarray())[1], rel=1e-12)


@pytest.mark.parametrize("dtype", DTYPES)
def test_lu_logdet_and_slogdet(dtype):
    A = general(dtype)
    sign, logabs = np.linalg.slogdet(A.toarray())
    assert float(lu.logdet(A)) == pytest.approx(logabs, rel=1e-12)
    s, ld = jax.jit(lambda: lu.slogdet(A))()
    assert s.dtype == np.dtype(dtype) and ld.dtype == np.float64
    np.testing.assert_allclose(s, sign, atol=1e-12)
    assert float(ld) == pytest.approx(logabs, rel=1e-12)
    # a negative determinant keeps its sign
    s, _ = lu.slogdet(sp.csc_matrix(-A.toarray()))
    np.testing.assert_allclose(s, np.linalg.slogdet(-A.toarray())[0], atol=1e-12)


def test_complex64_answers_in_complex64_and_the_real_cache_kept_apart():
    A = general(np.complex128)
    b = vector(np.complex128)
    Ai, Aj, Ax = coo(A)
    x = lu.solve(Ai, Aj, Ax.astype(np.complex64), b.astype(np.complex64))
    assert x.dtype == np.complex64
    np.testing.assert_allclose(x, np.linalg.solve(A.astype(np.complex64).toarray(), b.astype(np.complex64)), rtol=1e-5)
    # the same pattern with real values, then complex: neither answer comes from the other's factors
    br = vector(np.float64)
    xr = lu.solve(Ai, Aj, Ax.real, br)
    xc = lu.solve(Ai, Aj, Ax.real + 0j, br)
    np.testing.assert_allclose(xr, xc.real, rtol=1e-13)
    np.testing.assert_allclose(lu.solve(Ai, Aj, Ax, b), np.linalg.solve(A.toarray(), b), rtol=1e-12)


@pytest.mark.parametrize(
    "solve",
    [
        lambda A, b: lu.solve(A, b, trans="T"),
        lambda A, b: cholesky.solve(A, b),
        lambda A, b: lu.solve_factor(lu.factor(A), b, trans="T"),
        lambda A, b: cholesky.solve_factor(cholesky.factor(A), b),
    ],
)
def test_complex_rhs_with_a_real_matrix(solve):
    # solved in real and imaginary parts with the real factorization
    A = hermitian(np.float64)
    B = np.stack([vector(np.complex128), vector(np.complex128)], axis=1)
    for b in (B[:, 0], B):
        x = jax.jit(lambda bb: solve(A, bb))(b)
        assert x.dtype == np.complex128
        np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), b), rtol=1e-12)


def test_factors_record_the_dtype_and_solve():
    A, H = general(np.complex128), hermitian(np.complex128)
    b = vector(np.float64)  # a real b with a complex factor becomes complex
    fl, fc = lu.factor(A), cholesky.factor(*upper(H), N)
    assert fl.dtype == fc.dtype == "complex128"
    for trans in "NTH":
        np.testing.assert_allclose(lu.solve_factor(fl, b, trans=trans), np.linalg.solve(OPS[trans](A.toarray()), b),
                                   rtol=1e-12)
    np.testing.assert_allclose(cholesky.solve_factor(fc, b), np.linalg.solve(H.toarray(), b), rtol=1e-11)
    sign, logabs = np.linalg.slogdet(A.toarray())
    assert float(lu.logdet_factor(fl)) == pytest.approx(logabs, rel=1e-12)
    s, ld = lu.slogdet_factor(fl)
    np.testing.assert_allclose(s, sign, atol=1e-12)
    assert float(cholesky.logdet_factor(fc)) == pytest.approx(np.linalg.slogdet(H.toarray())[1], rel=1e-12)
    with pytest.raises(TypeError, match="sign"):
        lu.slogdet_factor(lu.factor(general(np.float64)))


def test_hermitian_conventions_refused_where_broken():
    H = hermitian(np.complex128)
    # a complex symmetric (not Hermitian) full matrix is refused, not read as
    # its upper triangle, and the refusal says what a Hermitian one is
    near = 0.3j * (np.eye(N, k=1) + np.eye(N, k=-1))
    S = sp.csc_matrix(H.toarray().real + near)
    for matrix in (S, jsparse.BCOO.from_scipy_sparse(S)):
        with pytest.raises(ValueError, match=r"upper triangle of a Hermitian matrix.*complex symmetric.*not Hermitian"):
            cholesky.solve(matrix, vector(np.complex128))
    with pytest.raises(ValueError, match="upper triangle of a Hermitian matrix, and this matrix is not Hermitian"):
        cholesky.logdet(sp.csc_matrix(H.toarray() + near))


def hermitian_dense(Ai, Aj, a):
    """The dense Hermitian matrix of upper-triangle values ``a``, diagonal
    by its real part (LAPACK's convention)."""
    off = Ai != Aj
    U = _dense(Ai, Aj, jnp.where(off, a, 0))
    return U + U.conj().T + jnp.diag(jnp.zeros(N).at[Ai].add(jnp.where(off, 0, jnp.real(a))))


def test_the_imaginary_part_of_the_diagonal_is_ignored():
    # M M^H computed in floating point can leave rounding-level imaginary
    # parts on the diagonal (how much depends on the BLAS; some are added).
    M = general(np.complex128).toarray()
    H = M @ M.conj().T + np.eye(N) + 1e-16j * np.diag(np.resize([1.0, -2.0, 3.0], N))
    exact = (H + H.conj().T) / 2
    b = vector(np.complex128)
    for matrix in (sp.csc_matrix(H), jsparse.BCOO.fromdense(H)):
        np.testing.assert_allclose(cholesky.solve(matrix, b), np.linalg.solve(exact, b), rtol=1e-12)
        assert float(cholesky.logdet(matrix)) == pytest.approx(np.linalg.slogdet(exact)[1], rel=1e-13)
        np.testing.assert_allclose(cholesky.solve_factor(cholesky.factor(matrix), b), np.linalg.solve(exact, b),
                                   rtol=1e-12)
    # Coordinates with a far from real diagonal solve as its real part, and
    # derivatives agree: a diagonal tangent counts by its real part.
    Ai, Aj, Ax = upper(sp.csc_matrix(exact))
    skewed = np.where(Ai == Aj, Ax + 0.5j, Ax)
    t = vector(np.complex128) @ np.ones((N, Ax.size)) / N + 1j * np.resize([1.0, -1.0], Ax.size)
    x, dx = jax.jvp(lambda a: cholesky.solve(Ai, Aj, a, b), (skewed,), (t,))
    want, dwant = jax.jvp(lambda a: jnp.linalg.solve(hermitian_dense(Ai, Aj, a), b), (skewed,), (t,))
    np.testing.assert_allclose(x, want, rtol=1e-12)
    np.testing.assert_allclose(dx, dwant, rtol=1e-10, atol=1e-13)
    ld, dld = jax.jvp(lambda a: cholesky.logdet(Ai, Aj, a, N), (skewed,), (t,))
    lwant, dlwant = jax.jvp(lambda a: jnp.linalg.slogdet(hermitian_dense(Ai, Aj, a))[1], (skewed,), (t,))
    assert float(ld) == pytest.approx(float(lwant), rel=1e-13)
    assert float(dld) == pytest.approx(float(dlwant), rel=1e-10)

    def loss(x):
        return jnp.sum(jnp.abs(x) ** 2)

    got = jax.grad(lambda a: loss(cholesky.solve(Ai, Aj, a, b)) + cholesky.logdet(Ai, Aj, a, N))(skewed)
    want = jax.grad(lambda a: loss(jnp.linalg.solve(hermitian_dense(Ai, Aj, a), b))
                    + jnp.linalg.slogdet(hermitian_dense(Ai, Aj, a))[1])(skewed)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-13)
    assert np.all(np.asarray(got)[Ai == Aj].imag == 0)
    check_grads(lambda a: cholesky.solve(Ai, Aj, a, b), (skewed,), order=1, modes=("fwd", "rev"))


# --------------------------------------------------------------------------
# vmap: one batched call


@pytest.mark.parametrize("dtype", DTYPES)
def test_vmap_is_one_batched_call(dtype):
    A = general(dtype)
    Ai, Aj, Ax = coo(A)
    scales = np.array([1.0, 1.5 + 0.5j, 2.0]) if np.dtype(dtype).kind == "c" else np.array([1.0, 1.5, 2.0])
    Axb = scales[:, None] * Ax
    bs = vector(dtype, 3)
    fn = jax.vmap(lambda a, b: lu.solve(Ai, Aj, a, b, trans="H"))
    prefix = "velmora_complex_lu_" if np.dtype(dtype).kind == "c" else "velmora_lu_"
    assert any(c.startswith(prefix) and "batched" in c for c in custom_calls(fn, Axb, bs))
    X = fn(Axb, bs)
    for k in range(3):
        np.testing.assert_allclose(X[k], np.linalg.solve((scales[k] * A.toarray()).conj().T, bs[k]), rtol=1e-12)
    np.testing.assert_allclose(lu.solve_batched(Ai, Aj, Axb, bs, trans="H"), X, rtol=1e-13)
    want = [np.linalg.slogdet(scales[k] * A.toarray())[1] for k in range(3)]
    np.testing.assert_allclose(jax.vmap(lambda a: lu.logdet(Ai, Aj, a, N))(Axb), want, rtol=1e-12)
    np.testing.assert_allclose(lu.logdet_batched(Ai, Aj, Axb, N), want, rtol=1e-12)
    H = hermitian(dtype)
    Hi, Hj, Hx = upper(H)
    Hxb = np.array([1.0, 2.0, 3.0])[:, None] * Hx
    Xh = jax.vmap(lambda a, b: cholesky.solve(Hi, Hj, a, b))(Hxb, bs)
    np.testing.assert_allclose(cholesky.solve_batched(Hi, Hj, Hxb, bs), Xh, rtol=1e-13)
    for k in range(3):
        np.testing.assert_allclose(Xh[k], np.linalg.solve((k + 1) * H.toarray(), bs[k]), rtol=1e-11)
    want = [np.linalg.slogdet((k + 1) * H.toarray())[1] for k in range(3)]
    chol_logdet = jax.vmap(lambda a: cholesky.logdet(Hi, Hj, a, N))
    assert batched_call(chol_logdet, Hxb)
    np.testing.assert_allclose(chol_logdet(Hxb), want, rtol=1e-12)
    chol_tokens = jax.vmap(lambda a: cholesky.factor(Hi, Hj, a, N))(Hxb)
    np.testing.assert_allclose(cholesky.logdet_factor_batched(chol_tokens), want, rtol=1e-12)
    tokens = jax.vmap(lambda a: lu.factor(Ai, Aj, a, N))(Axb)
    np.testing.assert_allclose(lu.solve_factor_batched(tokens, bs, trans="H"), X, rtol=1e-12)
    want = [np.linalg.slogdet(scales[k] * A.toarray())[1] for k in range(3)]
    for held in (tokens, chol_tokens):
        assert batched_call(jax.vmap(lambda t: lu.logdet_factor(t) if t.engine == "lu"
                                     else cholesky.logdet_factor(t)), held)
    np.testing.assert_allclose(lu.logdet_factor_batched(tokens), want, rtol=1e-12)
    if np.dtype(dtype).kind == "c":
        signs, logs = jax.vmap(lu.slogdet_factor)(tokens)
        dets = [np.linalg.det(scales[k] * A.toarray()) for k in range(3)]
        np.testing.assert_allclose(logs, want, rtol=1e-12)
        np.testing.assert_allclose(signs, np.array(dets) / np.abs(dets), rtol=1e-12)


def batched_call(fn, *args) -> bool:
    """Whether ``fn`` lowers to a batched velmora handler."""
    return any(c.startswith("velmora_") and "batched" in c for c in custom_calls(fn, *args))


# --------------------------------------------------------------------------
# Derivatives, JAX's conventions (as jnp.linalg.solve)


def _dense(Ai, Aj, Ax):
    return jnp.zeros((N, N), Ax.dtype).at[Ai, Aj].add(Ax)


@pytest.mark.parametrize("trans", ["N", "T", "H"])
def test_lu_solve_derivatives(trans):
    A = general(np.complex128)
    Ai, Aj, Ax = coo(A)
    b = vector(np.complex128)
    check_grads(lambda a, bb: lu.solve(Ai, Aj, a, bb, trans=trans), (Ax, b), order=2, modes=("fwd", "rev"))
    op = OPS[trans]

    def loss(solve):
        return lambda a, bb: jnp.sum(jnp.abs(solve(a, bb)) ** 2)

    got = jax.grad(loss(lambda a, bb: lu.solve(Ai, Aj, a, bb, trans=trans)), argnums=(0, 1))(Ax, b)
    want = jax.grad(loss(lambda a, bb: jnp.linalg.solve(op(_dense(Ai, Aj, a)), bb)), argnums=(0, 1))(Ax, b)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-10, atol=1e-12)


def test_hermitian_solve_derivatives_and_lu_logdet_refused():
    H = hermitian(np.complex128)
    Ai, Aj, Ax = upper(H)
    off = Ai != Aj
    b = vector(np.complex128)

    def values(re, im):  # a Hermitian perturbation keeps the diagonal real
        return re + 1j * jnp.where(off, im, 0.0)

    check_grads(lambda re, im, bb: cholesky.solve(Ai, Aj, values(re, im), bb), (Ax.real, Ax.imag, b), order=1,
                modes=("fwd", "rev"))

    def full(a):
        U = _dense(Ai, Aj, jnp.where(off, a, 0))
        return U + U.conj().T + jnp.diag(jnp.zeros(N, a.dtype).at[Ai].add(jnp.where(off, 0, a)))

    loss = lambda solve: lambda re, im: jnp.sum(jnp.abs(solve(values(re, im))) ** 2)  # noqa: E731
    got = jax.grad(loss(lambda a: cholesky.solve(Ai, Aj, a, b)), argnums=(0, 1))(Ax.real, Ax.imag)
    want = jax.grad(loss(lambda a: jnp.linalg.solve(full(a), b)), argnums=(0, 1))(Ax.real, Ax.imag)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-9, atol=1e-12)
    with pytest.raises(TypeError, match="not differentiable"):
        jax.grad(lambda a: lu.logdet(Ai, Aj, a, N).real)(Ax)


@pytest.fixture(params=[0, 2], ids=["simplicial", "supernodal"])
def factor_kind(request):
    """An LDL^H (simplicial) or LL^H (supernodal) factor for patterns analysed here."""
    velmora.clear_cache()
    velmora.set_supernodal(request.param)
    yield request.param
    velmora.set_supernodal(1)
    velmora.clear_cache()


def mode_oracles(f, H):
    """Dense oracles of the nine solve modes of a held factor of H: b -> x
    with P H P^T = L D L^H, where P is read off mode 7 and D off mode 6 (the
    factorization's own choices: D = I for an LL^H factor) and L comes from
    jnp.linalg.cholesky of P H P^T."""
    P = jnp.real(cholesky.solve_factor(f, jnp.eye(N, dtype=complex), mode=7))  # x = P b
    d = 1.0 / jnp.real(cholesky.solve_factor(f, jnp.ones(N, complex), mode=6))
    L = jnp.linalg.cholesky(P @ H @ P.T) / jnp.sqrt(d)  # = L D^(1/2) / D^(1/2)
    D = jnp.diag(d).astype(complex)
    systems = [H, L @ D @ L.conj().T, L @ D, D @ L.conj().T, L, L.conj().T, D]
    oracles = [lambda b, M=M: jnp.linalg.solve(M, b) for M in systems]
    return oracles + [lambda b: P @ b, lambda b: P.T @ b]


def hermitian_arrow() -> sp.csc_matrix:
    """A Hermitian positive definite arrow (and one more pair): its dense row
    goes last in the fill-reducing order, so that P is not its own
    transpose, as it is for the identity or a swap."""
    A = 4.0 * N * np.eye(N, dtype=complex)
    A[0, 1:], A[3, 5] = 1 + 1j, 0.5j
    return sp.csc_matrix(np.triu(A, 1) + np.triu(A, 1).conj().T + np.diag(A.diagonal()))


@pytest.mark.parametrize("mode", range(9))
def test_hermitian_solve_factor_differentiable_in_b_in_every_mode(factor_kind, mode):
    H = hermitian_arrow()
    f = cholesky.factor(H)
    oracle = mode_oracles(f, jnp.asarray(H.toarray()))[mode]
    b, t, bs = vector(complex), vector(complex), vector(complex, 3)
    w = jnp.asarray(vector(complex))

    def solve(bb):
        return cholesky.solve_factor(f, bb, mode=mode)

    def loss(fn):  # a real loss that is not a function of |x| alone
        return lambda bb: jnp.sum(jnp.abs(fn(bb)) ** 2) + jnp.real(jnp.sum(w * fn(bb)))

    tol = dict(rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(solve(b), oracle(b), **tol)
    check_grads(solve, (b,), order=2, modes=("fwd", "rev"))
    # jvp exact, grad the conjugate-convention cotangent: as the dense oracle's.
    np.testing.assert_allclose(jax.jvp(solve, (b,), (t,))[1], jax.jvp(oracle, (b,), (t,))[1], **tol)
    np.testing.assert_allclose(jax.grad(loss(solve))(b), jax.grad(loss(oracle))(b), **tol)
    # A batch of right-hand sides: the batched function and vmap of the single one.
    batched = jax.jit(lambda bb: cholesky.solve_factor_batched(f, bb, mode=mode))
    check_grads(batched, (bs,), order=1, modes=("fwd", "rev"))
    want = jax.grad(loss(jax.vmap(oracle)))(bs)
    for fn in (batched, jax.vmap(solve)):
        np.testing.assert_allclose(jax.grad(loss(fn))(bs), want, **tol)


@pytest.mark.parametrize("engine, matrix", [(cholesky, hermitian), (lu, general)])
def test_cache_info_counts_complex_held_factors(fresh, engine, matrix):
    key = f"{engine.__name__.rsplit('.', 1)[1]}_held_factors"
    A = matrix(np.complex128)
    before = velmora.cache_info()[key]
    engine.factor(A)
    engine.factor(A * 2)
    engine.factor(matrix(np.float64))
    assert velmora.cache_info()[key] == before + 3
    velmora.clear_cache()
    assert velmora.cache_info()[key] == 0
