"""velmora.lineax: the sparse operator and the lineax solvers.

Every solve is checked against a dense solve of the same matrix (numpy or
jnp.linalg), including lineax's own derivative and vmap expectations (the
jvp, transpose and vmap cases of lineax's test suite, run with velmora's
solvers on velmora's operators and on Jacobian operators given a pattern).
"""

from __future__ import annotations

import pytest

lx = pytest.importorskip("lineax")

import subprocess  # noqa: E402
import sys  # noqa: E402

import equinox as eqx  # noqa: E402
import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from jax.experimental import sparse as jsparse  # noqa: E402

import velmora  # noqa: E402
from velmora import lineax as vlx  # noqa: E402

N = 7
RTOL = 1e-9


def _general(seed: int = 0):
    """A diagonally dominant unsymmetric matrix with two duplicate positions."""
    rng = np.random.default_rng(seed)
    A = sp.random(N, N, density=0.3, random_state=seed, data_rvs=rng.standard_normal).tocoo()
    rows = np.r_[A.row, np.arange(N), 0, 3]
    cols = np.r_[A.col, np.arange(N), 0, 1]
    vals = np.r_[A.data, np.abs(A).sum(1).A1 + 2.0, 0.5, -0.25]
    return rows, cols, vals


def _spd(seed: int = 1):
    """A symmetric positive definite matrix given by both triangles."""
    rows, cols, vals = _general(seed)
    off = rows != cols
    r, c, v = rows[off], cols[off], vals[off]
    rows, cols = np.r_[r, c, np.arange(N)], np.r_[c, r, np.arange(N)]
    dense = np.zeros((N, N))
    np.add.at(dense, (rows[: 2 * r.size], cols[: 2 * r.size]), np.r_[v, v])
    vals = np.r_[v, v, np.abs(dense).sum(1) + 1.0]
    return rows, cols, vals


def _dense(rows, cols, vals):
    return jnp.zeros((N, N)).at[rows, cols].add(vals)


def _case(kind: str):
    """(rows, cols, vals, tags) of a test matrix."""
    if kind == "general":
        return (*_general(), ())
    rows, cols, vals = _spd()
    if kind == "spd":
        return rows, cols, vals, (lx.symmetric_tag, lx.positive_semidefinite_tag)
    return rows, cols, -vals, (lx.symmetric_tag, lx.negative_semidefinite_tag)


def _sparse_op(rows, cols, vals, tags):
    return vlx.SparseOperator(rows, cols, vals, N, tags=tags)


def _jacobian_op(rows, cols, vals, tags):
    """A JacobianLinearOperator whose Jacobian at x0 is the matrix (the
    quadratic term has zero derivative there), with the values as args."""
    pattern = vlx.Pattern(rows, cols, N)
    x0 = jnp.linspace(-1.0, 1.0, N)

    def fn(x, v):
        return vlx.SparseOperator(v, pattern=pattern).mv(x) + 0.3 * (x - x0) ** 2

    return lx.JacobianLinearOperator(fn, x0, jnp.asarray(vals), tags=tags)


# (solver factory, matrix kind): each solver on the matrices it accepts
SOLVERS = [
    ("lu", "general"),
    ("lu", "spd"),
    ("cholesky", "spd"),
    ("cholesky", "nsd"),
    ("auto", "general"),
    ("auto", "nsd"),
]
OPERATORS = [_sparse_op, _jacobian_op]


def _solver(name: str, rows, cols):
    pattern = vlx.Pattern(rows, cols, N)
    return {"lu": vlx.SparseLU, "cholesky": vlx.SparseCholesky, "auto": vlx.AutoSparseSolver}[name](pattern)


def _allclose(a, b, rtol=RTOL):
    a, b = np.asarray(a), np.asarray(b)
    assert a.shape == b.shape
    np.testing.assert_allclose(a, b, rtol=rtol, atol=rtol * max(1.0, np.abs(b).max()))


# --------------------------------------------------------------------------
# The operator


def _from_coords(rows, cols, vals):
    return vlx.SparseOperator(rows, cols, vals, N)


def _from_scipy(rows, cols, vals):
    return vlx.SparseOperator(sp.coo_matrix((vals, (rows, cols)), shape=(N, N)))


