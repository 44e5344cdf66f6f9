"""The main job: solve real problems through JAX with velmora and print the results."""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gmrf  # noqa: E402
import gmrf_likelihood  # noqa: E402
import poisson  # noqa: E402


def main() -> None:
    poisson.main()
    gmrf.main()
    gmrf_likelihood.main()
    try:
        import newton_lu
    except ImportError:
        return
    newton_lu.main()


if __name__ == "__main__":
    main()
