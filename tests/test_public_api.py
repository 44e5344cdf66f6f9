"""The public API as users call it: both calling forms, every input converted
or refused, factor objects, derivatives as documented, the 0 x 0 matrix.

Each table row is a call that once gave a silent wrong answer or an error
that did not say what was wrong; the oracle is dense numpy.
"""

from __future__ import annotations

import os
import pickle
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

import velmora
from helpers import (
    SMALL_N,
    VALUE_DTYPES,
    assert_solves,
    custom_calls,
    is_complex,
    op,
    random_values,
    small_coo,
    small_general,
    small_positive_definite,
    small_upper,
    tolerance,
    transposes,
    with_transposes,
)
from velmora import cholesky, lu

# [[4, 1, 0], [1, 3, 1], [0, 1, 2]] (SPD) and an unsymmetric neighbour.
SPD = np.array([[4.0, 1.0, 0.0], [1.0, 3.0, 1.0], [0.0, 1.0, 2.0]])
UNSYM = np.array([[4.0, 1.0, 0.0], [2.0, 3.0, 1.0], [0.5, 0.0, 2.0]])
B = np.array([1.0, -2.0, 0.5])
ENGINES = {"cholesky": (cholesky, SPD), "lu": (lu, UNSYM)}


def coords(A, upper=False):
    M = sp.triu(A) if upper else sp.coo_matrix(A)
    M = M.tocoo()
    return M.row.astype(np.int32), M.col.astype(np.int32), M.data.astype(np.float64)


# --------------------------------------------------------------------------
# trans: scipy's letters and booleans, nothing else


@pytest.mark.parametrize("trans, transposed", [(False, False), ("N", False), (True, True), ("T", True), ("H", True),
                                               (np.bool_(True), True)])
def test_trans_values(trans, transposed):
    Ai, Aj, Ax = coords(UNSYM)
    op = UNSYM.T if transposed else UNSYM
    expected = np.linalg.solve(op, B)
    held = lu.factor(Ai, Aj, Ax, 3)
    results = [
        lu.solve(Ai, Aj, Ax, B, trans=trans),
        lu.solve(sp.csr_matrix(UNSYM), B, trans=trans),
        jax.jit(lu.solve, static_argnames="trans")(Ai, Aj, Ax, B, trans=trans),
        lu.solve_batched(Ai, Aj, Ax[None], B[None], trans=trans)[0],
        lu.solve_factor(held, B, trans=trans),
        lu.solve_factor_batched(held, B[None], trans=trans)[0],
    ]
    for x in results:
        np.testing.assert_allclose(x, expected, rtol=1e-13)
    np.testing.assert_allclose(lu.matvec(Ai, Aj, Ax, B, trans=trans), op @ B, rtol=1e-15)


@pytest.mark.parametrize("trans", [0, 1, "n", "t", "C", "", None, 1.0])
def test_trans_refused(trans):
    Ai, Aj, Ax = coords(UNSYM)
    with pytest.raises(TypeError, match=r"velmora\(klu\): trans must be False, True, 'N', 'T' or 'H'"):
        lu.solve(Ai, Aj, Ax, B, trans=trans)
    with pytest.raises(TypeError, match="trans must be"):
        lu.solve_factor(lu.factor(Ai, Aj, Ax, 3), B, trans=trans)


# --------------------------------------------------------------------------
# Integer and boolean arguments are what they say


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda a: cholesky.solve(*a, B, mode=2.7), "mode must be an integer"),
        (lambda a: cholesky.solve(*a, B, mode=2.0), "mode must be an integer"),
        (lambda a: cholesky.solve(*a, B, mode=True), "mode must be an integer"),
        (lambda a: cholesky.solve(*a, B, mode="0"), "mode must be an integer"),
        (lambda a: cholesky.solve_factor(cholesky.factor(*a, 3), B, mode=0.5), "mode must be an integer"),
        (lambda a: cholesky.logdet(*a, 2.5), "n must be an integer"),
        (lambda a: cholesky.factor(*a, n=3.0), "n must be an integer"),
        (lambda a: lu.logdet(*a, "3"), "n must be an integer"),
        (lambda a: lu.logdet_batched(a[0], a[1], a[2][None], 3.0), "n must be an integer"),
        (lambda a: cholesky.updown_solve(*a, np.ones((3, 1)), B, downdate="no"), "downdate must be True or False"),
        (lambda a: cholesky.updown_solve(*a, np.ones((3, 1)), B, downdate=0), "downdate must be True or False"),
        (lambda a: cholesky.updown_solve(*a, np.ones((3, 1)), B, mode=0.0), "mode must be an integer"),
        (lambda a: cholesky.factor_solve(*a, [B], [[0.0]], 3), "mode must be an integer"),
        (lambda a: cholesky.factor_solve(*a, [B], [[0]], 3, want_logdet="yes"), "want_logdet must be True or False"),
        (lambda a: lu.solve(*a, B, reuse_pivots=1), "reuse_pivots must be True or False"),
        (lambda a: lu.solve_with_info(*a, B, reuse_pivots="yes"), "reuse_pivots must be True or False"),
    ],
)
def test_non_integer_arguments_refused(call, message):
    with pytest.raises(TypeError, match="velmora.*: " + message):
        call(coords(SPD, upper=True))


# integer-valued NumPy scalars are integers
def test_numpy_integers_accepted():
    a = coords(SPD, upper=True)
    np.testing.assert_allclose(cholesky.solve(*a, B, mode=np.int64(0)), np.linalg.solve(SPD, B), rtol=1e-13)
    assert float(cholesky.logdet(*a, np.int32(3))) == pytest.approx(np.linalg.slogdet(SPD)[1], rel=1e-13)


