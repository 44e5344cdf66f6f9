"""Run every velmora benchmark side by side, print a table, save JSON.

    python benchmarks/run.py [--quick] [--out PATH] [--only P1,P4,...] [--figures DIR]

P9-P11 are the log-determinant gradient rows: value_and_grad(logdet) over
logdet (P9), its peak memory (P10) and the GMRF likelihoods (P11).
P12-P14 are the LU rows of one pattern: new values every call (P12), a
fori_loop of solves whose values move every step (P13), and a repeated
(pattern, values) pair (P14). P15 is complex LU with new values every call.

Needs JAX's 64-bit mode (``JAX_ENABLE_X64=1``; set here if absent) and the
raw reference module ``velmora_bench_raw`` (build with
``-Ccmake.define.VELMORA_BENCH=ON``; ``make bench`` does). Each ratio
compares figures from this one process run, taken in alternating rounds
after a warm-up; the figures are medians. Exits with status 2 when CHOLMOD
runs on the reference BLAS, since every supernodal figure would then be
meaningless.

After the table, the figures of the run (time against problem size, the
log-determinant gradient ratio, the LU ratios) are written as PNGs into
``--figures`` (default ``benchmarks/figures``; ``--figures ''`` skips them);
``benchmarks/figures.py`` redraws them from a saved JSON.
"""

from __future__ import annotations

import argparse
import ctypes
import datetime
import json
import os
import platform
import re
import sys
import time
from pathlib import Path

os.environ.setdefault("JAX_ENABLE_X64", "1")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import jax  # noqa: E402

jax.config.update("jax_enable_x64", True)

try:
    import velmora_bench_raw  # noqa: E402,F401
except ImportError as e:  # pragma: no cover - depends on the build
    raise SystemExit(
        "benchmarks: the raw reference module velmora_bench_raw is not built ("
        f"{e}). Build it with: pip install --no-build-isolation . "
        "-Ccmake.define.VELMORA_BENCH=ON (make bench does this)."
    )

import numpy as np  # noqa: E402

import complex_lu  # noqa: E402
import workloads as W  # noqa: E402

ALL_IDS = ("P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9", "P10", "P11", "P12", "P13", "P14", "P15")
REFERENCE_BLAS_DIR = "/usr/lib/x86_64-linux-gnu/blas/"


# ---------------------------------------------------------------------------
# BLAS


def blas_report() -> dict:
    """Which BLAS CHOLMOD runs on, read after a forced supernodal factorization.

    Raises SystemExit(2) when it is the reference BLAS.
    """
    p = W.laplace2d(30)
    r = velmora_bench_raw.RawCholmod(p.indptr, p.indices, p.n, supernodal=2)
    r.factor_only(p.values, 1)
    mapped = set()
    with open("/proc/self/maps") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 6 and parts[5].startswith("/"):
                mapped.add(parts[5])
    blas_like = sorted(
        m for m in mapped
        if re.match(r"lib(open)?blas|libblis|libmkl|libatlas|libcblas|libscipy_openblas",
                    os.path.basename(m))
    )
    # CHOLMOD's dependency is libblas.so.3; the loader shows its real path.
    cholmod_blas = [m for m in blas_like if os.path.basename(m).startswith("libblas.so")]
    if any(m.startswith(REFERENCE_BLAS_DIR) for m in cholmod_blas):
        raise SystemExit(
            "benchmarks: FATAL: CHOLMOD is running on the reference BLAS "
            f"({', '.join(cholmod_blas)}). Supernodal timings would be meaningless. Install "
            "libopenblas-dev (scripts/bootstrap.sh does) or select OpenBLAS with "
            "'update-alternatives --config libblas.so.3-x86_64-linux-gnu'."
        )
    info = {
        "cholmod_blas": cholmod_blas,
        "mapped_blas_libraries": blas_like,
        "libblas.so.3": os.path.realpath("/usr/lib/x86_64-linux-gnu/libblas.so.3"),
        "forced_supernodal_check": bool(r.is_super),
        "OPENBLAS_CORETYPE": os.environ.get("OPENBLAS_CORETYPE"),
    }
    try:  # ask OpenBLAS itself, through the copy CHOLMOD loaded
        lib = ctypes.CDLL(cholmod_blas[0] if cholmod_blas else "libblas.so.3")
        lib.openblas_get_config.restype = ctypes.c_char_p
        info["openblas_config"] = lib.openblas_get_config().decode()
        info["openblas_threads"] = int(lib.openblas_get_num_threads())
        lib.openblas_get_corename.restype = ctypes.c_char_p
        info["openblas_core"] = lib.openblas_get_corename().decode()
    except (OSError, AttributeError, IndexError):
        pass
    return info


