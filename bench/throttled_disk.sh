#!/usr/bin/env bash
# Sixteen live recordings on a real slow disk, and the power cut under it.
#
# The disk: a sparse 1 GiB image on a loop device, ext4 (default options),
# the loop device held by the blkio throttle of the root cgroup (cgroup v1,
# blkio.throttle.write_bps_device and write_iops_device), so every write the
# kernel sends it waits there, its write-back threads' included. The rules
# are checked with O_DIRECT writes to the bare device before ext4 is made.
# bench_throttled_disk_driver records sixteen cameras (cif_25 looped, about
# 600 kbit/s each, 25 fps, a key frame every 2 s) in real time through
# MP4RecordWriter into a folder of its own on that disk, then stops them all.
#
# Runs, each on the same loop device:
#   reference: no throttle;
#   4 MiB/s and 100 writes a second (a USB hard disk);
#   2 MiB/s and 30 writes a second (a slow USB stick);
#   1 MiB/s and 10 writes a second.
# For each: the share of frames given up, the longest frame call and Stop,
# the seconds from Stop until every writer was done (at most BOUND; past it
# the throttle is lifted so the files can still be finished and checked),
# the longest sync the recordings asked for, and ffprobe's frame count of
# every finished file against the frames its writer took. Then the ratios
# of each disk's times to the reference's.
# Then bench/power_cut.sh: CUTS cuts of one recording on the idle disk, and
# CUTS cuts of sixteen on the disk of 4 MiB/s and 100 writes a second.
#
#   bench/throttled_disk.sh [SECONDS] [CUTS] [BOUND]   (60, 6, 180)
#   WQ_BUILD=<build folder> (build) holds bench/bench_throttled_disk_driver.
# Needs root and the cgroup v1 blkio throttle; says so and skips otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${WQ_BUILD:-$here/build}
driver=$build/bench/bench_throttled_disk_driver
seconds=${1:-60}
cuts=${2:-6}
bound=${3:-180}
recordings=16
blkio=/sys/fs/cgroup/blkio

if [ "$(id -u)" != 0 ]; then
  echo "throttled_disk.sh: needs root (loop devices, mount, the blkio throttle): skipped"
  exit 0
fi
if [ ! -w "$blkio/blkio.throttle.write_bps_device" ]; then
  echo "throttled_disk.sh: needs the cgroup v1 blkio throttle at $blkio: skipped"
  exit 0
