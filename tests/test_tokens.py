"""Factor tokens: factor once, then solve and take log-determinants with the
held factor from later custom calls; which token names which factor, and
how empty, stale and trimmed tokens are refused."""

import re

import jax
import numpy as np
import pytest

import velmora
from cholesky_cases import (
    INTERNAL,
    INVALID,
    NOT_PD,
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
    ffi_error_prefix,
    handler,
    i64,
    indefinite,
    raw,
    values_result,
)
from helpers import VALUE_DTYPES, tolerance
from matrices import tiers
from velmora import cholesky

EMPTY = "velmora: invalid factor token (empty)"
CLEARED = "velmora: stale factor token (pattern cleared)"
SLOT = "velmora: stale factor token (slot out of range)"

factor_jit = jax.jit(cholesky.factor, static_argnums=3)
solve_factor_jit = jax.jit(cholesky.solve_factor, static_argnames="mode")
logdet_factor_jit = jax.jit(cholesky.logdet_factor)


def factor(c, Ax=None):
    return np.asarray(factor_jit(c.Ai, c.Aj, c.Ax if Ax is None else Ax, c.n).token)


def solve_from_matrix(c, b, mode):
    """The solve from c's values, without a token."""
    if not np.iscomplexobj(c.Ax):
        return velmora.solve_np(c.Ai, c.Aj, c.Ax, b, mode)
    return np.asarray(raw(handler("solve", c.Ax.dtype), values_result(b.shape, c.Ax.dtype), c.Ai, c.Aj, c.Ax, b,
                          mode=mode))


def solve_factor(token, b, mode=0):
    """The solve_factor handler of b's value type."""
    dtype = np.asarray(b).dtype
    return np.asarray(raw(handler("solve_factor", dtype), values_result(np.shape(b), dtype),
                          np.asarray(token, np.int64), b, mode=mode))


def logdet_factor(token, dtype=np.float64):
    return float(raw(handler("logdet_factor", dtype), f64((1,)), np.asarray(token, np.int64))[0])


@pytest.mark.parametrize(
    "name", tiers(["random_spd", "arrow_spd", "gmrf"], ["bcsstk01.tri", "LFAT5.mtx", "494_bus.mtx", "dwt_992.mtx"])
)
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_solve_and_logdet_with_a_token(dtype, name, factor_kind):
    c = case(name, dtype)
    held = factor_jit(c.Ai, c.Aj, c.Ax, c.n)
    token = np.asarray(held.token)
    assert token.shape == (2,) and token.dtype == np.int64
    assert (held.engine, held.n, held.dtype) == ("cholesky", c.n, dtype.name)
    b = c.rhs(3)
    # The factor crosses from one jitted function to others.
    x = np.asarray(solve_factor_jit(held, b, mode=0))
    assert_solves(c.dense, x, b)
    assert_close_to(x, np.linalg.solve(c.dense, b), c.cond)
    assert_logdet(logdet_factor_jit(held), c.dense, c.cond)
    for mode in range(9):
        # The same numbers as the solve from the matrix itself, in every mode.
        np.testing.assert_array_equal(solve_factor(token, b, mode), solve_from_matrix(c, b, mode))


def test_same_values_same_token(fresh):
    c = case("dense_spd")
    with counts_change(patterns=1, factorizations=1):
        first = factor(c)
        second = factor(c)
    np.testing.assert_array_equal(first, second)