# ---------------------------------------------------------------------------
# Orchestration


def measure(sizes: W.Sizes, only: set[str], memory_repeats: int, log) -> tuple[list, list]:
    rows: list[dict] = []
    scaling: list[dict] = []
    budget = sizes.budget
    # First, while the installed modules are surely the ones this process
    # loaded: the probes import them afresh.
    memory_row = None
    if "P7" in only:
        log("peak memory (fresh processes)")
        try:
            memory_row = W.p7(sizes.memory_grid, memory_repeats)
        except RuntimeError as e:  # a probe died: report it, keep the other workloads
            log(f"P7 failed: {e}")
            memory_row = W.row("P7", f"2-D Laplacian {sizes.memory_grid}², peak memory of one solve",
                               reference="raw CHOLMOD analyse+factorize+solve", target=1.3,
                               unit="memory ratio", note=f"failed: {str(e).splitlines()[-1][:200]}")
    lu = W.LuLayer()
    if lu.solve is None:
        log(f"LU rows without velmora: {lu.reason}")

    # Cholesky with new values: P1, P4 (2-D) and the P1 scaling series share
    # measurements where sizes coincide.
    chol_sizes = set()
    if "P1" in only:
        chol_sizes |= {sizes.laplace2d, *sizes.scaling_chol}
    if "P4" in only:
        chol_sizes |= set(sizes.scipy2d)
    chol = {}
    for m in sorted(chol_sizes):
        p = W.laplace2d(m)
        with_scipy = m in sizes.scipy2d and "P4" in only
        # jax's spsolve (scipy behind a callback) costs as much as scipy: once
        # at the P1 size is enough to show it.
        with_jax = m == sizes.laplace2d
        log(f"Cholesky, new values: {p.name}")
        chol[m] = (p, *W.cholesky_new_values(p, budget, with_scipy=with_scipy, with_jax=with_jax))
    if "P1" in only:
        p, stats, kind = chol[sizes.laplace2d]
        rows.append(W.p1_row(p, stats, kind))
        p3d = W.laplace3d(sizes.laplace3d)
        log(f"Cholesky, new values: {p3d.name}")
        stats3, kind3 = W.cholesky_new_values(p3d, budget, with_scipy=False,
                                              with_jax=sizes.spsolve_3d)
        rows.append(W.p1_row(p3d, stats3, kind3))
        for m in sizes.scaling_chol:
            p, stats, kind = chol[m]
            scaling.append(scaling_point("P1", p, stats, kind))

    if "P2" in only:
        for p in (W.laplace2d(sizes.laplace2d), W.laplace3d(sizes.laplace3d)):
            log(f"Cholesky, repeated values: {p.name}")
            rows.append(W.p2(p, budget))

    if "P3" in only:
        log(f"tiny system n={sizes.tiny}")
        rows.append(W.p3(sizes.tiny, budget))

    if "P4" in only:
        for m in sizes.scipy2d:
            p, stats, kind = chol[m]
            rows.append(W.p4_cholesky_row(p, stats, kind))

    lu_cache = {}

    def lu_measure(p, with_scipy):
        log(f"LU, new values: {p.name}")
        return W.lu_new_values(p, lu, budget, with_scipy=with_scipy)

    # The circuits are real matrices; without the data folder their rows say so.
    circuits = [name for name in sizes.circuits if W.circuit_available(name)]
    absent = [W.row(id_, name, note=f"skipped: {name} not found in {W.matrices.DATA_DIR}")
              for id_ in ("P4", "P8") for name in sizes.circuits if name not in circuits]
    if "P4" in only or "P8" in only:
        for name in circuits:
            p = W.circuit(name)
            lu_cache[name] = (p, lu_measure(p, with_scipy="P4" in only))
        p = W.convdiff(sizes.convdiff)
        lu_cache["convdiff"] = (p, lu_measure(p, with_scipy="P4" in only))
    if "P4" in only:
        for name in circuits:
            p, stats = lu_cache[name]
            rows.append(W.p4_lu_row(p, stats, lu, with_target=True))
        rows.extend(r for r in absent if r["id"] == "P4")
        p, stats = lu_cache["convdiff"]
        rows.append(W.p4_lu_row(p, stats, lu, with_target=False))

    if "P5" in only:
        log(f"batch of {sizes.batch}")
        rows.append(W.p5(sizes.batch_grid, sizes.batch, budget))

    if "P6" in only:
        log("gradient of log det")
        rows.append(W.p6(sizes.selinv_grid, budget))

    if memory_row is not None:
        rows.append(memory_row)

    if "P9" in only:
        for p in ([W.laplace2d(m) for m in sizes.grad_2d] + [W.laplace3d(m) for m in sizes.grad_3d]):
            log(f"value_and_grad(logdet): {p.name}")
            rows.append(W.p9(p, budget))
    if "P10" in only:
        log("peak memory of the log det gradient (fresh processes)")
        try:
            rows.append(W.p10(sizes.grad_memory_grid, memory_repeats))
        except RuntimeError as e:
            log(f"P10 failed: {e}")
    if "P11" in only:
        for m in sizes.gmrf_grids:
            log(f"GMRF likelihoods: {m}²")
            rows += W.p11(m, budget)

    if "P8" in only:
        for name in (*circuits, "convdiff"):
            p, stats = lu_cache[name]
            rows.append(W.p8_row(p, stats, lu))
        rows.extend(r for r in absent if r["id"] == "P8")
        for m in sizes.scaling_lu:
            if m == sizes.convdiff:
                p, stats = lu_cache["convdiff"]
            else:
                p = W.convdiff(m)
                stats = lu_measure(p, with_scipy=False)
            scaling.append(scaling_point("P8", p, stats, None))
    lu_fast = [*sizes.lu_fast, "convdiff"]
    circuits = [name for name in sizes.lu_fast if W.circuit_available(name)]
    for id_ in ("P12", "P13", "P14"):
        if id_ not in only:
            continue
        for name in lu_fast:
            if name != "convdiff" and name not in circuits:
                rows.append(W.row(id_, name, note=f"skipped: {name} not found in {W.matrices.DATA_DIR}"))
                continue
            p = W.convdiff(sizes.convdiff) if name == "convdiff" else W.circuit(name)
            log(f"{id_}: {p.name}")
            if id_ == "P12":
                rows.append(W.p12(p, lu, budget))
            elif id_ == "P13":
                steps = sizes.newton_steps_large if name == "convdiff" else sizes.newton_steps
                rows.append(W.p13(p, lu, steps, budget))
            else:
                rows.append(W.p14(p, lu, budget))

    if "P15" in only:
        rows.extend(complex_lu.p15(sizes, budget, log))
    return rows, scaling


