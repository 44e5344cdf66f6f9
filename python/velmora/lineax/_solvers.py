"""lineax solvers backed by velmora's sparse Cholesky (CHOLMOD) and LU (KLU)."""

from __future__ import annotations

from typing import Any

import equinox as eqx
import equinox.internal as eqxi
import jax
import jax.numpy as jnp
import lineax as lx
import numpy as np

from . import _factor
from ._operator import SparseOperator
from ._pattern import Pattern


def _flat_structure(operator: lx.AbstractLinearOperator) -> jax.ShapeDtypeStruct:
    """The one array the operator maps from and to (any shape, float64 or
    float32, n entries)."""
    ins, outs = operator.in_structure(), operator.out_structure()
    if not isinstance(ins, jax.ShapeDtypeStruct) or not isinstance(outs, jax.ShapeDtypeStruct):
        if isinstance(ins, jax.ShapeDtypeStruct) and isinstance(outs, tuple):
            # optimistix's damped Gauss-Newton step: y -> (J y, sqrt(lambda) y).
            raise ValueError(
                f"velmora's lineax solvers factorize square sparse matrices; this operator "
                f"maps one array {ins.shape} to a tuple of {len(outs)} arrays, a tall "
                f"least-squares system such as the damped step [J; sqrt(lambda) I] of "
                f"optimistix.LevenbergMarquardt (and optimistix.least_squares with it). "
                f"Keep LevenbergMarquardt's default linear_solver=lineax.QR(), or, for a "
                f"square sparse Jacobian, use velmora's solver with optimistix.Newton, "
                f"optimistix.Chord or optimistix.GaussNewton."
            )
        raise ValueError(
            f"velmora's lineax solvers take operators on a single array, not on a pytree of "
            f"arrays: this one maps {ins} to {outs}; ravel the problem into one array "
            f"(jax.flatten_util.ravel_pytree) or use a dense lineax solver"
        )
    if ins.shape != outs.shape or ins.dtype != outs.dtype:
        raise ValueError(
            f"velmora's lineax solvers need a square operator with equal input and output "
            f"structures, got {ins} and {outs}"
        )
    if ins.dtype not in (jnp.float64, jnp.float32):
        raise ValueError(f"velmora's lineax solvers need float64 or float32 operators, got {ins.dtype}")
    return ins


def sparse_values(operator: lx.AbstractLinearOperator, pattern: Pattern) -> jax.Array:
    """The entries at ``pattern`` of the matrix of ``operator`` ([nnz], of its dtype).

    A :class:`SparseOperator` on the same positions gives its values as they
    are. Any other operator (a Jacobian, a linearised function) is applied to
    one seed vector per column colour of the pattern, all in one vmapped
    product, and each entry is read from the product of its column's colour.
    This is exact, and it assumes what the caller promised: the matrix has no
    nonzero entry outside the pattern. Of duplicate positions the first
    receives the value and the others zero.
    """
    if isinstance(operator, SparseOperator) and operator.pattern == pattern:
        return operator.values
    struct = _flat_structure(operator)
    n = pattern.n
    if int(np.prod(struct.shape)) != n:
        raise ValueError(f"velmora: the operator has {int(np.prod(struct.shape))} entries, the pattern n = {n}")
    colors = pattern.colors
    k = int(colors.max()) + 1 if n else 0
    seeds = jnp.asarray(colors)[None, :] == jnp.arange(k, dtype=jnp.int32)[:, None]
    # The seeds are constants; without the barrier XLA folds their gathers
    # inside the product into constants of k * nnz entries at compile time.
    seeds = jax.lax.optimization_barrier(seeds.astype(struct.dtype))
    products = jax.vmap(lambda s: operator.mv(s.reshape(struct.shape)).reshape(n))(seeds)
    values = products[jnp.asarray(colors[pattern.cols]), jnp.asarray(pattern.rows)]
    first = pattern.first_of_position
    # A position listed twice holds its value once; the duplicate adds zero.
    return values if first.all() else jnp.where(jnp.asarray(first), values, 0.0)


class _SparseSolver(lx.AbstractLinearSolver):
    """What the Cholesky and LU solvers share: where the matrix comes from,
    and the raveling of the operator's array."""

    pattern: Pattern | None = eqx.field(static=True, default=None)

    def _matrix(self, operator: lx.AbstractLinearOperator) -> tuple[Pattern, jax.Array]:
        if isinstance(operator, SparseOperator):  # its own positions, whatever the solver's
            return operator.pattern, operator.values
        if self.pattern is None:
            raise ValueError(
                f"velmora: {type(self).__name__}() solves a velmora.lineax.SparseOperator; for "
                f"another operator ({type(operator).__name__}) pass its sparsity, "
                f"{type(self).__name__}(pattern=velmora.lineax.Pattern(rows, cols, n))"
            )
        if operator.in_size() != self.pattern.n or operator.out_size() != self.pattern.n:
            raise ValueError(
                f"velmora: the operator is {operator.out_size()} x {operator.in_size()}, "
                f"the pattern n = {self.pattern.n}"
            )
        return self.pattern, sparse_values(operator, self.pattern)

    @staticmethod
    def _solve(kind: str, held, vector, transpose: bool, negate: bool, reuse_pivots: bool = False):
        """(solution, lineax result, stats): a singular (or not positive
        definite) matrix gives ``RESULTS.singular`` and a NaN solution, which
        ``lx.linear_solve`` raises as its own error with ``throw=True`` and
        returns with ``throw=False``."""
        b = jnp.asarray(vector)
        x, ok = _factor.solve(kind, held, b.reshape(-1), transpose, reuse_pivots)
        x = x.reshape(b.shape)
        result = lx.RESULTS.where(ok, lx.RESULTS.successful, lx.RESULTS.singular)
        return (-x if negate else x), result, {}

    def assume_full_rank(self) -> bool:
        return True


