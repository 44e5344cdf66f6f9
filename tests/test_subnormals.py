"""Subnormal values reach both engines intact under jit.

XLA runs custom calls on threads that flush subnormals to zero (FTZ) and read
them as zero (DAZ). The handlers clear both for their own work, so a matrix
or right-hand side with entries near 1e-310 is solved as written, exactly as
the eager NumPy functions (which run on the Python thread) and dense NumPy
solve it.
"""

from __future__ import annotations

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import velmora
from velmora import _ffi

TINY = 1e-310  # subnormal: below the smallest normal double, 2.2e-308
assert 0.0 < TINY < np.finfo(np.float64).tiny


def i32(*v):
    return np.array(v, np.int32)


def f64(*v):
    return np.array(v, np.float64)


def call(handler, shape, *operands, dtype=jnp.float64, **attrs):
    """One jitted custom call of `handler` (tokens are marked side-effecting)."""
    result = jax.ShapeDtypeStruct(shape, dtype)
    fn = jax.jit(lambda *ops: _ffi.call(handler, result, *ops, has_side_effect=True, **attrs))
    return np.asarray(jax.block_until_ready(fn(*operands)))


def dense(Ai, Aj, Ax, n, upper_symmetric=False):
    A = np.zeros((n, n))
    np.add.at(A, (Ai, Aj), Ax)
    if upper_symmetric:
        A = np.triu(A) + np.triu(A, 1).T
    return A


# diag(TINY, 2): symmetric positive definite, its order-1e-310 pivot is no zero.
SPD = (i32(0, 1), i32(0, 1), f64(TINY, 2.0))
# [[TINY, 0], [1, 2]]: unsymmetric, nonsingular.
GEN = (i32(0, 1, 1), i32(0, 0, 1), f64(TINY, 1.0, 2.0))
B = f64(TINY, 5.0)


@pytest.mark.parametrize(
    "engine, matrix, b",
    [
        ("cholesky", SPD, B),
        ("cholesky", (i32(0, 1), i32(0, 1), f64(1.0, 1.0)), f64(TINY, -TINY)),
        ("lu", GEN, B),
        ("lu", (i32(0, 1), i32(0, 1), f64(1.0, 1.0)), f64(TINY, -TINY)),
    ],
    ids=["chol-tiny-pivot", "chol-tiny-rhs", "lu-tiny-pivot", "lu-tiny-rhs"],
)
def test_solves_keep_subnormals(fresh, engine, matrix, b):
    Ai, Aj, Ax = matrix
    A = dense(Ai, Aj, Ax, 2, upper_symmetric=engine == "cholesky")
    expected = np.linalg.solve(A, b)
    assert np.all(expected != 0)
    if engine == "cholesky":
        np.testing.assert_allclose(velmora.solve_np(Ai, Aj, Ax, b, 0), expected, rtol=1e-9)
        direct = call("solve", (2,), Ai, Aj, Ax, b, mode=0)
        token = call("factor", (2,), Ai, Aj, Ax, dtype=jnp.int64, n=2)
        held = call("solve_factor", (2,), token, b, mode=0)
    else:
        direct = call("lu_solve", (2,), Ai, Aj, Ax, b, trans=0)
        token = call("lu_factor", (2,), Ai, Aj, Ax, dtype=jnp.int64, n=2)
        held = call("lu_solve_factor", (2,), token, b, trans=0)
    # Subnormal results carry fewer significant digits than normal ones.
    np.testing.assert_allclose(direct, expected, rtol=1e-9)
    np.testing.assert_allclose(held, expected, rtol=1e-9)


@pytest.mark.parametrize("engine", ["cholesky", "lu"])
def test_logdet_of_subnormal_pivot(fresh, engine):
    Ai, Aj, Ax = SPD if engine == "cholesky" else GEN
    expected = np.linalg.slogdet(dense(Ai, Aj, Ax, 2))[1]  # log(2e-310), about -712.4
    handler = "logdet" if engine == "cholesky" else "lu_logdet"
    np.testing.assert_allclose(call(handler, (1,), Ai, Aj, Ax, n=2)[0], expected, rtol=1e-12)
    if engine == "cholesky":
        np.testing.assert_allclose(velmora.logdet_np(Ai, Aj, Ax, 2), expected, rtol=1e-12)
