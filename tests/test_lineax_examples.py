"""The optimistix and diffrax examples at a small size, against the answers
of independent solvers: the Newton loop written directly against velmora.lu
(examples/newton_lu.py) and diffrax with lineax's dense LU."""

from __future__ import annotations

import os
import sys

import pytest

pytest.importorskip("optimistix")
pytest.importorskip("diffrax")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))

import newton_lu  # noqa: E402
import newton_optimistix  # noqa: E402
import reaction_diffusion_diffrax  # noqa: E402


def test_optimistix_newton_matches_the_direct_newton_loop(capsys):
    m = 14
    got = newton_optimistix.main(m)
    want = newton_lu.main(m, iterations=6)
    assert got["converged"] and got["residual"] < 1e-12
    np.testing.assert_allclose(got["u"], want["u"], rtol=1e-10, atol=1e-12 * np.abs(want["u"]).max())
    assert "converged: True" in capsys.readouterr().out


def test_diffrax_with_sparse_lu_matches_dense_lu():
    out = reaction_diffusion_diffrax.main(N=16, compare_dense=True)
    y1, dense = out["y1"], out["dense_y1"]
    assert y1.shape == (2, 16) and np.all(np.isfinite(y1))
    # Same steps, same chord iterations: the two runs differ by rounding only.
    np.testing.assert_allclose(y1, dense, rtol=1e-8, atol=1e-10)
    # The Brusselator's state stays in its physical range (concentrations > 0).
    assert y1.min() > 0
