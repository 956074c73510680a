#!/usr/bin/env bash
# What a power cut costs a live recording: seconds of video lost.
#
# Each cut: a fresh 256 MiB ext4 image is mounted through a loop device
# (default options) and bench_power_cut_driver records into it in real time.
# At a random instant 3-15 s in, the image file is copied: the loop device's
# backing file holds what ext4 had sent to the disk, so the copy is the disk
# as a power cut at that instant leaves it. The driver is then killed. The
# copy is mounted (ext4 replays its journal), the recording is recovered as
# the next start would (MP4Maker::recoverRecordings), and ffprobe counts the
# frames of the recovered file. Lost: the wall time of the last frame handed
# to the recorder before the copy began, minus that of the last frame the
# recovered file holds (the driver logs each frame's time as it hands it
# over; frames are 40 ms apart). Target: at most 2 s each.
#
#   bench/power_cut.sh [cuts]        (6; needs root: mount, losetup)
#   WQ_BUILD=<build folder> (build) holds bench/bench_power_cut_driver.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${WQ_BUILD:-$here/build}
driver=$build/bench/bench_power_cut_driver
cuts=${1:-6}
record_seconds=20

[ "$(id -u)" = 0 ] || { echo "power_cut.sh: needs root (mount -o loop)" >&2; exit 1; }
[ -x "$driver" ] || { echo "power_cut.sh: build $driver first (cmake --build $build --target bench_power_cut_driver)" >&2; exit 1; }
command -v ffprobe >/dev/null || { echo "power_cut.sh: needs ffprobe" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wq-power-cut-XXXXXX")
live=$work/live
copy=$work/copy
mkdir -p "$live" "$copy"
pid=

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  for m in "$live" "$copy"; do
    if mountpoint -q "$m"; then umount "$m" || umount -l "$m" || true; fi
  done
  # Loop devices of this run's images that are still attached (mount -o loop
  # lets go of its own at umount).
  for img in "$work/disk.img" "$work/cut.img"; do
    for dev in $(losetup -j "$img" 2>/dev/null | cut -d: -f1); do losetup -d "$dev" || true; done
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

losses=()
for ((i = 1; i <= cuts; i++)); do
  rm -f "$work/disk.img" "$work/cut.img"
  truncate -s 256M "$work/disk.img"
  mkfs.ext4 -q -F "$work/disk.img"
  mount -o loop "$work/disk.img" "$live"
  log=$work/frames-$i.log
  "$driver" record "$live/Record" "$record_seconds" "$log" 2>"$work/driver-$i.err" &
  pid=$!
  cut_ms=$((3000 + RANDOM % 12001))
  sleep "$(printf '%d.%03d' $((cut_ms / 1000)) $((cut_ms % 1000)))"
  copied_at=$(date +%s.%N)
  cp --sparse=always "$work/disk.img" "$work/cut.img"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  umount "$live"

  mount -o loop "$work/cut.img" "$copy"
  recovered=$("$driver" recover "$copy/Record" 2>"$work/recover-$i.err" | sed -n 's/^recovered //p')
  frames=0
  files=0
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f")
    frames=$((frames + ${n:-0}))
    files=$((files + 1))
  done <<<"$recovered"
  umount "$copy"

  # The last frame handed over before the copy, and the recovered file's
  # last frame (the frames-th one the recorder took).
  line=$(awk -v copied="$copied_at" -v frames="$frames" '
    $1 == "start" { start = $2; next }
    $2 <= copied { last = $2; handed = $1 + 1 }
    $1 == frames - 1 { kept = $2 }
    END {
      if (frames == 0) kept = start
      printf "%.3f %d %.3f %.3f", copied - start, handed, last - kept, last
    }' "$log")
  read -r at handed lost _ <<<"$line"
  printf 'cut %d at %6.3f s: %4d frames handed over before the copy, %4d recovered in %d file(s): lost %6.3f s\n' \
    "$i" "$at" "$handed" "$frames" "$files" "$lost"
  losses+=("$lost")
  rm -f "$work/disk.img" "$work/cut.img"
done

printf '%s\n' "${losses[@]}" | awk '
  { if (NR == 1 || $1 > max) max = $1; sum += $1 }
  END { printf "power cut: %d cuts, seconds lost max %.3f, mean %.3f (target at most 2 s each)\n", NR, max, sum / NR }'
