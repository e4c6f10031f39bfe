#!/usr/bin/env bash
# Authors ISO 9660 + Joliet + UDF images through the public API (the example
# program qn_author, built optimised) and, in the same run, the same images
# with genisoimage, and copies the large files' bytes with cat; prints each
# time, each peak memory (/usr/bin/time -v) and the ratios against the targets.
#
#   (a) 4 files of 512 MiB             target: <= 1.05 x cat, <= 0.75 x genisoimage
#   (b) 100,000 files of 100 to 4,000 bytes in 2,000 folders
#                                      target: <= 0.5 x genisoimage in time and in peak memory
#
# Usage: bench/api_image_bench.sh [WORK_FOLDER]   (default: a new folder under /tmp)
# Set QN_BUILD_ROOT to choose where the optimised build goes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QN_BUILD_ROOT:-$root/build}/bench-api
work=${1:-$(mktemp -d /tmp/qn-api-bench.XXXXXX)}
mkdir -p "$work"
for tool in genisoimage /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQN_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qn_author >/dev/null
author=$build/bin/qn_author

# ---- inputs -------------------------------------------------------------------------------
if [ ! -f "$work/a/part4.bin" ]; then
  mkdir -p "$work/a"
  for i in 1 2 3 4; do
    head -c $((512 << 20)) /dev/urandom >"$work/a/part$i.bin"
  done
fi
if [ ! -f "$work/b.complete" ]; then
  rm -rf "$work/b"
  python3 - "$work/b" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(2026)
for d in range(2000):
    folder = os.path.join(root, "folder%04d" % d)
    os.makedirs(folder)
    for f in range(50):
        with open(os.path.join(folder, "file%02d.dat" % f), "wb") as out:
            out.write(rng.randbytes(rng.randint(100, 4000)))
EOF
  touch "$work/b.complete"
fi

# ---- measuring ----------------------------------------------------------------------------
# Runs a command under /usr/bin/time -v; sets SECONDS_TAKEN and PEAK_KB.
measure() {
  local log=$work/time.log
  /usr/bin/time -v "$@" >"$work/out.log" 2>"$log" || { cat "$work/out.log" "$log"; exit 1; }
  SECONDS_TAKEN=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$log")
  PEAK_KB=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "MISSED") }'; }

report() {   # label, seconds, peak KB
  printf "  %-26s %8.2f s   %9.1f MiB peak\n" "$1" "$2" "$(awk -v k="$3" 'BEGIN { print k / 1024 }')"
}

echo "work folder: $work"
echo "(a) 4 files of 512 MiB"
rm -f "$work/a-qn.iso" "$work/a-gen.iso" "$work/a-copy.bin"
# Every run syncs its output, so that no tool is timed into the page cache only;
# the inputs are read once first, so that every tool finds them in the cache.
measure bash -c "cat '$work'/a/part*.bin >/dev/null"
measure bash -c "'$author' -o '$work/a-qn.iso' -V BENCH_A '$work/a' >/dev/null && sync -f '$work/a-qn.iso'"
qa=$SECONDS_TAKEN qa_kb=$PEAK_KB
measure bash -c "genisoimage -quiet -J -joliet-long -udf -V BENCH_A -o '$work/a-gen.iso' '$work/a' && sync -f '$work/a-gen.iso'"
ga=$SECONDS_TAKEN ga_kb=$PEAK_KB
measure bash -c "cat '$work'/a/part*.bin >'$work/a-copy.bin' && sync -f '$work/a-copy.bin'"
ca=$SECONDS_TAKEN ca_kb=$PEAK_KB
report "qn_author (public API)" "$qa" "$qa_kb"
report "genisoimage" "$ga" "$ga_kb"
report "cat" "$ca" "$ca_kb"
r1=$(ratio "$qa" "$ca"); r2=$(ratio "$qa" "$ga")
echo "  time / cat:          $r1 (target <= 1.05: $(verdict "$r1" 1.05))"
echo "  time / genisoimage:  $r2 (target <= 0.75: $(verdict "$r2" 0.75))"
rm -f "$work/a-qn.iso" "$work/a-gen.iso" "$work/a-copy.bin"

echo "(b) 100,000 files of 100 to 4,000 bytes in 2,000 folders"
rm -f "$work/b-qn.iso" "$work/b-gen.iso"
measure bash -c "'$author' -o '$work/b-qn.iso' -V BENCH_B '$work/b' >/dev/null && sync -f '$work/b-qn.iso'"
qb=$SECONDS_TAKEN qb_kb=$PEAK_KB
measure bash -c "genisoimage -quiet -J -joliet-long -udf -V BENCH_B -o '$work/b-gen.iso' '$work/b' && sync -f '$work/b-gen.iso'"
gb=$SECONDS_TAKEN gb_kb=$PEAK_KB
report "qn_author (public API)" "$qb" "$qb_kb"
report "genisoimage" "$gb" "$gb_kb"
r3=$(ratio "$qb" "$gb"); r4=$(ratio "$qb_kb" "$gb_kb")
echo "  time / genisoimage:  $r3 (target <= 0.5: $(verdict "$r3" 0.5))"
echo "  peak / genisoimage:  $r4 (target <= 0.5: $(verdict "$r4" 0.5))"
rm -f "$work/b-qn.iso" "$work/b-gen.iso"
