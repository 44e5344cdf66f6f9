"""A per-process memory limit: a 3-D Laplacian whose factorization needs
more than LIMIT_MB of MUMPS working memory on one process and less on each
of four. Run by tests/test_distributed.py on 1 and on 4 processes; every
line it prints is checked there.

MUMPS's in-core estimates (INFOG(16), the process needing most) for K = 34,
n = 39,304, measured with velmora.distributed.memory_report(): 110 MB on 1
process (105 MB used; it succeeds from a limit of about 106 MB), 67-70 MB
on 4, varying a little with PT-Scotch's ordering (about 60 used; it fails
at 60 MB, succeeds at 72). LIMIT_MB sits about 20% from either side.
"""

from __future__ import annotations

import os

import jax
import numpy as np
from jax.experimental import sparse as jsparse
from mpi4py import MPI

jax.config.update("jax_enable_x64", True)

import velmora.distributed as vd  # noqa: E402
from velmora import _distributed  # noqa: E402
from problems import laplacian_rows  # noqa: E402

K = 34
LIMIT_MB = 88
RANK, SIZE = vd.rank(), vd.size()


def say(line):
    """One line in one write, so that mpirun never interleaves two."""
    os.write(1, (line + "\n").encode())


def outcome(fn):
    """'solved' and the result, or the first line of the error."""
    try:
        return "solved", jax.block_until_ready(fn())
    except Exception as e:  # noqa: BLE001 - the message is the point
        return str(e).splitlines()[0], None


def residual(x_local, b_local):
    """||A x - b|| / ||b|| over the whole system, from every process's rows."""
    x = np.concatenate(MPI.COMM_WORLD.allgather(np.asarray(x_local)))
    b = np.concatenate(MPI.COMM_WORLD.allgather(np.asarray(b_local)))
    A = laplacian_rows(K, 3, 0, K**3)
    return float(np.linalg.norm(A @ x - b) / np.linalg.norm(b))


def main():
    n = K**3
    cuts = np.linspace(0, n, SIZE + 1).astype(int)
    first, last = int(cuts[RANK]), int(cuts[RANK + 1])
    block = laplacian_rows(K, 3, first, last)
    A = jsparse.BCOO.from_scipy_sparse(block)
    b = np.random.default_rng(7).standard_normal(n)[first:last]
    # Compiled once: the limit is read when the call runs, not traced.
    solve = jax.jit(vd.cholesky.solve)

    assert vd.memory_limit() is None
    for bad in (0, -5, 2.5, True, "88"):
        try:
            vd.set_memory_limit(bad)
        except ValueError:
            continue
        raise AssertionError(f"set_memory_limit({bad!r}) was accepted")
    assert vd.memory_limit() is None
    say(f"limit {RANK}: {LIMIT_MB}")
    vd.set_memory_limit(LIMIT_MB)
    assert vd.memory_limit() == LIMIT_MB
    what, x = outcome(lambda: solve(A, b))
    report = vd.memory_report()
    say(f"capped {RANK}: {what}")
    say(f"estimate {RANK}: {report['estimated_max_mb']}")
    if x is not None:
        say(f"capped residual {RANK}: {residual(x, b):.3e}")
    else:
        # The other entry points meet the same limit with the same error.
        # Setting the limit again between two failing calls waits for the
        # first: JAX's token of the ordered effect keeps a failed call's
        # error, and without that wait the next call can re-raise it
        # without running. The count shows that each call did run.
        count = _distributed.factorization_count()
        vd.set_memory_limit(LIMIT_MB)
        say(f"capped factor {RANK}: {outcome(lambda: vd.cholesky.factor(A))[0]}")
        vd.set_memory_limit(LIMIT_MB)
        say(f"capped lu {RANK}: {outcome(lambda: vd.lu.solve(A, b))[0]}")
        say(f"capped runs {RANK}: {_distributed.factorization_count() - count}")

    if SIZE > 1:
        # A process whose limit differs stops every process, and the next
        # agreed call goes on.
        vd.set_memory_limit(LIMIT_MB + RANK)
        say(f"disagree {RANK}: {outcome(lambda: solve(A, 2 * b))[0]}")
        vd.set_memory_limit(LIMIT_MB)

    # The same instance, no limit: it factorizes and solves.
    vd.set_memory_limit(None)
    what, x_free = outcome(lambda: solve(A, b))
    res = residual(x_free, b) if x_free is not None else float("nan")
    say(f"uncapped {RANK}: {what} {res:.3e}")
    # Back under the limit, the same values: the factorization held from
    # the uncapped call does not count, so the outcome is the first one's.
    vd.set_memory_limit(LIMIT_MB)
    what, x_again = outcome(lambda: solve(A, b))
    say(f"capped again {RANK}: {what}")
    if x is not None and x_again is not None:
        np.testing.assert_allclose(np.asarray(x_again), np.asarray(x_free), rtol=1e-10, atol=1e-12)
    vd.set_memory_limit(None)
    vd.clear_cache()
    say(f"done {RANK}: memory_cap")


if __name__ == "__main__":
    main()
