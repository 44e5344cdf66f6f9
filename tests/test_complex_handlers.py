"""The complex LU (KLU) and complex Hermitian Cholesky (CHOLMOD) handlers of
velmora._native, called through jax.ffi.ffi_call under jit, against SciPy and
dense NumPy; their failure table; and that complex work leaves the real
engines' cached records alone."""

from __future__ import annotations

import contextlib
import functools

import jax
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from jax.errors import JaxRuntimeError

import matrices
import velmora
from velmora import _ffi

INVALID = "INVALID_ARGUMENT"
INTERNAL = "INTERNAL"
TRANS = {"N": 0, "T": 1, "H": 2}


@pytest.fixture(autouse=True)
def registered():
    _ffi.register()


def c128(shape):
    return jax.ShapeDtypeStruct(tuple(shape), np.complex128)


def f64(shape):
    return jax.ShapeDtypeStruct(tuple(shape), np.float64)


def i64(shape):
    return jax.ShapeDtypeStruct(tuple(shape), np.int64)


@functools.lru_cache(maxsize=None)
def _jitted(handler, results, attrs):
    call = jax.ffi.ffi_call(_ffi.target_name(handler), results, has_side_effect=True)
    kwargs = {k: np.int64(v) for k, v in attrs}
    return jax.jit(lambda *ops: call(*ops, **kwargs))


def ffi(handler, results, *operands, **attributes):
    """One jitted custom call of the registered handler "velmora_<handler>"."""
    return _jitted(handler, results, tuple(sorted(attributes.items())))(*operands)


@contextlib.contextmanager
def ffi_error(kind, message):
    with pytest.raises(JaxRuntimeError) as info:
        yield
    assert str(info.value).startswith(f"{kind}: {message}"), str(info.value)


def triplets(A, triangle="full"):
    """(Ai, Aj, Ax, n) of a complex sparse matrix, CSC order, duplicates summed."""
    A = sp.csc_matrix(A, dtype=np.complex128, copy=True)
    A.sum_duplicates()
    A.sort_indices()
    n = A.shape[0]
    Aj = np.repeat(np.arange(n, dtype=np.int32), np.diff(A.indptr))
    Ai = A.indices.astype(np.int32)
    Ax = A.data.astype(np.complex128)
    if triangle == "upper":
        keep = Ai <= Aj
        Ai, Aj, Ax = Ai[keep], Aj[keep], Ax[keep]
    return Ai, Aj, Ax, n


def rhs(n, k=None, seed=0):
    rng = np.random.default_rng(seed)
    shape = (n,) if k is None else (n, k)
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def backward_error(A, x, b):
    r = A @ x - b
    return np.linalg.norm(r) / (spla.norm(A, 1) * np.linalg.norm(x) + np.linalg.norm(b))


def op(A, trans):
    return {"N": A, "T": A.T, "H": A.conj().T}[trans].tocsc()


# --- matrices ------------------------------------------------------------------


def shifted(A, omega=0.7, seed=1):
    """A + i omega B with B on A's pattern (random values of A's magnitude):
    the complex frequency-domain form of a real matrix."""
    A = sp.csc_matrix(A, dtype=np.float64)
    rng = np.random.default_rng(seed)
    B = A.copy()
    B.data = np.abs(B.data) * rng.uniform(0.5, 1.5, B.nnz)
    return sp.csc_matrix(A + 1j * omega * B)


def helmholtz(m, k2=20.0, damping=0.5):
    """Damped 2-D Helmholtz operator -Laplace - k^2 + i damping, scaled by
    h^2: complex symmetric, not Hermitian, indefinite real part."""
    h = 1.0 / (m + 1)
    n = m * m
    return sp.csc_matrix(matrices.poisson2d(m) - (k2 - 1j * damping) * h * h * sp.identity(n))


