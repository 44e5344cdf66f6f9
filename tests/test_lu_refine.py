"""Refined LU solves, the refactorization fast path and condition estimates.

Accuracy is judged by the normwise backward error against scipy's splu on
the same matrix; the fast path by its counters (velmora._native) and by the
factorizations others hold staying untouched. Counters are process-wide, so
they are compared as differences.
"""

from __future__ import annotations

import functools

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from jax.experimental import sparse as jsparse

import velmora
from helpers import raw
from velmora import _ffi, _native, lu
from matrices import DATA_DIR, GENERATED, UNSYMMETRIC, coo, convection_diffusion2d, load


def backward_error(A, x, b) -> float:
    """||b - A x|| / (||A|| ||x|| + ||b||) in the infinity norm, worst column
    (moduli for complex values)."""
    x = np.asarray(x).reshape(A.shape[0], -1)
    b = np.asarray(b).reshape(A.shape[0], -1)
    r = b - A @ x
    norm_a = spla.norm(A, np.inf)
    return float(np.max(np.abs(r).max(0) / (norm_a * np.abs(x).max(0) + np.abs(b).max(0))))


def componentwise_error(A, x, b) -> float:
    """max_i |b - A x|_i / (|A| |x| + |b|)_i (Oettli-Prager), one column."""
    return float(np.max(np.abs(b - A @ x) / (abs(A) @ np.abs(x) + np.abs(b))))


def fast_counts() -> dict:
    return dict(_native.lu_fast_path_counts())


def delta(before: dict) -> dict:
    after = fast_counts()
    return {k: after[k] - before[k] for k in after}


def random_unsymmetric(n: int, seed: int) -> sp.csc_matrix:
    """Sparse random with a moderately dominant diagonal (condition ~ 10-100)."""
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=8.0 / n, random_state=rng, data_rvs=rng.standard_normal)
    return (R + sp.diags(rng.uniform(1.0, 3.0, n) * rng.choice([-1.0, 1.0], n))).tocsc()


def row_permuted(A: sp.spmatrix, seed: int) -> sp.csc_matrix:
    p = np.random.default_rng(seed).permutation(A.shape[0])
    return sp.csc_matrix(A.tocsr()[p])


def small_diagonal(n: int, seed: int) -> sp.csc_matrix:
    """Random unsymmetric with diagonal entries just large enough for KLU's
    threshold pivoting (tolerance 0.001) to keep them: condition ~ 1e3, and
    plain KLU backward errors around 1e-10."""
    rng = np.random.default_rng(seed)
    R = sp.random(n, n, density=10.0 / n, random_state=rng, data_rvs=rng.standard_normal)
    return (R + sp.diags(0.1 * rng.uniform(0.5, 1.0, n))).tocsc()


def generated():
    return {
        "random 400 small diagonal (seed 0)": small_diagonal(400, 0),
        "random 400 small diagonal (seed 1)": small_diagonal(400, 1),
        "random 400 small diagonal rows permuted": row_permuted(small_diagonal(400, 2), 3),
        "random 400 (seed 0)": random_unsymmetric(400, 0),
        "random 1000 rows permuted": row_permuted(random_unsymmetric(1000, 2), 3),
        "convection-diffusion 30² rows permuted": row_permuted(convection_diffusion2d(30), 4),
        "dense-ish 60 rows permuted": row_permuted(
            sp.csc_matrix(np.random.default_rng(5).standard_normal((60, 60)) + 4 * np.eye(60)), 6),
    }


def table_matrices():
    cases = [pytest.param(name, id=name) for name in generated()]
    for name in UNSYMMETRIC:
        present = name in GENERATED or (DATA_DIR / name).exists()
        cases.append(pytest.param(name, id=name, marks=() if present else pytest.mark.skip(
            reason=f"{name} not in {DATA_DIR}")))
    return cases


def table_matrix(name: str) -> sp.csc_matrix:
    return generated()[name] if name in generated() else load(name)


def triplets(A: sp.spmatrix):
    """coo() that keeps complex values."""
    if not np.iscomplexobj(A.data):
        return coo(A)
    Ai, Aj, re, n = coo(A.real)
    im = coo(A.imag)[2]
    return Ai, Aj, re + 1j * im, n


def complexified(A: sp.spmatrix, seed: int = 19) -> sp.csc_matrix:
    """A + 0.5i B, B on the pattern of A with every entry scaled by its own
    factor in [0.5, 1.5]: the complex matrix of an AC analysis, A + i omega C."""
    A = sp.csc_matrix(A)
    B = A.copy()
    B.data = B.data * np.random.default_rng(seed).uniform(0.5, 1.5, B.nnz)
    return (A + 0.5j * B).tocsc()


