"""Bounded caches: velmora.set_cache_limits caps each engine's cached
patterns (least recently used idle ones go) and held factors (oldest go,
their tokens then refused as stale)."""

from __future__ import annotations

import itertools
import threading

import jax
import numpy as np
import pytest

import velmora
from helpers import VALUE_DTYPES, is_complex, small_general, small_positive_definite
from velmora import cholesky, lu

N = 8
# Every pattern has the same shapes (one compilation per function): the
# diagonal plus one off-diagonal pair (i, j), a different pair per pattern.
PAIRS = list(itertools.combinations(range(N), 2))


class Engine:
    def __init__(self, name, module, symmetric_coords):
        self.name = name
        self.module = module
        self.symmetric_coords = symmetric_coords
        self.logdet = jax.jit(module.logdet, static_argnums=3)
        self.factor = jax.jit(module.factor, static_argnums=3)
        self.solve_factor = jax.jit(module.solve_factor)

    def coords(self, p, scale=1.0):
        """Coordinates of pattern p (an index into PAIRS) with its values."""
        i, j = PAIRS[p]
        diag = np.arange(N, dtype=np.int32)
        if self.symmetric_coords:  # Cholesky reads the upper triangle
            Ai, Aj = np.append(diag, i), np.append(diag, j)
            Ax = np.append(np.full(N, 4.0 * scale), -1.0)
        else:
            Ai, Aj = np.append(diag, [i, j]), np.append(diag, [j, i])
            Ax = np.append(np.full(N, 4.0 * scale), [-1.0, -0.5])
        return Ai.astype(np.int32), Aj.astype(np.int32), Ax

    def dense(self, p, scale=1.0):
        Ai, Aj, Ax = self.coords(p, scale)
        A = np.zeros((N, N))
        np.add.at(A, (Ai, Aj), Ax)
        if self.symmetric_coords:
            A = A + np.triu(A, 1).T
        return A

    def patterns(self):
        info = velmora.cache_info()
        return info[f"{self.name}_patterns"]

    def held(self):
        return velmora.cache_info()[f"{self.name}_held_factors"]

    def visit(self, p, scale=1.0):
        """log det of pattern p; True when it needed a new factorization."""
        before = velmora.factorization_count()
        Ai, Aj, Ax = self.coords(p, scale)
        got = float(self.logdet(Ai, Aj, Ax, N))
        assert got == pytest.approx(np.linalg.slogdet(self.dense(p, scale))[1], rel=1e-12)
        return velmora.factorization_count() > before

    def token(self, p, scale=1.0):
        """The factor object of pattern p with these values."""
        Ai, Aj, Ax = self.coords(p, scale)
        return self.factor(Ai, Aj, Ax, N)

    def check_token(self, token, p, scale=1.0):
        b = np.arange(1.0, N + 1)
        x = np.asarray(self.solve_factor(token, b))
        np.testing.assert_allclose(x, np.linalg.solve(self.dense(p, scale), b), rtol=1e-12)


ENGINES = {
    "cholesky": Engine("cholesky", cholesky, True),
    "lu": Engine("lu", lu, False),
}


@pytest.fixture(params=sorted(ENGINES))
def engine(request):
    return ENGINES[request.param]


@pytest.fixture
def limited(fresh):
    """Empty caches; the limits are lifted again afterwards."""
    yield velmora.set_cache_limits
    velmora.set_cache_limits()
    velmora.clear_cache()


def assert_stale(engine, token):
    with pytest.raises(Exception, match="stale factor token"):
        engine.check_token(token, 0)


DEFAULT = {"patterns": None, "held_factors": velmora.DEFAULT_HELD_FACTORS}


