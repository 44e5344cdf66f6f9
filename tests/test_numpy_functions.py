"""The eager NumPy functions solve_np, logdet_np and selinv_np: results
against dense NumPy on the SPD test matrices, every solve mode by its dense
meaning, argument checks, failures, and what they leave in the caches."""

import math

import numpy as np
import pytest

import velmora
import velmora_cpp
from cholesky_cases import (
    DISTINCT_SPD,
    EPS,
    NOT_PD,
    SPD,
    TWO_BY_TWO,
    assert_close_to,
    assert_logdet,
    assert_solves,
    case,
    counts_change,
    engine_unchanged,
    factor_kind,  # noqa: F401  (fixture)
    indefinite,
    small,
)
from matrices import SINGULAR, coo, load

# The native module's own contract is tested here; the package's wrappers
# (which also refuse lossy index conversions) are tested at the end.
solve_np, logdet_np, selinv_np = velmora_cpp.solve_np, velmora_cpp.logdet_np, velmora_cpp.selinv_np


def solve(c, b, mode):
    return solve_np(c.Ai, c.Aj, c.Ax, np.ascontiguousarray(b), mode)


# --- the 2 x 2 matrix [[4, 2], [2, 3]] ---------------------------------------

FOUR_ENTRIES = small([0, 0, 1, 1], [0, 1, 0, 1], [4.0, 2.0, 2.0, 3.0])


@pytest.mark.parametrize("coords", [TWO_BY_TWO, FOUR_ENTRIES], ids=["upper", "both"])
def test_two_by_two(coords, fresh):
    # The entry (1, 0) lies below the diagonal and is ignored.
    np.testing.assert_allclose(solve_np(*coords, np.array([2.0, 1.0]), 0), [0.5, 0.0], atol=1e-15)
    assert logdet_np(*coords, 2) == pytest.approx(math.log(8.0), rel=1e-15)


def test_two_by_two_selected_inverse(fresh):
    out = selinv_np(*FOUR_ENTRIES, 2)
    np.testing.assert_allclose(out, [0.375, -0.25, -0.25, 0.5], rtol=1e-15)


@pytest.mark.parametrize("shape", [(2,), (2, 1), (2, 3), (2, 0)])
def test_result_has_the_shape_of_b(shape, fresh):
    b = np.arange(math.prod(shape), dtype=np.float64).reshape(shape) + 1.0
    x = solve_np(*TWO_BY_TWO, b, 0)
    assert x.shape == shape and x.dtype == np.float64 and x.flags.c_contiguous
    np.testing.assert_allclose(np.array([[4.0, 2.0], [2.0, 3.0]]) @ x.reshape(2, -1), b.reshape(2, -1))


def test_results_are_new_arrays(fresh):
    b = np.array([2.0, 1.0])
    first, second = solve_np(*TWO_BY_TWO, b, 0), solve_np(*TWO_BY_TWO, b, 0)
    assert not np.shares_memory(first, second) and not np.shares_memory(first, b)
    first[:] = 0.0  # the caller owns the result
    np.testing.assert_array_equal(second, solve_np(*TWO_BY_TWO, b, 0))
    np.testing.assert_array_equal(b, [2.0, 1.0])


def test_below_diagonal_entry_without_mirror_gets_zero(fresh):
    # diag(4, 3) plus an ignored entry at (1, 0).
    out = selinv_np(*small([0, 1, 1], [0, 1, 0], [4.0, 3.0, 9.0]), 2)
    np.testing.assert_allclose(out, [0.25, 1.0 / 3.0, 0.0], rtol=1e-15)


# --- every solve mode by its dense meaning -------------------------------------


@pytest.mark.parametrize("name", SPD)
def test_mode_0_solves(name, factor_kind):
    c = case(name)
    b = c.rhs(3)
    x = solve(c, b, 0)
    assert_solves(c.dense, x, b)
    assert_close_to(x, np.linalg.solve(c.dense, b), c.cond)
    # One column at a time gives the same numbers; (n, 1) and (n) agree exactly.
    for j in range(3):
        single = solve(c, b[:, j], 0)
        np.testing.assert_array_equal(single, solve(c, b[:, j : j + 1], 0)[:, 0])
        assert_close_to(single, x[:, j], c.cond, factor=16)


