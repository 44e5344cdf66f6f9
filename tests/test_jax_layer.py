"""The JAX user layer: vmap onto batched handlers, derivatives, sparse inputs,
dtype handling and multi-device execution."""

import os
import re
import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import numpy as np
import pytest
import scipy.sparse as sp
from jax.experimental import sparse as jsparse
from jax.test_util import check_grads

import matrices as M
from helpers import (
    SMALL_N,
    VALUE_DTYPES,
    custom_calls,
    is_complex,
    op,
    random_values,
    small_coo,
    small_general,
    small_positive_definite,
    small_upper,
    tolerance,
    with_transposes,
)
from velmora import _complex, cholesky, lu

# Finite differences need well-conditioned matrices (cond <= ~1e2); the exact
# gradient check below also covers the ill-conditioned ones.
SPD_FOR_GRADS = M.tiers(
    ["laplace2d", "random_spd", "tiny_spd"], ["can___24.mtx", "pts5ldd03.mtx", "20lo", "r5lo"]
)
SPD_EXACT = M.tiers(
    ["gmrf", "arrow_spd", "dense_spd"], ["bcsstk01.tri", "494_bus.mtx", "LFAT5.mtx", "dwt_992.mtx", "A17"]
)


def system(name_or_matrix):
    A = M.load(name_or_matrix) if isinstance(name_or_matrix, str) else name_or_matrix
    Ai, Aj, Ax, n = M.coo(A, "upper")
    return A.toarray(), jnp.asarray(Ai), jnp.asarray(Aj), jnp.asarray(Ax), n


@pytest.fixture(scope="module")
def small():
    return system(M.poisson2d(7))


# ---------------------------------------------------------------- vmap


def test_vmap_over_values_is_one_batched_call(small):
    Ad, Ai, Aj, Ax, n = small
    scales = jnp.array([1.0, 1.5, 2.0, 4.0])
    Axs = scales[:, None] * Ax
    b = jnp.arange(n, dtype=jnp.float64)
    f = jax.vmap(cholesky.solve, in_axes=(None, None, 0, None))
    assert custom_calls(f, Ai, Aj, Axs, b) == ["velmora_chol_solve_batched"]
    x = jax.jit(f)(Ai, Aj, Axs, b)
    for k, s in enumerate(np.asarray(scales)):
        np.testing.assert_allclose(x[k], np.linalg.solve(s * Ad, b), rtol=1e-10)


def test_vmap_over_rhs_is_one_multicolumn_solve(small):
    Ad, Ai, Aj, Ax, n = small
    B = jnp.asarray(np.random.default_rng(1).standard_normal((6, n, 2)))
    f = jax.vmap(cholesky.solve, in_axes=(None, None, None, 0))
    assert custom_calls(f, Ai, Aj, Ax, B) == ["velmora_chol_solve"]
    x = jax.jit(f)(Ai, Aj, Ax, B)
    np.testing.assert_allclose(x, np.linalg.solve(Ad, B), rtol=1e-10)


def test_nested_vmap_and_batched_logdet(small):
    Ad, Ai, Aj, Ax, n = small
    scales = jnp.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    Axs = scales[..., None] * Ax
    b = jnp.ones(n)
    f = jax.vmap(jax.vmap(cholesky.solve, in_axes=(None, None, 0, None)), in_axes=(None, None, 0, None))
    assert custom_calls(f, Ai, Aj, Axs, b) == ["velmora_chol_solve_batched"]
    x = jax.jit(f)(Ai, Aj, Axs, b)
    np.testing.assert_allclose(x[1, 2], np.linalg.solve(6.0 * Ad, b), rtol=1e-10)

    g = jax.vmap(cholesky.logdet, in_axes=(None, None, 0, None))
    assert custom_calls(g, Ai, Aj, Axs[0], n) if False else True
    calls = re.findall(r"custom_call @(\w+)", jax.jit(g, static_argnums=3).lower(Ai, Aj, Axs[0], n).as_text())
    assert calls == ["velmora_chol_logdet_batched"]
    ld = jax.jit(g, static_argnums=3)(Ai, Aj, Axs[0], n)
    expected = [np.linalg.slogdet(s * Ad)[1] for s in (1.0, 2.0, 3.0)]
    np.testing.assert_allclose(ld, expected, rtol=1e-12)


