"""The contracts lineax, optimistix and diffrax expect of a linear solver,
ported from their test suites to velmora's solvers (issue 23):

* a singular (or not positive definite) matrix is a result, not an error:
  ``lx.linear_solve(..., throw=False)`` returns ``RESULTS.singular``,
  ``throw=True`` raises lineax's own error, optimistix reports a failed root
  find, diffrax rejects the step and shrinks it;
* ``init`` is called on differentiable operators: ``jax.grad`` through
  ``lx.invert(A(v), solver).mv(b)`` and through ``optimistix.Chord`` matches
  lineax's dense LU;
* optimistix.LevenbergMarquardt's tall damped system is refused with a
  message naming what to use;
* a long diffrax run keeps no factorization per step.

Each of these failed before (velmora raised from ``init``, or kept a held
factor per step).
"""

from __future__ import annotations

import pytest

lx = pytest.importorskip("lineax")
optx = pytest.importorskip("optimistix")
diffrax = pytest.importorskip("diffrax")

import equinox as eqx  # noqa: E402
import jax  # noqa: E402
import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import velmora  # noqa: E402
from velmora import lineax as vlx  # noqa: E402

N = 6


def tridiagonal(n: int = N):
    """Positions of a tridiagonal n x n matrix."""
    i = np.arange(n)
    rows = np.r_[i, i[1:], i[:-1]]
    cols = np.r_[i, i[:-1], i[1:]]
    return rows.astype(np.int32), cols.astype(np.int32)


ROWS, COLS = tridiagonal()
PATTERN = vlx.Pattern(ROWS, COLS, N)


def values(v):
    """Tridiagonal values with diagonal v (length N), off-diagonals -1."""
    return jnp.concatenate([v, -jnp.ones(N - 1), -jnp.ones(N - 1)])


def dense(v):
    return jnp.zeros((N, N)).at[ROWS, COLS].add(values(v))


def singular_diagonal():
    """The diagonal of the singular Laplacian with Neumann ends (rows sum to 0)."""
    return jnp.r_[1.0, 2.0 * jnp.ones(N - 2), 1.0]


def spd_diagonal():
    return jnp.linspace(3.0, 4.0, N)


def operators(v, tags=()):
    """The matrix as velmora's operator and as a Jacobian operator that the
    solver reads through a pattern."""
    yield vlx.SparseOperator(ROWS, COLS, values(v), N, tags=tags)

    def fn(x, args):
        return dense(args) @ x

    yield lx.JacobianLinearOperator(fn, jnp.zeros(N), v, tags=tags)


SOLVERS = {
    "lu": (vlx.SparseLU(PATTERN), ()),
    "cholesky": (vlx.SparseCholesky(PATTERN), (lx.symmetric_tag, lx.positive_semidefinite_tag)),
    "auto": (vlx.AutoSparseSolver(PATTERN), (lx.symmetric_tag, lx.positive_semidefinite_tag)),
}


# --------------------------------------------------------------------------
# Failures are results


@pytest.mark.parametrize("name", sorted(SOLVERS))
def test_singular_is_a_result_with_throw_false(name):
    solver, tags = SOLVERS[name]
    b = jnp.ones(N)
    for op in operators(singular_diagonal(), tags):
        sol = eqx.filter_jit(lambda op: lx.linear_solve(op, b, solver, throw=False))(op)
        assert sol.result == lx.RESULTS.singular
        assert np.isnan(np.asarray(sol.value)).all()
    for op in operators(spd_diagonal(), tags):
        sol = lx.linear_solve(op, b, solver, throw=False)
        assert sol.result == lx.RESULTS.successful
        np.testing.assert_allclose(sol.value, jnp.linalg.solve(dense(spd_diagonal()), b), rtol=1e-12)


@pytest.mark.parametrize("name", sorted(SOLVERS))
def test_singular_raises_lineax_error_with_throw_true(name):
    solver, tags = SOLVERS[name]
    op = next(operators(singular_diagonal(), tags))
    with pytest.raises(Exception) as info:
        jax.block_until_ready(lx.linear_solve(op, jnp.ones(N), solver).value)
    message = str(info.value)
    assert "velmora" not in message  # lineax's own error, not the engine's
    assert "singular" in message.lower() or "non-finite" in message.lower()


def test_not_positive_definite_is_singular_for_cholesky():
    # symmetric, nonsingular, indefinite: LU solves it, Cholesky reports it
    v = jnp.r_[-3.0, 3.0 * jnp.ones(N - 1)]
    b = jnp.ones(N)
    tags = (lx.symmetric_tag, lx.positive_semidefinite_tag)  # a false promise
    op = vlx.SparseOperator(ROWS, COLS, values(v), N, tags=tags)
    sol = lx.linear_solve(op, b, vlx.SparseCholesky(), throw=False)
    assert sol.result == lx.RESULTS.singular
    sol = lx.linear_solve(vlx.SparseOperator(ROWS, COLS, values(v), N), b, vlx.SparseLU(), throw=False)
    assert sol.result == lx.RESULTS.successful


