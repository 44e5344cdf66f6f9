"""Shared pieces of the Cholesky tests: SPD test matrices as coordinates,
dense oracles with condition-scaled tolerances; the raw custom calls and the
backward-error check come from helpers.py."""

from __future__ import annotations

import contextlib
import functools
from dataclasses import dataclass

import jax
import numpy as np
import pytest
from jax.errors import JaxRuntimeError

import velmora
from helpers import (  # noqa: F401 (shared names)
    EPS,
    assert_solves,
    decoding_error,
    ffi_error,
    ffi_error_prefix,
    is_complex,
    positive_definite,
    random_values,
    raw,
)
from matrices import INDEFINITE, SPD, coo, load
from velmora import _ffi

INVALID = "INVALID_ARGUMENT"
INTERNAL = "INTERNAL"
NOT_PD = "velmora: matrix is not positive definite"

# The three storage variants of bcsstk01 assemble to one matrix; one of them
# is enough where a test is expensive.
DISTINCT_SPD = [name for name in SPD if name not in ("bcsstk01", "k01up")]


@dataclass(frozen=True)
class Case:
    name: str
    dense: np.ndarray
    Ai: np.ndarray  # both triangles, CSC order
    Aj: np.ndarray
    Ax: np.ndarray
    n: int
    cond: float

    @property
    def nnz(self) -> int:
        return self.Ai.size

    def rhs(self, *extra: int, seed: int = 0) -> np.ndarray:
        return random_values(self.Ax.dtype, self.n, *extra, seed=seed)


@functools.lru_cache(maxsize=None)
def case(name: str, dtype=np.dtype(np.float64)) -> Case:
    """The matrix ``name`` as a Case of ``dtype``: itself when real, a
    Hermitian positive definite matrix with its eigenvalues when complex."""
    A = positive_definite(load(name), dtype)
    Ai, Aj, Ax, n = coo(A)
    dense = A.toarray()
    eigenvalues = np.linalg.eigvalsh(dense)  # symmetric: cheaper than an SVD
    cond = float(np.abs(eigenvalues).max() / np.abs(eigenvalues).min())
    return Case(name, dense, Ai, Aj, Ax, n, cond)


def small(Ai, Aj, Ax):
    """int32/float64 coordinate arrays from Python lists."""
    return np.asarray(Ai, np.int32), np.asarray(Aj, np.int32), np.asarray(Ax, np.float64)


# [[4, 2], [2, 3]] by its upper triangle; inverse [[3, -2], [-2, 4]] / 8.
TWO_BY_TWO = small([0, 0, 1], [0, 1, 1], [4.0, 2.0, 3.0])


def indefinite() -> Case:
    return case(INDEFINITE[0])


# --- oracles -----------------------------------------------------------------


def assert_close_to(x, reference, cond: float, factor: float = 1e3) -> None:
    """Forward comparison with a tolerance that grows with the condition."""
    x, reference = np.asarray(x), np.asarray(reference)
    assert x.shape == reference.shape
    tol = factor * EPS * max(cond, 1.0) * max(np.abs(reference).max(initial=0.0), 1e-300)
    np.testing.assert_allclose(x, reference, rtol=0, atol=tol)


def assert_logdet(value, A: np.ndarray, cond: float) -> None:
    sign, reference = np.linalg.slogdet(A)
    assert np.isclose(sign, 1.0)
    n = A.shape[0]
    assert float(value) == pytest.approx(reference, rel=1e-12, abs=n * cond * EPS)


f64 = _ffi.f64
i64 = _ffi.i64


def handler(name: str, dtype) -> str:
    """The Cholesky handler ``name`` for values of ``dtype``."""
    return "complex_chol_" + name if is_complex(dtype) else name


def values_result(shape, dtype):
    """A result of the values' type: x of a solve."""
    return jax.ShapeDtypeStruct(tuple(shape), dtype)


@contextlib.contextmanager
def engine_unchanged():
    """Neither a pattern nor a factorization is added inside the block."""
    before = velmora.cache_size(), velmora.factorization_count()
    yield
    assert (velmora.cache_size(), velmora.factorization_count()) == before


@contextlib.contextmanager
def counts_change(patterns: int, factorizations: int):
    size, count = velmora.cache_size(), velmora.factorization_count()
    yield
    assert velmora.cache_size() - size == patterns
    assert velmora.factorization_count() - count == factorizations


@pytest.fixture(params=[0, 2], ids=["simplicial", "supernodal"])
def factor_kind(request):
    """Empty caches and the given CHOLMOD factor kind for new analyses."""
    velmora.clear_cache()
    velmora.set_supernodal(request.param)
    yield request.param
    velmora.clear_cache()
    velmora.set_supernodal(1)