def test_vmap_of_token_functions(small):
    Ad, Ai, Aj, Ax, n = small
    Axs = jnp.stack([Ax, 2 * Ax, 3 * Ax])
    tokens = jax.vmap(cholesky.factor, in_axes=(None, None, 0, None))(Ai, Aj, Axs, n)
    b = jnp.ones(n)
    f = jax.vmap(cholesky.solve_factor, in_axes=(0, None))
    assert custom_calls(f, tokens, b) == ["velmora_solve_factor_batched"]
    x = jax.jit(f)(tokens, b)
    np.testing.assert_allclose(x[2], np.linalg.solve(3 * Ad, b), rtol=1e-10)
    ld = jax.vmap(cholesky.logdet_factor)(tokens)
    np.testing.assert_allclose(ld, [np.linalg.slogdet(s * Ad)[1] for s in (1, 2, 3)], rtol=1e-12)


def test_vmap_without_batched_handler_loops_correctly(small):
    Ad, Ai, Aj, Ax, n = small
    Axs = jnp.stack([Ax, 2 * Ax])
    z = jax.vmap(cholesky.selinv, in_axes=(None, None, 0, None))(Ai, Aj, Axs, n)
    np.testing.assert_allclose(z[1], np.linalg.inv(2 * Ad)[Ai, Aj], rtol=1e-10, atol=1e-14)
    C = jnp.ones((n, 1)) * 0.1
    b = jnp.ones(n)
    xs, lds = jax.vmap(lambda ax: cholesky.updown_solve(Ai, Aj, ax, C, b))(Axs)
    M2 = 2 * Ad + np.asarray(C) @ np.asarray(C).T
    np.testing.assert_allclose(xs[1], np.linalg.solve(M2, b), rtol=1e-10)
    np.testing.assert_allclose(lds[1], np.linalg.slogdet(M2)[1], rtol=1e-12)


# ---------------------------------------------------------------- derivatives


@pytest.mark.parametrize("name", SPD_FOR_GRADS)
def test_solve_gradients(name):
    Ad, Ai, Aj, Ax, n = system(name)
    # scale so that finite differences are well conditioned
    scale = 1.0 / np.abs(Ad).max()
    Ax = Ax * scale
    b = jnp.asarray(np.random.default_rng(2).standard_normal(n))
    check_grads(lambda ax: cholesky.solve(Ai, Aj, ax, b), (Ax,), order=2, modes=("fwd", "rev"), eps=1e-5, rtol=1e-3)
    check_grads(lambda bb: cholesky.solve(Ai, Aj, Ax, bb), (b,), order=2, modes=("fwd", "rev"))


@pytest.mark.parametrize("name", SPD_FOR_GRADS + SPD_EXACT)
def test_logdet_gradient_is_weighted_selected_inverse(name):
    Ad, Ai, Aj, Ax, n = system(name)
    g = jax.jit(jax.grad(cholesky.logdet, argnums=2), static_argnums=3)(Ai, Aj, Ax, n)
    weight = np.where(Ai < Aj, 2.0, 1.0)
    inv = np.linalg.inv(Ad)
    np.testing.assert_allclose(g, inv[Ai, Aj] * weight, rtol=1e-6, atol=1e-9 * np.abs(inv).max())
    if name in SPD_FOR_GRADS:
        check_grads(lambda ax: cholesky.logdet(Ai, Aj, ax, n), (Ax / np.abs(Ad).max(),), order=1,
                    modes=("fwd", "rev"), rtol=1e-4)


def test_coordinate_convention_in_derivatives():
    # both triangles, a duplicated diagonal entry and the (1, 0) mirror
    Ai = jnp.array([0, 0, 1, 1, 1], jnp.int32)
    Aj = jnp.array([0, 1, 0, 1, 1], jnp.int32)
    Ax = jnp.array([4.0, 2.0, 2.0, 1.5, 1.5])
    g = jax.grad(cholesky.logdet, argnums=2)(Ai, Aj, Ax, 2)
    inv = np.linalg.inv([[4.0, 2.0], [2.0, 3.0]])
    np.testing.assert_allclose(g, [inv[0, 0], 2 * inv[0, 1], 0.0, inv[1, 1], inv[1, 1]], rtol=1e-12)
    b = jnp.array([1.0, 2.0])
    J = jax.jacfwd(lambda ax: cholesky.solve(Ai, Aj, ax, b))(Ax)
    np.testing.assert_array_equal(J[:, 2], 0.0)
    np.testing.assert_allclose(J[:, 3], J[:, 4])