def circuit_like(n=300, seed=3):
    """An AC nodal matrix G + i omega C: a random unsymmetric conductance graph
    made diagonally dominant, and grounded capacitors."""
    rng = np.random.default_rng(seed)
    rows = rng.integers(0, n, 4 * n)
    cols = rng.integers(0, n, 4 * n)
    G = sp.coo_matrix((-rng.uniform(0.1, 1.0, 4 * n), (rows, cols)), shape=(n, n)).tocsc()
    G = G - sp.diags(np.asarray(G.diagonal()))
    G = G + sp.diags(np.asarray(abs(G).sum(axis=0)).ravel() + 0.1)
    C = sp.diags(rng.uniform(1e-3, 1e-2, n))
    return sp.csc_matrix(G + 1j * 2 * np.pi * 50.0 * C)


def hermitian(A, seed=2):
    """An HPD matrix from an SPD one: D A D^H with D = diag(exp(i theta)) has
    A's eigenvalues and complex off-diagonal entries; a skew-symmetric i S on
    A's pattern, small against A's smallest eigenvalue, is added on top."""
    A = sp.csc_matrix(A, dtype=np.float64)
    n = A.shape[0]
    rng = np.random.default_rng(seed)
    d = np.exp(1j * rng.uniform(0, 2 * np.pi, n))
    H = sp.diags(d) @ A @ sp.diags(d.conj())
    U = sp.triu(A, 1).tocsc()
    if U.nnz:
        U.data = rng.uniform(-1, 1, U.nnz)
        S = U - U.T
        lam = np.linalg.eigvalsh(A.toarray())[0] if n <= 1200 else 0.0
        bound = np.abs(S).sum(axis=1).max()  # >= ||S||_2
        if lam > 0 and bound > 0:
            H = H + 1j * (0.5 * lam / bound) * S
    H = sp.csc_matrix(H)
    # d_i A_ii conj(d_i) may round to a tiny imaginary part; the diagonal of
    # a Hermitian matrix is exactly real.
    return sp.csc_matrix(H - sp.diags(1j * H.diagonal().imag))


def available(names):
    return [
        pytest.param(name, marks=pytest.mark.skipif(not (matrices.DATA_DIR / name).exists(), reason="data"))
        for name in names
    ]


LU_GENERATED = {
    "helmholtz16": lambda: helmholtz(16),
    "convdiff12": lambda: shifted(matrices.convection_diffusion2d(12)),
    "circuit300": lambda: circuit_like(),
}
LU_FILES = ["west0067.mtx", "fs_183_1", "arc130.rua", "west0479.mtx", "bp_1200.mtx", "cage5.mtx"]
HPD_GENERATED = {
    "poisson2d_10": lambda: hermitian(matrices.poisson2d(10)),
    "poisson3d_5": lambda: hermitian(matrices.poisson3d(5)),
}
HPD_FILES = ["bcsstk01.tri", "494_bus.mtx", "LFAT5.mtx", "dwt_992.mtx"]


def lu_matrix(name):
    if name in LU_GENERATED:
        return LU_GENERATED[name]()
    return shifted(matrices.load(name))


def hpd_matrix(name):
    if name in HPD_GENERATED:
        return HPD_GENERATED[name]()
    return hermitian(matrices.load(name))


LU_CASES = list(LU_GENERATED) + available(LU_FILES)
HPD_CASES = list(HPD_GENERATED) + available(HPD_FILES)


# --- complex LU: results -------------------------------------------------------


@pytest.mark.parametrize("trans", ["N", "T", "H"])
@pytest.mark.parametrize("name", LU_CASES)
def test_lu_solve_matches_splu_backward_error(name, trans):
    A = lu_matrix(name)
    Ai, Aj, Ax, n = triplets(A)
    b = rhs(n)
    x = np.asarray(ffi("complex_lu_solve", c128((n,)), Ai, Aj, Ax, b, trans=TRANS[trans]))
    M = op(A, trans)
    reference = spla.splu(M).solve(b)
    ours, theirs = backward_error(M, x, b), backward_error(M, reference, b)
    assert ours <= 10 * theirs + 1e-15, (ours, theirs)
    assert np.allclose(x, reference, rtol=1e-6, atol=1e-8 * np.abs(reference).max())


