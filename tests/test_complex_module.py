"""velmora._complex: the jit-able calls over the complex handlers, under jit
and vmap, against dense NumPy."""

import jax
import jax.numpy as jnp
import numpy as np
import pytest

import matrices
from test_complex_handlers import helmholtz, hermitian, rhs, triplets
from velmora import _complex


@pytest.mark.parametrize("trans", ["N", "T", "H"])
def test_lu_functions_under_jit(trans):
    A = helmholtz(5)
    Ai, Aj, Ax, n = triplets(A)
    M = {"N": A, "T": A.T, "H": A.conj().T}[trans].toarray()
    b = rhs(n, 2)
    x = jax.jit(_complex.lu_solve, static_argnames="trans")(Ai, Aj, Ax, b, trans=trans)
    assert x.dtype == jnp.complex128 and np.allclose(x, np.linalg.solve(M, b))
    token = _complex.lu_factor(Ai, Aj, Ax, n)
    y = jax.jit(_complex.lu_solve_factor, static_argnames="trans")(token, b[:, 0], trans=trans)
    assert np.allclose(y, np.linalg.solve(M, b[:, 0]))
    sign, logdet = jax.jit(_complex.lu_slogdet, static_argnums=3)(Ai, Aj, Ax, n)
    want_sign, want_logdet = np.linalg.slogdet(A.toarray())
    assert np.isclose(sign, want_sign) and np.isclose(logdet, want_logdet)
    assert np.allclose(_complex.lu_slogdet_factor(token), (want_sign, want_logdet))


def test_lu_vmap_and_batched_agree_and_complex64_stays():
    A = helmholtz(4)
    Ai, Aj, Ax, n = triplets(A)
    Axb = np.stack([Ax, (1 + 1j) * Ax, 3 * Ax])
    B = np.stack([rhs(n, seed=s) for s in range(3)])
    mapped = jax.jit(jax.vmap(lambda ax, b: _complex.lu_solve(Ai, Aj, ax, b)))(Axb, B)
    batched = _complex.lu_solve_batched(Ai, Aj, Axb, B)
    assert np.allclose(mapped, batched)
    for k in range(3):
        M = [1, 1 + 1j, 3][k] * A.toarray()
        assert np.allclose(batched[k], np.linalg.solve(M, B[k]))
    x32 = _complex.lu_solve(Ai, Aj, Ax.astype(np.complex64), B[0].astype(np.complex64))
    assert x32.dtype == jnp.complex64
    assert np.allclose(x32, np.linalg.solve(A.toarray(), B[0]), rtol=1e-4, atol=1e-4)
    with pytest.raises(ValueError, match="trans must be"):
        _complex.lu_solve(Ai, Aj, Ax, B[0], trans="C")


def test_hpd_functions():
    H = hermitian(matrices.poisson2d(5))
    Ai, Aj, Ax, n = triplets(H, "upper")
    dense = H.toarray()
    b = rhs(n)
    x = jax.jit(_complex.hpd_solve)(Ai, Aj, Ax, b)
    assert np.allclose(x, np.linalg.solve(dense, b))
    assert np.isclose(_complex.hpd_logdet(Ai, Aj, Ax, n), np.linalg.slogdet(dense)[1])
    Axb = np.stack([Ax, 2 * Ax])
    B = np.stack([b, 2 * b])
    mapped = jax.vmap(lambda ax, bb: _complex.hpd_solve(Ai, Aj, ax, bb))(Axb, B)
    assert np.allclose(mapped, _complex.hpd_solve_batched(Ai, Aj, Axb, B))
    assert np.allclose(mapped[1], np.linalg.solve(2 * dense, 2 * b))
    token = _complex.hpd_factor(Ai, Aj, Ax, n)
    assert np.allclose(_complex.hpd_solve_factor(token, b), np.linalg.solve(dense, b))
    assert np.isclose(_complex.hpd_logdet_factor(token), np.linalg.slogdet(dense)[1])
