#!/usr/bin/env bash
# Builds the library and runs the example program.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" linux
out=${QN_BUILD_ROOT:-$root/build}/example
cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Release -DQN_TESTS=OFF >/dev/null
cmake --build "$out" -j"$(nproc)" --target qn_author >/dev/null
cd "$out/bin"
./qn_author "$@"
