"""Sparse LU (KLU): engine behaviour through the handlers, under jax.jit.

Solutions are checked against scipy's spsolve and by their backward error,
log-determinants against numpy's dense slogdet. Counters and token numbers
are process-wide, so they are compared as differences.
"""

from __future__ import annotations

import re

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as spla

import velmora
from velmora import _ffi, lu
from helpers import (
    BACKWARD_TOL,
    VALUE_DTYPES,
    backward_error,
    decoding_error,
    ffi_error,
    general,
    is_complex,
    op,
    random_values,
    raw,
    tolerance,
    with_transposes,
)
from matrices import COMPLEX_UNSYMMETRIC, SINGULAR, UNSYMMETRIC, coo, helmholtz2d, load, tiers


@pytest.fixture
def lu_capacity():
    """Restore the default LU cache capacity after the test."""
    yield velmora.set_lu_cache_size
    velmora.set_lu_cache_size(32)


def count() -> int:
    return velmora.factorization_count()


def rhs(n: int, *shape: int, seed: int = 0, dtype=np.float64) -> np.ndarray:
    return random_values(dtype, n, *shape, seed=seed)


def matrix(name: str, dtype):
    """The unsymmetric test matrix ``name`` with values of ``dtype``."""
    if name in COMPLEX_UNSYMMETRIC:
        return COMPLEX_UNSYMMETRIC[name]()
    return general(load(name), dtype)


def names(dtype) -> list:
    """The unsymmetric matrices of ``dtype``: every one of the real tier, and
    those that only exist with complex values."""
    return UNSYMMETRIC + (list(COMPLEX_UNSYMMETRIC) if is_complex(dtype) else [])


def cases(rows) -> list:
    """(dtype, ..., name) rows: each row of ``rows`` with every matrix of its dtype."""
    return [pytest.param(*row.values, name, id=f"{row.id}-{name}") for row in rows for name in names(row.values[0])]


jit_solve = jax.jit(lu.solve, static_argnames="trans")
jit_solve_batched = jax.jit(lu.solve_batched, static_argnames="trans")
jit_logdet = jax.jit(lu.logdet, static_argnames="n")
jit_logdet_batched = jax.jit(lu.logdet_batched, static_argnames="n")
jit_factor = jax.jit(lu.factor, static_argnames="n")
jit_solve_factor = jax.jit(lu.solve_factor, static_argnames="trans")
jit_solve_factor_batched = jax.jit(lu.solve_factor_batched, static_argnames="trans")
jit_logdet_factor = jax.jit(lu.logdet_factor)
jit_logdet_factor_batched = jax.jit(lu.logdet_factor_batched)

# A = [[2, 1], [0, 1]]: A x = [2, 3] gives [-0.5, 3], A' x = [2, 3] gives [1, 2].
SMALL = (np.array([0, 0, 1], np.int32), np.array([0, 1, 1], np.int32), np.array([2.0, 1, 1]))
SMALL_B = np.array([2.0, 3.0])
SMALL_X = {False: [-0.5, 3.0], True: [1.0, 2.0]}


# ---------------------------------------------------------------------------
# Solves and log-determinants on the real unsymmetric matrices


@pytest.mark.parametrize("dtype, trans, name", cases(with_transposes()))
def test_solve_matches_scipy(dtype, trans, name):
    A = matrix(name, dtype)
    Ai, Aj, Ax, n = coo(A)
    M = op(A, trans).tocsc()
    for b in (rhs(n, dtype=dtype), rhs(n, 3, dtype=dtype)):
        x = np.asarray(jit_solve(Ai, Aj, Ax, b, trans=trans))
        assert x.shape == b.shape and x.dtype == dtype
        assert backward_error(M, x, b) < BACKWARD_TOL
        x_ref = spla.spsolve(M, b).reshape(b.shape)
        # Forward agreement is limited by the condition (up to ~1e13 here).
        assert np.max(np.abs(x - x_ref)) <= 1e-4 * np.max(np.abs(x_ref))


@pytest.mark.parametrize("dtype, name", cases(VALUE_DTYPES))
def test_logdet_matches_slogdet(dtype, name):
    A = matrix(name, dtype)
    Ai, Aj, Ax, n = coo(A)
    sign, expected = np.linalg.slogdet(A.toarray())
    got = float(jit_logdet(Ai, Aj, Ax, n=n))
    assert got == pytest.approx(expected, rel=tolerance(dtype, 5e5), abs=1e-8)
    # The sign is dropped: -A has the same log|det|.
    assert float(jit_logdet(Ai, Aj, -Ax, n=n)) == pytest.approx(got, rel=tolerance(dtype, 5e3), abs=1e-12)
    if is_complex(dtype):  # complex factors keep the phase of the determinant
        s, ld = jax.jit(lu.slogdet, static_argnames="n")(Ai, Aj, Ax, n=n)
        assert float(ld) == pytest.approx(got, rel=tolerance(dtype, 5e3))
        np.testing.assert_allclose(s, sign, atol=1e-8)