def operator(A: sp.spmatrix, trans: str) -> sp.csc_matrix:
    return {"N": A, "T": A.T, "H": A.conj().T}[trans].tocsc()


# Real and complex side by side; 'H' is 'T' for real values.
KINDS = [("real", "N"), ("real", "T"), ("complex", "N"), ("complex", "T"), ("complex", "H")]


jit_info = jax.jit(lu.solve_with_info, static_argnames=("trans", "refine"))
jit_solve = jax.jit(lu.solve, static_argnames=("trans", "refine"))
# Newton-like use: new values of a pattern reuse its previous pivot order.
jit_reuse = jax.jit(functools.partial(lu.solve, reuse_pivots=True), static_argnames=("trans", "refine"))


# ---------------------------------------------------------------------------
# Accuracy table: matrix, velmora's backward error, splu's, steps taken


@pytest.mark.parametrize("kind, trans", KINDS, ids=[f"{k}-{t}" for k, t in KINDS])
@pytest.mark.parametrize("name", table_matrices())
def test_backward_error_matches_splu(name, kind, trans):
    A = table_matrix(name)
    if kind == "complex":
        A = complexified(A)
    n = A.shape[0]
    Ai, Aj, Ax, _ = triplets(A)
    rng = np.random.default_rng(7)
    b = rng.standard_normal(n) + (1j * rng.standard_normal(n) if kind == "complex" else 0)
    x, berr, steps = jit_info(Ai, Aj, Ax, b, trans=trans)
    op = operator(A, trans)
    mine = backward_error(op, x, b)
    theirs = backward_error(op, spla.splu(A.tocsc()).solve(b, trans=trans), b)
    print(f"\n| {name} | {kind} {trans} | velmora {mine:.2e} | splu {theirs:.2e} | steps {int(steps)} |")
    assert mine <= 10 * theirs
    if theirs <= 1e-15:
        assert mine <= 1e-15
    # The engine's own measure agrees, up to the rounding of the residual
    # (summation order matters when the residual is at rounding level) and,
    # for complex values, its |re| + |im| for the modulus.
    assert float(berr) <= max(10 * mine, 1e-16)


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_refinement_is_what_makes_the_difference(kind):
    # KLU's threshold pivoting alone stays far above machine precision here.
    A = small_diagonal(400, 0)
    if kind == "complex":
        A = complexified(A)
    Ai, Aj, Ax, n = triplets(A)
    b = np.random.default_rng(7).standard_normal(n)
    _, plain, plain_steps = jit_info(Ai, Aj, Ax, b, refine=False)
    _, refined, steps = jit_info(Ai, Aj, Ax, b)
    assert int(plain_steps) == 0 and int(steps) >= 1
    assert float(plain) > 1e-12 and float(refined) <= 2.3e-16
    np.testing.assert_array_equal(jit_solve(Ai, Aj, Ax, b, refine=False),
                                  lu.solve(Ai, Aj, Ax, b, refine=False))
    # Unrefined, the answer is KLU's own: the plain handler's, to the bit.
    bb = b.astype(Ax.dtype)
    plain_handler = "complex_lu_solve" if kind == "complex" else "lu_solve"
    np.testing.assert_array_equal(
        jit_solve(Ai, Aj, Ax, bb, refine=False),
        raw(plain_handler, jax.ShapeDtypeStruct(bb.shape, bb.dtype), Ai, Aj, Ax, bb, trans=0))


MIXED = [("real", "complex"), ("complex", "real"), ("complex", "complex")]


@pytest.mark.parametrize("matrix_kind, rhs_kind", MIXED, ids=[f"{m}-matrix-{r}-b" for m, r in MIXED])
@pytest.mark.parametrize("form", ["coords", "scipy", "bcoo"])
def test_solve_with_info_takes_complex_values_in_every_form(form, matrix_kind, rhs_kind):
    # One system, one dtype rule (complex as soon as either part is), whatever
    # form the matrix comes in.
    A = random_unsymmetric(40, 4)
    if matrix_kind == "complex":
        A = complexified(A)
    rng = np.random.default_rng(9)
    b = rng.standard_normal(40) + (1j * rng.standard_normal(40) if rhs_kind == "complex" else 0)
    Ai, Aj, Ax, _ = triplets(A)
    matrix = {"coords": (Ai, Aj, Ax), "scipy": (A,), "bcoo": (jsparse.BCOO.from_scipy_sparse(A),)}[form]
    for trans in "NTH":
        x, berr, steps = lu.solve_with_info(*matrix, b, trans=trans)
        assert x.dtype == np.complex128 and x.shape == b.shape
        np.testing.assert_allclose(x, np.linalg.solve(operator(A, trans).toarray(), b), rtol=1e-12)
        assert float(berr) <= max(10 * backward_error(operator(A, trans), x, b), 1e-16)
        assert int(steps) <= 3
    # The refusal of complex values elsewhere names it among the functions that take them.
    with pytest.raises(TypeError, match="solve_with_info"):
        lu.rcond(complexified(A))


