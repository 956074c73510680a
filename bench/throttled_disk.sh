#!/usr/bin/env bash
# Sixteen live recordings on a real slow disk, and the power cut under it.
#
# The disk: a sparse 1 GiB image on a loop device with the file system chosen
# (ext4 unless FS or --fs says xfs, btrfs, ntfs or exfat, default options;
# ntfs and exfat are FUSE daemons, ntfs-3g and exfat-fuse, writing to the
# loop device themselves; see bench/disk_fs.sh, which installs the tools
# when missing), the loop device held by the blkio throttle of the root
# cgroup (cgroup v1, blkio.throttle.write_bps_device and write_iops_device),
# so every write the kernel sends it waits there, its write-back threads'
# included. The rules are checked with O_DIRECT writes to the bare device
# before the file system is made.
# bench_throttled_disk_driver records sixteen cameras (cif_25 looped, about
# 600 kbit/s each, 25 fps, a key frame every 2 s) in real time through
# MP4RecordWriter into a folder of its own on that disk, then stops them all.
#
# First a probe: one recording for a few seconds on the idle disk, the
# flushes the device completed during each sync it asked for (syncs run
# one at a time), read from the device's stat file (16th field, flush
# requests completed: Documentation/block/stat.rst).
# Runs, each on the same loop device:
#   reference: no throttle;
#   4 MiB/s and 100 writes a second (a USB hard disk);
#   2 MiB/s and 30 writes a second (a slow USB stick);
#   1 MiB/s and 10 writes a second.
# (RATES="4M 2M 1M" chooses among the last three.)
# On ntfs and exfat the runs are 4 MiB/s and 2 MiB/s with no writes-a-second
# limit (RATES="4M 2M"; 1M is 1 MiB/s alone there). Their FUSE daemons send
# the device writes of 4 KiB, and the throttle counts writes before the
# block layer merges them, so 100 writes a second would let them write
# about 400 KiB/s, a third of what sixteen recordings bring (about
# 1.2 MB/s): the disk would be measured as far slower than any real one,
# which merges those writes (the loop device saw about 38 KiB a merged
# write). A bandwidth alone is what such a disk holds them to.
# For each: the share of frames given up, the longest frame call and Stop,
# the seconds from Stop until every writer was done (at most BOUND; past it
# the throttle is lifted so the files can still be finished and checked),
# the longest sync the recordings asked for, the syncs that came after new
# bytes and returned 0 (each moves a durable mark) against the flushes the
# device completed, and ffprobe's frame count of every finished file
# against the frames its writer took. Then the ratios of each disk's times
# to the reference's.
# Then bench/power_cut.sh on the same file system: IDLE_CUTS (CUTS) cuts of
# one recording on the idle disk, and CUTS cuts of sixteen on the disk of
# 4 MiB/s and 100 writes a second (4 MiB/s alone on ntfs and exfat), each
# about 10 s in (9-11 s).
# Last, one line for scripts:
#   fs=... sync=... given_up_4M=... stop_to_done_s=... cut_worst_lost_s=...
#   torn=... left=... idle_cut_worst_lost_s=... syncs=... flushes=...
#   probe_flushes_per_sync=... cut_unreadable=...
# (the given_up_*, stop_to_done_* and syncs/flushes of the runs at 4 MiB/s
# and 100 writes a second unless named after another rate; the cut_*, torn
# and left of the cuts of sixteen recordings, idle_* those of one). On ntfs
# and exfat the same keys hold the runs and cuts at the bandwidth alone:
# given_up_4M is 4 MiB/s with no writes-a-second limit there.
# WQ_BENCH_SYNC=perfile makes the drivers' syncfs fail (EIO), so the
# recorder syncs each file instead: what that way costs.
# WQ_BENCH_STOP_FIRST_S=S (read by the driver) stops the first of the
# recordings S seconds into each run while the others go on, and prints how
# long after its Stop its writer was done and how long the others took after
# theirs at SECONDS, e.g. recording 0 stopped at 15 s of 120 s on ext4 at
# 1 MiB/s and 10 writes a second:
#   WQ_BENCH_STOP_FIRST_S=15 RATES=1M bench/throttled_disk.sh --fs ext4 120 0
#
#   bench/throttled_disk.sh [--fs FS] [SECONDS] [CUTS] [BOUND]   (ext4, 60, 6, 180; BOUND 60 on ntfs, exfat)
#   FS=<ext4|xfs|btrfs|ntfs|exfat> as --fs; RATES, IDLE_CUTS as above.
#   WQ_BUILD=<build folder> (build) holds bench/bench_throttled_disk_driver.
# Needs root and the cgroup v1 blkio throttle; says so and skips otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${WQ_BUILD:-$here/build}
driver=$build/bench/bench_throttled_disk_driver
# shellcheck source=bench/disk_fs.sh
. "$here/bench/disk_fs.sh"
disk_fs_parse "$@" || exit 2
set -- "${disk_args[@]}"
fs=$disk_fs
seconds=${1:-60}
cuts=${2:-6}
# On ntfs and exfat a Stop can wait minutes for the held disk; a minute
# there keeps the whole set near ten minutes (what the rest took once the
# disk was let go is printed all the same).
if disk_fs_fuse; then bound=${3:-60}; else bound=${3:-180}; fi
idle_cuts=${IDLE_CUTS:-$cuts}
# The writes a second of each rate (0: no such limit); see the runs above.
if disk_fs_fuse; then
  rates=${RATES:-4M 2M}
  iops_4M=0 iops_2M=0 iops_1M=0
