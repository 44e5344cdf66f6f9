"""Work done on one factorization beyond a plain solve: selected entries of
the inverse, solves with A ± C Cᵀ by a rank-k update or downdate, and chains
of solve modes over several right-hand sides (also batched)."""

import jax
import numpy as np
import pytest

import velmora
from cholesky_cases import (
    DISTINCT_SPD,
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
    indefinite,
    raw,
    small,
)
from matrices import tiers
from velmora import cholesky

UPDATED_NOT_PD = "velmora: updated matrix A \u00b1 C C' is not positive definite"
SAME_LENGTH = "velmora: Ai, Aj, Ax must have the same length"


def solve_np(c, b, mode, Ax=None):
    return velmora.solve_np(c.Ai, c.Aj, c.Ax if Ax is None else Ax, np.ascontiguousarray(b), mode)


# --- selected inversion --------------------------------------------------------

selinv_jit = jax.jit(cholesky.selinv, static_argnums=3)


@pytest.mark.parametrize("name", DISTINCT_SPD)
def test_selinv(name, factor_kind):
    c = case(name)
    out = np.asarray(selinv_jit(c.Ai, c.Aj, c.Ax, c.n))
    assert out.shape == (c.nnz,)
    assert_close_to(out, np.linalg.inv(c.dense)[c.Ai, c.Aj], c.cond)
    np.testing.assert_array_equal(out, velmora.selinv_np(c.Ai, c.Aj, c.Ax, c.n))


def test_selinv_of_a_diagonal_matrix(fresh):
    d = np.array([2.0, 4.0, 0.5, 10.0])
    index = np.arange(4, dtype=np.int32)
    np.testing.assert_allclose(raw("selinv", f64((4,)), index, index, d, n=4), 1.0 / d, rtol=1e-15)


def test_selinv_follows_new_values(fresh):
    # The LDL' copy behind the inversion is remade whenever the pattern is
    # refactorized, also when the values come back to earlier ones or arrive
    # through another handler first.
    c = case("random_spd")
    inverse = {s: np.linalg.inv(s * c.dense)[c.Ai, c.Aj] for s in (1.0, 3.0)}

    def selinv(scale):
        return raw("selinv", f64((c.nnz,)), c.Ai, c.Aj, scale * c.Ax, n=c.n)

    assert_close_to(selinv(1.0), inverse[1.0], c.cond)
    assert_close_to(selinv(3.0), inverse[3.0], c.cond)
    assert_close_to(selinv(1.0), inverse[1.0], c.cond)
    raw("logdet", f64((1,)), c.Ai, c.Aj, 3.0 * c.Ax, n=c.n)
    assert_close_to(selinv(3.0), inverse[3.0], c.cond)
    with ffi_error_prefix(INTERNAL, NOT_PD):
        selinv(-1.0)
    assert_close_to(selinv(3.0), inverse[3.0], c.cond)


# --- update and downdate -----------------------------------------------------------

updown_jit = jax.jit(cholesky.updown_solve, static_argnames=("downdate", "mode"))


def update_factor(c, k, downdate, seed=0):
    """C of k columns: for an update as large as A, for a downdate at most
    half the smallest eigenvalue of A (so A - C C' stays well defined)."""
    G = np.random.default_rng(seed).standard_normal((c.n, k))
    if downdate:
        smallest = np.linalg.eigvalsh(c.dense)[0]
        return G * np.sqrt(0.5 * smallest) / max(np.linalg.norm(G, 2), 1e-300)
    return G * np.sqrt(np.abs(c.dense).max())


def modified(c, C, downdate):
    M = c.dense - C @ C.T if downdate else c.dense + C @ C.T
    eigenvalues = np.linalg.eigvalsh(M)
    return M, eigenvalues[-1] / eigenvalues[0]


@pytest.mark.parametrize(
    "name",
    tiers(
        ["random_spd", "arrow_spd", "laplace2d", "gmrf"],
        ["bcsstk01.tri", "LFAT5.mtx", "pts5ldd03.mtx", "494_bus.mtx"],
    ),
)
@pytest.mark.parametrize("k", [1, 3])
@pytest.mark.parametrize("downdate", [False, True], ids=["update", "downdate"])
def test_updown_solve(name, k, downdate, factor_kind):
    c = case(name)
    C = update_factor(c, k, downdate)
    M, cond = modified(c, C, downdate)
    b = c.rhs(2)
    with counts_change(patterns=1, factorizations=1):
        x, ld = updown_jit(c.Ai, c.Aj, c.Ax, C, b, downdate=downdate, mode=0)
    assert_solves(M, np.asarray(x), b)
    assert_close_to(x, np.linalg.solve(M, b), cond)
    assert_logdet(ld, M, cond)


