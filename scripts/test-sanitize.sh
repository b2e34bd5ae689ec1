#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite against it. The interpreter is not built with the
# sanitizers, so their runtime is preloaded into it; Python's own allocator is
# switched off so every object allocation goes through the checked malloc.
# Leak detection is off here (the interpreter keeps memory until exit); the
# leak tests in the suite measure the module's own growth instead.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
CXX=${CXX:-g++}
out=build-sanitize

rm -rf "$out/site"
# The build tools come from the interpreter's environment (make puts them in
# the project's virtual environment), so the build folder stays valid between
# runs and only what changed is compiled again.
CXX="$CXX" "$PYTHON" -m pip install --quiet --disable-pip-version-check --root-user-action=ignore \
  --no-deps --no-build-isolation --target "$out/site" \
  --config-settings=cmake.define.TARNWELL_SANITIZE=ON \
  --config-settings=cmake.build-type=RelWithDebInfo \
  --config-settings=build-dir="$out/cmake" .

runtime=$("$CXX" -print-file-name=libasan.so)
if [ ! -e "$runtime" ]; then
  echo "no AddressSanitizer runtime for $CXX (looked for libasan.so)" >&2
  exit 1
fi

export LD_PRELOAD="$runtime"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
export PYTHONPATH="$PWD/$out/site${PYTHONPATH:+:$PYTHONPATH}"

# The suite must see the sanitized module, not an installed one.
"$PYTHON" - "$PWD/$out/site" <<'PY'
import os, sys, tarnwell._native as m
if os.path.dirname(m.__file__) != os.path.join(sys.argv[1], "tarnwell") or not m.__file__.endswith(".abi3.so"):
    sys.exit(f"sanitized build not imported: {m.__file__}")
with open(m.__file__, "rb") as f:
    if b"__asan_init" not in f.read():
        sys.exit(f"{m.__file__} is not built with AddressSanitizer")
PY
# With no arguments pytest runs the configured test paths (tests/). The
# packaging tests build and install wheels, which is make test's business.
"$PYTHON" -m pytest -p no:cacheprovider --ignore=tests/test_packaging.py "$@"