def test_vmap_reports_each_entry():
    vs = jnp.stack([spd_diagonal(), singular_diagonal(), 2 * spd_diagonal()])

    def one(v):
        op = vlx.SparseOperator(ROWS, COLS, values(v), N)
        sol = lx.linear_solve(op, jnp.ones(N), vlx.SparseLU(), throw=False)
        return sol.value, sol.result._value

    x, result = jax.vmap(one)(vs)
    np.testing.assert_array_equal(result == lx.RESULTS.successful._value, [True, False, True])
    np.testing.assert_allclose(x[2], jnp.linalg.solve(dense(vs[2]), jnp.ones(N)), rtol=1e-12)
    assert np.isnan(np.asarray(x[1])).all()


def test_optimistix_reports_a_failed_root_find():
    """Newton on F(y) = A y - b with a singular A: optimistix returns a
    failure with throw=False (and raises its own error with throw=True)."""
    A = dense(singular_diagonal())

    def fn(y, args):
        return A @ y - jnp.ones(N)

    solver = optx.Newton(rtol=1e-8, atol=1e-8, linear_solver=vlx.SparseLU(PATTERN))
    sol = optx.root_find(fn, solver, jnp.zeros(N), throw=False, max_steps=8)
    assert sol.result != optx.RESULTS.successful
    with pytest.raises(Exception) as info:
        jax.block_until_ready(optx.root_find(fn, solver, jnp.zeros(N), max_steps=8).value)
    assert "velmora" not in str(info.value)


# --------------------------------------------------------------------------
# Differentiable init


def test_grad_through_invert_matches_dense_lu():
    b = jnp.linspace(1.0, 2.0, N)
    w = jnp.arange(1.0, N + 1)

    def loss(v, solver, jacobian):
        op = list(operators(v))[int(jacobian)]
        return jnp.dot(w, lx.invert(op, solver).mv(b))

    v = spd_diagonal()
    for jacobian in (False, True):
        want = jax.grad(loss)(v, lx.LU(), jacobian)
        got = jax.grad(loss)(v, vlx.SparseLU(PATTERN), jacobian)
        np.testing.assert_allclose(got, want, rtol=1e-10)
        got = jax.grad(loss)(v, vlx.AutoSparseSolver(PATTERN), jacobian)
        np.testing.assert_allclose(got, want, rtol=1e-10)
    # forward mode and second order, as lineax's own solvers
    t = jnp.ones(N)
    _, want = jax.jvp(lambda v: loss(v, lx.LU(), False), (v,), (t,))
    _, got = jax.jvp(lambda v: loss(v, vlx.SparseLU(PATTERN), False), (v,), (t,))
    np.testing.assert_allclose(got, want, rtol=1e-10)
    want = jax.hessian(lambda v: loss(v, lx.LU(), False))(v)
    got = jax.hessian(lambda v: loss(v, vlx.SparseLU(PATTERN), False))(v)
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


def test_grad_through_linear_solve_of_tagged_operator():
    b = jnp.linspace(1.0, 2.0, N)
    tags = (lx.symmetric_tag, lx.positive_semidefinite_tag)

    def loss(v, solver):
        op = vlx.SparseOperator(ROWS, COLS, values(v), N, tags=tags)
        return jnp.sum(lx.linear_solve(op, b, solver).value ** 2)

    v = spd_diagonal()
    want = jax.grad(loss)(v, lx.LU())
    for solver in (vlx.SparseCholesky(), vlx.AutoSparseSolver()):
        np.testing.assert_allclose(jax.grad(loss)(v, solver), want, rtol=1e-10)


@pytest.mark.parametrize("adjoint", ["recursive", "implicit"])
def test_grad_through_optimistix_chord_matches_dense_lu(adjoint):
    """optx.Chord stop-gradients its state only after init, so differentiating
    through its iterations (RecursiveCheckpointAdjoint) calls init on a
    differentiable Jacobian operator (before: velmora's TypeError); the
    implicit adjoint differentiates the root through a linear solve."""

    def fn(y, theta):
        return dense(theta) @ y + 0.1 * y**3 - jnp.linspace(0.5, 1.5, N)

    adj = optx.RecursiveCheckpointAdjoint() if adjoint == "recursive" else optx.ImplicitAdjoint()

    def root(theta, linear_solver):
        solver = optx.Chord(rtol=1e-12, atol=1e-12, linear_solver=linear_solver)
        return optx.root_find(fn, solver, jnp.zeros(N), theta, max_steps=100, adjoint=adj).value

    theta = spd_diagonal()
    want = jax.jacrev(root)(theta, lx.LU())
    for make in (lambda: vlx.SparseLU(PATTERN), lambda: vlx.AutoSparseSolver(PATTERN)):
        got = jax.jacrev(root)(theta, make())
        np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-12)
    g = jax.grad(lambda t: jnp.sum(root(t, vlx.SparseLU(PATTERN))))(theta)
    np.testing.assert_allclose(g, jax.grad(lambda t: jnp.sum(root(t, lx.LU())))(theta), rtol=1e-8)