def updown(c, C, b, downdate=0, mode=0, Ax=None):
    x, ld = raw(
        "updown_solve",
        (f64(np.shape(b)), f64((1,))),
        c.Ai, c.Aj, c.Ax if Ax is None else Ax, np.asarray(C, np.float64), b,
        mode=mode, downdate=downdate,
    )
    return np.asarray(x), float(ld[0])


def test_updown_properties(fresh):
    c = case("laplace2d")
    C = update_factor(c, 2, downdate=False)
    b = c.rhs(3)
    x, ld = updown(c, C, b)
    # The downdate flag is "not zero", not "one".
    small_C = C * np.sqrt(0.5 * np.linalg.eigvalsh(c.dense)[0]) / np.linalg.norm(C, 2)
    xd, _ = updown(c, small_C, b, downdate=-7)
    assert_solves(c.dense - small_C @ small_C.T, xd, b)
    # Every call starts again from the factor of A.
    np.testing.assert_array_equal(updown(c, C, b)[0], x)
    # A column of zeros changes nothing.
    xz, ldz = updown(c, np.hstack([C[:, :1], np.zeros((c.n, 1)), C[:, 1:]]), b)
    np.testing.assert_allclose(xz, x, rtol=1e-12, atol=1e-12 * np.abs(x).max())
    assert ldz == pytest.approx(ld, rel=1e-13)
    # No column at all solves with A itself.
    x0, ld0 = updown(c, np.zeros((c.n, 0)), b)
    assert_solves(c.dense, x0, b)
    assert ld0 == pytest.approx(velmora.logdet_np(c.Ai, c.Aj, c.Ax, c.n), rel=1e-13)
    # The modified factor keeps A's permutation; a vector behaves like one column.
    np.testing.assert_array_equal(updown(c, C, b, mode=7)[0], solve_np(c, b, 7))
    np.testing.assert_array_equal(updown(c, C, b[:, 0])[0], updown(c, C, b[:, :1])[0][:, 0])


def test_update_leaves_a_alone(fresh):
    c = case("gmrf")
    b = c.rhs()
    before = solve_np(c, b, 0)
    logdet = velmora.logdet_np(c.Ai, c.Aj, c.Ax, c.n)
    with counts_change(patterns=0, factorizations=0):
        updown(c, update_factor(c, 2, False), b)
    np.testing.assert_array_equal(solve_np(c, b, 0), before)
    assert velmora.logdet_np(c.Ai, c.Aj, c.Ax, c.n) == logdet


@pytest.mark.parametrize("name", tiers(["tiny_spd", "random_spd", "gmrf"], ["r5lo", "bcsstk01.tri", "494_bus.mtx"]))
def test_downdate_that_loses_positive_definiteness(name, factor_kind):
    # Removing twice the smallest eigenpair leaves an indefinite matrix.
    c = case(name)
    eigenvalues, vectors = np.linalg.eigh(c.dense)
    C = vectors[:, :1] * np.sqrt(2.0 * eigenvalues[0])
    b = c.rhs()
    before = solve_np(c, b, 0)
    with ffi_error(INTERNAL, UPDATED_NOT_PD):
        updown(c, C, b, downdate=1)
    np.testing.assert_array_equal(solve_np(c, b, 0), before)
    small_C = C / 4.0
    x, _ = updown(c, small_C, b, downdate=1)
    assert_solves(c.dense - small_C @ small_C.T, x, b)


Ai, Aj, Ax = TWO_BY_TWO
B = np.array([2.0, 1.0])
C1 = np.array([[0.5], [0.5]])
OUT = (f64((2,)), f64((1,)))
C_SHAPE = "velmora: C must have shape (n, k) matching b's dimension n"

