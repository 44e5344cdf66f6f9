"""The solve, solve_batched and logdet handlers under jax.jit against SciPy,
their failure table, and how the custom-call binding refuses malformed calls
before a handler body runs."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.linalg

import velmora
from cholesky_cases import (
    INTERNAL,
    INVALID,
    NOT_PD,
    SPD,
    TWO_BY_TWO,
    assert_close_to,
    assert_logdet,
    assert_solves,
    case,
    counts_change,
    decoding_error,
    engine_unchanged,
    f64,
    factor_kind,  # noqa: F401  (fixture)
    ffi_error,
    handler,
    i64,
    values_result,
    ffi_error_prefix,
    indefinite,
    raw,
)
from helpers import VALUE_DTYPES, is_complex
from matrices import tiers
from velmora import cholesky

solve_jit = jax.jit(cholesky.solve, static_argnames="mode")
solve_batched_jit = jax.jit(cholesky.solve_batched, static_argnames="mode")
logdet_jit = jax.jit(cholesky.logdet, static_argnums=3)


def batch_of(c, count=3):
    """Matrices over c's pattern: A, A + I (diagonal shifted), 2 A."""
    shift = np.where(c.Ai == c.Aj, 1.0, 0.0)
    Ax = np.stack([c.Ax, c.Ax + shift, 2.0 * c.Ax][:count])
    dense = [c.dense, c.dense + np.eye(c.n), 2.0 * c.dense][:count]
    return Ax, dense


# --- results -----------------------------------------------------------------


@pytest.mark.parametrize("name", SPD)
@pytest.mark.parametrize("columns", [(), (3,)], ids=["vector", "matrix"])
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_solve(dtype, name, columns, factor_kind):
    c = case(name, dtype)
    b = c.rhs(*columns)
    x = np.asarray(solve_jit(c.Ai, c.Aj, c.Ax, b, mode=0))
    assert_solves(c.dense, x, b)
    assert_close_to(x, scipy.linalg.solve(c.dense, b, assume_a="pos"), c.cond)


@pytest.mark.parametrize("name", SPD)
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_logdet(dtype, name, factor_kind):
    c = case(name, dtype)
    assert_logdet(logdet_jit(c.Ai, c.Aj, c.Ax, c.n), c.dense, c.cond)


@pytest.mark.parametrize(
    "name", tiers(["random_spd", "laplace2d", "gmrf"], ["bcsstk01.tri", "pts5ldd03.mtx", "494_bus.mtx"])
)
@pytest.mark.parametrize("columns", [(), (2,)], ids=["vectors", "matrices"])
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_solve_batched(dtype, name, columns, factor_kind):
    c = case(name, dtype)
    Ax, dense = batch_of(c)
    b = np.stack([c.rhs(*columns, seed=k) for k in range(3)])
    with counts_change(patterns=1, factorizations=3):
        x = np.asarray(solve_batched_jit(c.Ai, c.Aj, Ax, b, mode=0))
    assert x.shape == b.shape
    for k in range(3):
        assert_solves(dense[k], x[k], b[k])
    # The same numbers as one matrix at a time.
    np.testing.assert_array_equal(x[2], solve_jit(c.Ai, c.Aj, Ax[2], b[2], mode=0))


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_solve_reads_the_upper_triangle_only(dtype, factor_kind):
    c = case("laplace2d", dtype)
    noisy = np.where(c.Ai > c.Aj, (99.0 + 7j if is_complex(dtype) else 99.0), c.Ax).astype(dtype)
    b = c.rhs()
    x = raw(handler("solve", dtype), values_result(b.shape, dtype), c.Ai, c.Aj, noisy, b, mode=0)
    assert_solves(c.dense, x, b)


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_partial_solves_compose_to_the_inverse(dtype, factor_kind):
    # x = P' L^-H L^-1 P b: CHOLMOD's Lt mode is L^H for a complex factor,
    # and an LL' factor's D is the identity.
    c = case("laplace2d", dtype)
    b = c.rhs()
    y = b
    for mode in (7, 4, 6, 5, 8):  # P, L, D, Lt, Pt
        y = raw(handler("solve", dtype), values_result(b.shape, dtype), c.Ai, c.Aj, c.Ax, y, mode=mode)
    assert_solves(c.dense, y, b)