@pytest.mark.parametrize("dtype, trans", with_transposes())
def test_input_order_and_duplicates_do_not_matter(dtype, trans):
    # Split every entry into two duplicates and shuffle them.
    A = matrix("random_permuted", dtype)
    Ai, Aj, Ax, n = coo(A)
    rng = np.random.default_rng(1)
    split = rng.uniform(0.2, 0.8, Ax.size)
    Bi, Bj, Bx = np.r_[Ai, Ai], np.r_[Aj, Aj], np.r_[Ax * split, Ax * (1 - split)]
    p = rng.permutation(Bi.size)
    b = rhs(n, 2, dtype=dtype)
    x = jit_solve(Bi[p], Bj[p], Bx[p], b, trans=trans)
    np.testing.assert_allclose(x, spla.spsolve(op(A, trans).tocsc(), b), rtol=tolerance(dtype, 5e5),
                               atol=tolerance(dtype, 5e3))


def test_one_and_two_dimensional_rhs_agree():
    A = load("convdiff")
    Ai, Aj, Ax, n = coo(A)
    b = rhs(n)
    np.testing.assert_array_equal(jit_solve(Ai, Aj, Ax, b), jit_solve(Ai, Aj, Ax, b[:, None])[:, 0])


@pytest.mark.parametrize("trans_attr, trans", [(0, False), (1, True), (-7, True)])
def test_trans_attribute(trans_attr, trans):
    call = jax.jit(lambda *ops: _ffi.call("lu_solve", _ffi.f64((2,)), *ops, trans=trans_attr))
    np.testing.assert_allclose(call(*SMALL, SMALL_B), SMALL_X[trans], rtol=1e-15)
    np.testing.assert_allclose(jit_solve(*SMALL, SMALL_B, trans=trans), SMALL_X[trans], rtol=1e-15)


@pytest.mark.parametrize(
    "rows, cols, vals, expected",
    [
        ([0, 1], [0, 1], [2.0, 3.0], np.log(6)),
        ([0, 1], [0, 1], [-2.0, 3.0], np.log(6)),
        # duplicates are summed: diag(1.5 + 2.5, 1)
        ([0, 1, 0], [0, 1, 0], [1.5, 1.0, 2.5], np.log(4)),
    ],
)
def test_logdet_small(rows, cols, vals, expected):
    args = (np.array(rows, np.int32), np.array(cols, np.int32), np.array(vals))
    assert float(jit_logdet(*args, n=2)) == pytest.approx(expected, rel=1e-15)
    token = jit_factor(*args, n=2)
    assert float(jit_logdet_factor(token)) == pytest.approx(expected, rel=1e-15)


# ---------------------------------------------------------------------------
# Batches


def batch_of(name: str, batch: int, dtype=np.float64):
    """A matrix and `batch` nonsingular value vectors over its pattern."""
    A = matrix(name, dtype)
    Ai, Aj, Ax, n = coo(A)
    scale = 1.0 + 0.1 * np.arange(batch)[:, None] * np.sin(np.arange(Ax.size))[None, :]
    return A, Ai, Aj, Ax[None, :] * scale, n


@pytest.mark.parametrize("dtype, trans", with_transposes())
@pytest.mark.parametrize("name", tiers(["random_permuted", "zero_diagonal"], ["west0067.mtx", "bfwa62.mtx"]))
def test_batched_equals_per_matrix(dtype, trans, name):
    _, Ai, Aj, Axb, n = batch_of(name, 3, dtype)
    for b in (rhs(3, n, dtype=dtype), rhs(3, n, 2, dtype=dtype)):
        x = jit_solve_batched(Ai, Aj, Axb, b, trans=trans)
        for k in range(3):
            # One call after another, later values reuse the pivot order
            # (an unscaled refactorization), which rounds differently from
            # the batch's fresh factorizations: equal to the last bits only.
            np.testing.assert_allclose(x[k], jit_solve(Ai, Aj, Axb[k], b[k], trans=trans),
                                       rtol=1e-13, atol=1e-13 * np.abs(x[k]).max())
    ld = jit_logdet_batched(Ai, Aj, Axb, n=n)
    np.testing.assert_array_equal(ld, [jit_logdet(Ai, Aj, Axb[k], n=n) for k in range(3)])

    tokens = jax.tree.map(lambda *t: jnp.stack(t), *[jit_factor(Ai, Aj, Axb[k], n=n) for k in range(3)])
    b = rhs(3, n, 2, dtype=dtype)
    x = jit_solve_factor_batched(tokens, b, trans=trans)
    np.testing.assert_array_equal(x, jit_solve_batched(Ai, Aj, Axb, b, trans=trans))
    np.testing.assert_array_equal(jit_logdet_factor_batched(tokens), ld)
    # One shared token serves every entry.
    x = jit_solve_factor_batched(jax.tree.map(lambda t: t[1], tokens), b, trans=trans)
    for k in range(3):
        np.testing.assert_array_equal(x[k], jit_solve(Ai, Aj, Axb[1], b[k], trans=trans))


def test_equal_rows_factorize_once(fresh):
    _, Ai, Aj, Axb, n = batch_of("convdiff", 1)
    Axb = np.repeat(Axb, 4, axis=0)
    before = count()
    jit_solve_batched(Ai, Aj, Axb, rhs(4, n)).block_until_ready()
    assert count() == before + 1


def test_empty_batch_builds_the_pattern(fresh):
    Ai, Aj, Ax = SMALL
    # XLA drops a pure call whose result is empty; the side effect keeps it.
    out = run("lu_logdet_batched", (0,), (Ai, Aj, np.zeros((0, 3))), dict(n=2), True)
    assert out.shape == (0,)
    assert velmora.cache_size() == 1
    out = run("lu_solve_batched", (0, 2), (Ai[::-1], Aj, np.zeros((0, 3)), np.zeros((0, 2))),
              dict(trans=0), True)
    assert out.shape == (0, 2)
    assert velmora.cache_size() == 2


