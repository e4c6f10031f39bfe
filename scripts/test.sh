#!/usr/bin/env bash
# Builds everything and runs every test suite: the Linux tests, the Linux tests
# under AddressSanitizer and UndefinedBehaviorSanitizer, the Windows DLL's
# tests under Wine, the tests of threads (the library's own, and callers'
# threads at once) under ThreadSanitizer, and beside them each fuzz target for
# 30 seconds. Fails when any suite fails or a fuzz target finds a crash.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" all

jobs=$(nproc)
out=${QN_BUILD_ROOT:-$root/build}
mkdir -p "$out"

configure_and_build() {   # name, cmake arguments...
  local name=$1; shift
  cmake -S "$root" -B "$out/$name" -DCMAKE_BUILD_TYPE=Debug "$@" >"$out/$name.configure.log"
  cmake --build "$out/$name" -j"$jobs" >"$out/$name.build.log" 2>&1 || {
    tail -n 60 "$out/$name.build.log"; echo "build of $name failed"; return 1; }
}

# The builds run side by side; each log is kept in the build folder.
configure_and_build linux -DCMAKE_BUILD_TYPE=RelWithDebInfo & p1=$!
configure_and_build asan -DQN_SANITIZE=ON & p2=$!
configure_and_build win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" & p3=$!
configure_and_build tsan -DQN_TSAN=ON & p4=$!
CC=clang CXX=clang++ configure_and_build fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQN_FUZZ=ON & p5=$!
status=0
wait $p1 || status=1
wait $p2 || status=1
wait $p3 || status=1
wait $p4 || status=1
wait $p5 || status=1
[ $status -eq 0 ] || exit 1

# The fuzz targets run side by side, beside the suites.
fuzz_pids=()
fuzz_names=()
for src in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  QN_BUILD_ROOT="$out" "$root/scripts/fuzz.sh" "$name" 30 >"$out/fuzz-$name.out" 2>&1 &
  fuzz_pids+=($!)
  fuzz_names+=("$name")
done

# The Linux suites compare the example's image with the Windows build's under Wine.
export QN_WIN_BUILD="$out/win32"

export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -d "$WINEPREFIX" ]; then
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w || true
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for suite in linux asan win32; do
  echo "=== $suite tests"
  ctest --test-dir "$out/$suite" --output-on-failure -j"$jobs" --timeout 600 || failed+=("$suite")
done
wineserver -k 2>/dev/null || true

# The tests of the library's own threads (verification, reading ahead) and of
# applications calling it from several threads at once.
echo "=== tsan tests"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir "$out/tsan" --output-on-failure -j"$jobs" --timeout 600 \
    -R '^(Verify(Random|Terminate|Iso|Image)?|SourceReadAheadTest|HostWalkAheadTest|AuthoringThreads|DriveCloseRace|VolumeReportThreads)\.' || failed+=(tsan)

echo "=== fuzz targets"
for i in "${!fuzz_pids[@]}"; do
  wait "${fuzz_pids[$i]}" || failed+=("fuzz ${fuzz_names[$i]}")
  cat "$out/fuzz-${fuzz_names[$i]}.out"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"