def test_new_values_take_the_next_slot(fresh):
    c = case("gmrf")
    scaled = 3.0 * c.Ax
    first = factor(c)
    second = factor(c, scaled)
    assert second[0] == first[0] and second[1] == first[1] + 1
    # The pattern's own factor now holds other values (a plain solve
    # refactorizes it); each token keeps naming its own factorization.
    b = c.rhs()
    velmora.solve_np(c.Ai, c.Aj, 5.0 * c.Ax, b, 0)
    assert_solves(c.dense, solve_factor(first, b), b)
    assert_solves(3.0 * c.dense, solve_factor(second, b), b)
    assert logdet_factor(second) - logdet_factor(first) == pytest.approx(c.n * np.log(3.0), rel=1e-12)
    # Factoring earlier values again finds their held factor.
    with counts_change(patterns=0, factorizations=0):
        np.testing.assert_array_equal(factor(c), first)


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_batched_token_handlers(dtype, factor_kind):
    c = case("laplace3d", dtype)
    tokens = np.stack([factor(c), factor(c, 2.0 * c.Ax), factor(c, 4.0 * c.Ax)])
    b = np.stack([c.rhs(2, seed=k) for k in range(3)])
    x = raw(handler("solve_factor_batched", dtype), values_result(b.shape, dtype), tokens, b, mode=0)
    for k, scale in enumerate([1.0, 2.0, 4.0]):
        assert_solves(scale * c.dense, x[k], b[k])
        np.testing.assert_array_equal(x[k], solve_factor(tokens[k], b[k]))
    # One token of shape (2,) serves every entry.
    shared = raw(handler("solve_factor_batched", dtype), values_result(b.shape, dtype), tokens[1], b, mode=0)
    for k in range(3):
        np.testing.assert_array_equal(shared[k], solve_factor(tokens[1], b[k]))
    logdets = raw(handler("logdet_factor_batched", dtype), f64((3,)), tokens)
    np.testing.assert_array_equal(logdets, [logdet_factor(t, dtype) for t in tokens])
    np.testing.assert_allclose(logdets, [np.linalg.slogdet(s * c.dense)[1] for s in (1.0, 2.0, 4.0)],
                               rtol=tolerance(dtype, 500))
    vectors = raw(handler("solve_factor_batched", dtype), values_result((3, c.n), dtype), tokens, b[:, :, 0],
                  mode=0)
    np.testing.assert_array_equal(vectors[2], solve_factor(tokens[2], b[2, :, 0]))
    # The held factors outlive later factorizations of the pattern.
    raw(handler("solve", dtype), values_result(b[0].shape, dtype), c.Ai, c.Aj, 3.0 * c.Ax, b[0], mode=0)
    np.testing.assert_array_equal(solve_factor(tokens[0], b[0]), x[0])


def test_batched_velmora_functions(fresh):
    c = case("tiny_spd")
    tokens = jax.jit(jax.vmap(lambda a: cholesky.factor(c.Ai, c.Aj, a, c.n)))(np.stack([c.Ax, 2.0 * c.Ax]))
    b = np.stack([c.rhs(), c.rhs(seed=1)])
    x = jax.jit(cholesky.solve_factor_batched)(tokens, b)
    for k, scale in enumerate([1.0, 2.0]):
        assert_solves(scale * c.dense, x[k], b[k])
    np.testing.assert_allclose(
        jax.jit(cholesky.logdet_factor_batched)(tokens),
        [np.linalg.slogdet(s * c.dense)[1] for s in (1.0, 2.0)],
        rtol=1e-13,
    )


@pytest.mark.parametrize("shape", [(1, 2), (2, 1)])
def test_token_of_any_shape_with_two_elements(shape, fresh):
    c = case("tiny_spd")
    token = factor(c).reshape(shape)
    b = c.rhs()
    np.testing.assert_array_equal(solve_factor(token, b), solve_factor(token.reshape(2), b))
    assert logdet_factor(token) == logdet_factor(token.reshape(2))


def test_batch_of_zero(fresh):
    b = np.zeros((0, 5))
    assert raw("solve_factor_batched", f64(b.shape), np.zeros((0, 2), np.int64), b, mode=0).shape == (0, 5)
    assert raw("solve_factor_batched", f64(b.shape), np.zeros(2, np.int64), b, mode=0).shape == (0, 5)
    assert raw("logdet_factor_batched", f64((0,)), np.zeros((0, 2), np.int64)).shape == (0,)


# --- refused tokens --------------------------------------------------------------