def _from_bcoo(rows, cols, vals):
    idx = jnp.stack([jnp.asarray(rows), jnp.asarray(cols)], 1)
    return vlx.SparseOperator(jsparse.BCOO((jnp.asarray(vals), idx), shape=(N, N)))


@pytest.mark.parametrize("build", [_from_coords, _from_scipy, _from_bcoo])
def test_operator_matches_dense(build):
    rows, cols, vals = _general()
    op = build(rows, cols, vals)
    dense = np.asarray(_dense(rows, cols, vals))
    v = np.linspace(1.0, 2.0, N)
    _allclose(op.as_matrix(), dense, 0)
    _allclose(op.mv(v), dense @ v, 1e-14)
    _allclose(op.T.as_matrix(), dense.T, 0)
    _allclose(op.T.mv(v), dense.T @ v, 1e-14)
    assert op.in_structure() == op.out_structure() == jax.ShapeDtypeStruct((N,), jnp.float64)


@pytest.mark.parametrize(
    "offsets, tags, expect",
    [
        ((0,), (), {"diagonal", "tridiagonal", "lower", "upper", "symmetric"}),
        ((-1, 0, 1), (), {"tridiagonal"}),
        ((-2, 0), (), {"lower"}),
        ((0, 3), (), {"upper"}),
        ((-2, 0, 2), (lx.symmetric_tag,), {"symmetric"}),
        ((-1, 0, 1), (lx.positive_semidefinite_tag,), {"tridiagonal", "symmetric", "psd"}),
        ((-1, 0, 1), (lx.negative_semidefinite_tag,), {"tridiagonal", "symmetric", "nsd"}),
    ],
)
def test_operator_structure_from_positions_and_tags(offsets, tags, expect):
    rows = np.concatenate([np.arange(max(0, -k), N - max(0, k)) for k in offsets])
    cols = np.concatenate([np.arange(max(0, k), N - max(0, -k)) for k in offsets])
    op = vlx.SparseOperator(rows, cols, np.ones(rows.size), N, tags=tags)
    checks = {
        "diagonal": lx.is_diagonal, "tridiagonal": lx.is_tridiagonal, "lower": lx.is_lower_triangular,
        "upper": lx.is_upper_triangular, "symmetric": lx.is_symmetric,
        "psd": lx.is_positive_semidefinite, "nsd": lx.is_negative_semidefinite,
    }
    assert {name for name, check in checks.items() if check(op)} == expect
    dense = np.asarray(op.as_matrix())
    d, lower, upper = lx.tridiagonal(op) if "tridiagonal" in expect else (lx.diagonal(op), None, None)
    _allclose(d, np.diag(dense), 0)
    if lower is not None:
        _allclose(lower, np.diag(dense, -1), 0)
        _allclose(upper, np.diag(dense, 1), 0)
    if "symmetric" in expect:
        assert op.T is op


def test_operator_is_a_pytree_of_its_values():
    rows, cols, vals = _general()
    op = _from_coords(rows, cols, vals)
    leaves, treedef = jax.tree_util.tree_flatten(op)
    assert len(leaves) == 1 and leaves[0].shape == (rows.size,)
    # Same positions built again: same tree structure, so jit does not retrace.
    assert jax.tree_util.tree_structure(op.T) != treedef
    assert jax.tree_util.tree_structure(_from_coords(rows.copy(), cols.copy(), vals)) == treedef
    traces = []

    @jax.jit
    def mv(op, v):
        traces.append(1)
        return op.mv(v)

    v = jnp.ones(N)
    mv(op, v)
    mv(_from_coords(rows.copy(), cols.copy(), 2 * vals), v)
    assert len(traces) == 1
    # vmap over operators: built inside the map, mapped as an argument.
    V = jnp.stack([vals * (1 + 0.1 * i) for i in range(3)])
    ops = jax.vmap(lambda w: vlx.SparseOperator(w, pattern=op.pattern))(V)
    assert ops.values.shape == (3, rows.size)
    out = jax.vmap(lambda o: o.mv(v))(ops)
    _allclose(out, np.stack([np.asarray(_dense(rows, cols, w)) @ np.ones(N) for w in V]), 1e-14)


