"""Checks of the test matrices: the loaders against the facts listed in
MANIFEST.md (real tier), and each generated matrix against the kind it
stands for."""

import numpy as np
import pytest
import scipy.sparse as sp
from scipy.sparse.csgraph import structural_rank

from matrices import (
    DATA_DIR,
    GENERATED,
    HAVE_DATA,
    INDEFINITE,
    MISSING_DATA,
    REAL_INDEFINITE,
    REAL_SINGULAR,
    REAL_SPD,
    REAL_UNSYMMETRIC,
    SINGULAR,
    SPD,
    UNSYMMETRIC,
    convection_diffusion2d,
    coo,
    load,
    poisson2d,
    poisson3d,
)

# From the MANIFEST table: n ("rows x cols", all square), nnz (both
# triangles, duplicates summed, explicit zeros included), the "symmetric"
# column, the explicit zeros named in the "check" column, and the group.
MANIFEST = {
    "bcsstk01.tri": (48, 400, True, 0, "spd"),
    "bcsstk02.tri": (66, 4356, True, 0, "spd"),
    "bcsstk01": (48, 400, True, 0, "spd"),
    "k01up": (48, 400, True, 0, "spd"),
    "ex5lo": (27, 279, True, 0, "spd"),
    "20lo": (20, 400, True, 0, "spd"),
    "r5lo": (5, 15, True, 0, "spd"),
    "LFAT5.mtx": (14, 46, True, 0, "spd"),
    "494_bus.mtx": (494, 1666, True, 0, "spd"),
    "pts5ldd03.mtx": (161, 745, True, 0, "spd"),
    "A17": (48, 306, True, 0, "spd"),
    "can___24.mtx": (24, 160, True, 0, "spd"),
    "dwt_992.mtx": (992, 16744, True, 0, "spd"),
    "jagmesh7.mtx": (1138, 7450, True, 0, "spd"),
    "west0067.mtx": (67, 294, False, 0, "lu"),
    "west0067": (67, 294, False, 0, "lu"),
    "fs_183_1": (183, 1069, False, 71, "lu"),
    "t1": (4, 10, False, 0, "lu"),
    "impcol_a.mtx": (207, 572, False, 0, "lu"),
    "arrow.mtx": (100, 298, False, 0, "lu"),
    "arc130.rua": (130, 1282, False, 245, "lu"),
    "west0479.mtx": (479, 1910, False, 22, "lu"),
    "bfwa62.mtx": (62, 450, False, 0, "lu"),
    "cage5.mtx": (37, 233, False, 0, "lu"),
    "olm1000.mtx": (1000, 3996, False, 0, "lu"),
    "bp_1200.mtx": (822, 4726, False, 0, "lu"),
    "rajat19.mtx": (1157, 5399, False, 1700, "lu"),
    "watt_2.mtx": (1856, 11550, False, 0, "lu"),
    "tumorAntiAngiogenesis_2.mtx": (305, 2699, True, 0, "lu"),
    "two.mtx": (2, 1, True, 0, "singular"),
    "GD97_b.mtx": (47, 264, True, 0, "singular"),
}
PATTERN = ["can___24.mtx", "dwt_992.mtx", "jagmesh7.mtx"]


def test_groups_match_manifest_and_data_dir():
    if not HAVE_DATA:
        pytest.skip(MISSING_DATA)
    groups = {g: [f for f, row in MANIFEST.items() if row[-1] == g] for g in ("spd", "lu", "singular")}
    assert (REAL_SPD, REAL_UNSYMMETRIC, REAL_SINGULAR) == (groups["spd"], groups["lu"], groups["singular"])
    assert REAL_INDEFINITE == ["tumorAntiAngiogenesis_2.mtx"]
    # Sub-folders hold other collections with their own READMEs.
    on_disk = {p.name for p in DATA_DIR.iterdir() if p.is_file()} - {"MANIFEST.md"}
    assert on_disk == set(MANIFEST)


def test_groups_hold_both_tiers():
    real = REAL_SPD + REAL_UNSYMMETRIC + REAL_SINGULAR
    assert not set(GENERATED) & set(real)
    for group, real_group in [(SPD, REAL_SPD), (UNSYMMETRIC, REAL_UNSYMMETRIC), (SINGULAR, REAL_SINGULAR),
                              (INDEFINITE, REAL_INDEFINITE)]:
        generated = [name for name in group if name in GENERATED]
        assert generated and group == generated + (real_group if HAVE_DATA else [])


def kind_of(name):
    if name in INDEFINITE:
        return "indefinite"
    return "spd" if name in SPD else "lu" if name in UNSYMMETRIC else "singular"


@pytest.mark.parametrize("name", GENERATED)
def test_generated_matrix_is_its_kind(name):
    A = load(name)
    assert sp.isspmatrix_csc(A) and A.dtype == np.float64 and A.has_canonical_format
    n = A.shape[0]
    dense = A.toarray()
    symmetric = abs(A - A.T).max() == 0
    kind = kind_of(name)
    singular_values = np.linalg.svd(dense, compute_uv=False)
    if kind == "singular":
        assert symmetric  # both engines are asked to refuse it
        assert singular_values[-1] < 1e-12 * singular_values[0]
    else:
        assert structural_rank(A) == n
        assert singular_values[-1] > 1e-6 * singular_values[0]  # nonsingular, moderately conditioned
    if kind == "spd":
        assert symmetric and np.linalg.eigvalsh(dense)[0] > 0
    if kind == "indefinite":
        w = np.linalg.eigvalsh(dense)
        assert symmetric and w[0] < 0 < w[-1]
    if kind == "lu" and name != "indefinite":
        assert not symmetric


