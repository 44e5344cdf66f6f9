#!/usr/bin/env bash
# Installs the wheel from dist/ into a fresh virtual environment and runs the
# test suite against the installed package, from a folder where the source
# tree's python/ is not importable. Shows where the installed extension
# modules find their shared libraries: every SuiteSparse and BLAS library
# must resolve inside the installed wheel. Used by `make wheel-check`;
# PYTHON is the interpreter the environment is made from; arguments are
# passed to pytest instead of the whole suite.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
PYTHON=${PYTHON:-python3}
ENV=$ROOT/build/wheel-venv
wheel=$(ls "$ROOT"/dist/velmora-*.whl)

rm -rf "$ENV"
"$PYTHON" -m venv "$ENV"
# With the lineax extra, as the lineax guide (docs/guides/lineax.md)
# installs it, and the test extra, so that the whole suite can run.
"$ENV/bin/python" -m pip install -q --disable-pip-version-check "$wheel[lineax,test]"
SITE=$("$ENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

cd "$ENV"
"$ENV/bin/python" - "$SITE" <<'PY'
import sys
import velmora

site = sys.argv[1]
assert velmora.__file__.startswith(site), f"velmora imported from {velmora.__file__}, not from {site}"
print("velmora imported from", velmora.__file__)
velmora.show_config()
PY

# Every shared object the wheel installed must find its SuiteSparse, BLAS
# and Fortran/OpenMP runtime libraries inside the wheel; ldd is shown for the
# ones the build produced (the bundled copies under velmora.libs are checked
# too, silently).
status=0
while IFS= read -r so; do
  deps=$(ldd "$so")
  case "$so" in
    */velmora.libs/*) ;;
    *) echo "ldd ${so#"$SITE"/}:"; echo "$deps" | sed 's/^[[:space:]]*/    /' ;;
  esac
  outside=$(echo "$deps" | grep -E 'cholmod|klu|amd|colamd|btf|metis|suitesparse|blas|lapack|gfortran|quadmath|gomp' \
            | grep -v "=> $SITE/" || true)
  if [ -n "$outside" ] || echo "$deps" | grep -q "not found"; then
    echo "wheel-check: ${so#"$SITE"/} needs a library from outside the wheel (or cannot find one):" >&2
    echo "$outside" >&2
    status=1
  fi
done < <(find "$SITE/velmora" "$SITE/velmora.libs" "$SITE"/velmora_cpp*.so -name '*.so*' -type f | sort)
[ $status -eq 0 ] || exit 1

# Arguments narrow the run (pytest paths, relative to the repository, or
# options); the default is the whole suite.
args=()
for a in "$@"; do
  if [ -e "$ROOT/$a" ]; then args+=("$ROOT/$a"); else args+=("$a"); fi
done
[ ${#args[@]} -gt 0 ] || args=("$ROOT/tests")
JAX_ENABLE_X64=1 "$ENV/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$ROOT" "${args[@]}"