UPDOWN_FAILURES = [
    ((Ai, Aj, Ax, C1, np.ones((2, 1, 1))), dict(mode=0, downdate=0), "velmora: b must be 1D or 2D"),
    ((Ai, Aj[:2], Ax, C1.ravel(), np.ones((2, 1, 1))), dict(mode=9, downdate=0), "velmora: b must be 1D or 2D"),
    ((Ai, Aj[:2], Ax, C1, B), dict(mode=0, downdate=0), SAME_LENGTH),
    ((Ai, Aj, Ax[:1], C1.ravel(), B), dict(mode=9, downdate=0), SAME_LENGTH),
    ((Ai, Aj, Ax, C1.ravel(), B), dict(mode=0, downdate=0), C_SHAPE),
    ((Ai, Aj, Ax, np.ones((3, 1)), B), dict(mode=9, downdate=0), C_SHAPE),
    ((Ai, Aj, Ax, np.ones((2, 1, 1)), B), dict(mode=0, downdate=0), C_SHAPE),
    ((Ai, Aj, Ax, C1, B), dict(mode=9, downdate=0), "velmora: invalid solve mode"),
    ((Ai, Aj, Ax, C1, B), dict(mode=-1, downdate=1), "velmora: invalid solve mode"),
]


@pytest.mark.parametrize("operands, attributes, message", UPDOWN_FAILURES)
def test_updown_checks(operands, attributes, message, fresh):
    with engine_unchanged(), ffi_error(INVALID, message):
        raw("updown_solve", OUT, *operands, **attributes)


def test_updown_engine_failures(fresh):
    # The order comes from b alone: index 4 is out of range for b of shape (4,).
    Ai4, Aj4, Ax4 = small([0, 4], [0, 4], [1.0, 1.0])
    with engine_unchanged(), ffi_error(INVALID, "velmora: COO index out of range for matrix dimension 4"):
        raw("updown_solve", (f64((4,)), f64((1,))), Ai4, Aj4, Ax4, np.ones((4, 1)), np.ones(4), mode=0, downdate=0)
    c = indefinite()
    with counts_change(patterns=1, factorizations=0), ffi_error_prefix(INTERNAL, NOT_PD):
        updown(c, np.zeros((c.n, 1)), np.ones(c.n))
    with engine_unchanged(), ffi_error(INVALID, "velmora: result x must have the shape of b"):
        raw("updown_solve", (f64((1,)), f64((1,))), Ai, Aj, Ax, C1, B, mode=0, downdate=0)
    with engine_unchanged(), ffi_error(INVALID, "velmora: result logdet must hold one element"):
        raw("updown_solve", (f64((2,)), f64((0,))), Ai, Aj, Ax, C1, B, mode=0, downdate=0)
    with engine_unchanged(), decoding_error():
        raw("updown_solve", OUT, Ai, Aj, Ax, C1, B, mode=0)


def test_selinv_failures(fresh):
    with engine_unchanged(), ffi_error(INVALID, SAME_LENGTH):
        raw("selinv", f64((3,)), Ai, Aj, Ax[:2], n=2)
    with engine_unchanged(), ffi_error(INVALID, "velmora: COO index out of range for matrix dimension 1"):
        raw("selinv", f64((3,)), Ai, Aj, Ax, n=1)
    with engine_unchanged(), ffi_error(INVALID, "velmora: result Ainv must hold nnz elements"):
        raw("selinv", f64((2,)), Ai, Aj, Ax, n=2)
    c = indefinite()
    with counts_change(patterns=1, factorizations=0), ffi_error_prefix(INTERNAL, NOT_PD):
        raw("selinv", f64((c.nnz,)), c.Ai, c.Aj, c.Ax, n=c.n)


# --- chained solves ----------------------------------------------------------------


def factor_solve(c, rhs, chains, want_logdet=0, Ax=None, batched=False, **overrides):
    """Raw chained call; results follow the shapes of rhs (+ the log-determinant)."""
    Ax = c.Ax if Ax is None else Ax
    results = [f64(np.shape(r)) for r in rhs]
    if want_logdet:
        results.append(f64((Ax.shape[0],) if batched else (1,)))
    attributes = dict(
        mode_chain=[m for chain in chains for m in chain],
        chain_lens=[len(chain) for chain in chains],
        want_logdet=want_logdet,
        n=c.n,
    )
    attributes.update(overrides)
    handler = "factor_solve_batched" if batched else "factor_solve"
    return [np.asarray(r) for r in raw(handler, results, c.Ai, c.Aj, Ax, *rhs, **attributes)]


def chained(c, b, chain, Ax=None):
    """The same chain as separate solves."""
    for mode in chain:
        b = solve_np(c, b, mode, Ax)
    return b