def test_derivatives_under_jit_and_vmap(small):
    Ad, Ai, Aj, Ax, n = small
    Axs = jnp.stack([Ax, 1.5 * Ax])
    g = jax.jit(jax.vmap(jax.grad(cholesky.logdet, argnums=2), in_axes=(None, None, 0, None)), static_argnums=3)(
        Ai, Aj, Axs, n
    )
    weight = np.where(Ai < Aj, 2.0, 1.0)
    np.testing.assert_allclose(g[1], np.linalg.inv(1.5 * Ad)[Ai, Aj] * weight, rtol=1e-9, atol=1e-14)
    b = jnp.ones(n)
    loss = lambda ax: jnp.sum(cholesky.solve(Ai, Aj, ax, b) ** 2)
    gv = jax.jit(jax.vmap(jax.grad(loss)))(Axs)
    for k in range(2):
        np.testing.assert_allclose(gv[k], jax.grad(loss)(Axs[k]), rtol=1e-10)


def test_updown_derivatives_in_C(small):
    Ad, Ai, Aj, Ax, n = small
    C = jnp.asarray(np.random.default_rng(3).standard_normal((n, 2))) * 0.02
    b = jnp.ones(n)
    for downdate in (False, True):
        check_grads(lambda c: cholesky.updown_solve(Ai, Aj, Ax, c, b, downdate=downdate)[1], (C,), order=1,
                    modes=("fwd", "rev"))
        check_grads(lambda c: cholesky.updown_solve(Ai, Aj, Ax, c, b, downdate=downdate)[0], (C,), order=1,
                    modes=("fwd", "rev"))
        # In Ax too: the log-determinant through Woodbury on A's selected inverse.
        for out in (0, 1):
            check_grads(lambda ax: cholesky.updown_solve(Ai, Aj, ax, C, b, downdate=downdate)[out], (Ax,),
                        order=1, modes=("fwd", "rev"))


@pytest.mark.parametrize(
    "fn",
    [
        lambda Ai, Aj, Ax, n, b: cholesky.selinv(Ai, Aj, Ax, n).sum(),
        lambda Ai, Aj, Ax, n, b: cholesky.solve(Ai, Aj, Ax, b, mode=4).sum(),
        lambda Ai, Aj, Ax, n, b: cholesky.factor_solve(Ai, Aj, Ax, [b], [[0]], n)[0].sum(),
        lambda Ai, Aj, Ax, n, b: cholesky.solve_batched(Ai, Aj, Ax[None], b[None]).sum(),
    ],
    ids=["selinv", "solve-mode4", "factor_solve", "solve_batched"],
)
def test_non_differentiable_functions_raise(small, fn):
    Ad, Ai, Aj, Ax, n = small
    b = jnp.ones(n)
    with pytest.raises(TypeError, match="not differentiable"):
        jax.grad(lambda ax: fn(Ai, Aj, ax, n, b))(Ax)


# ---------------------------------------------------------------- inputs


def test_scipy_and_bcoo_inputs(small):
    Ad, Ai, Aj, Ax, n = small
    b = jnp.arange(n, dtype=jnp.float64)
    expected = np.linalg.solve(Ad, b)
    A_sp = sp.csr_matrix(Ad)
    A_bcoo = jsparse.BCOO.fromdense(jnp.asarray(Ad))
    # a scipy matrix is host data: close over it; a BCOO may be a jit argument
    np.testing.assert_allclose(jax.jit(lambda bb: cholesky.solve(A_sp, bb))(b), expected, rtol=1e-10)
    np.testing.assert_allclose(jax.jit(cholesky.solve)(A_bcoo, b), expected, rtol=1e-10)
    for A in (A_sp, A_bcoo):
        np.testing.assert_allclose(cholesky.logdet(A), np.linalg.slogdet(Ad)[1], rtol=1e-12)
    # gradients flow into BCOO data
    g = jax.grad(lambda data: cholesky.logdet(jsparse.BCOO((data, A_bcoo.indices), shape=A_bcoo.shape)))(A_bcoo.data)
    assert np.all(np.isfinite(np.asarray(g)))
    uAi, uAj, uAx, un = cholesky.upper_triangle(Ad)
    assert un == n and np.all(np.asarray(uAi) <= np.asarray(uAj))
    np.testing.assert_allclose(cholesky.solve(uAi, uAj, uAx, b), expected, rtol=1e-10)


