#!/usr/bin/env bash
# What a power cut costs live recordings: seconds of video lost.
#
# Each cut: a fresh 256 MiB image (512 MiB for xfs) of the file system
# chosen (ext4 unless FS or --fs says xfs, btrfs, ntfs, lowntfs or exfat; see
# bench/disk_fs.sh) is attached to a loop device, mounted (default options),
# and bench_power_cut_driver records into it in real time
# (one recording, or RECORDINGS of them in one process). When BPS and IOPS
# are given, the loop device is held to them by the blkio throttle of the
# root cgroup (cgroup v1), the kernel's write-back included: a slow disk.
# An IOPS of 0 sets no writes-a-second limit (a bandwidth alone).
#
# At a random instant 3-15 s in (CUT_MIN_MS, CUT_MAX_MS), the power goes: the loop device's writes are
# held (its write rate throttled to 1 byte a second, so no write the kernel
# sends it reaches the image any more; the bytes the device took during the
# copy are printed to show it), then, once the writes it had already let
# through have landed, the image is copied. The loop device's
# backing file holds what the file system had sent to the disk, so the copy
# is the disk as a power cut at that instant leaves it. On ntfs and exfat the
# FUSE daemon is the one writing to the device: what it and the kernel had
# not sent is lost the same way. The driver (and the FUSE daemon) are then
# killed (SIGKILL), the file system unmounted (lazily for FUSE) and the disk
# let go. The copy is mounted on a loop device of its own with the same file
# system (ext4, xfs and btrfs replay their journals; ntfs-3g replays no log
# and exFAT has none, so a cut can leave their allocation maps out of step
# with the files, which the ntfs check below reports), the recordings are recovered as the next start would
# (RecoverRecordings), and ffprobe counts the frames of each
# recovered file. Torn: frames of a recovered file whose picture data differ
# from those of the frame its writer took at that place (the driver logs a
# hash of each frame it hands over and of each sample of a file). Left:
# whatever the record folder holds after the recovery besides finished
# ".mp4" files of one name: ".part", ".idx", ".new", ".fuse_hidden*",
# ".ghost-ntfs-3g-*", and files with more than one name (st_nlink > 1).
# Back: recordings whose recovered files hold a frame. Lost, for each
# recording: the wall time of the last frame handed to its writer before the
# writes were held, minus that of the last frame its recovered file holds
# (the driver logs each frame's time as it hands it over; frames are 40 ms
# apart). Printed: each cut's worst recording, then the worst and mean over
# all cuts, the torn frames and files left over all cuts, the longest sync
# the recordings asked for that returned (the driver times them), and one
# line "powercut fs=... worst_lost_s=... torn=... left=..." for scripts.
# Unreadable: recovered files ffprobe cannot read (no moov, say); such a
# file counts as holding no frame, so its recording lost all it had handed
# over. CUT_KEEP=DIR copies each one into DIR to be looked at, with the
# copy as the cut left it (before the recovery: cutN-disk.img) and the
# recovery's log.
# On ntfs, ntfs-3g keeps no journal: a cut can leave its cluster bitmap out
# of step with the files' cluster lists. Each copy is checked (ntfsresize
# --info, read-only) before and after the recovery: "missing" counts
# clusters a file holds that the bitmap calls free (the next file to grow
# may be given one of them, and two files then share it), "extra" clusters
# the bitmap holds for no file (lost room only). A recovered file that
# ffprobe cannot read in a copy with missing clusters points at the file
# system, not the recovery.
# Target: at most 2 s each on an idle disk. WQ_BENCH_SYNC=perfile makes the
# driver's syncfs fail, so the recordings sync file by file.
#
# CUT=daemon (FUSE file systems): instead of the power, the FUSE daemon
# dies (SIGKILL) at the instant, with every recording's files open; the
# driver is then killed, the dead mount left, and the same disk (what the
# daemon had written to the device) is mounted again and recovered, as the
# next start after a crash of the daemon does.
#
# Without the blkio throttle (no cgroup v1) the image is copied while the
# disk still writes, as it was before there was a hold, and only with one
# recording and no BPS.
#
#   bench/power_cut.sh [--fs FS] [cuts] [recordings] [BPS IOPS]   (6, 1, no throttle; needs root)
#   FS=<ext4|xfs|btrfs|ntfs|lowntfs|exfat> as --fs; the file system's Debian tools
#   are installed when missing.
#   WQ_BUILD=<build folder> (build) holds bench/bench_power_cut_driver.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${WQ_BUILD:-$here/build}
driver=$build/bench/bench_power_cut_driver
# shellcheck source=bench/disk_fs.sh
. "$here/bench/disk_fs.sh"
disk_fs_parse "$@" || exit 2
set -- "${disk_args[@]}"
cuts=${1:-6}
recordings=${2:-1}
bps=${3:-0}
iops=${4:-0}
cut_min_ms=${CUT_MIN_MS:-3000}
cut_max_ms=${CUT_MAX_MS:-15000}
record_seconds=$(((cut_max_ms + 999) / 1000 + 5))
fs=$disk_fs
cut_what=${CUT:-power}
case "$cut_what" in
  power) ;;
  daemon) disk_fs_fuse || { echo "power_cut.sh: CUT=daemon needs a FUSE file system" >&2; exit 2; } ;;
  *) echo "power_cut.sh: CUT is power or daemon" >&2; exit 2 ;;
