"""Test matrices for the sparse solvers: generated fixtures, file loaders
and PDE generators.

Two tiers share one set of names, so a test parametrized over ``SPD``,
``UNSYMMETRIC``, ``SINGULAR`` or ``INDEFINITE`` and calling :func:`load`
does not care which tier a name belongs to:

* Generated matrices (``GENERATED``), built here from fixed seeds: always
  present, so the suite exercises every engine path from a clone alone.
* Real matrices from the SuiteSparse Matrix Collection, read from
  ``../shared/data`` relative to the repository (see ``MANIFEST.md``
  there) or from ``VELMORA_DATA_DIR``. They join the groups only when that
  folder exists; loading one without it skips the calling test.

Five text formats are read, each by its own small parser:

* Matrix Market coordinate (``*.mtx``): real, integer or pattern;
  general, symmetric or skew-symmetric.
* CHOLMOD triplet: optional ``%`` comments, then a header line
  ``nrow ncol nnz [stype [xtype]]``, then ``i j x`` lines.  Indices are
  1-based unless any index is 0 (the ``cholmod_read`` rule).
* CSparse triplet: no header, 0-based ``i j x`` lines, size = 1 + the
  largest index.  A square file whose entries all lie in one triangle
  stands for a symmetric matrix (as in ``cs_demo``).
* Harwell-Boeing assembled real (``*.rua``), Fortran ``D`` exponents.
* LDL demo text (``A17``): a name line, then ``n jumbled``, ``Ap``,
  ``Ai``, ``Ax`` and ``P``; 0-based CSC with both triangles stored.

Conventions of :func:`load`:

* The full matrix is returned: one-triangle storage is mirrored.
* Duplicate entries are summed.
* Explicit zeros are **kept** as stored entries, so ``A.nnz`` equals the
  "nnz (both triangles, duplicates summed)" column of the manifest.  Call
  ``A.eliminate_zeros()`` if you want them gone.
* Symmetric pattern files get the ``cholmod_read`` values: each diagonal
  entry is 1 + the degree of its row (off-diagonal entries in the full
  row) and each off-diagonal entry is -1, i.e. I + graph Laplacian.
  Unsymmetric pattern files get 1 everywhere.
"""

from __future__ import annotations

import functools
import os
import re
from pathlib import Path

import numpy as np
import scipy.sparse as sp

__all__ = [
    "DATA_DIR",
    "HAVE_DATA",
    "MISSING_DATA",
    "load",
    "tiers",
    "SPD",
    "UNSYMMETRIC",
    "SINGULAR",
    "INDEFINITE",
    "GENERATED",
    "REAL_SPD",
    "REAL_UNSYMMETRIC",
    "REAL_SINGULAR",
    "REAL_INDEFINITE",
    "coo",
    "poisson2d",
    "poisson3d",
    "convection_diffusion2d",
    "COMPLEX_UNSYMMETRIC",
    "complex_shift",
    "hermitian_of",
    "helmholtz2d",
    "ac_nodal",
]

_DEFAULT_DATA_DIR = Path(__file__).resolve().parents[1].parent / "shared" / "data"
DATA_DIR = Path(os.environ.get("VELMORA_DATA_DIR") or _DEFAULT_DATA_DIR)
HAVE_DATA = DATA_DIR.is_dir()
MISSING_DATA = (
    f"real-matrix tier skipped: no folder {DATA_DIR}; put the SuiteSparse Matrix Collection "
    "files listed in docs/development.md (Test data) there, or set VELMORA_DATA_DIR to their folder"
)

# Real matrices, grouped as in MANIFEST.md.
REAL_SPD = [
    "bcsstk01.tri",
    "bcsstk02.tri",
    "bcsstk01",
    "k01up",
    "ex5lo",
    "20lo",
    "r5lo",
    "LFAT5.mtx",
    "494_bus.mtx",
    "pts5ldd03.mtx",
    "A17",
    "can___24.mtx",  # SPD only under the pattern convention
    "dwt_992.mtx",  # idem
    "jagmesh7.mtx",  # idem
]

REAL_UNSYMMETRIC = [
    "west0067.mtx",
    "west0067",
    "fs_183_1",
    "t1",
    "impcol_a.mtx",
    "arrow.mtx",
    "arc130.rua",
    "west0479.mtx",
    "bfwa62.mtx",
    "cage5.mtx",
    "olm1000.mtx",
    "bp_1200.mtx",
    "rajat19.mtx",
    "watt_2.mtx",
    "tumorAntiAngiogenesis_2.mtx",  # symmetric indefinite, nonsingular
]