# --------------------------------------------------------------------------
# Complex values are accepted where complex handlers exist (the value-type tables below)
# and refused elsewhere, never silently reduced to their real part.

COMPLEX = sp.csc_matrix(SPD + 1j * np.array([[0.0, 0.5, 0.0], [-0.5, 0.0, 0.0], [0.0, 0.0, 0.0]]))


@pytest.mark.parametrize(
    "call",
    [
        lambda: cholesky.selinv(COMPLEX),
        lambda: cholesky.updown_solve(COMPLEX, np.ones((3, 1)), B),
        lambda: cholesky.factor_solve(*coords(SPD, upper=True)[:2], coords(SPD, upper=True)[2] + 0j, [B], [[0]], 3),
        lambda: lu.rcond(COMPLEX),
        lambda: lu.rcond_factor(lu.factor(COMPLEX)),
    ],
)
def test_complex_refused(call):
    with pytest.raises(TypeError, match="complex"):
        call()


# --------------------------------------------------------------------------
# Both calling forms, with keywords anywhere


@pytest.mark.parametrize("engine", ["cholesky", "lu"])
def test_calling_forms(engine):
    mod, A = ENGINES[engine]
    Ai, Aj, Ax = coords(A, upper=engine == "cholesky")
    S = sp.csc_matrix(A)
    x = np.linalg.solve(A, B)
    ld = np.linalg.slogdet(A)[1]
    for got in (
        mod.solve(Ai, Aj, Ax, B),
        mod.solve(Ai, Aj, Ax, b=B),
        mod.solve(Ai=Ai, Aj=Aj, Ax=Ax, b=B),
        mod.solve(S, B),
        mod.solve(S, b=B),
        mod.solve(A=S, b=B),
        mod.solve_factor(mod.factor(A=S), b=B),
        mod.solve_factor(mod.factor(Ai, Aj, Ax, n=3), B),
    ):
        np.testing.assert_allclose(got, x, rtol=1e-13)
    for got in (mod.logdet(Ai, Aj, Ax, 3), mod.logdet(Ai, Aj, Ax, n=3), mod.logdet(S), mod.logdet(S, n=3),
                mod.logdet(A=S)):
        assert float(got) == pytest.approx(ld, rel=1e-13)


def test_cholesky_only_functions_take_both_forms():
    Ai, Aj, Ax = coords(SPD, upper=True)
    S = sp.csc_matrix(SPD)
    C = np.array([[0.1], [0.2], [0.0]])
    M = SPD + C @ C.T
    for x, ld in (cholesky.updown_solve(S, C, B), cholesky.updown_solve(A=S, C=C, b=B),
                  cholesky.updown_solve(Ai, Aj, Ax, C=C, b=B)):
        np.testing.assert_allclose(x, np.linalg.solve(M, B), rtol=1e-13)
        assert float(ld) == pytest.approx(np.linalg.slogdet(M)[1], rel=1e-13)
    np.testing.assert_allclose(cholesky.selinv(S), np.linalg.inv(SPD)[S.tocoo().row, S.tocoo().col], rtol=1e-13)
    xs, ld = cholesky.factor_solve(S, rhs=[B], chains=[[0]], want_logdet=True)
    np.testing.assert_allclose(xs[0], np.linalg.solve(SPD, B), rtol=1e-13)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda S: cholesky.solve(S), TypeError, "missing a required argument: 'b'"),
        # Options by keyword only, in both forms.
        (lambda S: cholesky.solve(S, B, 0), TypeError,
         r"too many positional arguments \(call as solve\(Ai, Aj, Ax, b, \*, mode=0, throw=True\) "
         r"or, with a sparse matrix, solve\(A, b, \*, mode=0, throw=True\)"),
        (lambda S: cholesky.solve(*coords(SPD, upper=True), B, 0), TypeError, "takes from 0 to 4 positional arguments"),
        (lambda S: cholesky.solve(S, B, 0, True), TypeError, "too many positional arguments"),
        (lambda S: lu.solve(S, B, "T"), TypeError, "too many positional arguments"),
        (lambda S: cholesky.solve(S, B, mdoe=1), TypeError, "unexpected keyword argument 'mdoe'"),
        (lambda S: cholesky.solve(S, B, Ai=1), TypeError, "multiple values for argument 'Ai'"),
        (lambda S: cholesky.solve(S, B, A=S), TypeError, "multiple values for argument 'A'"),
        (lambda S: cholesky.logdet(*coords(SPD)), TypeError, r"missing a required argument: 'n' \(call as logdet\(Ai, Aj, Ax, n, \*, throw=True\)"),
        # None is what the signature declares for a parameter not passed.
        (lambda S: cholesky.logdet(*coords(SPD), None), TypeError, "missing a required argument: 'n'"),
        (lambda S: cholesky.logdet(S, n=4), ValueError, "n = 4 but the matrix is 3 x 3"),
        (lambda S: lu.factor(S, n=2), ValueError, "n = 2 but the matrix is 3 x 3"),
        (lambda S: lu.factor(S, 2), TypeError,
         r"too many positional arguments \(call as factor\(Ai, Aj, Ax, n, \*, throw=True\) "
         r"or, with a sparse matrix, factor\(A, \*, n=None, throw=True\)"),
    ],
)
def test_calling_form_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(sp.csc_matrix(SPD))