def scaling_point(series: str, p, stats, kind) -> dict:
    v = stats["velmora"].median if "velmora" in stats else None
    ref = stats["raw"].median
    return {
        "series": series,
        "workload": p.name,
        "n": p.n,
        "nnz": p.nnz,
        "velmora_s": v,
        "reference_s": ref,
        "ratio": v / ref if v is not None else None,
        "factor": kind,
    }


# ---------------------------------------------------------------------------
# Output


def fmt_target(r: dict) -> str:
    if r["target"] is None:
        return "-"
    sign = "≤" if r["sense"] == "<=" else "≥"
    suffix = " of raw adv." if r["unit"] == "share of raw advantage" else "×"
    return f"{sign} {r['target']:g}{suffix}"


def fmt_figure(r: dict) -> str:
    if r["figure"] is None:
        return "-"
    if r["unit"].startswith("overhead"):
        return "+" + W.fmt_time(r["figure"])
    return f"{r['figure']:.3f}"


def fmt_met(r: dict) -> str:
    return {True: "yes", False: "NO", None: "-"}[r["met"]]


def fmt_cell(r: dict, key: str) -> str:
    if r["unit"] == "memory ratio":
        b = r.get("velmora_bytes" if key == "velmora_s" else "reference_bytes")
        return "-" if b is None else f"{b / 2**20:.1f} MiB"
    return W.fmt_time(r[key])


