"""float32 and complex64 values: computed in double precision, answered in
the values' own dtype, with JAX's 64-bit mode off (its default) and on.

Each case is one public call as a user writes it. The oracle is twofold:
the answer is the float64 (complex128) answer of the widened inputs rounded
once to the input's precision, bit for bit (the handlers convert each value
once on the way in and round once on the way out), and it is accurate
against dense numpy in float64 (a solve's backward error within the
rounding of its answer, whatever the condition).

The cases run in a subprocess with ``JAX_ENABLE_X64=0`` (the test suite's
own process has 64-bit mode on) and again in this process, where they
follow the same rule.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import jax
import jax.numpy as jnp
import lineax as lx
import numpy as np
import pytest

from helpers import ffi_error, raw
from velmora import _ffi, _native, cholesky, lu
from velmora.lineax import SparseLU, SparseOperator

DTYPES = ["float32", "complex64"]
WIDE = {"float32": np.float64, "complex64": np.complex128}
N = 7


def _matrices(dtype: str):
    """(SPD or Hermitian upper triangle (Ai, Aj, Ax), general (Li, Lj, Lx), b,
    a batch of two value vectors of each) of ``dtype``, deterministic."""
    rng = np.random.default_rng(5)
    complex_ = dtype == "complex64"

    def draw(*shape):
        x = rng.standard_normal(shape)
        return x + 1j * rng.standard_normal(shape) if complex_ else x

    M = draw(N, N)
    H = M @ M.conj().T + N * np.eye(N)
    Ai, Aj = (a.astype(np.int32) for a in np.triu_indices(N))
    G = draw(N, N) + N * np.eye(N)
    G[np.abs(G) < 0.5] = 0.0  # a sparse pattern, nonsingular by the diagonal
    Li, Lj = (a.astype(np.int32) for a in np.nonzero(G))
    cast = np.dtype(dtype)
    Ax, Lx, b = H[Ai, Aj].astype(cast), G[Li, Lj].astype(cast), draw(N).astype(cast)
    return (Ai, Aj, Ax), (Li, Lj, Lx), b


def _cases(dtype: str, widen: bool = False) -> dict[str, np.ndarray]:
    """Every case's answer for the values of ``dtype`` (float32 or
    complex64) or, with ``widen``, for the same values widened exactly to
    double."""
    (Ai, Aj, Ax), (Li, Lj, Lx), b = _matrices(dtype)
    if widen:
        Ax, Lx, b = (a.astype(WIDE[dtype]) for a in (Ax, Lx, b))
    complex_ = dtype == "complex64"
    out = {}
    out["cholesky.solve"] = jax.jit(cholesky.solve)(Ai, Aj, Ax, b)
    out["lu.solve"] = jax.jit(lu.solve)(Li, Lj, Lx, b)
    out["lu.solve refine=False"] = lu.solve(Li, Lj, Lx, b, refine=False)
    out["cholesky.logdet"] = cholesky.logdet(Ai, Aj, Ax, N)
    out["lu.logdet"] = lu.logdet(Li, Lj, Lx, N)
    out["lu.slogdet sign"] = lu.slogdet(Li, Lj, Lx, N)[0]
    if not complex_:
        out["grad cholesky.logdet"] = jax.grad(lambda v: cholesky.logdet(Ai, Aj, v, N))(Ax)
        out["grad lu.solve"] = jax.grad(lambda v: jnp.sum(lu.solve(Li, Lj, v, b)))(Lx)
        C = np.linspace(-1.0, 1.0, 2 * N).reshape(N, 2).astype(Ax.dtype)
        out["cholesky.updown_solve"], out["cholesky.updown_solve logdet"] = cholesky.updown_solve(Ai, Aj, Ax, C, b)
        out["cholesky.factor_solve"] = cholesky.factor_solve(Ai, Aj, Ax, [b], [[7, 4]], N)[0]
        out["cholesky.selinv"] = cholesky.selinv(Ai, Aj, Ax, N)
        op = SparseOperator(Li, Lj, Lx, N)
        out["lineax SparseLU"] = lx.linear_solve(op, b, SparseLU()).value
    batch = jnp.stack([Ax, 2 * Ax])
    out["vmap cholesky.solve"] = jax.vmap(lambda v: cholesky.solve(Ai, Aj, v, b))(batch)
    out["vmap cholesky.logdet"] = jax.vmap(lambda v: cholesky.logdet(Ai, Aj, v, N))(batch)
    out["vmap lu.logdet"] = jax.vmap(lambda v: lu.logdet(Li, Lj, v, N))(jnp.stack([Lx, 2 * Lx]))
    f = cholesky.factor(Ai, Aj, Ax, N)
    out["cholesky.solve_factor"] = jax.jit(cholesky.solve_factor)(f, b)
    out["cholesky.logdet_factor"] = cholesky.logdet_factor(f)
    fs = jax.vmap(lambda v: cholesky.factor(Ai, Aj, v, N))(batch)
    out["vmap cholesky.solve_factor"] = jax.vmap(cholesky.solve_factor)(fs, jnp.stack([b, b]))
    g = lu.factor(Li, Lj, Lx, N)
    out["lu.solve_factor"] = lu.solve_factor(g, b, trans="T")
    x, ok = lu.solve(Li, Lj, Lx, b, throw=False)
    out["lu.solve throw=False"] = x
    out["lu.solve throw=False ok"] = ok
    x, error, steps = lu.solve_with_info(Li, Lj, Lx, b)
    out["lu.solve_with_info"] = x
    out["lu.solve_with_info steps"] = steps
    return {k: np.asarray(v) for k, v in out.items()}


#: The dtype each answer has for values of each dtype (the rest: the values').
REAL_ANSWERS = {"cholesky.logdet", "lu.logdet", "vmap lu.logdet", "cholesky.logdet_factor",
                "cholesky.updown_solve logdet", "vmap cholesky.logdet"}
OTHER_ANSWERS = {"lu.solve throw=False ok": "bool", "lu.solve_with_info steps": "int32"}


def _expected_dtype(name: str, dtype: str) -> str:
    if name in OTHER_ANSWERS:
        return OTHER_ANSWERS[name]
    return "float32" if name in REAL_ANSWERS else dtype


def _run_x64_off(path: str) -> None:
    """Runs in the subprocess: every case of every dtype, saved to ``path``."""
    assert not jax.config.jax_enable_x64
    saved = {f"{dtype}|{name}": value for dtype in DTYPES for name, value in _cases(dtype).items()}
    np.savez(path, **saved)


@pytest.fixture(scope="module")
def x64_off(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("float32") / "answers.npz")
    code = f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import test_float32
        test_float32._run_x64_off({path!r})
    """
    env = dict(os.environ, JAX_ENABLE_X64="0")
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       env=env, timeout=600)
    assert r.returncode == 0, r.stderr
    with np.load(path) as answers:
        return {key: answers[key] for key in answers.files}