fi
[ -x "$driver" ] || { echo "throttled_disk.sh: build $driver first (cmake --build $build --target bench_throttled_disk_driver)" >&2; exit 1; }
command -v ffprobe >/dev/null || { echo "throttled_disk.sh: needs ffprobe" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wq-throttled-disk-XXXXXX")
mnt=$work/mnt
mkdir -p "$mnt"
dev=
mm=

throttle() {
  [ -n "$mm" ] || return 0
  echo "$mm $1" >"$blkio/blkio.throttle.write_bps_device"
  echo "$mm $2" >"$blkio/blkio.throttle.write_iops_device"
}

cleanup() {
  throttle 0 0 || true
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt" || true; fi
  if [ -n "$dev" ]; then losetup -d "$dev" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

truncate -s 1G "$work/disk.img"
dev=$(losetup -f --show "$work/disk.img")
mm=$(lsblk -dno MAJ:MIN "$dev" | tr -d ' ')
echo "disk: $dev ($mm), a sparse 1 GiB image in ${TMPDIR:-/tmp}, throttled by $blkio"

# name bytes/s writes/s
disks=("4MiB/s+100w/s 4194304 100" "2MiB/s+30w/s 2097152 30" "1MiB/s+10w/s 1048576 10")

# The rules hold the device: two seconds of bytes in 1 MiB writes, then two
# seconds of writes of 4 KiB, each as long as the rule says (a slice's
# burst may make them a little shorter).
for d in "${disks[@]}"; do
  read -r name bps iops <<<"$d"
  throttle "$bps" "$iops"
  mib=$((2 * bps / 1048576))
  t0=$(date +%s.%N)
  dd if=/dev/zero of="$dev" bs=1M count="$mib" oflag=direct status=none
  t1=$(date +%s.%N)
  dd if=/dev/zero of="$dev" bs=4k count=$((2 * iops)) seek=$((128 * 1024)) oflag=direct status=none
  t2=$(date +%s.%N)
  throttle 0 0
  awk -v name="$name" -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN {
    printf "throttle check %s: 2 s of bytes took %.2f s, 2 s of writes took %.2f s\n", name, b - a, c - b
    if (b - a < 1.5 || c - b < 1.5) { print "the throttle does not hold the device"; exit 1 } }'
done
mkfs.ext4 -q -F "$dev"
mount "$dev" "$mnt"

lift=$work/lift.sh
printf 'echo "%s 0" >%s/blkio.throttle.write_bps_device && echo "%s 0" >%s/blkio.throttle.write_iops_device\n' \
  "$mm" "$blkio" "$mm" "$blkio" >"$lift"

# One run: name bytes/s writes/s. Prints the driver's figures and the frame
# check; keeps the driver's result line in $work/result-<n>.
runs=0
run() {
  local name=$1 bps=$2 iops=$3 out
  runs=$((runs + 1))
  out=$work/run-$runs.out
  echo "== $name"
  sync -f "$mnt"
  throttle "$bps" "$iops"
  "$driver" "$mnt/run-$runs" "$seconds" "$recordings" "$bound" "sh $lift" >"$out" 2>"$work/run-$runs.err" || true
  throttle 0 0
  grep -v '^file \|^result ' "$out" || true
  # Every finished file holds the frames its writer took.
  local files=0 bad=0 rec taken path n
  declare -A got=() want=()
  while read -r _ rec taken path; do
    n=$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$path" || echo 0)
    got[$rec]=$((${got[$rec]:-0} + ${n:-0}))
    want[$rec]=$taken
    files=$((files + 1))
  done < <(grep '^file ' "$out")
  for rec in "${!want[@]}"; do
    if [ "${got[$rec]}" != "${want[$rec]}" ]; then
      bad=$((bad + 1))
      echo "  recording $rec: ffprobe counts ${got[$rec]} frames, its writer took ${want[$rec]}"
    fi
  done
  echo "ffprobe: $files finished file(s) of ${#want[@]} recording(s); $bad with a frame count other than the frames taken"
  grep '^result ' "$out" | sed "s|^result |result name=$name |" >"$work/result-$runs"
  rm -rf "${mnt:?}/run-$runs"
}

run reference 0 0
for d in "${disks[@]}"; do
  read -r name bps iops <<<"$d"
  run "$name" "$bps" "$iops"
done

echo "== summary (times against the unthrottled reference measured in this run)"
cat "$work"/result-* | awk '
  function v(key,   i, kv) { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) return kv[2] } return "" }
  NR == 1 { rf = v("frame_ms"); rs = v("stop_ms"); rd = v("done_s") }
  {
    done = v("done") == v("of") ? sprintf("all in %.2f s", v("done_s")) : \
           sprintf("%s/%s within %s s", v("done") == 0 ? "none" : v("done"), v("of"), v("bound_s"))
    printf "%-14s given up %6.2f %%; longest frame call %8.3f ms (%6.2fx); longest Stop %7.3f ms (%6.2fx); writers done after Stop: %s", \
      v("name"), v("share_pct"), v("frame_ms"), v("frame_ms") / (rf > 0 ? rf : 1e-3), v("stop_ms"), v("stop_ms") / (rs > 0 ? rs : 1e-3), done
    if (NR > 1 && v("done") == v("of")) printf " (%.1fx)", v("done_s") / (rd > 0 ? rd : 1e-3)
    printf "; longest sync %.3f s\n", v("sync_s")
  }'

umount "$mnt"
losetup -d "$dev"
dev=
mm=

echo "== power cut, idle disk"
WQ_BUILD=$build bash "$here/bench/power_cut.sh" "$cuts" 1
echo "== power cut, $recordings recordings at 4 MiB/s and 100 writes a second"
WQ_BUILD=$build bash "$here/bench/power_cut.sh" "$cuts" "$recordings" 4194304 100
