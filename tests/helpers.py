"""Helpers shared by the test files: one backward-error check, one raw
custom call, exact failure messages, and a count of custom calls."""

from __future__ import annotations

import contextlib
import re

import jax
import numpy as np
import pytest
from jax.errors import JaxRuntimeError

from velmora import _ffi

EPS = np.finfo(np.float64).eps
#: A backward stable solve in float64 stays well below this on every test
#: matrix, whatever its condition.
BACKWARD_TOL = 1e3 * EPS


def backward_error(A, x, b) -> float:
    """max over columns of ||b - A x|| / (||A|| ||x|| + ||b||), infinity
    norms; ``A`` dense or scipy.sparse, x and b of shape (n,) or (n, k)."""
    n = A.shape[0]
    x2, b2 = np.asarray(x).reshape(n, -1), np.asarray(b).reshape(n, -1)
    if b2.size == 0:
        return 0.0
    r = np.abs(b2 - np.asarray(A @ x2)).max(axis=0)
    norm_a = float(np.asarray(abs(A).sum(axis=1)).max(initial=0.0))
    scale = norm_a * np.abs(x2).max(axis=0) + np.abs(b2).max(axis=0)
    return float(np.max(np.where(scale > 0, r / np.where(scale > 0, scale, 1.0), r)))


def assert_solves(A, x, b) -> None:
    """x solves A x = b to working precision (backward error, not forward)."""
    assert np.shape(x) == np.shape(b)
    error = backward_error(A, x, b)
    assert error < BACKWARD_TOL, f"backward error {error:.2e}"


def _attribute(value):
    if isinstance(value, bool) or not isinstance(value, (int, list, tuple)):
        return value  # already typed (np.int32, np.int64, arrays ...)
    if isinstance(value, int):
        return np.int64(value)
    return np.asarray(value, dtype=np.int64)


def raw(handler: str, results, *operands, has_side_effect: bool = True, **attributes):
    """One jitted custom call of ``handler`` with exactly these operands,
    results and attributes (Python ints go as int64), waited for.

    Marked as having a side effect by default so that XLA runs it even when
    every result is empty (it drops such calls otherwise). The velmora
    wrappers are bypassed, so malformed calls reach the handler unchanged.
    """
    attrs = {k: _attribute(v) for k, v in attributes.items()}
    call = jax.ffi.ffi_call(_ffi.target_name(handler), results, has_side_effect=has_side_effect)
    return jax.block_until_ready(jax.jit(lambda *ops: call(*ops, **attrs))(*operands))


@contextlib.contextmanager
def ffi_error(kind: str, message):
    """The custom call fails with exactly this error code and message (a
    compiled pattern must match the whole message)."""
    with pytest.raises(JaxRuntimeError) as info:
        yield
    text = str(info.value)
    if isinstance(message, re.Pattern):
        assert text.startswith(f"{kind}: ") and message.fullmatch(text[len(kind) + 2:]), text
    else:
        assert text == f"{kind}: {message}"


@contextlib.contextmanager
def ffi_error_prefix(kind: str, prefix: str):
    with pytest.raises(JaxRuntimeError) as info:
        yield
    assert str(info.value).startswith(f"{kind}: {prefix}"), str(info.value)


@contextlib.contextmanager
def decoding_error():
    """Refused by the binding before the body runs: the text is the XLA FFI
    headers', never one of the bodies' "velmora: ..." messages."""
    with pytest.raises(JaxRuntimeError) as info:
        yield
    text = str(info.value)
    assert text.startswith("INVALID_ARGUMENT: "), text
    assert "velmora" not in text


def custom_calls(fn, *args, **kwargs) -> list[str]:
    """The custom-call targets in the lowered program of ``jax.jit(fn)``."""
    return re.findall(r"custom_call @(\w+)", jax.jit(fn, **kwargs).lower(*args).as_text())


# --- value types ----------------------------------------------------------------
#
# Every feature is tested in each value type of this list: a test table takes
# its dtype column from VALUE_DTYPES and its tolerances from the dtype
# (``tolerance``), so that another value type is one more line here.

