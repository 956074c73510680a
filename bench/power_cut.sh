#!/usr/bin/env bash
# What a power cut costs live recordings: seconds of video lost.
#
# Each cut: a fresh 256 MiB ext4 image is attached to a loop device, mounted
# (default options), and bench_power_cut_driver records into it in real time
# (one recording, or RECORDINGS of them in one process). When BPS and IOPS
# are given, the loop device is held to them by the blkio throttle of the
# root cgroup (cgroup v1), the kernel's write-back included: a slow disk.
#
# At a random instant 3-15 s in, the power goes: the loop device's writes are
# held (its write rate throttled to 1 byte a second, so no write the kernel
# sends it reaches the image any more; the bytes the device took during the
# copy are printed to show it), then, once the writes it had already let
# through have landed, the image is copied. The loop device's
# backing file holds what ext4 had sent to the disk, so the copy is the disk
# as a power cut at that instant leaves it. The driver is then killed and
# the disk let go. The copy is mounted (ext4 replays its journal), the
# recordings are recovered as the next start would (MP4Maker::recoverRecordings),
# and ffprobe counts the frames of each recovered file. Lost, for each
# recording: the wall time of the last frame handed to its writer before the
# writes were held, minus that of the last frame its recovered file holds
# (the driver logs each frame's time as it hands it over; frames are 40 ms
# apart). Printed: each cut's worst recording, then the worst and mean over
# all cuts, and the longest sync the recordings asked for that returned
# (the driver times them). Target: at most 2 s each on an idle disk.
#
# Without the blkio throttle (no cgroup v1) the image is copied while the
# disk still writes, as it was before there was a hold, and only with one
# recording and no BPS.
#
#   bench/power_cut.sh [cuts] [recordings] [BPS IOPS]   (6, 1, no throttle; needs root)
#   WQ_BUILD=<build folder> (build) holds bench/bench_power_cut_driver.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${WQ_BUILD:-$here/build}
driver=$build/bench/bench_power_cut_driver
cuts=${1:-6}
recordings=${2:-1}
bps=${3:-0}
iops=${4:-0}
record_seconds=20
blkio=/sys/fs/cgroup/blkio

[ "$(id -u)" = 0 ] || { echo "power_cut.sh: needs root (losetup, mount)" >&2; exit 1; }
[ -x "$driver" ] || { echo "power_cut.sh: build $driver first (cmake --build $build --target bench_power_cut_driver)" >&2; exit 1; }
command -v ffprobe >/dev/null || { echo "power_cut.sh: needs ffprobe" >&2; exit 1; }
hold=1
if [ ! -w "$blkio/blkio.throttle.write_bps_device" ]; then
  if [ "$bps" != 0 ] || [ "$iops" != 0 ]; then
    echo "power_cut.sh: a throttled disk needs the cgroup v1 blkio throttle ($blkio)" >&2
    exit 1
  fi
  hold=0
  echo "power_cut.sh: no blkio throttle: the image is copied while the disk still writes"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wq-power-cut-XXXXXX")
live=$work/live
copy=$work/copy
mkdir -p "$live" "$copy"
pid=
dev=
mm=

# The write rules of the loop device: "BPS IOPS", 0 for none.
throttle() {
  [ -n "$mm" ] || return 0
  echo "$mm $1" >"$blkio/blkio.throttle.write_bps_device"
  echo "$mm $2" >"$blkio/blkio.throttle.write_iops_device"
}
written() { awk -v mm="$mm" '$1 == mm && $2 == "Write" { print $3 }' "$blkio/blkio.throttle.io_service_bytes"; }

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [ -n "$mm" ]; then throttle 0 0 || true; fi
  if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
  for m in "$live" "$copy"; do
    if mountpoint -q "$m"; then umount "$m" || umount -l "$m" || true; fi
  done
  # Loop devices of this run's images still attached (mount -o loop lets go
  # of its own at umount).
  for img in "$work/disk.img" "$work/cut.img"; do
    for d in $(losetup -j "$img" 2>/dev/null | cut -d: -f1); do losetup -d "$d" || true; done
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$bps" != 0 ] || [ "$iops" != 0 ]; then
  printf 'power cut: %d cut(s), %d recording(s), disk held to %s bytes/s and %s writes/s\n' "$cuts" "$recordings" "$bps" "$iops"
else
  printf 'power cut: %d cut(s), %d recording(s), disk not throttled\n' "$cuts" "$recordings"
