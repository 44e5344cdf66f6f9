"""A sparsity pattern held on the host, and the column colouring that
recovers a sparse Jacobian from a few matrix-vector products."""

from __future__ import annotations

import functools
import hashlib
from typing import Any

import numpy as np

from .._matrix import coordinates, is_sparse_matrix


class Pattern:
    """The positions ``(rows[e], cols[e])`` of the entries of an n-by-n matrix.

    A pattern is fixed when the operator or solver is built, so it is held as
    NumPy int32 arrays and treated as static by JAX: it is part of the
    operator's tree structure, not a leaf, and every jitted function sees it
    as constants. Two patterns with the same n and the same coordinates
    compare (and hash) equal, so rebuilding one does not retrace.

    Args:
      rows, cols: integer arrays of equal length ``nnz`` with values in
        ``0 .. n-1``; duplicates are allowed (their values add up).
      n: the matrix order.
    """

    def __init__(self, rows: Any, cols: Any, n: int):
        rows = np.asarray(rows)
        cols = np.asarray(cols)
        n = int(n)
        if rows.ndim != 1 or rows.shape != cols.shape:
            raise ValueError(
                f"velmora: a pattern needs rows and cols of one equal length, got shapes "
                f"{rows.shape} and {cols.shape}"
            )
        if any(x.size and x.dtype.kind not in "iu" for x in (rows, cols)):
            raise TypeError("velmora: pattern rows and cols must be integer arrays")
        for what, idx in (("rows", rows), ("cols", cols)):
            if idx.size and (idx.min() < 0 or idx.max() >= n):
                raise ValueError(f"velmora: pattern {what} must lie in 0..{n - 1}")
        if n < 1 or n > np.iinfo(np.int32).max:
            raise ValueError(f"velmora: invalid matrix order n = {n}")
        self.rows = rows.astype(np.int32)
        self.cols = cols.astype(np.int32)
        self.rows.setflags(write=False)
        self.cols.setflags(write=False)
        self.n = n
        digest = hashlib.blake2b(digest_size=8)
        digest.update(self.rows.tobytes())
        digest.update(self.cols.tobytes())
        self._hash = hash((n, digest.digest()))

    @classmethod
    def of(cls, A: Any) -> "Pattern":
        """The pattern of a ``scipy.sparse`` matrix or a BCOO (its stored entries)."""
        if not is_sparse_matrix(A):
            raise TypeError(f"velmora: expected a scipy.sparse matrix or a BCOO, got {type(A).__name__}")
        rows, cols, _, n = coordinates(A)
        return cls(_concrete(rows, "the BCOO's indices"), _concrete(cols, "the BCOO's indices"), n)

    @property
    def nnz(self) -> int:
        """Number of positions (duplicates counted)."""
        return int(self.rows.size)

    def transpose(self) -> "Pattern":
        """The positions of the transposed matrix (rows and columns swapped)."""
        return Pattern(self.cols, self.rows, self.n)

    def __eq__(self, other: object) -> bool:
        if self is other:
            return True
        if not isinstance(other, Pattern):
            return NotImplemented
        return (
            self._hash == other._hash
            and self.n == other.n
            and np.array_equal(self.rows, other.rows)
            and np.array_equal(self.cols, other.cols)
        )

    def __hash__(self) -> int:
        return self._hash

    def __repr__(self) -> str:
        return f"Pattern(n={self.n}, nnz={self.nnz})"

    @functools.cached_property
    def structure(self) -> frozenset:
        """Which of ``"diagonal"``, ``"lower"``, ``"upper"``, ``"tridiagonal"``
        the positions alone guarantee (a property of the pattern, not of values)."""
        d = self.cols.astype(np.int64) - self.rows
        out = set()
        if np.all(d <= 0):
            out.add("lower")
        if np.all(d >= 0):
            out.add("upper")
        if np.all(np.abs(d) <= 1):
            out.add("tridiagonal")
        if np.all(d == 0):
            out.add("diagonal")
        return frozenset(out)

    @functools.cached_property
    def first_of_position(self) -> np.ndarray:
        """bool[nnz]: True for the first entry at each position, False for
        its duplicates (which add to it)."""
        key = self.rows.astype(np.int64) * self.n + self.cols
        _, first = np.unique(key, return_index=True)
        mask = np.zeros(self.nnz, dtype=bool)
        mask[first] = True
        return mask

    @functools.cached_property
    def colors(self) -> np.ndarray:
        """int32[n] column colours: no two columns of one colour share a row.

        Seeding the columns of one colour at once, ``A @ seed`` holds each of
        their entries unmixed, so ``max(colors) + 1`` products recover every
        value of a matrix whose entries lie in this pattern (Curtis, Powell
        and Reid's compression).
        """
        return color_columns(self.rows, self.cols, self.n)