# --------------------------------------------------------------------------
# Shapes known at trace time are checked at trace time


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: cholesky.solve(sp.identity(5), np.ones(6)), "b has 6 rows but the matrix is 5 x 5"),
        (lambda: lu.solve(sp.eye(3), np.array([1.0, 2.0])), "b has 2 rows but the matrix is 3 x 3"),
        (lambda: jax.jit(lambda b: lu.solve(sp.eye(3), b))(jnp.ones(4)), "b has 4 rows"),
        (lambda: lu.solve_factor(lu.factor(sp.eye(3, format="csc")), np.ones(4)), "b has 4 rows"),
        (lambda: lu.solve_factor(lu.factor(sp.eye(3, format="csc")), np.ones(2)), "b has 2 rows"),
        (lambda: lu.solve_factor_batched(lu.factor(sp.eye(3, format="csc")), np.ones((2, 4))), "b has 4 rows"),
        (lambda: cholesky.solve_factor(cholesky.factor(sp.eye(3, format="csc")), np.ones((4, 2))), "b has 4 rows"),
        (lambda: cholesky.updown_solve(sp.eye(3, format="csc"), np.ones((3, 1)), np.ones(2)), "b has 2 rows"),
        (lambda: cholesky.updown_solve(sp.eye(3, format="csc"), np.ones((2, 1)), np.ones(3)),
         r"C must have shape \(n, k\) with n = 3"),
    ],
)
def test_rows_checked_at_trace_time(call, message):
    before = velmora.factorization_count()
    with pytest.raises(ValueError, match=message):
        call()
    # Refused before reaching the engine (the factor calls above excepted).
    assert velmora.factorization_count() - before <= 1


# matvec computes in JAX, whose scatter and gather would read an index
# outside the matrix as another entry; the solvers refuse it.
BAD_INDICES = [("Ai", [0, 3], 3), ("Ai", [-1, 0], -1), ("Aj", [2, 7], 7)]


@pytest.mark.parametrize("engine", ["cholesky", "lu"])
@pytest.mark.parametrize("which, index, bad", BAD_INDICES, ids=[f"{w}{i}" for w, i, _ in BAD_INDICES])
def test_matvec_refuses_indices_outside_the_matrix(engine, which, index, bad):
    mod = ENGINES[engine][0]
    prefix = "velmora(klu)" if engine == "lu" else "velmora"
    coo = {"Ai": np.array([0, 1], np.int32), "Aj": np.array([1, 1], np.int32), which: np.array(index, np.int32)}
    Ai, Aj, Ax = coo["Ai"], coo["Aj"], np.array([1.0, 2.0])
    message = f"{prefix}: COO index out of range for matrix dimension 3"
    k = int(np.flatnonzero(np.array(index) == bad)[0])
    with pytest.raises(ValueError, match=rf"^{re.escape(message)} \({which}\[{k}\] = {bad}\)$"):
        mod.matvec(Ai, Aj, Ax, B)
    with pytest.raises(ValueError, match=re.escape(message)):  # constants under jit are concrete
        jax.jit(lambda v: mod.matvec(Ai, Aj, Ax, v))(B)
    with pytest.raises((RuntimeError, ValueError), match=re.escape(message)):
        mod.solve(Ai, Aj, Ax + 4.0, B)
    # Traced indices cannot be checked at trace time: the answer is NaN, never another matrix's.
    assert np.isnan(jax.jit(mod.matvec)(Ai, Aj, Ax, B)).all()
    np.testing.assert_allclose(jax.jit(mod.matvec)(np.array([0, 1]), np.array([1, 1]), Ax, B),
                               mod.matvec(np.array([0, 1]), np.array([1, 1]), Ax, B), rtol=1e-15)


# --------------------------------------------------------------------------
# Matrix objects: BCOO padding, BCSR, CSR, sparse right-hand sides


def _padded_forms():
    dense = jnp.asarray(SPD)
    padded = jsparse.BCOO.fromdense(dense, nse=12)
    duplicated = jsparse.BCOO((jnp.concatenate([padded.data, padded.data]),
                               jnp.concatenate([padded.indices, padded.indices])), shape=(3, 3))
    return {
        "fromdense-nse": padded,
        "sum_duplicates-nse": duplicated.sum_duplicates(nse=10) * 0.5 + duplicated.sum_duplicates(nse=10) * 0.0,
        "bcsr": jsparse.BCSR.fromdense(dense),
        "scipy-csr": sp.csr_matrix(SPD),
        "scipy-coo": sp.coo_matrix(SPD),
    }


@pytest.mark.parametrize("form", list(_padded_forms()))
@pytest.mark.parametrize("engine", ["cholesky", "lu"])
def test_matrix_objects(engine, form):
    mod = ENGINES[engine][0]
    A = _padded_forms()[form]
    x = np.linalg.solve(SPD, B)
    np.testing.assert_allclose(mod.solve(A, B), x, rtol=1e-13)
    assert float(mod.logdet(A)) == pytest.approx(np.linalg.slogdet(SPD)[1], rel=1e-13)
    if not isinstance(A, sp.spmatrix):
        # Under jit the padding is traced: it becomes zeros that change nothing.
        np.testing.assert_allclose(jax.jit(mod.solve)(A, B), x, rtol=1e-13)


def test_padding_under_jit_has_zero_gradient():
    A = jsparse.BCOO.fromdense(jnp.asarray(SPD), nse=10)

    def loss(data):
        return cholesky.logdet(jsparse.BCOO((data, A.indices), shape=A.shape))

    g = jax.jit(jax.grad(loss))(A.data)
    rows, cols = np.asarray(A.indices).T
    real = (rows < 3) & (cols < 3)
    inv = np.linalg.inv(SPD)
    weight = np.where(rows < cols, 2.0, np.where(rows == cols, 1.0, 0.0))  # lower entries are not read
    np.testing.assert_allclose(np.asarray(g)[real], (inv[rows[real], cols[real]] * weight[real]), rtol=1e-12)
    np.testing.assert_array_equal(np.asarray(g)[~real], 0.0)


