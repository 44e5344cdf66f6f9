"""velmora.distributed on one process against velmora's single-process
engines on the same matrices: what going distributed costs.

    python benchmarks/distributed_vs_single.py [--k2 300] [--k3 30] [--rounds 5]

Runs itself under ``mpirun -n 1`` (loopback only). For each matrix, in one
process: the first solve of each engine (analysis, factorization, solve;
caches cleared before it), then ``--rounds`` rounds that alternate the two
engines, each call with new values of the cached pattern (factorization and
solve), and the median of those; and the entries of the factors: MUMPS's
INFOG(29) against CHOLMOD's L (analysed as velmora analyses it) or KLU's L
and U (its defaults, as velmora), from the raw reference module when it is
built (``make setup`` builds it). Matrices: the 2-D and 3-D Laplacians
(Cholesky), a 2-D convection-diffusion operator (LU; velmora's LU with and
without its default iterative refinement, MUMPS's without) and a complex
Hermitian positive definite matrix (Cholesky through the real symmetric
form of twice the order, against CHOLMOD's complex factorization).

It runs twice: with Open MPI's default (a process waiting for messages
polls) and with ``OMPI_MCA_mpi_yield_when_idle=1`` (the tests' setting,
for machines with more processes than cores), which MUMPS feels even on
one process.

The figures are ratios from this one run; on a shared machine compare the
ratios, not the seconds.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "distributed"))


def matrices(k2: int, k3: int):
    import scipy.sparse as sp
    from problems import convection, laplacian_rows, poisson

    lap3 = laplacian_rows(k3, 3, 0, k3**3).tocsr()
    n = k2 * k2
    herm_k = max(k2 * 2 // 3, 2)
    skew = convection(herm_k) - convection(herm_k).T
    herm = (poisson(herm_k) + 0.5 * sp.eye(herm_k * herm_k) + 0.3j * skew).tocsr()
    return [
        (f"2-D Laplacian, n = {n:,}", "cholesky", poisson(k2).tocsr()),
        (f"3-D Laplacian, n = {k3 ** 3:,}", "cholesky", lap3),
        (f"2-D convection-diffusion, n = {n:,}", "lu", convection(k2).tocsr()),
        (f"Hermitian 2-D, n = {herm_k * herm_k:,} (complex)", "cholesky", herm),
    ]


def coordinates(A, cholesky: bool):
    import numpy as np
    import scipy.sparse as sp

    coo = (sp.triu(A) if cholesky else A).tocoo()
    return coo.row.astype(np.int32), coo.col.astype(np.int32), coo.data


def fill_single(A, cholesky: bool):
    """Entries of velmora's single-process factors, or None without the raw
    module (or for complex values, which it does not factor)."""
    import numpy as np
    import scipy.sparse as sp

    try:
        import velmora_bench_raw as raw
    except ImportError:
        return None
    if np.iscomplexobj(A.data):
        return None
    csc = (sp.triu(A) if cholesky else A).tocsc()
    csc.sort_indices()
    indptr, indices = csc.indptr.astype(np.int32), csc.indices.astype(np.int32)
    values = np.ascontiguousarray(csc.data[None, :])
    if cholesky:
        r = raw.RawCholmod(indptr, indices, A.shape[0])
        r.factor_only(values, 1)
        return float(r.factor_entries)
    return float(raw.RawKlu(indptr, indices, A.shape[0]).factor_entries(values))


def worker(args) -> None:
    import jax
    import numpy as np

    jax.config.update("jax_enable_x64", True)
    import velmora
    import velmora.distributed as vd

    results = []
    for name, engine, A in matrices(args.k2, args.k3):
        cholesky = engine == "cholesky"
        i, j, v = coordinates(A, cholesky)
        n = A.shape[0]
        b = np.ones(n, A.dtype)
        dist_mod = vd.cholesky if cholesky else vd.lu
        single_mod = velmora.cholesky if cholesky else velmora.lu
        calls = {"distributed": jax.jit(dist_mod.solve)}
        if cholesky:
            calls["single"] = jax.jit(single_mod.solve)
        else:
            calls["single"] = jax.jit(lambda i, j, v, b: single_mod.solve(i, j, v, b, refine=False))
            calls["single, refined"] = jax.jit(single_mod.solve)
        row = {"name": name, "engine": engine, "first": {}, "new": {}}
        for key, f in calls.items():
            # Compiled first (the caches are cleared below), so that
            # "first" is the engine's first sight of the pattern, not XLA's
            # compilation.
            jax.block_until_ready(f(i, j, v, b))
        for key, f in calls.items():
            # Each engine's first sight of the pattern (the LU calls would
            # otherwise find each other's factorization).
            vd.clear_cache()
            velmora.clear_cache()
            t = time.perf_counter()
            x = jax.block_until_ready(f(i, j, v, b))
            row["first"][key] = time.perf_counter() - t
            residual = np.linalg.norm(A @ np.asarray(x) - b) / np.linalg.norm(b)
            row.setdefault("residual", {})[key] = float(residual)
            if key == "distributed":
                row["mumps_entries"] = vd.memory_report().get("factor_entries")
        times = {key: [] for key in calls}
        for r in range(args.rounds):
            for c, (key, f) in enumerate(calls.items()):
                # Values new to every engine's caches.
                scale = 1.0 + 0.01 * (r + 1) + 0.001 * c
                t = time.perf_counter()
                jax.block_until_ready(f(i, j, v * scale, b))
                times[key].append(time.perf_counter() - t)
        row["new"] = {key: statistics.median(ts) for key, ts in times.items()}
        row["single_entries"] = fill_single(A, cholesky)
        results.append(row)
    os.write(1, ("RESULT " + json.dumps(results) + "\n").encode())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--k2", type=int, default=300)
    parser.add_argument("--k3", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--worker", action="store_true")
    args = parser.parse_args()
    if args.worker:
        worker(args)
        return
    from launch import mpirun

    # Open MPI's default on a machine with a core per process is to poll
    # for messages; OMPI_MCA_mpi_yield_when_idle=1 (the tests' setting, for
    # oversubscribed machines) yields the core at every idle poll. MUMPS
    # probes for messages between fronts even on one process, so the
    # setting is part of what going distributed costs: both are measured.
    for yield_when_idle in ("0", "1"):
        proc = mpirun(1, __file__, "--worker", "--k2", str(args.k2), "--k3", str(args.k3),
                      "--rounds", str(args.rounds), timeout=3000,
                      env={"OMPI_MCA_mpi_yield_when_idle": yield_when_idle})
        lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
        if not lines:
            print(proc.stdout[-2000:], proc.stderr[-4000:])
            raise SystemExit(f"the worker failed (mpirun exit {proc.returncode})")
        print(f"\n=== OMPI_MCA_mpi_yield_when_idle={yield_when_idle} ===")
        report(json.loads(lines[0][7:]))


def report(rows) -> None:
    print("velmora.distributed on 1 process against velmora's single-process engines, same process;")
    print("times: first solve (analysis + factorization + solve), then the median of new-values solves;")
    print("ratio = distributed / single (target <= 1.5)")
    for row in rows:
        print(f"\n{row['name']} ({row['engine']})")
        for key in row["first"]:
            ratio = ""
            if key != "distributed":
                ratio = (f"   ratio first {row['first']['distributed'] / row['first'][key]:.2f}x, "
                         f"new values {row['new']['distributed'] / row['new'][key]:.2f}x")
            print(f"  {key:17s} first {row['first'][key]:7.3f} s  new values {row['new'][key]:7.3f} s  "
                  f"residual {row['residual'][key]:.1e}{ratio}")
        mumps, single = row.get("mumps_entries"), row.get("single_entries")
        if mumps and single:
            print(f"  factor entries: MUMPS {mumps:,.0f}, {'CHOLMOD' if row['engine'] == 'cholesky' else 'KLU'} "
                  f"{single:,.0f}; ratio {mumps / single:.2f}x")
        elif mumps:
            print(f"  factor entries: MUMPS {mumps:,.0f} (real form, order 2n)")

if __name__ == "__main__":
    main()
