"""velmora as the sparse back end of lineax (and so of optimistix and diffrax).

* :class:`SparseOperator` — a sparse matrix (coordinates, scipy.sparse or
  BCOO) as a lineax linear operator: ``mv``, ``transpose``, ``as_matrix``,
  lineax's tags, values that jit, vmap and differentiate.
* :class:`SparseLU`, :class:`SparseCholesky`, :class:`AutoSparseSolver` —
  lineax solvers (KLU or CHOLMOD) whose state is the matrix (its primal
  values, no factor token), which solve in ``compute`` with one
  factorization found again in the engine's cache for every solve and the
  transpose, so ``lineax.linear_solve(op, b, solver)`` has lineax's own
  derivatives and vmap behaviour, ``init`` may be called on differentiable
  operators, and a singular (or not positive definite) matrix is
  ``lineax.RESULTS.singular``, not an exception. Given a :class:`Pattern`, they also solve with operators
  lineax and its users build themselves (``JacobianLinearOperator``,
  ``FunctionLinearOperator``), recovering the sparse matrix from a few
  products with it.

This module needs lineax and equinox (``pip install velmora[lineax]``);
``import velmora`` does not import it.
"""

from ._operator import SparseOperator
from ._pattern import Pattern, color_columns
from ._solvers import AutoSparseSolver, SparseCholesky, SparseLU, sparse_values

__all__ = [
    "SparseOperator",
    "Pattern",
    "SparseLU",
    "SparseCholesky",
    "AutoSparseSolver",
    "sparse_values",
    "color_columns",
]