@pytest.fixture(scope="module")
def wide():
    """The double answers of the widened inputs (this process: 64-bit mode)."""
    return {dtype: _cases(dtype, widen=True) for dtype in DTYPES}


@pytest.fixture(scope="module")
def x64_on():
    """The 32-bit inputs with 64-bit mode on: the same rule."""
    return {dtype: _cases(dtype) for dtype in DTYPES}


CASE_NAMES = [
    "cholesky.solve", "lu.solve", "lu.solve refine=False", "cholesky.logdet", "lu.logdet",
    "lu.slogdet sign", "grad cholesky.logdet", "grad lu.solve", "lineax SparseLU",
    "vmap cholesky.solve", "vmap lu.logdet", "cholesky.solve_factor", "cholesky.logdet_factor",
    "vmap cholesky.solve_factor", "lu.solve_factor", "lu.solve throw=False",
    "lu.solve throw=False ok", "lu.solve_with_info", "lu.solve_with_info steps",
    "cholesky.updown_solve", "cholesky.updown_solve logdet", "cholesky.factor_solve", "cholesky.selinv",
    "vmap cholesky.logdet",
]
#: Answers that JAX composes from handler answers in the values' precision
#: (a solve's gradient in Ax: -(A^-T g)[i] x[j]), not rounded just once.
COMPOSED = {"grad lu.solve"}
REAL_ONLY = {"grad cholesky.logdet", "grad lu.solve", "lineax SparseLU", "cholesky.updown_solve",
             "cholesky.updown_solve logdet", "cholesky.factor_solve", "cholesky.selinv"}
TABLE = [(dtype, name) for dtype in DTYPES for name in CASE_NAMES
         if not (dtype == "complex64" and name in REAL_ONLY)]


def _rounded(wide_answer: np.ndarray, name: str, dtype: str) -> np.ndarray:
    return wide_answer.astype(_expected_dtype(name, dtype))