REAL_SINGULAR = ["two.mtx", "GD97_b.mtx"]

REAL_INDEFINITE = ["tumorAntiAngiogenesis_2.mtx"]


# ---------------------------------------------------------------------------
# Assembly


def _assemble(nrow, ncol, i, j, x, *, symmetry="general", pattern=False):
    """Build a CSC matrix from 0-based triplets.

    ``symmetry`` is ``"general"``, ``"symmetric"`` or ``"skew-symmetric"``;
    for the latter two the stored triangle is mirrored.  Duplicates are
    summed; explicit zeros are kept.
    """
    i = np.asarray(i, dtype=np.int64)
    j = np.asarray(j, dtype=np.int64)
    if pattern:
        x = np.ones(i.shape, dtype=np.float64)
    x = np.asarray(x, dtype=np.float64)
    if i.size and (i.min() < 0 or j.min() < 0 or i.max() >= nrow or j.max() >= ncol):
        raise ValueError(f"index out of range for a {nrow}x{ncol} matrix")
    if symmetry != "general":
        if nrow != ncol:
            raise ValueError(f"{symmetry} storage needs a square matrix")
        off = i != j
        sign = -1.0 if symmetry == "skew-symmetric" else 1.0
        i, j, x = (
            np.concatenate([i, j[off]]),
            np.concatenate([j, i[off]]),
            np.concatenate([x, sign * x[off]]),
        )
    # coo -> csc sums duplicates and keeps explicit zeros.
    A = sp.coo_matrix((x, (i, j)), shape=(nrow, ncol)).tocsc()
    A.sum_duplicates()
    if pattern and symmetry == "symmetric":
        A = _pattern_values(A)
    return sp.csc_matrix(A, dtype=np.float64)


def _pattern_values(A):
    """Diagonal = 1 + row degree, off-diagonal = -1 (A is full, symmetric)."""
    A = A.tocoo()
    off = A.row != A.col
    degree = np.bincount(A.row[off], minlength=A.shape[0])
    data = np.where(off, -1.0, 1.0 + degree[A.row])
    return sp.csc_matrix((data, (A.row, A.col)), shape=A.shape)


# ---------------------------------------------------------------------------
# Parsers; each takes the file text and returns a CSC matrix.


def _read_matrix_market(text):
    lines = text.splitlines()
    banner = lines[0].split()
    if len(banner) != 5 or banner[0].lower() != "%%matrixmarket":
        raise ValueError(f"bad Matrix Market banner: {lines[0]!r}")
    obj, fmt, field, symmetry = (s.lower() for s in banner[1:])
    if obj != "matrix" or fmt != "coordinate":
        raise ValueError(f"unsupported Matrix Market kind: {obj} {fmt}")
    if field not in ("real", "integer", "pattern"):
        raise ValueError(f"unsupported Matrix Market field: {field}")
    if symmetry not in ("general", "symmetric", "skew-symmetric"):
        raise ValueError(f"unsupported Matrix Market symmetry: {symmetry}")
    k = 1
    while k < len(lines) and (lines[k].startswith("%") or not lines[k].strip()):
        k += 1
    nrow, ncol, nnz = (int(t) for t in lines[k].split())
    per = 2 if field == "pattern" else 3
    data = np.array(" ".join(lines[k + 1 :]).split(), dtype=np.float64)
    if data.size != per * nnz:
        raise ValueError(f"expected {nnz} entries of {per} numbers, got {data.size} numbers")
    data = data.reshape(nnz, per)
    i = data[:, 0].astype(np.int64) - 1
    j = data[:, 1].astype(np.int64) - 1
    x = data[:, 2] if per == 3 else None
    return _assemble(nrow, ncol, i, j, x, symmetry=symmetry, pattern=field == "pattern")


def _triplet_lines(text):
    """Non-comment, non-blank lines, split into tokens."""
    return [ln.split() for ln in text.splitlines() if ln.strip() and not ln.lstrip().startswith("%")]


def _is_int(tok):
    return re.fullmatch(r"[+-]?\d+", tok) is not None


