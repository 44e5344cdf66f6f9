"""Scenarios of velmora.distributed, run on every process of an MPI job by
tests/test_distributed.py. Each checks this process's results against
scipy/numpy and velmora's single-process engines and prints one line
"<scenario> ok <rank>", or for error scenarios the error each process saw.
"""

from __future__ import annotations

import os
import sys

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

jax.config.update("jax_enable_x64", True)

import velmora  # noqa: E402
import velmora.distributed as vd  # noqa: E402
from problems import convection, poisson, row_blocks, split_entries  # noqa: E402

RANK, SIZE = vd.rank(), vd.size()


def say(line):
    """One line in one write, so that mpirun never interleaves two."""
    os.write(1, (line + "\n").encode())


def close(x, y, scale=1.0):
    np.testing.assert_allclose(np.asarray(x), np.asarray(y), rtol=1e-9, atol=1e-10 * scale)


def my_rows(n):
    off = row_blocks(n, SIZE)
    return slice(int(off[RANK]), int(off[RANK + 1]))


def solves():
    A = poisson(9)
    n = A.shape[0]
    rows = my_rows(n)
    rng = np.random.default_rng(1)
    b = rng.standard_normal((n, 3))
    x_ref = spla.spsolve(A.tocsc(), b)
    # Cholesky, coordinates (upper triangle, split entries), under jit.
    Ai, Aj, Ax = split_entries(A, RANK, SIZE, upper=True)
    x = jax.jit(vd.cholesky.solve)(Ai, Aj, Ax, b[rows])
    close(x, x_ref[rows])
    coo = A.tocoo()
    x1 = velmora.cholesky.solve(coo.row.astype(np.int32), coo.col.astype(np.int32), coo.data, b[:, 0])
    close(vd.cholesky.solve(Ai, Aj, Ax, b[rows, 0]), np.asarray(x1)[rows])
    # Both triangles passed: the lower one is ignored.
    Ai2, Aj2, Ax2 = split_entries(A, RANK, SIZE, seed=5)
    close(vd.cholesky.solve(Ai2, Aj2, Ax2, b[rows]), x_ref[rows])
    # The block-of-rows form.
    close(vd.cholesky.solve(A[rows], b[rows]), x_ref[rows])
    # LU, real and complex, every trans.
    for dtype in (np.float64, np.complex128):
        B = convection(8, dtype)
        n = B.shape[0]
        rows = my_rows(n)
        bb = rng.standard_normal(n).astype(dtype)
        Bi, Bj, Bx = split_entries(B, RANK, SIZE, seed=2)
        dense = B.toarray()
        for trans, M in (("N", dense), ("T", dense.T), ("H", dense.conj().T)):
            x = jax.jit(lambda i, j, v, b, t=trans: vd.lu.solve(i, j, v, b, trans=t))(Bi, Bj, Bx, bb[rows])
            close(x, np.linalg.solve(M, bb)[rows])
        close(vd.lu.solve(B[rows], bb[rows]), np.linalg.solve(dense, bb)[rows])
    # Complex Hermitian positive definite through Cholesky.
    H = (poisson(7) + 0.3j * (convection(7) - convection(7).T)).tocsr()
    n = H.shape[0]
    rows = my_rows(n)
    hb = rng.standard_normal(n) + 1j * rng.standard_normal(n)
    Hi, Hj, Hx = split_entries(H, RANK, SIZE, seed=3, upper=True)
    close(vd.cholesky.solve(Hi, Hj, Hx, hb[rows]), np.linalg.solve(H.toarray(), hb)[rows])
    say(f"solves ok {RANK}")


def determinants():
    A = poisson(9)
    Ai, Aj, Ax = split_entries(A, RANK, SIZE, upper=True)
    ref = np.linalg.slogdet(A.toarray())[1]
    close(jax.jit(lambda i, j, v: vd.cholesky.logdet(i, j, v, n=81))(Ai, Aj, Ax), ref)
    close(vd.cholesky.logdet(A[my_rows(81)]), ref)
    for dtype in (np.float64, np.complex128):
        B = convection(8, dtype) * (-1.0)
        Bi, Bj, Bx = split_entries(B, RANK, SIZE, seed=4)
        sign, logabs = vd.lu.slogdet(Bi, Bj, Bx, n=64)
        s_ref, l_ref = np.linalg.slogdet(B.toarray())
        close(logabs, l_ref)
        close(sign, s_ref)
    say(f"determinants ok {RANK}")


