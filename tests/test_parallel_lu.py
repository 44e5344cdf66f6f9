"""LU batches on the worker pool: ``jax.vmap`` of solve / logdet / slogdet
and the ``*_batched`` functions give, with several threads, the bits they
give with one, whatever ran before, and the serial error of a batch with a
failing element."""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import velmora
from helpers import VALUE_DTYPES, general, is_complex, op, random_values, with_transposes
from matrices import circuit_like, convection_diffusion2d, coo
from velmora import lu

BATCH = 7  # more elements than threads, and not a multiple of them
THREADS = (2, 3)

MATRICES = {
    "convection-diffusion": lambda: convection_diffusion2d(8),
    "circuit-like": lambda: circuit_like(150),
}


@pytest.fixture(autouse=True)
def default_threads():
    yield
    velmora.set_threads()


@pytest.fixture
def lu_capacity():
    yield velmora.set_lu_cache_size
    velmora.set_lu_cache_size(32)


def system(name: str, dtype, batch: int = BATCH, seed: int = 0):
    """Coordinates, ``batch`` new value sets of the pattern (each its own
    matrix) and right-hand sides."""
    Ai, Aj, Ax, n = coo(general(MATRICES[name](), dtype))
    rng = np.random.default_rng(seed)
    Axs = Ax * (1.0 + 0.2 * rng.uniform(-1.0, 1.0, (batch, Ax.size)))
    return Ai, Aj, Axs.astype(dtype), random_values(dtype, batch, n, seed=seed + 1), n


def dense(Ai, Aj, Ax, n) -> np.ndarray:
    A = np.zeros((n, n), Ax.dtype)
    np.add.at(A, (Ai, Aj), Ax)
    return A


def run(threads: int, fn, *args):
    """fn(*args) from an empty cache with a thread budget of ``threads``."""
    velmora.clear_cache()
    velmora.set_threads(threads)
    return jax.tree_util.tree_map(np.asarray, fn(*args))


def assert_same_bits_for_every_budget(fn, *args):
    """The serial answer; every other budget gives its bits."""
    serial = run(1, fn, *args)
    for k in THREADS:
        jax.tree_util.tree_map(np.testing.assert_array_equal, run(k, fn, *args), serial)
    return serial


