#!/usr/bin/env bash
# Builds the project and runs every benchmark in bench/. Each prints its own
# figures and the ratio against a reference measured in the same run.
# WQ_BENCH_POWER_CUT=1 (as root) also runs bench/power_cut.sh, which mounts
# loop devices; bench_power_cut_driver is its helper, not a benchmark.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  [ "$(basename "$b")" = bench_power_cut_driver ] && continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
if [ "${WQ_BENCH_POWER_CUT:-0}" = 1 ]; then
  echo "== power_cut.sh"
  WQ_BUILD="$here/build" bash bench/power_cut.sh
fi
