#!/usr/bin/env bash
# Sets up everything velmora needs on a fresh Debian 12 machine: the system
# packages, then a project virtual environment (.venv) holding the Python
# dependencies and the built package. Nothing is installed into the base
# interpreter, so Debian's own python3 (externally managed, PEP 668) works as
# well as any other CPython >= 3.11. Safe to run again: each step is skipped
# or is a no-op when its work is already done.
#
#   PYTHON       base interpreter the environment is made from (default python3)
#   VELMORA_VENV where the environment lives (default .venv)
set -euo pipefail

cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
VENV=${VELMORA_VENV:-.venv}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=0
apt_install() {
  if [ $apt_updated -eq 0 ]; then
    as_root apt-get update -qq
    apt_updated=1
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@"
}

APT_PACKAGES=(libsuitesparse-dev libopenblas-dev cmake ninja-build g++ python3-dev)
# The extra velmora[distributed]: MUMPS with PT-Scotch over Open MPI. With
# them installed the build adds velmora._distributed (CMakeLists.txt).
# VELMORA_DISTRIBUTED=0 leaves them out.
if [ "${VELMORA_DISTRIBUTED:-1}" != 0 ]; then
  APT_PACKAGES+=(libmumps-ptscotch-dev libscalapack-openmpi-dev openmpi-bin libopenmpi-dev libptscotch-dev)
fi
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"

if ! command -v "$PYTHON" >/dev/null 2>&1; then
  echo "bootstrap: no interpreter '$PYTHON' (set PYTHON to a CPython >= 3.11)" >&2
  exit 1
fi
if ! "$PYTHON" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
  echo "bootstrap: $PYTHON is Python $("$PYTHON" -c 'import platform; print(platform.python_version())'); velmora needs >= 3.11" >&2
  exit 1
fi

# The real base interpreter, even when PYTHON is a pyenv shim or the
# environment's own python: a changed base means a new environment.
BASE=$("$PYTHON" -c 'import os, sys; print(os.path.realpath(sys._base_executable))')
STAMP="$VENV/.velmora-base"
if [ -x "$VENV/bin/python" ] && [ "$(cat "$STAMP" 2>/dev/null)" != "$BASE" ]; then
  echo "bootstrap: $VENV was made from another interpreter; making it again from $BASE"
  rm -rf "$VENV" build/release
fi

if [ ! -x "$VENV/bin/python" ]; then
  rm -rf "$VENV"
  if ! "$BASE" -m venv "$VENV"; then
    # Debian ships venv's pip bootstrap (ensurepip) separately, in python3-venv.
    if [ "${BASE#/usr/bin/}" != "$BASE" ] && command -v apt-get >/dev/null 2>&1; then
      minor=$("$BASE" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
      apt_install python3-venv "python${minor}-venv"
      rm -rf "$VENV"
      "$BASE" -m venv "$VENV"
    else
      echo "bootstrap: $BASE cannot create a virtual environment (venv/ensurepip missing)" >&2
      exit 1
    fi
  fi
  echo "$BASE" >"$STAMP"
fi

PY="$VENV/bin/python"
PIP=("$PY" -m pip install -q --disable-pip-version-check)
"${PIP[@]}" -r requirements-dev.txt
if [ "${VELMORA_DISTRIBUTED:-1}" != 0 ]; then
  # mpi4py 4.x loads the system's Open MPI.
  "${PIP[@]}" "mpi4py>=4,<5"
fi
# The build reuses build/release so that a second run only recompiles what
# changed. The development install includes the raw CHOLMOD/KLU reference
# module of the benchmarks, so the test suite can run their quick mode.
"${PIP[@]}" --no-build-isolation --no-deps . \
  --config-settings=build-dir=build/release --config-settings=cmake.define.VELMORA_BENCH=ON ${VELMORA_CMAKE_DEFINES:-}