CHAINS = [(), (0,), (7, 4), (5, 8), (7, 1, 8), (7, 4, 5, 8), (4, 6, 5, 2, 3, 1), (8, 7, 8, 7, 0)]


@pytest.mark.parametrize("chain", CHAINS, ids=[str(list(ch)) for ch in CHAINS])
def test_chain_equals_separate_solves(chain, factor_kind):
    c = case("gmrf")
    b = c.rhs(2)
    (x,) = factor_solve(c, [b], [chain])
    np.testing.assert_array_equal(x, chained(c, b, chain))
    if chain in ((7, 4, 5, 8), (0,)):
        assert_solves(c.dense, x, b)


def test_several_right_hand_sides(fresh):
    c = case("random_spd")
    rhs = [c.rhs(3), c.rhs(seed=1), c.rhs(2, seed=2), c.rhs(1, seed=3)]
    chains = [(7, 4), (0,), (), (4, 5, 6)]
    with counts_change(patterns=1, factorizations=1):
        *xs, ld = factor_solve(c, rhs, chains, want_logdet=1)
    for x, b, chain in zip(xs, rhs, chains):
        assert x.shape == b.shape
        np.testing.assert_array_equal(x, chained(c, b, chain))
    assert ld.shape == (1,)
    assert ld[0] == velmora.logdet_np(c.Ai, c.Aj, c.Ax, c.n)


def test_velmora_factor_solve(fresh):
    c = case("laplace3d")
    rhs = [c.rhs(), c.rhs(2, seed=1)]
    run = jax.jit(lambda Ax, r0, r1: cholesky.factor_solve(c.Ai, c.Aj, Ax, [r0, r1], [[0], [7, 4]], c.n, want_logdet=True))
    xs, ld = run(c.Ax, *rhs)
    assert_solves(c.dense, np.asarray(xs[0]), rhs[0])
    np.testing.assert_array_equal(xs[1], chained(c, rhs[1], (7, 4)))
    assert_logdet(ld, c.dense, c.cond)


def test_only_the_logdet(fresh):
    c = case("tiny_spd")
    (ld,) = factor_solve(c, [], [], want_logdet=1)
    assert ld[0] == pytest.approx(np.linalg.slogdet(c.dense)[1], rel=1e-14)


@pytest.mark.parametrize("name", tiers(["random_spd", "laplace2d"], ["bcsstk01.tri", "pts5ldd03.mtx"]))
def test_batched_chains_equal_one_matrix_at_a_time(name, factor_kind):
    c = case(name)
    shift = np.where(c.Ai == c.Aj, 1.0, 0.0)
    Ax = np.stack([c.Ax, c.Ax + shift, 2.0 * c.Ax])
    rhs = [np.stack([c.rhs(2, seed=k) for k in range(3)]), np.stack([c.rhs(seed=k) for k in range(3)])]
    chains = [(7, 4, 5, 8), (7, 4)]
    with counts_change(patterns=1, factorizations=3):
        *xs, ld = factor_solve(c, rhs, chains, want_logdet=1, Ax=Ax, batched=True)
    assert [x.shape for x in xs] == [r.shape for r in rhs] and ld.shape == (3,)
    for k in range(3):
        single = factor_solve(c, [r[k] for r in rhs], chains, want_logdet=1, Ax=Ax[k])
        for x, expected in zip(xs, single):
            np.testing.assert_array_equal(x[k], expected)
        assert ld[k] == single[-1][0]
    assert_solves(c.dense + np.eye(c.n), xs[0][1], rhs[0][1])


def test_velmora_factor_solve_batched(fresh):
    c = case("tiny_spd")
    Ax = np.stack([c.Ax, 3.0 * c.Ax])
    b = np.stack([c.rhs(), c.rhs(seed=1)])
    xs, ld = jax.jit(lambda a, r: cholesky.factor_solve_batched(c.Ai, c.Aj, a, [r], [[0]], c.n, want_logdet=True))(Ax, b)
    for k, scale in enumerate([1.0, 3.0]):
        assert_solves(scale * c.dense, np.asarray(xs[0][k]), b[k])
        assert ld[k] == pytest.approx(np.linalg.slogdet(scale * c.dense)[1], rel=1e-14)