@pytest.mark.parametrize("b", [sp.csc_matrix(B[:, None]), jsparse.BCOO.fromdense(jnp.asarray(B)),
                               sp.csr_matrix(np.stack([B, 2 * B], axis=1))])
def test_sparse_right_hand_side(b):
    dense = b.toarray() if hasattr(b, "toarray") else np.asarray(b.todense())
    x = lu.solve(sp.csc_matrix(UNSYM), b)
    assert x.shape == dense.shape
    assert_solves(UNSYM, x, dense)


# --------------------------------------------------------------------------
# The Cholesky functions read the upper triangle: other host matrices are refused


@pytest.mark.parametrize(
    "A, accepted",
    [
        (SPD, True),
        (np.triu(SPD), True),
        (SPD + 1e-17 * np.triu(np.ones((3, 3)), 1), True),  # symmetric up to rounding
        (np.tril(SPD), False),
        (SPD + np.diag([0.5, 0.0], -1), False),
    ],
    ids=["symmetric", "upper", "rounding", "lower", "unsymmetric"],
)
@pytest.mark.parametrize("wrap", [sp.csc_matrix, lambda A: jsparse.BCOO.fromdense(jnp.asarray(A))],
                         ids=["scipy", "bcoo"])
def test_cholesky_matrix_must_be_symmetric_or_upper(A, accepted, wrap):
    if accepted:
        np.testing.assert_allclose(cholesky.solve(wrap(A), B), np.linalg.solve(SPD, B), rtol=1e-13)
        return
    for call in (lambda: cholesky.solve(wrap(A), B), lambda: cholesky.logdet(wrap(A)),
                 lambda: cholesky.factor(wrap(A))):
        with pytest.raises(ValueError, match=r"velmora.cholesky.upper_triangle\(A\)"):
            call()


# --------------------------------------------------------------------------
# Factor objects


def test_factor_is_a_pytree_with_static_facts():
    f = jax.jit(lu.factor, static_argnames="n")(*coords(UNSYM), n=3)
    assert isinstance(f, velmora.Factor)
    assert (f.engine, f.n, f.dtype, f.pid, f.batch_shape) == ("lu", 3, "float64", os.getpid(), ())
    leaves, tree = jax.tree.flatten(f)
    assert len(leaves) == 1 and leaves[0].dtype == jnp.int64 and leaves[0].shape == (2,)
    batch = jax.vmap(lambda s: lu.factor(*coords(UNSYM)[:2], s * coords(UNSYM)[2], 3))(jnp.array([1.0, 2.0]))
    assert batch.batch_shape == (2,)
    x = jax.jit(lu.solve_factor_batched)(batch, np.stack([B, B]))
    np.testing.assert_allclose(x[1], np.linalg.solve(2 * UNSYM, B), rtol=1e-13)


@pytest.mark.parametrize(
    "fn, args",
    [("solve_factor", (B,)), ("solve_factor_batched", (B[None],)), ("logdet_factor", ()),
     ("logdet_factor_batched", ())],
)
@pytest.mark.parametrize("user, maker", [("lu", "cholesky"), ("cholesky", "lu")])
def test_other_engines_factor_refused(user, maker, fn, args):
    held = ENGINES[maker][0].factor(sp.csc_matrix(SPD))
    if fn.endswith("_batched") and fn.startswith("logdet"):
        held = jax.tree.map(lambda t: t[None], held)
    call = getattr(ENGINES[user][0], fn)
    message = f"got a {maker} factor .* needs one from velmora.{user}.factor"
    with pytest.raises(TypeError, match=message):
        call(held, *args)
    with pytest.raises(TypeError, match=message):
        jax.jit(call)(held, *args)


@pytest.mark.parametrize("engine", ["cholesky", "lu"])
def test_bare_token_refused(engine):
    mod = ENGINES[engine][0]
    token = mod.factor(sp.csc_matrix(SPD)).token
    with pytest.raises(TypeError, match=f"takes the factor object returned by velmora.{engine}.factor"):
        mod.solve_factor(token, B)


def test_factor_from_another_process_refused(tmp_path):
    # The lu factor's slot 1 exists in the other process too (its own first
    # matrix): the token alone would answer for that matrix.
    path = tmp_path / "factor.pkl"
    path.write_bytes(pickle.dumps(lu.factor(sp.csc_matrix(UNSYM))))
    code = textwrap.dedent(
        f"""
        import pickle, jax
        jax.config.update("jax_enable_x64", True)
        import numpy as np, scipy.sparse as sp
        from velmora import lu
        lu.factor(sp.identity(3, format="csc"))
        held = pickle.loads(open({str(path)!r}, "rb").read())
        try:
            print(lu.solve_factor(held, np.ones(3)))
        except ValueError as e:
            print("REFUSED", e)
        """
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, JAX_ENABLE_X64="1"))
    assert f"REFUSED velmora(klu): this factor was made in process {os.getpid()}" in r.stdout, r.stderr[-2000:]
    # In the process that made it, the unpickled factor still works.
    np.testing.assert_allclose(lu.solve_factor(pickle.loads(path.read_bytes()), B), np.linalg.solve(UNSYM, B),
                               rtol=1e-13)


# --------------------------------------------------------------------------
# Derivatives: what is documented works, everything else raises velmora's TypeError