def test_complex_solve_ignores_the_imaginary_part_of_the_diagonal(factor_kind):
    # LAPACK's convention (zpotrf): a Hermitian diagonal is real, and an
    # imaginary part given there, of the summed entry, is ignored.
    c = case("laplace2d", np.dtype(np.complex128))
    upper = c.Ai <= c.Aj
    Ai = np.concatenate([c.Ai[upper], [0, 3]]).astype(np.int32)
    Aj = np.concatenate([c.Aj[upper], [0, 3]]).astype(np.int32)
    Ax = np.concatenate([c.Ax[upper], [0.5 - 1e-16j, 0.0]])  # duplicates on the diagonal
    skewed = np.where(Ai == Aj, Ax + 0.25j * (1 + np.arange(Ax.size) % 3), Ax)
    dense = c.dense + np.diag(np.eye(c.n)[0] * 0.5)
    b = c.rhs()
    want = np.linalg.solve(dense, b)
    x = raw("complex_chol_solve", values_result(b.shape, np.complex128), Ai, Aj, skewed, b, mode=0)
    np.testing.assert_allclose(x, want, rtol=1e-12)
    logdet = np.linalg.slogdet(dense)[1]
    assert float(raw("complex_chol_logdet", f64((1,)), Ai, Aj, skewed, n=c.n)[0]) == pytest.approx(logdet, rel=1e-12)
    both = raw("complex_chol_logdet_batched", f64((2,)), Ai, Aj, np.stack([Ax, skewed]), n=c.n)
    np.testing.assert_allclose(both, [logdet, logdet], rtol=1e-12)
    token = raw("complex_chol_factor", i64((2,)), Ai, Aj, skewed, n=c.n)
    x = raw("complex_chol_solve_factor", values_result(b.shape, np.complex128), token, b, mode=0)
    np.testing.assert_allclose(x, want, rtol=1e-12)


def test_complex_logdet_batched(factor_kind):
    # The batched log-determinant of Hermitian matrices has a handler of its own.
    c = case("laplace2d", np.dtype(np.complex128))
    Ax, dense = batch_of(c)
    want = [np.linalg.slogdet(d)[1] for d in dense]
    np.testing.assert_allclose(raw("complex_chol_logdet_batched", f64((3,)), c.Ai, c.Aj, Ax, n=c.n), want,
                               rtol=1e-13)
    with ffi_error(INVALID, "velmora: batched Ax must have shape (batch, nnz)"):
        raw("complex_chol_logdet_batched", f64((3,)), c.Ai, c.Aj, c.Ax, n=c.n)
    with ffi_error(INVALID, "velmora: result logdet must hold batch elements"):
        raw("complex_chol_logdet_batched", f64((2,)), c.Ai, c.Aj, Ax, n=c.n)


@pytest.mark.parametrize("real_first", [True, False], ids=["real-first", "complex-first"])
def test_complex_work_leaves_the_real_records_alone(factor_kind, real_first):
    # Real and complex values of one pattern share its analysis, never their factors.
    c, h = case("laplace2d"), case("laplace2d", np.dtype(np.complex128))
    b = np.linspace(-1.0, 1.0, c.n)

    def real_call():
        return raw("solve", f64((c.n,)), c.Ai, c.Aj, c.Ax, b, mode=0)

    def complex_call():
        return raw("complex_chol_solve", values_result((c.n,), np.complex128), h.Ai, h.Aj, h.Ax,
                   b.astype(np.complex128), mode=0)

    token = None
    if real_first:
        x_real = real_call()
        token = raw("factor", i64((2,)), c.Ai, c.Aj, c.Ax, n=c.n)
    z = complex_call()
    assert_solves(h.dense, z, b)
    if not real_first:
        x_real = real_call()
    with counts_change(patterns=0, factorizations=0):  # the real factorization is not redone
        np.testing.assert_array_equal(real_call(), x_real)
    assert_solves(c.dense, x_real, b)
    if token is not None:
        np.testing.assert_array_equal(raw("solve_factor", f64((c.n,)), token, b, mode=0), x_real)
    # The complex factorization is still in place: the same values reuse it.
    with counts_change(patterns=0, factorizations=0):
        np.testing.assert_array_equal(complex_call(), z)
    assert velmora.cache_info()["cholesky_patterns"] == 1