def test_settings_round_trip_and_refusals(limited):
    assert velmora.DEFAULT_HELD_FACTORS == 128
    assert velmora.cache_limits() == DEFAULT
    velmora.set_cache_limits(patterns=5, held_factors=np.int64(7))
    assert velmora.cache_limits() == {"patterns": 5, "held_factors": 7}
    velmora.set_cache_limits(held_factors=3)  # an omitted pattern limit is lifted
    assert velmora.cache_limits() == {"patterns": None, "held_factors": 3}
    velmora.set_cache_limits(patterns=4)  # an omitted held-factor limit is the default
    assert velmora.cache_limits() == {"patterns": 4, "held_factors": velmora.DEFAULT_HELD_FACTORS}
    velmora.set_cache_limits(held_factors=None)  # lifted
    assert velmora.cache_limits() == {"patterns": None, "held_factors": None}
    velmora.set_cache_limits(held_factors=3)
    for bad, error in [(0, ValueError), (-1, ValueError), (2**64, ValueError), (1.5, TypeError), (True, TypeError)]:
        with pytest.raises(error):
            velmora.set_cache_limits(patterns=bad)
        with pytest.raises(error):
            velmora.set_cache_limits(held_factors=bad)
    assert velmora.cache_limits() == {"patterns": None, "held_factors": 3}
    velmora.set_cache_limits()  # the initial state again
    assert velmora.cache_limits() == DEFAULT


def test_patterns_unbounded_by_default(engine, limited):
    for p in range(6):
        engine.visit(p)
    tokens = [engine.token(0, scale) for scale in (1.0, 2.0, 3.0)]
    assert engine.patterns() == 6 and engine.held() == 3
    for token, scale in zip(tokens, (1.0, 2.0, 3.0)):
        engine.check_token(token, 0, scale)


def test_held_factors_bounded_by_default(engine, limited):
    """A loop that factorizes new values at every step keeps at most the
    default number of held factors without asking (before: every factor was
    held until clear_cache, memory growing with the steps); a token released
    by the limit fails with the stale-token error."""
    assert velmora.cache_limits() == DEFAULT
    k = velmora.DEFAULT_HELD_FACTORS
    scales = [1.0 + 0.01 * s for s in range(k + 5)]
    tokens = [engine.token(0, scale) for scale in scales]
    assert engine.held() == k
    for token in tokens[:5]:
        assert_stale(engine, token)
    for token, scale in list(zip(tokens, scales))[-3:]:
        engine.check_token(token, 0, scale)
    # lifted, nothing is released
    velmora.clear_cache()
    velmora.set_cache_limits(held_factors=None)
    tokens = [engine.token(0, scale) for scale in scales]
    assert engine.held() == k + 5
    engine.check_token(tokens[0], 0, scales[0])


def test_pattern_limit_releases_the_least_recently_used(engine, limited):
    limited(patterns=3)
    assert [engine.visit(p) for p in (0, 1, 2)] == [True] * 3
    assert not engine.visit(0)  # cached: no new factorization, and now recent
    assert engine.visit(3)  # evicts pattern 1, the least recently used
    assert engine.patterns() == 3
    assert [engine.visit(p) for p in (0, 2, 3)] == [False] * 3
    assert engine.visit(1)  # analysed and factorized again, still correct
    assert engine.patterns() == 3


def test_lowering_a_limit_applies_at_once(engine, limited):
    for p in range(6):
        engine.visit(p)
    tokens = [engine.token(6, scale) for scale in (1.0, 2.0, 3.0, 4.0)]
    limited(patterns=2, held_factors=2)
    assert engine.held() == 2
    # Pattern 6 still backs the two newest factors; of the idle rest only the
    # most recently used stays.
    assert engine.patterns() == 2
    assert not engine.visit(5)  # the most recently used idle pattern is still cached
    for token in tokens[:2]:
        assert_stale(engine, token)
    for token, scale in zip(tokens[2:], (3.0, 4.0)):
        engine.check_token(token, 6, scale)


def test_held_factor_limit_releases_the_oldest(engine, limited):
    limited(held_factors=2)
    scales = [1.0, 2.0, 3.0, 4.0]
    tokens = [engine.token(0, s) for s in scales[:3]]
    assert engine.held() == 2
    assert_stale(engine, tokens[0])
    tokens.append(engine.token(1, scales[3]))  # the oldest goes across patterns too
    assert engine.held() == 2
    assert_stale(engine, tokens[1])
    engine.check_token(tokens[2], 0, scales[2])
    engine.check_token(tokens[3], 1, scales[3])
    # A new factor after releases gets a fresh slot; older live tokens keep
    # naming their own factor.
    tokens.append(engine.token(0, 5.0))
    engine.check_token(tokens[3], 1, scales[3])
    engine.check_token(tokens[4], 0, 5.0)
    assert_stale(engine, tokens[2])


