"""Figures of a benchmark run, drawn from the JSON that run.py saves.

    python benchmarks/figures.py [RESULTS_JSON] [--out DIR]

``run.py`` calls :func:`write` after every run; this script redraws the
figures of a recorded run without measuring anything. Each figure is
written only when the run has its rows (``--only`` may leave some out):

- ``scaling.png``: time per call against the order n (log-log) for the 2-D
  Laplacian (Cholesky, new values each call: velmora, raw CHOLMOD, scipy's
  spsolve, jax's spsolve) and the convection-diffusion matrix (LU: velmora,
  raw KLU, scipy's splu), each series with its least-squares growth
  exponent where it has two points or more;
- ``logdet_gradient.png``: time of ``value_and_grad(logdet)`` over
  ``logdet`` alone, per problem;
- ``lu_ratios.png``: jitted LU solves against raw KLU, with new values each
  call and with one repeated pair (the latter with and without
  refinement).
"""

from __future__ import annotations

import argparse
import json
import re
from pathlib import Path

HERE = Path(__file__).resolve().parent

# One colour per side, the same in every figure.
COLOURS = {
    "velmora": "#1f77b4",
    "raw": "#ff7f0e",
    "scipy": "#2ca02c",
    "jax_spsolve": "#d62728",
    "plain": "#9467bd",
}


def growth_exponent(n: list[float], t: list[float]) -> float | None:
    """Slope of the least-squares line through (log n, log t), or None for
    fewer than two points."""
    import numpy as np

    if len(n) < 2:
        return None
    slope, _ = np.polyfit(np.log(n), np.log(t), 1)
    return float(slope)


def _series(points: dict[int, float]) -> tuple[list[int], list[float]]:
    ns = sorted(k for k, v in points.items() if v)
    return ns, [points[k] for k in ns]


def _plot_series(ax, label: str, colour: str, points: dict[int, float], marker: str) -> None:
    ns, ts = _series(points)
    if not ns:
        return
    k = growth_exponent(ns, ts)
    text = f"{label} ($\\propto n^{{{k:.2f}}}$)" if k is not None else label
    ax.loglog(ns, ts, marker=marker, color=colour, label=text)


def _short(workload: str) -> str:
    """The problem part of a row's workload name: '2-D Laplacian 250² (n=62500)'."""
    return re.split(r",| vs ", workload)[0]


