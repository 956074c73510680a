#pragma once
// A slow disk for the recorder's benchmarks: an MP4FileSystem (installed with
// MP4SetFileSystem) whose calls sleep the way a slow USB disk makes them
// block. Every recording of the process shares it, as they share one disk.
//
// The disk is two token buckets, filled at a steady rate:
//   - bytes: every byte written (write, pwrite) passes through it, at most
//     `bytesPerSecond`;
//   - operations: every request the disk receives takes one token; the bucket
//     holds one second's worth (a burst after an idle spell). A request
//     is what the kernel sends the device: the writes of a file between two
//     of its syncs go out together (one request per `requestBytes`), and
//     syncs that wait at the same time share one cache flush, as the block
//     layer merges them.
// A byte is "on the disk" once both buckets let it through. A write returns
// once no more than `cacheBytes` of the whole disk's writes wait ahead of it
// (the kernel's dirty-page throttling of a slow device); fdatasync and fsync
// return once every earlier write of that file is on the disk and a flush
// after it is done. Everything else (open, rename, stat...) is not slowed.
//
// A model, not a disk: a sync's journal commit and cache flush cost it
// nothing beyond one request, and the kernel's write-back and dirty-page
// limits are not in it. bench/throttled_disk.sh measures a real one.
//
// Time is kept on the steady clock, in seconds; each call computes when its
// bytes leave the buckets and sleeps until then, outside the lock.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "MP4FileSystem.h"

namespace bench {

struct SlowDiskLimits {
    double bytesPerSecond = 1024.0 * 1024.0;
    double opsPerSecond = 10;
    double cacheBytes = 1024.0 * 1024.0;
    double requestBytes = 512.0 * 1024.0;
};

class SlowDisk : public MP4FileSystem {
public:
    using Limits = SlowDiskLimits;
    struct Counts {
        double bytes = 0;
        long writeCalls = 0, requests = 0, syncCalls = 0, flushes = 0;
        double longestSleep = 0;   // seconds, in any one call
    };

    explicit SlowDisk(Limits limits = Limits()) : m_limits(limits) {}

    // From now on nothing is slowed (a drain that has run long enough).
    void lift() {
        std::lock_guard<std::mutex> g(m_lock);
        m_lifted = true;
    }
    Counts counts() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_counts;
    }
    // Seconds of writes the disk has accepted but not yet written.
    double backlogSeconds() const {
        std::lock_guard<std::mutex> g(m_lock);
        return std::max(0.0, m_bytesFree - Now());
    }

    int open(const char *path, int flags, mode_t mode = 0) override {
        const int fd = MP4FileSystem::open(path, flags, mode);
        if (fd >= 0) {
            std::lock_guard<std::mutex> g(m_lock);
            m_files.erase(fd);
        }
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_files.erase(fd);
        }
        return MP4FileSystem::close(fd);
    }
    ssize_t write(int fd, const void *data, size_t n) override {
        const ssize_t w = MP4FileSystem::write(fd, data, n);
        if (w > 0) SleepUntil(Accept(fd, double(w)));
        return w;
    }
    ssize_t pwrite(int fd, const void *data, size_t n, off_t offset) override {
        const ssize_t w = MP4FileSystem::pwrite(fd, data, n, offset);
        if (w > 0) SleepUntil(Accept(fd, double(w)));
        return w;
    }
    int fsync(int fd) override {
        const int r = MP4FileSystem::fsync(fd);
        SleepUntil(Flush(fd));
        return r;
    }
    int fdatasync(int fd) override {
        const int r = MP4FileSystem::fdatasync(fd);
        SleepUntil(Flush(fd));
        return r;
    }

private:
    struct File {
        double onDisk = 0;        // when its last write is on the disk
        double requestBytes = 0;  // bytes of its request not sent yet (0: none)
    };

    static double Now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    // One operation token, at `at` or later: the time it is granted. A full
    // bucket holds a second's worth, so a burst after an idle spell passes.
    double TakeOp(double at) {
        const double step = 1.0 / m_limits.opsPerSecond;
        const double granted = std::max(at, m_opsDue - (1.0 - step));
        m_opsDue = std::max(m_opsDue, granted) + step;
        ++m_counts.requests;
        return granted;
    }

    // Takes `n` written bytes of `fd`; returns when the call may return.
    double Accept(int fd, double n) {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_counts.writeCalls;
        m_counts.bytes += n;
        if (m_lifted) return 0;
        const double now = Now();
        File &f = m_files[fd];
        double requestAt = now;
        if (f.requestBytes > 0 && f.requestBytes + n <= m_limits.requestBytes) {
            f.requestBytes += n;   // goes out with the writes before it
        } else {
            requestAt = TakeOp(now);
            f.requestBytes = n;
        }
        m_bytesFree = std::max(m_bytesFree, now) + n / m_limits.bytesPerSecond;
        const double done = std::max(m_bytesFree, requestAt);
        f.onDisk = std::max(f.onDisk, done);
        return m_bytesFree - m_limits.cacheBytes / m_limits.bytesPerSecond;
    }

    // A sync of `fd`: returns when its writes are on the disk and a flush
    // after them is done.
    double Flush(int fd) {
        std::lock_guard<std::mutex> g(m_lock);
        ++m_counts.syncCalls;
        if (m_lifted) return 0;
        const double now = Now();
        auto it = m_files.find(fd);
        const double need = std::max(now, it == m_files.end() ? 0.0 : it->second.onDisk);
        if (it != m_files.end()) it->second.requestBytes = 0;   // the sync sends it
        while (!m_flushes.empty() && m_flushes.front() < now) m_flushes.pop_front();
        // A flush not begun yet that starts after this file's data landed
        // serves this sync too.
        for (double at : m_flushes)
            if (at >= need) return at;
        const double at = TakeOp(need);
        ++m_counts.flushes;
        m_flushes.push_back(at);
        return at;
    }

    void SleepUntil(double at) {
        const double wait = at - Now();
        if (wait <= 0) return;
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_counts.longestSleep = std::max(m_counts.longestSleep, wait);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }

    const Limits m_limits;
    mutable std::mutex m_lock;
    std::map<int, File> m_files;
    std::deque<double> m_flushes;   // flushes granted, in time order
    double m_bytesFree = 0;         // when every byte accepted is through
    double m_opsDue = 0;            // when the bucket would hold no token, given those taken
    bool m_lifted = false;
    Counts m_counts;
};

}  // namespace bench