def _looks_like_cholmod_header(rows):
    head = rows[0]
    if len(head) < 3 or not all(_is_int(t) for t in head):
        return False
    # "nrow ncol nnz" alone could be a CSparse entry; accept it only if nnz
    # matches the number of lines that follow.
    return len(head) >= 4 or int(head[2]) == len(rows) - 1


def _read_cholmod_triplet(text):
    rows = _triplet_lines(text)
    head = [int(t) for t in rows[0]]
    nrow, ncol, nnz = head[:3]
    stype = head[3] if len(head) > 3 else 0  # a 5th number (xtype) is ignored
    body = rows[1:]
    if len(body) != nnz:
        raise ValueError(f"header says {nnz} entries, file has {len(body)}")
    per = len(body[0]) if body else 3
    pattern = per == 2
    data = np.array([r[:per] for r in body], dtype=np.float64).reshape(nnz, per)
    i = data[:, 0].astype(np.int64)
    j = data[:, 1].astype(np.int64)
    if nnz and min(i.min(), j.min()) > 0:  # 1-based unless any index is 0
        i, j = i - 1, j - 1
    x = None if pattern else data[:, 2]
    symmetry = "general" if stype == 0 else "symmetric"
    return _assemble(nrow, ncol, i, j, x, symmetry=symmetry, pattern=pattern)


def _read_csparse_triplet(text):
    data = np.array(" ".join(text.split()).split(), dtype=np.float64).reshape(-1, 3)
    i = data[:, 0].astype(np.int64)
    j = data[:, 1].astype(np.int64)
    nrow, ncol = int(i.max()) + 1, int(j.max()) + 1
    one_triangle = bool(np.all(i >= j) or np.all(i <= j))
    symmetry = "symmetric" if nrow == ncol and one_triangle else "general"
    return _assemble(nrow, ncol, i, j, data[:, 2], symmetry=symmetry)


def _fortran_fields(lines, fmt, count, convert):
    """Read ``count`` fixed-width fields described by a Fortran format."""
    fmt_upper = re.sub(r"\d*P,?", "", fmt.upper())  # drop a scale factor such as 1P
    m = re.search(r"(\d*)\s*[IEDFG](\d+)", fmt_upper)
    if m is None:
        raise ValueError(f"unsupported Fortran format {fmt!r}")
    per_line = int(m.group(1) or 1)
    width = int(m.group(2))
    out = []
    for line in lines:
        for k in range(per_line):
            field = line[k * width : (k + 1) * width].strip()
            if field and len(out) < count:
                out.append(convert(field))
    if len(out) != count:
        raise ValueError(f"expected {count} fields, read {len(out)}")
    return out


def _read_harwell_boeing(text):
    lines = text.splitlines()
    totcrd, ptrcrd, indcrd, valcrd, rhscrd = (int(t) for t in lines[1].split()[:5])
    kind = lines[2][:3].upper()
    if kind[0] != "R" or kind[2] != "A":
        raise ValueError(f"only real assembled Harwell-Boeing files are supported, not {kind}")
    nrow, ncol, nnz = (int(t) for t in lines[2][3:].split()[:3])
    ptrfmt, indfmt, valfmt = lines[3][0:16], lines[3][16:32], lines[3][32:52]
    start = 5 if rhscrd > 0 else 4
    ptr_lines = lines[start : start + ptrcrd]
    ind_lines = lines[start + ptrcrd : start + ptrcrd + indcrd]
    val_lines = lines[start + ptrcrd + indcrd : start + ptrcrd + indcrd + valcrd]
    colptr = np.array(_fortran_fields(ptr_lines, ptrfmt, ncol + 1, int)) - 1
    rowind = np.array(_fortran_fields(ind_lines, indfmt, nnz, int)) - 1
    values = np.array(
        _fortran_fields(val_lines, valfmt, nnz, lambda s: float(s.upper().replace("D", "E"))),
        dtype=np.float64,
    )
    j = np.repeat(np.arange(ncol), np.diff(colptr))
    symmetry = {"U": "general", "S": "symmetric", "Z": "skew-symmetric"}.get(kind[1])
    if symmetry is None:
        raise ValueError(f"unsupported Harwell-Boeing type {kind}")
    return _assemble(nrow, ncol, rowind, j, values, symmetry=symmetry)