def test_operator_refuses_bad_input():
    rows, cols, vals = _general()
    with pytest.raises(ValueError, match="shape"):
        vlx.SparseOperator(vals[:-1], pattern=vlx.Pattern(rows, cols, N))
    with pytest.raises(ValueError, match="0..6"):
        vlx.Pattern(rows + 1, cols, N)
    with pytest.raises(TypeError, match="concrete"):
        jax.jit(lambda r: vlx.SparseOperator(r, cols, vals, N).values)(rows)


# --------------------------------------------------------------------------
# The solvers against dense solves


@pytest.mark.parametrize("make_operator", OPERATORS)
@pytest.mark.parametrize("name, kind", SOLVERS)
def test_solve_matches_dense(make_operator, name, kind):
    rows, cols, vals, tags = _case(kind)
    op = make_operator(rows, cols, vals, tags)
    b = jnp.linspace(-1.0, 2.0, N)
    x = lx.linear_solve(op, b, _solver(name, rows, cols)).value
    _allclose(x, jnp.linalg.solve(_dense(rows, cols, vals), b))


def test_auto_picks_cholesky_from_tags():
    for kind, expected in (("general", vlx.SparseLU), ("spd", vlx.SparseCholesky), ("nsd", vlx.SparseCholesky)):
        rows, cols, vals, tags = _case(kind)
        assert type(vlx.AutoSparseSolver().select_solver(_sparse_op(rows, cols, vals, tags))) is expected


@pytest.mark.parametrize("name, kind", [("lu", "general"), ("cholesky", "spd")])
def test_state_is_one_factorization_reused(name, kind):
    rows, cols, vals, tags = _case(kind)
    vals = vals * (1.0 + 1e-3 * np.random.default_rng().random())  # values no cache holds
    op = _sparse_op(rows, cols, vals, tags)
    solver = _solver(name, rows, cols)
    dense = _dense(rows, cols, vals)

    def factorizations():
        # full factorizations, and LU's refactorizations of new values in
        # the pivot order of earlier ones (the solves from coordinates)
        return velmora.factorization_count() + velmora._native.lu_fast_path_counts()["refactorizations"]

    before = factorizations()
    state = solver.init(op, {})
    for k in range(3):
        b = jnp.arange(N, dtype=jnp.float64) + k
        _allclose(lx.linear_solve(op, b, solver, state=state).value, jnp.linalg.solve(dense, b))
    # the transpose solve reuses the same factorization
    b = jnp.ones(N)
    _allclose(lx.linear_solve(op.T, b, solver, state=solver.transpose(state, {})[0]).value,
              jnp.linalg.solve(dense.T, b))
    assert factorizations() - before == 1


@pytest.mark.parametrize("reuse", [False, True])
def test_new_values_reuse_pivots_only_when_asked(reuse):
    # A Newton-like run: the same pattern, values moving a little each step.
    rows, cols, vals, tags = _case("general")
    solver = vlx.SparseLU(reuse_pivots=reuse)
    b = jnp.arange(N, dtype=jnp.float64) + 1.0
    solve = jax.jit(lambda v: lx.linear_solve(_sparse_op(rows, cols, v, tags), b, solver).value)
    steps = [vals * (1.0 + 1e-3 * k * np.random.default_rng(k).random()) for k in range(1, 5)]
    before = velmora._native.lu_fast_path_counts()["refactorizations"]
    xs = [np.asarray(solve(v)) for v in steps]
    refactored = velmora._native.lu_fast_path_counts()["refactorizations"] - before
    assert (refactored >= 1) if reuse else (refactored == 0)
    for v, x in zip(steps, xs):
        _allclose(x, jnp.linalg.solve(_dense(rows, cols, v), b), rtol=1e-12)
        if not reuse:  # bit for bit the answer of a process that saw nothing else
            velmora.clear_cache()
            np.testing.assert_array_equal(solve(v), x)


def test_pattern_colouring_separates_columns_of_each_row():
    m = 30  # a five-point stencil: at least 5 colours, every row's columns distinct
    I, J = np.meshgrid(np.arange(m), np.arange(m), indexing="ij")
    me = (I * m + J).ravel()
    rows, cols = [me], [me]
    for di, dj in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        inside = ((I + di >= 0) & (I + di < m) & (J + dj >= 0) & (J + dj < m)).ravel()
        rows.append(me[inside])
        cols.append(((I + di) * m + J + dj).ravel()[inside])
    rows, cols = np.concatenate(rows), np.concatenate(cols)
    colors = vlx.color_columns(rows, cols, m * m)
    order = np.lexsort((colors[cols], rows))
    same = (rows[order][1:] == rows[order][:-1]) & (colors[cols][order][1:] == colors[cols][order][:-1])
    assert not same.any()
    assert 5 <= colors.max() + 1 <= 12