esac
[ "$cuts" -gt 0 ] || { echo "power_cut.sh: no cuts asked for"; exit 0; }

[ "$(id -u)" = 0 ] || { echo "power_cut.sh: needs root (losetup, mount)" >&2; exit 1; }
[ -x "$driver" ] || { echo "power_cut.sh: build $driver first (cmake --build $build --target bench_power_cut_driver)" >&2; exit 1; }
command -v ffprobe >/dev/null || { echo "power_cut.sh: needs ffprobe" >&2; exit 1; }
disk_fs_tools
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
daemon=
dev=
mm=

written() { awk -v mm="$mm" '$1 == mm && $2 == "Write" { print $3 }' "$blkio/blkio.throttle.io_service_bytes"; }

cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then kill -KILL "$daemon" 2>/dev/null || true; fi
  if [ -n "$mm" ]; then throttle 0 0 || true; fi
  if [ -n "$pid" ]; then wait "$pid" 2>/dev/null || true; fi
  for m in "$live" "$copy"; do disk_fs_unmount "$m"; done
  # Loop devices of this run's images still attached.
  for img in "$work/disk.img" "$work/cut.img"; do
    for d in $(losetup -j "$img" 2>/dev/null | cut -d: -f1); do losetup -d "$d" || true; done
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "$bps" != 0 ] && [ "$iops" = 0 ]; then
  printf 'power cut on %s: %d cut(s), %d recording(s), disk held to %s bytes/s, no writes-a-second limit\n' "$fs" "$cuts" "$recordings" "$bps"
elif [ "$bps" != 0 ] || [ "$iops" != 0 ]; then
  printf 'power cut on %s: %d cut(s), %d recording(s), disk held to %s bytes/s and %s writes/s\n' "$fs" "$cuts" "$recordings" "$bps" "$iops"
else
  printf 'power cut on %s: %d cut(s), %d recording(s), disk not throttled\n' "$fs" "$cuts" "$recordings"
