"""Peak resident memory of one solve, measured in a fresh process.

    python benchmarks/memory_probe.py {velmora|raw|logdet|grad} M

Builds the 2-D Laplacian on an M x M grid, prepares everything that is not
the solve itself (imports, arrays, for velmora the compiled executable),
then records the resident set as the baseline, resets the kernel's peak
counter, runs analysis + factorization + solve once and prints, as JSON,
how far the peak rose above the baseline. Both sides import the same
modules so that their baselines are alike. The sides "logdet" and "grad"
instead run velmora's log det, and its value and gradient, once each.
"""

from __future__ import annotations

import json
import os
import resource
import sys
from pathlib import Path

os.environ.setdefault("JAX_ENABLE_X64", "1")

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))

import matrices  # noqa: E402
import velmora  # noqa: E402


def status_kib() -> dict[str, int]:
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(rest.split()[0])
    return out


def reset_peak() -> bool:
    """Set VmHWM back to the current RSS (Linux >= 4.0); False if refused."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def main() -> None:
    side, m = sys.argv[1], int(sys.argv[2])
    A = matrices.poisson2d(m)
    U = sp.triu(A, format="csc")
    U.sort_indices()
    n = A.shape[0]
    indptr = U.indptr.astype(np.int32)
    indices = U.indices.astype(np.int32)
    values = np.ascontiguousarray(U.data, dtype=np.float64)
    b = np.ones(n)

    if side == "velmora":
        Aj = np.repeat(np.arange(n, dtype=np.int32), np.diff(indptr))
        args = tuple(jax.device_put(a) for a in (indices, Aj, values, b))
        compiled = jax.jit(velmora.cholesky.solve).lower(*args).compile()
        run = lambda: np.asarray(jax.block_until_ready(compiled(*args)))  # noqa: E731
    elif side in ("logdet", "grad"):
        Aj = np.repeat(np.arange(n, dtype=np.int32), np.diff(indptr))
        args = tuple(jax.device_put(a) for a in (indices, Aj, values))

        def logdet(Ai, Aj, Ax):
            return velmora.cholesky.logdet(Ai, Aj, Ax, n)

        fn = logdet if side == "logdet" else jax.value_and_grad(logdet, argnums=2)
        compiled = jax.jit(fn).lower(*args).compile()
        run = lambda: jax.block_until_ready(compiled(*args))  # noqa: E731
    elif side == "raw":
        import velmora_bench_raw

        vals = values[None, :]

        def run():
            raw = velmora_bench_raw.RawCholmod(indptr, indices, n)
            x = np.asarray(raw.solution(vals, b))
            run.usage = raw.memory_usage
            return x

    else:
        raise SystemExit(f"unknown side {side!r}")

    before = status_kib()
    maxrss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    exact = reset_peak()
    x = run()
    after = status_kib()
    maxrss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    if side in ("logdet", "grad"):
        residual = None
    else:
        residual = float(np.linalg.norm(A @ x - b) / np.linalg.norm(b))
    if exact:
        peak_kib = after["VmHWM"] - before["VmRSS"]
    else:  # the peak counter cannot be reset: only a rise above the old peak shows
        peak_kib = max(after["VmHWM"] - max(before["VmHWM"], before["VmRSS"]), 0)
    print(
        json.dumps(
            {
                "side": side,
                "n": n,
                "peak_above_baseline_bytes": peak_kib * 1024,
                "baseline_rss_bytes": before["VmRSS"] * 1024,
                "method": "VmHWM after reset" if exact else "VmHWM rise",
                "ru_maxrss_rise_bytes": (maxrss_after - maxrss_before) * 1024,
                "cholmod_peak_bytes": getattr(run, "usage", None),
                "residual": residual,
            }
        )
    )


if __name__ == "__main__":
    main()