@pytest.mark.parametrize("name", sorted(MATRICES))
@pytest.mark.parametrize("refine", [True, False])
@pytest.mark.parametrize("dtype, trans", with_transposes())
def test_vmap_solve_and_solve_batched(name, refine, dtype, trans):
    Ai, Aj, Axs, B, n = system(name, dtype)
    one = jax.jit(jax.vmap(lambda ax, b: lu.solve(Ai, Aj, ax, b, trans=trans, refine=refine)))
    many = jax.jit(lambda ax, b: lu.solve_batched(Ai, Aj, ax, b, trans=trans, refine=refine))
    x = assert_same_bits_for_every_budget(one, Axs, B)
    np.testing.assert_array_equal(assert_same_bits_for_every_budget(many, Axs, B), x)
    for k in range(BATCH):
        want = np.linalg.solve(op(dense(Ai, Aj, Axs[k], n), trans), B[k])
        np.testing.assert_allclose(x[k], want, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("name", sorted(MATRICES))
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_vmap_logdet_slogdet_and_logdet_batched(name, dtype):
    Ai, Aj, Axs, _, n = system(name, dtype)
    logdet = jax.jit(jax.vmap(lambda ax: lu.logdet(Ai, Aj, ax, n)))
    slogdet = jax.jit(jax.vmap(lambda ax: lu.slogdet(Ai, Aj, ax, n)))
    batched = jax.jit(lambda ax: lu.logdet_batched(Ai, Aj, ax, n))
    log_abs = assert_same_bits_for_every_budget(logdet, Axs)
    np.testing.assert_array_equal(assert_same_bits_for_every_budget(batched, Axs), log_abs)
    sign, log_abs_s = assert_same_bits_for_every_budget(slogdet, Axs)
    want_sign, want = np.linalg.slogdet(np.stack([dense(Ai, Aj, ax, n) for ax in Axs]))
    np.testing.assert_allclose(log_abs, want, rtol=1e-12)
    np.testing.assert_allclose(log_abs_s, want, rtol=1e-12)
    np.testing.assert_allclose(sign, want_sign, rtol=1e-10, atol=1e-12)


def failing(dtype, bad: dict):
    """A batch whose elements ``bad`` (index -> "zero" or "nan") fail."""
    Ai, Aj, Axs, B, n = system("convection-diffusion", dtype)
    for k, kind in bad.items():
        Axs[k] = 0.0 if kind == "zero" else np.nan
    return Ai, Aj, Axs, B, n


def error_of(fn, *args) -> str:
    with pytest.raises(Exception) as info:
        jax.block_until_ready(fn(*args))
    return str(info.value)


FAILURES = [
    pytest.param({2: "zero", 5: "nan"}, id="factorization-first"),
    pytest.param({1: "nan", 4: "zero"}, id="nan-first"),
    pytest.param({6: "zero"}, id="last"),
]


@pytest.mark.parametrize("capacity", [32, 2])
@pytest.mark.parametrize("bad", FAILURES)
@pytest.mark.parametrize("what", ["solve", "refined solve", "logdet"])
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_a_failing_element_gives_the_serial_error(dtype, what, bad, capacity, lu_capacity):
    Ai, Aj, Axs, B, n = failing(dtype, bad)
    if what == "logdet":
        fn = jax.jit(jax.vmap(lambda ax: lu.logdet(Ai, Aj, ax, n)))
        args = (Axs,)
    else:
        refine = what == "refined solve"
        fn = jax.jit(jax.vmap(lambda ax, b: lu.solve(Ai, Aj, ax, b, refine=refine)))
        args = (Axs, B)
    single = jax.jit(lambda ax, b: lu.solve(Ai, Aj, ax, b))
    good = [k for k in range(BATCH) if k not in bad]

    def failed_batch_then_singles(threads):
        velmora.clear_cache()
        lu_capacity(capacity)
        velmora.set_threads(threads)
        np.asarray(single(Axs[good[0]] * 1.01, B[0]))  # the fast path has pivots
        error = error_of(fn, *args)
        # What the failed batch left cached decides each refined single
        # solve's path.
        return error, [np.asarray(single(Axs[k], B[k])) for k in good]

    serial, answers = failed_batch_then_singles(1)
    assert "singular" in serial
    for k in THREADS:
        error, got = failed_batch_then_singles(k)
        assert error == serial
        for x, want in zip(got, answers):
            np.testing.assert_array_equal(x, want)
    # The elements before the first bad one are answered alone as well.
    head = tuple(a[: min(bad)] for a in args)
    assert_same_bits_for_every_budget(fn, *head)


def history(threads: int, dtype, trans: str, refine: bool, capacity: int):
    """Single and batched calls mixing values already seen, new values and
    a clear_cache; every answer in call order."""
    Ai, Aj, Axs, B, n = system("circuit-like", dtype, batch=2 * BATCH, seed=3)
    single = jax.jit(lambda ax, b: lu.solve(Ai, Aj, ax, b, trans=trans, refine=refine))
    plain = jax.jit(lambda ax, b: lu.solve(Ai, Aj, ax, b, trans=trans, refine=False))
    batch = jax.jit(jax.vmap(lambda ax, b: lu.solve(Ai, Aj, ax, b, trans=trans, refine=refine)))
    logdet = jax.jit(jax.vmap(lambda ax: lu.logdet(Ai, Aj, ax, n)))
    velmora.clear_cache()
    velmora.set_lu_cache_size(capacity)
    velmora.set_threads(threads)
    out = []

    def call(fn, *args):
        # Each call done before the next starts: JAX may otherwise run
        # independent calls at once, and the order is the history.
        out.append(np.asarray(fn(*args)))

    # Serial solves of three value sets warm the cache and the refactoring
    # fast path, whose pivots the batch must not inherit.
    for k in (0, 1, 2):
        call(single, Axs[k], B[k])
    # A batch holding values seen (0, 2) and new ones, one of them twice.
    pick = np.array([0, 7, 2, 8, 8, 9, 1])
    call(batch, Axs[pick], B[pick])
    call(logdet, Axs[pick])
    # A plain solve of new values takes the ring's next slot; then whether
    # each value set is still cached decides a refined single solve's path
    # (its own factorization, or the fast path's pivots).
    call(plain, Axs[10], B[10])
    for k in pick:
        call(single, Axs[k], B[k])
    velmora.clear_cache()
    call(batch, Axs[pick], B[pick])
    call(batch, Axs[BATCH:], B[BATCH:])
    return out, (Axs, B, pick)


# A ring of two holds fewer value sets than a batch: the batch's later
# elements replace its earlier ones, and the same values come back as misses.
@pytest.mark.parametrize("capacity", [32, 2])
@pytest.mark.parametrize("refine", [True, False])
@pytest.mark.parametrize("dtype, trans", with_transposes())
def test_call_histories_give_the_same_bits(dtype, trans, refine, capacity, lu_capacity):
    serial, (Axs, B, pick) = history(1, dtype, trans, refine, capacity)
    for k in THREADS:
        for got, want in zip(history(k, dtype, trans, refine, capacity)[0], serial):
            np.testing.assert_array_equal(got, want)
    # A batch's answers are those of a process that has seen nothing else:
    # KLU's own factorization of each element's values, never pivots that
    # earlier calls left behind.
    Ai, Aj, _, _, n = system("circuit-like", dtype, batch=2 * BATCH, seed=3)
    fresh = jax.jit(lambda ax, b: lu.solve(Ai, Aj, ax, b, trans=trans, refine=refine))
    for j, k in enumerate(pick):
        velmora.clear_cache()
        np.testing.assert_array_equal(serial[3][j], np.asarray(fresh(Axs[k], B[k])))
    np.testing.assert_array_equal(serial[3], serial[-2])


@pytest.mark.parametrize("threads", [1, *THREADS])
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_equal_values_factorize_once_and_stay_cached(dtype, threads):
    Ai, Aj, Axs, B, n = system("convection-diffusion", dtype)
    pick = np.array([0, 1, 0, 1, 2, 0])
    solve = jax.jit(jax.vmap(lambda ax, b: lu.solve(Ai, Aj, ax, b)))
    velmora.clear_cache()
    velmora.set_threads(threads)
    before = velmora.factorization_count()
    x = np.asarray(solve(Axs[pick], B[pick]))
    assert velmora.factorization_count() - before == 3
    # The batch left its factorizations in the cache: the same values again
    # factorize nothing, and give the same bits.
    np.testing.assert_array_equal(np.asarray(solve(Axs[pick], B[pick])), x)
    assert velmora.factorization_count() - before == 3