def test_solver_errors():
    rows, cols, vals, _ = _case("general")
    op = _sparse_op(rows, cols, vals, ())
    b = jnp.ones(N)
    with pytest.raises(ValueError, match="positive_semidefinite_tag"):
        lx.linear_solve(op, b, vlx.SparseCholesky())
    dense_op = lx.MatrixLinearOperator(_dense(rows, cols, vals))
    with pytest.raises(ValueError, match="pattern"):
        lx.linear_solve(dense_op, b, vlx.SparseLU())
    tree_op = lx.PyTreeLinearOperator(
        {"a": {"a": jnp.eye(2)}}, {"a": jax.ShapeDtypeStruct((2,), jnp.float64)}
    )
    with pytest.raises(ValueError, match="single array"):
        lx.linear_solve(tree_op, {"a": jnp.ones(2)}, vlx.SparseLU(vlx.Pattern([0, 1], [0, 1], 2)))


# --------------------------------------------------------------------------
# lineax's derivative and vmap expectations (its test_jvp, test_transpose,
# test_vmap and test_vmap_jvp cases) with velmora's solvers


def _operator_and_tangent(make_operator, rows, cols, vals, t_vals, tags):
    return eqx.filter_jvp(lambda v: make_operator(rows, cols, v, tags), (jnp.asarray(vals),), (t_vals,))


# (solver, matrix, operator, state from init outside linear_solve): every
# solver and operator kind, both ways of passing the state
JVP_CASES = [
    ("lu", "general", _sparse_op, False),
    ("lu", "general", _sparse_op, True),
    ("lu", "general", _jacobian_op, False),
    ("lu", "general", _jacobian_op, True),
    ("lu", "spd", _jacobian_op, False),
    ("cholesky", "spd", _sparse_op, False),
    ("cholesky", "nsd", _jacobian_op, True),
    ("auto", "general", _jacobian_op, False),
    ("auto", "nsd", _sparse_op, True),
]


@pytest.mark.parametrize("name, kind, make_operator, use_state", JVP_CASES)
def test_jvp(make_operator, name, kind, use_state):
    rows, cols, vals, tags = _case(kind)
    rng = np.random.default_rng(5)
    # A tangent with the matrix's symmetry, so that the tags stay true along it.
    t_vals = jnp.asarray(vals * rng.standard_normal(vals.size) if kind == "general" else vals * 0.3)
    b, t_b = jnp.asarray(rng.standard_normal(N)), jnp.asarray(rng.standard_normal(N))
    op, t_op = _operator_and_tangent(make_operator, rows, cols, vals, t_vals, tags)
    solver = _solver(name, rows, cols)
    kwargs = {"state": solver.init(op, {})} if use_state else {}
    solve = lambda o, v: lx.linear_solve(o, v, solver, **kwargs).value  # noqa: E731
    dense = lambda w, v: jnp.linalg.solve(_dense(rows, cols, w), v)  # noqa: E731

    out, t_out = eqx.filter_jvp(lambda v: solve(op, v), (b,), (t_b,))
    want, t_want = jax.jvp(lambda v: dense(vals, v), (b,), (t_b,))
    _allclose(out, want)
    _allclose(t_out, t_want)
    out, t_out = eqx.filter_jvp(lambda o: solve(o, b), (op,), (t_op,))
    want, t_want = jax.jvp(lambda w: dense(w, b), (jnp.asarray(vals),), (t_vals,))
    _allclose(out, want)
    _allclose(t_out, t_want)
    out, t_out = eqx.filter_jvp(solve, (op, b), (t_op, t_b))
    want, t_want = jax.jvp(dense, (jnp.asarray(vals), b), (t_vals, t_b))
    _allclose(t_out, t_want)


