"""Memory growth: repeated calls leave memory flat, and everything the caches
and held factors keep is freed once its last owner lets go.

Two figures are read: the resident set size from ``/proc/self/statm`` and
the bytes the C allocator has handed out and not yet had back (glibc's
``mallinfo2``: in-use arena bytes plus mmapped blocks). The second is exact
and does not depend on whether freed pages go back to the system, so the
"freed" checks use it; both are printed.

Counts are small by default. ``VELMORA_LEAK_HITS`` and ``VELMORA_LEAK_MISSES``
set the number of calls per function for the flatness tests (the full run
uses 100000 and 10000, see docs/guides/errors.md); with ``-s`` every test prints its
figures as lines starting with "velmora leaks:", and ``VELMORA_LEAK_REPORT``
names a file that collects them as JSON lines.

Under AddressSanitizer the allocator keeps freed memory in quarantine and
does not answer ``mallinfo2``, so these tests skip there; LeakSanitizer
checks that run instead.
"""

from __future__ import annotations

import ctypes
import json
import os

import jax
import numpy as np
import pytest

import velmora
from matrices import convection_diffusion2d, coo, poisson2d
from velmora import cholesky, lu

HITS = int(os.environ.get("VELMORA_LEAK_HITS", "2000"))
MISSES = int(os.environ.get("VELMORA_LEAK_MISSES", "300"))
WARMUP = 200
PAGE = os.sysconf("SC_PAGE_SIZE")
MIB = 1 << 20


def _sanitized() -> bool:
    with open("/proc/self/maps") as f:
        return any("libasan" in line for line in f)


pytestmark = pytest.mark.skipif(_sanitized(), reason="ASan quarantines freed memory; LeakSanitizer covers that run")


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")
    ]


_libc = ctypes.CDLL("libc.so.6")
_libc.mallinfo2.restype = _Mallinfo2
_libc.malloc_trim.argtypes = [ctypes.c_size_t]


def heap_bytes() -> int:
    """Bytes handed out by malloc and not yet freed, over all arenas."""
    info = _libc.mallinfo2()
    return int(info.uordblks + info.hblkhd)


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def snapshot() -> tuple[int, int]:
    _libc.malloc_trim(0)  # give free pages back, so that RSS shows what is in use
    return rss_bytes(), heap_bytes()


