#!/usr/bin/env bash
# Installs the wheel from dist/ into a fresh virtual environment and runs the
# test suite against the installed package, from a folder where the source
# tree's python/ is not importable. Shows where the installed extension
# modules find their shared libraries: every SuiteSparse and BLAS library
# must resolve inside the installed wheel. Used by `make wheel-check`;
# PYTHON is the interpreter the environment is made from.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
PYTHON=${PYTHON:-python3}
ENV=$ROOT/build/wheel-venv
wheel=$(ls "$ROOT"/dist/velmora-*.whl)

rm -rf "$ENV"
"$PYTHON" -m venv "$ENV"
"$ENV/bin/python" -m pip install -q --disable-pip-version-check "$wheel" pytest scipy
SITE=$("$ENV/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

cd "$ENV"
"$ENV/bin/python" - "$SITE" <<'PY'
import sys
import velmora

site = sys.argv[1]
assert velmora.__file__.startswith(site), f"velmora imported from {velmora.__file__}, not from {site}"
print("velmora imported from", velmora.__file__)
print("build info:", velmora.__build_info__)
PY

# Every ELF file the wheel installed, and what each needs.
status=0
while IFS= read -r so; do
  echo "ldd ${so#"$SITE"/}:"
  ldd "$so" | sed 's/^/    /'
  bad=$(ldd "$so" | grep -E 'cholmod|klu|amd|colamd|camd|ccolamd|btf|suitesparse|blas|lapack|gfortran|quadmath' \
        | grep -v "=> $SITE/" || true)
  if [ -n "$bad" ] || ldd "$so" | grep -q "not found"; then
    echo "wheel-check: $so finds a SuiteSparse/BLAS library outside the wheel (or none):" >&2
    echo "$bad" >&2
    status=1
  fi
done < <(find "$SITE" \( -path "$SITE/velmora*" -o -name 'velmora_cpp*' \) -name '*.so*' -type f)
[ $status -eq 0 ] || exit 1

JAX_ENABLE_X64=1 "$ENV/bin/python" -m pytest -q -p no:cacheprovider --rootdir "$ROOT" "$ROOT/tests"