def _read_ldl_demo(text):
    _, rest = text.split("\n", 1)
    tok = rest.split()
    n = int(tok[0])  # tok[1] is the "jumbled" flag; duplicates are summed anyway
    p = 2
    Ap = np.array(tok[p : p + n + 1], dtype=np.int64)
    p += n + 1
    nz = int(Ap[-1])
    Ai = np.array(tok[p : p + nz], dtype=np.int64)
    p += nz
    Ax = np.array(tok[p : p + nz], dtype=np.float64)
    p += nz
    if len(tok) - p != n:  # the trailing permutation P[0..n-1]
        raise ValueError(f"expected a permutation of length {n}, got {len(tok) - p} numbers")
    j = np.repeat(np.arange(n), np.diff(Ap))
    return _assemble(n, n, Ai, j, Ax)


def _read_any(path: Path):
    text = path.read_text()
    first = text.lstrip().split("\n", 1)[0]
    if first.startswith("%%MatrixMarket"):
        return _read_matrix_market(text)
    if path.suffix.lower() == ".rua":
        return _read_harwell_boeing(text)
    if first.startswith("name:"):
        return _read_ldl_demo(text)
    rows = _triplet_lines(text)
    if _looks_like_cholmod_header(rows):
        return _read_cholmod_triplet(text)
    return _read_csparse_triplet(text)


@functools.lru_cache(maxsize=None)
def _load_cached(path: Path):
    return _read_any(path)


@functools.lru_cache(maxsize=None)
def _generated_cached(name: str):
    A = sp.csc_matrix(GENERATED[name](), dtype=np.float64)
    A.sum_duplicates()  # also sorts the indices; explicit zeros stay
    return A


def load(name) -> sp.csc_matrix:
    """A test matrix as the full float64 CSC matrix (see module notes).

    ``name`` is a generated matrix's name, a file name inside
    :data:`DATA_DIR` or any path.  A missing data folder skips the calling
    test.  Each call returns a fresh copy, so callers may modify it.
    """
    if name in GENERATED:
        return _generated_cached(name).copy()
    path = (DATA_DIR / name).resolve()
    if not path.exists() and not HAVE_DATA:
        import pytest

        pytest.skip(MISSING_DATA)
    return _load_cached(path).copy()


def tiers(generated, real) -> list:
    """``generated`` names, followed by the ``real`` ones when the data is there."""
    return [*generated, *(real if HAVE_DATA else [])]


# ---------------------------------------------------------------------------
# Helpers


def coo(A, triangle="full"):
    """Coordinate triplets ``(Ai, Aj, Ax, n)`` of a square sparse matrix.

    Entries come in CSC order (by column, rows ascending), duplicates
    summed, explicit zeros kept.  ``triangle="upper"`` keeps only the
    entries with row <= col.  ``Ai`` and ``Aj`` are int32, ``Ax`` float64
    (complex128 for a complex matrix).
    """
    if triangle not in ("full", "upper"):
        raise ValueError(f"triangle must be 'full' or 'upper', not {triangle!r}")
    dtype = np.complex128 if np.iscomplexobj(A.data if sp.issparse(A) else np.asarray(A)) else np.float64
    A = sp.csc_matrix(A, dtype=dtype, copy=True)
    n, ncol = A.shape
    if n != ncol:
        raise ValueError(f"expected a square matrix, got {A.shape}")
    A.sum_duplicates()
    A.sort_indices()
    Aj = np.repeat(np.arange(n, dtype=np.int32), np.diff(A.indptr))
    Ai = A.indices.astype(np.int32)
    Ax = A.data.astype(dtype)
    if triangle == "upper":
        keep = Ai <= Aj
        Ai, Aj, Ax = Ai[keep], Aj[keep], Ax[keep]
    return Ai, Aj, Ax, n


def _kron(A, B):
    # Explicit CSC: the default may pick BSR and store whole dense blocks.
    return sp.kron(A, B, format="csc")


def _second_difference(m):
    """1-D Dirichlet Laplacian tridiag(-1, 2, -1) of order m."""
    e = np.ones(m)
    return sp.diags([-e[:-1], 2 * e, -e[:-1]], [-1, 0, 1], format="csc")


def poisson2d(m) -> sp.csc_matrix:
    """5-point Laplacian on an m x m interior grid (SPD, n = m*m, unscaled)."""
    T = _second_difference(m)
    I = sp.identity(m, format="csc")
    return sp.csc_matrix(_kron(I, T) + _kron(T, I), dtype=np.float64)