def test_dtype_conversion_and_refusal(small):
    Ad, Ai, Aj, Ax, n = small
    b = np.ones(n)
    x32 = cholesky.solve(np.asarray(Ai, np.int64), np.asarray(Aj, np.int64), np.asarray(Ax, np.float32), b)
    np.testing.assert_allclose(x32, np.linalg.solve(Ad, b), rtol=1e-6)
    with pytest.raises(TypeError, match="does not fit"):
        cholesky.solve(np.asarray(Ai, np.int64) + 2**40, Aj, Ax, b)
    with pytest.raises(TypeError, match="complex"):
        cholesky.selinv(Ai, Aj, Ax.astype(jnp.complex128), n)
    with pytest.raises(ValueError, match="same length"):
        cholesky.solve(Ai, Aj, Ax[:-1], b)
    with pytest.raises(ValueError, match="invalid solve mode"):
        cholesky.solve(Ai, Aj, Ax, b, mode=9)
    with pytest.raises(ValueError, match="rank"):
        cholesky.solve(Ai, Aj, Ax, jnp.ones((n, 1, 1)))


def _run(code, env_extra):
    env = dict(os.environ, **env_extra)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=300)


def test_x64_off_answers_in_float32():
    # JAX's default 32-bit mode: the values are float32, the answer too
    # (tests/test_float32.py holds the accuracy tests of that mode).
    r = _run(
        """
        import jax.numpy as jnp
        from velmora import cholesky, lu
        x = cholesky.solve(jnp.array([0]), jnp.array([0]), jnp.array([2.0]), jnp.array([1.0]))
        y = lu.solve(jnp.array([0]), jnp.array([0]), jnp.array([4.0]), jnp.array([1.0]))
        print("OUT", x.dtype, float(x[0]), y.dtype, float(y[0]))
        """,
        {"JAX_ENABLE_X64": "0"},
    )
    assert "OUT float32 0.5 float32 0.25" in r.stdout, r.stderr


def test_shard_map_with_default_checks_matches_unsharded():
    # shard_map's default varying-axis checks (no check_vma=False): batched
    # Cholesky and LU solves, log-determinants and a log-likelihood gradient,
    # each shard through one batched call, equal to the unsharded result.
    r = _run(
        """
        import re
        import jax, jax.numpy as jnp, numpy as np
        jax.config.update("jax_enable_x64", True)
        from jax.sharding import Mesh, PartitionSpec as P
        from velmora import cholesky, lu
        assert len(jax.devices()) == 2
        m = 6; n = m * m
        idx = np.arange(n).reshape(m, m)
        Ai = np.concatenate([np.arange(n), idx[:, :-1].ravel(), idx[:-1].ravel()]).astype(np.int32)
        Aj = np.concatenate([np.arange(n), idx[:, 1:].ravel(), idx[1:].ravel()]).astype(np.int32)
        Ax = np.concatenate([np.full(n, 4.0), -np.ones(Ai.size - n)])
        # LU: the full, unsymmetric pattern (convection makes it unsymmetric).
        Li = np.concatenate([Ai, Aj[n:]]); Lj = np.concatenate([Aj, Ai[n:]])
        Lx = np.concatenate([Ax, -0.5 * np.ones(Ai.size - n)])
        scales = jnp.asarray(1 + 0.1 * np.arange(8))
        b = jnp.asarray(np.random.default_rng(0).standard_normal((8, n)))
        b0 = np.linspace(-1.0, 1.0, n)

        def loglik(s, y):  # Gaussian log-likelihood of y with precision s * A
            Q = s * Ax
            return 0.5 * cholesky.logdet(Ai, Aj, Q, n) - 0.5 * y @ cholesky.matvec(Ai, Aj, Q, y)

        def per_shard(s, y):
            return (jax.vmap(lambda t, v: cholesky.solve(Ai, Aj, t * Ax, v))(s, y),
                    jax.vmap(lambda t, v: lu.solve(Li, Lj, t * Lx, v))(s, y),
                    jax.vmap(lambda t: lu.logdet(Li, Lj, t * Lx, n))(s),
                    jax.vmap(jax.value_and_grad(loglik))(s, y),
                    # A replicated right-hand side with values that vary.
                    jax.vmap(jax.grad(lambda t: cholesky.solve(Ai, Aj, t * Ax, b0).sum()
                                      + lu.solve(Li, Lj, t * Lx, b0).sum()))(s))

        mesh = Mesh(np.array(jax.devices()), ("d",))
        sharded = jax.jit(jax.shard_map(per_shard, mesh=mesh, in_specs=(P("d"), P("d")),
                                        out_specs=P("d")))
        hlo = sharded.lower(scales, b).as_text()
        print("CALLS", sorted(set(re.findall(r"custom_call @(\\w+)", hlo))))
        got = sharded(scales, b)
        ref = jax.jit(per_shard)(scales, b)
        diffs = jax.tree_util.tree_map(lambda x, y: float(jnp.abs(x - y).max()), got, ref)
        print("MAXDIFF", max(jax.tree_util.tree_leaves(diffs)))
        print("SHARDS", min(len(x.sharding.device_set) for x in jax.tree_util.tree_leaves(got)))
        """,
        {"XLA_FLAGS": "--xla_force_host_platform_device_count=2", "JAX_ENABLE_X64": "1"},
    )
    assert "SHARDS 2" in r.stdout, r.stderr[-3000:]
    # The gradient's logdet_selinv is batched too.
    assert re.search(r"CALLS (.*)", r.stdout).group(1) == str(sorted([
        "velmora_chol_solve_batched", "velmora_lu_refined_solve_batched", "velmora_lu_parallel_logdet_batched",
        "velmora_logdet_selinv_batched"]))
    diff = float(re.search(r"MAXDIFF (\S+)", r.stdout).group(1))
    assert diff <= 1e-12


