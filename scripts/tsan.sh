#!/usr/bin/env bash
# Builds velmora with ThreadSanitizer and runs the concurrency tests against
# it. Used by `make tsan`.
#
# As for scripts/sanitize.sh, the instrumented modules go to a directory of
# their own (build/tsan-site) and the runtime is preloaded into the
# interpreter. Python and jaxlib are not instrumented: ThreadSanitizer sees
# every access velmora's own code makes and every lock taken through pthreads
# (std::mutex, condition variables, thread creation), which is everything
# velmora synchronises with. Reports go to build/tsan-logs/; any report fails
# the run. Arguments are passed to pytest instead of the default test files.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
PYTHON=${PYTHON:-python3}
CXX_FOR_RUNTIME=${CXX:-g++}
PY=$("$PYTHON" -c 'import sys; print(sys.executable)')

SITE=$ROOT/build/tsan-site
LOGS=$ROOT/build/tsan-logs

"$PY" -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --upgrade \
  --target "$SITE" . --config-settings=build-dir=build/tsan --config-settings=cmake.define.VELMORA_TSAN=ON \
  --config-settings=cmake.define.VELMORA_DISTRIBUTED=OFF \
  --config-settings=cmake.build-type=RelWithDebInfo --config-settings=install.strip=false

TSAN_RUNTIME=$("$CXX_FOR_RUNTIME" -print-file-name=libtsan.so)
if [ ! -e "$TSAN_RUNTIME" ]; then
  echo "tsan: $TSAN_RUNTIME not found (it comes with the compiler's libtsan package)" >&2
  exit 1
fi

# The run must load the instrumented build.
env LD_PRELOAD="$TSAN_RUNTIME" PYTHONPATH="$ROOT/tests/sanitizer:$SITE:$ROOT/python" \
  "$PY" tests/sanitizer/loaded.py "$SITE"

rm -rf "$LOGS"
mkdir -p "$LOGS"

# The concurrency tests: threads and devices mixing batched and plain calls,
# calls on different patterns side by side, cache clearing, cache limits and
# held factors.
if [ $# -eq 0 ]; then
  set -- tests/test_threads.py tests/test_stress.py tests/test_concurrent_calls.py \
    $(ls tests/test_parallel*.py 2>/dev/null || true)
fi

# report_signal_unsafe=0: the interpreter's signal handlers are not ours.
# ignore_noninstrumented_modules=1: accesses from uninstrumented libraries
# (jaxlib, the interpreter, OpenBLAS) are not tracked, so only velmora's own
# code is judged.
TSAN_OPTIONS="log_path=$LOGS/tsan:report_signal_unsafe=0:ignore_noninstrumented_modules=1:halt_on_error=0"
TSAN_OPTIONS+=":second_deadlock_stack=1:history_size=4"

start=$(date +%s)
set +e
env LD_PRELOAD="$TSAN_RUNTIME" TSAN_OPTIONS="$TSAN_OPTIONS" \
  PYTHONPATH="$ROOT/tests/sanitizer:$SITE:$ROOT/python" JAX_ENABLE_X64=1 \
  "$PY" -m pytest -q -p no:cacheprovider -p no:xdist "$@"
status=$?
set -e
echo "tsan: test run took $(( $(date +%s) - start ))s (pytest exit status $status)"

reports=$(grep -l "WARNING: ThreadSanitizer" "$LOGS"/* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "tsan: ThreadSanitizer reports in:" $reports >&2
  grep -h -A30 "WARNING: ThreadSanitizer" $reports | head -200 >&2
  exit 1
fi
echo "tsan: no ThreadSanitizer report"
exit "$status"