def factors():
    rng = np.random.default_rng(7)
    for dtype in (np.float64, np.complex128):
        B = convection(8, dtype)
        rows = my_rows(64)
        Bi, Bj, Bx = split_entries(B, RANK, SIZE, seed=6)
        f = jax.jit(lambda i, j, v: vd.lu.factor(i, j, v, n=64))(Bi, Bj, Bx)
        for _ in range(2):
            bb = rng.standard_normal((64, 2)).astype(dtype)
            for trans, M in (("N", B.toarray()), ("T", B.toarray().T)):
                x = jax.jit(lambda f, b, t=trans: vd.lu.solve_factor(f, b, trans=t))(f, bb[rows])
                close(x, np.linalg.solve(M, bb)[rows])
        # A held factor keeps its own determinant when the pattern is
        # factorized again with other values (2B) after it.
        other = vd.lu.factor(Bi, Bj, Bx * 2, n=64)
        sign, logabs = jax.jit(vd.lu.slogdet_factor)(f)
        s_ref, l_ref = np.linalg.slogdet(B.toarray())
        close(logabs, l_ref)
        close(sign, s_ref)
        close(vd.lu.logdet_factor(other), l_ref + 64 * np.log(2))
        assert jnp.asarray(sign).dtype == (jnp.complex128 if dtype == np.complex128 else jnp.float64)
    A = poisson(9)
    rows = my_rows(81)
    f = vd.cholesky.factor(A[rows])
    b = rng.standard_normal(81)
    close(vd.cholesky.solve_factor(f, b[rows]), spla.spsolve(A.tocsc(), b)[rows])
    close(jax.jit(vd.cholesky.logdet_factor)(f), np.linalg.slogdet(A.toarray())[1])
    # A complex Hermitian factor, from the block-of-rows form and from
    # coordinates, solving a complex b of one and of several columns.
    H = (poisson(9) + 0.3j * (convection(9) - convection(9).T)).tocsr()
    Hi, Hj, Hx = split_entries(H, RANK, SIZE, seed=8, upper=True)
    hb = rng.standard_normal((81, 2)) + 1j * rng.standard_normal((81, 2))
    href = np.linalg.solve(H.toarray(), hb)
    for f in (vd.cholesky.factor(H[rows]),
              jax.jit(lambda i, j, v: vd.cholesky.factor(i, j, v, n=81))(Hi, Hj, Hx)):
        close(jax.jit(vd.cholesky.solve_factor)(f, hb[rows]), href[rows])
        close(vd.cholesky.solve_factor(f, hb[rows, 1]), href[rows, 1])
        close(vd.cholesky.logdet_factor(f), np.linalg.slogdet(H.toarray())[1])
    say(f"factors ok {RANK}")


def pattern_cache():
    A = poisson(10)
    rows = my_rows(100)
    Ai, Aj, Ax = split_entries(A, RANK, SIZE, upper=True)
    b = np.ones(100)
    solve = jax.jit(vd.cholesky.solve)
    before = vd.analysis_count()
    for scale in (1.0, 2.0, 3.0):
        x = solve(Ai, Aj, Ax * scale, b[rows])
        close(x, spla.spsolve(A.tocsc() * scale, b)[rows])
    # One analysis for the pattern; new values only refactorize.
    assert vd.analysis_count() - before == 1, vd.analysis_count() - before
    # The same matrix under another split of its entries is another
    # distributed pattern (on one process the split changes nothing).
    Ai2, Aj2, Ax2 = split_entries(A, RANK, SIZE, seed=9, upper=True)
    close(solve(Ai2, Aj2, Ax2, b[rows]), spla.spsolve(A.tocsc(), b)[rows])
    assert vd.analysis_count() - before == (2 if SIZE > 1 else 1)
    # Large enough per process, several processes order with PT-Scotch.
    from velmora import _distributed

    big = poisson(64)
    rows = my_rows(big.shape[0])
    parallel = _distributed.parallel_analysis_count()
    bb = np.arange(big.shape[0], dtype=float)
    close(vd.cholesky.solve(big[rows], bb[rows]), spla.spsolve(big.tocsc(), bb)[rows], 1e3)
    assert _distributed.parallel_analysis_count() - parallel == (1 if SIZE > 1 else 0)
    say(f"pattern_cache ok {RANK}")


def batches():
    """vmap: a batch of right-hand sides is one solve with more columns
    (one factorization); a batch of values, of factors or of gradients is
    one call per element, in the same order on every process."""
    from velmora import _distributed

    A = poisson(8)
    n = 64
    rows = my_rows(n)
    Ai, Aj, Ax = split_entries(A, RANK, SIZE, upper=True)
    rng = np.random.default_rng(3)
    B = rng.standard_normal((5, n))
    before = _distributed.factorization_count()
    x = jax.jit(jax.vmap(vd.cholesky.solve, in_axes=(None, None, None, 0)))(Ai, Aj, Ax, B[:, rows])
    close(x, np.linalg.solve(A.toarray(), B.T).T[:, rows])
    assert _distributed.factorization_count() - before == 1
    scales = np.array([1.0, 2.0, 3.0])
    values = Ax[None] * scales[:, None]
    x = jax.jit(jax.vmap(vd.cholesky.solve, in_axes=(None, None, 0, None)))(Ai, Aj, values, B[0, rows])
    close(x, [np.linalg.solve(s * A.toarray(), B[0])[rows] for s in scales])
    logdet = lambda v: vd.cholesky.logdet(Ai, Aj, v, n=n)  # noqa: E731
    close(jax.vmap(logdet)(values), [np.linalg.slogdet(s * A.toarray())[1] for s in scales])
    close(jax.vmap(jax.grad(logdet))(values)[1], jax.grad(logdet)(values[1]))
    loss = lambda v, b: jnp.sum(vd.cholesky.solve(Ai, Aj, v, b) ** 2)  # noqa: E731
    close(jax.vmap(jax.grad(loss), in_axes=(None, 0))(Ax, B[:, rows])[2], jax.grad(loss)(Ax, B[2, rows]))
    C = convection(8, np.complex128)
    Ci, Cj, Cx = split_entries(C, RANK, SIZE, seed=2)
    cvalues = Cx[None] * scales[:, None]
    x = jax.vmap(lambda v: vd.lu.solve(Ci, Cj, v, B[0, rows], trans="T"))(cvalues)
    close(x, [np.linalg.solve(s * C.toarray().T, B[0])[rows] for s in scales])
    factors = jax.vmap(lambda v: vd.lu.factor(Ci, Cj, v, n=n))(cvalues)
    x = jax.vmap(vd.lu.solve_factor, in_axes=(0, None))(factors, B[0, rows])
    close(x, [np.linalg.solve(s * C.toarray(), B[0])[rows] for s in scales])
    signs, logabs = jax.vmap(vd.lu.slogdet_factor)(factors)
    refs = [np.linalg.slogdet(s * C.toarray()) for s in scales]
    close(signs, [r[0] for r in refs])
    close(logabs, [r[1] for r in refs])
    say(f"batches ok {RANK}")