def test_zero_right_hand_sides(fresh):
    # XLA drops a pure call with an empty result; the side effect keeps it,
    # so these calls do reach the handlers.
    Ai, Aj, Ax = SMALL
    token = jit_factor(Ai, Aj, Ax, n=2).token
    for handler, shape, operands in [
        ("lu_solve", (2, 0), (Ai, Aj, Ax, np.zeros((2, 0)))),
        ("lu_solve_batched", (1, 2, 0), (Ai, Aj, Ax[None], np.zeros((1, 2, 0)))),
        ("lu_solve_factor", (2, 0), (token, np.zeros((2, 0)))),
        ("lu_solve_factor_batched", (1, 2, 0), (token, np.zeros((1, 2, 0)))),
    ]:
        assert run(handler, shape, operands, dict(trans=0), True).shape == shape
    assert velmora.cache_size() == 1
    # The token is still checked before the empty solve.
    with pytest.raises(Exception, match=r"invalid factor token \(empty\)"):
        run("lu_solve_factor", (2, 0), (np.zeros(2, np.int64), np.zeros((2, 0))), dict(trans=0),
            True)


# ---------------------------------------------------------------------------
# Pattern cache and numeric ring cache


def test_complex_work_leaves_the_real_cache_alone(fresh):
    R = load("convdiff")
    Ai, Aj, Ax, n = coo(R)
    b = np.arange(1.0, n + 1)
    x_before = run("lu_solve", (n,), (Ai, Aj, Ax, b), dict(trans=0))
    factorizations = count()
    # The same pattern with complex values, then the real values as complex.
    for values in (Ax * (1 + 0.3j), Ax.astype(np.complex128)):
        z = run("complex_lu_solve", (n,), (Ai, Aj, values, b.astype(complex)), dict(trans=0))
        np.testing.assert_allclose(z, spla.spsolve(sp.csc_matrix((values, (Ai, Aj)), shape=(n, n)), b),
                                   rtol=1e-10)
    assert velmora.cache_info()["lu_patterns"] == 1
    assert count() == factorizations + 2
    np.testing.assert_array_equal(run("lu_solve", (n,), (Ai, Aj, Ax, b), dict(trans=0)), x_before)
    assert count() == factorizations + 2, "the real factorization was evicted"


def test_pattern_cache_records(fresh):
    Ai, Aj, Ax = SMALL
    jit_logdet(Ai, Aj, Ax, n=2).block_until_ready()
    assert velmora.cache_size() == 1
    jit_logdet(Ai, Aj, 2 * Ax, n=2).block_until_ready()  # new values, same record
    assert velmora.cache_size() == 1
    jit_logdet(Ai[::-1], Aj[::-1], Ax[::-1], n=2).block_until_ready()  # other order
    assert velmora.cache_size() == 2


def test_other_dimension_is_another_pattern(fresh):
    Ai, Aj, Ax = SMALL
    jit_solve(Ai, Aj, Ax, SMALL_B).block_until_ready()
    with pytest.raises(Exception, match="klu_factor failed"):
        jit_solve(Ai, Aj, Ax, np.ones(3)).block_until_ready()  # row 2 is empty
    assert velmora.cache_size() == 2


def test_repeated_values_hit_the_cache():
    A = load("circuit")
    Ai, Aj, Ax, n = coo(A)
    jit_logdet(Ai, Aj, Ax, n=n).block_until_ready()
    before = count()
    jit_solve(Ai, Aj, Ax, rhs(n)).block_until_ready()
    jit_logdet(Ai, Aj, Ax, n=n).block_until_ready()
    assert count() == before


def lu_sequence(values, Ai, Aj, n):
    """Factorization-count increments of logdet calls over `values`, in turn."""
    steps = []
    for v in values:
        before = count()
        jit_logdet(Ai, Aj, v, n=n).block_until_ready()
        steps.append(count() - before)
    return steps


def four_values():
    A = load("circuit")
    Ai, Aj, Ax, n = coo(A)
    a, b, c, d = (Ax * s for s in (1.0, 2.0, 3.0, 4.0))
    return Ai, Aj, n, a, b, c, d


def test_ring_replacement(fresh, lu_capacity):
    Ai, Aj, n, a, b, c, d = four_values()
    lu_capacity(2)
    # C replaces A, D replaces B; then A misses again and replaces C.
    assert lu_sequence([a, b, c, d], Ai, Aj, n) == [1, 1, 1, 1]
    assert lu_sequence([c, d], Ai, Aj, n) == [0, 0]
    assert lu_sequence([a, d], Ai, Aj, n) == [1, 0]
    assert lu_sequence([c], Ai, Aj, n) == [1]  # C was gone; it now replaces D
    assert lu_sequence([a], Ai, Aj, n) == [0]


@pytest.mark.parametrize("capacity", [1, 0])
def test_capacity_one_refactorizes_alternating_values(fresh, lu_capacity, capacity):
    Ai, Aj, n, a, b, _, _ = four_values()
    lu_capacity(capacity)  # 0 acts as 1
    assert lu_sequence([a, b, a, b, b], Ai, Aj, n) == [1, 1, 1, 1, 0]


def test_lowered_capacity_keeps_existing_entries(fresh, lu_capacity):
    Ai, Aj, n, a, b, c, d = four_values()
    lu_capacity(3)
    assert lu_sequence([a, b, c], Ai, Aj, n) == [1, 1, 1]
    lu_capacity(1)
    # The ring runs over all three entries: D replaces A only.
    assert lu_sequence([d, b, c, a], Ai, Aj, n) == [1, 0, 0, 1]