else
  rates=${RATES:-4M 2M 1M}
  iops_4M=100 iops_2M=30 iops_1M=10
fi
probe_seconds=6
recordings=16
disk_bench_ready throttled_disk.sh "$driver" || exit 0
disk_loop_setup wq-throttled-disk
echo "disk: $dev ($mm), $fs on a sparse 1 GiB image in ${TMPDIR:-/tmp}, throttled by $blkio"
echo "device write cache: $(cat "/sys/block/$(basename "$dev")/queue/write_cache" 2>/dev/null || echo unknown)"
[ "${WQ_BENCH_SYNC:-}" = perfile ] && echo "syncfs made to fail (WQ_BENCH_SYNC=perfile): the recordings sync file by file"
export WQ_BENCH_FLUSH_STAT
WQ_BENCH_FLUSH_STAT=$(disk_stat_file "$dev")

# id name bytes/s writes/s (0: no writes-a-second limit)
disks=()
for r in $rates; do
  case "$r" in
    4M) bps=4194304 iops=$iops_4M ;;
    2M) bps=2097152 iops=$iops_2M ;;
    1M) bps=1048576 iops=$iops_1M ;;
    *) echo "throttled_disk.sh: unknown rate $r (4M, 2M, 1M)" >&2; exit 2 ;;
  esac
  if [ "$iops" = 0 ]; then disks+=("$r ${r%M}MiB/s $bps 0"); else disks+=("$r ${r%M}MiB/s+${iops}w/s $bps $iops"); fi
done
if disk_fs_fuse; then
  echo "$fs: bandwidth alone, no writes-a-second limit: its FUSE daemon sends the device writes of 4 KiB, which the throttle counts before they are merged (a real disk merges them), so a writes limit would hold it far below its bandwidth"
fi