@pytest.mark.parametrize("mode", range(9))
def test_solve_modes_match_the_numpy_function(mode, fresh):
    c = case("random_spd")
    b = c.rhs(2)
    x = raw("solve", f64(b.shape), c.Ai, c.Aj, c.Ax, b, mode=mode)
    np.testing.assert_array_equal(x, velmora.solve_np(c.Ai, c.Aj, c.Ax, b, mode))
    Ax, _ = batch_of(c)
    bb = np.stack([b, b, b])
    xb = raw("solve_batched", f64(bb.shape), c.Ai, c.Aj, Ax, bb, mode=mode)
    np.testing.assert_array_equal(xb[1], velmora.solve_np(c.Ai, c.Aj, Ax[1], b, mode))


def test_solve_and_logdet_share_one_factorization(fresh):
    c = case("gmrf")
    with counts_change(patterns=1, factorizations=1):
        solve_jit(c.Ai, c.Aj, c.Ax, c.rhs(), mode=0)
        first = logdet_jit(c.Ai, c.Aj, c.Ax, c.n)
        second = logdet_jit(c.Ai, c.Aj, c.Ax, c.n)
        velmora.solve_np(c.Ai, c.Aj, c.Ax, c.rhs(), 0)
    assert first == second


def test_column_vector_equals_vector(fresh):
    c = case("arrow_spd")
    b = c.rhs()
    x1 = raw("solve", f64((c.n,)), c.Ai, c.Aj, c.Ax, b, mode=0)
    x2 = raw("solve", f64((c.n, 1)), c.Ai, c.Aj, c.Ax, b[:, None], mode=0)
    np.testing.assert_array_equal(x1, x2[:, 0])


def test_any_rank_of_coordinates(fresh):
    # Lengths are element counts: (nnz, 1) indices with (nnz) values.
    Ai, Aj, Ax = TWO_BY_TWO
    b = np.array([2.0, 1.0])
    x = raw("solve", f64((2,)), Ai.reshape(3, 1), Aj.reshape(3, 1), Ax, b, mode=0)
    np.testing.assert_allclose(x, [0.5, 0.0], atol=1e-15)
    ld = raw("logdet", f64((1,)), Ai.reshape(1, 3), Aj, Ax.reshape(3, 1, 1), n=2)
    assert ld[0] == pytest.approx(np.log(8.0), rel=1e-15)


def test_batch_of_zero(fresh):
    c = case("tiny_spd")
    b = np.zeros((0, c.n))
    # The pattern is built (and checked), nothing is factorized or written.
    with counts_change(patterns=1, factorizations=0):
        x = raw("solve_batched", f64(b.shape), c.Ai, c.Aj, np.zeros((0, c.nnz)), b, mode=0)
    assert x.shape == (0, c.n)
    bad = c.Ai.copy()
    bad[0] = c.n
    with engine_unchanged(), ffi_error(INVALID, f"velmora: COO index out of range for matrix dimension {c.n}"):
        raw("solve_batched", f64(b.shape), bad, c.Aj, np.zeros((0, c.nnz)), b, mode=0)


def test_matrix_of_order_zero(fresh):
    empty_i, empty_x = np.zeros(0, np.int32), np.zeros(0)
    assert raw("solve", f64((0, 2)), empty_i, empty_i, empty_x, np.zeros((0, 2)), mode=7).shape == (0, 2)
    b = np.zeros((2, 0, 3))
    assert raw("solve_batched", f64(b.shape), empty_i, empty_i, np.zeros((2, 0)), b, mode=0).shape == b.shape
    assert raw("logdet", f64((1,)), empty_i, empty_i, empty_x, n=0)[0] == 0.0


def test_batch_stops_at_the_first_failing_matrix(fresh):
    # Entry 1 is negative definite: entry 0 is factorized, entry 2 is never
    # reached.
    c = case("tiny_spd")
    Ax = np.stack([c.Ax, -c.Ax, 2.0 * c.Ax])
    b = np.ones((3, c.n))
    with counts_change(patterns=1, factorizations=1), ffi_error_prefix(INTERNAL, NOT_PD):
        raw("solve_batched", f64(b.shape), c.Ai, c.Aj, Ax, b, mode=0)


# --- failure table -----------------------------------------------------------------

Ai, Aj, Ax = TWO_BY_TWO
B = np.array([2.0, 1.0])
BB = np.ones((2, 2))  # a batch of two
AXB = np.stack([Ax, Ax])
SAME_LENGTH = "velmora: Ai, Aj, Ax must have the same length"
OUT_OF_RANGE = "velmora: COO index out of range for matrix dimension 2"
BAD_ROW = np.array([0, 0, 2], np.int32)
RESULT_X = "velmora: result x must have the shape of b"