def test_signed_zero_values_are_different_keys(fresh):
    Ai = np.array([0, 1, 0], np.int32)
    Aj = np.array([0, 1, 1], np.int32)
    plus, minus = np.array([2.0, 3.0, 0.0]), np.array([2.0, 3.0, -0.0])
    assert lu_sequence([plus, minus, plus, minus], Ai, Aj, 2) == [1, 1, 0, 0]


# ---------------------------------------------------------------------------
# Factor tokens


def test_tokens_across_jitted_functions():
    A = load("circuit")
    Ai, Aj, Ax, n = coo(A)

    @jax.jit
    def make(Ai, Aj, Ax):
        return lu.factor(Ai, Aj, Ax, n)

    @jax.jit
    def use(token, b):
        return lu.solve_factor(token, b), lu.solve_factor(token, b, trans=True), lu.logdet_factor(token)

    before = count()
    f1, f2 = make(Ai, Aj, Ax), make(Ai, Aj, Ax)
    t1, t2 = f1.token, f2.token
    assert count() - before <= 1  # the second call is served by the LU cache
    assert int(t2[0]) == int(t1[0]) + 1 and int(t1[1]) == int(t2[1]) == 0
    b = rhs(n, 2)
    x, xt, ld = use(f1, b)
    assert backward_error(A, x, b) < BACKWARD_TOL
    assert backward_error(A.T.tocsc(), xt, b) < BACKWARD_TOL
    assert float(ld) == pytest.approx(float(jit_logdet(Ai, Aj, Ax, n=n)), rel=1e-15)
    np.testing.assert_array_equal(use(f2, b)[0], x)
    # The handler reads the slot only and takes any int64 array of two elements.
    plain = jax.jit(lambda f, b: lu.solve_factor(f, b, refine=False))(f1, b)
    for other in (jnp.array([t1[0], 9]), t1.reshape(1, 2), t1.reshape(2, 1)):
        np.testing.assert_array_equal(run("lu_solve_factor", b.shape, (other, b), dict(trans=0)), plain)


@pytest.mark.parametrize("trans", [False, True])
def test_token_small_transpose(trans):
    token = jit_factor(*SMALL, n=2)
    np.testing.assert_allclose(jit_solve_factor(token, SMALL_B, trans=trans), SMALL_X[trans])


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_batched_tokens_of_different_matrices(dtype):
    # Each entry of a batch may name a factor of another matrix of the order.
    A1, A2 = matrix("circuit", dtype), matrix("convdiff", dtype)
    n = A1.shape[0]
    assert A2.shape[0] == n
    t1, t2 = (jit_factor(*coo(A)[:3], n=n) for A in (A1, A2))
    tokens = jax.tree.map(lambda *t: jnp.stack(t), t1, t2)
    B = rhs(2, n, 2, dtype=dtype)
    for trans in ("N", "T") + (("H",) if is_complex(dtype) else ()):
        X = jit_solve_factor_batched(tokens, B, trans=trans)
        for k, A in enumerate((A1, A2)):
            assert backward_error(op(A, trans).tocsc(), X[k], B[k]) < BACKWARD_TOL
    want = [np.linalg.slogdet(A.toarray())[1] for A in (A1, A2)]
    np.testing.assert_allclose(jit_logdet_factor_batched(tokens), want, rtol=tolerance(dtype, 5e3))


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_clear_cache_makes_tokens_stale(dtype):
    A = matrix("convdiff", dtype)
    Ai, Aj, Ax, n = coo(A)
    token = jit_factor(Ai, Aj, Ax, n=n)
    velmora.clear_cache()
    with pytest.raises(Exception, match=r"velmora\(klu\): stale factor token \(slot cleared\)"):
        jit_solve_factor(token, rhs(n, dtype=dtype)).block_until_ready()


def test_complex_tokens_refused_by_the_real_handlers():
    Ai, Aj, Ax = *CZ, AZ
    token = run("complex_lu_factor", (2,), (Ai, Aj, Ax), dict(n=9))
    with ffi_error("INVALID_ARGUMENT", "velmora(klu): stale factor token (slot cleared)"):
        run("lu_solve_factor", (9,), (token, BZ.real), dict(trans=0))
    # The complex solve checks b's rows as the real one does.
    with ffi_error("INVALID_ARGUMENT", "velmora(klu): b must have as many rows as the factored matrix"):
        run("complex_lu_solve_factor", (4,), (token, BZ[:4]), dict(trans=0))


def test_token_numbering_survives_clear_cache():
    Ai, Aj, Ax = SMALL
    first = jit_factor(Ai, Aj, Ax, n=2)
    velmora.clear_cache()
    with pytest.raises(Exception, match=r"stale factor token \(slot cleared\)"):
        jit_logdet_factor(first).block_until_ready()
    second = jit_factor(Ai, Aj, Ax, n=2)
    assert int(second.token[0]) == int(first.token[0]) + 1