# --------------------------------------------------------------------------
# LevenbergMarquardt


def test_levenberg_marquardt_is_refused_clearly():
    def residual(y, args):
        return dense(spd_diagonal()) @ y - 1.0

    solver = optx.LevenbergMarquardt(rtol=1e-8, atol=1e-8, linear_solver=vlx.SparseLU(PATTERN))
    with pytest.raises(ValueError, match="LevenbergMarquardt") as info:
        optx.least_squares(residual, solver, jnp.zeros(N))
    assert "lineax.QR()" in str(info.value)
    # its default works, and velmora's solver works with a square Newton step
    sol = optx.least_squares(residual, optx.LevenbergMarquardt(rtol=1e-10, atol=1e-10), jnp.zeros(N))
    newton = optx.root_find(residual, optx.Newton(rtol=1e-10, atol=1e-10, linear_solver=vlx.SparseLU(PATTERN)),
                            jnp.zeros(N))
    np.testing.assert_allclose(newton.value, sol.value, rtol=1e-6)


# --------------------------------------------------------------------------
# diffrax


LAMBDA = 4.0  # the unstable rate: ImplicitEuler's stage matrix I - h J is singular at h = 1/4


def linear_ode(t, y, args):
    """y0' = 4 y0 (growing), y1' = y0 - 50 y1 (stiff)."""
    return jnp.stack([LAMBDA * y[0], y[0] - 50.0 * y[1]])


def solve_linear_ode(linear_solver, dt0):
    solver = diffrax.ImplicitEuler(
        root_finder=diffrax.VeryChord(rtol=1e-8, atol=1e-8, linear_solver=linear_solver)
    )
    return diffrax.diffeqsolve(
        diffrax.ODETerm(linear_ode), solver, t0=0.0, t1=1.0, dt0=dt0, y0=jnp.array([1.0, 0.0]),
        stepsize_controller=diffrax.PIDController(rtol=1e-4, atol=1e-6),
        saveat=diffrax.SaveAt(t1=True), max_steps=4096,
    )


class RecordingLU(vlx.SparseLU):
    """velmora's SparseLU, recording every result it reports (host side)."""

    def compute(self, state, vector, options):
        x, result, stats = super().compute(state, vector, options)
        jax.debug.callback(lambda r: REPORTED.append(int(r)), result._value)
        return x, result, stats


REPORTED: list[int] = []


def test_diffrax_rejects_a_singular_stage_matrix_and_finishes():
    """diffrax solves its stage equations with throw=False and rejects a step
    whose linear solve failed (a NaN error estimate), shrinking it. The first
    step (h = 1/4) meets the exactly singular stage matrix I - h J; velmora
    reports it (before: the run raised from init), and the run goes on."""
    i = np.array([0, 1, 1], np.int32)
    j = np.array([0, 0, 1], np.int32)
    pattern = vlx.Pattern(i, j, 2)
    J = jnp.array([[LAMBDA, 0.0], [1.0, -50.0]])
    stage = lx.MatrixLinearOperator(jnp.eye(2) - 0.25 * J)
    assert lx.linear_solve(stage, jnp.ones(2), vlx.SparseLU(pattern), throw=False).result == lx.RESULTS.singular

    REPORTED.clear()
    sol = jax.jit(lambda: solve_linear_ode(RecordingLU(pattern), 0.25))()
    jax.effects_barrier()
    assert sol.result == diffrax.RESULTS.successful
    assert lx.RESULTS.singular._value in REPORTED  # the singular path was taken
    assert REPORTED.count(lx.RESULTS.successful._value) > 100
    assert int(sol.stats["num_rejected_steps"]) >= 1
    np.testing.assert_allclose(sol.ys[0, 0], np.exp(LAMBDA), rtol=0.05)
    # the same problem from a step that is not singular, with lineax's dense LU
    ref = solve_linear_ode(lx.LU(), 0.2)
    np.testing.assert_allclose(sol.ys, ref.ys, rtol=1e-5)


def test_diffrax_run_keeps_no_factorization_per_step():
    """A lineax state holds the matrix's values, not a factor token: a
    diffrax run leaves no held factorization behind (before: one per step,
    428 held LU factors after a 214-step Brusselator run)."""
    i = np.array([0, 1, 1], np.int32)
    j = np.array([0, 0, 1], np.int32)
    before = velmora.cache_info()["lu_held_factors"]
    sol = solve_linear_ode(vlx.SparseLU(vlx.Pattern(i, j, 2)), 0.01)
    assert int(sol.stats["num_steps"]) > 20
    assert velmora.cache_info()["lu_held_factors"] == before


def test_state_holds_no_token():
    op = vlx.SparseOperator(ROWS, COLS, values(spd_diagonal()), N)
    state = vlx.SparseLU().init(op, {})
    leaves = jax.tree_util.tree_leaves(state)
    assert all(jnp.issubdtype(jnp.asarray(x).dtype, jnp.floating) for x in leaves)
    assert isinstance(eqx.filter(state, eqx.is_array), tuple)