def token_calls(token, dtype=np.float64):
    """Every handler that resolves tokens of ``dtype``'s factors, called with this one."""
    token = np.asarray(token, np.int64)
    b = np.ones(5, dtype)
    x = values_result((5,), dtype)
    return {
        "solve_factor": lambda: raw(handler("solve_factor", dtype), x, token, b, mode=0),
        "solve_factor_batched": lambda: raw(handler("solve_factor_batched", dtype), values_result((1, 5), dtype),
                                            token[None], b[None], mode=0),
        "logdet_factor": lambda: raw(handler("logdet_factor", dtype), f64((1,)), token),
        "logdet_factor_batched": lambda: raw(handler("logdet_factor_batched", dtype), f64((1,)), token[None]),
    }


HANDLERS = list(token_calls([0, 0]))


REAL = "velmora: factor token names a real factorization, not a complex one"
F64_, C128_ = np.dtype(np.float64), np.dtype(np.complex128)
COMPLEX_CHOLESKY = 2 << 56  # the kind byte of a complex Cholesky factor's token


@pytest.mark.parametrize("name", HANDLERS)
@pytest.mark.parametrize(
    "dtype, token, message",
    [
        (F64_, [0, 0], EMPTY), (F64_, [0, 3], EMPTY), (F64_, [12345, -1], EMPTY), (F64_, [2**62, 0], CLEARED),
        (F64_, [-5, 0], CLEARED),
        (F64_, [COMPLEX_CHOLESKY | 7, 0], EMPTY),
        # The top byte of the first word is the kind of factor: a complex
        # handler refuses every other kind as real before any lookup.
        (C128_, [0, 0], EMPTY), (C128_, [0, -3], EMPTY), (C128_, [12345, -1], EMPTY),
        (C128_, [COMPLEX_CHOLESKY | 7, 0], CLEARED), (C128_, [12345, 0], REAL),
        (C128_, [2**62, 0], REAL), (C128_, [-5, 0], REAL),
    ],
)
def test_tokens_that_name_nothing(dtype, token, message, name, fresh):
    with ffi_error(INVALID, message):
        token_calls(token, dtype)[name]()


@pytest.mark.parametrize("name", HANDLERS)
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_slot_past_the_held_list(dtype, name, fresh):
    c = case("tiny_spd", dtype)
    token = factor(c)
    token_calls(token, dtype)[name]()
    past = [token[0], token[1] + 1] if token[1] >= 0 else [token[0], token[1] - 1]
    with ffi_error(INVALID, SLOT):
        token_calls(past, dtype)[name]()


@pytest.mark.parametrize("name", HANDLERS)
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_clear_cache_makes_every_token_stale(dtype, name, fresh):
    tiny, laplace = case("tiny_spd", dtype), case("laplace3d", dtype)
    tokens = [factor(tiny), factor(tiny, 2.0 * tiny.Ax), factor(laplace)]
    velmora.clear_cache()
    for token in tokens:
        with ffi_error(INVALID, CLEARED):
            token_calls(token, dtype)[name]()


def test_tokens_of_one_kind_are_refused_by_the_other(fresh):
    # Real and complex factors of one pattern are told apart by their tokens.
    c, h = case("tiny_spd"), case("tiny_spd", np.dtype(np.complex128))
    real, hermitian = factor(c), factor(h)
    for name in HANDLERS:
        with ffi_error(INVALID, EMPTY):
            token_calls(hermitian)[name]()
        with ffi_error(INVALID, "velmora: factor token names a real factorization, not a complex one"):
            token_calls(real, np.complex128)[name]()


def test_tokens_never_name_a_later_pattern(fresh):
    # Records built after clear_cache may sit at the address of a cleared
    # one; a token issued before must still be refused, never resolved to the
    # new record.
    c = case("tiny_spd")
    old = [factor(c)]
    for _ in range(5):
        velmora.clear_cache()
        new = factor(c)
        assert new[1] == 0
        assert all(new[0] != token[0] for token in old)
        for token in old:
            with ffi_error(INVALID, CLEARED):
                solve_factor(token, c.rhs())
        assert_solves(c.dense, solve_factor(new, c.rhs()), c.rhs())
        old.append(new)