def test_held_factor_survives_cache_replacement(fresh, lu_capacity):
    A = load("zero_diagonal")
    Ai, Aj, Ax, n = coo(A)
    lu_capacity(1)
    token = jit_factor(Ai, Aj, Ax, n=n)
    b = rhs(n)
    x_before = np.asarray(jit_solve_factor(token, b))
    # Other values replace the only cache entry of the pattern.
    before = count()
    jit_solve(Ai, Aj, 2.0 * Ax, b).block_until_ready()
    jit_solve(Ai, Aj, Ax, b).block_until_ready()
    assert count() == before + 2
    np.testing.assert_array_equal(jit_solve_factor(token, b), x_before)
    assert backward_error(A, x_before, b) < BACKWARD_TOL


def test_held_factor_keeps_its_pattern_after_clear_cache(fresh):
    # A token taken before clear_cache is refused afterwards, but a factor
    # issued after it for the same coordinates is a new, working one.
    A = load("zero_diagonal")
    Ai, Aj, Ax, n = coo(A)
    old = jit_factor(Ai, Aj, Ax, n=n)
    velmora.clear_cache()
    assert velmora.cache_size() == 0
    new = jit_factor(Ai, Aj, Ax, n=n)
    b = rhs(n)
    np.testing.assert_allclose(jit_solve_factor(new, b), spla.spsolve(A, b), rtol=1e-12)
    with pytest.raises(Exception, match="stale factor token"):
        jit_solve_factor(old, b).block_until_ready()


def test_failed_factor_issues_no_token():
    Ai, Aj, Ax = SMALL
    t1 = jit_factor(Ai, Aj, Ax, n=2)
    with pytest.raises(Exception, match="klu_factor failed"):
        jax.block_until_ready(jit_factor(Ai, Aj, np.array([1.0, 1.0, 0.0]), n=2))
    t2 = jit_factor(Ai, Aj, Ax, n=2)
    assert int(t2.token[0]) == int(t1.token[0]) + 1


# ---------------------------------------------------------------------------
# Failures: (handler, results, operands, attributes) -> kind and exact message

I = lambda *v: np.array(v, np.int32)  # noqa: E731
L = lambda *v: np.array(v, np.int64)  # noqa: E731
F = lambda *v: np.array(v, np.float64)  # noqa: E731

SAME3 = "velmora(klu): Ai, Aj, Ax must have the same length"
SAME2 = "velmora(klu): Ai, Aj must have the same length"
RANGE3 = "velmora(klu): COO index out of range for matrix dimension 3"
SINGULAR_PAIR = "velmora(klu): klu_factor failed (status 1; matrix may be singular)"
A3 = (I(0, 1, 2), I(0, 1, 2), F(1, 2, 3))
A3_BAD = (I(0, 3, 2), I(0, 1, 2), F(1, 2, 3))
A3_NEG = (I(0, 1, 2), I(0, -1, 2), F(1, 2, 3))
# [[1, 2], [2, 4]]
PAIR = (I(0, 0, 1, 1), I(0, 1, 0, 1), F(1, 2, 2, 4))

# A complex symmetric 9 x 9 matrix, and the same with its column 4 zero.
CZ = coo(helmholtz2d(3))[:2]
AZ = coo(helmholtz2d(3))[2]
BZ = random_values(np.complex128, 9)
SINGULAR_Z = np.where(CZ[1] == 4, 0.0, AZ)
SINGULAR_Z_MESSAGE = re.compile(r"velmora\(klu\): klu_z_factor failed \(status \d+; matrix may be singular\)")

