#pragma once
// What the disk benchmarks look at beyond the frames: the cache flushes the
// device saw around each sync, a way to make the file system's syncfs fail
// (so the recorder syncs each file instead), and a fingerprint of each
// frame's picture data, the same for the frame handed to a writer and for
// the sample a file holds, so a recovered file can be checked frame by frame.
//
// Environment, read once by DiskProbe:
//   WQ_BENCH_SYNC=perfile     syncfs fails with EIO without touching the
//                             disk: every sync is done file by file.
//   WQ_BENCH_FLUSH_STAT=PATH  the device's stat file (/sys/block/loopN/stat):
//                             its 16th field counts the flush requests it
//                             completed (Documentation/block/stat.rst).
//   WQ_BENCH_SYNC_LOG=1       one line on stderr per sync: what it was, how
//                             long it took, the flushes the device completed
//                             and the KiB it wrote meanwhile.
#include "Cameras.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace bench {

// FNV-1a over the payload of each VCL NAL unit (types 1 to 5), without
// start codes or length fields: what a file keeps of a frame whatever it
// does with parameter sets, delimiters and start codes.
class PictureHash {
public:
    void unit(const uint8_t *p, size_t n) {
        while (n > 0 && p[n - 1] == 0) --n;   // trailing_zero_8bits
        if (n == 0) return;
        const int type = p[0] & 0x1f;
        if (type < 1 || type > 5) return;
        for (size_t i = 0; i < n; ++i) {
            m_h ^= p[i];
            m_h *= 0x100000001b3ULL;
        }
    }
    uint64_t value() const { return m_h; }

private:
    uint64_t m_h = 0xcbf29ce484222325ULL;
};

// An Annex B access unit (start codes of 3 or 4 bytes).
inline uint64_t AnnexBPictureHash(const uint8_t *d, size_t n) {
    PictureHash h;
    size_t begin = SIZE_MAX;
    for (size_t i = 0; i + 2 < n;) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if (begin != SIZE_MAX) h.unit(d + begin, i - begin);
            begin = i + 3;
            i += 3;
        } else {
            ++i;
        }
    }
    if (begin != SIZE_MAX) h.unit(d + begin, n - begin);
    return h.value();
}

// A sample of an MP4 file: NAL units behind big-endian lengths of
// `lengthSize` bytes. A length that runs past the sample ends it (a torn
// sample then hashes differently).
inline uint64_t LengthPrefixedPictureHash(const uint8_t *d, size_t n, int lengthSize) {
    PictureHash h;
    size_t at = 0;
    while (at + size_t(lengthSize) <= n) {
        size_t len = 0;
        for (int i = 0; i < lengthSize; ++i) len = (len << 8) | d[at + size_t(i)];
        at += size_t(lengthSize);
        if (len > n - at) {
            h.unit(d + at, n - at);
            h.unit(reinterpret_cast<const uint8_t *>("\x01torn"), 5);
            break;
        }
        h.unit(d + at, len);
        at += len;
    }
    return h.value();
}

