#pragma once
// A FUSE file system as ntfs-3g or exfat-fuse is to a recording, over a real
// folder: no O_TMPFILE, no RENAME_NOREPLACE, FUSE's f_type, and a name
// unlinked (or renamed over) while its file is open in this process becomes
// a hidden ".fuse_hidden..." name, which goes only when the file's last
// descriptor is closed, as libfuse does without "hard_remove". A process that
// ends without closing (a power cut; here a child that _exits in the middle)
// keeps the hidden names, as a cut does on the disk.
//
// With `ghosts` set it is lowntfs-3g instead: the hidden names are
// ".ghost-ntfs-3g-...", and a file renamed while open keeps its old name as
// one too, a second link beside the new name, until its last descriptor is
// closed.
//
// Descriptors are followed per inode: every one made through this object
// (open, dup) until closed through it. With `links` false, link() is refused
// (EPERM) as on exFAT.
//
// Steps: each open, dup, flock, close, rename, link and unlink made on the
// thread that installed it is a step, numbered from 1; at step `cutAt` the
// process ends there (_exit(kCutExit)) before the call is made, and at step
// `hookAt` `atStep` runs first (its own calls are not counted).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "MP4FileSystem.h"

namespace wqtest {

class HidingFileSystem : public MP4FileSystem {
public:
    static constexpr int kCutExit = 42;
    static constexpr long kFuseType = 0x65735546;   // FUSE_SUPER_MAGIC

    bool links = true;
    bool ghosts = false;
    long cutAt = 0;   // 0: never
    long hookAt = 0;  // 0: never
    std::function<void()> atStep;

    HidingFileSystem() : m_thread(std::this_thread::get_id()) {}

    // Names unlinked or replaced while their file was open: each became a
    // hidden one.
    int hides() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_hides;
    }
    long steps() const { return m_steps; }

    int open(const char *path, int flags, mode_t mode) override {
        step();
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        const int fd = MP4FileSystem::open(path, flags, mode);
        if (fd >= 0) track(fd);
        return fd;
    }
    int dup(int fd) override {
        step();
        const int d = MP4FileSystem::dup(fd);
        if (d >= 0) track(d);
        return d;
    }
    int flock(int fd, int operation) override {
        step();
        return MP4FileSystem::flock(fd, operation);
    }
    int close(int fd) override {
        step();
        std::vector<std::string> release;
        {
            std::lock_guard<std::mutex> g(m_lock);
            auto it = m_open.find(fd);
            if (it != m_open.end()) {
                const Key key = it->second;
                m_open.erase(it);
                if (--m_count[key] == 0) {
                    m_count.erase(key);
                    auto h = m_hidden.find(key);
                    if (h != m_hidden.end()) {
                        release = h->second;
                        m_hidden.erase(h);
                    }
                }
            }
        }
        const int r = MP4FileSystem::close(fd);
        // The last descriptor gone: the hidden names go with it.
        for (const std::string &name : release) ::unlink(name.c_str());
        return r;
    }
    int rename(const char *from, const char *to, unsigned flags) override {
        step();
        if (flags != 0) {
            errno = EINVAL;
            return -1;
        }
        std::lock_guard<std::mutex> g(m_lock);
        if (!hideIfOpen(to)) return -1;
        struct stat st;
        const bool keepOld = ghosts && ::lstat(from, &st) == 0 && S_ISREG(st.st_mode) &&
                             m_count.count(Key(st.st_dev, st.st_ino));
        if (MP4FileSystem::rename(from, to, 0) != 0) return -1;
        if (keepOld) {
            const std::string ghost = hiddenNameBeside(from, st.st_ino);
            if (::link(to, ghost.c_str()) == 0) {
                m_hidden[Key(st.st_dev, st.st_ino)].push_back(ghost);
                ++m_hides;
            }
        }
        return 0;
    }
    int link(const char *from, const char *to) override {
        step();
        if (!links) {
            errno = EPERM;
            return -1;
        }
        return MP4FileSystem::link(from, to);
    }
    int unlink(const char *path) override {
        step();
        std::lock_guard<std::mutex> g(m_lock);
        struct stat st;
        if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && m_count.count(Key(st.st_dev, st.st_ino))) {
            return hideIfOpen(path) ? 0 : -1;
        }
        return MP4FileSystem::unlink(path);
    }
    int fstatfs(int fd, struct statfs *st) override {
        const int r = MP4FileSystem::fstatfs(fd, st);
        if (r == 0) st->f_type = kFuseType;
        return r;
    }

private:
    using Key = std::pair<dev_t, ino_t>;

    void step() {
        if (std::this_thread::get_id() != m_thread || m_inHook) return;
        if (++m_steps == cutAt) _exit(kCutExit);
        if (m_steps == hookAt && atStep) {
            m_inHook = true;
            atStep();
            m_inHook = false;
        }
    }
    void track(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return;
        std::lock_guard<std::mutex> g(m_lock);
        const Key key(st.st_dev, st.st_ino);
        m_open[fd] = key;
        ++m_count[key];
    }
    // A new hidden name in the folder of `path`.
    std::string hiddenNameBeside(const std::string &path, ino_t ino) {
        const size_t slash = path.rfind('/');
        char name[64];
        if (ghosts) std::snprintf(name, sizeof name, ".ghost-ntfs-3g-%020u", ++m_counter);
        else std::snprintf(name, sizeof name, ".fuse_hidden%08llx%08x", (unsigned long long)ino, ++m_counter);
        return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
    }
    // A regular file open here under `path` is given a hidden name instead.
    // False with errno set when that rename fails.
    bool hideIfOpen(const char *path) {
        struct stat st;
        if (::lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return true;
        const Key key(st.st_dev, st.st_ino);
        if (!m_count.count(key)) return true;
        const std::string hidden = hiddenNameBeside(path, st.st_ino);
        if (::rename(path, hidden.c_str()) != 0) return false;
        m_hidden[key].push_back(hidden);
        ++m_hides;
        return true;
    }

    const std::thread::id m_thread;
    std::atomic<long> m_steps{0};
    bool m_inHook = false;   // the installing thread's only
    mutable std::mutex m_lock;
    std::map<int, Key> m_open;
    std::map<Key, int> m_count;
    std::map<Key, std::vector<std::string>> m_hidden;
    unsigned m_counter = 0;
    int m_hides = 0;
};

}  // namespace wqtest
