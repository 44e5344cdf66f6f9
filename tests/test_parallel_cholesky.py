"""Cholesky batches on the worker pool (velmora.set_threads).

A batch of one pattern (``jax.vmap`` of solve, logdet and the log-det
gradient, ``solve_batched``, a vmapped ``logdet_selinv``) spreads its elements over workers, each with its own
CHOLMOD workspace and factor. The answers must be the serial ones bit for
bit, whatever ran before; these tests compare every result of 2 and 3
threads (more workers than this machine's cores) with ``set_threads(1)``
byte for byte, and the serial results with dense NumPy.
"""

from __future__ import annotations

import ctypes
import os
import subprocess
import sys
from pathlib import Path

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.errors import JaxRuntimeError

import velmora
from helpers import VALUE_DTYPES, custom_calls, is_complex
from matrices import coo, hermitian_of, poisson2d, poisson3d
from velmora import cholesky

BATCH = 7  # more elements than workers, and not a multiple of them
THREADS = (2, 3)

# (grid, supernodal setting): a small simplicial pattern and supernodal ones
# large enough for the blocked selected inversion and the BLAS.
PATTERNS = [
    pytest.param(lambda: poisson2d(5), 0, id="small-simplicial"),
    pytest.param(lambda: poisson2d(24), 2, id="2d-supernodal"),
    pytest.param(lambda: poisson3d(8), 2, id="3d-supernodal"),
]


@pytest.fixture
def threads(fresh):
    yield velmora.set_threads
    velmora.set_threads()


def _openblas():
    try:
        lib = ctypes.CDLL("libopenblas.so.0")
        return lib.openblas_get_num_threads, lib.openblas_set_num_threads
    except (OSError, AttributeError):
        return None


@pytest.fixture(params=["blas-default", "blas-1"])
def blas(request):
    """The BLAS as it is, and on one thread: with a threaded BLAS large
    factorizations run in turn, on one thread every batch goes to the
    workers (the serial reference then uses the same BLAS)."""
    if request.param == "blas-default":
        yield
        return
    calls = _openblas()
    if calls is None:
        pytest.skip("not linked to libopenblas.so.0")
    get, set_ = calls
    saved = get()
    set_(1)
    yield
    set_(saved)


def problem(make, dtype):
    """Coordinates of the upper triangle, a batch of distinct values (scaled
    and shifted on the diagonal), right-hand sides, and each element's dense
    Hermitian matrix."""
    A = make()
    if is_complex(dtype):
        A = hermitian_of(A)
    Ai, Aj, Ax, n = coo(A, "upper")
    diag = (Ai == Aj).astype(np.float64)
    Axs = np.stack([Ax * (1.0 + 0.125 * k) + 0.5 * k * diag for k in range(BATCH)]).astype(dtype)
    rng = np.random.default_rng(7)
    b = rng.standard_normal((BATCH, n))
    if is_complex(dtype):
        b = b + 1j * rng.standard_normal((BATCH, n))
    return Ai, Aj, Axs, b.astype(dtype), n


def dense(Ai, Aj, Ax, n):
    U = sp.coo_matrix((Ax, (Ai, Aj)), shape=(n, n)).toarray()
    return np.triu(U) + np.triu(U, 1).conj().T


def batch_ops(Ai, Aj, n):
    """Every batched Cholesky entry point, jitted: name -> fn(Axs, b)."""
    def value_and_grad(Ax):
        return jax.value_and_grad(lambda a: cholesky.logdet(Ai, Aj, a, n))(Ax)

    return {
        "vmap solve": jax.jit(jax.vmap(lambda a, r: cholesky.solve(Ai, Aj, a, r))),
        "solve_batched": jax.jit(lambda a, r: cholesky.solve_batched(Ai, Aj, a, r)),
        "vmap logdet": jax.jit(lambda a, r: jax.vmap(lambda x: cholesky.logdet(Ai, Aj, x, n))(a)),
        "vmap value_and_grad": jax.jit(lambda a, r: jax.vmap(value_and_grad)(a)),
        "vmap logdet_selinv": jax.jit(lambda a, r: jax.vmap(lambda x: cholesky.logdet_selinv(Ai, Aj, x, n))(a)),
    }


def run_all(ops, Axs, b):
    return {name: [np.asarray(x) for x in jax.tree_util.tree_leaves(op(Axs, b))] for name, op in ops.items()}


