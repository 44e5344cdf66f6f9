"""The AC sweep and Helmholtz examples (examples/ac_sweep.py,
examples/helmholtz.py) at a small size, against scipy."""

from __future__ import annotations

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))

import ac_sweep  # noqa: E402
import helmholtz  # noqa: E402
from helpers import custom_calls  # noqa: E402


def test_ac_sweep_is_one_batched_call_and_matches_scipy():
    out = ac_sweep.main(nodes=60, frequencies=5, verbose=False)
    assert out["max_rel_diff"] < 1e-11
    # a low-pass ladder: the far node's gain falls with frequency
    assert out["gain_db"][-1] < out["gain_db"][0]


def test_ac_sweep_batches_the_frequencies():
    import jax
    from velmora import lu

    Ai, Aj, g, c = ac_sweep.ladder(20)
    b = np.ones(20, complex)
    fn = jax.vmap(lambda w: lu.solve(Ai, Aj, g + 1j * w * c, b))
    calls = custom_calls(fn, np.array([1e3, 1e6, 1e9]))
    assert [c for c in calls if c.startswith("velmora_")] == ["velmora_complex_lu_refined_solve_batched"]


def test_helmholtz_matches_splu_and_its_gradient_a_difference():
    out = helmholtz.main(m=16, k=12.0, verbose=False)
    assert out["max_rel_diff"] < 1e-11
    np.testing.assert_allclose(out["dpower_dk"], out["fd_dpower_dk"], rtol=1e-5)
