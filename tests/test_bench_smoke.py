"""The benchmark harness runs end to end on small sizes and writes its JSON.

Checks only that every workload produces its rows with the fields the table
and the JSON promise; it asserts nothing about timings.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip(
    "velmora_bench_raw",
    reason="raw reference module not built (-Ccmake.define.VELMORA_BENCH=ON; make bench builds it)",
)

ROOT = Path(__file__).resolve().parents[1]


def test_quick_run_writes_every_row(tmp_path):
    out = tmp_path / "results.json"
    env = dict(os.environ, JAX_ENABLE_X64="1")
    proc = subprocess.run(
        [sys.executable, str(ROOT / "benchmarks" / "run.py"), "--quick", "--out", str(out),
         "--figures", str(tmp_path / "figures")],
        capture_output=True, text=True, env=env, timeout=300, check=False,
    )
    assert proc.returncode == 0, proc.stderr[-3000:]
    data = json.loads(out.read_text())

    rows = data["rows"]
    ids = [r["id"] for r in rows]
    # P1, P2: 2-D and 3-D; P4: two Laplacians, three circuits, convection-diffusion;
    # P8: three circuits and convection-diffusion.
    # P9: 2-D and 3-D at two sizes each; P11: two likelihoods at two sizes;
    # P12-P14: two circuits and convection-diffusion; P15: a complex circuit and Helmholtz.
    expected = {"P1": 2, "P2": 2, "P3": 1, "P4": 6, "P5": 1, "P6": 1, "P7": 1, "P8": 4, "P9": 4,
                "P10": 1, "P11": 4, "P12": 3, "P13": 3, "P14": 3,
                "P15": 2}
    assert {i: ids.count(i) for i in expected} == expected
    for r in rows:
        for key in ("workload", "velmora_s", "reference_s", "reference", "ratio", "figure",
                    "target", "met", "note"):
            assert key in r, (r["id"], key)
        assert r["met"] in (True, False, None)
        skipped = r["note"].startswith(("skipped", "failed"))
        if r["unit"] == "memory ratio":
            assert r.get("velmora_bytes", 0) > 0 and r.get("reference_bytes", 0) > 0, r["note"]
        elif not skipped:
            assert r["velmora_s"] > 0 and r["reference_s"] > 0
            assert r["figure"] is not None
        if r["target"] is not None and not skipped and r["figure"] is not None:
            assert r["met"] is not None
    cholesky_rows = [r for r in rows if r["id"] in ("P1", "P2", "P5", "P6")]
    assert all(r["factor"] in ("supernodal", "simplicial") for r in cholesky_rows)

    series = {s["series"] for s in data["scaling"]}
    assert series == {"P1", "P8"}
    figures = sorted(p.name for p in (tmp_path / "figures").iterdir())
    assert figures == ["logdet_gradient.png", "lu_ratios.png", "scaling.png"]
    assert len(data["scaling"]) == 8
    assert data["meta"]["blas"]["cholmod_blas"], "the BLAS behind CHOLMOD was not found"
    assert "| P1 " in proc.stdout and "targets met" in proc.stdout
