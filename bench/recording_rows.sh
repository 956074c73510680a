#!/usr/bin/env bash
# The figures of recording tiles on a machine smaller than decoding needs,
# for one build, or for two side by side on the same machine (A, the
# reference, then B, row by row, so that both see the same load):
#   one_core    8 recording tiles of 1080p25 on one core, after the same
#               tiles without recording (the GUI stall's reference)
#   two_cores   16 recording tiles on two cores
#   all_cores   16 recording tiles on every core
#   kill        16 recording tiles on two cores, the app killed with SIGKILL
#               and its recordings recovered as the next start does
#   benches     bench_live_tiles (16 tiles), bench_recorder_slow_disk and
#               bench_decoder, each with its own reference
#   download    bench/throttled_download.sh on two cores (root only)
# Each run's whole output goes to OUT/<row>.<A|B>.txt; the lines that
# carry the figures are printed as they come.
#
#   bench/recording_rows.sh OUT BUILD_A [BUILD_B]
#   ROWS (all of the above, in that order), RUN_SECONDS (60), KILL_SECONDS (30),
#   CORES_ONE (7), CORES_TWO (6,7): the cores the taskset rows use.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: recording_rows.sh OUT BUILD_A [BUILD_B]}
builds=("${2:?usage: recording_rows.sh OUT BUILD_A [BUILD_B]}")
[ $# -ge 3 ] && builds+=("$3")
rows=${ROWS:-one_core two_cores all_cores kill benches download}
seconds=${RUN_SECONDS:-60}
kill_seconds=${KILL_SECONDS:-30}
one=${CORES_ONE:-7}
two=${CORES_TWO:-6,7}
mkdir -p "$out"

# The lines worth reading at once; the rest stays in the files.
figures='^(ratio |frames missing|queue resets|longest GUI|app CPU|ffprobe|recovery|lost to the kill|killed|reference,|all  |left as|samples that|.*connected again|app log|[0-9]+ recording tile|download_fs=|frames sent|longest GUI stall:|dropped by|process CPU|median|machine load)'

label() { if [ "$1" = 0 ]; then echo A; else echo B; fi; }

run_row() {
  local row=$1 i=$2 build=${builds[$2]} file
  file=$out/$row.$(label "$i").txt
  echo "== $row $(label "$i") ($build)"
  case "$row" in
    one_core)
      WQ_BENCH_TILES=8 WQ_BENCH_LIVE_REFERENCE=1 taskset -c "$one" "$build/bench/bench_live_recording" "$seconds" >"$file" 2>&1 || true ;;
    two_cores)
      WQ_BENCH_TILES=16 taskset -c "$two" "$build/bench/bench_live_recording" "$seconds" >"$file" 2>&1 || true ;;
    all_cores)
      WQ_BENCH_TILES=16 "$build/bench/bench_live_recording" "$seconds" >"$file" 2>&1 || true ;;
    kill)
      WQ_BENCH_TILES=16 WQ_BENCH_KILL=1 taskset -c "$two" "$build/bench/bench_live_recording" "$kill_seconds" >"$file" 2>&1 || true ;;
    benches)
      {
        echo "-- bench_live_tiles"; "$build/bench/bench_live_tiles"
        echo "-- bench_recorder_slow_disk"; "$build/bench/bench_recorder_slow_disk"
        echo "-- bench_decoder"; "$build/bench/bench_decoder"
      } >"$file" 2>&1 || true ;;
    download)
      WQ_BUILD=$build taskset -c "$two" bash "$here/bench/throttled_download.sh" >"$file" 2>&1 || true ;;
    *) echo "unknown row $row" >&2; return 2 ;;
  esac
  grep -E "$figures" "$file" || true
}

for row in $rows; do
  for i in "${!builds[@]}"; do run_row "$row" "$i"; done
done
