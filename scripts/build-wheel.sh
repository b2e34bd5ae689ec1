#!/usr/bin/env bash
# Builds the abi3 wheel and repairs it with auditwheel into dist/: libsodium
# and libcrypto copied into tarnwell.libs/, the module's run path pointing
# there, tagged for the manylinux policy of this machine's glibc. The build
# folder (build/cmake) persists, so a second build compiles only what changed;
# the compiler's progress is shown as it goes. Writes the wheel's path to
# build/wheel-path.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-$PWD/.venv/bin/python}
export PATH="$(dirname "$PYTHON"):$PATH"
mkdir -p build dist
log=build/wheel.log
stamp=build/.build-started
touch "$stamp"
rm -rf build/wheel-raw

# Only the compiler's progress lines reach the terminal; all of it on failure.
set +e
"$PYTHON" -m build --wheel --no-isolation -C build-dir=build/cmake -o build/wheel-raw . </dev/null 2>&1 \
  | tee "$log" | { grep --line-buffered -E '^\[[1-9][0-9]*/[0-9]+\] ' || true; }
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "the build failed (log: $log)" >&2
  exit 1
fi

compiled=$(find build/cmake -name '*.o' -newer "$stamp" | wc -l)
if [ "$compiled" -eq 0 ]; then
  echo "build: up to date, nothing compiled (build/cmake)" >&2
else
  echo "build: compiled $compiled object file(s) (build/cmake)" >&2
fi

glibc=$("$PYTHON" -c 'import os; print(os.confstr("CS_GNU_LIBC_VERSION").split()[1].replace(".", "_"))')
plat="manylinux_${glibc}_$(uname -m)"
rm -f dist/tarnwell-*.whl
if ! auditwheel repair --plat "$plat" -w dist build/wheel-raw/tarnwell-*.whl >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
wheel=$(ls dist/tarnwell-*.whl)
echo "$PWD/$wheel" > build/wheel-path

# Checks that libsodium and libcrypto are inside, adds their license texts,
# says which versions the wheel bundles.
"$PYTHON" scripts/finish-wheel.py "$wheel"