@pytest.mark.parametrize("name", SPD)
def test_factor_modes(name, factor_kind):
    # A = P' L L' P (D = I for these LL' factors). Mode 7 applied to I gives
    # P, mode 4 gives L^-1; together they must reproduce A.
    c = case(name)
    identity = np.eye(c.n)
    P = solve(c, identity, 7)
    assert np.array_equal(np.sort(P, axis=0), np.sort(identity, axis=0))  # a permutation
    np.testing.assert_array_equal(solve(c, P, 8), identity)
    Linv = solve(c, identity, 4)
    assert np.array_equal(np.tril(Linv), Linv)
    Lt_inv = solve(c, identity, 5)
    np.testing.assert_allclose(Lt_inv, Linv.T, rtol=1e-12, atol=1e-12 * np.abs(Linv).max())
    reproduced = Linv @ P @ c.dense @ P.T @ Linv.T
    np.testing.assert_allclose(reproduced, identity, rtol=0, atol=64 * EPS * c.n * np.sqrt(c.cond))

    b = c.rhs(2, seed=1)
    np.testing.assert_array_equal(solve(c, solve(c, b, 7), 8), b)
    np.testing.assert_array_equal(solve(c, b, 6), b)
    np.testing.assert_array_equal(solve(c, b, 2), solve(c, b, 4))
    np.testing.assert_array_equal(solve(c, b, 3), solve(c, b, 5))
    np.testing.assert_array_equal(solve(c, solve(c, b, 4), 5), solve(c, b, 1))
    np.testing.assert_array_equal(solve(c, solve(c, solve(c, b, 7), 1), 8), solve(c, b, 0))


@pytest.mark.parametrize("name", SPD)
def test_logdet(name, factor_kind):
    c = case(name)
    assert_logdet(logdet_np(c.Ai, c.Aj, c.Ax, c.n), c.dense, c.cond)


@pytest.mark.parametrize("name", DISTINCT_SPD)
def test_selected_inverse_at_every_coordinate(name, factor_kind):
    c = case(name)
    # Both triangles, plus every diagonal entry split into two halves: the
    # matrix is unchanged and each duplicate receives the same value.
    diag = np.flatnonzero(c.Ai == c.Aj)
    Ai = np.concatenate([c.Ai, c.Ai[diag]])
    Aj = np.concatenate([c.Aj, c.Aj[diag]])
    Ax = c.Ax.copy()
    Ax[diag] /= 2.0
    Ax = np.concatenate([Ax, Ax[diag]])
    out = selinv_np(Ai, Aj, Ax, c.n)
    assert out.shape == (Ai.size,)
    assert_close_to(out, np.linalg.inv(c.dense)[Ai, Aj], c.cond)
    np.testing.assert_array_equal(out[c.nnz :], out[diag])
    # (i, j) and (j, i) map to one stored entry.
    value = {(i, j): v for i, j, v in zip(Ai, Aj, out)}
    assert all(value[(j, i)] == v for (i, j), v in value.items())


# --- argument checks ---------------------------------------------------------------

LENGTHS = "velmora: Ai, Aj, Ax must be 1D with the same length"
Ai2, Aj2, Ax2 = TWO_BY_TWO
B2 = np.array([2.0, 1.0])

CALLS = {
    "solve_np": lambda Ai, Aj, Ax: solve_np(Ai, Aj, Ax, B2, 0),
    "logdet_np": lambda Ai, Aj, Ax: logdet_np(Ai, Aj, Ax, 2),
    "selinv_np": lambda Ai, Aj, Ax: selinv_np(Ai, Aj, Ax, 2),
}


@pytest.mark.parametrize("function", CALLS)
@pytest.mark.parametrize(
    "Ai, Aj, Ax",
    [
        (Ai2, Aj2[:2], Ax2),
        (Ai2, Aj2, Ax2[:2]),
        (Ai2, Aj2, Ax2.reshape(3, 1)),
        (Ai2, Aj2, np.float64(1.0).reshape(())),
    ],
    ids=["Aj short", "Ax short", "Ax 2-D", "Ax 0-D"],
)
def test_coordinate_check(function, Ai, Aj, Ax, fresh):
    with engine_unchanged(), pytest.raises(RuntimeError, match=f"^{LENGTHS}$"):
        CALLS[function](Ai, Aj, Ax)


@pytest.mark.parametrize(
    "args, message",
    [
        ((Ai2, Aj2, Ax2, np.zeros((2, 2, 1)), 0), "velmora: b must be 1D or 2D"),
        ((Ai2, Aj2, Ax2, np.float64(1.0).reshape(()), 0), "velmora: b must be 1D or 2D"),
        ((Ai2, Aj2, Ax2, B2, 9), "velmora: invalid solve mode"),
        ((Ai2, Aj2, Ax2, B2, -1), "velmora: invalid solve mode"),
        ((Ai2, Aj2, Ax2, B2, -(2**63)), "velmora: invalid solve mode"),
        # The checks run in this order: lengths, then b, then the mode.
        ((Ai2, Aj2[:1], Ax2, np.zeros((2, 2, 1)), 9), LENGTHS),
        ((Ai2, Aj2, Ax2, np.zeros((2, 2, 1)), 9), "velmora: b must be 1D or 2D"),
    ],
)
def test_solve_checks(args, message, fresh):
    with engine_unchanged(), pytest.raises(RuntimeError, match=f"^{message}$"):
        solve_np(*args)


