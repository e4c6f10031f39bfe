#!/usr/bin/env bash
# Authors ISO 9660 + Joliet + UDF images through the public API (the example
# program qn_author, built optimised) of one folder of 12,500, 25,000, 50,000
# and 100,000 small files, and prints the microseconds per file of each: adding
# a file must cost the same in a small folder as in a large one.
#
#   µs per file of the four folders      target: all within 15 % of one another
#   100,000 files in one folder          target: <= 0.5 x genisoimage -iso-level 2 -J -udf
#   100,000 files in 2,000 folders       target: <= 0.5 x genisoimage -iso-level 2 -J -udf
#
# In the same run it counts the sched_yield calls and the context switches of
# the 2,000-folder image (strace -c -f, /usr/bin/time -v): the threads that
# read ahead wait on conditions, never by yielding in a loop.
#
# Usage: bench/one_folder_bench.sh [WORK_FOLDER]   (default: a new folder under /tmp)
# Set QN_BUILD_ROOT to choose where the optimised build goes, QN_BENCH_ROUNDS
# for the rounds (default 3; each time quoted is the median of its rounds).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QN_BUILD_ROOT:-$root/build}/bench-api
work=${1:-$(mktemp -d /tmp/qn-folder-bench.XXXXXX)}
mkdir -p "$work"
for tool in genisoimage strace /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/setup.sh installs it)"; exit 1; }
done

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQN_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target qn_author >/dev/null
author=$build/bin/qn_author

# ---- inputs: files of 100 to 4,000 bytes ---------------------------------------------------
sizes=(12500 25000 50000 100000)
if [ ! -f "$work/inputs.complete" ]; then
  rm -rf "$work/flat" "$work/tree"
  python3 - "$work" "${sizes[@]}" <<'EOF'
import os, random, sys
work, sizes = sys.argv[1], [int(n) for n in sys.argv[2:]]
rng = random.Random(2026)
def write(path):
    with open(path, "wb") as out:
        out.write(rng.randbytes(rng.randint(100, 4000)))
for n in sizes:
    folder = os.path.join(work, "flat", str(n))
    os.makedirs(folder)
    for f in range(n):
        write(os.path.join(folder, "file%06d.dat" % f))
for d in range(2000):
    folder = os.path.join(work, "tree", "folder%04d" % d)
    os.makedirs(folder)
    for f in range(50):
        write(os.path.join(folder, "file%02d.dat" % f))
EOF
  touch "$work/inputs.complete"
fi

# ---- measuring ------------------------------------------------------------------------------
# Runs a command under /usr/bin/time -v; sets SECONDS_TAKEN, PEAK_KB and SWITCHES
# (voluntary and involuntary context switches). What earlier runs left dirty is
# flushed first, and every command syncs its own image.
measure() {
  local log=$work/time.log
  sync
  /usr/bin/time -v "$@" >"$work/out.log" 2>"$log" || { cat "$work/out.log" "$log"; exit 1; }
  SECONDS_TAKEN=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$log")
  PEAK_KB=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")
  SWITCHES=$(awk -F': ' '/context switches/ {s += $2} END {print s}' "$log")
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }
verdict() { awk -v r="$1" -v t="$2" 'BEGIN { print (r <= t ? "met" : "MISSED") }'; }

rounds=${QN_BENCH_ROUNDS:-3}
out=$work/image.iso
declare -A times peaks switches
# Reads every file below a folder, so that the command measured next finds its
# inputs in the page cache: on a shared machine the cache drops some of them
# between runs, and a read from the disk would be timed as the command's.
warm() { find "$1" -type f -print0 | xargs -0 cat >/dev/null; }

# Runs the named commands in turn, `rounds` times over, so that a drift of the
# machine's pace touches all of them alike. Each command's input folder
# (folders[name]) is warmed before it runs.
declare -A folders
run_rounds() {   # name=command pairs
  for ((r = 0; r < rounds; r++)); do
    for pair in "$@"; do
      local name=${pair%%=*} command=${pair#*=}
      rm -f "$out"
      warm "${folders[$name]}"
      measure bash -c "$command"
      times[$name]="${times[$name]:-} $SECONDS_TAKEN"
      peaks[$name]="${peaks[$name]:-} $PEAK_KB"
      switches[$name]="${switches[$name]:-} $SWITCHES"
    done
  done
  rm -f "$out"
}
ours() { echo "$author -o '$out' -V BENCH '$1' >/dev/null && sync -f '$out'"; }
theirs() { echo "genisoimage -quiet -iso-level 2 -J -udf -V BENCH -o '$out' '$1' && sync -f '$out'"; }

echo "work folder: $work ($rounds rounds, medians)"
echo "one folder of N files (qn_author, public API)"
pairs=()
for n in "${sizes[@]}"; do
  pairs+=("q$n=$(ours "$work/flat/$n")")
  folders[q$n]=$work/flat/$n
done
pairs+=("g100000=$(theirs "$work/flat/100000")")
folders[g100000]=$work/flat/100000
run_rounds "${pairs[@]}"
lowest="" highest=""
for n in "${sizes[@]}"; do
  # shellcheck disable=SC2086
  t=$(median ${times[q$n]})
  per=$(awk -v t="$t" -v n="$n" 'BEGIN { printf "%.1f", t * 1e6 / n }')
  # shellcheck disable=SC2086
  printf "  %7d files  %7.2f s  %6.1f µs per file  %7.1f MiB peak\n" "$n" "$t" "$per" \
    "$(awk -v k="$(median ${peaks[q$n]})" 'BEGIN { print k / 1024 }')"
  lowest=$(awk -v a="$lowest" -v b="$per" 'BEGIN { print (a == "" || b < a ? b : a) }')
  highest=$(awk -v a="$highest" -v b="$per" 'BEGIN { print (a == "" || b > a ? b : a) }')
done
spread=$(awk -v a="$lowest" -v b="$highest" 'BEGIN { printf "%.3f", b / a - 1 }')
echo "  spread of µs per file: $spread (target <= 0.15: $(verdict "$spread" 0.15))"
# shellcheck disable=SC2086
qt=$(median ${times[q100000]}); gt=$(median ${times[g100000]})
printf "  genisoimage, 100,000 files: %.2f s\n" "$gt"
r1=$(ratio "$qt" "$gt")
echo "  time / genisoimage at 100,000 files: $r1 (target <= 0.5: $(verdict "$r1" 0.5))"

echo "100,000 files in 2,000 folders"
folders[qt]=$work/tree
folders[gt]=$work/tree
run_rounds "qt=$(ours "$work/tree")" "gt=$(theirs "$work/tree")"
# shellcheck disable=SC2086
qt=$(median ${times[qt]}); gt=$(median ${times[gt]})
printf "  qn_author %.2f s, %s context switches; genisoimage %.2f s\n" "$qt" "$(median ${switches[qt]})" "$gt"
r2=$(ratio "$qt" "$gt")
echo "  time / genisoimage: $r2 (target <= 0.5: $(verdict "$r2" 0.5))"
strace -f -c -o "$work/strace.log" bash -c "$(ours "$work/tree")"
yields=$(awk '$NF == "sched_yield" {print $4}' "$work/strace.log")
echo "  sched_yield calls (strace -c -f): ${yields:-0}"
rm -f "$out"