# The rules hold the device: two seconds of bytes in 1 MiB writes, then two
# seconds of writes of 4 KiB, each as long as the rule says (a slice's
# burst may make them a little shorter). Without a writes-a-second rule,
# two seconds of bytes in writes of 4 KiB instead: about as long as in
# 1 MiB writes (100 writes a second would make it 20 s).
for d in "${disks[@]}"; do
  read -r _ name bps iops <<<"$d"
  throttle "$bps" "$iops"
  mib=$((2 * bps / 1048576))
  t0=$(date +%s.%N)
  dd if=/dev/zero of="$dev" bs=1M count="$mib" oflag=direct status=none
  t1=$(date +%s.%N)
  if [ "$iops" = 0 ]; then
    if awk -v mm="$mm" '$1 == mm { found = 1 } END { exit !found }' "$blkio/blkio.throttle.write_iops_device"; then
      echo "throttle check $name: a writes-a-second rule is still set: $(grep "^$mm " "$blkio/blkio.throttle.write_iops_device")"
      exit 1
    fi
    dd if=/dev/zero of="$dev" bs=4k count=$((mib * 256)) seek=$((128 * 1024)) oflag=direct status=none
  else
    dd if=/dev/zero of="$dev" bs=4k count=$((2 * iops)) seek=$((128 * 1024)) oflag=direct status=none
  fi
  t2=$(date +%s.%N)
  throttle 0 0
  awk -v name="$name" -v a="$t0" -v b="$t1" -v c="$t2" -v iops="$iops" 'BEGIN {
    if (iops == 0) {
      printf "throttle check %s: 2 s of bytes took %.2f s in 1 MiB writes, %.2f s in 4 KiB writes (no writes-a-second rule)\n", name, b - a, c - b
      if (b - a < 1.5 || c - b < 1.5) { print "the throttle does not hold the device"; exit 1 }
      if (c - b > 8) { print "writes of 4 KiB are held far longer than their bytes say"; exit 1 }
      exit 0
    }
    printf "throttle check %s: 2 s of bytes took %.2f s, 2 s of writes took %.2f s\n", name, b - a, c - b
    if (b - a < 1.5 || c - b < 1.5) { print "the throttle does not hold the device"; exit 1 } }'
done
disk_fs_make "$dev"
disk_fs_mount "$dev" "$mnt"

# The probe: one recording, syncs one at a time, the flushes seen in each.
echo "== probe: 1 recording for $probe_seconds s on the idle disk, the flushes the device completed during each sync"
WQ_BENCH_SYNC_LOG=1 "$driver" "$mnt/probe" "$probe_seconds" 1 60 >"$work/probe.out" 2>"$work/probe.err" || true
rm -rf "${mnt:?}/probe"
probe=$(awk '$1 == "sync" {
    for (i = 3; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
    if (v["rc"] != 0) { failed++; next }
    if (v["moved"] != 1) next
    n++; f += v["flushes"]; kib += v["wrote_kib"]; if (v["flushes"] == 0) none++
    if (n == 1 || v["flushes"] < lo) lo = v["flushes"]; if (v["flushes"] > hi) hi = v["flushes"]
  }
  END { printf "%d %.2f %d %d %d %d %.0f", n, n ? f / n : 0, none, lo, hi, failed, n ? kib / n : 0 }' "$work/probe.err")
read -r probe_syncs probe_per probe_none probe_lo probe_hi probe_failed probe_kib <<<"$probe"
printf 'probe: %d syncs after new bytes returned 0; flushes the device completed during each: mean %s, least %d, most %d; %d with none; the device wrote %s KiB during each on average; %d sync calls failed\n' \
  "$probe_syncs" "$probe_per" "$probe_lo" "$probe_hi" "$probe_none" "$probe_kib" "$probe_failed"

lift=$work/lift.sh
printf 'echo "%s 0" >%s/blkio.throttle.write_bps_device && echo "%s 0" >%s/blkio.throttle.write_iops_device\n' \
  "$mm" "$blkio" "$mm" "$blkio" >"$lift"

# One run: name bytes/s writes/s. Prints the driver's figures and the frame
# check; keeps the driver's result line in $work/result-<n>.
runs=0
run() {
  local id=$1 name=$2 bps=$3 iops=$4 out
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
  grep '^result ' "$out" | sed "s|^result |result name=$name id=$id |" >"$work/result-$runs"
  rm -rf "${mnt:?}/run-$runs"
}

run ref reference 0 0
for d in "${disks[@]}"; do
  read -r id name bps iops <<<"$d"
  run "$id" "$name" "$bps" "$iops"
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
    printf "; longest sync %.3f s; syncs after new bytes %s (%s with a flush), flushes %s\n", v("sync_s"), \
      v("moving_syncs"), v("moving_flushed"), v("flushes")
  }'

umount "$mnt"
losetup -d "$dev"
dev=
mm=