// Field `field` (counting from 1) of a block device's stat file: 7 the
// sectors (512 bytes) it wrote, 16 the flushes it completed; -1 when it
// cannot be read.
inline long long DeviceStat(const std::string &statPath, int field) {
    if (statPath.empty()) return -1;
    const int fd = ::open(statPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return -1;
    buf[n] = 0;
    long long value = -1;
    char *p = buf;
    for (int i = 0; i < field; ++i) {
        char *end = nullptr;
        value = std::strtoll(p, &end, 10);
        if (end == p) return -1;
        p = end;
    }
    return value;
}

// The system's file layer with the syncs timed (SyncTimer) and watched: the
// bytes written through it, and for each sync whether it came after new
// bytes (so a success moves a durable mark) and how many flushes the device
// completed while it ran. One file system's syncs run one at a time on its
// sync thread, so the flushes seen during one are its own, give or take
// one the file system's own timer issued meanwhile.
class DiskProbe : public SyncTimer {
public:
    struct Counts {
        long syncs = 0;              // sync calls that returned 0
        long movingSyncs = 0;        // of them, after bytes written since the one before
        long movingFlushed = 0;      // of those, with the device completing a flush meanwhile
        long long flushesInSyncs = 0;
        long long kibInSyncs = 0;    // what the device wrote while syncs ran
        long failedSyncfs = 0;       // syncfs calls refused (perfile)
        long perFileSyncs = 0;       // fdatasync and fsync calls
        long syncfsCalls = 0;        // syncfs calls let through
        long fuseSyncfs = 0;         // of them, on FUSE: a round's first step before its one call
    };

    DiskProbe() {
        const char *mode = std::getenv("WQ_BENCH_SYNC");
        m_perFile = mode && std::strcmp(mode, "perfile") == 0;
        const char *stat = std::getenv("WQ_BENCH_FLUSH_STAT");
        if (stat) m_stat = stat;
        const char *log = std::getenv("WQ_BENCH_SYNC_LOG");
        m_log = log && *log && std::strcmp(log, "0") != 0;
    }

    bool perFile() const { return m_perFile; }
    long long flushes() const { return DeviceStat(m_stat, 16); }
    long long sectorsWritten() const { return DeviceStat(m_stat, 7); }
    // How the syncs were made: forced file by file, or as the recorder chose
    // for the file system (one syncfs; one fdatasync a round on ntfs-3g and
    // exfat-fuse; or file by file where neither is trusted: other FUSE
    // daemons, vfat, exFAT, shares).
    const char *modeName() const {
        if (m_perFile) return "perfile";
        std::lock_guard<std::mutex> g(m_lock);
        if (m_counts.fuseSyncfs > 0) return "onecall";
        return m_counts.syncfsCalls > 0 ? "syncfs" : m_counts.perFileSyncs > 0 ? "chosen-perfile" : "none";
    }

    ssize_t write(int fd, const void *data, size_t n) override {
        const ssize_t r = SyncTimer::write(fd, data, n);
        if (r > 0) m_written.fetch_add(uint64_t(r), std::memory_order_acq_rel);
        return r;
    }
    ssize_t pwrite(int fd, const void *data, size_t n, off_t offset) override {
        const ssize_t r = SyncTimer::pwrite(fd, data, n, offset);
        if (r > 0) m_written.fetch_add(uint64_t(r), std::memory_order_acq_rel);
        return r;
    }
    int syncfs(int fd) override {
        if (m_perFile) {
            {
                std::lock_guard<std::mutex> g(m_lock);
                ++m_counts.failedSyncfs;
            }
            errno = EIO;
            return -1;
        }
        // On FUSE the recorder's syncfs only sets the daemon's writes going;
        // the fdatasync after it is what it trusts, so only that moves a mark.
        struct statfs st;
        const bool trusted = !(SyncTimer::fstatfs(fd, &st) == 0 && (unsigned long)st.f_type == 0x65735546ul);
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_counts.syncfsCalls;
            if (!trusted) ++m_counts.fuseSyncfs;
        }
        return watched("syncfs", [&] { return SyncTimer::syncfs(fd); }, false, trusted);
    }
    int fdatasync(int fd) override {
        return watched("fdatasync", [&] { return SyncTimer::fdatasync(fd); }, true);
    }
    int fsync(int fd) override {
        return watched("fsync", [&] { return SyncTimer::fsync(fd); }, true);
    }

    Counts counts() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_counts;
    }

private:
    template <class Call>
    int watched(const char *what, Call call, bool perFileCall = false, bool mayMove = true) {
        const uint64_t before = m_written.load(std::memory_order_acquire);
        const long long f0 = flushes(), s0 = sectorsWritten();
        const Clock::time_point t0 = Clock::now();
        const int r = call();
        const int err = errno;
        const double took = Seconds(Clock::now() - t0);
        const long long f1 = flushes(), s1 = sectorsWritten();
        const long long seen = f0 >= 0 && f1 >= f0 ? f1 - f0 : 0;
        const long long kib = s0 >= 0 && s1 >= s0 ? (s1 - s0) / 2 : 0;
        bool moving = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (perFileCall) ++m_counts.perFileSyncs;
            if (r == 0) {
                ++m_counts.syncs;
                m_counts.flushesInSyncs += seen;
                m_counts.kibInSyncs += kib;
                if (mayMove && before > m_synced) {
                    moving = true;
                    m_synced = before;
                    ++m_counts.movingSyncs;
                    if (seen > 0) ++m_counts.movingFlushed;
                }
            }
        }
        if (m_log)
            std::fprintf(stderr, "sync %s rc=%d moved=%d took=%.4f flushes=%lld wrote_kib=%lld\n", what, r,
                         moving ? 1 : 0, took, seen, kib);
        errno = err;
        return r;
    }

    bool m_perFile = false;
    bool m_log = false;
    std::string m_stat;
    std::atomic<uint64_t> m_written{0};
    mutable std::mutex m_lock;
    uint64_t m_synced = 0;   // bytes written before the last moving sync began
    Counts m_counts;
};

}  // namespace bench