@pytest.mark.parametrize(
    "engine, option, dense_op",
    [
        ("lu", False, lambda A: A),
        ("lu", "T", lambda A: A.T),
        ("cholesky", 0, lambda A: A),
        ("cholesky", 1, None),  # L D L' = P A P'
        ("cholesky", 4, None),
    ],
)
def test_solve_factor_differentiable_in_b(engine, option, dense_op):
    mod, A = ENGINES[engine]
    held = mod.factor(sp.csc_matrix(A))
    name = "trans" if engine == "lu" else "mode"
    f = lambda b: mod.solve_factor(held, b, **{name: option})  # noqa: E731
    check_grads(f, (jnp.asarray(B),), order=2, modes=("fwd", "rev"))
    # The map is linear: its Jacobian is its matrix, column k the solve of e_k.
    expected = np.asarray(f(jnp.eye(3))) if dense_op is None else np.linalg.inv(dense_op(A))
    np.testing.assert_allclose(jax.jacrev(f)(jnp.asarray(B)), expected, rtol=1e-12, atol=1e-15)
    Jb = jax.jacfwd(lambda b: mod.solve_factor_batched(held, b, **{name: option}))(jnp.asarray(B)[None])
    np.testing.assert_allclose(Jb[0, :, 0], expected, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("mode, transposed", [(4, 5), (2, 3), (7, 8)])
def test_cholesky_solve_factor_reverse_mode_uses_the_transposed_mode(mode, transposed):
    held = cholesky.factor(sp.csc_matrix(SPD))
    ct = jnp.asarray([0.3, -1.0, 2.0])
    _, vjp = jax.vjp(lambda b: cholesky.solve_factor(held, b, mode=mode), jnp.asarray(B))
    np.testing.assert_allclose(vjp(ct)[0], cholesky.solve_factor(held, ct, mode=transposed), rtol=1e-14)
    # <solve(mode) b, c> = <b, solve(transposed) c>
    lhs = float(jnp.dot(cholesky.solve_factor(held, B, mode=mode), ct))
    assert lhs == pytest.approx(float(jnp.dot(B, cholesky.solve_factor(held, ct, mode=transposed))), rel=1e-12)


def test_updown_solve_one_call_and_derivatives_in_Ax():
    Ai, Aj, Ax = coords(SPD, upper=True)
    C = jnp.array([[0.3, 0.1], [0.0, 0.2], [0.1, -0.4]])
    for downdate in (False, True):
        f = lambda ax, c, b: cholesky.updown_solve(Ai, Aj, ax, c, b, downdate=downdate)  # noqa: E731
        assert custom_calls(f, Ax, C, B) == ["velmora_updown_solve"]
        check_grads(lambda ax: f(ax, C, B), (jnp.asarray(Ax),), order=1, modes=("fwd", "rev"))
        check_grads(lambda c: f(Ax, c, B)[0], (C,), order=2, modes=("fwd", "rev"))
        # The log-determinant's gradient against the dense oracle.
        s = -1.0 if downdate else 1.0
        M = SPD + s * np.asarray(C) @ np.asarray(C).T
        g = jax.grad(lambda ax: f(ax, C, B)[1])(jnp.asarray(Ax))
        weight = np.where(Ai < Aj, 2.0, 1.0)
        np.testing.assert_allclose(g, np.linalg.inv(M)[Ai, Aj] * weight, rtol=1e-12)


@pytest.mark.parametrize(
    "fn, instead",
    [
        (lambda a: cholesky.logdet(*a, 3), "second derivatives"),
        (lambda a: cholesky.updown_solve(*a, jnp.ones((3, 1)) * 0.1, B)[1], "second derivatives"),
    ],
    ids=["logdet", "updown_logdet"],
)
def test_second_derivatives_of_log_determinants_raise(fn, instead):
    a = coords(SPD, upper=True)
    h = jax.hessian(lambda ax: fn((a[0], a[1], ax)))
    with pytest.raises(TypeError, match=f"velmora: .*{instead}.* is not differentiable. Differentiate velmora"):
        h(jnp.asarray(a[2]))


@pytest.mark.parametrize(
    "fn",
    [
        lambda a: lu.logdet(*a, 3),
        lambda a: lu.logdet_batched(a[0], a[1], a[2][None], 3).sum(),
        lambda a: lu.solve_batched(a[0], a[1], a[2][None], B[None]).sum(),
        lambda a: lu.solve_factor(lu.factor(*a, 3), B).sum(),
        lambda a: cholesky.solve_factor(cholesky.factor(*a, 3), B).sum(),
        lambda a: cholesky.selinv(*a, 3).sum(),
        lambda a: cholesky.solve(*a, B, mode=4).sum(),
        lambda a: cholesky.updown_solve(*a, jnp.ones((3, 1)), B, mode=2)[0].sum(),
        lambda a: cholesky.factor_solve(*a, [B], [[0]], 3)[0].sum(),
    ],
    ids=["lu.logdet", "lu.logdet_batched", "lu.solve_batched", "lu.factor", "cholesky.factor", "selinv",
         "solve-mode4", "updown-mode2", "factor_solve"],
)
def test_not_differentiable_names_what_to_differentiate(fn):
    a = coords(SPD, upper=True)
    with pytest.raises(TypeError, match=r"velmora(\(klu\))?: .* is not differentiable. Differentiate velmora\."):
        jax.grad(lambda ax: fn((a[0], a[1], ax)))(jnp.asarray(a[2]))


# --------------------------------------------------------------------------
# The 0 x 0 matrix and empty batches

E_I, E_X = np.zeros(0, np.int32), np.zeros(0)


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda: cholesky.solve(E_I, E_I, E_X, np.zeros(0)), (0,)),
        (lambda: cholesky.solve(sp.csc_matrix((0, 0)), np.zeros((0, 2))), (0, 2)),
        (lambda: cholesky.solve_batched(E_I, E_I, np.zeros((2, 0)), np.zeros((2, 0))), (2, 0)),
        (lambda: cholesky.logdet(E_I, E_I, E_X, 0), ()),
        (lambda: cholesky.selinv(E_I, E_I, E_X, 0), (0,)),
        (lambda: cholesky.logdet_factor(cholesky.factor(E_I, E_I, E_X, 0)), ()),
        (lambda: cholesky.solve_factor(cholesky.factor(sp.csc_matrix((0, 0))), np.zeros(0)), (0,)),
        (lambda: cholesky.updown_solve(E_I, E_I, E_X, np.zeros((0, 1)), np.zeros(0))[0], (0,)),
        (lambda: cholesky.factor_solve(E_I, E_I, E_X, [np.zeros(0)], [[0]], 0, want_logdet=True)[1], ()),
        (lambda: cholesky.factor_solve_batched(E_I, E_I, np.zeros((3, 0)), [np.zeros((3, 0))], [[0]], 0, want_logdet=True)[1],
         (3,)),
        (lambda: lu.solve(E_I, E_I, E_X, np.zeros(0)), (0,)),
        (lambda: lu.solve_batched(E_I, E_I, np.zeros((2, 0)), np.zeros((2, 0, 1))), (2, 0, 1)),
        (lambda: lu.logdet(E_I, E_I, E_X, 0), ()),
        (lambda: lu.logdet(sp.csc_matrix((0, 0))), ()),
        (lambda: lu.logdet_batched(E_I, E_I, np.zeros((2, 0)), 0), (2,)),
        (lambda: lu.logdet_factor(lu.factor(E_I, E_I, E_X, 0)), ()),
        (lambda: lu.solve_factor(lu.factor(E_I, E_I, E_X, 0), np.zeros(0), trans="T"), (0,)),
        (lambda: jax.jit(lu.solve)(jsparse.BCOO((jnp.zeros(2), jnp.zeros((2, 2), jnp.int32)), shape=(0, 0)),
                                   jnp.zeros(0)), (0,)),
    ],
)
def test_zero_by_zero_matrix(call, shape):
    out = call()
    assert np.shape(out) == shape
    if shape == ():
        assert float(out) == 0.0  # log det of the empty matrix (det 1)