VALUE_DTYPES = [
    pytest.param(np.dtype(np.float64), id="float64"),
    pytest.param(np.dtype(np.complex128), id="complex128"),
]


def is_complex(dtype) -> bool:
    return np.dtype(dtype).kind == "c"


def tolerance(dtype, ulps: float) -> float:
    """``ulps`` units of roundoff of ``dtype`` (of its real part when complex)."""
    return float(ulps * np.finfo(dtype).eps)


def transposes(dtype) -> list[str]:
    """The distinct solve kinds of a matrix of ``dtype``: the conjugate
    transpose is the transpose for real values."""
    return ["N", "T", "H"] if is_complex(dtype) else ["N", "T"]


def with_transposes() -> list:
    """(dtype, trans) rows: every dtype with each of its solve kinds."""
    return [
        pytest.param(p.values[0], trans, id=f"{p.id}-{trans}")
        for p in VALUE_DTYPES
        for trans in transposes(p.values[0])
    ]


def op(M, trans: str):
    """op(M) of a solve kind: M, its transpose or its conjugate transpose."""
    return {"N": M, "T": M.T, "H": M.conj().T}[trans]


def random_values(dtype, *shape, seed: int = 0) -> np.ndarray:
    """Standard normal values of ``dtype`` (real and imaginary parts both
    drawn when complex)."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape)
    if is_complex(dtype):
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


def positive_definite(A, dtype):
    """The symmetric (real) or Hermitian (complex) positive definite test
    matrix of ``dtype`` made from the SPD matrix ``A``, with A's eigenvalues."""
    import matrices

    return matrices.hermitian_of(A) if is_complex(dtype) else A.astype(dtype)


def general(A, dtype):
    """The unsymmetric test matrix of ``dtype`` made from the real matrix ``A``
    (its complex frequency-domain form when complex)."""
    import matrices

    return matrices.complex_shift(A) if is_complex(dtype) else A.astype(dtype)


def hermitian_dense(Ai, Aj, Ax, n) -> np.ndarray:
    """The dense matrix the Cholesky engine reads from coordinates: the upper
    triangle, duplicates summed, mirrored as its (conjugate) transpose; the
    diagonal counts by its real part."""
    M = np.zeros((n, n), np.result_type(Ax, np.float64))
    keep = Ai <= Aj
    np.add.at(M, (Ai[keep], Aj[keep]), Ax[keep])
    upper = np.triu(M, 1)
    return upper + upper.conj().T + np.diag(M.diagonal().real)


#: The order of the small matrices below.
SMALL_N = 7


def small_general(dtype):
    """A sparse, diagonally dominant, unsymmetric 7 x 7 matrix of ``dtype``."""
    import scipy.sparse as sp

    A = sp.random(SMALL_N, SMALL_N, density=0.4, random_state=3) + 4 * sp.eye(SMALL_N)
    if is_complex(dtype):
        A = A + 1j * sp.random(SMALL_N, SMALL_N, density=0.4, random_state=4)
    return sp.csc_matrix(A, dtype=dtype)


def small_positive_definite(dtype):
    """A 7 x 7 symmetric (real) or Hermitian (complex) positive definite
    matrix of ``dtype``, with an exactly real diagonal."""
    import scipy.sparse as sp

    A = small_general(dtype)
    H = sp.csc_matrix((A @ A.conj().T + sp.eye(SMALL_N)).toarray(), dtype=dtype)
    return sp.csc_matrix(H - sp.diags(1j * H.diagonal().imag)) if is_complex(dtype) else H


def small_upper(A):
    """(Ai, Aj, Ax) of the upper triangle of ``A``."""
    import scipy.sparse as sp

    U = sp.coo_matrix(sp.triu(A))
    return U.row.astype(np.int32), U.col.astype(np.int32), U.data


def small_coo(A):
    """(Ai, Aj, Ax) of every stored entry of ``A``."""
    import scipy.sparse as sp

    C = sp.coo_matrix(A)
    return C.row.astype(np.int32), C.col.astype(np.int32), C.data