def test_lu_solve_several_columns_and_duplicates():
    A = helmholtz(6)
    Ai, Aj, Ax, n = triplets(A)
    # Every entry split in two halves: duplicates are summed.
    Ai2, Aj2, Ax2 = np.r_[Ai, Ai], np.r_[Aj, Aj], np.r_[0.5 * Ax, 0.5 * Ax]
    B = rhs(n, 3)
    for trans in TRANS:
        X = np.asarray(ffi("complex_lu_solve", c128((n, 3)), Ai2, Aj2, Ax2, B, trans=TRANS[trans]))
        assert np.allclose(X, np.linalg.solve(op(A, trans).toarray(), B))


@pytest.mark.parametrize("name", ["helmholtz16", "circuit300", *available(["west0067.mtx", "arc130.rua"])])
def test_lu_logdet_and_sign_match_slogdet(name):
    A = lu_matrix(name)
    Ai, Aj, Ax, n = triplets(A)
    logdet, sign = ffi("complex_lu_logdet", (f64((1,)), c128((1,))), Ai, Aj, Ax, n=n)
    want_sign, want_logdet = np.linalg.slogdet(A.toarray())
    assert np.isclose(float(logdet[0]), want_logdet, rtol=1e-10, atol=1e-8)
    assert np.isclose(complex(sign[0]), want_sign, atol=1e-8)


def test_lu_batched_solve_and_logdet_match_one_by_one():
    A = helmholtz(8)
    Ai, Aj, Ax, n = triplets(A)
    scales = np.array([1.0, 2.0 - 1.0j, -0.5j])
    Axb = scales[:, None] * Ax[None, :]
    B = np.stack([rhs(n, seed=s) for s in range(3)])
    X = np.asarray(ffi("complex_lu_solve_batched", c128(B.shape), Ai, Aj, Axb, B, trans=2))
    for k in range(3):
        M = (scales[k] * A).conj().T.toarray()
        assert np.allclose(X[k], np.linalg.solve(M, B[k]))
    logdet, sign = ffi("complex_lu_logdet_batched", (f64((3,)), c128((3,))), Ai, Aj, Axb, n=n)
    for k in range(3):
        s, l = np.linalg.slogdet((scales[k] * A).toarray())
        assert np.isclose(float(logdet[k]), l) and np.isclose(complex(sign[k]), s)


def test_lu_tokens_solve_batched_and_logdet():
    A, A2 = helmholtz(7), circuit_like(49)
    t1 = np.asarray(ffi("complex_lu_factor", i64((2,)), *triplets(A)[:3], n=49))
    t2 = np.asarray(ffi("complex_lu_factor", i64((2,)), *triplets(A2)[:3], n=49))
    # Distinct tokens, both marked as complex LU factors in the top byte.
    assert t1[0] != t2[0] and (t1[0] >> 56) == (t2[0] >> 56) != 0
    b = rhs(49)
    for trans in TRANS:
        x = np.asarray(ffi("complex_lu_solve_factor", c128((49,)), t1, b, trans=TRANS[trans]))
        assert np.allclose(x, np.linalg.solve(op(A, trans).toarray(), b))
    B = np.stack([rhs(49, 2, seed=s) for s in range(2)])
    X = np.asarray(ffi("complex_lu_solve_factor_batched", c128(B.shape), np.stack([t1, t2]), B, trans=1))
    assert np.allclose(X[0], np.linalg.solve(A.T.toarray(), B[0]))
    assert np.allclose(X[1], np.linalg.solve(A2.T.toarray(), B[1]))
    shared = np.asarray(ffi("complex_lu_solve_factor_batched", c128(B.shape), t2, B, trans=0))
    assert np.allclose(shared[0], np.linalg.solve(A2.toarray(), B[0]))
    logdet, sign = ffi("complex_lu_logdet_factor", (f64((1,)), c128((1,))), t2)
    s, l = np.linalg.slogdet(A2.toarray())
    assert np.isclose(float(logdet[0]), l) and np.isclose(complex(sign[0]), s)