fi
[ "$cut_what" = daemon ] && echo "power cut: the FUSE daemon is killed instead of the power (CUT=daemon)"
[ "${WQ_BENCH_SYNC:-}" = perfile ] && echo "power cut: syncfs made to fail (WQ_BENCH_SYNC=perfile): the recordings sync file by file"
losses=()
syncs=()
torn_all=0
left_all=0
back_all=0
unmountable=0
unreadable_all=0
ntfs_missing_all=0
ntfs_bad_cuts=0
# Cluster-accounting mismatches ntfsresize finds in NTFS image $1: "MISSING EXTRA".
ntfs_check() {
  ntfsresize --info --force "$1" 2>&1 | awk '/accounting failed/ && /missing/ { m++ } /accounting failed/ && /extra/ { e++ }
    /referenced multiple/ { m++ } END { print m + 0, e + 0 }'
}
for ((i = 1; i <= cuts; i++)); do
  rm -f "$work/disk.img" "$work/cut.img"
  truncate -s "$(disk_fs_small_image)" "$work/disk.img"
  dev=$(losetup -f --show "$work/disk.img")
  mm=$(lsblk -dno MAJ:MIN "$dev" | tr -d ' ')
  disk_fs_make "$dev"
  disk_fs_mount "$dev" "$live"
  daemon=
  if disk_fs_fuse; then daemon=$(disk_fs_daemon "$live") || { echo "power_cut.sh: no FUSE daemon found for $live" >&2; exit 1; }; fi
  if [ "$hold" = 1 ]; then throttle "$bps" "$iops"; fi
  log=$work/frames-$i.log
  "$driver" record "$live/Record" "$record_seconds" "$log" "$recordings" >/dev/null 2>"$work/driver-$i.err" &
  pid=$!
  cut_ms=$((cut_min_ms + RANDOM % (cut_max_ms - cut_min_ms + 1)))
  sleep "$(printf '%d.%03d' $((cut_ms / 1000)) $((cut_ms % 1000)))"
  slipped=-
  if [ "$cut_what" = daemon ]; then
    held_at=$(date +%s.%N)
    kill -KILL "$daemon" 2>/dev/null || true
    for ((k = 0; k < 500; k++)); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.01; done
    daemon=
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    pid=
    throttle 0 0
    umount -l "$live" || true
    # What the daemon wrote to the device is on the disk once the device is
    # let go (its last opener gone, its cache written back).
    losetup -d "$dev" 2>/dev/null || true
    for ((k = 0; k < 500; k++)); do losetup -j "$work/disk.img" | grep -q . || break; sleep 0.01; done
    cp --sparse=always "$work/disk.img" "$work/cut.img"
  elif [ "$hold" = 1 ]; then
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
  if [ "$cut_what" = power ]; then
    kill -KILL "$pid"
    # The FUSE daemon dies with the power too: nothing it still held reaches
    # the disk. The disk is let go before its mount is left (lazily): the
    # last one out of a fuseblk mount writes the device's cached blocks back
    # and would wait for the held disk forever.
    [ -n "$daemon" ] && { kill -KILL "$daemon" 2>/dev/null || true; }
    throttle 0 0
    [ -n "$daemon" ] && { umount -l "$live" || true; }
    wait "$pid" 2>/dev/null || true
    pid=
    if [ -n "$daemon" ]; then
      for ((k = 0; k < 500; k++)); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.01; done
      daemon=
    fi
    disk_fs_unmount "$live"
    [ "$fs" = btrfs ] && { btrfs device scan --forget "$dev" >/dev/null 2>&1 || true; }
    losetup -d "$dev" 2>/dev/null || true
  fi
  mm=

  : >"$work/counts-$i"
  : >"$work/packets-$i"
  : >"$work/recovered-$i"
  files=0
  unreadable=0
  torn=-
  left=-
  ntfs_note=
  if disk_fs_ntfs && command -v ntfsresize >/dev/null; then
    read -r miss extra <<<"$(ntfs_check "$work/cut.img")"
    ntfs_note="; ntfs check of the copy: $miss cluster(s) missing from \$Bitmap, $extra extra"
    ntfs_missing_all=$((ntfs_missing_all + miss))
    [ "$miss" = 0 ] || ntfs_bad_cuts=$((ntfs_bad_cuts + 1))
  fi
  [ -n "${CUT_KEEP:-}" ] && cp --sparse=always "$work/cut.img" "$work/pre.img"
  cdev=$(losetup -f --show "$work/cut.img")
  if disk_fs_mount "$cdev" "$copy" 2>"$work/mount-$i.err"; then
    [ -d "$copy/Record" ] || echo "cut $i: the copy holds no record folder"
    "$driver" recover "$copy/Record" 2>"$work/recover-$i.err" | sed -n 's/^recovered //p' >"$work/recovered-$i"
    while IFS= read -r f; do
      [ -n "$f" ] || continue
      ch=$(basename "$(dirname "$f")")
      if ! n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
        "$f" 2>"$work/ffprobe.err"); then
        unreadable=$((unreadable + 1))
        echo "cut $i: ffprobe cannot read recovered $ch/$(basename "$f") ($(stat -c %s "$f") bytes): $(tail -1 "$work/ffprobe.err")"
        if [ -n "${CUT_KEEP:-}" ]; then
          mkdir -p "$CUT_KEEP" && cp "$f" "$CUT_KEEP/cut$i-$ch-$(basename "$f")"
          [ -f "$CUT_KEEP/cut$i-disk.img" ] || cp --sparse=always "$work/pre.img" "$CUT_KEEP/cut$i-disk.img"
          cp "$work/recover-$i.err" "$CUT_KEEP/cut$i-recover.log"
        fi
        n=0
      fi
      r=$((${ch#ch} - 1))
      echo "$r ${n:-0}" >>"$work/counts-$i"
      "$driver" packets "$f" | sed "s/^/$r /" >>"$work/packets-$i" || true
      files=$((files + 1))
    done <"$work/recovered-$i"
    # Anything but finished files of one name.
    find "$copy/Record" -mindepth 1 ! -type d ! \( -type f -name '*.mp4' -links 1 \) -printf '%P (%n names)\n' \
      >"$work/left-$i" 2>/dev/null || true
    left=$(wc -l <"$work/left-$i")
    disk_fs_unmount "$copy"
    if [ -n "$ntfs_note" ]; then
      read -r miss extra <<<"$(ntfs_check "$work/cut.img")"
      ntfs_note="$ntfs_note; after the recovery $miss missing, $extra extra"
    fi
  else
    unmountable=$((unmountable + 1))
    echo "cut $i: the copy does not mount: $(tr '\n' ' ' <"$work/mount-$i.err")"
  fi
  [ "$fs" = btrfs ] && { btrfs device scan --forget "$cdev" >/dev/null 2>&1 || true; }
  losetup -d "$cdev" 2>/dev/null || true
  # Torn: each recording's recovered samples, its files in the order the
  # recovery gave them, against the frames its writer took at those places.
  if [ "$left" != - ]; then
    torn=$(awk 'FILENAME == ARGV[1] { if ($1 != "start" && $1 != "sync") want[$3 " " $1] = $4; next }
      { k = $1 " " n[$1]++; if (!(k in want) || want[k] != $3) torn++ }
      END { print torn + 0 }' "$log" "$work/packets-$i")
    torn_all=$((torn_all + torn))
    left_all=$((left_all + left))
  fi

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
      worst = 0; total = 0; kept_all = 0; handed_all = 0; back = 0
      for (r = 0; r < recordings; r++) {
        if (frames[r] > 0) back++
        if (!(r in kept)) kept[r] = start
        if (!(r in last)) last[r] = start
        lost = last[r] - kept[r]
        if (lost > worst) worst = lost
        kept_all += frames[r]; handed_all += handed[r]
      }
      printf "%.3f %d %d %.3f %.6f %d", held - start, handed_all, kept_all, worst, sync, back
    }' "$work/counts-$i" "$log")
  read -r at handed kept lost sync back <<<"$line"
  back_all=$((back_all + back))
  printf 'cut %d at %6.3f s: %5d frames handed over before the hold, %5d recovered in %d file(s); recordings back %d of %d; worst recording lost %6.3f s; torn %s; left %s; unreadable %d; bytes the disk took during the copy: %s%s\n' \
    "$i" "$at" "$handed" "$kept" "$files" "$back" "$recordings" "$lost" "$torn" "$left" "$unreadable" "$slipped" "$ntfs_note"
  unreadable_all=$((unreadable_all + unreadable))
  if [ "$left" != - ] && [ "$left" != 0 ]; then sed 's/^/  left: /' "$work/left-$i" | head -5; fi
  losses+=("$lost")
  syncs+=("$sync")
  rm -f "$work/disk.img" "$work/cut.img" "$work/pre.img"
done

printf '%s\n' "${losses[@]}" | awk -v recordings="$recordings" '
  { if (NR == 1 || $1 > max) max = $1; sum += $1 }
  END { printf "power cut: %d cuts of %d recording(s), seconds lost max %.3f, mean of each cut'"'"'s worst %.3f (target at most 2 s each)\n", NR, recordings, max, sum / NR }'
printf '%s\n' "${syncs[@]}" | awk '
  { if ($1 > max) max = $1 }
  END { printf "power cut: longest sync the recordings asked for that returned before a cut: %.3f s\n", max }'
echo "power cut: recordings back $back_all of $((cuts * recordings))"
echo "power cut: frames torn $torn_all, files left $left_all, recovered files ffprobe cannot read $unreadable_all, copies that did not mount $unmountable"
disk_fs_ntfs && echo "power cut: copies whose cluster bitmap misses clusters files hold: $ntfs_bad_cuts ($ntfs_missing_all clusters)"
printf '%s\n' "${losses[@]}" | awk -v fs="$fs" -v rec="$recordings" -v bps="$bps" -v iops="$iops" \
  -v torn="$torn_all" -v left="$left_all" -v bad="$unmountable" -v unreadable="$unreadable_all" -v mode="${WQ_BENCH_SYNC:-chosen}" \
  -v cut="$cut_what" -v back="$back_all" '
  { if (NR == 1 || $1 > max) max = $1; sum += $1 }
  END { printf "powercut fs=%s cut=%s sync=%s recordings=%d bps=%s iops=%s cuts=%d back=%d worst_lost_s=%.3f mean_lost_s=%.3f torn=%d left=%d unmountable=%d unreadable=%d\n",
        fs, cut, mode, rec, bps, iops, NR, back, max, sum / NR, torn, left, bad, unreadable }'
