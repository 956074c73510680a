#pragma once
// A disk unmounted from under a running recording (umount -l, as a USB disk
// pulled out), over real folders. Until detach() the file layer is the
// system's. From then on every path at or under `mountPoint` resolves under
// `beneath` instead (the empty folder the mount hid, on the disk below), and
// stat and lstat of what is found there report another device, as the
// system disk under a mount point does; descriptors opened before go on
// reaching the files where they were, as those of a detached mount do. The
// files left on the "disk" are then what a remount shows.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "MP4FileSystem.h"

namespace wqtest {

struct DetachedDisk : MP4FileSystem {
    static constexpr dev_t kDeviceBeneath = 0x7e57;

    DetachedDisk(std::string mount, std::string below) : mountPoint(std::move(mount)), beneath(std::move(below)) {}
    const std::string mountPoint, beneath;

    void detach() { m_detached = true; }

    int open(const char *path, int flags, mode_t mode) override {
        return MP4FileSystem::open(map(path).c_str(), flags, mode);
    }
    int stat(const char *path, struct stat *st) override { return beneathStat(path, st, false); }
    int lstat(const char *path, struct stat *st) override { return beneathStat(path, st, true); }
    int mkdir(const char *path, mode_t mode) override { return MP4FileSystem::mkdir(map(path).c_str(), mode); }
    int unlink(const char *path) override { return MP4FileSystem::unlink(map(path).c_str()); }
    int rename(const char *from, const char *to, unsigned flags) override {
        return MP4FileSystem::rename(map(from).c_str(), map(to).c_str(), flags);
    }
    int link(const char *from, const char *to) override {
        return MP4FileSystem::link(map(from).c_str(), map(to).c_str());
    }
    ssize_t readlink(const char *path, char *out, size_t n) override {
        return MP4FileSystem::readlink(map(path).c_str(), out, n);
    }
    int listFolder(const char *path, std::vector<std::string> *names) override {
        return MP4FileSystem::listFolder(map(path).c_str(), names);
    }

private:
    std::string map(const char *path) const {
        const std::string p = path;
        if (!m_detached || p.compare(0, mountPoint.size(), mountPoint) != 0 ||
            (p.size() > mountPoint.size() && p[mountPoint.size()] != '/'))
            return p;
        return beneath + p.substr(mountPoint.size());
    }
    int beneathStat(const char *path, struct stat *st, bool link) {
        const std::string mapped = map(path);
        const int r = link ? MP4FileSystem::lstat(mapped.c_str(), st) : MP4FileSystem::stat(mapped.c_str(), st);
        if (r == 0 && mapped != path) st->st_dev = kDeviceBeneath;
        return r;
    }

    std::atomic<bool> m_detached{false};
};

}  // namespace wqtest