def report(test: str, **figures) -> None:
    record = {"test": test, **figures}
    print("velmora leaks: " + json.dumps(record))
    path = os.environ.get("VELMORA_LEAK_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(record) + "\n")


def run_flat(name: str, fn, calls: int, kind: str) -> None:
    for i in range(WARMUP):
        fn(i)
    rss0, heap0 = snapshot()
    for i in range(WARMUP, WARMUP + calls):
        fn(i)
    rss1, heap1 = snapshot()
    report(
        f"{kind}:{name}", calls=calls, rss_start=rss0, rss_end=rss1, rss_growth=rss1 - rss0,
        heap_start=heap0, heap_end=heap1, heap_growth=heap1 - heap0,
    )
    # A leak of even a few bytes per call would add up past these bounds at
    # the full counts; at the default counts they catch anything that keeps a
    # factor, a value copy or a result block per call.
    assert heap1 - heap0 < 256 * 1024 + 16 * calls, f"{name}: heap grew by {heap1 - heap0} bytes over {calls} calls"
    assert rss1 - rss0 < 4 * MIB + 16 * calls, f"{name}: RSS grew by {rss1 - rss0} bytes over {calls} calls"


# --- the problems and the calls ------------------------------------------------------


@pytest.fixture(scope="module")
def problems():
    spd = poisson2d(12)  # n = 144
    Ci, Cj, Cx, cn = coo(spd, "upper")
    gen = convection_diffusion2d(12)
    Li, Lj, Lx, ln = coo(gen, "full")
    rng = np.random.default_rng(0)
    return {
        "chol": (Ci, Cj, Cx, cn, rng.standard_normal(cn)),
        "lu": (Li, Lj, Lx, ln, rng.standard_normal(ln)),
    }


chol_solve = jax.jit(lambda Ai, Aj, Ax, b: cholesky.solve(Ai, Aj, Ax, b))
chol_logdet = jax.jit(lambda Ai, Aj, Ax, n: cholesky.logdet(Ai, Aj, Ax, n), static_argnums=3)
chol_factor = jax.jit(lambda Ai, Aj, Ax, n: cholesky.factor(Ai, Aj, Ax, n), static_argnums=3)
chol_solve_factor = jax.jit(lambda token, b: cholesky.solve_factor(token, b))
lu_solve = jax.jit(lambda Ai, Aj, Ax, b: lu.solve(Ai, Aj, Ax, b))
lu_logdet = jax.jit(lambda Ai, Aj, Ax, n: lu.logdet(Ai, Aj, Ax, n), static_argnums=3)
lu_factor = jax.jit(lambda Ai, Aj, Ax, n: lu.factor(Ai, Aj, Ax, n), static_argnums=3)
lu_solve_factor = jax.jit(lambda token, b: lu.solve_factor(token, b))


def scale(i: int) -> float:
    """A new value set per call, repeating only after far more distinct sets
    than any cache holds."""
    return 1.0 + 1e-4 * (1 + i % 997)


def call_table(problems, vary: bool):
    Ci, Cj, Cx, cn, cb = problems["chol"]
    Li, Lj, Lx, ln, lb = problems["lu"]
    s = scale if vary else (lambda i: 1.0)
    chol_token = chol_factor(Ci, Cj, Cx, cn)
    lu_token = lu_factor(Li, Lj, Lx, ln)

    def chol_factor_solve(i):
        # With new values every factor call adds a held factor; trimming the
        # held lists right after frees it again.
        np.asarray(chol_solve_factor(chol_factor(Ci, Cj, s(i) * Cx, cn), cb))
        if vary:
            velmora.set_num_cache_size(0)

    def lu_factor_solve(i):
        # Every LU factor call issues a token that lives until clear_cache.
        np.asarray(lu_solve_factor(lu_factor(Li, Lj, s(i) * Lx, ln), lb))
        velmora.clear_cache()

    table = {
        "cholesky.solve": lambda i: np.asarray(chol_solve(Ci, Cj, s(i) * Cx, cb)),
        "cholesky.logdet": lambda i: float(chol_logdet(Ci, Cj, s(i) * Cx, cn)),
        "cholesky.factor+solve_factor": chol_factor_solve,
        "solve_np": lambda i: velmora.solve_np(Ci, Cj, s(i) * Cx, cb, 0),
        "logdet_np": lambda i: velmora.logdet_np(Ci, Cj, s(i) * Cx, cn),
        "selinv_np": lambda i: velmora.selinv_np(Ci, Cj, s(i) * Cx, cn),
        "lu.solve": lambda i: np.asarray(lu_solve(Li, Lj, s(i) * Lx, lb)),
        "lu.logdet": lambda i: float(lu_logdet(Li, Lj, s(i) * Lx, ln)),
        "lu.factor+solve_factor+clear_cache": lu_factor_solve,
    }
    if not vary:
        # The same token again and again: a pure hit.
        table["cholesky.solve_factor"] = lambda i: np.asarray(chol_solve_factor(chol_token, cb))
        table["lu.solve_factor"] = lambda i: np.asarray(lu_solve_factor(lu_token, lb))
    return table


HIT_NAMES = [
    "cholesky.solve", "cholesky.logdet", "cholesky.factor+solve_factor", "cholesky.solve_factor",
    "solve_np", "logdet_np", "selinv_np",
    "lu.solve", "lu.logdet", "lu.solve_factor", "lu.factor+solve_factor+clear_cache",
]
MISS_NAMES = [
    "cholesky.solve", "cholesky.logdet", "cholesky.factor+solve_factor",
    "solve_np", "logdet_np", "selinv_np",
    "lu.solve", "lu.logdet", "lu.factor+solve_factor+clear_cache",
]


@pytest.mark.parametrize("name", HIT_NAMES)
def test_calls_that_hit_the_caches_keep_memory_flat(fresh, problems, name):
    run_flat(name, call_table(problems, vary=False)[name], HITS, "hits")


@pytest.mark.parametrize("name", MISS_NAMES)
def test_calls_that_miss_the_caches_keep_memory_flat(fresh, problems, name):
    # The warm-up fills the LU ring cache (32 entries) before the first
    # reading, so from then on every miss replaces an entry.
    run_flat(name, call_table(problems, vary=True)[name], MISSES, "misses")


# --- what clear_cache, trimming and ring replacement free ----------------------------


def permuted_patterns(A, count: int, seed: int):
    """``count`` distinct coordinate patterns of one size: symmetric
    permutations of A (same n and nnz, so no new compilation)."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        p = rng.permutation(A.shape[0])
        out.append(A[p][:, p])
    return out


def test_clear_cache_gives_back_patterns_factors_and_tokens(fresh, problems):
    spd = [coo(M, "upper") for M in permuted_patterns(poisson2d(12), 40, 1)]
    gen = [coo(M, "full") for M in permuted_patterns(convection_diffusion2d(12), 40, 2)]
    Ci, Cj, Cx, cn, cb = problems["chol"]
    Li, Lj, Lx, ln, lb = problems["lu"]

    def fill():
        for k, (Ai, Aj, Ax, n) in enumerate(spd):
            velmora.solve_np(Ai, Aj, Ax, cb, 0)
            for s in (1.0, 2.0, 3.0):  # three held factors per pattern
                jax.block_until_ready(chol_factor(Ai, Aj, s * Ax, n))
        for Ai, Aj, Ax, n in gen:
            for s in (1.0, 2.0, 3.0):  # three cached numerics and three tokens
                jax.block_until_ready(lu_factor(Ai, Aj, s * Ax, n))
                np.asarray(lu_solve(Ai, Aj, s * Ax, lb))

    fill()  # compile and warm up, then measure from empty caches
    velmora.clear_cache()
    rss0, heap0 = snapshot()
    fill()
    assert velmora.cache_size() == len(spd) + len(gen)
    rss1, heap1 = snapshot()
    velmora.clear_cache()
    assert velmora.cache_size() == 0
    rss2, heap2 = snapshot()
    report(
        "clear_cache", patterns=len(spd) + len(gen), heap_start=heap0, heap_filled=heap1, heap_cleared=heap2,
        rss_start=rss0, rss_filled=rss1, rss_cleared=rss2,
    )
    held = heap1 - heap0
    assert held > 4 * MIB, "the caches should have held several MiB"
    assert heap2 - heap0 < max(held // 50, 256 * 1024), f"clear_cache left {heap2 - heap0} of {held} bytes"
    assert rss2 - rss0 < held // 4 + 4 * MIB


def test_trimming_frees_held_cholesky_factors(fresh, problems):
    Ai, Aj, Ax, n, b = problems["chol"]
    # Tokens are kept as NumPy arrays: a list of device arrays would itself
    # hold memory that the readings below would count.
    first = jax.block_until_ready(chol_factor(Ai, Aj, Ax, n))
    x_first = np.asarray(chol_solve_factor(first, b))

    def hold_and_trim(offset):
        for k in range(60):
            jax.block_until_ready(chol_factor(Ai, Aj, (offset + k) * Ax, n))
        _, held = snapshot()
        velmora.set_num_cache_size(1)  # keeps slot 0, frees the 60 others
        return held

    hold_and_trim(100.0)  # warm-up: the held list reaches its capacity
    _, heap0 = snapshot()
    heap1 = hold_and_trim(200.0)
    _, heap2 = snapshot()
    report("set_num_cache_size", held_factors=60, heap_before=heap0, heap_held=heap1, heap_trimmed=heap2)
    held = heap1 - heap0
    assert held > 60 * Ax.size * 8, "each held factor keeps a copy of its values and of the factor"
    assert heap2 - heap0 < held // 50
    # Slot 0 survived the trims and still answers for its own values.
    np.testing.assert_array_equal(np.asarray(chol_solve_factor(first, b)), x_first)


def test_lu_numerics_live_exactly_as_long_as_their_last_owner(fresh, problems):
    Ai, Aj, Ax, n, b = problems["lu"]

    def cycle(offset):
        for k in range(5):  # the pattern and the one cache entry exist
            np.asarray(lu_solve(Ai, Aj, (offset + k) * Ax, b))
        _, start = snapshot()
        # With capacity 1 every new value set replaces the cache's only
        # entry; the replaced factorization has no other owner and goes.
        for k in range(200):
            np.asarray(lu_solve(Ai, Aj, (offset + 10.0 + k) * Ax, b))
        _, replaced = snapshot()
        # Tokens own their factorizations: replaced in the cache, they stay.
        # (Kept as NumPy arrays, so that no device buffer adds to the count.)
        tokens = [jax.block_until_ready(lu_factor(Ai, Aj, (offset + 500.0 + k) * Ax, n)) for k in range(60)]
        _, with_tokens = snapshot()
        x0 = np.asarray(lu_solve_factor(tokens[0], b))
        np.testing.assert_allclose(x0, np.asarray(lu_solve(Ai, Aj, (offset + 500.0) * Ax, b)), rtol=1e-12)
        # clear_cache drops the registry and the pattern: the last owners.
        velmora.clear_cache()
        _, cleared = snapshot()
        return start, replaced, with_tokens, cleared

    velmora.set_lu_cache_size(1)
    try:
        cycle(1.0)  # warm-up
        heap0, heap1, heap2, heap3 = cycle(1000.0)
        next_start = cycle(2000.0)[0]
    finally:
        velmora.set_lu_cache_size(32)
    report(
        "lu ownership", heap_start=heap0, heap_after_replacing=heap1, heap_with_tokens=heap2,
        heap_cleared=heap3, heap_next_start=next_start,
    )
    assert heap1 - heap0 < 64 * 1024, "replaced LU cache entries were not freed"
    held = heap2 - heap1
    assert held > 60 * Ax.size * 8, "tokens should keep their factorizations alive"
    # Right after clear_cache a little freed memory still sits in the
    # allocator's per-thread caches (reused by the next calls); nothing
    # accumulates from one cycle to the next.
    assert heap3 - heap0 < held // 10, "clear_cache did not free the tokens' factorizations"
    assert abs(next_start - heap0) < 64 * 1024
