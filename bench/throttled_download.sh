#!/usr/bin/env bash
# A download of a device's recording onto a disk slower than the device
# sends it: does every frame the device sent reach the file?
#
# The disk: a sparse 1 GiB image on a loop device with the file system chosen
# (ext4 unless --fs or FS says otherwise; bench/disk_fs.sh), mounted with
# MOUNT_OPTS ("sync" unless set; "" for the defaults), under the blkio
# throttle of the root cgroup (cgroup v1, write_bps_device). A download
# writes without syncing, so on a default mount the page cache would take a
# download of this size at once and the throttle would never hold it up:
# mounted "sync" (as removable disks often are), each write waits for the
# device, so the download's writer runs at the disk's pace.
# bench_download_driver downloads SECONDS (20) of fhd_25.h264 (about
# 1 MB/s) from a fake device on loopback, which plays it at 25 frames a
# second and closes the media at its end, and matches the file against the
# frames the device sent; once for each family in DEVICES ("hzxm rm": the
# JSON protocol's fake and the 500-byte request protocol's).
# Runs for each, on the same disk: the reference, no throttle; then RATE
# (512K: half what the device sends) bytes a second. Printed for each: the
# frames sent, in the file and missing, the gaps, how long the download took,
# the peak resident size and ffprobe's word; then the ratio in the file/sent
# of the throttled run against the reference's, and one line per family for
# scripts:
#   download_fs=... device=... rate=... sent=... in_file=... missing=... gaps=... resets=... seconds=...
#   peak_mib=... probe=... ref_missing=...
#
#   bench/throttled_download.sh [--fs FS] [SECONDS] [BOUND]   (ext4, 20, 600)
#   RATE=<bytes a second, K and M suffixes> (512K); MOUNT_OPTS (sync); DEVICES (hzxm rm)
#   WQ_BUILD=<build folder> (build) holds bench/bench_download_driver.
# Needs root and the cgroup v1 blkio throttle; says so and skips otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${WQ_BUILD:-$here/build}
driver=$build/bench/bench_download_driver
# shellcheck source=bench/disk_fs.sh
. "$here/bench/disk_fs.sh"
disk_fs_parse "$@" || exit 2
set -- "${disk_args[@]}"
fs=$disk_fs
seconds=${1:-20}
bound=${2:-600}
rate=${RATE:-512K}
mount_opts=${MOUNT_OPTS-sync}
families=${DEVICES:-hzxm rm}

disk_bench_ready throttled_download.sh "$driver" || exit 0
bps=$(numfmt --from=iec "$rate")
disk_loop_setup wq-throttled-download
echo "disk: $dev ($mm), $fs on a sparse 1 GiB image in ${TMPDIR:-/tmp}, mounted ${mount_opts:-with the defaults}, throttled by $blkio"

# The rule holds the device: two seconds of bytes in direct writes.
throttle "$bps" 0
t0=$(date +%s.%N)
dd if=/dev/zero of="$dev" bs=64k count=$((2 * bps / 65536)) oflag=direct status=none
t1=$(date +%s.%N)
throttle 0 0
awk -v a="$t0" -v b="$t1" -v r="$rate" 'BEGIN {
  printf "throttle check %s/s: 2 s of bytes took %.2f s\n", r, b - a
  if (b - a < 1.5) { print "the throttle does not hold the device"; exit 1 } }'
disk_fs_make "$dev"
if [ -n "$mount_opts" ]; then
  case "$fs" in
    ntfs) ntfs-3g -o "$mount_opts" "$dev" "$mnt" ;;
    exfat) mount.exfat-fuse -o "$mount_opts" "$dev" "$mnt" >/dev/null ;;
    *) mount -o "$mount_opts" "$dev" "$mnt" ;;
  esac
else
  disk_fs_mount "$dev" "$mnt"
fi

# run NAME FAMILY BYTES/S (0: none): one download into a folder of its own.
run() {
  local name=$1 family=$2 limit=$3 folder=$mnt/$1
  mkdir -p "$folder"
  throttle "$limit" 0
  echo "== $name"
  WQ_BENCH_DEVICE=$family "$driver" "$folder" "$seconds" fhd_25.h264 40 "$bound" >"$work/$name.out" 2>"$work/$name.err" || true
  throttle 0 0
  grep -v '^download ' "$work/$name.out" || true
  grep '^download ' "$work/$name.out" | tail -1 >"$work/$name.line" || true
  [ -s "$work/$name.line" ] || { echo "$name: the driver gave no figures; its log:"; tail -20 "$work/$name.err"; }
  # What the player logged of frames it gave up, if anything.
  grep -iE 'gave up|given up|giving up|lost' "$work/$name.err" | head -5 || true
  rm -rf "$folder"
}
value() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$work/$1.line"; }

summary=()
for family in $families; do
  r=${family}_reference t=${family}_throttled_$rate
  run "$r" "$family" 0
  run "$t" "$family" "$bps"
  ref_sent=$(value "$r" sent) ref_in=$(value "$r" in_file)
  sent=$(value "$t" sent) in_file=$(value "$t" in_file)
  awk -v rs="${ref_sent:-0}" -v ri="${ref_in:-0}" -v s="${sent:-0}" -v i="${in_file:-0}" -v r="$rate" -v f="$family" 'BEGIN {
    a = rs ? ri / rs : 0; b = s ? i / s : 0
    printf "ratio download_%s in_file/sent at %s/s against the reference: %.4f (%.4f against %.4f)\n", f, r, a ? b / a : 0, b, a }'
  summary+=("download_fs=$fs device=$family rate=$rate sent=${sent:-?} in_file=${in_file:-?} missing=$(value "$t" missing) gaps=$(value "$t" gaps) resets=$(value "$t" resets) seconds=$(value "$t" seconds) peak_mib=$(value "$t" peak_mib) probe=$(value "$t" probe) ref_missing=$(value "$r" missing)")
done
printf '%s\n' "${summary[@]}"