@pytest.mark.parametrize("outer, inner", [(0, 3), (3, 0), (0, 0)])
def test_nested_vmap_over_empty_batches(outer, inner):
    Ai, Aj, Ax = coords(SPD, upper=True)
    Axs = jnp.broadcast_to(jnp.asarray(Ax), (outer, inner, Ax.size))
    solve = jax.vmap(jax.vmap(cholesky.solve, in_axes=(None, None, 0, None)), in_axes=(None, None, 0, None))
    assert solve(Ai, Aj, Axs, B).shape == (outer, inner, 3)
    logdet = jax.vmap(jax.vmap(lambda ax: lu.logdet(Ai, Aj, ax, 3)))
    assert logdet(Axs).shape == (outer, inner)


# --------------------------------------------------------------------------
# Every value type: the same calls on real and complex matrices, against dense
# numpy (Hermitian positive definite for the Cholesky functions)


def _forms(A, upper=False):
    """The three ways to pass A: coordinates (upper triangle for Cholesky),
    a SciPy matrix, a BCOO matrix."""
    return {"coords": small_upper(A) if upper else small_coo(A), "scipy": (A,),
            "bcoo": (jsparse.BCOO.from_scipy_sparse(A),)}


@pytest.mark.parametrize("form", ["coords", "scipy", "bcoo"])
@pytest.mark.parametrize("dtype, trans", with_transposes())
def test_lu_solve_in_every_form_matches_dense(dtype, trans, form):
    A = small_general(dtype)
    b = random_values(dtype, SMALL_N, seed=1)
    args = _forms(A)[form]
    x = jax.jit(lambda bb: lu.solve(*args, bb, trans=trans))(b)
    assert x.dtype == dtype
    np.testing.assert_allclose(x, np.linalg.solve(op(A.toarray(), trans), b), rtol=tolerance(dtype, 1e4),
                               atol=tolerance(dtype, 500))


@pytest.mark.parametrize("form", ["upper", "scipy", "bcoo"])
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_cholesky_solve_and_logdet_in_every_form_match_dense(dtype, form):
    H = small_positive_definite(dtype)
    B2 = random_values(dtype, SMALL_N, 2, seed=2)
    args = _forms(H, upper=True)["coords" if form == "upper" else form]
    X = jax.jit(lambda bb: cholesky.solve(*args, bb))(B2)
    assert X.dtype == dtype
    np.testing.assert_allclose(X, np.linalg.solve(H.toarray(), B2), rtol=tolerance(dtype, 1e5),
                               atol=tolerance(dtype, 500))
    ld = cholesky.logdet(*args, SMALL_N) if form == "upper" else cholesky.logdet(*args)
    assert ld.dtype == np.float64
    assert float(ld) == pytest.approx(np.linalg.slogdet(H.toarray())[1], rel=tolerance(dtype, 1e4))


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_lu_logdet_and_slogdet_match_dense(dtype):
    A = small_general(dtype)
    sign, logabs = np.linalg.slogdet(A.toarray())
    assert float(lu.logdet(A)) == pytest.approx(logabs, rel=tolerance(dtype, 1e4))
    s, ld = jax.jit(lambda: lu.slogdet(A))()
    assert s.dtype == dtype and ld.dtype == np.float64
    np.testing.assert_allclose(s, sign, atol=tolerance(dtype, 1e4))
    assert float(ld) == pytest.approx(logabs, rel=tolerance(dtype, 1e4))
    # a negative determinant keeps its sign
    s, _ = lu.slogdet(sp.csc_matrix(-A.toarray()))
    np.testing.assert_allclose(s, np.linalg.slogdet(-A.toarray())[0], atol=tolerance(dtype, 1e4))


