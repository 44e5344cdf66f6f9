"""The one place where the lineax solvers touch velmora's engines.

A solver's state holds whatever :func:`factor` returns and hands it back to
:func:`solve`; nothing else in the adapter looks inside it. It is the matrix
itself: its positions (static) and the primal values of its entries
(``lax.stop_gradient``), not a factor token. The factorization lives in the
engines' own caches, which :func:`solve` finds by the values: LU keeps the
numeric factorizations of each pattern's most recent value vectors
(``velmora.set_lu_cache_size``), Cholesky the factorization of each
pattern's last values, so the solves of one ``init`` factorize once. A state
therefore holds no memory of its own: a long optimistix or diffrax run,
which makes a state per step, leaves nothing behind, and a state JAX frees is
simply gone.

Derivatives are lineax's: ``init`` is called on differentiable operators
(``jax.grad`` through ``lx.linear_solve``, ``optimistix.Chord``) and holds the
primal values only; lineax differentiates through the operator and the
solves, as with its own solvers.

Failures do not raise here: :func:`solve` uses the engines' non-raising forms
(``throw=False``) and reports a singular (LU) or not positive definite
(Cholesky) matrix as ``ok = False`` with a NaN answer, which the solvers turn
into ``lx.RESULTS.singular``.
"""

from __future__ import annotations

import equinox as eqx
import jax
import jax.numpy as jnp

from .. import cholesky, lu
from ._pattern import Pattern

CHOLESKY = "cholesky"
LU = "lu"


class Matrix(eqx.Module):
    """A sparse matrix as a solver state: static positions, primal values."""

    pattern: Pattern = eqx.field(static=True)
    values: jax.Array


def factor(kind: str, pattern: Pattern, values: jax.Array) -> Matrix:
    """The state for the matrix ``pattern`` + ``values`` (float64[nnz]).

    Cholesky reads the upper triangle of the entries (a symmetric matrix
    given by both triangles is the matrix meant); LU reads every entry.
    """
    del kind
    return Matrix(pattern, jax.lax.stop_gradient(values))


def solve(kind: str, held: Matrix, b: jax.Array, transpose: bool,
          reuse_pivots: bool = False) -> tuple[jax.Array, jax.Array]:
    """``(A^-1 b, ok)`` (or ``A^-T b``) for a state from :func:`factor`;
    ``b`` float64[n] or float64[n, k]; ``ok`` False (and the answer NaN)
    when the matrix is singular or, for Cholesky, not positive definite.
    ``reuse_pivots`` is :func:`velmora.lu.solve`'s."""
    rows, cols = jnp.asarray(held.pattern.rows), jnp.asarray(held.pattern.cols)
    if kind == CHOLESKY:  # symmetric: the transpose is the matrix itself
        return cholesky.solve(rows, cols, held.values, b, throw=False)
    return lu.solve(rows, cols, held.values, b, trans=transpose, reuse_pivots=reuse_pivots, throw=False)
