"""The one place where the lineax solvers touch velmora's factorizations.

A solver's state holds whatever :func:`factor` returns and hands it back to
:func:`solve`; nothing else in the adapter looks inside it. Today that is
a :class:`velmora.Factor` from ``velmora.cholesky.factor`` / ``velmora.lu.factor``
(a pytree whose leaf is the token).
"""

from __future__ import annotations

import jax
import jax.numpy as jnp

from .. import cholesky, lu
from ._pattern import Pattern

CHOLESKY = "cholesky"
LU = "lu"


def factor(kind: str, pattern: Pattern, values: jax.Array):
    """Factorize the matrix ``pattern`` + ``values`` (float64[nnz]) once.

    Cholesky reads the upper triangle of the entries (a symmetric matrix
    given by both triangles is the matrix meant); LU reads every entry.
    """
    rows, cols = jnp.asarray(pattern.rows), jnp.asarray(pattern.cols)
    engine = cholesky if kind == CHOLESKY else lu
    return engine.factor(rows, cols, values, pattern.n)


def solve(kind: str, held, b: jax.Array, transpose: bool) -> jax.Array:
    """``A^-1 b`` (or ``A^-T b``) with a factorization from :func:`factor`;
    ``b`` float64[n] or float64[n, k]."""
    if kind == CHOLESKY:  # symmetric: the transpose is the matrix itself
        return cholesky.solve_factor(held, b)
    return lu.solve_factor(held, b, trans=transpose)