def test_batched_chain_of_zero_matrices(fresh):
    c = case("tiny_spd")
    with counts_change(patterns=1, factorizations=0):
        x, ld = factor_solve(c, [np.zeros((0, c.n))], [(0,)], want_logdet=1, Ax=np.zeros((0, c.nnz)), batched=True)
    assert x.shape == (0, c.n) and ld.shape == (0,)


def test_batched_chain_stops_at_the_first_failing_matrix(fresh):
    c = case("tiny_spd")
    Ax = np.stack([c.Ax, -c.Ax, 2.0 * c.Ax])
    with counts_change(patterns=1, factorizations=1), ffi_error_prefix(INTERNAL, NOT_PD):
        factor_solve(c, [np.ones((3, c.n))], [(0,)], want_logdet=1, Ax=Ax, batched=True)


R5 = case("tiny_spd")
RHS = np.ones(R5.n)
RHSB = np.ones((2, R5.n))
AXB = np.stack([R5.Ax, R5.Ax])
COUNT_RHS = "velmora: number of right-hand sides must match chain_lens"
COUNT_RESULTS = "velmora: number of results must match rhs count (+ logdet)"
RHS_SHAPE = "velmora: each rhs must be (n) or (n, nrhs) with matching n"
BATCHED_RHS_SHAPE = "velmora: each batched rhs must be (batch, n[, nrhs])"


def chain_call(batched=False, coords=None, rhs=None, results=None, **attributes):
    Ai, Aj, Ax = coords or (R5.Ai, R5.Aj, AXB if batched else R5.Ax)
    rhs = [RHSB if batched else RHS] if rhs is None else rhs
    results = [f64(np.shape(r)) for r in rhs] if results is None else results
    attrs = dict(mode_chain=[0] * len(rhs), chain_lens=[1] * len(rhs), want_logdet=0, n=R5.n)
    attrs.update(attributes)
    handler = "factor_solve_batched" if batched else "factor_solve"
    return lambda: raw(handler, results, Ai, Aj, Ax, *rhs, **attrs)


CHAIN_FAILURES = [
    (chain_call(coords=(R5.Ai, R5.Aj[:3], R5.Ax)), SAME_LENGTH),
    (chain_call(coords=(R5.Ai, R5.Aj, R5.Ax[:3]), chain_lens=[1, 1]), SAME_LENGTH),
    (chain_call(chain_lens=[1, 0]), COUNT_RHS),
    (chain_call(rhs=[RHS, RHS], chain_lens=[1], mode_chain=[0]), COUNT_RHS),
    (chain_call(rhs=[], chain_lens=[1], mode_chain=[0]), COUNT_RHS),
    (chain_call(want_logdet=1), COUNT_RESULTS),
    (chain_call(results=[f64((R5.n,)), f64((1,))]), COUNT_RESULTS),
    (chain_call(rhs=[np.ones(R5.n + 1)]), RHS_SHAPE),
    (chain_call(rhs=[np.ones((R5.n, 1, 1))]), RHS_SHAPE),
    (chain_call(rhs=[RHS, np.ones((R5.n + 1, 2))]), RHS_SHAPE),
    (chain_call(rhs=[np.float64(1.0)]), RHS_SHAPE),
    (chain_call(chain_lens=[-1], mode_chain=[]), "velmora: chain_lens entries must be >= 0"),
    (chain_call(rhs=[RHS, RHS], chain_lens=[1, -1], mode_chain=[0]),
     "velmora: chain_lens entries must be >= 0"),
    (chain_call(chain_lens=[2]), "velmora: chain_lens sum exceeds the length of mode_chain"),
    (chain_call(rhs=[RHS, RHS], chain_lens=[1, 2**62], mode_chain=[0, 0]),
     "velmora: chain_lens sum exceeds the length of mode_chain"),
    (chain_call(mode_chain=[9]), "velmora: invalid solve mode"),
    (chain_call(rhs=[RHS, RHS], mode_chain=[0, -1]), "velmora: invalid solve mode"),
    (chain_call(results=[f64((R5.n - 1,))]), "velmora: each result x must have the shape of its rhs"),
    # every rhs shape is checked before any result size
    (chain_call(rhs=[RHS, np.ones(R5.n + 1)], results=[f64((1,)), f64((R5.n + 1,))]), RHS_SHAPE),
    (chain_call(want_logdet=1, results=[f64((R5.n,)), f64((0,))]), "velmora: result logdet must hold one element"),
    (chain_call(coords=(R5.Ai, R5.Aj, R5.Ax), mode_chain=[0], n=R5.n - 1,
                rhs=[np.ones(R5.n - 1)]), f"velmora: COO index out of range for matrix dimension {R5.n - 1}"),
    # batched
    (chain_call(True, coords=(R5.Ai, R5.Aj, AXB.reshape(-1))), "velmora: batched Ax must have shape (batch, nnz)"),
    (chain_call(True, coords=(R5.Ai, R5.Aj, AXB[:, :3])), "velmora: batched Ax must have shape (batch, nnz)"),
    (chain_call(True, coords=(R5.Ai, R5.Aj[:3], AXB)), "velmora: Ai, Aj must have the same length"),
    (chain_call(True, chain_lens=[]), COUNT_RHS),
    (chain_call(True, want_logdet=1), COUNT_RESULTS),
    (chain_call(True, rhs=[np.ones((2, R5.n + 1))]), BATCHED_RHS_SHAPE),
    (chain_call(True, rhs=[np.ones((3, R5.n))]), BATCHED_RHS_SHAPE),
    (chain_call(True, rhs=[RHS]), BATCHED_RHS_SHAPE),
    (chain_call(True, rhs=[np.ones((2, R5.n, 1, 1))]), BATCHED_RHS_SHAPE),
    (chain_call(True, chain_lens=[-2], mode_chain=[]), "velmora: chain_lens entries must be >= 0"),
    (chain_call(True, chain_lens=[3]), "velmora: chain_lens sum exceeds the length of mode_chain"),
    (chain_call(True, mode_chain=[9]), "velmora: invalid solve mode"),
    (chain_call(True, results=[f64((2, R5.n - 1))]), "velmora: each result x must have the shape of its rhs"),
    (chain_call(True, want_logdet=1, results=[f64((2, R5.n)), f64((1,))]),
     "velmora: result logdet must hold batch elements"),
]


