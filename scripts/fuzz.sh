#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, in the build folder "fuzz") and runs one target
# for the given seconds, seeded with the inputs fuzz_make_seeds writes.
# Usage: scripts/fuzz.sh TARGET SECONDS   (TARGET: the name of a fuzz/TARGET_fuzz.cpp)
# Fails when the target finds a crash; the input is kept in fuzz-findings/TARGET/
# of the build root. The corpus grows in fuzz-corpus/TARGET/ from run to run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
out=${QN_BUILD_ROOT:-$root/build}
build="$out/fuzz"
mkdir -p "$out"
"$root/scripts/setup.sh" fuzz

# Runs side by side share one build: the first builds, the others wait for it.
(
  flock 9
  if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_FUZZ=ON \
      >"$out/fuzz.configure.log"
  fi
  cmake --build "$build" -j"$(nproc)" >"$out/fuzz.build.log" 2>&1 || {
    tail -n 60 "$out/fuzz.build.log"; echo "build of the fuzz targets failed"; exit 1; }
  rm -rf "$out/fuzz-seeds"
  "$build/bin/fuzz_make_seeds" "$out/fuzz-seeds"
) 9>"$out/fuzz.lock"

program="$build/bin/fuzz_$target"
if [ ! -x "$program" ] || [ ! -d "$out/fuzz-seeds/$target" ]; then
  echo "no fuzz target $target (see fuzz/*_fuzz.cpp)" >&2
  exit 2
fi
corpus="$out/fuzz-corpus/$target"
findings="$out/fuzz-findings/$target"
mkdir -p "$corpus" "$findings"
scratch=$(mktemp -d "${XDG_RUNTIME_DIR:-/dev/shm}/qnfuzz-$target-XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
log="$out/fuzz-$target.log"

status=0
QN_FUZZ_SCRATCH="$scratch" "$program" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 \
  -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" "$out/fuzz-seeds/$target" >"$log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
coverage=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -n 1)
if [ $status -ne 0 ]; then
  grep -E -A40 'ERROR|runtime error|differs' "$log" | head -n 80
  echo "fuzz $target: FAILED after ${runs:-?} runs ($coverage); input in $findings, log $log"
  exit 1
fi
echo "fuzz $target: ${runs:-?} runs in ${seconds}s, no finding ($coverage)"