def test_held_factor_limit_keeps_each_kind_newest(engine, limited):
    # Complex factors are held and limited like real ones: each kind keeps
    # its newest, so a stream of complex factors never grows without bound.
    limited(held_factors=2)
    b = np.arange(1.0, N + 1)

    def complex_factor(scale):
        Ai, Aj, Ax = engine.coords(0, scale)
        Ax = np.where(Ai == Aj, Ax, Ax * (1 + 0.5j))  # a Hermitian diagonal stays real
        A = np.zeros((N, N), complex)
        np.add.at(A, (Ai, Aj), Ax)
        if engine.symmetric_coords:
            A = A + np.triu(A, 1).conj().T
        return engine.factor(Ai, Aj, Ax, N), A

    real = engine.token(0)
    held = [complex_factor(s) for s in (1.0, 2.0, 3.0)]
    assert engine.held() == 1 + 2
    with pytest.raises(Exception, match="stale factor token"):
        engine.solve_factor(held[0][0], b)
    for f, A in held[1:]:
        np.testing.assert_allclose(np.asarray(engine.solve_factor(f, b)), np.linalg.solve(A, b), rtol=1e-12)
    engine.check_token(real, 0)


def test_patterns_backing_held_factors_stay(engine, limited):
    limited(patterns=1)
    token = engine.token(0)
    for p in (1, 2, 3):
        engine.visit(p)
    assert engine.patterns() == 2  # pattern 0 (held) and the newest
    engine.check_token(token, 0)
    # Once its last factor is released, the pattern goes with the next miss.
    limited(patterns=1, held_factors=1)
    engine.token(4)
    assert_stale(engine, token)
    engine.visit(5)
    assert engine.patterns() == 2  # pattern 4 (held) and pattern 5


def test_cholesky_trimming_after_releases(limited):
    """set_num_cache_size keeps trimming positions within the live entries."""
    engine = ENGINES["cholesky"]
    limited(held_factors=3)
    tokens = [engine.token(0, s) for s in (1.0, 2.0, 3.0, 4.0)]
    velmora.set_num_cache_size(1)  # keeps the oldest live entry only
    assert engine.held() == 1
    engine.check_token(tokens[1], 0, 2.0)
    for token in (tokens[0], tokens[2], tokens[3]):
        assert_stale(engine, token)
    again = engine.token(0, 6.0)  # appended after the kept entry
    assert np.asarray(again.token)[1] == np.asarray(tokens[2].token)[1]
    engine.check_token(again, 0, 6.0)


def test_limits_under_concurrent_calls(limited):
    """Threads share small limits: every answer is right or a stale refusal."""
    limited(patterns=2, held_factors=2)
    failures: list[BaseException] = []
    stale = [0]

    def work(seed):
        rng = np.random.default_rng(seed)
        try:
            for _ in range(25):
                engine = ENGINES[("cholesky", "lu")[rng.integers(2)]]
                p, scale = int(rng.integers(5)), float(rng.integers(1, 4))
                engine.visit(p, scale)
                token = engine.token(p, scale)
                try:
                    engine.check_token(token, p, scale)
                except Exception as e:  # another thread's factors may release it
                    if "stale factor token" not in str(e):
                        raise
                    stale[0] += 1
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "a worker hung"
    assert not failures, failures[0]
    for engine in ENGINES.values():
        assert engine.held() <= 2
        # Patterns that calls in flight were using may outlive the limit
        # until the next miss; with no call running, one more miss leaves the
        # limit, or the new pattern and those pinned by held factors.
        engine.visit(len(PAIRS) - 1)
        assert engine.patterns() <= max(2, 1 + engine.held())


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_cache_info_counts_held_factors_of_every_dtype(engine, dtype, limited):
    A = small_positive_definite(dtype) if engine.name == "cholesky" else small_general(dtype)
    other = small_positive_definite(np.float64) if engine.name == "cholesky" else small_general(np.float64)
    key = f"{engine.name}_held_factors"
    before = velmora.cache_info()[key]
    engine.module.factor(A)
    engine.module.factor(A * 2)
    engine.module.factor(other if is_complex(dtype) else other.astype(np.complex128))
    assert velmora.cache_info()[key] == before + 3
    velmora.clear_cache()
    assert velmora.cache_info()[key] == 0