@pytest.mark.parametrize("name, kind", SOLVERS)
def test_vjp_and_transpose(name, kind):
    rows, cols, vals, tags = _case(kind)
    solver = _solver(name, rows, cols)
    b = jnp.linspace(0.5, -1.5, N)
    w = jnp.cos(jnp.arange(N, dtype=jnp.float64))

    def loss(values, v):
        op = vlx.SparseOperator(values, pattern=vlx.Pattern(rows, cols, N), tags=tags)
        return jnp.dot(w, lx.linear_solve(op, v, solver).value)

    def dense_loss(values, v):
        return jnp.dot(w, jnp.linalg.solve(_dense(rows, cols, values), v))

    got = jax.jit(jax.grad(loss, argnums=(0, 1)))(jnp.asarray(vals), b)
    want = jax.grad(dense_loss, argnums=(0, 1))(jnp.asarray(vals), b)
    _allclose(got[0], want[0])
    _allclose(got[1], want[1])
    # lineax's transpose expectation: the transpose of the solve is the solve with op.T
    op = _sparse_op(rows, cols, vals, tags)
    (out,) = jax.linear_transpose(lambda v: lx.linear_solve(op, v, solver).value, b)(w)
    _allclose(out, lx.linear_solve(op.T, w, solver).value)
    _allclose(out, jnp.linalg.solve(_dense(rows, cols, vals).T, w))


def _batch(vals, kind):
    scale = 1.0 + 0.1 * jnp.arange(4.0)[:, None]
    if kind == "general":  # also change the shape of the matrix, not only its scale
        return vals * scale + 0.05 * jnp.sin(jnp.arange(vals.size) * scale)
    return vals * scale


@pytest.mark.parametrize(
    "name, kind, make_operator, use_state",
    [
        ("lu", "general", _sparse_op, False),
        ("lu", "general", _jacobian_op, True),
        ("cholesky", "spd", _jacobian_op, False),
        ("auto", "nsd", _sparse_op, True),
    ],
)
@pytest.mark.parametrize("axes", [(None, 0), (0, None), (0, 0)])
def test_vmap(make_operator, name, kind, axes, use_state):
    rows, cols, vals, tags = _case(kind)
    solver = _solver(name, rows, cols)
    V = _batch(jnp.asarray(vals), kind) if axes[0] == 0 else jnp.asarray(vals)
    B = jnp.stack([jnp.linspace(-1.0, 1.0 + k, N) for k in range(4)]) if axes[1] == 0 else jnp.ones(N)

    def one(values, v):
        op = make_operator(rows, cols, values, tags)
        kwargs = {"state": solver.init(op, {})} if use_state else {}
        return lx.linear_solve(op, v, solver, **kwargs).value

    got = jax.jit(jax.vmap(one, in_axes=axes))(V, B)
    want = jax.vmap(lambda w, v: jnp.linalg.solve(_dense(rows, cols, w), v), in_axes=axes)(V, B)
    _allclose(got, want)


@pytest.mark.parametrize("name, kind, jvp_first", [("lu", "general", True), ("cholesky", "spd", False)])
def test_vmap_jvp(name, kind, jvp_first):
    rows, cols, vals, tags = _case(kind)
    solver = _solver(name, rows, cols)
    V = _batch(jnp.asarray(vals), kind)
    T = jnp.asarray(vals) * jnp.linspace(0.1, 0.4, 4)[:, None]
    B = jnp.stack([jnp.linspace(-1.0, 1.0 + k, N) for k in range(4)])
    TB = jnp.cos(B)

    def solve(values, v):
        op = vlx.SparseOperator(values, pattern=vlx.Pattern(rows, cols, N), tags=tags)
        return lx.linear_solve(op, v, solver).value

    def dense(values, v):
        return jnp.linalg.solve(_dense(rows, cols, values), v)

    def lifted(fn):
        jvp = lambda p, t: jax.jvp(fn, p, t)  # noqa: E731
        if jvp_first:
            return jax.jit(jax.vmap(lambda v, b, tv, tb: jvp((v, b), (tv, tb))))
        mapped = jax.vmap(fn)
        return jax.jit(lambda v, b, tv, tb: jax.jvp(mapped, (v, b), (tv, tb)))

    out, t_out = lifted(solve)(V, B, T, TB)
    want, t_want = lifted(dense)(V, B, T, TB)
    _allclose(out, want)
    _allclose(t_out, t_want)


def test_import_velmora_does_not_import_lineax():
    code = "import velmora, sys; print(sorted(m for m in ('lineax', 'equinox', 'optimistix', 'diffrax') if m in sys.modules))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
