"""velmora.distributed on 1, 2 and 4 processes over loopback: each scenario
of tests/distributed/scenarios.py runs under mpirun and checks every
process's rows against scipy/numpy and velmora's single-process engines."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

HERE = Path(__file__).parent / "distributed"

import importlib.util
import sys

# Looked up, not imported: importing velmora.distributed starts MPI in this
# process, which the scenarios do in processes of their own.
for _module in ("velmora._distributed", "mpi4py"):
    if importlib.util.find_spec(_module) is None:
        pytest.skip(f"{_module} is not installed (the extra velmora[distributed])", allow_module_level=True)

sys.path.insert(0, str(HERE))
from launch import mpirun, mpirun_available  # noqa: E402

if not mpirun_available():
    pytest.skip("mpirun not found (the extra velmora[distributed] installs Open MPI)", allow_module_level=True)

PROCS = [1, 2, 4]


def run(nprocs: int, *args: str):
    proc = mpirun(nprocs, str(HERE / "scenarios.py"), *args)
    out = proc.stdout
    assert proc.returncode == 0, f"exit {proc.returncode}\n{out}\n{proc.stderr[-4000:]}"
    return out


@pytest.mark.parametrize("nprocs", PROCS)
def test_answers_on_every_process(nprocs):
    out = run(nprocs, "basic")
    for name in ("solves", "determinants", "factors", "pattern_cache", "batches"):
        assert sorted(re.findall(rf"^{name} ok (\d+)$", out, re.M)) == [str(r) for r in range(nprocs)], out


ERRORS = {
    "index": "an index of Ai or Aj is outside",
    "nan": "NaN or an infinity",
    "length": "Ai, Aj, Ax must have the same length",
    "not_spd": "not positive definite",
    "not_hpd": "not positive definite",
    "singular": "numerically singular",
    "stale": "stale or unknown distributed factor token",
}


@pytest.mark.parametrize("nprocs", [2, 4])
def test_one_bad_process_makes_every_process_raise_the_same_error(nprocs):
    out = run(nprocs, "errors")
    for what, text in ERRORS.items():
        seen = dict(re.findall(rf"^error {what} (\d+): (.*)$", out, re.M))
        assert sorted(seen) == [str(r) for r in range(nprocs)], out
        assert len(set(seen.values())) == 1, seen
        message = next(iter(seen.values()))
        assert text in message, message
        if what in ("index", "nan", "length"):
            assert f"process {nprocs - 1}:" in message
    assert len(re.findall(r"^errors ok", out, re.M)) == nprocs


@pytest.mark.parametrize("nprocs", [2, 4])
def test_shard_map_over_a_mesh_of_processes(nprocs):
    proc = mpirun(nprocs, str(HERE / "sharded.py"))
    assert proc.returncode == 0, f"{proc.stdout}\n{proc.stderr[-4000:]}"
    assert sorted(re.findall(r"^sharded ok (\d+)$", proc.stdout, re.M)) == [str(r) for r in range(nprocs)]


@pytest.mark.parametrize("nprocs", [1, 4])
def test_gradients_of_solve(nprocs):
    proc = mpirun(nprocs, str(HERE / "gradients.py"))
    assert proc.returncode == 0, f"{proc.stdout}\n{proc.stderr[-4000:]}"
    assert len(re.findall(r"^grad .* ok \d+$", proc.stdout, re.M)) == 6 * nprocs, proc.stdout


def test_a_dead_process_ends_the_job():
    # Open MPI's mpirun notices the lost process and terminates the others
    # (about a second here), so the solve they were in never hangs; the
    # subprocess timeout bounds the test if that ever changed.
    proc = mpirun(4, str(HERE / "dies.py"), timeout=120)
    assert proc.returncode != 0
    assert "survived" not in proc.stdout


@pytest.mark.parametrize("nprocs", [1, 2])
def test_gradients_of_logdet(nprocs):
    proc = mpirun(nprocs, str(HERE / "logdet_gradients.py"))
    assert proc.returncode == 0, f"{proc.stdout}\n{proc.stderr[-4000:]}"
    assert len(re.findall(r"^logdet grad .* ok \d+$", proc.stdout, re.M)) == 4 * nprocs, proc.stdout


def lines(out: str, label: str) -> dict[str, str]:
    """{rank: text} of the lines "<label> <rank>: <text>"."""
    return dict(re.findall(rf"^{label} (\d+): (.*)$", out, re.M))


@pytest.mark.parametrize("nprocs", [1, 4])
def test_a_memory_limit_one_process_misses_and_four_meet(nprocs):
    # The same matrix under the same per-process limit: MUMPS's clean error
    # on one process, a solve on four; the error leaves the instance usable.
    proc = mpirun(nprocs, str(HERE / "memory_cap.py"))
    out = proc.stdout
    assert proc.returncode == 0, f"exit {proc.returncode}\n{out}\n{proc.stderr[-4000:]}"
    ranks = [str(r) for r in range(nprocs)]
    assert sorted(lines(out, "done")) == ranks, out
    (limit_mb,) = {int(v) for v in lines(out, "limit").values()}
    estimates = {int(v) for v in lines(out, "estimate").values()}
    assert len(estimates) == 1, out
    capped = lines(out, "capped")
    assert sorted(capped) == ranks, out
    limit_error = f"needs more than the memory limit of {limit_mb} MB per process"
    if nprocs == 1:
        assert estimates.pop() > limit_mb, out
        for label in ("capped", "capped factor", "capped lu", "capped again"):
            (message,) = lines(out, label).values()
            assert limit_error in message and message.startswith("INTERNAL: velmora(distributed): "), out
        assert lines(out, "capped runs") == {"0": "2"}, out
    else:
        assert estimates.pop() < limit_mb, out
        assert set(capped.values()) == {"solved"}, out
        assert all(float(r) < 1e-10 for r in lines(out, "capped residual").values()), out
        assert set(lines(out, "capped again").values()) == {"solved"}, out
        disagree = lines(out, "disagree")
        assert sorted(disagree) == ranks and len(set(disagree.values())) == 1, out
        message = next(iter(disagree.values()))
        assert "process 1: its memory limit differs from process 0's" in message, message
    uncapped = lines(out, "uncapped")
    assert sorted(uncapped) == ranks, out
    for text in uncapped.values():
        assert text.startswith("solved ") and float(text.split()[1]) < 1e-10, out