def poisson3d(m) -> sp.csc_matrix:
    """7-point Laplacian on an m x m x m interior grid (SPD, n = m**3, unscaled)."""
    T = _second_difference(m)
    I = sp.identity(m, format="csc")
    A = _kron(_kron(I, I), T) + _kron(_kron(I, T), I) + _kron(_kron(T, I), I)
    return sp.csc_matrix(A, dtype=np.float64)


def convection_diffusion2d(m, peclet=10.0) -> sp.csc_matrix:
    """Upwind discretisation of -Laplace(u) + peclet * (u_x + u_y/2) on the
    unit square, Dirichlet boundary, m x m interior grid, scaled by h**2.

    The wind (1, 1/2) makes the matrix unsymmetric for ``peclet > 0``.  With
    first-order upwinding it is an irreducibly diagonally dominant
    M-matrix, hence nonsingular for every ``peclet >= 0``.
    """
    if peclet < 0:
        raise ValueError("peclet must be >= 0")
    h = 1.0 / (m + 1)
    e = np.ones(m)
    I = sp.identity(m, format="csc")

    def upwind(c):  # h**2 * c * (u_k - u_{k-1}) / h, c >= 0
        return sp.diags([-c * h * e[:-1], c * h * e], [-1, 0], format="csc")

    T = _second_difference(m)
    # Unknown (ix, iy) has index iy*m + ix: x varies fastest.
    A = _kron(I, T + upwind(peclet)) + _kron(T + upwind(0.5 * peclet), I)
    return sp.csc_matrix(A, dtype=np.float64)


# ---------------------------------------------------------------------------
# Generated matrices: small, seeded, each standing for a kind of matrix the
# engines meet in practice.  Every generator returns a full float64 CSC
# matrix with duplicates summed.


def _rng(seed):
    return np.random.default_rng(seed)


def _diagonally_dominant(off, margin=1.0):
    """``off`` plus the diagonal that makes every row strictly dominant
    (row sums of ``|off|`` + ``margin``): nonsingular by Gershgorin, and SPD
    when ``off`` is symmetric."""
    off = sp.csc_matrix(off, dtype=np.float64)
    off.setdiag(0.0)
    off.eliminate_zeros()
    d = np.asarray(abs(off).sum(axis=1)).ravel() + margin
    return sp.csc_matrix(off + sp.diags(d), dtype=np.float64)


def _sparse_random(n, density, seed, m=None):
    rng = _rng(seed)
    return sp.random(n, m or n, density=density, random_state=rng, data_rvs=rng.standard_normal, format="csc")


def weighted_grid_gmrf(m, tau=0.1, seed=11) -> sp.csc_matrix:
    """Precision matrix of a Gaussian Markov random field on an m x m grid:
    the graph Laplacian with random edge weights in [0.5, 2] plus ``tau`` I
    (SPD, n = m*m)."""
    rng = _rng(seed)
    idx = np.arange(m * m).reshape(m, m)
    pairs = np.concatenate([
        np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], axis=1),
        np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], axis=1),
    ])
    w = rng.uniform(0.5, 2.0, len(pairs))
    i, j = pairs[:, 0], pairs[:, 1]
    W = sp.coo_matrix((np.r_[w, w], (np.r_[i, j], np.r_[j, i])), shape=(m * m, m * m))
    degree = np.asarray(W.sum(axis=1)).ravel()
    return sp.csc_matrix(sp.diags(degree + tau) - W, dtype=np.float64)


def random_spd(n, density=0.06, seed=12) -> sp.csc_matrix:
    """Random sparse symmetric pattern and values, made SPD by diagonal
    dominance."""
    R = _sparse_random(n, density, seed)
    return _diagonally_dominant(R + R.T)


def arrow_spd(n, seed=13) -> sp.csc_matrix:
    """SPD arrow: a diagonal plus a dense first row and column, the worst
    case for elimination in the given order (fill-reducing ordering
    moves the dense node last)."""
    rng = _rng(seed)
    A = sp.lil_matrix((n, n))
    A[0, 1:] = rng.uniform(-1.0, 1.0, n - 1)
    A[1:, 0] = A[0, 1:].T
    return _diagonally_dominant(A)


def dense_spd(n, seed=14) -> sp.csc_matrix:
    """Fully dense SPD matrix: at order >= ~60 CHOLMOD's automatic choice
    is a supernodal factor, at tiny orders a simplicial one."""
    B = _rng(seed).standard_normal((n, n))
    return sp.csc_matrix(B @ B.T / n + np.eye(n))