def test_lu_complex_work_leaves_the_real_cache_alone():
    velmora.clear_cache()
    R = matrices.convection_diffusion2d(6)
    Ai, Aj, Ax, n = matrices.coo(R)
    b = np.arange(1.0, n + 1)
    real_call = lambda: np.asarray(ffi("lu_solve", f64((n,)), Ai, Aj, Ax, b, trans=0))  # noqa: E731
    x_before = real_call()
    count = velmora.cache_info()["factorizations"]
    # The same pattern with complex values, then the real values as complex.
    for values in (Ax * (1 + 0.3j), Ax.astype(np.complex128)):
        z = np.asarray(ffi("complex_lu_solve", c128((n,)), Ai, Aj, values, b.astype(complex), trans=0))
        assert np.allclose(z, spla.spsolve(sp.csc_matrix((values, (Ai, Aj)), shape=(n, n)), b))
    assert velmora.cache_info()["lu_patterns"] == 1
    after = velmora.cache_info()["factorizations"]
    assert after == count + 2
    np.testing.assert_array_equal(real_call(), x_before)
    assert velmora.cache_info()["factorizations"] == after, "the real factorization was evicted"


# --- complex Hermitian Cholesky: results --------------------------------------------


@pytest.fixture(params=[0, 2], ids=["simplicial", "supernodal"])
def factor_kind(request):
    velmora.clear_cache()
    velmora.set_supernodal(request.param)
    yield request.param
    velmora.set_supernodal(1)
    velmora.clear_cache()


@pytest.mark.parametrize("name", HPD_CASES)
def test_chol_solve_and_logdet_match_dense(name, factor_kind):
    H = hpd_matrix(name)
    Ai, Aj, Ax, n = triplets(H, "upper")
    B = rhs(n, 2)
    X = np.asarray(ffi("complex_chol_solve", c128((n, 2)), Ai, Aj, Ax, B, mode=0))
    reference = spla.splu(H).solve(B)
    for k in range(2):
        ours = backward_error(H, X[:, k], B[:, k])
        assert ours <= 10 * backward_error(H, reference[:, k], B[:, k]) + 1e-15
    logdet = ffi("complex_chol_logdet", f64((1,)), Ai, Aj, Ax, n=n)
    sign, want = np.linalg.slogdet(H.toarray())
    assert np.isclose(sign, 1.0) and np.isclose(float(logdet[0]), want, rtol=1e-10)


def test_chol_reads_the_upper_triangle_only(factor_kind):
    H = hermitian(matrices.poisson2d(5))
    Ai, Aj, Ax, n = triplets(H)  # both triangles: the lower is ignored
    noisy = np.where(Ai > Aj, 99.0 + 7j, Ax)
    b = rhs(n)
    x = np.asarray(ffi("complex_chol_solve", c128((n,)), Ai, Aj, noisy, b, mode=0))
    assert np.allclose(x, np.linalg.solve(H.toarray(), b))