@pytest.mark.parametrize("mode", ["x64 off", "x64 on"])
@pytest.mark.parametrize("dtype,name", TABLE)
def test_answer_is_the_double_answer_rounded_once(request, mode, dtype, name, wide):
    answers = request.getfixturevalue("x64_off")[f"{dtype}|{name}"] if mode == "x64 off" else \
        request.getfixturevalue("x64_on")[dtype][name]
    assert answers.dtype == np.dtype(_expected_dtype(name, dtype))
    if name == "lu.solve_with_info steps":
        assert answers == wide[dtype][name]  # the refinement is judged in double
        return
    if name in COMPOSED:
        # products of two answers in the values' precision, each rounded once
        np.testing.assert_allclose(answers, wide[dtype][name], rtol=4 * np.finfo(np.float32).eps)
        return
    np.testing.assert_array_equal(answers, _rounded(wide[dtype][name], name, dtype))


@pytest.mark.parametrize("dtype", DTYPES)
def test_answers_against_dense_numpy(dtype, x64_off):
    eps = np.finfo(np.float32).eps
    (Ai, Aj, Ax), (Li, Lj, Lx), b = _matrices(dtype)
    H = np.zeros((N, N), WIDE[dtype])
    H[Ai, Aj] = Ax
    H = H + np.triu(H, 1).conj().T
    G = np.zeros((N, N), WIDE[dtype])
    G[Li, Lj] = Lx
    b = b.astype(WIDE[dtype])
    got = {name: x64_off[f"{dtype}|{name}"] for name in CASE_NAMES if f"{dtype}|{name}" in x64_off}

    def backward_error(A, x):
        x = x.astype(WIDE[dtype])
        r = np.abs(b - A @ x).max()
        return r / (np.abs(A).sum(axis=1).max() * np.abs(x).max() + np.abs(b).max())

    # A solution rounded once has a backward error of the rounding alone.
    for name in ("cholesky.solve", "cholesky.solve_factor", "lu.solve throw=False"):
        assert backward_error(H if name.startswith("cholesky") else G, got[name]) <= eps, name
    assert backward_error(G, got["lu.solve"]) <= eps
    assert backward_error(G.T, got["lu.solve_factor"]) <= eps
    for k, s in enumerate((1, 2)):
        assert backward_error(s * H, got["vmap cholesky.solve"][k]) <= eps
    assert got["lu.solve throw=False ok"]
    # log-determinants rounded once
    np.testing.assert_allclose(got["cholesky.logdet"], np.linalg.slogdet(H)[1], rtol=eps)
    np.testing.assert_allclose(got["cholesky.logdet_factor"], np.linalg.slogdet(H)[1], rtol=eps)
    sign, logdet = np.linalg.slogdet(G)
    np.testing.assert_allclose(got["lu.logdet"], logdet, rtol=eps)
    np.testing.assert_allclose(got["vmap lu.logdet"], [logdet, logdet + N * np.log(2)], rtol=eps)
    np.testing.assert_allclose(got["lu.slogdet sign"], sign, rtol=2 * eps)
    if dtype == "float32":
        # d log det A / d Ax[e] = inv(A)[j, i] for each entry, counted twice
        # off the diagonal of the symmetric matrix (its upper entry stands
        # for both)
        inv = np.linalg.inv(H)
        weight = np.where(Ai < Aj, 2.0, 1.0)
        np.testing.assert_allclose(got["grad cholesky.logdet"], weight * inv[Aj, Ai], rtol=2 * eps, atol=1e-12)
        assert backward_error(G, got["lineax SparseLU"]) <= eps
        C = np.linspace(-1.0, 1.0, 2 * N).reshape(N, 2).astype(np.float32).astype(np.float64)
        assert backward_error(H + C @ C.T, got["cholesky.updown_solve"]) <= eps
        np.testing.assert_allclose(got["cholesky.selinv"], inv[Ai, Aj], rtol=eps, atol=1e-12)


def test_float32_factor_with_float64_right_hand_side():
    # 64-bit mode: a float64 right-hand side makes a float64 answer from the
    # float32 factor's int32[4] token (the same held factorization).
    (Ai, Aj, Ax), _, b = _matrices("float32")
    f = cholesky.factor(Ai, Aj, Ax, N)
    assert f.token.dtype == np.int32 and f.token.shape == (4,)
    x = cholesky.solve_factor(f, b.astype(np.float64))
    assert x.dtype == np.float64
    np.testing.assert_array_equal(x, cholesky.solve(Ai, Aj, Ax.astype(np.float64), b.astype(np.float64)))


