#pragma once
// A recording's disk that stops answering: while stalled, every write, sync
// and name change of a recording blocks, as on a hung network share or a
// slow USB disk, until released. Tests wait for `blocked()` to know that the
// writer really is stuck in a call.
#include <condition_variable>
#include <mutex>

#include "MP4FileSystem.h"

namespace wqtest {

class StallingFileSystem : public MP4FileSystem {
public:
    void stall() {
        std::lock_guard<std::mutex> g(m_lock);
        m_stalled = true;
    }
    void release() {
        std::lock_guard<std::mutex> g(m_lock);
        m_stalled = false;
        m_changed.notify_all();
    }
    // Calls blocked in the disk right now.
    int blocked() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_blocked;
    }
    // Waits until at least one call is blocked, at most `ms`.
    bool waitBlocked(int ms) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return m_blocked > 0; });
    }

    ssize_t write(int fd, const void *data, size_t n) override {
        hold();
        return MP4FileSystem::write(fd, data, n);
    }
    ssize_t pwrite(int fd, const void *data, size_t n, off_t at) override {
        hold();
        return MP4FileSystem::pwrite(fd, data, n, at);
    }
    int fsync(int fd) override {
        hold();
        return MP4FileSystem::fsync(fd);
    }
    int fdatasync(int fd) override {
        hold();
        return MP4FileSystem::fdatasync(fd);
    }
    int syncfs(int fd) override {
        hold();
        return MP4FileSystem::syncfs(fd);
    }
    int rename(const char *from, const char *to, unsigned flags) override {
        hold();
        return MP4FileSystem::rename(from, to, flags);
    }

private:
    void hold() {
        std::unique_lock<std::mutex> g(m_lock);
        if (!m_stalled) return;
        ++m_blocked;
        m_changed.notify_all();
        m_changed.wait(g, [&] { return !m_stalled; });
        --m_blocked;
    }

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stalled = false;
    int m_blocked = 0;
};

}  // namespace wqtest