FAILURES = [
    # solve
    ("solve", f64((2, 2, 1)), (Ai, Aj, Ax, np.ones((2, 2, 1))), dict(mode=0), INVALID, "velmora: b must be 1D or 2D"),
    ("solve", f64(()), (Ai, Aj, Ax[:2], np.float64(1.0)), dict(mode=0), INVALID, "velmora: b must be 1D or 2D"),
    ("solve", f64((2,)), (Ai, Aj[:2], Ax, B), dict(mode=0), INVALID, SAME_LENGTH),
    ("solve", f64((2,)), (Ai, Aj, Ax[:2], B), dict(mode=0), INVALID, SAME_LENGTH),
    ("solve", f64((2,)), (Ai, Aj, Ax[:2], B), dict(mode=9), INVALID, SAME_LENGTH),
    ("solve", f64((2,)), (Ai, Aj, Ax, B), dict(mode=9), INVALID, "velmora: invalid solve mode"),
    ("solve", f64((2,)), (Ai, Aj, Ax, B), dict(mode=-1), INVALID, "velmora: invalid solve mode"),
    ("solve", f64((2,)), (BAD_ROW, Aj, Ax, B), dict(mode=0), INVALID, OUT_OF_RANGE),
    # solve_batched
    ("solve_batched", f64((2,)), (Ai, Aj, Ax, B), dict(mode=0), INVALID, "velmora: batched b must be 2D or 3D"),
    ("solve_batched", f64((1, 2, 2, 1)), (Ai, Aj, AXB, np.ones((1, 2, 2, 1))), dict(mode=0), INVALID,
     "velmora: batched b must be 2D or 3D"),
    ("solve_batched", f64((2, 2)), (Ai, Aj, AXB.reshape(-1), BB), dict(mode=0), INVALID,
     "velmora: batched Ax must have shape (batch, nnz) matching b"),
    ("solve_batched", f64((2, 2)), (Ai, Aj, AXB[:1], BB), dict(mode=0), INVALID,
     "velmora: batched Ax must have shape (batch, nnz) matching b"),
    ("solve_batched", f64((2, 2)), (Ai, Aj, AXB[:, :2], BB), dict(mode=0), INVALID,
     "velmora: batched Ax must have shape (batch, nnz) matching b"),
    ("solve_batched", f64((2, 2)), (Ai, Aj[:2], AXB, BB), dict(mode=0), INVALID,
     "velmora: Ai, Aj must have the same length"),
    ("solve_batched", f64((2, 2)), (Ai, Aj, AXB, BB), dict(mode=9), INVALID, "velmora: invalid solve mode"),
    ("solve_batched", f64((2, 2)), (BAD_ROW, Aj, AXB, BB), dict(mode=0), INVALID, OUT_OF_RANGE),
    # logdet
    ("logdet", f64((1,)), (Ai, Aj[:2], Ax), dict(n=2), INVALID, SAME_LENGTH),
    ("logdet", f64((1,)), (Ai, Aj, Ax[:2]), dict(n=2), INVALID, SAME_LENGTH),
    ("logdet", f64((1,)), (BAD_ROW, Aj, Ax), dict(n=2), INVALID, OUT_OF_RANGE),
    ("logdet", f64((1,)), (Ai, Aj, Ax), dict(n=1), INVALID, "velmora: COO index out of range for matrix dimension 1"),
    # the result buffers must be large enough for what the body writes
    ("solve", f64((1,)), (Ai, Aj, Ax, B), dict(mode=0), INVALID, RESULT_X),
    ("solve_batched", f64((2, 1)), (Ai, Aj, AXB, BB), dict(mode=0), INVALID, RESULT_X),
    ("logdet", f64((0,)), (Ai, Aj, Ax), dict(n=2), INVALID, "velmora: result logdet must hold one element"),
]


