#!/usr/bin/env bash
# Builds velmora_cpp with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite against it. Used by `make sanitize`.
#
# The sanitized module is installed into build/asan-site (never into
# site-packages), so the ordinary build stays untouched. The sanitizer
# runtimes are preloaded into the Python interpreter, because neither Python
# nor jaxlib is instrumented and ASan must own malloc from the first
# allocation. Reports go to build/asan-logs/ (one file per process);
# tests/sanitizer/report.py reads them afterwards and fails the run on any
# error report or on any leak attributed to velmora_cpp or to the CHOLMOD and
# KLU memory it owns. Arguments are passed to pytest instead of the default
# "tests" (for example a single test file).
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
PYTHON=${PYTHON:-python3}
CXX_FOR_RUNTIME=${CXX:-g++}
# The interpreter itself, not a launcher script (a pyenv shim is a shell
# script, and the runtime would be preloaded into the shell as well).
PY=$("$PYTHON" -c 'import sys; print(sys.executable)')

SITE=$ROOT/build/asan-site
LOGS=$ROOT/build/asan-logs

# Optimised as usual, but with debug information and unstripped, so that
# reports name velmora's functions and source lines. The distributed module
# is left out: Open MPI's own allocations at initialisation, which it never
# frees, would fail the leak check, and its tests run under mpirun, outside
# the sanitized interpreter.
"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --upgrade \
  --target "$SITE" . --config-settings=build-dir=build/asan --config-settings=cmake.define.VELMORA_SANITIZE=ON \
  --config-settings=cmake.define.VELMORA_DISTRIBUTED=OFF \
  --config-settings=cmake.build-type=RelWithDebInfo --config-settings=install.strip=false

ASAN_RUNTIME=$("$CXX_FOR_RUNTIME" -print-file-name=libasan.so)
UBSAN_RUNTIME=$("$CXX_FOR_RUNTIME" -print-file-name=libubsan.so)
for lib in "$ASAN_RUNTIME" "$UBSAN_RUNTIME"; do
  if [ ! -e "$lib" ]; then
    echo "sanitize: $lib not found (it comes with the compiler's libasan/libubsan packages)" >&2
    exit 1
  fi
done

# The run must load the sanitized build: both extension modules and the
# engine library they share from $SITE, not an ordinary or editable install.
env LD_PRELOAD="$ASAN_RUNTIME $UBSAN_RUNTIME" ASAN_OPTIONS=detect_leaks=0 \
  PYTHONPATH="$ROOT/tests/sanitizer:$SITE:$ROOT/python" JAX_ENABLE_X64=1 "$PY" tests/sanitizer/loaded.py "$SITE"

rm -rf "$LOGS"
mkdir -p "$LOGS"

# malloc_context_size keeps allocation stacks short: LeakSanitizer matches a
# suppression against every recorded frame, and a short stack keeps a
# suppression of jaxlib or of the interpreter from matching memory that
# velmora allocated while called from them. allocator_may_return_null lets
# an oversized allocation fail as it would without the sanitizer (the fuzz
# tests ask for some) instead of aborting the process.
#
# exitcode=0: a process that ends with leaks must not fail on that alone.
# Tests start subprocesses (fresh interpreters, benchmark probes) that inherit
# the runtime, and the interpreter keeps memory until exit that only symbol
# names let lsan.supp recognise; where the interpreter has no symbols, every
# such child would exit 1 and fail its test. report.py judges every log
# instead: it fails the run on any error report and on any leak of velmora's
# own memory, so nothing is lost by the exit status not saying it.
ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:exitcode=0"
ASAN_OPTIONS+=":check_initialization_order=1:strict_string_checks=1:detect_invalid_pointer_pairs=0"
ASAN_OPTIONS+=":malloc_context_size=5:log_path=$LOGS/asan"
LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=1"
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$LOGS/ubsan"

[ $# -gt 0 ] || set -- tests
start=$(date +%s)
set +e
env LD_PRELOAD="$ASAN_RUNTIME $UBSAN_RUNTIME" \
  ASAN_OPTIONS="$ASAN_OPTIONS" LSAN_OPTIONS="$LSAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" \
  PYTHONPATH="$ROOT/tests/sanitizer:$SITE:$ROOT/python" JAX_ENABLE_X64=1 \
  "$PY" -m pytest -q -p no:cacheprovider "$@"
status=$?
set -e
elapsed=$(( $(date +%s) - start ))
echo "sanitize: test run took ${elapsed}s (pytest exit status $status)"

"$PY" tests/sanitizer/report.py "$LOGS"
exit "$status"