FAILURES = [
    # direct handlers
    ("lu_solve", (3, 1, 1), (*A3, np.zeros((3, 1, 1))), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): b must be 1D or 2D"),
    ("lu_solve", (), (*A3, np.zeros(())), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): b must be 1D or 2D"),
    ("lu_solve", (3,), (I(0, 1), I(0, 1, 2), F(1, 2, 3), np.ones(3)), dict(trans=0),
     "INVALID_ARGUMENT", SAME3),
    ("lu_solve", (3,), (*A3_BAD, np.ones(3)), dict(trans=0), "INVALID_ARGUMENT", RANGE3),
    ("lu_solve", (3,), (*A3_NEG, np.ones(3)), dict(trans=0), "INVALID_ARGUMENT", RANGE3),
    ("lu_solve", (2,), (*PAIR, np.ones(2)), dict(trans=0), "INTERNAL", SINGULAR_PAIR),
    ("lu_solve", (2,), (*A3, np.ones(3)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): result x must have the shape of b"),
    ("lu_solve_batched", (3,), (*A3[:2], np.ones((1, 3)), np.ones(3)), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): batched b must be 2D or 3D"),
    ("lu_solve_batched", (1, 3), (*A3[:2], np.ones((2, 3)), np.ones((1, 3))), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): batched Ax must have shape (batch, nnz) matching b"),
    ("lu_solve_batched", (1, 3), (*A3[:2], np.ones(3), np.ones((1, 3))), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): batched Ax must have shape (batch, nnz) matching b"),
    ("lu_solve_batched", (1, 3), (A3[0], I(0, 1), np.ones((1, 3)), np.ones((1, 3))),
     dict(trans=0), "INVALID_ARGUMENT", SAME2),
    ("lu_solve_batched", (1, 3), (*A3_BAD[:2], np.ones((1, 3)), np.ones((1, 3))), dict(trans=0),
     "INVALID_ARGUMENT", RANGE3),
    ("lu_solve_batched", (2, 2), (*PAIR[:2], np.stack([F(1, 0, 0, 1), PAIR[2]]), np.ones((2, 2))),
     dict(trans=0), "INTERNAL", SINGULAR_PAIR),
    ("lu_solve_batched", (1, 2), (*A3[:2], np.ones((1, 3)), np.ones((1, 3))), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): result x must have the shape of b"),
    ("lu_logdet", (1,), (*A3[:2], F(1, 2)), dict(n=3), "INVALID_ARGUMENT", SAME3),
    ("lu_logdet", (1,), A3_BAD, dict(n=3), "INVALID_ARGUMENT", RANGE3),
    ("lu_logdet", (1,), PAIR, dict(n=2), "INTERNAL", SINGULAR_PAIR),
    ("lu_logdet", (1,), (I(0, 1), I(0, 1), F(np.inf, 1)), dict(n=2), "INTERNAL",
     "velmora(klu): matrix is singular"),
    ("lu_logdet", (0,), A3, dict(n=3), "INVALID_ARGUMENT",
     "velmora(klu): result logdet must hold one element"),
    ("lu_logdet", (1,), (I(), I(), F()), dict(n=0), "INVALID_ARGUMENT",
     "velmora(klu): klu_analyze failed (status -3)"),
    ("lu_logdet_batched", (3,), A3, dict(n=3), "INVALID_ARGUMENT",
     "velmora(klu): batched Ax must have shape (batch, nnz)"),
    ("lu_logdet_batched", (1,), (A3[0], I(0, 1), np.ones((1, 3))), dict(n=3),
     "INVALID_ARGUMENT", SAME2),
    ("lu_logdet_batched", (1,), (*A3_NEG[:2], np.ones((1, 3))), dict(n=3), "INVALID_ARGUMENT",
     RANGE3),
    ("lu_logdet_batched", (2,), (*PAIR[:2], np.stack([F(1, 0, 0, 1), PAIR[2]])), dict(n=2),
     "INTERNAL", SINGULAR_PAIR),
    ("lu_logdet_batched", (2,), (I(0, 1), I(0, 1), F((1, 1), (np.nan, 1))), dict(n=2),
     "INTERNAL", "velmora(klu): matrix is singular"),
    ("lu_logdet_batched", (1,), (*A3[:2], np.ones((2, 3))), dict(n=3), "INVALID_ARGUMENT",
     "velmora(klu): result logdet must hold batch elements"),
    # dimensions KLU cannot take; a negative n with entries keeps the range message
    ("lu_logdet", (1,), (I(), I(), F()), dict(n=-1), "INVALID_ARGUMENT",
     "velmora(klu): matrix dimension -1 is outside 0 to 2147483647"),
    ("lu_logdet", (1,), (I(0), I(0), F(1)), dict(n=2**31), "INVALID_ARGUMENT",
     "velmora(klu): matrix dimension 2147483648 is outside 0 to 2147483647"),
    ("lu_factor", (2,), (I(0), I(0), F(1)), dict(n=-1), "INVALID_ARGUMENT",
     "velmora(klu): COO index out of range for matrix dimension -1"),
    # token handlers
    ("lu_factor", (2,), (*A3[:2], F(1)), dict(n=3), "INVALID_ARGUMENT", SAME3),
    ("lu_factor", (2,), A3_BAD, dict(n=3), "INVALID_ARGUMENT", RANGE3),
    ("lu_factor", (2,), PAIR, dict(n=2), "INTERNAL", SINGULAR_PAIR),
    ("lu_factor", (1,), A3, dict(n=3), "INVALID_ARGUMENT",
     "velmora(klu): result token must hold two int64 values"),
    ("lu_solve_factor", (1, 1, 1), (L(0, 0), np.ones((1, 1, 1))), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): b must be 1D or 2D"),
    ("lu_solve_factor", (2,), (L(1, 0, 0), np.ones(2)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): factor token must be int64[2]"),
    ("lu_solve_factor", (2,), (np.int64(1), np.ones(2)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): factor token must be int64[2]"),
    ("lu_solve_factor", (2,), (L(0, 0), np.ones(2)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): invalid factor token (empty)"),
    ("lu_solve_factor", (2,), (L(0, 5), np.ones(2)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): invalid factor token (empty)"),
    ("lu_solve_factor", (2,), (L(-1, 0), np.ones(2)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): stale factor token (slot cleared)"),
    ("lu_solve_factor", (2,), (L(2**62, 0), np.ones(2)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): stale factor token (slot cleared)"),
    ("lu_solve_factor", (1,), (L(0, 0), np.ones(2)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): result x must have the shape of b"),
    ("lu_solve_factor_batched", (2,), (L(0, 0), np.ones(2)), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): batched b must be 2D or 3D"),
    ("lu_solve_factor_batched", (1, 2), (np.zeros((2, 2), np.int64), np.ones((1, 2))),
     dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): token must be int64[2] or (batch, 2) matching b"),
    ("lu_solve_factor_batched", (1, 2), (L(0, 0, 0), np.ones((1, 2))), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): token must be int64[2] or (batch, 2) matching b"),
    ("lu_solve_factor_batched", (1, 2), (np.zeros((1, 2, 1), np.int64), np.ones((1, 2))),
     dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): token must be int64[2] or (batch, 2) matching b"),
    ("lu_solve_factor_batched", (1, 2), (L(0, 0), np.ones((1, 2))), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): invalid factor token (empty)"),
    ("lu_solve_factor_batched", (1, 2), (L(-3, 0).reshape(1, 2), np.ones((1, 2))), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): stale factor token (slot cleared)"),
    ("lu_solve_factor_batched", (1, 1), (L(0, 0), np.ones((1, 2))), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): result x must have the shape of b"),
    ("lu_logdet_factor", (1,), (L(0, 0, 0),), {}, "INVALID_ARGUMENT",
     "velmora(klu): factor token must be int64[2]"),
    ("lu_logdet_factor", (1,), (L(0, 0),), {}, "INVALID_ARGUMENT",
     "velmora(klu): invalid factor token (empty)"),
    ("lu_logdet_factor", (1,), (L(-1, 0),), {}, "INVALID_ARGUMENT",
     "velmora(klu): stale factor token (slot cleared)"),
    ("lu_logdet_factor", (0,), (L(0, 0),), {}, "INVALID_ARGUMENT",
     "velmora(klu): result logdet must hold one element"),
    ("lu_logdet_factor_batched", (1,), (L(0, 0),), {}, "INVALID_ARGUMENT",
     "velmora(klu): batched token must be (batch, 2)"),
    ("lu_logdet_factor_batched", (1,), (np.zeros((1, 3), np.int64),), {}, "INVALID_ARGUMENT",
     "velmora(klu): batched token must be (batch, 2)"),
    ("lu_logdet_factor_batched", (1,), (np.zeros((1, 2), np.int64),), {}, "INVALID_ARGUMENT",
     "velmora(klu): invalid factor token (empty)"),
    ("lu_logdet_factor_batched", (1,), (L(-1, 0).reshape(1, 2),), {}, "INVALID_ARGUMENT",
     "velmora(klu): stale factor token (slot cleared)"),
    ("lu_logdet_factor_batched", (1,), (np.zeros((2, 2), np.int64),), {}, "INVALID_ARGUMENT",
     "velmora(klu): result logdet must hold batch elements"),
    # complex values: a log-determinant comes with the phase of the determinant as a second result
    ("complex_lu_solve", (9,), (*CZ, SINGULAR_Z, BZ), dict(trans=0), "INTERNAL", SINGULAR_Z_MESSAGE),
    ("complex_lu_logdet", ((1,), (1,)), (*CZ, SINGULAR_Z), dict(n=9), "INTERNAL", SINGULAR_Z_MESSAGE),
    ("complex_lu_solve", (9,), (*CZ, AZ, BZ), dict(trans=3), "INVALID_ARGUMENT",
     "velmora(klu): trans must be 0 (A), 1 (transpose) or 2 (conjugate transpose)"),
    ("complex_lu_solve", (9,), (*CZ, AZ[:-1], BZ), dict(trans=0), "INVALID_ARGUMENT", SAME3),
    ("complex_lu_solve", (9, 1, 1), (*CZ, AZ, BZ[:, None, None]), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): b must be 1D or 2D"),
    ("complex_lu_solve", (5,), (*CZ, AZ, BZ[:5]), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): COO index out of range for matrix dimension 5"),
    ("complex_lu_solve_batched", (2, 9), (*CZ, np.stack([AZ] * 3), np.stack([BZ, BZ])), dict(trans=0),
     "INVALID_ARGUMENT", "velmora(klu): batched Ax must have shape (batch, nnz) matching b"),
    ("complex_lu_logdet", ((1,), (0,)), (*CZ, AZ), dict(n=9), "INVALID_ARGUMENT",
     "velmora(klu): results logdet and sign must hold one element each"),
    ("complex_lu_solve_factor", (9,), (L(0, 0), BZ), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): invalid factor token (empty)"),
    ("complex_lu_solve_factor", (9,), (L(3, 0), BZ), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): factor token names a real factorization, not a complex one"),
    ("complex_lu_solve_factor", (9,), (L(3), BZ), dict(trans=0), "INVALID_ARGUMENT",
     "velmora(klu): factor token must be int64[2]"),
    ("complex_lu_logdet_factor_batched", ((2,), (2,)), (np.zeros((2, 3), np.int64),), {}, "INVALID_ARGUMENT",
     "velmora(klu): batched token must be (batch, 2)"),
    ("complex_lu_logdet_factor_batched", ((2,), (1,)), (np.zeros((2, 2), np.int64),), {}, "INVALID_ARGUMENT",
     "velmora(klu): results logdet and sign must hold batch elements each"),
    ("complex_lu_logdet_factor_batched", ((1,), (1,)), (np.array([[3, 0]]),), {}, "INVALID_ARGUMENT",
     "velmora(klu): factor token names a real factorization, not a complex one"),
]


def run(handler, result_shape, operands, attrs, has_side_effect=True):
    """One jitted call of `handler` with the result of `result_shape`: a
    token, x of the handler's value type, or a log-determinant (with the
    sign's shape second, for complex values)."""
    values = jnp.complex128 if handler.startswith("complex_") else jnp.float64
    if handler.endswith("lu_factor"):
        results = jax.ShapeDtypeStruct(result_shape, jnp.int64)
    elif "logdet" in handler and values == jnp.complex128:
        results = (jax.ShapeDtypeStruct(result_shape[0], jnp.float64), jax.ShapeDtypeStruct(result_shape[1], values))
    else:
        results = jax.ShapeDtypeStruct(result_shape, jnp.float64 if "logdet" in handler else values)
    return raw(handler, results, *operands, has_side_effect=has_side_effect, **attrs)


@pytest.mark.parametrize("handler, shape, operands, attrs, kind, message", FAILURES)
def test_failure_messages(handler, shape, operands, attrs, kind, message):
    before = velmora.cache_size()
    with ffi_error(kind, message):
        run(handler, shape, operands, attrs)
    # Only a successful analysis is cached.
    if kind == "INVALID_ARGUMENT":
        assert velmora.cache_size() == before


@pytest.mark.parametrize("name", SINGULAR)
@pytest.mark.parametrize("handler", ["lu_solve", "lu_logdet", "lu_factor"])
def test_singular_files(name, handler):
    Ai, Aj, Ax, n = coo(load(name))
    operands = (Ai, Aj, Ax, np.ones(n)) if handler == "lu_solve" else (Ai, Aj, Ax)
    attrs = dict(trans=0) if handler == "lu_solve" else dict(n=n)
    shape = {"lu_solve": (n,), "lu_logdet": (1,), "lu_factor": (2,)}[handler]
    with ffi_error("INTERNAL", re.compile(r"velmora\(klu\): klu_factor failed \(status \d+; matrix may be singular\)")):
        run(handler, shape, operands, attrs, has_side_effect=False)


def test_zero_column_caches_no_factorization(fresh):
    # Column 1 is empty: the factorization fails, and fails again (no entry cached).
    Ai, Aj, Ax = I(0, 1), I(0, 0), F(1.0, 1.0)
    before = count()
    for _ in range(2):
        with ffi_error("INTERNAL", "velmora(klu): klu_factor failed (status 1; matrix may be singular)"):
            run("lu_logdet", (1,), (Ai, Aj, Ax), dict(n=2))
    assert count() == before
    assert velmora.cache_size() == 1  # the pattern itself was analysed


ROWS = "velmora(klu): b must have as many rows as the factored matrix"


@pytest.mark.parametrize(
    "handler, b, shared, message",
    [
        ("lu_solve_factor", np.ones(2), False, ROWS),
        ("lu_solve_factor", F(1, 2, 3, 7), False, ROWS),  # once: 3 rows solved, 7 passed through
        ("lu_solve_factor", np.ones((4, 2)), False, ROWS),
        ("lu_solve_factor", np.ones((2, 0)), False, ROWS),  # no columns, still the wrong order
        ("lu_solve_factor_batched", np.ones((2, 4)), True, ROWS),
        ("lu_solve_factor_batched", np.ones((2, 2, 1)), False, ROWS),
        # The earlier checks keep their place: rank, token shape, token lookup.
        ("lu_solve_factor", np.ones((4, 1, 1)), False, "velmora(klu): b must be 1D or 2D"),
        ("lu_solve_factor_batched", np.ones((3, 4)), False,
         "velmora(klu): token must be int64[2] or (batch, 2) matching b"),
    ],
    ids=["fewer", "more", "more-2d", "no-columns", "batched-shared", "batched-per-entry",
         "rank-first", "token-shape-first"],
)
def test_solve_factor_refuses_other_row_counts(handler, b, shared, message):
    token = np.asarray(jit_factor(*A3, n=3).token)
    batched = handler.endswith("batched")
    if batched and not shared:
        token = np.stack([token, token])
    attrs = dict(trans=0)
    # A side effect keeps XLA from dropping a call whose result is empty.
    with ffi_error("INVALID_ARGUMENT", message):
        run(handler, b.shape, (token, b), attrs, True)
    # A stale token is still reported as such, whatever b's rows.
    if message == ROWS:
        stale = np.zeros_like(token)
        with ffi_error("INVALID_ARGUMENT", "velmora(klu): invalid factor token (empty)"):
            run(handler, b.shape, (stale, b), attrs, True)


def test_empty_batch_resolves_no_token():
    out = run("lu_solve_factor_batched", (0, 2), (L(0, 0), np.ones((0, 2))), dict(trans=0), True)
    assert out.shape == (0, 2)
    out = run("lu_logdet_factor_batched", (0,), (np.zeros((0, 2), np.int64),), {}, True)
    assert out.shape == (0,)


# ---------------------------------------------------------------------------
# Calls refused by the binding before any body runs


F2 = jax.ShapeDtypeStruct((2,), jnp.float64)


@pytest.mark.parametrize(
    "handler, results, operands, attrs",
    [
        ("lu_solve", F2, (L(0, 1), I(0, 1), F(1, 1), F(1, 1)), dict(trans=np.int64(0))),
        ("lu_solve", F2, (*SMALL, SMALL_B), dict(trans=np.int32(0))),
        ("lu_solve", F2, (*SMALL, SMALL_B), dict(mode=np.int64(0))),
        ("lu_solve", F2, (*SMALL, SMALL_B), {}),
        ("lu_solve", F2, (*SMALL, SMALL_B), dict(trans=np.int64(0), n=np.int64(2))),
        ("lu_logdet", F2, SMALL, dict(n=np.array([2, 2], np.int64))),
        ("lu_solve_factor", F2, (I(1, 0), SMALL_B), dict(trans=np.int64(0))),
        ("lu_logdet_factor", F2, (I(1, 0),), {}),
    ],
    ids=["Ai-int64", "attr-int32", "attr-name", "attr-missing", "attr-extra", "attr-array",
         "token-int32", "token-int32-logdet"],
)
def test_decoding_failures(handler, results, operands, attrs):
    with decoding_error():
        raw(handler, results, *operands, has_side_effect=False, **attrs)


def test_token_only_handlers_ignore_extra_attributes():
    token = jit_factor(*SMALL, n=2).token
    out = raw("lu_logdet_factor", jax.ShapeDtypeStruct((1,), jnp.float64), token, extra=np.int64(3))
    assert float(out[0]) == pytest.approx(np.log(2))