def test_trimming_held_factors(fresh):
    c = case("tiny_spd")
    tokens = [factor(c, s * c.Ax) for s in (1.0, 2.0, 3.0)]
    assert [t[1] for t in tokens] == [0, 1, 2]
    size = velmora.cache_size()
    velmora.set_num_cache_size(1)
    assert velmora.cache_size() == size
    assert_solves(c.dense, solve_factor(tokens[0], c.rhs()), c.rhs())
    for token in tokens[1:]:
        with ffi_error(INVALID, SLOT):
            logdet_factor(token)
    # The capacity is not remembered: new values take slot 1 again.
    again = factor(c, 5.0 * c.Ax)
    assert again[0] == tokens[0][0] and again[1] == 1
    assert logdet_factor(again) == pytest.approx(np.linalg.slogdet(5.0 * c.dense)[1], rel=1e-13)
    # Trimming to zero empties the list; the pattern stays cached and
    # registered, so its tokens are out of range rather than cleared.
    velmora.set_num_cache_size(0)
    assert velmora.cache_size() == size
    for token in (tokens[0], again):
        with ffi_error(INVALID, SLOT):
            solve_factor(token, c.rhs())
    with counts_change(patterns=0, factorizations=1):
        assert factor(c)[1] == 0


# --- the failure table -------------------------------------------------------------


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_factor_failures(dtype, fresh):
    Ai, Aj, Ax = TWO_BY_TWO
    Ax = Ax.astype(dtype)
    name = handler("factor", dtype)
    with engine_unchanged(), ffi_error(INVALID, "velmora: Ai, Aj, Ax must have the same length"):
        raw(name, i64((2,)), Ai, Aj[:2], Ax, n=2)
    with engine_unchanged(), ffi_error(INVALID, "velmora: COO index out of range for matrix dimension 1"):
        raw(name, i64((2,)), Ai, Aj, Ax, n=1)
    with engine_unchanged(), ffi_error(INVALID, "velmora: result token must hold two int64 values"):
        raw(name, i64((1,)), Ai, Aj, Ax, n=2)
    c = indefinite()
    with counts_change(patterns=1, factorizations=0), ffi_error_prefix(INTERNAL, NOT_PD):
        raw(name, i64((2,)), c.Ai, c.Aj, c.Ax.astype(dtype), n=c.n)


STALE = np.array([2**62, 0], np.int64)
B5 = np.ones(5)
TOKEN_SHAPE = "velmora: factor token must be int64[2]"
BATCH_TOKEN = "velmora: token must be int64[2] or (batch, 2) matching b"
BATCHED_TOKEN = "velmora: batched token must be (batch, 2)"
RESULT_X = "velmora: result x must have the shape of b"