def assert_same_bits(got, want):
    for name in want:
        for g, w in zip(got[name], want[name]):
            assert g.dtype == w.dtype and g.shape == w.shape, name
            assert g.tobytes() == w.tobytes(), f"{name}: differs from the serial bits"


def test_batches_use_the_pool_handlers():
    Ai, Aj, Axs, b, n = problem(lambda: poisson2d(4), np.float64)
    for dtype, prefix in ((np.float64, "chol_"), (np.complex128, "complex_chol_")):
        a, r = Axs.astype(dtype), b.astype(dtype)
        targets = {name: custom_calls(op, a, r) for name, op in batch_ops(Ai, Aj, n).items()}
        assert targets["vmap solve"] == targets["solve_batched"] == [f"velmora_{prefix}solve_batched"]
        assert targets["vmap logdet"] == [f"velmora_{prefix}logdet_batched"]
        selinv = f"velmora_{'' if prefix == 'chol_' else prefix}logdet_selinv_batched"
        assert targets["vmap logdet_selinv"] == [selinv]
        assert selinv in targets["vmap value_and_grad"]


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
@pytest.mark.parametrize("make, supernodal", PATTERNS)
def test_parallel_bits_equal_serial_and_dense(threads, blas, dtype, make, supernodal):
    velmora.set_supernodal(supernodal)
    Ai, Aj, Axs, b, n = problem(make, dtype)
    ops = batch_ops(Ai, Aj, n)
    threads(1)
    before = velmora.factorization_count()
    serial = run_all(ops, Axs, b)
    serial_count = velmora.factorization_count() - before
    # Distinct values in every element: each call factorizes each element.
    assert serial_count == len(ops) * BATCH

    for k in range(BATCH):
        M = dense(Ai, Aj, Axs[k], n)
        inv = np.linalg.inv(M)
        scale = np.linalg.cond(M) * 1e-13
        np.testing.assert_allclose(serial["vmap solve"][0][k], np.linalg.solve(M, b[k]), rtol=scale, atol=scale)
        np.testing.assert_allclose(serial["vmap logdet"][0][k], np.linalg.slogdet(M)[1], rtol=1e-12)
        weights = np.where(Ai < Aj, 2.0, np.where(Ai == Aj, 1.0, 0.0))
        np.testing.assert_allclose(serial["vmap value_and_grad"][1][k], weights * inv[Ai, Aj].conj(),
                                   rtol=scale, atol=scale * np.abs(inv).max())
        np.testing.assert_allclose(serial["vmap logdet_selinv"][1][k], inv[Ai, Aj], rtol=scale,
                                   atol=scale * np.abs(inv).max())

    for t in THREADS:
        threads(t)
        velmora.clear_cache()
        before = velmora.factorization_count()
        assert_same_bits(run_all(ops, Axs, b), serial)
        assert velmora.factorization_count() - before == serial_count


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
@pytest.mark.parametrize("make, supernodal", PATTERNS[:2])
def test_call_history_keeps_the_bits(threads, blas, dtype, make, supernodal):
    """Serial single calls, parallel batches of the same and of other values
    of the pattern, clear_cache in between: every answer keeps its bits."""
    velmora.set_supernodal(supernodal)
    Ai, Aj, Axs, b, n = problem(make, dtype)
    single = jax.jit(lambda a, r: (cholesky.solve(Ai, Aj, a, r), *jax.value_and_grad(
        lambda x: cholesky.logdet(Ai, Aj, x, n))(a)))
    batched = jax.jit(jax.vmap(single))

    def singles():
        return [np.asarray(x) for k in range(BATCH) for x in single(Axs[k], b[k])]

    def batch(values=Axs):
        return [np.asarray(x)[k] for x in batched(values, b) for k in range(BATCH)]

    def interleaved(got):  # per element, as singles() lists them
        return [got[j * BATCH + k] for k in range(BATCH) for j in range(3)]

    threads(1)
    reference = singles()
    history = [
        (2, batch), (2, singles), (3, batch), ("clear", None), (2, batch), (1, batch),
        ("other", None), (3, batch), (1, singles), ("clear", None), (1, singles), (2, batch),
    ]
    for step, fn in history:
        if step == "clear":
            velmora.clear_cache()
            continue
        if step == "other":  # other values of the pattern through both paths
            batch(2.0 * Axs)
            single(Axs[0] * 3.0, b[0])
            continue
        threads(step)
        got = fn()
        if fn is batch:
            got = interleaved(got)
        for g, w in zip(got, reference):
            assert g.tobytes() == w.tobytes(), (step, fn.__name__)


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
@pytest.mark.parametrize("op", ["vmap solve", "vmap logdet", "vmap value_and_grad", "vmap logdet_selinv"])
def test_failing_elements_report_the_serial_error(threads, dtype, op):
    """The lowest failing element's error, whichever worker met it first."""
    Ai, Aj, Axs, b, n = problem(lambda: poisson2d(6), dtype)
    diag = Ai == Aj
    bad = Axs.copy()
    bad[5] = np.where(diag, -bad[5], bad[5])  # fails at the first pivot
    j = np.flatnonzero(diag)[n // 2]
    bad[2, j] = -1e3  # fails at a later pivot
    fn = batch_ops(Ai, Aj, n)[op]

    def error(values, t):
        threads(t)
        with pytest.raises(JaxRuntimeError) as info:
            jax.block_until_ready(fn(values, b))
        return str(info.value)

    only_five = Axs.copy()
    only_five[5] = bad[5]
    serial = error(bad, 1)
    assert serial.startswith("INTERNAL: velmora: matrix is not positive definite")
    assert serial != error(only_five, 1)
    for t in THREADS:
        assert error(bad, t) == serial
        # The pool and the pattern's state stay usable after a failure.
        assert_same_bits(run_all({op: fn}, Axs, b), (threads(1), run_all({op: fn}, Axs, b))[1])


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_nested_vmap_and_repeated_values(threads, dtype):
    """A vmap of a vmap is one batch; equal elements (a value cache hit in
    one worker, not in another) keep the serial bits."""
    Ai, Aj, Axs, b, n = problem(lambda: poisson2d(8), dtype)
    values = jnp.stack([Axs, Axs[::-1], jnp.broadcast_to(Axs[0], Axs.shape)])
    rhs = jnp.stack([b, b, b])
    fn = jax.jit(jax.vmap(jax.vmap(lambda a, r: (cholesky.solve(Ai, Aj, a, r),
                                                 jax.grad(lambda x: cholesky.logdet(Ai, Aj, x, n))(a)))))
    threads(1)
    serial = [np.asarray(x) for x in fn(values, rhs)]
    for t in THREADS:
        threads(t)
        for g, w in zip(fn(values, rhs), serial):
            assert np.asarray(g).tobytes() == w.tobytes()


# CHOLMOD's supernodal factorization opens OpenMP regions whose team size is
# fixed when CHOLMOD is compiled, whatever the OpenMP settings: left to
# libgomp, every thread calling CHOLMOD gets a pool of team threads, beside
# the batch workers and the BLAS's threads the thread policy counts. The
# process must not grow threads across factorizations with large supernodes.
_THREAD_COUNT_SCRIPT = """
import os
import jax
jax.config.update("jax_enable_x64", True)
import numpy as np
import velmora
from matrices import coo, poisson2d, poisson3d
from velmora import cholesky

def tasks():
    return len(os.listdir("/proc/self/task"))

velmora.set_threads(1)  # a single call runs on XLA's thread: no pool to start
Ai, Aj, Ax, n = coo(poisson2d(6), "upper")
jax.block_until_ready(jax.jit(lambda a: cholesky.logdet(Ai, Aj, a, n))(Ax))
Bi, Bj, Bx, m = coo(poisson3d(20), "upper")
big = jax.jit(lambda a: cholesky.solve(Bi, Bj, a, np.ones(m)))
big = big.lower(Bx).compile()
before = tasks()
for scale in (1.0, 2.0, 3.0):
    jax.block_until_ready(big(Bx * scale))
print(before, tasks(), velmora._native.build_facts()["cholmod_openmp"])
"""


def test_factorizations_start_no_hidden_threads():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(__file__).parent), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", _THREAD_COUNT_SCRIPT], env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    before, after, regions = out.stdout.split(maxsplit=2)
    assert int(after) == int(before), f"{before} threads before the factorizations, {after} after ({regions.strip()})"


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_small_dense_calls_of_a_supernodal_factorization(dtype):
    """CHOLMOD's small dense calls run velmora's own kernels (the BLAS's
    serialise concurrent factorizations on one lock). Through them a
    supernodal factorization must still solve, give the log-determinant and
    find the first column where positive definiteness fails."""
    import platform

    if sys.platform.startswith("linux") and platform.machine() in ("x86_64", "aarch64"):
        assert velmora._native.build_facts()["cholmod_small_blas"].startswith("velmora's kernels")
    A = poisson3d(9) + 0.25 * sp.eye(729)  # supernodes of every small size
    if is_complex(dtype):
        A = hermitian_of(A)
    A = sp.csc_matrix(A.astype(dtype))
    dense = A.toarray()
    Ai, Aj, Ax, n = coo(A, "upper")
    b = np.linspace(1.0, 2.0, n).astype(dtype)
    velmora.set_supernodal(2)
    try:
        velmora.clear_cache()
        x = jax.jit(lambda a, r: cholesky.solve(Ai, Aj, a, r))(Ax, b)
        np.testing.assert_allclose(np.asarray(x), np.linalg.solve(dense, b), rtol=1e-12, atol=0)
        ld = cholesky.logdet(Ai, Aj, Ax, n)
        assert float(ld) == pytest.approx(np.linalg.slogdet(dense)[1], rel=1e-13)
        # Shifted past its smallest eigenvalue: not positive definite.
        shift = np.linalg.eigvalsh(dense)[3]
        bad = np.where(Ai == Aj, Ax - shift, Ax)
        value, ok = cholesky.logdet(Ai, Aj, bad, n, throw=False)
        assert not bool(ok) and np.isnan(float(value))
    finally:
        velmora.set_supernodal(1)
        velmora.clear_cache()


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_solve_bits_do_not_follow_the_blas_thread_count(dtype):
    """A solve with one right-hand side must not take its bits from the BLAS
    thread count of the moment: a small factorization on another thread sets
    it to one while it runs (and a parallel batch does for its whole
    length). The count is set here as such a call would, then a real history:
    solves while another thread factorizes small matrices."""
    import threading

    calls = _openblas()
    if calls is None:
        pytest.skip("not linked to libopenblas.so.0")
    get, set_ = calls
    A = poisson2d(200)  # supernodes large enough for the BLAS's threaded level-2 calls
    if is_complex(dtype):
        A = hermitian_of(A)
    Ai, Aj, Ax, n = coo(A, "upper")
    Ax = Ax.astype(dtype)
    rng = np.random.default_rng(3)
    b = rng.standard_normal(n) + (1j * rng.standard_normal(n) if is_complex(dtype) else 0)
    b = b.astype(dtype)
    solve = jax.jit(lambda a, r: cholesky.solve(Ai, Aj, a, r))
    want = np.asarray(solve(Ax, b))
    ref = sp.linalg.spsolve(sp.csc_matrix(A.astype(dtype)), b)
    np.testing.assert_allclose(want, ref, rtol=1e-10, atol=1e-10 * np.abs(ref).max())
    saved = get()
    try:
        for count in (1, 2, 3, saved):
            set_(count)
            assert np.asarray(solve(Ax * 1.0, b)).tobytes() == want.tobytes(), count
    finally:
        set_(saved)

    Si, Sj, Sx, m = coo(poisson2d(12), "upper")
    small = jax.jit(lambda a: cholesky.logdet(Si, Sj, a, m))
    stop = threading.Event()

    def factorize_small():
        scale = 1.0
        while not stop.is_set():
            scale += 1e-3  # new values: every call factorizes
            jax.block_until_ready(small(Sx * scale))

    other = threading.Thread(target=factorize_small)
    other.start()
    try:
        for k in range(20):
            assert np.asarray(solve(Ax, b)).tobytes() == want.tobytes(), k
    finally:
        stop.set()
        other.join()


def test_factorizations_on_the_blas_threads_keep_the_bits():
    """Above the flop threshold a factorization owns the BLAS thread count
    and a batch runs its elements in turn. The threshold is read once per
    process, so the bit-for-bit tests run again in a child with it at zero,
    where every factorization takes that path."""
    env = dict(os.environ, VELMORA_BLAS_THREADED_FLOPS="0", JAX_ENABLE_X64="1")
    select = "bits_equal_serial or call_history_keeps or blas_thread_count or failing_elements"
    out = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", __file__, "-k", select],
                         env=env, cwd=Path(__file__).parent.parent, capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-2000:]