# ---------------------------------------------------------------------------
# Every public solve is refined, and stays differentiable


@pytest.fixture
def lu_capacity():
    """Restore the default LU cache capacity after the test."""
    yield velmora.set_lu_cache_size
    velmora.set_lu_cache_size(32)


@pytest.fixture(scope="module", params=["real", "complex"])
def hard(request):
    """A matrix KLU alone solves to ~1e-10, with two right-hand sides, real
    or complex."""
    A = small_diagonal(400, 1)
    B = np.random.default_rng(8).standard_normal((A.shape[0], 2))
    if request.param == "complex":
        A, B = complexified(A), B + 1j * B[::-1]
    Ai, Aj, Ax, n = triplets(A)
    return A, Ai, Aj, Ax, n, B


@pytest.mark.parametrize("trans", ["N", "T", "H"])
def test_every_solve_form_is_refined(hard, trans):
    A, Ai, Aj, Ax, n, B = hard
    op = operator(A, trans)
    token = jax.jit(lu.factor, static_argnames="n")(Ai, Aj, Ax, n=n)
    Axb = np.stack([Ax, 2 * Ax])
    Bb = np.stack([B[:, 0], B[:, 1]])
    results = {
        "matrix rhs": jit_solve(Ai, Aj, Ax, B, trans=trans),
        "token": jax.jit(lu.solve_factor, static_argnames="trans")(token, B, trans=trans),
        "vmap over b": jax.jit(jax.vmap(lambda b: lu.solve(Ai, Aj, Ax, b, trans=trans)))(B.T).T,
    }
    for label, x in results.items():
        assert backward_error(op, x, B) <= 2.3e-16, label
    xb = jax.jit(lu.solve_batched, static_argnames="trans")(Ai, Aj, Axb, Bb, trans=trans)
    xt = jax.jit(lu.solve_factor_batched, static_argnames="trans")(token, Bb, trans=trans)
    xv = jax.jit(jax.vmap(lambda v, b: lu.solve(Ai, Aj, v, b, trans=trans)))(Axb, Bb)
    for label, x in (("batched", xb), ("token batched", xt), ("vmap over values", xv)):
        for k, scale in enumerate((1.0, 2.0) if label != "token batched" else (1.0, 1.0)):
            assert backward_error(scale * op, x[k], Bb[k]) <= 2.3e-16, (label, k)