def report(what, fn):
    """Run fn, which must raise; print the message so that the test can
    compare it across processes."""
    try:
        jax.block_until_ready(fn())
    except Exception as e:  # noqa: BLE001 - the message is the point
        msg = str(e).splitlines()[0] if str(e) else type(e).__name__
        say(f"error {what} {RANK}: {msg}")
        return
    say(f"error {what} {RANK}: NO ERROR")


def errors():
    A = poisson(6)
    n = 36
    rows = my_rows(n)
    Ai, Aj, Ax = split_entries(A, RANK, SIZE, upper=True)
    b = np.ones(n)[rows]
    last = SIZE - 1
    bad_i = Ai.copy()
    if RANK == last and len(bad_i):
        bad_i[0] = n + 5
    report("index", lambda: vd.cholesky.solve(bad_i, Aj, Ax, b))
    bad_x = Ax.copy()
    if RANK == last and len(bad_x):
        bad_x[-1] = np.nan
    report("nan", lambda: jax.jit(vd.cholesky.solve)(Ai, Aj, bad_x, b))
    short = Ax[:-1] if RANK == last else Ax
    report("length", lambda: vd.cholesky.solve(Ai, Aj, short, b))
    report("not_spd", lambda: vd.cholesky.solve(Ai, Aj, -Ax, b))
    # Hermitian but indefinite: its determinant is positive, its inertia not.
    H = (poisson(6) - 1.5 * sp.eye(n) + 0.3j * (convection(6) - convection(6).T)).tocsr()
    assert np.linalg.slogdet(H.toarray())[0].real > 0 > np.linalg.eigvalsh(H.toarray())[0]
    Hi, Hj, Hx = split_entries(H, RANK, SIZE, upper=True)
    report("not_hpd", lambda: vd.cholesky.solve(Hi, Hj, Hx, b.astype(complex)))
    zero = np.zeros_like(Ax)
    report("singular", lambda: vd.lu.solve(Ai, Aj, zero, b))
    held = vd.cholesky.factor(Ai, Aj, Ax, n=n)
    vd.clear_cache()
    report("stale", lambda: jax.jit(vd.cholesky.logdet_factor)(held))
    # Every process is still in step afterwards.
    close(vd.cholesky.solve(Ai, Aj, Ax, b), spla.spsolve(A.tocsc(), np.ones(n))[rows])
    failures_then_solves()
    say(f"errors ok {RANK}")


def failures_then_solves():
    """A failed call followed at once by good ones, on a matrix large enough
    that XLA finishes the failed call on a thread of its own: every good
    call must run (the factorization count says so) and be right, on every
    process alike."""
    from velmora import _distributed

    k = 120
    A = poisson(k)
    rows = my_rows(k * k)
    Ai, Aj, Ax = split_entries(A, RANK, SIZE, upper=True)
    b = np.ones(k * k)
    solve = jax.jit(vd.cholesky.solve)
    for scale in (1.0, 2.0, 3.0):
        try:
            jax.block_until_ready(solve(Ai, Aj, -Ax, b[rows]))
        except jax.errors.JaxRuntimeError as e:
            assert "not positive definite" in str(e), e
        else:
            raise AssertionError("a negative definite matrix was solved")
        before = _distributed.factorization_count()
        x = solve(Ai, Aj, scale * Ax, b[rows])
        close(x, spla.spsolve(scale * A.tocsc(), b)[rows], 1e3)
        assert _distributed.factorization_count() == before + 1


GROUPS = {
    "basic": (solves, determinants, factors, pattern_cache, batches),
    "errors": (errors,),
}

if __name__ == "__main__":
    for fn in GROUPS[sys.argv[1]]:
        fn()
    vd.clear_cache()