def _concrete(x: Any, what: str) -> np.ndarray:
    try:
        return np.asarray(x)
    except Exception as err:  # a tracer: the positions are not known yet
        raise TypeError(
            f"velmora: {what} must be concrete (known when the operator is built), "
            "not traced; build the sparse operator outside jit, or from constant indices"
        ) from err


def _column_conflicts(rows: np.ndarray, cols: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray]:
    """Directed edges (a, b), a != b, between columns that share a row."""
    key = np.unique(rows.astype(np.int64) * n + cols)  # drop duplicate entries
    r, c = key // n, key % n
    starts = np.flatnonzero(np.r_[True, r[1:] != r[:-1]])
    sizes = np.diff(np.r_[starts, r.size])
    if int(np.sum(sizes.astype(np.int64) ** 2)) > 200_000_000:
        raise ValueError(
            "velmora: the pattern has rows too dense to compress its columns; "
            "pass the matrix as a SparseOperator instead of a pattern"
        )
    per_entry = np.repeat(sizes, sizes)  # row length of each entry's row
    first = np.repeat(starts, sizes)  # first entry of each entry's row
    src = np.repeat(np.arange(r.size), per_entry)
    offset = np.arange(src.size) - np.repeat(np.cumsum(per_entry) - per_entry, per_entry)
    dst = np.repeat(first, per_entry) + offset
    a, b = c[src], c[dst]
    keep = a != b
    return a[keep], b[keep]


def color_columns(rows: np.ndarray, cols: np.ndarray, n: int, seed: int = 0) -> np.ndarray:
    """Colour the columns so that no two of one colour share a row.

    Jones and Plassmann's parallel greedy colouring of the column
    intersection graph: each round colours every uncoloured column whose
    random priority beats all its uncoloured neighbours, with the smallest
    colour its coloured neighbours leave free. The rounds are whole-array
    operations, so patterns of 10^6 columns colour in well under a second;
    a stencil needs a few colours more than the optimum, which costs as many
    extra products. The seed makes the colouring reproducible.
    """
    src, dst = _column_conflicts(np.asarray(rows), np.asarray(cols), n)
    priority = np.random.default_rng(seed).permutation(n)
    color = np.full(n, -1, dtype=np.int64)
    while True:
        todo = color < 0
        if not todo.any():
            break
        live = todo[src]
        s, d = src[live], dst[live]  # edges out of uncoloured columns
        both = todo[d]
        beaten = np.zeros(n, dtype=bool)
        beaten[s[both & (priority[d] > priority[s])]] = True
        chosen = todo & ~beaten
        # Smallest colour missing among each chosen column's coloured neighbours.
        m = chosen[s] & ~both
        width = int(color.max()) + 2
        used = np.unique(s[m] * width + color[d[m]])
        v, c = used // width, used % width
        free = np.zeros(n, dtype=np.int64)
        if v.size:
            starts = np.flatnonzero(np.r_[True, v[1:] != v[:-1]])
            sizes = np.diff(np.r_[starts, v.size])
            pos = np.arange(v.size) - np.repeat(starts, sizes)
            gap = c != pos  # first place where the used colours skip one
            hit = np.flatnonzero(gap)
            group = np.repeat(np.arange(starts.size), sizes)
            first_gap_pos = np.full(starts.size, np.iinfo(np.int64).max)
            np.minimum.at(first_gap_pos, group[hit], pos[hit])
            first_gap = np.where(first_gap_pos == np.iinfo(np.int64).max, sizes, first_gap_pos)
            free[v[starts]] = first_gap
        color[chosen] = free[chosen]
    return color.astype(np.int32)