def test_gradients_stay_exact(hard):
    A, Ai, Aj, Ax, n, B = hard
    if np.iscomplexobj(Ax):
        pytest.skip("complex derivatives: tests/test_jax_layer.py (test_lu_solve_derivatives_match_dense)")
    b = B[:, 0]
    w = np.random.default_rng(9).standard_normal(n)

    def loss(Ax, b):
        return jnp.dot(w, lu.solve(Ai, Aj, Ax, b))

    gAx, gb = jax.jit(jax.grad(loss, argnums=(0, 1)))(Ax, b)
    # d/db = A^-T w, d/dA_ij = -(A^-T w)_i x_j
    lam = spla.splu(A).solve(w, trans="T")
    x = spla.splu(A).solve(b)
    np.testing.assert_allclose(gb, lam, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(gAx, -lam[Ai] * x[Aj], rtol=1e-9, atol=1e-12)
    # Forward mode through the same solve.
    dAx = np.random.default_rng(10).standard_normal(Ax.size)
    _, tangent = jax.jvp(lambda v: lu.solve(Ai, Aj, v, b), (Ax,), (dAx,))
    dA = sp.csc_matrix((dAx, (Ai, Aj)), shape=A.shape)
    np.testing.assert_allclose(tangent, -spla.splu(A).solve(dA @ x), rtol=1e-8, atol=1e-11)


def test_residual_uses_the_summed_matrix():
    # Every entry split into two duplicates (and one order reversed).
    A = random_unsymmetric(200, 11)
    Ai, Aj, Ax, n = coo(A)
    Ai2 = np.concatenate([Ai, Ai[::-1]])
    Aj2 = np.concatenate([Aj, Aj[::-1]])
    Ax2 = np.concatenate([0.25 * Ax, 0.75 * Ax[::-1]])
    b = np.random.default_rng(12).standard_normal(n)
    x, berr, _ = jit_info(Ai2, Aj2, Ax2, b)
    assert backward_error(A, x, b) <= 2.3e-16 and float(berr) <= 2.3e-16


# ---------------------------------------------------------------------------
# Refactorization fast path


def newton_like_values(Ax: np.ndarray, k: int, seed: int = 13) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return Ax * (1.0 + 0.05 * rng.uniform(-1.0, 1.0, (k, Ax.size)))


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_new_values_refactorize_and_stay_accurate(fresh, kind):
    A = load("west0479.mtx") if (DATA_DIR / "west0479.mtx").exists() else random_unsymmetric(479, 14)
    b = np.linspace(1.0, 2.0, A.shape[0])
    if kind == "complex":
        A, b = complexified(A), b * (1 - 0.5j)
    Ai, Aj, Ax, n = triplets(A)
    values = newton_like_values(Ax, 6)
    before, count = fast_counts(), velmora.factorization_count()
    for v in values:
        x = jit_reuse(Ai, Aj, v, b)
        M = sp.csc_matrix((v, (Ai, Aj)), shape=A.shape)
        assert backward_error(M, x, b) <= 1e-15
    d = delta(before)
    # The first values are factorized for the shared cache, the second give
    # the fast path its own pivots, the rest reuse them.
    assert d["refactorizations"] + d["fallbacks"] == 4
    assert velmora.factorization_count() - count == 2 + d["fallbacks"]


@pytest.mark.parametrize("name", [
    pytest.param("rajat19.mtx", marks=pytest.mark.skipif(
        not (DATA_DIR / "rajat19.mtx").exists(), reason="rajat19.mtx not in the data directory")),
    "random 400 small diagonal (seed 0)",
])
def test_newton_steps_keep_refactorizing(fresh, name):
    # Values drifting by at most 0.1 %, right-hand sides following the
    # iterate, as in a Newton loop. Refined answers of fresh and of reused
    # pivots both end at the rounding level of the residual (about one eps
    # componentwise), so the steps refactorize; and every answer is as
    # accurate as the refined answer of a fresh factorization.
    A = table_matrix(name)
    Ai, Aj, Ax, n = coo(A)
    w = np.random.default_rng(21).uniform(-1.0, 1.0, Ax.size)
    b0 = np.linspace(1.0, 2.0, n)
    fresh_solve = jax.jit(lu.solve_factor)
    x = np.zeros(n)
    before = fast_counts()
    for i in range(40):
        v = Ax * (1.0 + 2.5e-5 * i * w)
        b = b0 + 1e-3 * x
        x = np.asarray(jit_reuse(Ai, Aj, v, b))
        M = sp.csc_matrix((v, (Ai, Aj)), shape=A.shape)
        reference = fresh_solve(lu.factor(Ai, Aj, v, n), b)
        assert backward_error(M, x, b) <= max(10 * backward_error(M, reference, b), 2.3e-16)
        assert componentwise_error(M, x, b) <= max(4 * 2.3e-16,
                                                   2 * componentwise_error(M, reference, b))
    d = delta(before)
    # Now and then a right-hand side stalls the refinement above that level
    # whatever the pivots (about one solve in two thousand on rajat19, fresh
    # pivots included): the guard then falls back, which costs a full
    # factorization and never accuracy.
    assert d["fallbacks"] <= 1 and d["refactorizations"] + d["fallbacks"] >= 38


def test_non_finite_right_hand_side_costs_no_factorization(fresh):
    # An iteration that diverged hands in b = inf: the answer is NaN with
    # any pivots, so refactorizing must not be rejected for it.
    A = random_unsymmetric(200, 22)
    Ai, Aj, Ax, n = coo(A)
    v0, v1, v2, v3 = newton_like_values(Ax, 4)
    b = np.ones(n)
    for v in (v0, v1):
        jit_reuse(Ai, Aj, v, b).block_until_ready()
    before, count = fast_counts(), velmora.factorization_count()
    x = np.asarray(jit_reuse(Ai, Aj, v2, np.where(np.arange(n) == 3, np.inf, b)))
    assert not np.all(np.isfinite(x))
    assert delta(before)["fallbacks"] == 0 and velmora.factorization_count() == count
    x = jit_reuse(Ai, Aj, v3, b)
    assert backward_error(sp.csc_matrix((v3, (Ai, Aj)), shape=A.shape), x, b) <= 1e-15


@pytest.mark.parametrize("scale", [1.0, 1 + 2j], ids=["real", "complex"])
def test_degraded_pivots_fall_back_to_a_full_factorization(fresh, scale):
    # [[a, 1], [1, c]]: with a large, KLU pivots on a; a = 0 later makes that
    # pivot zero, which the refactorization cannot survive.
    Ai = np.array([0, 1, 0, 1], np.int32)
    Aj = np.array([0, 0, 1, 1], np.int32)
    b = np.array([1.0, 2.0])
    values = [scale * np.array([4.0, 1.0, 1.0, 1.0]), scale * np.array([5.0, 1.0, 1.0, 1.0]),
              scale * np.array([0.0, 1.0, 1.0, 1.0]), scale * np.array([1e-14, 1.0, 1.0, 1.0])]
    before = fast_counts()
    for v in values:
        x = np.asarray(jit_reuse(Ai, Aj, v, b))
        np.testing.assert_allclose(x, np.linalg.solve(v.reshape(2, 2, order="F"), b), rtol=1e-14)
    assert delta(before)["fallbacks"] >= 1


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_fast_path_never_touches_shared_factorizations(fresh, lu_capacity, kind):
    lu_capacity(1)
    A = random_unsymmetric(300, 15)
    b = np.random.default_rng(16).standard_normal(A.shape[0])
    if kind == "complex":
        A, b = complexified(A), b + 1j
    Ai, Aj, Ax, n = triplets(A)
    token = jax.jit(lu.factor, static_argnames="n")(Ai, Aj, Ax, n=n)
    solve_factor = jax.jit(lu.solve_factor, static_argnames="refine")
    expected = {refine: np.asarray(solve_factor(token, b, refine=refine)) for refine in (False, True)}
    cached = np.asarray(jit_solve(Ai, Aj, Ax, b, refine=False))
    before = fast_counts()
    for v in newton_like_values(Ax, 5):
        jit_reuse(Ai, Aj, v, b).block_until_ready()
    assert delta(before)["refactorizations"] >= 3
    # Bit for bit what the held factor and the cache of one gave before.
    for refine in (False, True):
        np.testing.assert_array_equal(solve_factor(token, b, refine=refine), expected[refine])
    np.testing.assert_array_equal(jit_solve(Ai, Aj, Ax, b, refine=False), cached)


@pytest.mark.parametrize("first_refined", [False, True])
def test_one_factorization_serves_both_modules(fresh, first_refined):
    # A pair factorized by velmora_cpp's lu_solve is reused by the refined
    # handler, and the first values the refined handler sees are cached for
    # velmora_cpp's handlers.
    A = random_unsymmetric(200, 17)
    Ai, Aj, Ax, n = coo(A)
    b = np.ones(n)
    first, second = (True, False) if first_refined else (False, True)
    jit_solve(Ai, Aj, Ax, b, refine=first).block_until_ready()
    count, info = velmora.factorization_count(), velmora.cache_info()
    for refine in (second, first):
        jit_solve(Ai, Aj, Ax, b, refine=refine).block_until_ready()
    jax.jit(lu.rcond, static_argnames="n")(Ai, Aj, Ax, n=n).block_until_ready()
    assert velmora.factorization_count() == count
    assert velmora.cache_info() == info


def test_repeated_new_values_are_not_refactorized_again(fresh, lu_capacity):
    lu_capacity(1)
    A = random_unsymmetric(100, 18)
    Ai, Aj, Ax, n = coo(A)
    v0, v1, v2 = newton_like_values(Ax, 3)
    b = np.ones(n)
    for v in (v0, v1, v2):
        jit_reuse(Ai, Aj, v, b).block_until_ready()
    before, count = fast_counts(), velmora.factorization_count()
    x = jit_reuse(Ai, Aj, v2, b)  # the fast path's own last values
    assert delta(before) == {k: 0 for k in before} and velmora.factorization_count() == count
    assert backward_error(sp.csc_matrix((v2, (Ai, Aj)), shape=A.shape), x, b) <= 2.3e-16


def test_singular_new_values_fail_cleanly(fresh):
    Ai = np.array([0, 1, 0, 1], np.int32)
    Aj = np.array([0, 0, 1, 1], np.int32)
    b = np.array([1.0, 2.0])
    jit_reuse(Ai, Aj, np.array([2.0, 1.0, 1.0, 3.0]), b).block_until_ready()
    jit_reuse(Ai, Aj, np.array([3.0, 1.0, 1.0, 3.0]), b).block_until_ready()
    with pytest.raises(Exception, match="klu_factor failed"):
        jit_reuse(Ai, Aj, np.array([1.0, 1.0, 1.0, 1.0]), b).block_until_ready()
    # The pattern keeps working afterwards.
    x = jit_reuse(Ai, Aj, np.array([4.0, 1.0, 1.0, 3.0]), b)
    np.testing.assert_allclose(x, np.linalg.solve([[4.0, 1.0], [1.0, 3.0]], b), rtol=1e-14)


# ---------------------------------------------------------------------------
# Answers never depend on what was solved before
#
# One 3 x 3 dense pattern: two diagonally dominant value sets (KLU pivots on
# the diagonal), then value sets on which those pivots fail outright (a
# diagonal of 1e-16), lose most digits (1e-14, 1e-8), or need no pivoting
# at all; a zero-diagonal one needs a permutation.


def tiny_diagonal(d: float) -> np.ndarray:
    return np.array([[-d, 1.5, -1.0], [-0.5, -d, 1.0], [-2.0, 1.5, -d]])


HISTORY_VALUES = [
    np.ones((3, 3)) + 3 * np.eye(3),
    np.ones((3, 3)) + 4 * np.eye(3),
    tiny_diagonal(1e-16),
    tiny_diagonal(1e-14),
    tiny_diagonal(1e-8),
    np.array([[0.0, 2.0, 1.0], [3.0, 0.0, 1.0], [1.0, 1.0, 0.0]]),
    np.array([[2.0, -0.3, 0.1], [0.4, 3.0, -1.0], [0.2, 0.5, -2.5]]),
]
HISTORY_RHS = {
    "ones": np.ones((3, 1)),
    "zero": np.zeros((3, 1)),
    "empty": np.zeros((3, 0)),
    "nan": np.array([[1.0], [np.nan], [1.0]]),
    "inf": np.array([[np.inf], [1.0], [1.0]]),
    "two columns": np.array([[1.0, -2.0], [0.5, 3.0], [-1.0, 0.25]]),
}
DENSE_I, DENSE_J = (jnp.asarray(k.ravel(), jnp.int32) for k in np.indices((3, 3)))


def history_system(kind: str, v: int, rhs: str) -> tuple[np.ndarray, np.ndarray]:
    A, b = HISTORY_VALUES[v], HISTORY_RHS[rhs]
    if kind == "complex":
        A, b = A * (1 + 0.5j) + 0.25j * np.eye(3)[::-1], b * (1 - 1j)
    return A, b


def history_call(kind: str, v: int, rhs: str, refine: bool, trans: str, reuse: bool = False) -> np.ndarray:
    A, b = history_system(kind, v, rhs)
    return np.asarray((jit_reuse if reuse else jit_solve)(DENSE_I, DENSE_J, jnp.asarray(A.ravel()), jnp.asarray(b),
                                                          trans=trans, refine=refine))


jit_solve_batched = jax.jit(lu.solve_batched, static_argnames=("trans", "refine"))


def history_batch(kind: str, vs: tuple[int, int], rhs: str, refine: bool, trans: str) -> np.ndarray:
    """Two value sets in one batched call (the handler shares the fast path)."""
    systems = [history_system(kind, v, rhs) for v in vs]
    Ax = jnp.asarray(np.stack([A.ravel() for A, _ in systems]))
    b = jnp.asarray(np.stack([b for _, b in systems]))
    return np.asarray(jit_solve_batched(DENSE_I, DENSE_J, Ax, b, trans=trans, refine=refine))


@pytest.mark.parametrize("kind", ["real", "complex"])
@pytest.mark.parametrize("first", ["zero", "empty", "nan"])
def test_a_right_hand_side_that_proves_nothing_admits_no_pivots(fresh, kind, first):
    # The diagonal pivots of the first two value sets are useless for the
    # third (a pivot of 1e-16); a first solve with a right-hand side that any
    # factors solve must not make them the pattern's factors for these values.
    for v in (0, 1):
        history_call(kind, v, "ones", True, "N", reuse=True)
    history_call(kind, 2, first, True, "N", reuse=True)
    x = history_call(kind, 2, "ones", True, "N", reuse=True)
    A, b = history_system(kind, 2, "ones")
    np.testing.assert_allclose(x, np.linalg.solve(A, b), rtol=1e-14)


@pytest.mark.parametrize("kind", ["real", "complex"])
def test_plain_answer_is_klus_own_after_a_refined_one(fresh, kind):
    # A refined solve of new values reuses old pivots (refinement repairs
    # them); the plain answer of the same values is KLU's own factorization.
    fresh_plain = history_call(kind, 3, "ones", False, "N")
    velmora.clear_cache()
    for v in (0, 1, 3):
        history_call(kind, v, "ones", True, "N", reuse=True)
    np.testing.assert_array_equal(history_call(kind, 3, "ones", False, "N"), fresh_plain)


class References(dict):
    def __repr__(self) -> str:  # hypothesis prints the arguments of a failing example
        return f"<{len(self)} reference answers>"


@pytest.fixture(scope="module")
def history_references():
    """Each call's answer in a process state that has seen nothing else."""
    refs = References()
    for kind in ("real", "complex"):
        for v in range(len(HISTORY_VALUES)):
            for rhs in HISTORY_RHS:
                for refine in (False, True):
                    for trans in ("N", "T"):
                        velmora.clear_cache()
                        refs[kind, v, rhs, refine, trans] = history_call(kind, v, rhs, refine, trans)
    velmora.clear_cache()
    return refs


HISTORY_VALUE = st.integers(0, len(HISTORY_VALUES) - 1)
# (value sets, right-hand side, refine, trans, reuse pivots); two value sets
# are one batched call.
HISTORY_STEPS = st.lists(
    st.tuples(st.one_of(st.tuples(HISTORY_VALUE), st.tuples(HISTORY_VALUE, HISTORY_VALUE)),
              st.sampled_from(sorted(HISTORY_RHS)), st.booleans(), st.sampled_from(["N", "T"]),
              st.booleans()),
    min_size=1, max_size=12)


@pytest.mark.parametrize("kind", ["real", "complex"])
@settings(max_examples=40, deadline=None, derandomize=True,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(steps=HISTORY_STEPS)
def test_the_same_call_gives_the_same_answer_whatever_came_before(history_references, kind, steps):
    # Every answer is bit for bit the one a fresh process gives, except a
    # refined single solve asked to reuse pivots: its last bits may differ,
    # but it is as accurate as the fresh one, never an answer of pivots that
    # only a zero, empty or non-finite right-hand side vouched for.
    velmora.clear_cache()
    for vs, rhs, refine, trans, reuse in steps:
        if len(vs) == 1:
            xs = [history_call(kind, vs[0], rhs, refine, trans, reuse)]
        else:
            xs = list(history_batch(kind, vs, rhs, refine, trans))
        for v, x in zip(vs, xs):
            ref = history_references[kind, v, rhs, refine, trans]
            if not (refine and reuse and len(vs) == 1):
                np.testing.assert_array_equal(x, ref)
                continue
            assert x.shape == ref.shape
            if not np.isfinite(HISTORY_RHS[rhs]).all():
                assert not np.isfinite(x).any() and not np.isfinite(ref).any()
                continue
            np.testing.assert_allclose(x, ref, rtol=1e-13, atol=1e-15)


# ---------------------------------------------------------------------------
# Condition estimate


@pytest.mark.parametrize("name", ["random 400 small diagonal (seed 0)", "dense-ish 60 rows permuted"])
def test_rcond_estimates_the_one_norm_condition(name):
    A = table_matrix(name)
    Ai, Aj, Ax, n = coo(A)
    true = 1.0 / np.linalg.cond(A.toarray(), 1)
    est = float(jax.jit(lu.rcond, static_argnames="n")(Ai, Aj, Ax, n=n))
    # A lower bound on cond, so an upper bound on rcond; rarely far off.
    assert true * (1 - 1e-9) <= est <= 10 * true
    token = jax.jit(lu.factor, static_argnames="n")(Ai, Aj, Ax, n=n)
    assert float(jax.jit(lu.rcond_factor)(token)) == est
    assert float(lu.rcond(sp.csc_matrix(A))) == est


# cond1 = 1 exactly, estimated as |a| |1/a|, which rounds below 1 for a = 49.
PERFECTLY_CONDITIONED = {
    "1x1": [[49.0]],
    "1x1 negative": [[-49.0]],
    "diagonal": 49.0 * np.eye(3),
    "permutation": [[0.0, 49.0], [49.0, 0.0]],
}


@pytest.mark.parametrize("A", PERFECTLY_CONDITIONED.values(), ids=PERFECTLY_CONDITIONED.keys())
def test_rcond_stays_within_zero_and_one(A):
    A = sp.csc_matrix(np.array(A))
    Ai, Aj, Ax, n = coo(A)
    estimates = [lu.rcond(A), jax.jit(lu.rcond, static_argnames="n")(Ai, Aj, Ax, n=n),
                 lu.rcond_factor(lu.factor(A))]
    for rcond in map(float, estimates):
        assert 0.0 <= rcond <= 1.0
        assert rcond == pytest.approx(1.0 / np.linalg.cond(A.toarray(), 1), rel=1e-15)


def test_rcond_flags_an_ill_conditioned_matrix():
    eps = 1e-13
    A = sp.csc_matrix(np.array([[1.0, 1.0], [1.0, 1.0 + eps]]))
    assert float(lu.rcond(A)) < 1e-12
    assert float(lu.rcond(sp.identity(3, format="csc"))) == pytest.approx(1.0)


# ---------------------------------------------------------------------------
# Failures


def test_refined_token_failures():
    two = (_ffi.f64((2,)), _ffi.f64((2,)))
    with pytest.raises(Exception, match="stale factor token"):
        raw("lu_refined_solve_factor", two, np.array([2**40, 0], np.int64), np.ones(2),
            trans=0, max_steps=3)
    with pytest.raises(Exception, match=r"invalid factor token \(empty\)"):
        raw("lu_rcond_factor", _ffi.f64((1,)), np.zeros(2, np.int64))
    Ai, Aj, Ax = np.array([0, 1], np.int32), np.array([0, 1], np.int32), np.array([1.0, 2.0])
    token = lu.factor(Ai, Aj, Ax, 2).token
    with pytest.raises(Exception, match="b must have as many rows as the factored matrix"):
        raw("lu_refined_solve_factor", (_ffi.f64((3,)), _ffi.f64((2,))), token, np.ones(3),
            trans=0, max_steps=3)
    for attrs, message in [(dict(max_steps=-1, measure=1, reuse_pivots=0), "max_steps must be >= 0"),
                           (dict(max_steps=0, measure=2, reuse_pivots=0), "measure must be 0 or 1"),
                           (dict(max_steps=3, measure=1, reuse_pivots=2), "reuse_pivots must be 0 or 1")]:
        with pytest.raises(Exception, match=message):
            _ffi.call("lu_refined_solve", (_ffi.f64((2,)), _ffi.f64((2,))), Ai, Aj, Ax,
                      np.ones(2), trans=0, **attrs)[0].block_until_ready()


C2 = (jax.ShapeDtypeStruct((2,), np.complex128), _ffi.f64((2,)))
CAi, CAj = np.array([0, 1], np.int32), np.array([0, 1], np.int32)
CAx, CB = np.array([1.0 + 1j, 2.0]), np.ones(2, np.complex128)


@pytest.mark.parametrize("handler, operands, attrs, message", [
    ("complex_lu_refined_solve", (CAi, CAj, CAx, CB), dict(trans=3, max_steps=3, measure=1, reuse_pivots=0),
     r"trans must be 0 \(A\), 1 \(transpose\) or 2 \(conjugate transpose\)"),
    ("complex_lu_refined_solve", (CAi, CAj, CAx, CB), dict(trans=0, max_steps=-1, measure=1, reuse_pivots=0),
     "max_steps must be >= 0"),
    ("complex_lu_refined_solve", (CAi, CAj, CAx, CB), dict(trans=0, max_steps=0, measure=-1, reuse_pivots=0),
     "measure must be 0 or 1"),
    ("complex_lu_refined_solve", (CAi, CAj, np.array([0j, 2.0]), CB),
     dict(trans=0, max_steps=3, measure=1, reuse_pivots=0), "klu_z_factor failed"),
    ("complex_lu_refined_solve_batched", (CAi, CAj, CAx[None].repeat(3, 0), CB[None].repeat(2, 0)),
     dict(trans=0, max_steps=3, measure=1, reuse_pivots=0), r"batched Ax must have shape \(batch, nnz\) matching b"),
    ("complex_lu_refined_solve_factor", (np.array([-2**40, 0], np.int64), CB),
     dict(trans=0, max_steps=3), "stale factor token"),
])
def test_complex_refined_failures(handler, operands, attrs, message):
    results = C2 if operands[-1].ndim == 1 else (
        jax.ShapeDtypeStruct((2, 2), np.complex128), _ffi.f64((2, 2)))
    with pytest.raises(Exception, match=message):
        raw(handler, results, *operands, **attrs)


def test_complex_refined_solve_refuses_a_real_token():
    token = lu.factor(CAi, CAj, np.array([1.0, 2.0]), 2).token
    with pytest.raises(Exception, match="names a real factorization"):
        raw("complex_lu_refined_solve_factor", C2, token, CB, trans=0, max_steps=3)