@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_factors_record_the_dtype_and_solve(dtype):
    A, H = small_general(dtype), small_positive_definite(dtype)
    b = random_values(np.float64, SMALL_N, seed=3)  # a real b with a complex factor becomes complex
    fl, fc = lu.factor(A), cholesky.factor(*small_upper(H), SMALL_N)
    assert fl.dtype == fc.dtype == np.dtype(dtype).name
    rtol = tolerance(dtype, 1e4)
    for trans in transposes(dtype):
        x = lu.solve_factor(fl, b, trans=trans)
        assert x.dtype == dtype
        np.testing.assert_allclose(x, np.linalg.solve(op(A.toarray(), trans), b), rtol=rtol)
    np.testing.assert_allclose(cholesky.solve_factor(fc, b), np.linalg.solve(H.toarray(), b), rtol=10 * rtol)
    sign, logabs = np.linalg.slogdet(A.toarray())
    assert float(lu.logdet_factor(fl)) == pytest.approx(logabs, rel=rtol)
    assert float(cholesky.logdet_factor(fc)) == pytest.approx(np.linalg.slogdet(H.toarray())[1], rel=rtol)
    if is_complex(dtype):
        s, ld = lu.slogdet_factor(fl)
        np.testing.assert_allclose(s, sign, atol=rtol)
    else:  # real factors do not keep the sign of the determinant
        with pytest.raises(TypeError, match="sign"):
            lu.slogdet_factor(fl)


@pytest.mark.parametrize(
    "solve",
    [
        lambda A, b: lu.solve(A, b, trans="T"),
        lambda A, b: cholesky.solve(A, b),
        lambda A, b: lu.solve_factor(lu.factor(A), b, trans="T"),
        lambda A, b: cholesky.solve_factor(cholesky.factor(A), b),
    ],
    ids=["lu", "cholesky", "lu-factor", "cholesky-factor"],
)
def test_complex_rhs_with_a_real_matrix(solve):
    # solved in real and imaginary parts with the real factorization
    A = small_positive_definite(np.float64)
    B2 = random_values(np.complex128, SMALL_N, 2, seed=4)
    for b in (B2[:, 0], B2):
        x = jax.jit(lambda bb: solve(A, bb))(b)
        assert x.dtype == np.complex128
        np.testing.assert_allclose(x, np.linalg.solve(A.toarray(), b), rtol=1e-12)


def test_hermitian_conventions_refused_where_broken():
    H = small_positive_definite(np.complex128)
    # a complex symmetric (not Hermitian) full matrix is refused, not read as
    # its upper triangle, and the refusal says what a Hermitian one is
    near = 0.3j * (np.eye(SMALL_N, k=1) + np.eye(SMALL_N, k=-1))
    S = sp.csc_matrix(H.toarray().real + near)
    for matrix in (S, jsparse.BCOO.from_scipy_sparse(S)):
        with pytest.raises(ValueError, match=r"upper triangle of a Hermitian matrix.*complex symmetric.*not Hermitian"):
            cholesky.solve(matrix, random_values(np.complex128, SMALL_N))
    with pytest.raises(ValueError, match="upper triangle of a Hermitian matrix, and this matrix is not Hermitian"):
        cholesky.logdet(sp.csc_matrix(H.toarray() + near))


def _hermitian_dense_jnp(Ai, Aj, a):
    """The dense Hermitian matrix of upper-triangle values ``a``, diagonal
    by its real part (LAPACK's convention); differentiable."""
    off = Ai != Aj
    U = jnp.zeros((SMALL_N, SMALL_N), a.dtype).at[Ai, Aj].add(jnp.where(off, a, 0))
    return U + U.conj().T + jnp.diag(jnp.zeros(SMALL_N).at[Ai].add(jnp.where(off, 0, jnp.real(a))))