def scaling(results: dict, out: Path) -> Path | None:
    rows, points = results["rows"], results["scaling"]
    chol = {s: {} for s in ("velmora", "raw", "scipy", "jax_spsolve")}
    lu = {s: {} for s in ("velmora", "raw", "scipy")}
    for p in points:
        target = chol if p["series"] == "P1" else lu
        target["velmora"][p["n"]] = p["velmora_s"]
        target["raw"][p["n"]] = p["reference_s"]
    chol_sizes = {p["n"] for p in points if p["series"] == "P1"}
    lu_sizes = {p["n"] for p in points if p["series"] == "P8"}
    for r in rows:
        if r["id"] not in ("P1", "P4") or "n" not in r:
            continue
        if r["n"] in chol_sizes and "Laplacian" in r["workload"]:
            if r.get("scipy_s"):
                chol["scipy"][r["n"]] = r["scipy_s"]
            if r.get("jax_spsolve_s"):
                chol["jax_spsolve"][r["n"]] = r["jax_spsolve_s"]
        if r["n"] in lu_sizes and "convection" in r["workload"] and r.get("scipy_s"):
            lu["scipy"][r["n"]] = r["scipy_s"]
    if not chol_sizes and not lu_sizes:
        return None

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    specs = []
    if chol_sizes:
        specs.append(("Cholesky: 2-D Laplacian, new values each call", chol,
                      {"raw": "raw CHOLMOD", "scipy": "scipy spsolve", "jax_spsolve": "jax spsolve"}))
    if lu_sizes:
        specs.append(("LU: convection-diffusion, new values each call", lu,
                      {"raw": "raw KLU", "scipy": "scipy splu"}))
    fig, axes = plt.subplots(1, len(specs), figsize=(5.6 * len(specs), 4.2), squeeze=False)
    for ax, (title, data, names) in zip(axes[0], specs):
        _plot_series(ax, "velmora", COLOURS["velmora"], data["velmora"], "o")
        for key, label in names.items():
            _plot_series(ax, label, COLOURS[key], data[key], {"raw": "s", "scipy": "^"}.get(key, "D"))
        ax.set_title(title, fontsize=10)
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.set_xlabel("order n")
        ax.set_ylabel("time per factorize + solve (s)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    path = out / "scaling.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def _bars(ax, labels: list[str], groups: list[tuple[str, str, list[float]]], ylabel: str) -> None:
    import numpy as np

    x = np.arange(len(labels))
    width = 0.8 / len(groups)
    for k, (name, colour, values) in enumerate(groups):
        pos = x - 0.4 + width * (k + 0.5)
        bars = ax.bar(pos, values, width, label=name, color=colour)
        ax.bar_label(bars, labels=[f"{v:.2f}" for v in values], fontsize=7, padding=1)
    ax.set_xticks(x, labels, fontsize=8, rotation=20, ha="right")
    ax.set_ylabel(ylabel)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.grid(True, axis="y", alpha=0.3)


def logdet_gradient(results: dict, out: Path) -> Path | None:
    rows = [r for r in results["rows"] if r["id"] == "P9" and r.get("figure")]
    if not rows:
        return None
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.4, 4.0))
    _bars(ax, [_short(r["workload"]) for r in rows],
          [("value_and_grad(logdet) / logdet", COLOURS["velmora"], [r["figure"] for r in rows])],
          "time ratio")
    target = rows[0].get("target")
    if target:
        ax.axhline(target, color="grey", linestyle="--", linewidth=0.8, label=f"target {target:g}x")
    ax.set_title("Log-determinant: value and gradient over the value alone", fontsize=10)
    ax.legend(fontsize=8)
    fig.tight_layout()
    path = out / "logdet_gradient.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def lu_ratios(results: dict, out: Path) -> Path | None:
    new = {_short(r["workload"]): r for r in results["rows"] if r["id"] == "P12" and r.get("figure")}
    rep = {_short(r["workload"]): r for r in results["rows"] if r["id"] == "P14" and r.get("figure")}
    if not new and not rep:
        return None
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    specs = []
    if new:
        specs.append(("New values every call: velmora / raw KLU factor+solve", list(new),
                      [("velmora (refined)", COLOURS["velmora"], [r["figure"] for r in new.values()])],
                      next(iter(new.values())).get("target")))
    if rep:
        specs.append(("Repeated values: velmora / (raw klu_solve + dispatch floor)", list(rep),
                      [("velmora (refined)", COLOURS["velmora"], [r["figure"] for r in rep.values()]),
                       ("refine=False", COLOURS["plain"], [r["plain_figure"] for r in rep.values()])],
                      next(iter(rep.values())).get("target")))
    fig, axes = plt.subplots(1, len(specs), figsize=(5.8 * len(specs), 4.2), squeeze=False)
    for ax, (title, labels, groups, target) in zip(axes[0], specs):
        _bars(ax, labels, groups, "time ratio")
        if target:
            ax.axhline(target, color="grey", linestyle="--", linewidth=0.8, label=f"target {target:g}x")
        ax.set_title(title, fontsize=9)
        ax.legend(fontsize=8)
    fig.tight_layout()
    path = out / "lu_ratios.png"
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return path


def write(results: dict, out: Path) -> list[Path]:
    """Every figure the results have rows for, as PNGs in ``out``."""
    out.mkdir(parents=True, exist_ok=True)
    made = [scaling(results, out), logdet_gradient(results, out), lu_ratios(results, out)]
    return [p for p in made if p is not None]


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("results", nargs="?", default=str(HERE / "results.json"), help="JSON of a run")
    ap.add_argument("--out", default=str(HERE / "figures"), help="folder for the PNGs")
    args = ap.parse_args(argv)
    results = json.loads(Path(args.results).read_text())
    for p in write(results, Path(args.out)):
        print(p)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