def test_chol_ignores_the_imaginary_part_of_the_diagonal(factor_kind):
    # LAPACK's convention (zpotrf): a Hermitian diagonal is real, and an
    # imaginary part given there, of the summed entry, is ignored.
    H = hermitian(matrices.poisson2d(5))
    Ai, Aj, Ax, n = triplets(H, "upper")
    Ai, Aj = np.concatenate([Ai, [0, 3]]).astype(np.int32), np.concatenate([Aj, [0, 3]]).astype(np.int32)
    Ax = np.concatenate([Ax, [0.5 - 1e-16j, 0.0]])  # duplicates on the diagonal
    skewed = np.where(Ai == Aj, Ax + 0.25j * (1 + np.arange(Ax.size) % 3), Ax)
    dense = H.toarray() + np.diag(np.eye(n)[0] * 0.5)
    b = rhs(n)
    want = np.linalg.solve(dense, b)
    np.testing.assert_allclose(ffi("complex_chol_solve", c128((n,)), Ai, Aj, skewed, b, mode=0), want, rtol=1e-12)
    logdet = np.linalg.slogdet(dense)[1]
    assert float(ffi("complex_chol_logdet", f64((1,)), Ai, Aj, skewed, n=n)[0]) == pytest.approx(logdet, rel=1e-12)
    both = ffi("complex_chol_logdet_batched", f64((2,)), Ai, Aj, np.stack([Ax, skewed]), n=n)
    np.testing.assert_allclose(both, [logdet, logdet], rtol=1e-12)
    token = ffi("complex_chol_factor", i64((2,)), Ai, Aj, skewed, n=n)
    np.testing.assert_allclose(ffi("complex_chol_solve_factor", c128((n,)), token, b, mode=0), want, rtol=1e-12)


def test_chol_partial_solves_compose_with_conjugate_transpose(factor_kind):
    # x = P' L^-H L^-1 P b: CHOLMOD's Lt mode is L^H for a complex factor.
    H = hermitian(matrices.poisson2d(6))
    Ai, Aj, Ax, n = triplets(H, "upper")
    y = rhs(n)
    for mode in (7, 4, 5, 8):  # P, L, Lt, Pt
        y = np.asarray(ffi("complex_chol_solve", c128((n,)), Ai, Aj, Ax, y, mode=mode))
    assert np.allclose(y, np.linalg.solve(H.toarray(), rhs(n)))


def test_chol_batched_and_tokens(factor_kind):
    H = hermitian(matrices.poisson2d(6))
    Ai, Aj, Ax, n = triplets(H, "upper")
    shift = np.where(Ai == Aj, 1.0, 0.0)
    Axb = np.stack([Ax, Ax + shift, 2.0 * Ax])
    dense = [H.toarray(), H.toarray() + np.eye(n), 2.0 * H.toarray()]
    B = np.stack([rhs(n, seed=s) for s in range(3)])
    X = np.asarray(ffi("complex_chol_solve_batched", c128(B.shape), Ai, Aj, Axb, B, mode=0))
    for k in range(3):
        assert np.allclose(X[k], np.linalg.solve(dense[k], B[k]))

    tokens = np.stack([np.asarray(ffi("complex_chol_factor", i64((2,)), Ai, Aj, Axb[k], n=n)) for k in range(3)])
    assert (tokens[:, 0] >> 56 == 2).all()  # the kind of factor: complex Cholesky
    x = np.asarray(ffi("complex_chol_solve_factor", c128((n,)), tokens[1], B[0], mode=0))
    assert np.allclose(x, np.linalg.solve(dense[1], B[0]))
    X = np.asarray(ffi("complex_chol_solve_factor_batched", c128(B.shape), tokens, B, mode=0))
    for k in range(3):
        assert np.allclose(X[k], np.linalg.solve(dense[k], B[k]))
    X = np.asarray(ffi("complex_chol_solve_factor_batched", c128(B.shape), tokens[2], B, mode=0))
    assert np.allclose(X[0], np.linalg.solve(dense[2], B[0]))
    logdet = ffi("complex_chol_logdet_factor", f64((1,)), tokens[2])
    assert np.isclose(float(logdet[0]), np.linalg.slogdet(dense[2])[1])
    want = [np.linalg.slogdet(d)[1] for d in dense]
    np.testing.assert_allclose(ffi("complex_chol_logdet_factor_batched", f64((3,)), tokens), want, rtol=1e-13)
    np.testing.assert_allclose(ffi("complex_chol_logdet_batched", f64((3,)), Ai, Aj, Axb, n=n), want, rtol=1e-13)
    # The held factors survive later factorizations of the pattern.
    ffi("complex_chol_solve", c128((n,)), Ai, Aj, 3.0 * Ax, B[0], mode=0)
    x = np.asarray(ffi("complex_chol_solve_factor", c128((n,)), tokens[0], B[0], mode=0))
    assert np.allclose(x, np.linalg.solve(dense[0], B[0]))


