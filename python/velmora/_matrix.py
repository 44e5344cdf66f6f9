"""Accepting a matrix as coordinates, a ``scipy.sparse`` matrix or a BCOO."""

from __future__ import annotations

from typing import Any, Sequence

import jax.numpy as jnp
import numpy as np


def is_sparse_matrix(x: Any) -> bool:
    """True for scipy.sparse matrices/arrays and jax.experimental.sparse.BCOO."""
    if _is_bcoo(x):
        return True
    return hasattr(x, "tocoo") and hasattr(x, "shape") and hasattr(x, "nnz")


def _is_bcoo(x: Any) -> bool:
    try:
        from jax.experimental import sparse
    except ImportError:  # pragma: no cover
        return False
    return isinstance(x, sparse.BCOO)


def coordinates(A: Any) -> tuple[Any, Any, Any, int]:
    """(Ai, Aj, Ax, n) of a square sparse matrix.

    A scipy matrix is converted once, on the host, to constants. A BCOO keeps
    its (possibly traced) data, so gradients flow to ``A.data``.
    """
    if A.shape[0] != A.shape[1] or len(A.shape) != 2:
        raise ValueError(f"velmora: the matrix must be square and 2-D, got shape {A.shape}")
    n = int(A.shape[0])
    if _is_bcoo(A):
        if A.n_batch or A.n_dense:
            raise ValueError("velmora: BCOO matrices with batch or dense dimensions are not supported")
        return A.indices[:, 0], A.indices[:, 1], A.data, n
    coo = A.tocoo()
    return (
        np.asarray(coo.row, dtype=np.int64),
        np.asarray(coo.col, dtype=np.int64),
        np.asarray(coo.data, dtype=np.float64),
        n,
    )


def split_args(args: Sequence[Any], rest: int, fn: str) -> tuple[Any, Any, Any, int | None, list]:
    """Split ``(Ai, Aj, Ax, *rest)`` or ``(A, *rest)`` into coordinates and the rest.

    Returns ``n`` from the matrix when one was given, else None. Trailing
    ``None`` arguments (the unused slots of the matrix form) are dropped.
    """
    args = list(args)
    while args and args[-1] is None:
        args.pop()
    if args and is_sparse_matrix(args[0]):
        if len(args) != 1 + rest:
            raise TypeError(f"velmora: {fn} takes a sparse matrix and {rest} more argument(s)")
        Ai, Aj, Ax, n = coordinates(args[0])
        return Ai, Aj, Ax, n, list(args[1:])
    if len(args) != 3 + rest:
        raise TypeError(f"velmora: {fn} takes (Ai, Aj, Ax) and {rest} more argument(s), or a sparse matrix")
    return args[0], args[1], args[2], None, list(args[3:])


def upper_triangle(A: Any) -> tuple[Any, Any, Any, int]:
    """Coordinates ``(Ai, Aj, Ax, n)`` of the upper triangle of a symmetric matrix.

    Accepts a dense array, a ``scipy.sparse`` matrix or a BCOO (converted on
    the host). Entries below the diagonal are dropped, so the result is
    exactly what the Cholesky functions read.
    """
    if is_sparse_matrix(A):
        rows, cols, vals, n = coordinates(A)
        rows, cols, vals = np.asarray(rows), np.asarray(cols), np.asarray(vals)
    else:
        dense = np.asarray(A)
        if dense.ndim != 2 or dense.shape[0] != dense.shape[1]:
            raise ValueError(f"velmora: the matrix must be square and 2-D, got shape {dense.shape}")
        rows, cols = np.nonzero(dense)
        vals = dense[rows, cols]
        n = dense.shape[0]
    keep = rows <= cols
    return (
        jnp.asarray(rows[keep].astype(np.int32)),
        jnp.asarray(cols[keep].astype(np.int32)),
        jnp.asarray(vals[keep].astype(np.float64)),
        int(n),
    )
