"""A sparse matrix as a lineax linear operator."""

from __future__ import annotations

from typing import Any, Iterable

import equinox as eqx
import jax
import jax.numpy as jnp
import lineax as lx
import numpy as np

from .. import _args, _ffi
from .._matrix import coordinates, is_sparse_matrix
from ._pattern import Pattern, _concrete


def _tags(tags: object | Iterable[object]) -> frozenset:
    if isinstance(tags, (str, bytes)) or not isinstance(tags, Iterable):
        return frozenset([tags])
    return frozenset(tags)


class SparseOperator(lx.AbstractLinearOperator):
    """The square matrix ``A[rows[e], cols[e]] += values[e]`` as a lineax operator.

    Build it as ``SparseOperator(rows, cols, values, n, tags=...)``, as
    ``SparseOperator(A, tags=...)`` with a ``scipy.sparse`` matrix or a BCOO,
    or as ``SparseOperator(values, pattern=p, tags=...)`` with a
    :class:`Pattern`. Every entry is read and duplicates add up, as in
    :mod:`velmora.lu`; a symmetric matrix is given by both triangles.

    The values (float64[nnz], or float32[nnz]: solved in double, answers in
    float32) are the operator's only leaf: they may be traced,
    differentiated and batched under ``jax.vmap`` (a batched operator has
    values [batch, nnz] inside the map). The positions are static
    and must be concrete when the operator is built.

    ``tags`` are lineax's (``lx.symmetric_tag``, ``lx.positive_semidefinite_tag``,
    ...): unchecked promises about the values, as for every lineax operator.
    Structure that the positions alone show (diagonal, triangular,
    tridiagonal) is reported without a tag.
    """

    values: jax.Array
    pattern: Pattern = eqx.field(static=True)
    tags: frozenset = eqx.field(static=True)

    def __init__(
        self,
        rows: Any,
        cols: Any = None,
        values: Any = None,
        n: int | None = None,
        *,
        pattern: Pattern | None = None,
        tags: object | Iterable[object] = (),
    ):
        if pattern is not None:
            if cols is not None or values is not None or n is not None:
                raise TypeError("velmora: SparseOperator(values, pattern=...) takes no coordinates")
            values = rows
        elif is_sparse_matrix(rows):
            if cols is not None or values is not None or n is not None:
                raise TypeError("velmora: SparseOperator(A) takes a sparse matrix and nothing else")
            r, c, values, n = coordinates(rows)
            pattern = Pattern(_concrete(r, "the BCOO's indices"), _concrete(c, "the BCOO's indices"), n)
        else:
            if cols is None or values is None or n is None:
                raise TypeError(
                    "velmora: SparseOperator takes (rows, cols, values, n), a sparse matrix, "
                    "or (values, pattern=...)"
                )
            pattern = Pattern(_concrete(rows, "rows"), _concrete(cols, "cols"), n)
        # Real values of their own precision: float32 stays float32.
        values = _ffi.as_values(values, "values", _args.real_of(_args.value_dtype(values, "values")))
        if values.shape != (pattern.nnz,):
            raise ValueError(
                f"velmora: values must have shape ({pattern.nnz},) to match the pattern, got {values.shape}"
            )
        self.values = values
        self.pattern = pattern
        self.tags = _tags(tags)

    # -- lineax's interface

    def mv(self, vector):
        v = jnp.asarray(vector)
        if v.shape != (self.pattern.n,):
            raise ValueError(f"velmora: SparseOperator.mv needs a vector of shape ({self.pattern.n},), got {v.shape}")
        rows, cols = jnp.asarray(self.pattern.rows), jnp.asarray(self.pattern.cols)
        return jnp.zeros(self.pattern.n, self.values.dtype).at[rows].add(self.values * v[cols])

    def as_matrix(self):
        """The dense float64[n, n] matrix (for small operators and tests)."""
        n = self.pattern.n
        rows, cols = jnp.asarray(self.pattern.rows), jnp.asarray(self.pattern.cols)
        return jnp.zeros((n, n), self.values.dtype).at[rows, cols].add(self.values)

    def transpose(self):
        if lx.is_symmetric(self):
            return self
        return SparseOperator(self.values, pattern=self.pattern.transpose(), tags=lx.transpose_tags(self.tags))

    def in_structure(self):
        return jax.ShapeDtypeStruct((self.pattern.n,), self.values.dtype)

    def out_structure(self):
        return self.in_structure()


def diagonal_values(op: SparseOperator) -> jax.Array:
    """float64[n]: the diagonal, duplicates summed."""
    p = op.pattern
    on = np.flatnonzero(p.rows == p.cols)
    return jnp.zeros(p.n, op.values.dtype).at[jnp.asarray(p.rows[on])].add(op.values[on])


def _band(op: SparseOperator, offset: int) -> jax.Array:
    p = op.pattern
    hit = np.flatnonzero(p.cols.astype(np.int64) - p.rows == offset)
    at = np.minimum(p.rows, p.cols)[hit]
    return jnp.zeros(p.n - 1, op.values.dtype).at[jnp.asarray(at)].add(op.values[hit])


def _has(op: SparseOperator, tag: object, shape: str | None = None) -> bool:
    return tag in op.tags or (shape is not None and shape in op.pattern.structure)


# lineax asks these questions through single dispatch; the answers follow
# its own operators: a tag, or what the positions show.
lx.linearise.register(SparseOperator)(lambda op: op)
lx.materialise.register(SparseOperator)(lambda op: op)
lx.conj.register(SparseOperator)(lambda op: op)  # real values
lx.diagonal.register(SparseOperator)(diagonal_values)
lx.tridiagonal.register(SparseOperator)(lambda op: (diagonal_values(op), _band(op, -1), _band(op, 1)))
lx.is_diagonal.register(SparseOperator)(lambda op: _has(op, lx.diagonal_tag, "diagonal"))
lx.is_tridiagonal.register(SparseOperator)(
    lambda op: _has(op, lx.tridiagonal_tag, "tridiagonal") or lx.is_diagonal(op)
)
lx.is_lower_triangular.register(SparseOperator)(lambda op: _has(op, lx.lower_triangular_tag, "lower"))
lx.is_upper_triangular.register(SparseOperator)(lambda op: _has(op, lx.upper_triangular_tag, "upper"))
lx.has_unit_diagonal.register(SparseOperator)(lambda op: _has(op, lx.unit_diagonal_tag))
lx.is_positive_semidefinite.register(SparseOperator)(lambda op: _has(op, lx.positive_semidefinite_tag))
lx.is_negative_semidefinite.register(SparseOperator)(lambda op: _has(op, lx.negative_semidefinite_tag))
lx.is_symmetric.register(SparseOperator)(
    lambda op: any(
        _has(op, t) for t in (lx.symmetric_tag, lx.positive_semidefinite_tag, lx.negative_semidefinite_tag)
    )
    or lx.is_diagonal(op)
)
