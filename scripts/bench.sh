#!/usr/bin/env bash
# Builds the project and runs every benchmark in bench/. Each prints its own
# figures and the ratio against a reference measured in the same run.
# As root, bench/throttled_disk.sh also runs: sixteen recordings on a loop
# device under the blkio throttle, and the power cuts (bench/power_cut.sh),
# once for each file system in BENCH_FS (ext4 xfs btrfs ntfs exfat; about
# ten minutes each), then bench/throttled_download.sh (downloads of a
# device's recording onto a slow disk, ext4) and bench/disk_gone.sh (a disk
# unmounted while sixteen record on it), then their summary lines together.
# The bench_*_driver programs are its helpers, not benchmarks.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
for b in build/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *_driver) continue ;; esac
  echo "== $(basename "$b")"
  "$b" "$@"
done
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
for fs in ${BENCH_FS:-ext4 xfs btrfs ntfs exfat}; do
  echo "== throttled_disk.sh --fs $fs"
  WQ_BUILD="$here/build" bash bench/throttled_disk.sh --fs "$fs" | tee -a "$summary"
done
echo "== throttled_download.sh"
WQ_BUILD="$here/build" bash bench/throttled_download.sh | tee -a "$summary"
echo "== disk_gone.sh"
WQ_BUILD="$here/build" bash bench/disk_gone.sh | tee -a "$summary"
echo "== the disk benchmarks, one line per file system (and per device family of the downloads, and the disk unmounted)"
grep -E '^(fs|download_fs|beneath_bytes)=' "$summary" || true