SHAPE_FAILURES = [
    ("solve_factor", f64((5, 1, 1)), (STALE, np.ones((5, 1, 1))), dict(mode=0), "velmora: b must be 1D or 2D"),
    ("solve_factor", f64(()), (STALE[:1], np.float64(1.0)), dict(mode=0), "velmora: b must be 1D or 2D"),
    ("solve_factor", f64((5,)), (np.zeros(3, np.int64), B5), dict(mode=0), TOKEN_SHAPE),
    ("solve_factor", f64((5,)), (np.int64(7), B5), dict(mode=0), TOKEN_SHAPE),
    ("solve_factor", f64((5,)), (STALE, B5), dict(mode=9), "velmora: invalid solve mode"),
    ("solve_factor", f64((5,)), (STALE, B5), dict(mode=-1), "velmora: invalid solve mode"),
    ("solve_factor_batched", f64((5,)), (STALE, B5), dict(mode=0), "velmora: batched b must be 2D or 3D"),
    ("solve_factor_batched", f64((1, 5)), (np.zeros((2, 2), np.int64), B5[None]), dict(mode=0), BATCH_TOKEN),
    ("solve_factor_batched", f64((1, 5)), (np.zeros((1, 3), np.int64), B5[None]), dict(mode=0), BATCH_TOKEN),
    ("solve_factor_batched", f64((1, 5)), (np.zeros((1, 1, 2), np.int64), B5[None]), dict(mode=0), BATCH_TOKEN),
    ("solve_factor_batched", f64((1, 5)), (np.zeros(3, np.int64), B5[None]), dict(mode=0), BATCH_TOKEN),
    ("solve_factor_batched", f64((1, 5)), (STALE, B5[None]), dict(mode=9), "velmora: invalid solve mode"),
    ("logdet_factor", f64((1,)), (np.zeros((3,), np.int64),), dict(), TOKEN_SHAPE),
    ("logdet_factor", f64((1,)), (np.int64(0),), dict(), TOKEN_SHAPE),
    ("logdet_factor_batched", f64((1,)), (STALE,), dict(), BATCHED_TOKEN),
    ("logdet_factor_batched", f64((1,)), (np.zeros((1, 3), np.int64),), dict(), BATCHED_TOKEN),
    # results too small for what the body writes
    ("solve_factor", f64((4,)), (STALE, B5), dict(mode=0), RESULT_X),
    ("solve_factor_batched", f64((1, 4)), (STALE, B5[None]), dict(mode=0), RESULT_X),
    ("logdet_factor", f64((0,)), (STALE,), dict(), "velmora: result logdet must hold one element"),
    ("logdet_factor_batched", f64((1,)), (np.zeros((2, 2), np.int64),), dict(),
     "velmora: result logdet must hold batch elements"),
]


@pytest.mark.parametrize("name, result, operands, attributes, message", SHAPE_FAILURES)
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_shape_failures(dtype, name, result, operands, attributes, message, fresh):
    # The token is stale (or empty): these checks all come before it is resolved.
    if name.startswith("solve"):  # b and x of the values' type
        operands = (operands[0], np.asarray(operands[1]).astype(dtype))
        result = values_result(result.shape, dtype)
    with ffi_error(INVALID, message):
        raw(handler(name, dtype), result, *operands, **attributes)


@pytest.mark.parametrize(
    "dtype, kind, message",
    [
        # CHOLMOD's own solve refuses the real one; the complex solve checks first.
        (np.dtype(np.float64), INTERNAL, re.compile(r"velmora: cholmod_solve failed \(status -?\d+\)")),
        (np.dtype(np.complex128), INVALID, "velmora: b has 6 rows; the factor is of order 5"),
    ],
    ids=["float64", "complex128"],
)
def test_right_hand_side_of_another_order(dtype, kind, message, fresh):
    c = case("tiny_spd", dtype)
    token = factor(c)
    with ffi_error(kind, message):
        solve_factor(token, np.ones(c.n + 1, dtype))


def test_batch_stops_at_the_first_refused_token(fresh):
    c = case("tiny_spd")
    tokens = np.stack([factor(c), STALE, np.zeros(2, np.int64)])
    b = np.ones((3, c.n))
    with ffi_error(INVALID, CLEARED):
        raw("solve_factor_batched", f64(b.shape), tokens, b, mode=0)
    with ffi_error(INVALID, CLEARED):
        raw("logdet_factor_batched", f64((3,)), tokens)


@pytest.mark.parametrize(
    "handler, result, operands, attributes",
    [
        ("solve_factor", f64((5,)), (STALE.astype(np.int32), B5), dict(mode=0)),
        ("solve_factor_batched", f64((1, 5)), (STALE.astype(np.int32), B5[None]), dict(mode=0)),
        ("logdet_factor", f64((1,)), (STALE.astype(np.float64),), dict()),
        ("solve_factor", f64((5,)), (STALE, B5), dict(mode=np.int32(0))),
        ("factor", i64((2,)), (*TWO_BY_TWO,), dict(n=np.int32(2))),
        ("factor", f64((2,)), (*TWO_BY_TWO,), dict(n=2)),
    ],
)
def test_malformed_token_calls(handler, result, operands, attributes, fresh):
    with decoding_error():
        raw(handler, result, *operands, **attributes)
