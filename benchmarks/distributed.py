"""velmora.distributed per process count: time, CPU and peak memory of each
process, and the memory-cap demonstration.

    python benchmarks/distributed.py [--grid 2d|3d] [--k K] [--procs 1,2,4]
                                     [--solve-only] [--cap-mb MB] [--cap-k K]

For each process count P, runs itself under mpirun (loopback only) on the
Laplacian of a K x K (2-D) or K x K x K (3-D) grid, each process building
only its own block of rows, and prints per process: the first solve (MUMPS
analysis + factorization + solve), a second solve with new values (the
pattern cached: factorization + solve), the CPU time, and memory: the peak
RSS over the two solves, the solver's own part of it (peak RSS minus the
RSS just before the first velmora call, which holds the interpreter, JAX,
MPI and the process's own rows), and MUMPS's estimate and use (INFO(15),
INFO(22)). Each P ends with the largest process's figures and their ratio
to one process's, with and without the fixed cost of JAX. Unless
--solve-only: the log-determinant with new values and its value and
gradient (selected entries of the inverse), and on one process velmora's
CHOLMOD on the whole matrix, the single-process engine the distributed one
is compared with (these come after the memory figures are taken).

--cap-mb runs the memory-cap demonstration: the 3-D Laplacian of --cap-k
under velmora.distributed.set_memory_limit(MB), MUMPS's working memory limit
per process, on each of --procs: it prints per process count whether the
solve succeeded or MUMPS's error, and per process what MUMPS estimated,
allocated and used (INFO(15), INFO(16), INFO(22)), the peak RSS and the
solver's own part. A process count whose largest estimate exceeds the limit
should fail with the limit's error; one whose estimates fit should solve.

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


def rss_mb() -> float:
    """This process's resident set now, in MB (2^20 bytes, as ru_maxrss)."""
    status = Path("/proc/self/status").read_text()
    return int(status.split("VmRSS:")[1].split()[0]) / 1024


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
        vd.set_memory_limit(args.cap_mb)
    out = {"rank": vd.rank(), "procs": vd.size(), "n": n}
    out["rss_before_mb"] = rss_mb()
    cpu0 = time.process_time()
    try:
        t = time.perf_counter()
        x = solve(A_local, b).block_until_ready()
        out["first_s"] = time.perf_counter() - t
        t = time.perf_counter()
        solve(A_local * 1.5, b).block_until_ready()
        out["second_s"] = time.perf_counter() - t
        out["ok"] = bool(np.all(np.isfinite(np.asarray(x))))
    except Exception as e:  # noqa: BLE001 - reported, this is the demonstration
        out["ok"] = False
        out["error"] = str(e).splitlines()[0][:300]
    out["cpu_s"] = time.process_time() - cpu0
    out["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    out["own_mb"] = out["peak_rss_mb"] - out["rss_before_mb"]
    out["mumps"] = vd.memory_report()
    out["analyses"] = vd.analysis_count()
    if out["ok"] and not args.cap_mb and not args.solve_only:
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
        if vd.size() == 1:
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


def memory_columns(r: dict) -> str:
    m = r.get("mumps") or {}
    return (f"{r['peak_rss_mb']:>8.0f} {r['own_mb']:>7.0f} {m.get('estimated_mb', 0):>7} "
            f"{m.get('allocated_mb', 0):>7} {m.get('used_mb', 0):>6}")


def summary(p: int, rows: list[dict], base: dict | None) -> str:
    """The largest process's peak RSS and own part, and their ratios to one
    process's."""
    peak = max(r["peak_rss_mb"] for r in rows)
    own = max(r["own_mb"] for r in rows)
    line = f"   P={p}: largest peak RSS {peak:.0f} MB, solver's own part {own:.0f} MB"
    if base and p != 1:
        line += (f"; vs 1 process {peak / base['peak']:.2f}x with JAX's fixed cost, "
                 f"{own / base['own']:.2f}x without")
    return line


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--grid", choices=("2d", "3d"), default="2d")
    parser.add_argument("--k", type=int, default=300)
    parser.add_argument("--procs", default="1,2,4")
    parser.add_argument("--solve-only", action="store_true")
    parser.add_argument("--cap-mb", type=int, default=0)
    parser.add_argument("--cap-k", type=int, default=40)
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return

    procs = [int(x) for x in args.procs.split(",") if x]
    head = (f"{'P':>2} {'rank':>4} {'first s':>8} {'second s':>9} {'cpu s':>7} {'peak MB':>8} "
            f"{'own MB':>7} {'est MB':>7} {'alloc':>7} {'used':>6}")
    if args.cap_mb:
        n = args.cap_k**3
        print(f"memory limit {args.cap_mb} MB per process (set_memory_limit, MUMPS's ICNTL(23)), "
              f"3-D Laplacian k = {args.cap_k}, n = {n:,}")
        print("MUMPS's figures per process: est = INFO(15), alloc = INFO(16), used = INFO(22), MB")
        print(head)
        for p in procs:
            rows = launch(p, ["--grid", "3d", "--k", str(args.cap_k), "--cap-mb", str(args.cap_mb)])
            for r in rows:
                if "peak_rss_mb" not in r:
                    print(f"{p:>2} {r['rank']:>4} no result: {r.get('error')}")
                    continue
                times = (f"{r['first_s']:>8.3f} {r['second_s']:>9.3f}" if r.get("ok")
                         else f"{'-':>8} {'-':>9}")
                print(f"{p:>2} {r['rank']:>4} {times} {r['cpu_s']:>7.2f} {memory_columns(r)}")
            ok = all(r.get("ok") for r in rows)
            largest = max((r.get("mumps", {}).get("estimated_max_mb", 0) for r in rows), default=0)
            detail = next((r.get("error") for r in rows if not r.get("ok")), "")
            print(f"   {p} process(es): {'solved' if ok else 'failed'}; MUMPS's largest estimate "
                  f"{largest} MB {'<=' if largest <= args.cap_mb else '>'} the limit {args.cap_mb} MB")
            if detail:
                print(f"   {detail}")
        return

    dims = 2 if args.grid == "2d" else 3
    print(f"{args.grid} Laplacian, k = {args.k}, n = {args.k ** dims:,}")
    print("peak = peak RSS over the two solves; own = peak minus the RSS before the first velmora call;")
    print("MUMPS's figures per process: est = INFO(15), alloc = INFO(16), used = INFO(22), MB")
    print(head)
    base = None
    for p in procs:
        rows = launch(p, ["--grid", args.grid, "--k", str(args.k)] + (["--solve-only"] if args.solve_only else []))
        good = [r for r in rows if r.get("ok")]
        for r in rows:
            if not r.get("ok"):
                print(f"{p:>2} {r['rank']:>4} failed: {r.get('error')}")
                continue
            print(f"{p:>2} {r['rank']:>4} {r['first_s']:>8.3f} {r['second_s']:>9.3f} {r['cpu_s']:>7.2f} "
                  f"{memory_columns(r)}")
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
        if len(good) == len(rows):
            if p == 1:
                base = {"peak": good[0]["peak_rss_mb"], "own": good[0]["own_mb"]}
            print(summary(p, good, base))


if __name__ == "__main__":
    main()