def random_permuted(n, density=0.04, seed=21) -> sp.csc_matrix:
    """Random unsymmetric matrix with +-1 couplings and 2 on the diagonal,
    its rows shuffled: the diagonal is mostly empty, so the factorization
    has to find its pivots elsewhere.

    The values are all of one magnitude on purpose: a shuffled strongly
    dominant diagonal leaves small entries that KLU's threshold pivoting
    (tolerance 1e-3) accepts as pivots, and the growth costs the backward
    error two or three digits."""
    rng = _rng(seed)
    R = sp.random(n, n, density=density, random_state=rng, data_rvs=lambda k: rng.choice([-1.0, 1.0], k),
                  format="csc")
    R.setdiag(0.0)
    R.eliminate_zeros()
    A = sp.csc_matrix(R + 2.0 * sp.identity(n))
    return sp.csc_matrix(A[rng.permutation(n), :])


def circuit_like(n, dense=2, seed=22) -> sp.csc_matrix:
    """Circuit-like: a sparse unsymmetric coupling of ~3 entries per row,
    plus ``dense`` dense rows and ``dense`` dense columns (supply and ground
    nets touching every node)."""
    rng = _rng(seed)
    off = _sparse_random(n, 3.0 / n, seed).tolil()
    rows = rng.choice(n, dense, replace=False)
    cols = rng.choice(n, dense, replace=False)
    for r in rows:
        off[r, :] = rng.uniform(-0.5, 0.5, (1, n))
    for c in cols:
        off[:, c] = rng.uniform(-0.5, 0.5, (n, 1))
    return _diagonally_dominant(off)


def zero_diagonal(n1, n2, seed=23) -> sp.csc_matrix:
    """Unsymmetric saddle point [[A, B], [C, 0]] whose last n2 diagonal
    entries are stored explicit zeros: nonsingular, but no elimination in
    the diagonal order gets through it without pivoting."""
    A = _diagonally_dominant(_sparse_random(n1, 0.1, seed))
    # B and C each hold a scaled identity in their first n2 rows/columns,
    # so the Schur complement -C inv(A) B is far from singular.
    B = sp.vstack([sp.identity(n2), _sparse_random(n1 - n2, 0.1, seed + 2, n2)])
    C = sp.hstack([2.0 * sp.identity(n2), _sparse_random(n2, 0.1, seed + 3, n1 - n2)])
    Z = sp.coo_matrix((np.zeros(n2), (np.arange(n2), np.arange(n2))), shape=(n2, n2))
    K = sp.bmat([[A, B], [C, Z]], format="coo")
    # coo -> csc keeps explicit zeros.
    return sp.csc_matrix((K.data, (K.row, K.col)), shape=K.shape)


def _without_node(A, k, keep_entries):
    """A with row and column k emptied: their stored entries set to explicit
    zeros (``keep_entries``) or removed."""
    A = A.tocoo()
    hit = (A.row == k) | (A.col == k)
    if keep_entries:
        data = np.where(hit, 0.0, A.data)
        return sp.csc_matrix((data, (A.row, A.col)), shape=A.shape)
    keep = ~hit
    return sp.csc_matrix((A.data[keep], (A.row[keep], A.col[keep])), shape=A.shape)


def numerically_singular() -> sp.csc_matrix:
    """Symmetric, structurally nonsingular (full diagonal), but one row and
    column hold only explicit zeros."""
    return _without_node(poisson2d(4), 5, keep_entries=True)


def structurally_singular() -> sp.csc_matrix:
    """Symmetric with an empty row and column: structural rank n - 1."""
    return _without_node(poisson2d(4), 5, keep_entries=False)


def symmetric_indefinite() -> sp.csc_matrix:
    """2-D Laplacian shifted between its eigenvalues: symmetric, nonsingular,
    not positive definite."""
    A = poisson2d(5)
    return sp.csc_matrix(A - 2.3 * sp.identity(A.shape[0]), dtype=np.float64)


