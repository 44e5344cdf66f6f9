"""What velmora was built with and runs on, for bug reports and benchmarks."""

from __future__ import annotations

import platform
import sys
from typing import Any

from . import _native


def config() -> dict[str, Any]:
    """Build and runtime facts as a dict (see :func:`show_config`)."""
    import jax
    import jaxlib
    import numpy

    facts: dict[str, Any] = dict(_native.build_facts())
    facts["blas"] = dict(_native.blas_facts())
    facts["threads"] = int(_native.threads())
    facts["available_cores"] = int(_native.available_cores())
    facts["python"] = sys.version.split()[0]
    facts["platform"] = platform.platform()
    facts["jax"] = jax.__version__
    facts["jaxlib"] = jaxlib.__version__
    facts["numpy"] = numpy.__version__
    return facts


def show_config() -> None:
    """Print the versions velmora was built with and runs on.

    Paste the output into bug reports: it names the SuiteSparse, CHOLMOD and
    KLU versions (compiled and loaded), what became of CHOLMOD's OpenMP
    regions, the BLAS library CHOLMOD actually
    resolved and its thread count, the threads a batch may use, the XLA FFI API version the handlers were
    built with, and the jax/jaxlib/numpy/Python versions.
    """
    c = config()
    blas = c["blas"]
    major, minor = c["xla_ffi_api"]
    lines = [
        f"velmora         {c['velmora']}",
        f"python          {c['python']} ({c['platform']})",
        f"jax / jaxlib    {c['jax']} / {c['jaxlib']}",
        f"numpy           {c['numpy']}",
        f"XLA FFI API     {major}.{minor} (handlers built against it; headers of {c['xla_ffi_headers']})",
        f"SuiteSparse     {c['suitesparse_runtime']} (built with {c['suitesparse_compiled']})",
        f"CHOLMOD         {c['cholmod_runtime']} (built with {c['cholmod_compiled']})",
        f"CHOLMOD OpenMP  {c['cholmod_openmp']}",
        f"CHOLMOD small   {c['cholmod_small_blas']}",
        f"KLU             {c['klu_compiled']}",
        f"batch threads   {c['threads']} (cores this process may use: {c['available_cores']})",
        f"BLAS            {blas['library'] or 'unknown'}",
        f"BLAS threads    {blas['num_threads'] if blas['num_threads'] >= 0 else 'unknown'}",
    ]
    if blas["config"]:
        lines.append(f"BLAS config     {blas['config']}")
    lines.append(f"compiler        {c['compiler']}")
    print("\n".join(lines))


def cache_info() -> dict[str, int]:
    """What both engines hold now: cached patterns and held factors (real and
    complex together) of each engine, and the number of numeric
    factorizations computed since start."""
    return dict(_native.cache_info())