@pytest.mark.parametrize("real_first", [True, False], ids=["real-first", "complex-first"])
def test_chol_complex_work_leaves_the_real_records_alone(factor_kind, real_first):
    A = matrices.poisson2d(7)
    Ai, Aj, Ax, n = matrices.coo(A, "upper")
    b = np.linspace(-1.0, 1.0, n)
    H = hermitian(A)
    _, _, Hx, _ = triplets(H, "upper")
    real_call = lambda: np.asarray(ffi("solve", f64((n,)), Ai, Aj, Ax, b, mode=0))  # noqa: E731
    complex_call = lambda: np.asarray(  # noqa: E731
        ffi("complex_chol_solve", c128((n,)), Ai, Aj, Hx, b.astype(complex), mode=0)
    )
    token = None
    if real_first:
        x_real = real_call()
        token = np.asarray(ffi("factor", i64((2,)), Ai, Aj, Ax, n=n))
    z = complex_call()
    assert np.allclose(z, np.linalg.solve(H.toarray(), b))
    if not real_first:
        x_real = real_call()
    count = velmora.cache_info()["factorizations"]
    np.testing.assert_array_equal(real_call(), x_real)
    assert velmora.cache_info()["factorizations"] == count, "the real factorization was redone"
    assert np.allclose(x_real, spla.spsolve(A.tocsc(), b))
    if token is not None:
        x = np.asarray(ffi("solve_factor", f64((n,)), token, b, mode=0))
        assert np.allclose(x, x_real)
    # The complex factorization is still in place: the same values reuse it.
    count = velmora.cache_info()["factorizations"]
    assert np.allclose(complex_call(), z)
    assert velmora.cache_info()["factorizations"] == count
    assert velmora.cache_info()["cholesky_patterns"] == 1


def test_clear_cache_makes_complex_tokens_stale():
    velmora.clear_cache()
    H = hermitian(matrices.poisson2d(4))
    Ai, Aj, Ax, n = triplets(H, "upper")
    ct = np.asarray(ffi("complex_chol_factor", i64((2,)), Ai, Aj, Ax, n=n))
    A = helmholtz(4)
    lt = np.asarray(ffi("complex_lu_factor", i64((2,)), *triplets(A)[:3], n=n))
    velmora.clear_cache()
    b = rhs(n)
    with ffi_error(INVALID, "velmora: stale factor token (pattern cleared)"):
        ffi("complex_chol_solve_factor", c128((n,)), ct, b, mode=0)
    with ffi_error(INVALID, "velmora(klu): stale factor token (slot cleared)"):
        ffi("complex_lu_solve_factor", c128((n,)), lt, b, trans=0)


# --- failures ------------------------------------------------------------------

_H = hermitian(matrices.poisson2d(3))
HAi, HAj, HAx, HN = triplets(_H, "upper")
_L = helmholtz(3)
LAi, LAj, LAx, LN = triplets(_L)
BN = rhs(9)
SINGULAR_LU = np.where(LAj == 4, 0.0, LAx)  # column 4 is zero
SAME = "velmora(klu): Ai, Aj, Ax must have the same length"


