#pragma once
// What the recording benchmarks share: cameras that hand frames over in real
// time, each from a thread of its own, and a file layer that times the syncs
// a recording asks for.
#include "H264Clip.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MP4FileSystem.h"
#include "MP4RecordWriter.h"

namespace bench {

using Clock = std::chrono::steady_clock;
using Units = std::vector<wqtest::H264AccessUnit>;
constexpr int kFrameMs = 40;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The clip's bit rate at 25 frames a second, in kbit/s.
inline double ClipKbits(const wqtest::H264Clip &clip) {
    return double(clip.raw().size()) * 8 / 1000.0 / (double(clip.size()) * kFrameMs / 1000.0);
}

struct FeedStats {
    double longestCallMs = 0;
    double latestMs = 0;     // how late a frame was handed over at worst
    long handed = 0, taken = 0, due = 0, lateOverSecond = 0;

    void merge(const FeedStats &one) {
        longestCallMs = std::max(longestCallMs, one.longestCallMs);
        latestMs = std::max(latestMs, one.latestMs);
        handed += one.handed;
        taken += one.taken;
        due += one.due;
        lateOverSecond += one.lateOverSecond;
    }
};

// One camera: frame k is due at start + k * 40 ms; the thread sleeps until
// then and hands it over, or hands it at once when an earlier call made it
// late. Frames due after `end` are not handed. `hand(unit, stampMs)` returns
// 1 when the frame was taken.
template <class Hand>
FeedStats Feed(const Units &units, Clock::time_point start, Clock::time_point end, Hand hand) {
    FeedStats s;
    s.due = long((end - start + std::chrono::milliseconds(kFrameMs) - Clock::duration(1)) /
                 std::chrono::milliseconds(kFrameMs));
    for (long k = 0;; ++k) {
        const Clock::time_point due = start + std::chrono::milliseconds(k * kFrameMs);
        if (due >= end) break;
        std::this_thread::sleep_until(due);
        const Clock::time_point t0 = Clock::now();
        if (t0 >= end) break;
        const wqtest::H264AccessUnit &u = units[size_t(k) % units.size()];
        s.taken += hand(u, int64_t(k) * kFrameMs);
        const Clock::time_point t1 = Clock::now();
        ++s.handed;
        s.longestCallMs = std::max(s.longestCallMs, Ms(t1 - t0));
        s.latestMs = std::max(s.latestMs, Ms(t0 - due));
        if (t0 - due > std::chrono::seconds(1)) ++s.lateOverSecond;
    }
    return s;
}

// `recordings` cameras for `seconds`, each starting at its own phase within
// a frame, as cameras do. `handFor(i)` gives camera i's hand; `perCamera`,
// when given, receives each camera's own figures.
template <class HandFor>
FeedStats FeedAll(int recordings, double seconds, const Units &units, HandFor handFor,
                  std::vector<FeedStats> *perCamera = nullptr) {
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(50);
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<FeedStats> stats(static_cast<size_t>(recordings));
    std::vector<std::thread> threads;
    for (int i = 0; i < recordings; ++i) {
        const Clock::time_point phase = start + std::chrono::microseconds(i * kFrameMs * 1000 / recordings);
        threads.emplace_back([&, i, phase] { stats[size_t(i)] = Feed(units, phase, end, handFor(i)); });
    }
    for (auto &t : threads) t.join();
    FeedStats all;
    for (const FeedStats &s : stats) all.merge(s);
    if (perCamera) *perCamera = stats;
    return all;
}

// The system's file layer, with every sync a recording or a recovery asks
// for timed: fsync, fdatasync and a file-system-wide sync where the layer
// has one. Nothing is slowed or changed.
class SyncTimer : public MP4FileSystem {
public:
    struct Figures {
        long syncs = 0;
        double longestS = 0;
    };
    // Called, outside any lock, each time a sync took longer than every
    // one before it.
    std::function<void(double seconds)> onLongest;

    int fsync(int fd) override {
        return timed([&] { return MP4FileSystem::fsync(fd); });
    }
    int fdatasync(int fd) override {
        return timed([&] { return MP4FileSystem::fdatasync(fd); });
    }
    int syncfs(int fd) override {
        return timed([&] { return MP4FileSystem::syncfs(fd); });
    }

    Figures figures() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_figures;
    }

private:
    template <class Call>
    int timed(Call call) {
        const Clock::time_point t0 = Clock::now();
        const int r = call();
        const double took = Seconds(Clock::now() - t0);
        bool longest = false;
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++m_figures.syncs;
            if (took > m_figures.longestS) {
                m_figures.longestS = took;
                longest = true;
            }
        }
        if (longest && onLongest) onLongest(took);
        return r;
    }

    mutable std::mutex m_lock;
    Figures m_figures;
};

// The folder of recording i under root.
inline std::string RecordingFolder(const std::string &root, int i) { return root + "/ch" + std::to_string(i + 1); }

// `count` recordings of a CIF camera at 25 fps, recording i into
// RecordingFolder(root, i) as channel i.
inline std::vector<std::unique_ptr<MP4RecordWriter>> StartRecordings(int count, const std::string &root) {
    std::vector<std::unique_ptr<MP4RecordWriter>> writers;
    for (int i = 0; i < count; ++i) {
        MP4RecordWriter::Settings s;
        s.fps = 25;
        s.width = 352;
        s.height = 288;
        s.folder = RecordingFolder(root, i);
        s.channelText = std::to_string(i);
        writers.emplace_back(new MP4RecordWriter(std::move(s)));
    }
    return writers;
}

// The recorder prints each finished file's size on standard output: the
// figures get a stream of their own (returned; nullptr on failure), and the
// recorder's lines go nowhere.
inline FILE *FiguresStreamApartFromRecorderOutput() {
    std::fflush(stdout);
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!out || null < 0) return nullptr;
    dup2(null, STDOUT_FILENO);
    ::close(null);
    return out;
}

}  // namespace bench