fi
losses=()
syncs=()
for ((i = 1; i <= cuts; i++)); do
  rm -f "$work/disk.img" "$work/cut.img"
  truncate -s 256M "$work/disk.img"
  mkfs.ext4 -q -F "$work/disk.img"
  dev=$(losetup -f --show "$work/disk.img")
  mm=$(lsblk -dno MAJ:MIN "$dev" | tr -d ' ')
  mount "$dev" "$live"
  if [ "$hold" = 1 ]; then throttle "$bps" "$iops"; fi
  log=$work/frames-$i.log
  "$driver" record "$live/Record" "$record_seconds" "$log" "$recordings" >/dev/null 2>"$work/driver-$i.err" &
  pid=$!
  cut_ms=$((3000 + RANDOM % 12001))
  sleep "$(printf '%d.%03d' $((cut_ms / 1000)) $((cut_ms % 1000)))"
  slipped=-
  if [ "$hold" = 1 ]; then
    throttle 1 1
    held_at=$(date +%s.%N)
    # Writes the throttle let through before the hold may still be on their
    # way into the image: the copy begins once the device holds none (at
    # most 2 s), as a disk's last writes land before its power is gone.
    for ((k = 0; k < 200; k++)); do
      read -r _ inflight <"/sys/block/$(basename "$dev")/inflight"
      [ "$inflight" = 0 ] && break
      sleep 0.01
    done
    before=$(written)
    cp --sparse=always "$work/disk.img" "$work/cut.img"
    slipped=$(($(written) - before))
  else
    held_at=$(date +%s.%N)
    cp --sparse=always "$work/disk.img" "$work/cut.img"
  fi
  kill -KILL "$pid"
  throttle 0 0
  wait "$pid" 2>/dev/null || true
  pid=
  umount "$live"
  losetup -d "$dev"
  mm=

  mount -o loop "$work/cut.img" "$copy"
  "$driver" recover "$copy/Record" 2>"$work/recover-$i.err" | sed -n 's/^recovered //p' >"$work/recovered-$i"
  : >"$work/counts-$i"
  files=0
  while IFS= read -r f; do
    [ -n "$f" ] || continue
    n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$f")
    ch=$(basename "$(dirname "$f")")
    echo "$((${ch#ch} - 1)) ${n:-0}" >>"$work/counts-$i"
    files=$((files + 1))
  done <"$work/recovered-$i"
  umount "$copy"

  # For each recording: the last frame handed over before the hold, and its
  # recovered file's last frame (the frames-th one its writer took).
  line=$(awk -v held="$held_at" -v recordings="$recordings" '
    FILENAME == ARGV[1] { frames[$1] += $2; next }
    $1 == "start" { start = $2; next }
    $1 == "sync" { if ($2 > sync) sync = $2; next }
    {
      r = $3 + 0
      if ($2 <= held) { last[r] = $2; handed[r] = $1 + 1 }
      if ($1 == frames[r] - 1) kept[r] = $2
    }
    END {
      worst = 0; total = 0; kept_all = 0; handed_all = 0
      for (r = 0; r < recordings; r++) {
        if (!(r in kept)) kept[r] = start
        if (!(r in last)) last[r] = start
        lost = last[r] - kept[r]
        if (lost > worst) worst = lost
        kept_all += frames[r]; handed_all += handed[r]
      }
      printf "%.3f %d %d %.3f %.6f", held - start, handed_all, kept_all, worst, sync
    }' "$work/counts-$i" "$log")
  read -r at handed kept lost sync <<<"$line"
  printf 'cut %d at %6.3f s: %5d frames handed over before the hold, %5d recovered in %d file(s); worst recording lost %6.3f s; bytes the disk took during the copy: %s\n' \
    "$i" "$at" "$handed" "$kept" "$files" "$lost" "$slipped"
  losses+=("$lost")
  syncs+=("$sync")
  rm -f "$work/disk.img" "$work/cut.img"
done

printf '%s\n' "${losses[@]}" | awk -v recordings="$recordings" '
  { if (NR == 1 || $1 > max) max = $1; sum += $1 }
  END { printf "power cut: %d cuts of %d recording(s), seconds lost max %.3f, mean of each cut'"'"'s worst %.3f (target at most 2 s each)\n", NR, recordings, max, sum / NR }'
printf '%s\n' "${syncs[@]}" | awk '
  { if ($1 > max) max = $1 }
  END { printf "power cut: longest sync the recordings asked for that returned before a cut: %.3f s\n", max }'