FAILURES = [
    # Cholesky
    ("complex_chol_solve", c128((9,)), (HAi, HAj, -HAx, BN), dict(mode=0), INTERNAL,
     "velmora: matrix is not positive definite"),
    ("complex_chol_factor", i64((2,)), (HAi, HAj, -HAx), dict(n=9), INTERNAL,
     "velmora: matrix is not positive definite"),
    ("complex_chol_solve", c128((9,)), (HAi, HAj[:-1], HAx, BN), dict(mode=0), INVALID,
     "velmora: Ai, Aj, Ax must have the same length"),
    ("complex_chol_solve", c128((9,)), (HAi, HAj, HAx, BN), dict(mode=9), INVALID, "velmora: invalid solve mode"),
    ("complex_chol_solve", c128((8,)), (HAi, HAj, HAx, BN), dict(mode=0), INVALID,
     "velmora: result x must have the shape of b"),
    ("complex_chol_solve", c128((9,)), (HAi, HAj, HAx, BN[:8]), dict(mode=0), INVALID,
     "velmora: COO index out of range for matrix dimension 8"),
    ("complex_chol_solve_batched", c128((2, 9)), (HAi, HAj, HAx[None], np.stack([BN, BN])), dict(mode=0), INVALID,
     "velmora: batched Ax must have shape (batch, nnz) matching b"),
    ("complex_chol_solve_factor", c128((9,)), (np.array([0, 0]), BN), dict(mode=0), INVALID,
     "velmora: invalid factor token (empty)"),
    ("complex_chol_solve_factor", c128((9,)), (np.array([1, 0]), BN), dict(mode=0), INVALID,
     "velmora: factor token names a real factorization, not a complex one"),
    ("complex_chol_solve_factor_batched", c128((2, 9)), (np.zeros((3, 2), np.int64), np.stack([BN, BN])), dict(mode=0),
     INVALID, "velmora: token must be int64[2] or (batch, 2) matching b"),
    ("complex_chol_logdet_batched", f64((2,)), (HAi, HAj, HAx), dict(n=9), INVALID,
     "velmora: batched Ax must have shape (batch, nnz)"),
    ("complex_chol_logdet_batched", f64((1,)), (HAi, HAj, np.stack([HAx, HAx])), dict(n=9), INVALID,
     "velmora: result logdet must hold batch elements"),
    ("complex_chol_logdet_factor_batched", f64((2,)), (np.zeros(2, np.int64),), {}, INVALID,
     "velmora: batched token must be (batch, 2)"),
    ("complex_chol_logdet_factor_batched", f64((2,)), (np.array([[1, 0], [0, 0]]),), {}, INVALID,
     "velmora: factor token names a real factorization, not a complex one"),
    ("complex_lu_logdet_factor_batched", (f64((2,)), c128((2,))), (np.zeros((2, 3), np.int64),), {}, INVALID,
     "velmora(klu): batched token must be (batch, 2)"),
    ("complex_lu_logdet_factor_batched", (f64((2,)), c128((1,))), (np.zeros((2, 2), np.int64),), {}, INVALID,
     "velmora(klu): results logdet and sign must hold batch elements each"),
    ("complex_lu_logdet_factor_batched", (f64((1,)), c128((1,))), (np.array([[3, 0]]),), {}, INVALID,
     "velmora(klu): factor token names a real factorization, not a complex one"),
    # LU
    ("complex_lu_solve", c128((9,)), (LAi, LAj, SINGULAR_LU, BN), dict(trans=0), INTERNAL,
     "velmora(klu): klu_z_factor failed"),
    ("complex_lu_logdet", (f64((1,)), c128((1,))), (LAi, LAj, SINGULAR_LU), dict(n=9), INTERNAL,
     "velmora(klu): klu_z_factor failed"),
    ("complex_lu_solve", c128((9,)), (LAi, LAj, LAx, BN), dict(trans=3), INVALID,
     "velmora(klu): trans must be 0 (A), 1 (transpose) or 2 (conjugate transpose)"),
    ("complex_lu_solve", c128((9,)), (LAi, LAj, LAx[:-1], BN), dict(trans=0), INVALID, SAME),
    ("complex_lu_solve", c128((9,)), (LAi, LAj, LAx, BN[:, None, None]), dict(trans=0), INVALID,
     "velmora(klu): b must be 1D or 2D"),
    ("complex_lu_solve", c128((9,)), (LAi, LAj, LAx, BN[:5]), dict(trans=0), INVALID,
     "velmora(klu): COO index out of range for matrix dimension 5"),
    ("complex_lu_solve_batched", c128((2, 9)), (LAi, LAj, np.stack([LAx] * 3), np.stack([BN, BN])), dict(trans=0),
     INVALID, "velmora(klu): batched Ax must have shape (batch, nnz) matching b"),
    ("complex_lu_logdet", (f64((1,)), c128((0,))), (LAi, LAj, LAx), dict(n=9), INVALID,
     "velmora(klu): results logdet and sign must hold one element each"),
    ("complex_lu_solve_factor", c128((9,)), (np.array([0, 0]), BN), dict(trans=0), INVALID,
     "velmora(klu): invalid factor token (empty)"),
    ("complex_lu_solve_factor", c128((9,)), (np.array([3, 0]), BN), dict(trans=0), INVALID,
     "velmora(klu): factor token names a real factorization, not a complex one"),
    ("complex_lu_solve_factor", c128((9,)), (np.array([3]), BN), dict(trans=0), INVALID,
     "velmora(klu): factor token must be int64[2]"),
]