class SparseLU(_SparseSolver):
    """Sparse LU (KLU) for square operators.

    ``init`` reads the matrix (its primal values: ``init`` may be called on
    differentiable operators, whose derivatives lineax takes through the
    operator and the solves); ``compute`` solves, factorizing at the first
    solve and finding that factorization in the engine's cache for the
    others and for the transpose (reverse-mode derivatives, ``operator.T``).
    A singular matrix gives ``lx.RESULTS.singular``:
    ``lx.linear_solve(..., throw=False)`` returns it (diffrax and optimistix
    then reject the step or report the failure), ``throw=True`` raises
    lineax's error.

    Args:
      pattern: the positions of the matrix's entries. A
        :class:`SparseOperator` brings its own and ignores this; for any other operator (a Jacobian built by
        optimistix or diffrax, say) the values are recovered from a few
        products with it, one per column colour of the pattern.
      reuse_pivots: as in :func:`velmora.lu.solve`: new values of the
        pattern reuse the pivot order of earlier ones (Newton's method, time
        stepping), which is faster and as accurate, but makes the last bits
        of an answer depend on the values solved before. Off by default.
    """

    reuse_pivots: bool = eqx.field(static=True, default=False, kw_only=True)

    def init(self, operator: lx.AbstractLinearOperator, options: dict[str, Any]):
        del options
        _flat_structure(operator)
        pattern, values = self._matrix(operator)
        return _factor.factor(_factor.LU, pattern, values), eqxi.Static(False)

    def compute(self, state, vector, options):
        del options
        held, transposed = state
        return self._solve(_factor.LU, held, vector, transposed.value, False, self.reuse_pivots)

    def transpose(self, state, options):
        held, transposed = state
        return (held, eqxi.Static(not transposed.value)), options

    def conj(self, state, options):  # real matrices
        return state, options


class SparseCholesky(_SparseSolver):
    """Sparse Cholesky (CHOLMOD) for positive or negative definite operators.

    The operator must be tagged ``lx.positive_semidefinite_tag`` or
    ``lx.negative_semidefinite_tag`` (a negative definite one is factorized
    as ``-A``). CHOLMOD reads the upper triangle of the entries, so the
    matrix must be symmetric, as the tag promises. ``init`` reads the matrix
    (its primal values); ``compute`` and the transpose (the matrix itself)
    solve, factorizing once. A matrix that is not positive (or negative)
    definite gives ``lx.RESULTS.singular``, as :class:`SparseLU` does for a
    singular one.

    Args:
      pattern: as for :class:`SparseLU`.
    """

    def init(self, operator: lx.AbstractLinearOperator, options: dict[str, Any]):
        del options
        negative = lx.is_negative_semidefinite(operator)
        if not (lx.is_positive_semidefinite(operator) or negative):
            raise ValueError(
                "velmora: SparseCholesky needs an operator tagged lx.positive_semidefinite_tag "
                "or lx.negative_semidefinite_tag; use SparseLU otherwise"
            )
        _flat_structure(operator)
        pattern, values = self._matrix(operator)
        held = _factor.factor(_factor.CHOLESKY, pattern, -values if negative else values)
        return held, eqxi.Static(negative)

    def compute(self, state, vector, options):
        del options
        held, negative = state
        return self._solve(_factor.CHOLESKY, held, vector, False, negative.value)

    def transpose(self, state, options):
        return state, options

    def conj(self, state, options):
        return state, options


class AutoSparseSolver(_SparseSolver):
    """:class:`SparseCholesky` for operators tagged positive or negative
    (semi)definite, :class:`SparseLU` for every other square operator.

    Args:
      pattern: as for :class:`SparseLU`.
    """

    def select_solver(self, operator: lx.AbstractLinearOperator) -> _SparseSolver:
        """The solver that :meth:`init` would use for ``operator``."""
        if lx.is_positive_semidefinite(operator) or lx.is_negative_semidefinite(operator):
            return SparseCholesky(self.pattern)
        return SparseLU(self.pattern)

    def init(self, operator, options):
        solver = self.select_solver(operator)
        return eqxi.Static(type(solver) is SparseCholesky), solver.init(operator, options)

    def _inner(self, state) -> _SparseSolver:
        chol, inner = state
        return (SparseCholesky if chol.value else SparseLU)(self.pattern), inner

    def compute(self, state, vector, options):
        solver, inner = self._inner(state)
        return solver.compute(inner, vector, options)

    def transpose(self, state, options):
        solver, inner = self._inner(state)
        inner, options = solver.transpose(inner, options)
        return (state[0], inner), options

    def conj(self, state, options):
        return state, options