@pytest.mark.parametrize(
    "name, fact",
    [
        ("tiny_spd", lambda A: A.nnz == A.shape[0] ** 2 <= 25),
        ("dense_spd", lambda A: A.nnz == A.shape[0] ** 2 >= 64**2),
        ("arrow_spd", lambda A: A[:, 0].nnz == A.shape[0]),
        ("random_permuted", lambda A: np.count_nonzero(A.diagonal()) < A.shape[0] // 2),
        ("circuit", lambda A: (np.diff(A.indptr) == A.shape[0]).sum() >= 2
         and (np.diff(A.tocsr().indptr) == A.shape[0]).sum() >= 2),
        ("zero_diagonal", lambda A: np.count_nonzero(A.diagonal() == 0) >= 20
         and A.nnz - np.count_nonzero(A.data) >= 20),  # stored as explicit zeros
        ("singular_numeric", lambda A: structural_rank(A) == A.shape[0]),
        ("singular_structural", lambda A: structural_rank(A) == A.shape[0] - 1),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_generated_matrix_shape_of_structure(name, fact):
    assert fact(load(name))


def test_generated_matrices_are_fresh_copies():
    A = load("laplace2d")
    A.data[:] = 0
    assert load("laplace2d").count_nonzero() == load("laplace2d").nnz


@pytest.mark.parametrize("name", MANIFEST)
def test_load_matches_manifest(name):
    n, nnz, symmetric, zeros, group = MANIFEST[name]
    A = load(name)
    assert sp.isspmatrix_csc(A) and A.dtype == np.float64
    assert A.shape == (n, n)
    assert A.nnz == nnz
    assert np.count_nonzero(A.data == 0) == zeros
    assert (abs(A - A.T).max() == 0) == symmetric
    srank = structural_rank(A)
    assert (srank < n) == (group == "singular")


@pytest.mark.parametrize("name", SPD + INDEFINITE)
def test_definiteness(name):
    w = np.linalg.eigvalsh(load(name).toarray())
    if name in SPD:
        assert w[0] > 0
    else:
        assert w[0] < 0 < w[-1]
        assert np.min(np.abs(w)) > 1e-12 * np.max(np.abs(w))


def test_pts5ldd03_eigmin_from_header():
    w = np.linalg.eigvalsh(load("pts5ldd03.mtx").toarray())
    assert w[0] == pytest.approx(9.69316221355115459, rel=1e-10)  # stated in the file header


@pytest.mark.parametrize("name, srank", [("two.mtx", 1), ("GD97_b.mtx", 44)])
def test_singular_structural_rank(name, srank):
    assert structural_rank(load(name)) == srank


@pytest.mark.parametrize(
    "a, b",
    [("bcsstk01.tri", "bcsstk01"), ("bcsstk01.tri", "k01up"), ("west0067.mtx", "west0067")],
)
def test_same_matrix_in_different_formats(a, b):
    A, B = load(a), load(b)
    assert A.shape == B.shape and A.nnz == B.nnz
    assert (A != B).nnz == 0


@pytest.mark.parametrize("name", PATTERN)
def test_pattern_convention(name):
    A = load(name).tocoo()
    off = A.row != A.col
    assert np.all(A.data[off] == -1)
    # diagonal = 1 + degree, off-diagonals = -1  =>  every row sums to 1
    np.testing.assert_array_equal(np.asarray(A.sum(axis=1)).ravel(), 1.0)


@pytest.mark.parametrize("name", ["bcsstk01", "west0067", "arc130.rua", "can___24.mtx"])
def test_coo_triplets(name):
    A = load(name)
    Ai, Aj, Ax, n = coo(A)
    assert (Ai.dtype, Aj.dtype, Ax.dtype, n) == (np.int32, np.int32, np.float64, A.shape[0])
    assert len(Ax) == A.nnz  # explicit zeros survive
    assert (sp.csc_matrix((Ax, (Ai, Aj)), shape=A.shape) != A).nnz == 0
    Ui, Uj, Ux, _ = coo(A, triangle="upper")
    assert np.all(Ui <= Uj)
    assert (sp.csc_matrix((Ux, (Ui, Uj)), shape=A.shape) != sp.triu(A)).nnz == 0


@pytest.mark.parametrize(
    "make, m, n, nnz",
    [
        (poisson2d, 7, 49, 5 * 49 - 4 * 7),
        (poisson3d, 4, 64, 7 * 64 - 6 * 16),
        (convection_diffusion2d, 7, 49, 5 * 49 - 4 * 7),
    ],
)
def test_generators(make, m, n, nnz):
    A = make(m)
    assert sp.isspmatrix_csc(A) and A.dtype == np.float64
    assert A.shape == (n, n) and A.nnz == nnz
    dense = A.toarray()
    if make is convection_diffusion2d:
        assert abs(A - A.T).max() > 0
        assert np.linalg.cond(dense) < 1e6
        np.testing.assert_array_equal(convection_diffusion2d(m, peclet=0.0).toarray(), poisson2d(m).toarray())
    else:
        assert abs(A - A.T).max() == 0
        assert np.linalg.eigvalsh(dense)[0] > 0