@pytest.mark.parametrize(
    "call",
    [
        lambda: solve_np([0, 0, 1], Aj2, Ax2, B2, 0),  # not an array
        lambda: solve_np(Ai2.reshape(3, 1), Aj2, Ax2, B2, 0),  # Ai must be 1-D
        lambda: solve_np(Ai2, Aj2, Ax2, "b", 0),
        lambda: solve_np(Ai2, Aj2, Ax2, B2, 2**63),  # mode is a signed 64-bit integer
        lambda: solve_np(Ai2, Aj2, Ax2, B2, 0.0),
        lambda: logdet_np(Ai2, Aj2, Ax2, None),
        lambda: selinv_np(Ai2, Aj2, Ax2, 2, 0),
    ],
)
def test_argument_types(call, fresh):
    with engine_unchanged(), pytest.raises(TypeError):
        call()


# --- failures in the engine ---------------------------------------------------


@pytest.mark.parametrize("function", CALLS)
@pytest.mark.parametrize(
    "Ai, Aj",
    [([0, 0, 2], [0, 1, 1]), ([0, 0, 1], [0, 2, 1]), ([0, 1, 1], [0, -1, 1])],
    ids=["row equal to n", "column equal to n", "negative column of an ignored entry"],
)
def test_index_out_of_range(function, Ai, Aj, fresh):
    Ai, Aj, Ax = small(Ai, Aj, [4.0, 2.0, 3.0])
    with engine_unchanged(), pytest.raises(
        RuntimeError, match="^velmora: COO index out of range for matrix dimension 2$"
    ):
        CALLS[function](Ai, Aj, Ax)


def test_out_of_range_message_names_n(fresh):
    Ai, Aj, Ax = small([0, 4], [0, 4], [1.0, 1.0])
    with pytest.raises(RuntimeError, match="^velmora: COO index out of range for matrix dimension 4$"):
        logdet_np(Ai, Aj, Ax, 4)


NOT_PD_MATRICES = [*(load(name) for name in SINGULAR), indefinite().dense]


@pytest.mark.parametrize("function", CALLS)
@pytest.mark.parametrize("matrix", NOT_PD_MATRICES, ids=[*SINGULAR, "indefinite"])
def test_not_positive_definite(function, matrix, fresh):
    Ai, Aj, Ax, n = coo(matrix)
    call = {
        "solve_np": lambda: solve_np(Ai, Aj, Ax, np.ones(n), 0),
        "logdet_np": lambda: logdet_np(Ai, Aj, Ax, n),
        "selinv_np": lambda: selinv_np(Ai, Aj, Ax, n),
    }[function]
    # The pattern stays cached in its symbolic state; nothing is counted.
    with counts_change(patterns=1, factorizations=0), pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value).startswith(NOT_PD)


def test_empty_matrix(fresh):
    empty = small([], [], [])
    with pytest.raises(RuntimeError) as info:  # the empty 3 x 3 matrix is singular
        solve_np(*empty, np.ones(3), 0)
    assert str(info.value).startswith(NOT_PD)
    assert solve_np(*empty, np.ones(0), 0).shape == (0,)
    assert solve_np(*empty, np.ones((0, 3)), 7).shape == (0, 3)
    assert logdet_np(*empty, 0) == 0.0
    assert selinv_np(*empty, 0).shape == (0,)


# --- numeric cache and pattern cache -----------------------------------------------


def test_failed_factorization_is_forgotten(fresh):
    # [[1, 2], [2, 1]] is indefinite. After it fails, the earlier values are
    # factorized again rather than answered from the (invalid) factor.
    Ai, Aj, good = TWO_BY_TWO
    bad = np.array([1.0, 2.0, 1.0])
    with counts_change(patterns=1, factorizations=1):
        first = logdet_np(Ai, Aj, good, 2)
    with counts_change(patterns=0, factorizations=0), pytest.raises(RuntimeError):
        logdet_np(Ai, Aj, bad, 2)
    with counts_change(patterns=0, factorizations=1):
        assert logdet_np(Ai, Aj, good, 2) == first
    np.testing.assert_allclose(solve_np(Ai, Aj, good, B2, 0), [0.5, 0.0], atol=1e-15)


@pytest.mark.parametrize(
    "first, second, refactorized",
    [
        ([4.0, 2.0, 2.0, 3.0], [4.0, 2.0, 2.0, 3.0], False),
        ([4.0, 2.0, 2.0, 3.0], [4.0, 2.0, 7.0, 3.0], True),  # only the ignored entry changes
        ([4.0, 0.0, 2.0, 3.0], [4.0, -0.0, 2.0, 3.0], True),  # a byte comparison
    ],
    ids=["same values", "ignored entry changed", "zero sign changed"],
)
def test_numeric_cache(first, second, refactorized, fresh):
    Ai, Aj, _ = FOUR_ENTRIES
    value = logdet_np(Ai, Aj, np.array(first), 2)
    with counts_change(patterns=0, factorizations=int(refactorized)):
        assert logdet_np(Ai, Aj, np.array(second), 2) == pytest.approx(value, rel=1e-15)


