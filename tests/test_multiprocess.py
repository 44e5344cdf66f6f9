"""Two processes, one computation: examples/multiprocess_gmrf.py run as two
local processes under jax.distributed (loopback, CPU collectives, two host
devices each) shards a batch of GMRF log-likelihoods and gradients over all
four devices; the gathered result must match this process computing the
whole batch alone."""

from __future__ import annotations

import importlib.util
import os
import socket
import subprocess
import sys
from pathlib import Path

import jax
import numpy as np
import pytest

import velmora

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "multiprocess_gmrf.py"
TIMEOUT = 240  # seconds for both processes together, compilation included


def load_example():
    example_spec = importlib.util.spec_from_file_location("multiprocess_gmrf", EXAMPLE)
    module = importlib.util.module_from_spec(example_spec)
    example_spec.loader.exec_module(module)
    return module


def free_loopback_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_two_processes(tmp_path: Path, batch: int) -> list[dict]:
    env = dict(os.environ, JAX_PLATFORMS="cpu", JAX_ENABLE_X64="1",
               XLA_FLAGS="--xla_force_host_platform_device_count=2")
    coordinator = f"127.0.0.1:{free_loopback_port()}"
    procs = []
    for pid in range(2):
        cmd = [sys.executable, str(EXAMPLE), "--coordinator", coordinator, "--num-processes", "2",
               "--process-id", str(pid), "--batch", str(batch), "--timeout", str(TIMEOUT // 2),
               "--out", str(tmp_path / f"p{pid}.npz")]
        procs.append(subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True))
    logs = []
    try:
        for p in procs:
            logs.append(p.communicate(timeout=TIMEOUT)[0])
    except subprocess.TimeoutExpired:
        for p in procs:
            p.kill()
        pytest.fail("the two processes did not finish in time:\n" + "\n".join(
            p.communicate()[0][-2000:] for p in procs))
    for pid, (p, log) in enumerate(zip(procs, logs)):
        assert p.returncode == 0, f"process {pid} failed:\n{log[-4000:]}"
    return [dict(np.load(tmp_path / f"p{pid}.npz")) for pid in range(2)]


def test_batch_sharded_across_two_processes(tmp_path):
    example = load_example()
    batch = 8
    results = run_two_processes(tmp_path, batch)

    prob = example.problem(batch=batch)
    before = velmora.factorization_count()
    # Blocked on: dispatch is asynchronous, and the count is read next.
    values, grads = jax.block_until_ready(jax.jit(example.loglik_and_grad(prob))(prob["thetas"], prob["ys"]))
    alone = velmora.factorization_count() - before
    for r in results:
        assert int(r["devices"]) == 4
        np.testing.assert_allclose(r["values"], np.asarray(values), rtol=1e-12)
        np.testing.assert_allclose(r["grads"], np.asarray(grads), rtol=1e-10, atol=1e-12)
    # Each process factorized only its own half of the batch.
    assert [int(r["factorizations"]) for r in results] == [alone // 2] * 2

    # The values also against dense NumPy, independent of velmora.
    Ai, Aj, n = prob["Ai"], prob["Aj"], prob["n"]
    for theta, y, got in zip(prob["thetas"], prob["ys"], results[0]["values"]):
        Qx = np.exp(theta[0]) * (np.exp(theta[1]) * prob["eye"] + prob["lap"])
        Q = np.zeros((n, n))
        np.add.at(Q, (Ai, Aj), Qx)
        Q = Q + np.triu(Q, 1).T
        r = y - np.linalg.solve(Q, prob["h"])
        want = 0.5 * np.linalg.slogdet(Q)[1] - 0.5 * r @ Q @ r - 0.5 * n * np.log(2 * np.pi)
        assert got == pytest.approx(want, rel=1e-11)