def test_x64_off_refuses_host_indices_that_do_not_fit_int32():
    # Without 64-bit mode JAX would wrap int64 host data into int32; the
    # indices are checked before that, as in 64-bit mode.
    code = """
        import numpy as np
        from velmora import cholesky
        try:
            cholesky.solve(np.array([0, 1, 1]), np.array([0, 1, 2**40]), np.ones(3), np.ones(2))
        except TypeError as e:
            print("REFUSED", e)
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                       env=dict(os.environ, JAX_ENABLE_X64="0"), timeout=300)
    assert "REFUSED velmora: Aj does not fit in int32" in r.stdout, r.stderr


def test_every_handler_has_a_narrow_variant():
    double = {name for name in _ffi._registered if not name.endswith(_ffi.NARROW_SUFFIX)}
    assert set(_native.narrow_roles()) == double
    assert {name + _ffi.NARROW_SUFFIX for name in double} <= set(_ffi._registered)


@pytest.mark.parametrize("dtype", DTYPES)
def test_a_narrow_solve_compiles_to_one_custom_call_and_nothing_else(dtype):
    # The conversion happens inside the custom call: the compiled program
    # passes its parameters to the narrow handler as they are.
    (Ai, Aj, Ax), _, b = _matrices(dtype)
    hlo = jax.jit(cholesky.solve).lower(Ai, Aj, Ax, b).compile().as_text()
    opcodes = re.findall(r"^\s*(?:ROOT )?%\S+ = \S+ ([\w-]+)\(", hlo, re.M)
    assert sorted(set(opcodes)) == ["custom-call", "parameter"], opcodes
    assert re.search(r'custom_call_target="velmora_\w+_f32"', hlo)


def test_narrow_token_of_the_wrong_shape_is_refused():
    f = jax.ShapeDtypeStruct((2,), np.float32)
    with ffi_error("INVALID_ARGUMENT", "velmora: a factor token of int32 words has shape [..., 4] "
                                       "(argument 0 has another)"):
        raw("solve_factor_f32", f, np.zeros(3, np.int32), np.ones(2, np.float32), mode=0)


def test_a_failed_narrow_call_reports_the_double_handlers_error():
    # An empty token names no factor: the double handler's own refusal.
    with pytest.raises(Exception, match="velmora"):
        raw("logdet_factor_f32", jax.ShapeDtypeStruct((1,), np.float32), np.zeros(4, np.int32))


@pytest.mark.parametrize("call", [
    lambda Ai, Aj, Ax, C, b: cholesky.updown_solve(Ai, Aj, Ax, C, b)[0],
    lambda Ai, Aj, Ax, C, b: cholesky.factor_solve(Ai, Aj, Ax, [b, C[:, 0].astype(np.float64)], [[0], [0]], N)[0],
    lambda Ai, Aj, Ax, C, b: cholesky.solve(Ai, Aj, Ax, b),
    lambda Ai, Aj, Ax, C, b: lu.solve(Ai, Aj, Ax, b),
], ids=["updown_solve", "factor_solve", "cholesky.solve", "lu.solve"])
def test_mixed_precisions_are_solved_in_double(call):
    # 64-bit mode: float32 values with float64 ones promote to float64, as
    # in JAX; the answer is the double call's.
    (Ai, Aj, Ax), _, b = _matrices("float32")
    C = np.linspace(-1.0, 1.0, 2 * N).reshape(N, 2)
    x = call(Ai, Aj, Ax, C, b.astype(np.float64))
    assert x.dtype == np.float64
    np.testing.assert_array_equal(x, call(Ai, Aj, Ax.astype(np.float64), C, b.astype(np.float64)))


@pytest.mark.parametrize("solve", [cholesky.solve, lu.solve], ids=["cholesky", "lu"])
def test_float32_subnormals_are_values(solve):
    # 1e-40 is subnormal in float32 (normal in double): the conversion keeps
    # it, whatever flush-to-zero mode XLA's threads run in.
    tiny = np.float32(1e-40)
    assert 0 < tiny < np.finfo(np.float32).tiny
    one = np.array([0], np.int32)
    x = jax.jit(solve)(one, one, np.array([tiny]), np.array([tiny]))
    assert x.dtype == np.float32 and x[0] == 1.0
    x = jax.jit(solve)(one, one, np.array([np.float32(2.0)]), np.array([np.float32(2e-40)]))
    assert x[0] == tiny