@pytest.mark.parametrize("call, message", CHAIN_FAILURES)
def test_chain_failures(call, message, fresh):
    with ffi_error(INVALID, message):
        call()


@pytest.mark.parametrize("batched", [False, True], ids=["single", "batched"])
def test_chain_description_is_checked_before_any_work(batched, fresh):
    # A new pattern: neither built nor factorized when the lengths are wrong.
    for lens, modes in [([-1], [0]), ([2], [0]), ([1, 1], [0])]:
        rhs = [RHSB if batched else RHS] * len(lens)
        with engine_unchanged(), ffi_error_prefix(INVALID, "velmora: chain_lens "):
            chain_call(batched, rhs=rhs, chain_lens=lens, mode_chain=modes)()


@pytest.mark.parametrize("batched", [False, True], ids=["single", "batched"])
def test_chain_engine_failures(batched, fresh):
    c = indefinite()
    rhs = np.ones((1, c.n)) if batched else np.ones(c.n)
    Ax = c.Ax[None] if batched else c.Ax
    with counts_change(patterns=1, factorizations=0), ffi_error_prefix(INTERNAL, NOT_PD):
        chain_call(batched, coords=(c.Ai, c.Aj, Ax), rhs=[rhs], n=c.n)()


@pytest.mark.parametrize("batched", [False, True], ids=["single", "batched"])
def test_right_hand_sides_must_be_f64(batched, fresh):
    # Remaining operands and results are fetched by the body: a wrong type
    # ends the call with the decoding error, as an internal error.
    rhs = RHSB if batched else RHS
    for call in (
        chain_call(batched, rhs=[rhs.astype(np.float32)]),
        chain_call(batched, rhs=[rhs], results=[jax.ShapeDtypeStruct(rhs.shape, np.int64)]),
        chain_call(batched, rhs=[rhs], want_logdet=1,
                   results=[f64(rhs.shape), jax.ShapeDtypeStruct((2,), np.int64)]),
    ):
        with pytest.raises(jax.errors.JaxRuntimeError) as info:
            call()
        assert str(info.value).startswith(f"{INTERNAL}: ") and "velmora" not in str(info.value)


def test_chain_attributes_must_be_arrays(fresh):
    with decoding_error():
        chain_call(chain_lens=np.int64(1))()
    with decoding_error():
        chain_call(want_logdet=np.array([0], np.int64))()
    with decoding_error():
        chain_call(mode_chain=np.array([0], np.int32))()
