"""Accepting a matrix as coordinates, a ``scipy.sparse`` matrix (COO, CSR,
CSC, ...) or a ``jax.experimental.sparse`` BCOO or BCSR."""

from __future__ import annotations

from typing import Any

import jax
import jax.numpy as jnp
import numpy as np


def _jax_sparse():
    try:
        from jax.experimental import sparse
    except ImportError:  # pragma: no cover
        return None
    return sparse


def _is_jax_sparse(x: Any) -> bool:
    sparse = _jax_sparse()
    return sparse is not None and isinstance(x, (sparse.BCOO, sparse.BCSR))


def _is_scipy_sparse(x: Any) -> bool:
    return hasattr(x, "tocoo") and hasattr(x, "shape") and hasattr(x, "nnz") and not _is_jax_sparse(x)


def is_sparse_matrix(x: Any) -> bool:
    """True for scipy.sparse matrices/arrays and BCOO/BCSR."""
    return _is_jax_sparse(x) or _is_scipy_sparse(x)


def densify(x: Any) -> Any:
    """A sparse right-hand side as a dense array; anything else unchanged."""
    if _is_jax_sparse(x):
        return x.todense()
    if _is_scipy_sparse(x):
        return x.toarray()
    return x


def is_traced(x: Any) -> bool:
    return isinstance(x, jax.core.Tracer)


def coordinates(A: Any, prefix: str = "velmora") -> tuple[Any, Any, Any, int]:
    """(Ai, Aj, Ax, n) of a square sparse matrix, values in their own dtype.

    A scipy matrix is converted once, on the host, to constants. A BCOO or
    BCSR keeps its (possibly traced) data, so gradients flow to ``A.data``.
    Entries with an index outside the matrix are BCOO's padding (what
    ``fromdense(..., nse=k)`` and ``sum_duplicates(nse=k)`` add): they are
    dropped on the host, or, traced, turned into zeros added at (0, 0), which
    leaves the matrix unchanged and gives the padding a zero derivative.
    """
    shape = tuple(A.shape)
    if len(shape) != 2 or shape[0] != shape[1]:
        raise ValueError(f"{prefix}: the matrix must be square and 2-D, got shape {shape}")
    n = int(shape[0])
    if _is_jax_sparse(A):
        sparse = _jax_sparse()
        if isinstance(A, sparse.BCSR):
            A = A.to_bcoo()
        if A.n_batch or A.n_dense:
            raise ValueError(f"{prefix}: BCOO matrices with batch or dense dimensions are not supported")
        rows, cols, data = A.indices[:, 0], A.indices[:, 1], A.data
        if n == 0:
            return rows[:0], cols[:0], data[:0], 0
        if not any(map(is_traced, (rows, cols))):
            keep = np.asarray((rows < n) & (cols < n))
            if not keep.all():
                idx = np.nonzero(keep)[0]
                rows, cols, data = rows[idx], cols[idx], data[idx]
            return rows, cols, data, n
        pad = (rows >= n) | (cols >= n)
        return (
            jnp.where(pad, 0, rows),
            jnp.where(pad, 0, cols),
            jnp.where(pad, jnp.zeros((), data.dtype), data),
            n,
        )
    coo = A.tocoo()
    return np.asarray(coo.row, dtype=np.int64), np.asarray(coo.col, dtype=np.int64), np.asarray(coo.data), n


def check_symmetric_or_upper(rows: Any, cols: Any, vals: Any, n: int) -> None:
    """Refuse a host matrix that is neither symmetric (Hermitian, for complex
    values; up to rounding) nor upper triangular: the Cholesky functions read
    only its upper triangle, so a lower triangle or an unsymmetric matrix
    would be solved as another matrix. The diagonal is not compared: its
    imaginary part is ignored, as LAPACK's zpotrf ignores it."""
    rows, cols, vals = (np.asarray(a).reshape(-1) for a in (rows, cols, vals))
    if not (rows > cols).any():
        return
    # Sum duplicates, then compare every entry with its mirror.
    key = rows.astype(np.int64) * n + cols
    keys, inverse = np.unique(key, return_inverse=True)
    summed = np.zeros(keys.size, dtype=vals.dtype)
    np.add.at(summed, inverse, vals)
    r, c = keys // n, keys % n
    mirror_key = c * n + r
    pos = np.clip(np.searchsorted(keys, mirror_key), 0, max(keys.size - 1, 0))
    partner = np.where((keys[pos] == mirror_key) & (r != c), summed[pos], 0.0)
    off = np.where(r != c, summed, 0.0)
    tol = 1e3 * np.finfo(np.float64).eps * np.abs(summed).max(initial=0.0)

    def mirrors(m):
        return np.abs(off - m).max(initial=0.0) <= tol

    # Hermitian for complex values: an entry mirrors the conjugate of its partner.
    if mirrors(np.conj(partner)):
        return
    hermitian = np.iscomplexobj(summed)
    kind = "Hermitian" if hermitian else "symmetric"
    if not (rows < cols).any():
        what = "only a lower triangle"
    elif hermitian and mirrors(partner):
        what = "complex symmetric (A.T == A), not Hermitian (A^H == A)"
    else:
        what = f"not {kind}" if hermitian else "an unsymmetric matrix"
    raise ValueError(
        f"velmora: the Cholesky functions read the upper triangle of a {kind} matrix, "
        f"and this matrix is {what}. Pass a {kind} matrix or its upper triangle "
        f"(velmora.cholesky.upper_triangle(A) of the full {kind} matrix)."
    )


def upper_triangle(A: Any) -> tuple[Any, Any, Any, int]:
    """Coordinates ``(Ai, Aj, Ax, n)`` of the upper triangle of a symmetric matrix.

    Accepts a dense array, a ``scipy.sparse`` matrix or a BCOO/BCSR (converted
    on the host). Entries below the diagonal are dropped, so the result is
    exactly what the Cholesky functions read: int32[nnz], int32[nnz],
    float64[nnz] (complex128[nnz] for a complex, Hermitian, matrix) and the
    order n.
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
    dtype = np.complex128 if vals.dtype.kind == "c" else np.float64
    return (
        jnp.asarray(rows[keep].astype(np.int32)),
        jnp.asarray(cols[keep].astype(np.int32)),
        jnp.asarray(vals[keep].astype(dtype)),
        int(n),
    )