# ---------------------------------------------------------------- LU layer


@pytest.fixture(scope="module")
def unsym():
    A = M.convection_diffusion2d(6).tocsc()
    Ai, Aj, Ax, n = M.coo(A, "full")
    return A.toarray(), jnp.asarray(Ai), jnp.asarray(Aj), jnp.asarray(Ax), n


@pytest.mark.parametrize("trans", [False, True])
def test_lu_vmap_is_one_batched_call(unsym, trans):
    Ad, Ai, Aj, Ax, n = unsym
    Axs = jnp.stack([Ax, 2 * Ax, 3 * Ax])
    b = jnp.arange(n, dtype=jnp.float64)
    f = jax.vmap(lambda ax: lu.solve(Ai, Aj, ax, b, trans=trans))
    assert custom_calls(f, Axs) == ["velmora_lu_refined_solve_batched"]
    plain = jax.vmap(lambda ax: lu.solve(Ai, Aj, ax, b, trans=trans, refine=False))
    # Plain solves use the same handlers, without correction steps.
    assert custom_calls(plain, Axs) == ["velmora_lu_refined_solve_batched"]
    assert "max_steps = 0" in jax.jit(plain).lower(Axs).as_text()
    op = Ad.T if trans else Ad
    np.testing.assert_allclose(jax.jit(f)(Axs)[2], np.linalg.solve(3 * op, b), rtol=1e-10)
    B = jnp.ones((4, n)) * jnp.arange(1.0, 5.0)[:, None]
    g = jax.vmap(lambda bb: lu.solve(Ai, Aj, Ax, bb, trans=trans))
    assert custom_calls(g, B) == ["velmora_lu_refined_solve"]
    np.testing.assert_allclose(jax.jit(g)(B), np.linalg.solve(op, B.T).T, rtol=1e-10)


def test_lu_vmap_logdet_and_tokens(unsym):
    Ad, Ai, Aj, Ax, n = unsym
    Axs = jnp.stack([Ax, -2 * Ax])
    f = jax.vmap(lambda ax: lu.logdet(Ai, Aj, ax, n))
    assert custom_calls(f, Axs) == ["velmora_lu_parallel_logdet_batched"]
    # One matrix: velmora._native's twin, which locks only its pattern.
    assert custom_calls(lambda ax: lu.logdet(Ai, Aj, ax, n), Ax) == ["velmora_lu_parallel_logdet"]
    np.testing.assert_allclose(f(Axs), [np.linalg.slogdet(s * Ad)[1] for s in (1, -2)], rtol=1e-12)
    tokens = jax.vmap(lambda ax: lu.factor(Ai, Aj, ax, n))(Axs)
    b = jnp.ones(n)
    x = jax.jit(jax.vmap(lu.solve_factor, in_axes=(0, None)))(tokens, b)
    np.testing.assert_allclose(x[1], np.linalg.solve(-2 * Ad, b), rtol=1e-10)
    np.testing.assert_allclose(jax.vmap(lu.logdet_factor)(tokens), f(Axs), rtol=1e-14)


