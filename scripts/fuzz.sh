#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz/, then runs one target, or all
# of them, for SECONDS each (default 60).
#
#   scripts/fuzz.sh                 every target, 60 s each
#   scripts/fuzz.sh hzxm_media 300  one target (name without fuzz_), 300 s
#   FUZZ_JOBS=3 scripts/fuzz.sh     up to three targets at once
#   FUZZ_RSS_LIMIT_MB=512 scripts/fuzz.sh mp4_recovery 600
#                                   memory a run may use, in MB (default 2560;
#                                   also the largest single allocation): an
#                                   input that needs more is reported as a crash
#
# The seed corpus in the repository is only read. New inputs, crashes and the
# log of each run go to $WQ_FUZZ_OUT/<target>/ (default ~/.cache/wq-fuzz),
# outside the repository; a crash input worth keeping is copied by hand to
# tests/fuzz/crashes/<target>/ with the mend, so CI replays it.
# Installs clang when it is missing (the CI build itself never needs it).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

only=${1:-all}
seconds=${2:-60}
jobs=${FUZZ_JOBS:-1}
rss_limit=${FUZZ_RSS_LIMIT_MB:-2560}
out=${WQ_FUZZ_OUT:-$HOME/.cache/wq-fuzz}
build=${WQ_FUZZ_BUILD:-$here/build-fuzz}

bash scripts/setup.sh
if ! command -v clang++ >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing clang"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends clang
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DWQ_FUZZ=ON "${launcher[@]}" >/dev/null

targets=()
for src in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$src" _fuzz.cpp)
  if [ "$only" = all ] || [ "$only" = "$name" ] || [ "$only" = "fuzz_$name" ]; then targets+=("$name"); fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "No fuzz target named $only; there are:" $(basename -s _fuzz.cpp tests/fuzz/*_fuzz.cpp) >&2
  exit 2
fi
cmake --build "$build" -j "${WQ_FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:intercept_tls_get_addr=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export LSAN_OPTIONS="suppressions=$here/scripts/lsan.supp:print_suppressions=0"

run_one() {
  local name=$1 dir="$out/$1"
  mkdir -p "$dir/corpus" "$dir/crashes"
  # Standard output closed: some readers print a line per message.
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb="$rss_limit" -close_fd_mask=1
              -artifact_prefix="$dir/crashes/")
  if [ -f "tests/fuzz/dict/$name.dict" ]; then args+=(-dict="tests/fuzz/dict/$name.dict"); fi
  local seeds=()
  if [ -d "tests/fuzz/corpus/$name" ]; then seeds+=("tests/fuzz/corpus/$name"); fi
  if [ -d "tests/fuzz/crashes/$name" ]; then seeds+=("tests/fuzz/crashes/$name"); fi
  local rc=0
  "$build/tests/fuzz/fuzz_$name" "${args[@]}" "$dir/corpus" "${seeds[@]}" >"$dir/log" 2>&1 || rc=$?
  local execs speed cov ft
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1 || true)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1 || true)
  cov=$( (grep -o 'cov: [0-9]*' "$dir/log" || true) | tail -1 | cut -d' ' -f2)
  ft=$( (grep -o 'ft: [0-9]*' "$dir/log" || true) | tail -1 | cut -d' ' -f2)
  local verdict=clean
  if [ $rc -ne 0 ]; then verdict="FOUND SOMETHING (exit $rc): see $dir/log and $dir/crashes/"; fi
  printf '%-24s %12s execs %8s/s  cov %6s  ft %7s  %s\n' "$name" "${execs:-?}" "${speed:-?}" "${cov:-?}" "${ft:-?}" "$verdict" \
    | tee "$dir/summary"
  return $rc
}

status=0
running=0
for name in "${targets[@]}"; do
  if [ "$jobs" -le 1 ]; then
    run_one "$name" || status=1
    continue
  fi
  run_one "$name" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