def test_the_imaginary_part_of_the_diagonal_is_ignored():
    # M M^H computed in floating point can leave rounding-level imaginary
    # parts on the diagonal (how much depends on the BLAS; some are added).
    M = small_general(np.complex128).toarray()
    H = M @ M.conj().T + np.eye(SMALL_N) + 1e-16j * np.diag(np.resize([1.0, -2.0, 3.0], SMALL_N))
    exact = (H + H.conj().T) / 2
    b = random_values(np.complex128, SMALL_N, seed=5)
    for matrix in (sp.csc_matrix(H), jsparse.BCOO.fromdense(H)):
        np.testing.assert_allclose(cholesky.solve(matrix, b), np.linalg.solve(exact, b), rtol=1e-12)
        assert float(cholesky.logdet(matrix)) == pytest.approx(np.linalg.slogdet(exact)[1], rel=1e-13)
        np.testing.assert_allclose(cholesky.solve_factor(cholesky.factor(matrix), b), np.linalg.solve(exact, b),
                                   rtol=1e-12)
    # Coordinates with a far from real diagonal solve as its real part, and
    # derivatives agree: a diagonal tangent counts by its real part.
    Ai, Aj, Ax = small_upper(sp.csc_matrix(exact))
    skewed = np.where(Ai == Aj, Ax + 0.5j, Ax)
    t = random_values(np.complex128, SMALL_N, seed=6) @ np.ones((SMALL_N, Ax.size)) / SMALL_N + 1j * np.resize(
        [1.0, -1.0], Ax.size)
    x, dx = jax.jvp(lambda a: cholesky.solve(Ai, Aj, a, b), (skewed,), (t,))
    want, dwant = jax.jvp(lambda a: jnp.linalg.solve(_hermitian_dense_jnp(Ai, Aj, a), b), (skewed,), (t,))
    np.testing.assert_allclose(x, want, rtol=1e-12)
    np.testing.assert_allclose(dx, dwant, rtol=1e-10, atol=1e-13)
    ld, dld = jax.jvp(lambda a: cholesky.logdet(Ai, Aj, a, SMALL_N), (skewed,), (t,))
    lwant, dlwant = jax.jvp(lambda a: jnp.linalg.slogdet(_hermitian_dense_jnp(Ai, Aj, a))[1], (skewed,), (t,))
    assert float(ld) == pytest.approx(float(lwant), rel=1e-13)
    assert float(dld) == pytest.approx(float(dlwant), rel=1e-10)

    def loss(x):
        return jnp.sum(jnp.abs(x) ** 2)

    got = jax.grad(lambda a: loss(cholesky.solve(Ai, Aj, a, b)) + cholesky.logdet(Ai, Aj, a, SMALL_N))(skewed)
    want = jax.grad(lambda a: loss(jnp.linalg.solve(_hermitian_dense_jnp(Ai, Aj, a), b))
                    + jnp.linalg.slogdet(_hermitian_dense_jnp(Ai, Aj, a))[1])(skewed)
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=1e-13)
    assert np.all(np.asarray(got)[Ai == Aj].imag == 0)
    check_grads(lambda a: cholesky.solve(Ai, Aj, a, b), (skewed,), order=1, modes=("fwd", "rev"))


@pytest.fixture(params=[0, 2], ids=["simplicial", "supernodal"])
def factor_kind(request):
    """An LDL^H (simplicial) or LL^H (supernodal) factor for patterns analysed here."""
    velmora.clear_cache()
    velmora.set_supernodal(request.param)
    yield request.param
    velmora.set_supernodal(1)
    velmora.clear_cache()


def _mode_oracles(f, H, dtype):
    """Dense oracles of the nine solve modes of a held factor of H: b -> x
    with P H P^T = L D L^H, where P is read off mode 7 and D off mode 6 (the
    factorization's own choices: D = I for an LL^H factor) and L comes from
    jnp.linalg.cholesky of P H P^T."""
    n = H.shape[0]
    P = jnp.real(cholesky.solve_factor(f, jnp.eye(n, dtype=dtype), mode=7))  # x = P b
    d = 1.0 / jnp.real(cholesky.solve_factor(f, jnp.ones(n, dtype), mode=6))
    L = jnp.linalg.cholesky(P @ H @ P.T) / jnp.sqrt(d)  # = L D^(1/2) / D^(1/2)
    D = jnp.diag(d).astype(dtype)
    systems = [H, L @ D @ L.conj().T, L @ D, D @ L.conj().T, L, L.conj().T, D]
    oracles = [lambda b, M=M: jnp.linalg.solve(M, b) for M in systems]
    return oracles + [lambda b: P @ b, lambda b: P.T @ b]


def _arrow(dtype):
    """A positive definite arrow (and one more pair): its dense row goes last
    in the fill-reducing order, so that P is not its own transpose, as it is
    for the identity or a swap."""
    c = 1j if is_complex(dtype) else 0.5
    A = 4.0 * SMALL_N * np.eye(SMALL_N, dtype=dtype)
    A[0, 1:], A[3, 5] = 1 + c, 0.5 * c
    return sp.csc_matrix(np.triu(A, 1) + np.triu(A, 1).conj().T + np.diag(A.diagonal()))


@pytest.mark.parametrize("mode", range(9))
@pytest.mark.parametrize("dtype", VALUE_DTYPES)
def test_cholesky_solve_factor_differentiable_in_b_in_every_mode(factor_kind, dtype, mode):
    H = _arrow(dtype)
    f = cholesky.factor(H)
    oracle = _mode_oracles(f, jnp.asarray(H.toarray()), dtype)[mode]
    b, t, bs = (random_values(dtype, SMALL_N, seed=7), random_values(dtype, SMALL_N, seed=8),
                random_values(dtype, 3, SMALL_N, seed=9))
    w = jnp.asarray(random_values(dtype, SMALL_N, seed=10))

    def solve(bb):
        return cholesky.solve_factor(f, bb, mode=mode)

    def loss(fn):  # a real loss that is not a function of |x| alone
        return lambda bb: jnp.sum(jnp.abs(fn(bb)) ** 2) + jnp.real(jnp.sum(w * fn(bb)))

    tol = dict(rtol=tolerance(dtype, 1e6), atol=tolerance(dtype, 1e4))
    np.testing.assert_allclose(solve(b), oracle(b), **tol)
    check_grads(solve, (b,), order=2, modes=("fwd", "rev"))
    # jvp exact, grad the conjugate-convention cotangent: as the dense oracle's.
    np.testing.assert_allclose(jax.jvp(solve, (b,), (t,))[1], jax.jvp(oracle, (b,), (t,))[1], **tol)
    np.testing.assert_allclose(jax.grad(loss(solve))(b), jax.grad(loss(oracle))(b), **tol)
    # A batch of right-hand sides: the batched function and vmap of the single one.
    batched = jax.jit(lambda bb: cholesky.solve_factor_batched(f, bb, mode=mode))
    check_grads(batched, (bs,), order=1, modes=("fwd", "rev"))
    want = jax.grad(loss(jax.vmap(oracle)))(bs)
    for fn in (batched, jax.vmap(solve)):
        np.testing.assert_allclose(jax.grad(loss(fn))(bs), want, **tol)