GENERATED_SPD = {
    "laplace2d": lambda: poisson2d(10),
    "laplace3d": lambda: poisson3d(5),
    "gmrf": lambda: weighted_grid_gmrf(12),
    "random_spd": lambda: random_spd(60),
    "arrow_spd": lambda: arrow_spd(40),
    "tiny_spd": lambda: dense_spd(5),
    "dense_spd": lambda: dense_spd(64),
}
GENERATED_UNSYMMETRIC = {
    "convdiff": lambda: convection_diffusion2d(10),
    "random_permuted": lambda: random_permuted(80),
    "circuit": lambda: circuit_like(100),
    "zero_diagonal": lambda: zero_diagonal(40, 20),
    "indefinite": symmetric_indefinite,  # symmetric indefinite, nonsingular
}
GENERATED_SINGULAR = {
    "singular_numeric": numerically_singular,
    "singular_structural": structurally_singular,
}
GENERATED = {**GENERATED_SPD, **GENERATED_UNSYMMETRIC, **GENERATED_SINGULAR}

# The groups the tests parametrize over: generated first, so a test that
# takes a group's first member behaves the same with and without the data.
SPD = tiers(GENERATED_SPD, REAL_SPD)
UNSYMMETRIC = tiers(GENERATED_UNSYMMETRIC, REAL_UNSYMMETRIC)
SINGULAR = tiers(GENERATED_SINGULAR, REAL_SINGULAR)
INDEFINITE = tiers(["indefinite"], REAL_INDEFINITE)


# ---------------------------------------------------------------------------
# Complex matrices: complex forms of the real ones, and two that are complex
# by construction


def complex_shift(A, omega=0.7, seed=1) -> sp.csc_matrix:
    """A + i omega B with B on A's pattern (random values of A's magnitude):
    the complex frequency-domain form of a real matrix."""
    A = sp.csc_matrix(A, dtype=np.float64)
    B = A.copy()
    B.data = np.abs(B.data) * _rng(seed).uniform(0.5, 1.5, B.nnz)
    return sp.csc_matrix(A + 1j * omega * B)


def hermitian_of(A, seed=2) -> sp.csc_matrix:
    """A Hermitian positive definite matrix from an SPD one: D A D^H with D =
    diag(exp(i theta)) has A's eigenvalues and complex off-diagonal entries;
    a skew-symmetric i S on A's pattern, small against A's smallest
    eigenvalue, is added on top."""
    A = sp.csc_matrix(A, dtype=np.float64)
    n = A.shape[0]
    rng = _rng(seed)
    d = np.exp(1j * rng.uniform(0, 2 * np.pi, n))
    H = sp.diags(d) @ A @ sp.diags(d.conj())
    U = sp.triu(A, 1).tocsc()
    if U.nnz:
        U.data = rng.uniform(-1, 1, U.nnz)
        S = U - U.T
        lam = np.linalg.eigvalsh(A.toarray())[0] if n <= 1200 else 0.0
        bound = np.abs(S).sum(axis=1).max()  # >= ||S||_2
        if lam > 0 and bound > 0:
            H = H + 1j * (0.5 * lam / bound) * S
    H = sp.csc_matrix(H)
    # d_i A_ii conj(d_i) may round to a tiny imaginary part; the diagonal of
    # a Hermitian matrix is exactly real.
    return sp.csc_matrix(H - sp.diags(1j * H.diagonal().imag))


def helmholtz2d(m, k2=20.0, damping=0.5) -> sp.csc_matrix:
    """Damped 2-D Helmholtz operator -Laplace - k^2 + i damping, scaled by
    h^2: complex symmetric, not Hermitian, indefinite real part."""
    h = 1.0 / (m + 1)
    return sp.csc_matrix(poisson2d(m) - (k2 - 1j * damping) * h * h * sp.identity(m * m))


def ac_nodal(n=300, seed=3) -> sp.csc_matrix:
    """An AC nodal matrix G + i omega C: a random unsymmetric conductance graph
    made diagonally dominant, and grounded capacitors."""
    rng = _rng(seed)
    rows = rng.integers(0, n, 4 * n)
    cols = rng.integers(0, n, 4 * n)
    G = sp.coo_matrix((-rng.uniform(0.1, 1.0, 4 * n), (rows, cols)), shape=(n, n)).tocsc()
    G = G - sp.diags(np.asarray(G.diagonal()))
    G = G + sp.diags(np.asarray(abs(G).sum(axis=0)).ravel() + 0.1)
    C = sp.diags(rng.uniform(1e-3, 1e-2, n))
    return sp.csc_matrix(G + 1j * 2 * np.pi * 50.0 * C)


# Unsymmetric matrices that only exist with complex values.
COMPLEX_UNSYMMETRIC = {
    "helmholtz16": lambda: helmholtz2d(16),
    "ac_nodal300": lambda: ac_nodal(),
}