@pytest.mark.parametrize("name", [None, *M.tiers(["random_permuted", "circuit"], ["cage5.mtx", "west0067.mtx"])])
def test_lu_solve_gradients(unsym, name):
    if name is None:
        Ad, Ai, Aj, Ax, n = unsym
    else:
        A = M.load(name)
        Ai, Aj, Ax, n = M.coo(A, "full")
        Ad, Ai, Aj, Ax = A.toarray(), jnp.asarray(Ai), jnp.asarray(Aj), jnp.asarray(Ax)
    Ax = Ax / np.abs(Ad).max()
    b = jnp.asarray(np.random.default_rng(4).standard_normal(n))
    for trans in (False, True):
        check_grads(lambda ax: lu.solve(Ai, Aj, ax, b, trans=trans), (Ax,), order=2, modes=("fwd", "rev"),
                    eps=1e-6, rtol=1e-3)
        check_grads(lambda bb: lu.solve(Ai, Aj, Ax, bb, trans=trans), (b,), order=1, modes=("fwd", "rev"))


def test_lu_non_differentiable_raise(unsym):
    Ad, Ai, Aj, Ax, n = unsym
    with pytest.raises(TypeError, match="not differentiable"):
        jax.grad(lambda ax: lu.logdet(Ai, Aj, ax, n))(Ax)
    with pytest.raises(TypeError, match="not differentiable"):
        jax.grad(lambda ax: lu.solve_factor(lu.factor(Ai, Aj, ax, n), jnp.ones(n)).sum())(Ax)
    with pytest.raises(TypeError, match="not differentiable"):
        jax.grad(lambda ax: lu.solve_batched(Ai, Aj, ax[None], jnp.ones((1, n))).sum())(Ax)


def test_lu_sparse_inputs(unsym):
    Ad, Ai, Aj, Ax, n = unsym
    b = jnp.ones(n)
    for A in (sp.csc_matrix(Ad), jsparse.BCOO.fromdense(jnp.asarray(Ad))):
        np.testing.assert_allclose(lu.solve(A, b), np.linalg.solve(Ad, b), rtol=1e-10)
        np.testing.assert_allclose(lu.logdet(A), np.linalg.slogdet(Ad)[1], rtol=1e-12)


# ---------------------------------------------------------------- every value type


def _batched_call(fn, *args) -> bool:
    """Whether ``fn`` lowers to a batched velmora handler."""
    return any(c.startswith("velmora_") and "batched" in c for c in custom_calls(fn, *args))


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_vmap_of_every_function_is_one_batched_call(dtype):
    A = small_general(dtype)
    Ai, Aj, Ax = small_coo(A)
    n = SMALL_N
    scales = np.array([1.0, 1.5 + 0.5j, 2.0]) if is_complex(dtype) else np.array([1.0, 1.5, 2.0])
    Axb = scales[:, None] * Ax
    bs = random_values(dtype, 3, n, seed=11)
    rtol = tolerance(dtype, 1e4)
    fn = jax.vmap(lambda a, b: lu.solve(Ai, Aj, a, b, trans="H"))
    prefix = "velmora_complex_lu_" if is_complex(dtype) else "velmora_lu_"
    assert any(c.startswith(prefix) and "batched" in c for c in custom_calls(fn, Axb, bs))
    X = fn(Axb, bs)
    for k in range(3):
        np.testing.assert_allclose(X[k], np.linalg.solve((scales[k] * A.toarray()).conj().T, bs[k]), rtol=rtol)
    np.testing.assert_allclose(lu.solve_batched(Ai, Aj, Axb, bs, trans="H"), X, rtol=tolerance(dtype, 500))
    want = [np.linalg.slogdet(scales[k] * A.toarray())[1] for k in range(3)]
    np.testing.assert_allclose(jax.vmap(lambda a: lu.logdet(Ai, Aj, a, n))(Axb), want, rtol=rtol)
    np.testing.assert_allclose(lu.logdet_batched(Ai, Aj, Axb, n), want, rtol=rtol)
    H = small_positive_definite(dtype)
    Hi, Hj, Hx = small_upper(H)
    Hxb = np.array([1.0, 2.0, 3.0])[:, None] * Hx
    Xh = jax.vmap(lambda a, b: cholesky.solve(Hi, Hj, a, b))(Hxb, bs)
    np.testing.assert_allclose(cholesky.solve_batched(Hi, Hj, Hxb, bs), Xh, rtol=tolerance(dtype, 500))
    for k in range(3):
        np.testing.assert_allclose(Xh[k], np.linalg.solve((k + 1) * H.toarray(), bs[k]), rtol=10 * rtol)
    hwant = [np.linalg.slogdet((k + 1) * H.toarray())[1] for k in range(3)]
    chol_logdet = jax.vmap(lambda a: cholesky.logdet(Hi, Hj, a, n))
    assert _batched_call(chol_logdet, Hxb)
    np.testing.assert_allclose(chol_logdet(Hxb), hwant, rtol=rtol)
    chol_tokens = jax.vmap(lambda a: cholesky.factor(Hi, Hj, a, n))(Hxb)
    np.testing.assert_allclose(cholesky.logdet_factor_batched(chol_tokens), hwant, rtol=rtol)
    tokens = jax.vmap(lambda a: lu.factor(Ai, Aj, a, n))(Axb)
    np.testing.assert_allclose(lu.solve_factor_batched(tokens, bs, trans="H"), X, rtol=rtol)
    for held in (tokens, chol_tokens):
        assert _batched_call(jax.vmap(lambda t: lu.logdet_factor(t) if t.engine == "lu"
                                      else cholesky.logdet_factor(t)), held)
    np.testing.assert_allclose(lu.logdet_factor_batched(tokens), want, rtol=rtol)
    if is_complex(dtype):  # real LU factors do not keep the sign
        signs, logs = jax.vmap(lu.slogdet_factor)(tokens)
        dets = [np.linalg.det(scales[k] * A.toarray()) for k in range(3)]
        np.testing.assert_allclose(logs, want, rtol=rtol)
        np.testing.assert_allclose(signs, np.array(dets) / np.abs(dets), rtol=rtol)


