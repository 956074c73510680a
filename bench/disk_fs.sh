# The file systems the disk benchmarks record on, each on a loop device:
# sourced by bench/throttled_disk.sh and bench/power_cut.sh.
#
#   ext4, xfs, btrfs   the kernel's own;
#   ntfs               ntfs-3g, a FUSE daemon (mounted as fuseblk);
#   lowntfs            NTFS through lowntfs-3g, ntfs-3g's second daemon
#                      (the same package), which keeps the old name of a
#                      file renamed or unlinked while open as a second name
#                      ".ghost-ntfs-3g-<n>" until the file closes;
#   exfat              exfat-fuse, a FUSE daemon (mounted as fuseblk).
#
# A FUSE file system's daemon writes to the loop device itself, so the
# device's throttle and its hold hold the daemon's writes as they hold a
# kernel file system's.

# The file system: "--fs NAME" or "--fs=NAME" among the arguments (taken
# out of them), else $FS, else ext4. Sets disk_fs and disk_args (the other
# arguments, in order).
disk_fs_parse() {
  disk_fs=${FS:-ext4}
  disk_args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --fs) disk_fs=${2:?--fs needs a file system}; shift 2 ;;
      --fs=*) disk_fs=${1#--fs=}; shift ;;
      *) disk_args+=("$1"); shift ;;
    esac
  done
  case "$disk_fs" in
    ext4 | xfs | btrfs | ntfs | lowntfs | exfat) ;;
    *) echo "unknown file system '$disk_fs' (ext4, xfs, btrfs, ntfs, lowntfs, exfat)" >&2; return 1 ;;
  esac
}

disk_fs_fuse() { [ "$disk_fs" = ntfs ] || [ "$disk_fs" = lowntfs ] || [ "$disk_fs" = exfat ]; }
# NTFS, whichever daemon mounts it.
disk_fs_ntfs() { [ "$disk_fs" = ntfs ] || [ "$disk_fs" = lowntfs ]; }

# Installs the file system's Debian tools when a command is missing.
disk_fs_tools() {
  local need=() pkgs=()
  case "$disk_fs" in
    ext4) need=(mkfs.ext4); pkgs=(e2fsprogs) ;;
    xfs) need=(mkfs.xfs); pkgs=(xfsprogs) ;;
    btrfs) need=(mkfs.btrfs btrfs); pkgs=(btrfs-progs) ;;
    ntfs) need=(mkfs.ntfs ntfs-3g); pkgs=(ntfs-3g) ;;
    lowntfs) need=(mkfs.ntfs lowntfs-3g); pkgs=(ntfs-3g) ;;
    # Debian 12: exfatprogs makes it (mkfs.exfat), exfat-fuse mounts it
    # (mount.exfat-fuse); exfat-utils is gone from it.
    exfat) need=(mkfs.exfat mount.exfat-fuse); pkgs=(exfatprogs exfat-fuse) ;;
  esac
  local missing=0 c
  for c in "${need[@]}"; do command -v "$c" >/dev/null || missing=1; done
  [ "$missing" = 1 ] || return 0
  echo "installing ${pkgs[*]} for $disk_fs"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${pkgs[@]}" >/dev/null ||
    { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${pkgs[@]}" >/dev/null; }
  if disk_fs_fuse && [ ! -e /dev/fuse ]; then modprobe fuse 2>/dev/null || true; fi
  for c in "${need[@]}"; do command -v "$c" >/dev/null || { echo "$c still missing" >&2; return 1; }; done
}

# The smallest image the file system takes for the power cut (xfs wants
# 300 MB at least).
disk_fs_small_image() { if [ "$disk_fs" = xfs ]; then echo 512M; else echo 256M; fi; }

# mkfs, default options. $1: the device or image.
disk_fs_make() {
  case "$disk_fs" in
    ext4) mkfs.ext4 -q -F "$1" ;;
    xfs) mkfs.xfs -q -f "$1" ;;
    btrfs) mkfs.btrfs -q -f "$1" >/dev/null ;;
    ntfs | lowntfs) mkfs.ntfs -Q -F -q "$1" 2>/dev/null ;;   # its notes on booting Windows
    exfat) mkfs.exfat "$1" >/dev/null ;;
  esac
}

# Mounts device $1 on $2, default options.
disk_fs_mount() {
  case "$disk_fs" in
    ntfs) ntfs-3g "$1" "$2" ;;
    lowntfs) lowntfs-3g "$1" "$2" ;;
    exfat) mount.exfat-fuse "$1" "$2" >/dev/null ;;
    btrfs) btrfs device scan "$1" >/dev/null 2>&1 || true; mount "$1" "$2" ;;
    *) mount "$1" "$2" ;;
  esac
}

# Whether $1 is a mount point now (a FUSE mount whose daemon is gone
# included, which mountpoint(1) cannot stat).
disk_fs_mounted() { awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/mounts; }

# The FUSE daemon serving mount point $1: the process whose arguments end
# with it (each run's mount points are folders of its own).
disk_fs_daemon() {
  local p args
  for p in /proc/[0-9]*; do
    args=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue   # gone meanwhile
    case "$args" in *" $1 " | *" $1") echo "${p#/proc/}"; return 0 ;; esac
  done
  return 1
}

# Unmounts $1; a busy or dead one lazily.
disk_fs_unmount() {
  disk_fs_mounted "$1" || return 0
  umount "$1" 2>/dev/null || umount -l "$1" || true
}

# The loop device's stat file (flushes completed: its 16th field).
disk_stat_file() { echo "/sys/block/$(basename "$1")/stat"; }
disk_flushes() { awk '{ print $16 }' "$(disk_stat_file "$1")"; }
