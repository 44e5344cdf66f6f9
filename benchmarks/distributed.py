"""velmora.distributed per process count: time, CPU and peak memory of each
process, and the memory-cap demonstration.

    python benchmarks/distributed.py [--grid 2d|3d] [--k K] [--procs 1,2,4]
                                     [--cap-mb MB] [--cap-k K]

For each process count P, runs itself under mpirun (loopback only) on the
Laplacian of a K x K (2-D) or K x K x K (3-D) grid, each process building
only its own block of rows, and prints per process: the first solve (MUMPS
analysis + factorization + solve), a second solve with new values (the
pattern cached: factorization + solve), the log-determinant with new values
and its value and gradient (selected entries of the inverse), the CPU time,
the peak RSS, and the ratio of peak RSS to one process's. On one process it also times velmora's
CHOLMOD on the whole matrix, the single-process engine the distributed one
is compared with.

--cap-mb runs the memory-cap demonstration: the 3-D Laplacian of --cap-k
under an address-space limit of MB per process (RLIMIT_AS, set after the
imports), on 1 process and then on 4: one process should fail with MUMPS's
allocation error while four processes meet the limit.

All figures come from this one run on this machine; on a shared 2-core
machine the process counts above 2 share cores, so wall times there show
overheads, not speed-up.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "distributed"))

from problems import laplacian_rows  # noqa: E402


def worker(args) -> None:
    import jax
    import numpy as np

    jax.config.update("jax_enable_x64", True)
    from jax.experimental import sparse as jsparse

    import velmora
    import velmora.distributed as vd

    dims = 2 if args.grid == "2d" else 3
    n = args.k**dims
    cuts = np.linspace(0, n, vd.size() + 1).astype(int)
    first, last = int(cuts[vd.rank()]), int(cuts[vd.rank() + 1])
    A = laplacian_rows(args.k, dims, first, last)
    b = np.ones(last - first)
    A_local = jsparse.BCOO.from_scipy_sparse(A)
    solve = jax.jit(vd.cholesky.solve)
    if args.cap_mb:
        resource.setrlimit(resource.RLIMIT_AS, (args.cap_mb << 20, args.cap_mb << 20))
    out = {"rank": vd.rank(), "procs": vd.size(), "n": n}
    cpu0 = time.process_time()
    try:
        t = time.perf_counter()
        x = solve(A_local, b).block_until_ready()
        out["first_s"] = time.perf_counter() - t
        t = time.perf_counter()
        solve(A_local * 1.5, b).block_until_ready()
        out["second_s"] = time.perf_counter() - t
        out["ok"] = bool(np.all(np.isfinite(np.asarray(x))))
        if not args.cap_mb:
            # The log-determinant with new values on the cached pattern,
            # and its gradient (selected entries of the inverse).
            logdet = jax.jit(vd.cholesky.logdet)
            value_and_grad = jax.jit(jax.value_and_grad(lambda v: vd.cholesky.logdet(
                jsparse.BCOO((v, A_local.indices), shape=A_local.shape))))
            # Compiled first (each warm-up factorizes values of its own).
            logdet(A_local * 1.75).block_until_ready()
            jax.block_until_ready(value_and_grad(A_local.data * 1.25))
            t = time.perf_counter()
            logdet(A_local * 2.0).block_until_ready()
            out["logdet_s"] = time.perf_counter() - t
            t = time.perf_counter()
            jax.block_until_ready(value_and_grad(A_local.data * 2.5))
            out["grad_s"] = time.perf_counter() - t
    except Exception as e:  # noqa: BLE001 - reported, this is the demonstration
        out["ok"] = False
        out["error"] = str(e).splitlines()[0][:200]
    out["cpu_s"] = time.process_time() - cpu0
    out["analyses"] = vd.analysis_count()
    out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    # Peak address space, what RLIMIT_AS bounds (JAX's threads reserve much
    # more of it than they touch).
    status = Path("/proc/self/status").read_text()
    out["peak_vm_mb"] = int(status.split("VmPeak:")[1].split()[0]) / 1024
    if vd.size() == 1 and not args.cap_mb:
        # velmora's CHOLMOD on the same matrix, same process (warm after one call).
        coo = A.tocoo()
        i, j = coo.row.astype(np.int32), coo.col.astype(np.int32)
        up = i <= j
        chol = jax.jit(velmora.cholesky.solve)
        chol(i[up], j[up], coo.data[up], b).block_until_ready()
        t = time.perf_counter()
        chol(i[up], j[up], coo.data[up] * 1.5, b).block_until_ready()
        out["cholmod_refactor_s"] = time.perf_counter() - t
        velmora.clear_cache()
        t = time.perf_counter()
        chol(i[up], j[up], coo.data[up], b).block_until_ready()
        out["cholmod_first_s"] = time.perf_counter() - t
        chol_grad = jax.jit(jax.value_and_grad(lambda v: velmora.cholesky.logdet(i[up], j[up], v, n)))
        jax.block_until_ready(chol_grad(coo.data[up] * 2.0))
        t = time.perf_counter()
        jax.block_until_ready(chol_grad(coo.data[up] * 2.5))
        out["cholmod_grad_s"] = time.perf_counter() - t
    os.write(1, ("RESULT " + json.dumps(out) + "\n").encode())


def launch(nprocs: int, argv: list[str]) -> list[dict]:
    from launch import mpirun

    proc = mpirun(nprocs, __file__, "--worker", *argv, timeout=3000)
    rows = [json.loads(line[7:]) for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    if len(rows) != nprocs:
        rows.append({"rank": -1, "procs": nprocs, "ok": False, "error": f"mpirun exit {proc.returncode}: "
                     + (proc.stderr.strip().splitlines() or [""])[-1][:200]})
    return sorted(rows, key=lambda r: r["rank"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--grid", choices=("2d", "3d"), default="2d")
    parser.add_argument("--k", type=int, default=300)
    parser.add_argument("--procs", default="1,2,4")
    parser.add_argument("--cap-mb", type=int, default=0)
    parser.add_argument("--cap-k", type=int, default=40)
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return

    dims = 2 if args.grid == "2d" else 3
    print(f"{args.grid} Laplacian, k = {args.k}, n = {args.k ** dims:,}")
    print(f"{'P':>2} {'rank':>4} {'first s':>8} {'second s':>9} {'cpu s':>7} {'peak MB':>8} {'vs P=1':>7}")
    base = None
    for p in [int(x) for x in args.procs.split(",") if x]:
        rows = launch(p, ["--grid", args.grid, "--k", str(args.k)])
        for r in rows:
            if not r.get("ok"):
                print(f"{p:>2} {r['rank']:>4} failed: {r.get('error')}")
                continue
            if p == 1:
                base = r["peak_rss_mb"]
            ratio = f"{r['peak_rss_mb'] / base:.2f}" if base else "-"
            print(f"{p:>2} {r['rank']:>4} {r['first_s']:>8.3f} {r['second_s']:>9.3f} {r['cpu_s']:>7.2f} "
                  f"{r['peak_rss_mb']:>8.0f} {ratio:>7}")
            if "grad_s" in r:
                print(f"   logdet (new values) {r['logdet_s']:.3f} s, value and gradient {r['grad_s']:.3f} s "
                      f"({r['grad_s'] / r['logdet_s']:.1f}x)")
            if "cholmod_first_s" in r:
                print(f"   velmora CHOLMOD, one process: first {r['cholmod_first_s']:.3f} s, "
                      f"new values {r['cholmod_refactor_s']:.3f} s; MUMPS/CHOLMOD first "
                      f"{r['first_s'] / r['cholmod_first_s']:.2f}x, new values "
                      f"{r['second_s'] / r['cholmod_refactor_s']:.2f}x")
                print(f"   velmora CHOLMOD value and gradient of logdet {r['cholmod_grad_s']:.3f} s; "
                      f"distributed/CHOLMOD {r['grad_s'] / r['cholmod_grad_s']:.1f}x")
    if args.cap_mb:
        print(f"\nmemory cap {args.cap_mb} MB per process (RLIMIT_AS), 3-D Laplacian k = {args.cap_k}, "
              f"n = {args.cap_k ** 3:,}")
        for p in (1, 4):
            rows = launch(p, ["--grid", "3d", "--k", str(args.cap_k), "--cap-mb", str(args.cap_mb)])
            ok = all(r.get("ok") for r in rows)
            detail = next((r.get("error") for r in rows if not r.get("ok")), "")
            peak = max((r.get("peak_rss_mb", 0) for r in rows), default=0)
            vm = max((r.get("peak_vm_mb", 0) for r in rows), default=0)
            print(f"  {p} process(es): {'solved' if ok else 'failed'}; max peak RSS {peak:.0f} MB, "
                  f"address space {vm:.0f} MB {detail}")


if __name__ == "__main__":
    main()