def table(rows: list[dict], scaling: list[dict]) -> str:
    head = ["id", "workload", "velmora", "reference", "ratio", "target", "met", "factor"]
    body = [
        [r["id"], r["workload"], fmt_cell(r, "velmora_s"), fmt_cell(r, "reference_s"),
         fmt_figure(r), fmt_target(r), fmt_met(r), r.get("factor") or "-"]
        for r in rows
    ]
    lines = grid(head, body)
    lines.append("")
    lines.append("reference of each row and notes:")
    for r in rows:
        lines.append(f"  {r['id']} {r['workload']}: reference = {r['reference']}"
                     + (f"; {r['note']}" if r["note"] else ""))
    if scaling:
        lines.append("")
        lines.append("scaling (time against n):")
        lines += grid(
            ["series", "workload", "n", "nnz", "velmora", "reference", "ratio", "factor"],
            [[s["series"], s["workload"], str(s["n"]), str(s["nnz"]), W.fmt_time(s["velmora_s"]),
              W.fmt_time(s["reference_s"]), "-" if s["ratio"] is None else f"{s['ratio']:.3f}",
              s["factor"] or "-"] for s in scaling],
        )
    return "\n".join(lines)


def grid(head: list[str], body: list[list[str]]) -> list[str]:
    widths = [max(len(h), *(len(b[i]) for b in body)) if body else len(h) for i, h in enumerate(head)]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"  # noqa: E731
    return [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(b) for b in body]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, few rounds (smoke test)")
    ap.add_argument("--out", default=str(HERE / "results.json"), help="JSON output path")
    ap.add_argument("--only", default="", help="comma-separated workload ids, e.g. P1,P4")
    ap.add_argument("--figures", default=str(HERE / "figures"),
                    help="folder for the PNG figures of the run ('' for none)")
    ap.add_argument("--memory-repeats", type=int, default=None,
                    help="fresh processes per side for P7 (default 3, quick 1)")
    args = ap.parse_args(argv)
    only = {s.strip().upper() for s in args.only.split(",") if s.strip()} or set(ALL_IDS)
    unknown = only - set(ALL_IDS)
    if unknown:
        ap.error(f"unknown workload ids: {', '.join(sorted(unknown))}")
    sizes = W.QUICK if args.quick else W.FULL
    repeats = args.memory_repeats or (1 if args.quick else 3)

    def log(msg):
        print(f"[{time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)

    import velmora

    started = time.perf_counter()
    load_before = os.getloadavg()
    blas = blas_report()
    log(f"CHOLMOD BLAS: {', '.join(blas['cholmod_blas']) or 'unknown'}"
        + (f" ({blas['openblas_config']})" if "openblas_config" in blas else ""))
    rows, scaling = measure(sizes, only, repeats, log)
    elapsed = time.perf_counter() - started
    load_after = os.getloadavg()

    meta = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "quick": args.quick,
        "only": sorted(only),
        "elapsed_s": elapsed,
        "python": sys.version.split()[0],
        "jax": jax.__version__,
        "numpy": np.__version__,
        "scipy": __import__("scipy").__version__,
        "velmora_module": getattr(velmora, "__file__", None),
        "machine": platform.machine(),
        "cpu": cpu_name(),
        "cpus": os.cpu_count(),
        "blas": blas,
        "load_average_before": load_before,
        "load_average_after": load_after,
        "method": ("warm-up, then alternating rounds of all sides in one process; "
                   "figures are medians of per-call times (velmora/scipy/JAX timed with "
                   "perf_counter around each call incl. block_until_ready, raw CHOLMOD/KLU "
                   "timed in C++ with std::chrono)"),
    }
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"meta": meta, "rows": rows, "scaling": scaling}, indent=1) + "\n")

    print(table(rows, scaling))
    print()
    print(f"BLAS used by CHOLMOD: {', '.join(blas['cholmod_blas'])}"
          + (f" ({blas['openblas_config']}, core {blas.get('openblas_core')}, "
             f"{blas.get('openblas_threads')} threads)" if "openblas_config" in blas else ""))
    busiest = max(load_before[0], load_after[0])
    if busiest > (os.cpu_count() or 1):
        print(f"warning: the machine was busy (1-minute load average up to {busiest:.1f} on "
              f"{os.cpu_count()} CPUs); expect noisy figures. Paired-round figures are in the notes.")
    missed = [r["id"] + " " + r["workload"] for r in rows if r["met"] is False]
    print(f"targets met: {sum(r['met'] is True for r in rows)}, missed: {len(missed)}, "
          f"without a target or skipped: {sum(r['met'] is None for r in rows)}")
    print(f"results written to {out} ({elapsed:.0f} s)")
    if args.figures:
        import figures

        made = figures.write(json.loads(out.read_text()), Path(args.figures))
        print(f"figures written: {', '.join(str(p) for p in made) or 'none (no rows to draw)'}")
    return 0


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


if __name__ == "__main__":
    sys.exit(main())
