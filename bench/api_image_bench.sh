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
# Runs a command under /usr/bin/time -v; sets SECONDS_TAKEN and PEAK_KB. Every
# command syncs its own output, so that no tool is timed into the page cache
# only; what earlier steps left dirty is flushed before.
measure() {
  local log=$work/time.log
  sync
  /usr/bin/time -v "$@" >"$work/out.log" 2>"$log" || { cat "$work/out.log" "$log"; exit 1; }
  SECONDS_TAKEN=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$log")
  PEAK_KB=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "MISSED") }'; }
smaller() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a ? b : a) }'; }
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b > a ? b : a) }'; }

report() {   # label, seconds, peak KB
  printf "  %-26s %8.2f s   %9.1f MiB peak\n" "$1" "$2" "$(awk -v k="$3" 'BEGIN { print k / 1024 }')"
}

rounds=${QN_BENCH_ROUNDS:-3}
# Runs the named commands in turn, `rounds` times over (the disk's pace varies
# from one moment to the next); keeps each one's shortest time and largest peak.
declare -A best_time best_peak
run_rounds() {   # output file, then name=command pairs
  local output=$1; shift
  for ((r = 0; r < rounds; r++)); do
    for pair in "$@"; do
      local name=${pair%%=*} command=${pair#*=}
      rm -f "$output"
      measure bash -c "$command"
      best_time[$name]=$(smaller "${best_time[$name]:-}" "$SECONDS_TAKEN")
      best_peak[$name]=$(larger "${best_peak[$name]:-}" "$PEAK_KB")
    done
  done
  rm -f "$output"
}

echo "work folder: $work ($rounds rounds, shortest time and largest peak of each)"
cat "$work"/a/part*.bin >/dev/null   # every tool finds the inputs in the page cache

echo "(a) 4 files of 512 MiB"
out=$work/a.out
run_rounds "$out" \
  "qa=$author -o '$out' -V BENCH_A '$work/a' >/dev/null && sync -f '$out'" \
  "ga=genisoimage -quiet -J -joliet-long -udf -V BENCH_A -o '$out' '$work/a' && sync -f '$out'" \
  "ca=cat '$work'/a/part*.bin >'$out' && sync -f '$out'"
report "qn_author (public API)" "${best_time[qa]}" "${best_peak[qa]}"
report "genisoimage" "${best_time[ga]}" "${best_peak[ga]}"
report "cat" "${best_time[ca]}" "${best_peak[ca]}"
r1=$(ratio "${best_time[qa]}" "${best_time[ca]}"); r2=$(ratio "${best_time[qa]}" "${best_time[ga]}")
echo "  time / cat:          $r1 (target <= 1.05: $(verdict "$r1" 1.05))"
echo "  time / genisoimage:  $r2 (target <= 0.75: $(verdict "$r2" 0.75))"

echo "(b) 100,000 files of 100 to 4,000 bytes in 2,000 folders"
out=$work/b.out
run_rounds "$out" \
  "qb=$author -o '$out' -V BENCH_B '$work/b' >/dev/null && sync -f '$out'" \
  "gb=genisoimage -quiet -J -joliet-long -udf -V BENCH_B -o '$out' '$work/b' && sync -f '$out'"
report "qn_author (public API)" "${best_time[qb]}" "${best_peak[qb]}"
report "genisoimage" "${best_time[gb]}" "${best_peak[gb]}"
r3=$(ratio "${best_time[qb]}" "${best_time[gb]}"); r4=$(ratio "${best_peak[qb]}" "${best_peak[gb]}")
echo "  time / genisoimage:  $r3 (target <= 0.5: $(verdict "$r3" 0.5))"
echo "  peak / genisoimage:  $r4 (target <= 0.5: $(verdict "$r4" 0.5))"
