#!/usr/bin/env bash
# Builds the libFuzzer targets in build-fuzz/ (installing clang-19 and its
# runtimes through apt-get when missing) and runs each target, one at a time,
# for FUZZ_SECONDS (default 60) from a scratch copy of its seed corpus.
# Fails when any target finds a crash, leak, timeout or out-of-memory input;
# the input is left in FUZZ_WORK (default build-fuzz/work) as <target>-crash-*.
#   FUZZ_TARGETS="statement contract"  only these targets
#   FUZZ_LOGS=dir                      keep each target's log there
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
work="${FUZZ_WORK:-build-fuzz/work}"
logs="${FUZZ_LOGS:-$work/logs}"

if ! command -v clang++-19 >/dev/null || ! ls /usr/lib/llvm-19/lib/clang/19/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing clang-19 libclang-rt-19-dev through apt-get" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq clang-19 libclang-rt-19-dev >/dev/null
fi

CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARNWELL_MODULE=OFF -DTARNWELL_FUZZ=ON >/dev/null
ninja -C build-fuzz -j "${FUZZ_BUILD_JOBS:-2}"

# The longest input each target mutates up to: packages and parts are larger.
max_len() {
  case "$1" in
    package|package_sealed) echo 16384 ;;
    assembly|evidence) echo 8192 ;;
    work_unit) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

targets="${FUZZ_TARGETS:-$(cd fuzz && ls fuzz_*.cpp | sed 's/^fuzz_//; s/\.cpp$//')}"
mkdir -p "$work" "$logs"
failed=""
for t in $targets; do
  scratch="$work/corpus-$t"
  rm -rf "$scratch" && mkdir -p "$scratch"
  cp fuzz/corpus/"$t"/* "$scratch"/
  echo "fuzz_$t: ${seconds}s" >&2
  if ! build-fuzz/fuzz_"$t" -dict=fuzz/json.dict -max_len="$(max_len "$t")" -rss_limit_mb=2048 -timeout=10 \
      -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/$t-" "$scratch" \
      >"$logs/$t.log" 2>&1; then
    failed="$failed $t"
    tail -n 30 "$logs/$t.log" >&2
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$logs/$t.log" >&2 || true
done
if [ -n "$failed" ]; then
  echo "fuzzing found failures in:$failed (inputs in $work)" >&2
  exit 1
fi
echo "fuzzing: no failures in $seconds s per target" >&2