if [ "$idle_cuts" -gt 0 ]; then
  echo "== power cut, idle disk"
  WQ_BUILD=$build bash "$here/bench/power_cut.sh" --fs "$fs" "$idle_cuts" 1 | tee "$work/idle-cut.out"
fi
: >"$work/cut.out"
if [ "$cuts" -gt 0 ]; then
  if [ "$iops_4M" = 0 ]; then
    echo "== power cut, $recordings recordings at 4 MiB/s with no writes-a-second limit, about 10 s in"
  else
    echo "== power cut, $recordings recordings at 4 MiB/s and $iops_4M writes a second, about 10 s in"
  fi
  CUT_MIN_MS=${CUT_MIN_MS:-9000} CUT_MAX_MS=${CUT_MAX_MS:-11000} WQ_BUILD=$build \
    bash "$here/bench/power_cut.sh" --fs "$fs" "$cuts" "$recordings" 4194304 "$iops_4M" | tee "$work/cut.out" ||
    echo "throttled_disk.sh: the power cuts failed; the summary has no figures of theirs"
fi

echo "== $fs"
{ cat "$work"/result-*; grep -h '^powercut ' "$work/cut.out" "$work/idle-cut.out" 2>/dev/null || true; } | awk -v fs="$fs" -v mode="${WQ_BENCH_SYNC:-chosen}" \
  -v seconds="$seconds" -v probe_syncs="$probe_syncs" -v probe_per="$probe_per" -v probe_none="$probe_none" -v probe_kib="$probe_kib" '
  function v(key,   i, kv) { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == key) return kv[2] } return "-" }
  $1 == "result" {
    id = v("id"); if (id == "ref") next
    given[id] = v("given_up"); pct[id] = v("share_pct")
    # Past the bound: ">BOUND+what the rest took once the disk was let go".
    done[id] = v("done") == v("of") ? sprintf("%.2f", v("done_s")) : sprintf(">%s+%.1f", v("bound_s"), v("late_s"))
    syncs[id] = v("moving_syncs"); flushed[id] = v("moving_flushed"); flushes[id] = v("flushes")
    ids[++n] = id
  }
  $1 == "powercut" && v("recordings") == 1 { idle = v("worst_lost_s"); idle_torn = v("torn"); idle_left = v("left") }
  $1 == "powercut" && v("recordings") != 1 {
    lost = v("worst_lost_s"); torn = v("torn"); left = v("left"); bad = v("unmountable"); unreadable = v("unreadable") }
  END {
    line = sprintf("fs=%s sync=%s seconds=%s", fs, mode, seconds)
    for (k = 1; k <= n; k++) { id = ids[k]
      line = line sprintf(" given_up_%s=%s given_up_%s_pct=%s", id, given[id], id, pct[id]) }
    for (k = 1; k <= n; k++) { id = ids[k]
      line = line sprintf(" %s=%s", id == "4M" ? "stop_to_done_s" : "stop_to_done_" id "_s", done[id]) }
    line = line sprintf(" cut_worst_lost_s=%s torn=%s left=%s unmountable=%s", lost == "" ? "-" : lost,
                        torn == "" ? "-" : torn, left == "" ? "-" : left, bad == "" ? "-" : bad)
    if (idle != "") line = line sprintf(" idle_cut_worst_lost_s=%s idle_torn=%s idle_left=%s", idle, idle_torn, idle_left)
    s = ("4M" in syncs) ? "4M" : ids[1]
    line = line sprintf(" syncs%s=%s syncs_flushed%s=%s flushes%s=%s", s == "4M" ? "" : "_" s, syncs[s],
                        s == "4M" ? "" : "_" s, flushed[s], s == "4M" ? "" : "_" s, flushes[s])
    line = line sprintf(" probe_syncs=%s probe_flushes_per_sync=%s probe_syncs_without_flush=%s probe_kib_per_sync=%s",
                        probe_syncs, probe_per, probe_none, probe_kib)
    line = line sprintf(" cut_unreadable=%s", unreadable == "" ? "-" : unreadable)
    print line
  }'