def _dense_of(Ai, Aj, Ax):
    return jnp.zeros((SMALL_N, SMALL_N), Ax.dtype).at[Ai, Aj].add(Ax)


@pytest.mark.parametrize("dtype, trans", with_transposes())
def test_lu_solve_derivatives_match_dense(dtype, trans):
    # JAX's conventions, as jnp.linalg.solve's.
    A = small_general(dtype)
    Ai, Aj, Ax = small_coo(A)
    b = random_values(dtype, SMALL_N, seed=12)
    check_grads(lambda a, bb: lu.solve(Ai, Aj, a, bb, trans=trans), (Ax, b), order=2, modes=("fwd", "rev"))

    def loss(solve):
        return lambda a, bb: jnp.sum(jnp.abs(solve(a, bb)) ** 2)

    got = jax.grad(loss(lambda a, bb: lu.solve(Ai, Aj, a, bb, trans=trans)), argnums=(0, 1))(Ax, b)
    want = jax.grad(loss(lambda a, bb: jnp.linalg.solve(op(_dense_of(Ai, Aj, a), trans), bb)), argnums=(0, 1))(Ax, b)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=tolerance(dtype, 1e6), atol=tolerance(dtype, 1e4))


def test_hermitian_solve_derivatives_and_complex_lu_logdet_refused():
    H = small_positive_definite(np.complex128)
    Ai, Aj, Ax = small_upper(H)
    off = Ai != Aj
    b = random_values(np.complex128, SMALL_N, seed=13)

    def values(re, im):  # a Hermitian perturbation keeps the diagonal real
        return re + 1j * jnp.where(off, im, 0.0)

    check_grads(lambda re, im, bb: cholesky.solve(Ai, Aj, values(re, im), bb), (Ax.real, Ax.imag, b), order=1,
                modes=("fwd", "rev"))

    def full(a):
        U = _dense_of(Ai, Aj, jnp.where(off, a, 0))
        return U + U.conj().T + jnp.diag(jnp.zeros(SMALL_N, a.dtype).at[Ai].add(jnp.where(off, 0, a)))

    loss = lambda solve: lambda re, im: jnp.sum(jnp.abs(solve(values(re, im))) ** 2)  # noqa: E731
    got = jax.grad(loss(lambda a: cholesky.solve(Ai, Aj, a, b)), argnums=(0, 1))(Ax.real, Ax.imag)
    want = jax.grad(loss(lambda a: jnp.linalg.solve(full(a), b)), argnums=(0, 1))(Ax.real, Ax.imag)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-9, atol=1e-12)
    with pytest.raises(TypeError, match="not differentiable"):
        jax.grad(lambda a: lu.logdet(Ai, Aj, a, SMALL_N).real)(Ax)