def in_dtype(dtype, operands, result):
    """A row's operands and result for values of ``dtype``: the float64
    values and right-hand sides become ``dtype``, and so does a solve's x."""
    def convert(x):
        return np.asarray(x).astype(dtype) if np.asarray(x).dtype == np.float64 else x

    if len(operands) == 4:  # a solve: x has the type of b
        result = values_result(result.shape, dtype)
    return tuple(convert(x) for x in operands), result


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
@pytest.mark.parametrize("name, result, operands, attributes, kind, message", FAILURES)
def test_failure(dtype, name, result, operands, attributes, kind, message, fresh):
    operands, result = in_dtype(dtype, operands, result)
    with engine_unchanged(), ffi_error(kind, message):
        raw(handler(name, dtype), result, *operands, **attributes)


@pytest.mark.parametrize("name", ["solve", "solve_batched", "logdet"])
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_not_positive_definite(dtype, name, fresh):
    c = indefinite()
    Ax, ones = c.Ax.astype(dtype), np.ones(c.n, dtype)
    operands = {
        "solve": ((c.Ai, c.Aj, Ax, ones), dict(mode=0), values_result((c.n,), dtype)),
        "solve_batched": ((c.Ai, c.Aj, Ax[None], ones[None]), dict(mode=0), values_result((1, c.n), dtype)),
        "logdet": ((c.Ai, c.Aj, Ax), dict(n=c.n), f64((1,))),
    }
    args, attributes, result = operands[name]
    with counts_change(patterns=1, factorizations=0), ffi_error_prefix(INTERNAL, NOT_PD):
        raw(handler(name, dtype), result, *args, **attributes)


def test_mode_8_is_accepted(fresh):
    np.testing.assert_array_equal(raw("solve", f64((2,)), Ai, Aj, Ax, B, mode=8),
                                  velmora.solve_np(Ai, Aj, Ax, B, 8))


# --- the binding ----------------------------------------------------------------------

DECODING = [
    ("solve", f64((2,)), (Ai.astype(np.int64), Aj, Ax, B), dict(mode=0)),
    ("solve", f64((2,)), (Ai, Aj, Ax.astype(np.float32), B), dict(mode=0)),
    ("solve", f64((2,)), (Ai, Aj, Ax, B.astype(np.int64)), dict(mode=0)),
    ("solve", jax.ShapeDtypeStruct((2,), jnp.float32), (Ai, Aj, Ax, B), dict(mode=0)),
    ("solve", f64((2,)), (Ai, Aj, Ax, B), dict(mode=np.int32(0))),
    ("solve", f64((2,)), (Ai, Aj, Ax, B), dict(mode=np.float64(0.0))),
    ("solve", f64((2,)), (Ai, Aj, Ax, B), dict(mode=np.array([0], np.int64))),
    ("solve", f64((2,)), (Ai, Aj, Ax, B), dict()),
    ("solve", f64((2,)), (Ai, Aj, Ax, B), dict(mode=0, n=2)),
    ("solve", f64((2,)), (Ai, Aj, Ax, B), dict(trans=0)),
    ("solve", f64((2,)), (Ai, Aj, Ax), dict(mode=0)),
    ("solve", (f64((2,)), f64((2,))), (Ai, Aj, Ax, B), dict(mode=0)),
    ("solve_batched", f64((2, 2)), (Ai, Aj, AXB, BB), dict(mode=np.int32(0))),
    ("logdet", f64((1,)), (Ai, Aj, Ax), dict(n=np.int32(2))),
    ("logdet", f64((1,)), (Ai, Aj, Ax), dict(n=2, mode=0)),
    ("logdet", f64((1,)), (Ai, Aj.astype(np.int64), Ax[:1]), dict(n=2)),  # the body would refuse the lengths
    ("logdet", f64((1,)), (Ai, Aj, Ax, Ax), dict(n=2)),
    ("logdet_factor", f64((1,)), (np.zeros(2, np.int32),), dict()),
]


@pytest.mark.parametrize("handler, result, operands, attributes", DECODING)
def test_malformed_call_never_reaches_the_body(handler, result, operands, attributes, fresh):
    with engine_unchanged(), decoding_error():
        raw(handler, result, *operands, **attributes)


@pytest.mark.parametrize("handler", ["logdet_factor", "logdet_factor_batched"])
def test_token_only_handlers_ignore_extra_attributes(handler, fresh):
    # The body runs and refuses the empty token.
    token = np.zeros((1, 2) if handler.endswith("batched") else (2,), np.int64)
    with ffi_error(INVALID, "velmora: invalid factor token (empty)"):
        raw(handler, f64((1,)), token, mode=0, anything=np.int32(3))