@pytest.mark.parametrize(
    "handler, results, operands, attrs, kind, message",
    FAILURES,
    ids=[f"{f[0]}-{i}" for i, f in enumerate(FAILURES)],
)
def test_failures(handler, results, operands, attrs, kind, message):
    with ffi_error(kind, message):
        jax.block_until_ready(ffi(handler, results, *operands, **attrs))
    # A failure leaves the engines usable.
    x = np.asarray(ffi("complex_chol_solve", c128((9,)), HAi, HAj, HAx, BN, mode=0))
    assert np.allclose(x, np.linalg.solve(_H.toarray(), BN))


def test_tokens_of_one_kind_are_refused_by_the_other():
    n = 9
    lu_token = np.asarray(ffi("complex_lu_factor", i64((2,)), LAi, LAj, LAx, n=n))
    with ffi_error(INVALID, "velmora(klu): stale factor token"):
        ffi("lu_solve_factor", f64((n,)), lu_token, BN.real, trans=0)
    chol_token = np.asarray(ffi("complex_chol_factor", i64((2,)), HAi, HAj, HAx, n=n))
    with ffi_error(INVALID, "velmora: invalid factor token (empty)"):
        ffi("solve_factor", f64((n,)), chol_token, BN.real, mode=0)
    with ffi_error(INVALID, "velmora: b has 4 rows; the factor is of order 9"):
        ffi("complex_chol_solve_factor", c128((4,)), chol_token, BN[:4], mode=0)
    with ffi_error(INVALID, "velmora(klu): b must have as many rows as the factored matrix"):
        ffi("complex_lu_solve_factor", c128((4,)), lu_token, BN[:4], trans=0)


def test_complex_and_real_calls_from_several_threads():
    # One pattern shared by real and complex calls of both engines, from four
    # threads at once: every answer must be the one computed alone.
    from concurrent.futures import ThreadPoolExecutor

    R = matrices.poisson2d(6)
    Ai, Aj, Ax, n = matrices.coo(R, "upper")
    Fi, Fj, Fx, _ = matrices.coo(R)
    Hx = triplets(hermitian(R), "upper")[2]
    b = np.linspace(1.0, 2.0, n)
    jobs = {
        "real chol": lambda: ffi("solve", f64((n,)), Ai, Aj, Ax, b, mode=0),
        "complex chol": lambda: ffi("complex_chol_solve", c128((n,)), Ai, Aj, Hx, b.astype(complex), mode=0),
        "real lu": lambda: ffi("lu_solve", f64((n,)), Fi, Fj, Fx, b, trans=0),
        "complex lu": lambda: ffi("complex_lu_solve", c128((n,)), Fi, Fj, Fx * (1 + 0.5j), b.astype(complex), trans=2),
    }
    want = {name: np.asarray(job()) for name, job in jobs.items()}
    names = list(jobs) * 10
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda name: (name, np.asarray(jobs[name]())), names))
    for name, x in got:
        np.testing.assert_allclose(x, want[name], rtol=1e-12, atol=1e-14)