def test_complex64_answers_in_complex64_and_the_real_cache_kept_apart():
    A = small_general(np.complex128)
    b = random_values(np.complex128, SMALL_N, seed=14)
    Ai, Aj, Ax = small_coo(A)
    x = lu.solve(Ai, Aj, Ax.astype(np.complex64), b.astype(np.complex64))
    assert x.dtype == np.complex64
    np.testing.assert_allclose(x, np.linalg.solve(A.astype(np.complex64).toarray(), b.astype(np.complex64)), rtol=1e-5)
    # the same pattern with real values, then complex: neither answer comes from the other's factors
    br = random_values(np.float64, SMALL_N, seed=15)
    xr = lu.solve(Ai, Aj, Ax.real, br)
    xc = lu.solve(Ai, Aj, Ax.real + 0j, br)
    np.testing.assert_allclose(xr, xc.real, rtol=1e-13)
    np.testing.assert_allclose(lu.solve(Ai, Aj, Ax, b), np.linalg.solve(A.toarray(), b), rtol=1e-12)


# velmora._complex: the jit-able calls over the complex handlers.


@pytest.mark.parametrize("trans", ["N", "T", "H"])
def test_complex_lu_calls_under_jit(trans):
    A = M.helmholtz2d(5)
    Ai, Aj, Ax, n = M.coo(A)
    Md = op(A, trans).toarray()
    b = random_values(np.complex128, n, 2, seed=16)
    x = jax.jit(_complex.lu_solve, static_argnames="trans")(Ai, Aj, Ax, b, trans=trans)
    assert x.dtype == jnp.complex128 and np.allclose(x, np.linalg.solve(Md, b))
    token = _complex.lu_factor(Ai, Aj, Ax, n)
    y = jax.jit(_complex.lu_solve_factor, static_argnames="trans")(token, b[:, 0], trans=trans)
    assert np.allclose(y, np.linalg.solve(Md, b[:, 0]))
    sign, logdet = jax.jit(_complex.lu_slogdet, static_argnums=3)(Ai, Aj, Ax, n)
    want_sign, want_logdet = np.linalg.slogdet(A.toarray())
    assert np.isclose(sign, want_sign) and np.isclose(logdet, want_logdet)
    assert np.allclose(_complex.lu_slogdet_factor(token), (want_sign, want_logdet))


def test_complex_lu_vmap_and_batched_agree_and_complex64_stays():
    A = M.helmholtz2d(4)
    Ai, Aj, Ax, n = M.coo(A)
    Axb = np.stack([Ax, (1 + 1j) * Ax, 3 * Ax])
    B3 = random_values(np.complex128, 3, n, seed=17)
    mapped = jax.jit(jax.vmap(lambda ax, b: _complex.lu_solve(Ai, Aj, ax, b)))(Axb, B3)
    batched = _complex.lu_solve_batched(Ai, Aj, Axb, B3)
    assert np.allclose(mapped, batched)
    for k in range(3):
        Mk = [1, 1 + 1j, 3][k] * A.toarray()
        assert np.allclose(batched[k], np.linalg.solve(Mk, B3[k]))
    x32 = _complex.lu_solve(Ai, Aj, Ax.astype(np.complex64), B3[0].astype(np.complex64))
    assert x32.dtype == jnp.complex64
    assert np.allclose(x32, np.linalg.solve(A.toarray(), B3[0]), rtol=1e-4, atol=1e-4)
    with pytest.raises(ValueError, match="trans must be"):
        _complex.lu_solve(Ai, Aj, Ax, B3[0], trans="C")


def test_complex_hpd_calls():
    H = M.hermitian_of(M.poisson2d(5))
    Ai, Aj, Ax, n = M.coo(H, "upper")
    dense = H.toarray()
    b = random_values(np.complex128, n, seed=18)
    x = jax.jit(_complex.hpd_solve)(Ai, Aj, Ax, b)
    assert np.allclose(x, np.linalg.solve(dense, b))
    assert np.isclose(_complex.hpd_logdet(Ai, Aj, Ax, n), np.linalg.slogdet(dense)[1])
    Axb = np.stack([Ax, 2 * Ax])
    B2 = np.stack([b, 2 * b])
    mapped = jax.vmap(lambda ax, bb: _complex.hpd_solve(Ai, Aj, ax, bb))(Axb, B2)
    assert np.allclose(mapped, _complex.hpd_solve_batched(Ai, Aj, Axb, B2))
    assert np.allclose(mapped[1], np.linalg.solve(2 * dense, 2 * b))
    token = _complex.hpd_factor(Ai, Aj, Ax, n)
    assert np.allclose(_complex.hpd_solve_factor(token, b), np.linalg.solve(dense, b))
    assert np.isclose(_complex.hpd_logdet_factor(token), np.linalg.slogdet(dense)[1])
