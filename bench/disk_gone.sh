#!/usr/bin/env bash
# A disk unmounted while sixteen record on it (umount -l, as a USB disk
# pulled out is), and what the recordings do to the disk beneath.
#
# Two loop devices, each a sparse image with ext4 (inode tables and journal
# made at mkfs, so no background initialisation writes later): the "system
# disk", mounted with noatime (a look at a folder writes nothing), and the
# "USB disk", mounted on a folder of the system disk. bench_disk_gone_driver
# records sixteen cameras (cif_25 looped, 25 fps) in real time into
# <usb>/rec/ch1..ch16; AT seconds in the USB disk is unmounted with
# umount -l, and the recordings run until SECONDS, then are stopped.
# Measured:
#   - bytes written to the system disk from the unmount until the driver is
#     done (the device's sectors written, its stat file's 7th field, with the
#     system disk synced before the unmount and after the driver);
#   - files and bytes made under the mount point on the system disk;
#   - the notices the recordings gave (disk gone, failed, file lost);
#   - the USB disk mounted again once the driver is done, and the recordings
#     recovered as the next start would (bench_power_cut_driver recover):
#     how many of the sixteen have a recovered file, the frames ffprobe
#     counts in them against those the writers took, and what is left
#     besides finished files.
# Last, one line for scripts:
#   beneath_bytes=... beneath_files=... gone_notices=... failed_notices=...
#   lost_notices=... recovered=N/16 frames=... taken=... left=...
#
#   bench/disk_gone.sh [SECONDS] [AT]   (30, 10)
#   WQ_BUILD=<build folder> (build) holds bench/bench_disk_gone_driver and
#   bench/bench_power_cut_driver.
# Needs root (loop devices, mount); says so and skips otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${WQ_BUILD:-$here/build}
driver=$build/bench/bench_disk_gone_driver
recover=${WQ_RECOVER_DRIVER:-$build/bench/bench_power_cut_driver}
seconds=${1:-30}
at=${2:-10}

if [ "$(id -u)" != 0 ]; then
  echo "disk_gone.sh: needs root (loop devices, mount): skipped"
  exit 0
fi
for b in "$driver" "$recover"; do
  [ -x "$b" ] || { echo "disk_gone.sh: build $b first" >&2; exit 1; }
done
command -v ffprobe >/dev/null || { echo "disk_gone.sh: needs ffprobe" >&2; exit 1; }
command -v mkfs.ext4 >/dev/null || { echo "disk_gone.sh: needs mkfs.ext4 (e2fsprogs)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wq-disk-gone-XXXXXX")
sys=$work/system
usb=$sys/media/usb
sysdev= usbdev=

cleanup() {
  for m in "$usb" "$sys"; do
    if awk -v m="$m" '$2 == m { f = 1 } END { exit !f }' /proc/mounts; then umount "$m" 2>/dev/null || umount -l "$m" || true; fi
  done
  for d in "$usbdev" "$sysdev"; do [ -z "$d" ] || losetup -d "$d" || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_disk() {   # image size -> device
  truncate -s "$2" "$1"
  local d
  d=$(losetup -f --show "$1")
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$d"
  echo "$d"
}
written_sectors() { awk '{ print $7 }' "/sys/block/$(basename "$1")/stat"; }

mkdir -p "$sys"
sysdev=$(make_disk "$work/system.img" 512M)
mount -o noatime "$sysdev" "$sys"
mkdir -p "$usb"
usbdev=$(make_disk "$work/usb.img" 1G)
mount "$usbdev" "$usb"
sync -f "$sys"
echo "system disk $sysdev on $sys (noatime); USB disk $usbdev on $usb; unmounted with umount -l $at s into $seconds s"

# At the unmount: the system disk synced, its sectors written noted, then
# the USB disk unmounted lazily.
unmount="sync -f '$sys' && awk '{ print \$7 }' /sys/block/$(basename "$sysdev")/stat >'$work/at-unmount' && umount -l '$usb'"
"$driver" "$usb/rec" "$seconds" "$at" "$unmount" 16 2>"$work/driver.err" | tee "$work/driver.out"
sync -f "$sys"
before=$(cat "$work/at-unmount")
after=$(written_sectors "$sysdev")
beneath_bytes=$(( (after - before) * 512 ))
beneath_files=$(find "$usb" -mindepth 1 -type f | wc -l)
beneath_tree=$(du -sb "$usb" | cut -f1)
echo "system disk: $beneath_bytes bytes written after the unmount; under the mount point $beneath_files files, $(find "$usb" -mindepth 1 -type d | wc -l) folders, $beneath_tree bytes (du)"
result=$(sed -n 's/^result //p' "$work/driver.out")
val() { echo "$result" | tr ' ' '\n' | sed -n "s/^$1=//p"; }
echo "notices: $(val gone_notices) disk gone, $(val failed_notices) failed, $(val lost_notices) file lost; $(val ended) of 16 recordings ended on their own; $(val taken_after) frames taken after the unmount"
grep '^notice ' "$work/driver.out" | awk '{ print $3 }' | sort | uniq -c | sed 's/^/  notices of kind: /' || true

# The disk back: mounted where it was (what the old recorder made beneath
# stays hidden under it), and recovered as the next start would.
for _ in $(seq 1 100); do
  awk -v m="$usb" '$2 == m { f = 1 } END { exit !f }' /proc/mounts || break
  sleep 0.1
done
mount "$usbdev" "$usb"
"$recover" recover "$usb/rec" 2>"$work/recover.err" | sed -n 's/^recovered //p' >"$work/recovered"
recovered=0 frames=0
for i in $(seq 1 16); do
  n=0
  while read -r f; do
    case "$f" in "$usb/rec/ch$i/"*) ;; *) continue ;; esac
    c=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$f" 2>/dev/null || echo 0)
    frames=$((frames + ${c:-0}))
    n=$((n + 1))
  done <"$work/recovered"
  [ "$n" = 0 ] || recovered=$((recovered + 1))
done
left=$(find "$usb/rec" -type f ! -name '*.mp4' | wc -l)
echo "disk mounted again: $recovered of 16 recordings recovered ($(wc -l <"$work/recovered") files, $frames frames by ffprobe of $(val taken) the writers took), $left other files left"
echo "beneath_bytes=$beneath_bytes beneath_files=$beneath_files gone_notices=$(val gone_notices) failed_notices=$(val failed_notices) lost_notices=$(val lost_notices) recovered=$recovered/16 frames=$frames taken=$(val taken) left=$left"