def test_duplicates_are_summed(fresh):
    # (1, 1) given twice with 2 and 3: the matrix is diag(1, 5).
    Ai, Aj, Ax = small([0, 1, 1], [0, 1, 1], [1.0, 2.0, 3.0])
    assert logdet_np(Ai, Aj, Ax, 2) == pytest.approx(math.log(5.0), rel=1e-15)
    np.testing.assert_allclose(selinv_np(Ai, Aj, Ax, 2), [1.0, 0.2, 0.2], rtol=1e-15)


def test_identity_has_logdet_zero(fresh):
    n = 50
    index = np.arange(n, dtype=np.int32)
    assert logdet_np(index, index, np.ones(n), n) == 0.0


def test_patterns_are_cached_by_coordinates_and_order(fresh):
    Ai, Aj, Ax = TWO_BY_TWO
    assert velmora.cache_size() == 0
    with counts_change(patterns=1, factorizations=2):
        logdet_np(Ai, Aj, Ax, 2)
        logdet_np(Ai, Aj, Ax * 2.0, 2)  # new values, same record
    # The same coordinates with n = 3 are another pattern (a singular matrix
    # whose record stays cached after its factorization fails).
    with counts_change(patterns=1, factorizations=0), pytest.raises(RuntimeError):
        logdet_np(Ai, Aj, Ax, 3)
    with counts_change(patterns=0, factorizations=0), pytest.raises(RuntimeError):
        logdet_np(Ai, Aj, Ax, 1)  # fails validation: nothing kept
    reordered = Ai[::-1].copy(), Aj[::-1].copy(), Ax[::-1].copy()
    with counts_change(patterns=1, factorizations=1):
        assert logdet_np(*reordered, 2) == pytest.approx(math.log(8.0), rel=1e-15)
    # Back to the first pattern (the shortcut holds the last one): found again.
    with counts_change(patterns=0, factorizations=1):
        logdet_np(Ai, Aj, Ax, 2)


def test_clear_cache_keeps_the_counter(fresh):
    logdet_np(*TWO_BY_TWO, 2)
    assert velmora.cache_size() == 1
    count = velmora.factorization_count()
    velmora.clear_cache()
    assert velmora.cache_size() == 0
    assert velmora.factorization_count() == count
    with counts_change(patterns=1, factorizations=1):  # analysed and factorized anew
        logdet_np(*TWO_BY_TWO, 2)


def test_supernodal_setting_applies_at_analysis(fresh):
    # Simplicial and supernodal factors of this matrix give results that differ
    # in the last bits: they tell which kind a pattern was analysed with.
    c = case("gmrf")
    b = c.rhs()
    fingerprint = {}
    for kind in (0, 2):
        velmora.clear_cache()
        velmora.set_supernodal(kind)
        fingerprint[kind] = solve(c, b, 4)
    assert not np.array_equal(fingerprint[0], fingerprint[2])

    velmora.clear_cache()
    velmora.set_supernodal(0)
    solve(c, b, 4)
    velmora.set_supernodal(2)
    # The cached pattern keeps its kind, also when it is refactorized.
    solve_np(c.Ai, c.Aj, c.Ax * 2.0, b, 0)
    np.testing.assert_array_equal(solve(c, b, 4), fingerprint[0])
    velmora.clear_cache()
    np.testing.assert_array_equal(solve(c, b, 4), fingerprint[2])


@pytest.mark.parametrize(
    "rows, message",
    [
        (np.array([0, 1 + 2**32, 1], dtype=np.int64), "does not fit in int32"),
        (np.array([0.0, 0.7, 1.0]), "must be an integer array"),
    ],
    ids=["int64-overflow", "float"],
)
def test_package_numpy_functions_refuse_lossy_indices(rows, message):
    # velmora.* wraps the native functions so that indices are never wrapped
    # or truncated into a different matrix.
    cols = np.array([0, 1, 1], dtype=np.int32)
    vals = np.array([4.0, 2.0, 3.0])
    for call in (lambda: velmora.logdet_np(rows, cols, vals, 2),
                 lambda: velmora.selinv_np(rows, cols, vals, 2),
                 lambda: velmora.solve_np(rows, cols, vals, np.ones(2), 0)):
        with pytest.raises(TypeError, match=message):
            call()
    ok = velmora.logdet_np(np.array([0, 0, 1], dtype=np.int64), cols, vals, 2)
    assert ok == pytest.approx(np.log(8.0))
