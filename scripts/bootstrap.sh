#!/usr/bin/env bash
# Installs everything velmora needs on a fresh Debian 12 machine with
# Python 3.11, then builds and installs the package. Safe to run again: each
# step is skipped or is a no-op when its work is already done.
set -euo pipefail

cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}

APT_PACKAGES=(libsuitesparse-dev libopenblas-dev cmake ninja-build g++)
missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi

"$PYTHON" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
# The build reuses build/release so that a second run only recompiles what
# changed. The development install includes the raw CHOLMOD/KLU reference
# module of the benchmarks, so the test suite can run their quick mode.
"$PYTHON" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps . \
  -Cbuild-dir=build/release -Ccmake.define.VELMORA_BENCH=ON ${VELMORA_CMAKE_DEFINES:-}
