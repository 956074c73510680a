// A live recording's writer: the thread that hands it frames never waits for
// the disk, a disk slower than the stream costs whole groups of pictures and
// bounded memory rather than a stalled tile, and a recording's files are
// never taken by a recovery running meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FileLayer.h"
#include "CifWriterSettings.h"
#include "H264Clip.h"
#include "MP4DiskSync.h"
#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "MP4RecordWriter.h"
#include "MP4Recovery.h"
#include "OnExt4.h"
#include "RecordedSamples.h"
#include "StallingFileSystem.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "ThreadStart.h"

namespace {

using wqtest::DemuxedSamples;
using wqtest::LengthPrefixed;

using wqtest::CifWriterSettings;

int Add(MP4RecordWriter &w, const wqtest::H264Clip &clip, int i) {
    const auto &u = clip[size_t(i) % clip.size()];
    return w.addFrame(u.bytes.data(), u.bytes.size(), int64_t(i) * 40);
}

// Waits for `done`, at most `ms`: an event, not a guess at how long it takes.
bool WaitFlag(std::mutex &m, std::condition_variable &cv, bool &done, int ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done; });
}

std::string OnlyRecording(const std::string &folder) {
    const auto names = wqtest::ListFolder(folder);
    return names.size() == 1 ? folder + "/" + names[0] : std::string();
}

}  // namespace

// The disk stops answering in the middle of a recording: every frame call and
// the stop still return, and once the disk answers again the file holds
// every frame.
TEST(MP4RecordWriter, AStalledDiskHoldsUpNeitherFramesNorStop) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    wqtest::StallingFileSystem disk;
    MP4SetFileSystem(&disk);
    {
        MP4RecordWriter writer(CifWriterSettings(dir.path));
        for (int i = 0; i < 10; ++i) ASSERT_EQ(Add(writer, clip, i), 1);
        disk.stall();
        std::mutex m;
        std::condition_variable cv;
        bool fed = false;
        std::thread feeder([&] {
            for (int i = 10; i < 50; ++i) Add(writer, clip, i);
            writer.stop(dir.path, "0");
            std::lock_guard<std::mutex> g(m);
            fed = true;
            cv.notify_all();
        });
        ASSERT_TRUE(disk.waitBlocked(20000)) << "the writer is stuck in the disk";
        const bool returned = WaitFlag(m, cv, fed, 20000);
        EXPECT_TRUE(returned) << "frame calls and the stop returned while the disk hung";
        EXPECT_GT(disk.blocked(), 0);
        EXPECT_FALSE(writer.done());
        disk.release();
        feeder.join();
        ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
        EXPECT_EQ(writer.framesGivenUp(), 0u);
        const MP4RecordWriter::Notices n = writer.takeNotices();
        EXPECT_FALSE(n.failed);
        EXPECT_FALSE(n.diskTooSlow);
    }
    MP4SetFileSystem(nullptr);
    const std::string file = OnlyRecording(dir.path);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(DemuxedSamples(file) == LengthPrefixed(clip, 0, 50));
}

// A disk slower than the stream: what waits stays within the bound (bytes,
// or seconds of the stream), frames are given up from where the bound is met
// up to the next key frame that fits (never a hole inside a group of
// pictures), the user is told once, and the recording catches up by itself.
TEST(MP4RecordWriter, OverloadGivesUpWholeGroupsOfPicturesAndTellsOnce) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));   // key frames every 25, 2.5 to 7 KiB a frame
    ASSERT_TRUE(clip.ok());
    struct Bound {
        const char *name;
        size_t bytes;
        int64_t ms;
    };
    for (const Bound &bound : {Bound{"bytes", 40 * 1024, 60000}, Bound{"time", 8u << 20, 400}}) {
        SCOPED_TRACE(bound.name);
        wqtest::TempDir dir;
        wqtest::StallingFileSystem disk;
        MP4SetFileSystem(&disk);
        std::vector<int> taken;
        int told = 0;
        std::atomic<int64_t> nowMs{0};   // 40 ms a frame; the writer reads it too
        {
            MP4RecordWriter::Settings s = CifWriterSettings(dir.path);
            s.queueBytes = bound.bytes;
            s.queueMs = bound.ms;
            s.steadyMs = [&nowMs] { return nowMs.load(); };
            MP4RecordWriter writer(std::move(s));
            disk.stall();
            for (int i = 0; i < 60; ++i) {
                nowMs = int64_t(i) * 40;
                taken.push_back(Add(writer, clip, i));
                told += writer.takeNotices().diskTooSlow ? 1 : 0;
            }
            EXPECT_LE(writer.peakQueuedBytes(), bound.bytes);
            disk.release();
            // A disk that keeps up again: each frame is written before the next.
            auto caughtUp = [&] {
                for (int i = 0; i < 4000 && writer.queuedBytes() > 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return writer.queuedBytes() == 0;
            };
            ASSERT_TRUE(caughtUp());
            for (int i = 60; i < 100; ++i) {
                nowMs = int64_t(i) * 40;
                taken.push_back(Add(writer, clip, i));
                told += writer.takeNotices().diskTooSlow ? 1 : 0;
                ASSERT_TRUE(caughtUp());
            }
            writer.stop(dir.path, "0");
            ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
            told += writer.takeNotices().diskTooSlow ? 1 : 0;
            EXPECT_EQ(told, 1) << "told once for the episode";
            uint64_t givenUp = 0;
            for (int t : taken) givenUp += t == 0;
            EXPECT_EQ(writer.framesGivenUp(), givenUp);
        }
        wqtest::RestoreRealFileSystem();
        // Taken: a run from the start, then nothing up to key frame 75 (25
        // and 50 came while the queue was full), then everything.
        int first = 0;
        while (first < 100 && taken[size_t(first)] == 1) ++first;
        ASSERT_GT(first, 0);
        ASSERT_LT(first, 25) << "the bound was met within the first group";
        if (bound.ms < 1000) {
            // 400 ms of the stream wait (frame 0 may already be with the writer).
            EXPECT_GE(first, 11);
            EXPECT_LE(first, 12);
        }
        for (int i = first; i < 75; ++i) EXPECT_EQ(taken[size_t(i)], 0) << "frame " << i;
        for (int i = 75; i < 100; ++i) EXPECT_EQ(taken[size_t(i)], 1) << "frame " << i;
        const std::string file = OnlyRecording(dir.path);
        ASSERT_FALSE(file.empty());
        std::vector<uint8_t> expected = LengthPrefixed(clip, 0, first);
        const std::vector<uint8_t> rest = LengthPrefixed(clip, 75, 100);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_TRUE(DemuxedSamples(file) == expected);
    }
}

namespace {

// A file system without O_TMPFILE (vfat, exFAT, NFS, CIFS, FUSE) on which
// another start's recovery runs once, at the moment a test chooses: right
// after a recording's file is made under its name, before its lock, or right
// after it is locked.
struct NoTmpFileWithARecovery : MP4FileSystem {
    std::string folder;
    std::string suffix;   // the file whose making the recovery meets
    bool afterLock = false;
    bool fired = false;
    std::vector<std::string> recovered;

    static std::string PathOf(int fd) {
        char link[64], path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(link, path, sizeof path - 1);
        return n > 0 ? std::string(path, size_t(n)) : std::string();
    }
    bool matches(const std::string &p) const {
        return !fired && p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    void recover() {
        fired = true;
        recovered = RecoverRecordings(folder);
    }
    int open(const char *path, int flags, mode_t mode) override {
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        const int fd = MP4FileSystem::open(path, flags, mode);
        if (fd >= 0 && !afterLock && (flags & O_CREAT) && matches(path)) recover();
        return fd;
    }
    int flock(int fd, int operation) override {
        const int r = MP4FileSystem::flock(fd, operation);
        if (r == 0 && afterLock && matches(PathOf(fd))) recover();
        return r;
    }
};

}  // namespace

// Without O_TMPFILE a recording's files are made under their names, and a
// recovery leaves them to their lock and their folder's: a recovery that
// runs as a recording starts takes nothing from it, whenever it runs.
TEST(MP4RecordWriter, ARecoveryMeetingAStartWithoutTmpFileTakesNothing) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    struct Row {
        const char *suffix;
        bool afterLock;
    };
    for (const Row &row : {Row{".mp4.part", false}, Row{".mp4.part", true}, Row{".mp4.part.idx", false},
                           Row{".mp4.part.idx", true}}) {
        SCOPED_TRACE(std::string(row.suffix) + (row.afterLock ? " locked" : " made"));
        wqtest::TempDir dir;
        NoTmpFileWithARecovery fs;
        fs.folder = dir.path;
        fs.suffix = row.suffix;
        fs.afterLock = row.afterLock;
        MP4SetFileSystem(&fs);
        std::string path;
        {
            MP4Maker maker;
            maker.initMP4(25, 352, 288);
            maker.setRecordTarget(dir.path, "0");
            for (int i = 0; i < 50; ++i) {
                const auto &u = clip[size_t(i)];
                ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()),
                                             int64_t(i) * 40),
                          1)
                    << "frame " << i;
            }
            EXPECT_TRUE(fs.fired) << "the recovery ran as the recording started";
            EXPECT_TRUE(fs.recovered.empty());
            path = maker.writeMP4ToPath(dir.path, "0");
        }
        wqtest::RestoreRealFileSystem();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(OnlyRecording(dir.path), path) << "nothing else left in the folder";
        EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 0, 50));
    }
}

namespace {

// A disk whose syncs hang (syncfs and fdatasync block until released) while
// it takes every write at once.
struct HungSyncs : wqtest::OnExt4<> {
    std::mutex m;
    std::condition_variable cv;
    bool hung = true;
    int blocked = 0;
    void hold() {
        std::unique_lock<std::mutex> g(m);
        ++blocked;
        cv.notify_all();
        cv.wait(g, [&] { return !hung; });
        --blocked;
    }
    int syncfs(int fd) override {
        hold();
        return MP4FileSystem::syncfs(fd);
    }
    int fdatasync(int fd) override {
        hold();
        return MP4FileSystem::fdatasync(fd);
    }
    bool waitBlocked(int ms) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return blocked > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        hung = false;
        cv.notify_all();
    }
};

// Waits, in a bounded loop, until the writer has written every frame it took.
bool WrittenAll(MP4RecordWriter &w) {
    for (int i = 0; i < 4000 && w.queuedBytes() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return w.queuedBytes() == 0;
}

// How long each sample of a file lasts (ms), by ffprobe.
std::vector<int> SampleDurationsMs(const std::string &file) {
    const std::string out = wqtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries packet=duration_time "
                                               "-of csv=p=0 '" + file + "'");
    std::vector<int> ms;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        if (!line.empty()) ms.push_back(int(std::stod(line) * 1000 + 0.5));
        at = end + 1;
    }
    return ms;
}

}  // namespace

// A sync that hangs holds up no frame: the writer goes on writing while its
// file system's sync is stuck, and gives up nothing while the disk takes its
// writes; once the sync returns, the stop finishes the file whole.
TEST(MP4RecordWriter, ASyncThatHangsGivesUpNoFrame) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    HungSyncs disk;
    MP4SetFileSystem(&disk);
    MP4DiskSync::SetIntervalMs(1);
    std::atomic<int64_t> nowMs{0};
    {
        MP4RecordWriter::Settings s = CifWriterSettings(dir.path);
        s.steadyMs = [&nowMs] { return nowMs.load(); };
        MP4RecordWriter writer(std::move(s));
        for (int i = 0; i < 300; ++i) {   // 12 s of the stream, three times the queue's bound
            nowMs = int64_t(i) * 40;
            ASSERT_EQ(Add(writer, clip, i), 1) << "frame " << i;
            ASSERT_TRUE(WrittenAll(writer)) << "the disk takes each write";
            if (i == 10) {
                ASSERT_TRUE(disk.waitBlocked(20000)) << "the sync hangs";
            }
        }
        EXPECT_EQ(writer.framesGivenUp(), 0u);
        EXPECT_FALSE(writer.takeNotices().diskTooSlow);
        writer.stop(dir.path, "0");
        disk.release();
        ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
        EXPECT_FALSE(writer.failed());
    }
    MP4SetFileSystem(nullptr);
    MP4DiskSync::SetIntervalMs(0);
    const std::string file = OnlyRecording(dir.path);
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(DemuxedSamples(file) == LengthPrefixed(clip, 0, 300));
}

// A give-up ends at the first key frame once the writer has caught up, and
// the file keeps real time across it: the sample before the gap lasts until
// the frame after it arrived (the device sends no stamps here).
TEST(MP4RecordWriter, AGiveUpEndsAtTheFirstKeyFrameAfterCatchingUpAndTheGapKeepsItsTime) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));   // key frames every 25
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    wqtest::StallingFileSystem disk;
    MP4SetFileSystem(&disk);
    std::atomic<int64_t> nowMs{0};
    std::vector<int> taken;
    {
        MP4RecordWriter::Settings s = CifWriterSettings(dir.path);
        s.queueMs = 400;
        s.steadyMs = [&nowMs] { return nowMs.load(); };
        MP4RecordWriter writer(std::move(s));
        auto add = [&](int i) {
            nowMs = int64_t(i) * 40;
            const auto &u = clip[size_t(i) % clip.size()];
            taken.push_back(writer.addFrame(u.bytes.data(), u.bytes.size(), -1));
        };
        for (int i = 0; i < 5; ++i) add(i);
        ASSERT_TRUE(WrittenAll(writer));
        disk.stall();
        for (int i = 5; i < 40; ++i) add(i);
        disk.release();
        ASSERT_TRUE(WrittenAll(writer));
        for (int i = 40; i < 60; ++i) {
            add(i);
            ASSERT_TRUE(WrittenAll(writer));
        }
        writer.stop(dir.path, "0");
        ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
    }
    MP4SetFileSystem(nullptr);
    int first = 0;
    while (taken[size_t(first)] == 1) ++first;
    ASSERT_GT(first, 5);
    ASSERT_LT(first, 25);
    for (int i = first; i < 50; ++i) EXPECT_EQ(taken[size_t(i)], 0) << "frame " << i;
    for (int i = 50; i < 60; ++i) EXPECT_EQ(taken[size_t(i)], 1) << "frame " << i << ": key frame 50 came after the catch-up";
    const std::string file = OnlyRecording(dir.path);
    ASSERT_FALSE(file.empty());
    const std::vector<int> ms = SampleDurationsMs(file);
    ASSERT_EQ(ms.size(), size_t(first + 10));
    EXPECT_EQ(ms[size_t(first - 1)], (50 - (first - 1)) * 40) << "the sample before the gap lasts until frame 50";
    for (int i = 0; i < first - 1; ++i) EXPECT_EQ(ms[size_t(i)], 40) << "sample " << i;
}

namespace {

// Renames of finished files fail from the `failFrom`-th on (1 = the first).
struct FailingRenames : MP4FileSystem {
    std::atomic<int> renames{0};
    int failFrom = 2;
    int rename(const char *from, const char *to, unsigned flags) override {
        const std::string f = from;
        if (f.size() > 9 && f.compare(f.size() - 9, 9, ".mp4.part") == 0 && ++renames >= failFrom) {
            errno = EIO;
            return -1;
        }
        return MP4FileSystem::rename(from, to, flags);
    }
};

}  // namespace

// A finish that fails at the stop is told, even though an earlier file of
// the same recording was finished.
TEST(MP4RecordWriter, ASecondFinishThatFailsIsTold) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    FailingRenames fs;
    MP4SetFileSystem(&fs);
    std::atomic<int64_t> nowMs{0};
    {
        MP4RecordWriter::Settings s = CifWriterSettings(dir.path);
        s.maxFileSeconds = 1;
        s.steadyMs = [&nowMs] { return nowMs.load(); };
        MP4RecordWriter writer(std::move(s));
        for (int i = 0; i < 40; ++i) {   // a split at key frame 25
            nowMs = int64_t(i) * 40;
            ASSERT_EQ(Add(writer, clip, i), 1);
        }
        writer.stop(dir.path, "0");
        ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
        EXPECT_EQ(writer.finishedFiles().size(), 1u);
        EXPECT_TRUE(writer.takeNotices().failed) << "the second file was not finished";
    }
    MP4SetFileSystem(nullptr);
}

// A writer whose thread cannot start fails the recording, told once, and
// leaves no writer counted as running.
TEST(MP4RecordWriter, AThreadThatCannotStartFailsTheRecording) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    FailNextThreadStartsForTest(1);
    {
        MP4RecordWriter writer(CifWriterSettings(dir.path));
        FailNextThreadStartsForTest(0);
        EXPECT_TRUE(writer.failed());
        EXPECT_EQ(Add(writer, clip, 0), 0);
        EXPECT_TRUE(writer.takeNotices().failed);
        EXPECT_FALSE(writer.takeNotices().failed) << "told once";
        writer.stop(dir.path, "0");
        EXPECT_TRUE(writer.done());
    }
    EXPECT_TRUE(MP4RecordWriter::WaitForAll(1000));
    EXPECT_TRUE(MP4RecordWriter::TakeUnheardFailures().empty());
    EXPECT_TRUE(wqtest::ListFolder(dir.path).empty());
}

namespace {

// A slow disk's sync: each syncfs takes until every recording has written
// its index (or 20 s), as a sync behind a busy disk does; the per-file syncs
// are counted.
struct SlowSyncs : wqtest::OnExt4<> {
    std::mutex m;
    std::condition_variable cv;
    int indexes = 0, wanted = 0;
    std::atomic<int> syncfsCalls{0}, fileSyncs{0};
    ssize_t write(int fd, const void *data, size_t n) override {
        const auto *p = static_cast<const uint8_t *>(data);
        if (n >= 8 && std::memcmp(p + 4, "moov", 4) == 0) {
            std::lock_guard<std::mutex> g(m);
            ++indexes;
            cv.notify_all();
        }
        return MP4FileSystem::write(fd, data, n);
    }
    int syncfs(int fd) override {
        ++syncfsCalls;
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait_for(g, std::chrono::seconds(20), [&] { return indexes >= wanted; });
        }
        return MP4FileSystem::syncfs(fd);
    }
    int fdatasync(int fd) override {
        ++fileSyncs;
        return MP4FileSystem::fdatasync(fd);
    }
    int fsync(int fd) override {
        ++fileSyncs;
        return MP4FileSystem::fsync(fd);
    }
};

}  // namespace

// Sixteen stops at once on a disk whose rounds are slow finish by their
// own syncs, a file and its folder each, and wait for no round of it.
TEST(MP4RecordWriter, SixteenStopsFinishByTheirOwnSyncsWithoutARound) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    SlowSyncs disk;
    disk.wanted = 16;
    MP4SetFileSystem(&disk);
    MP4DiskSync::SetIntervalMs(3600 * 1000);   // only the syncs the stops ask for
    {
        std::vector<std::unique_ptr<MP4RecordWriter>> writers;
        for (int w = 0; w < 16; ++w) {
            MP4RecordWriter::Settings s = CifWriterSettings(dir.path + "/" + std::to_string(w));
            writers.emplace_back(new MP4RecordWriter(std::move(s)));
            for (int i = 0; i < 10; ++i) ASSERT_EQ(Add(*writers.back(), clip, i), 1);
        }
        for (size_t w = 0; w < writers.size(); ++w) writers[w]->stop(dir.path + "/" + std::to_string(w), "0");
        ASSERT_TRUE(MP4RecordWriter::WaitForAll(60000));
        for (size_t w = 0; w < writers.size(); ++w) {
            EXPECT_FALSE(writers[w]->failed()) << "writer " << w;
            EXPECT_EQ(writers[w]->finishedFiles().size(), 1u) << "writer " << w;
        }
    }
    MP4SetFileSystem(nullptr);
    MP4DiskSync::SetIntervalMs(0);
    EXPECT_EQ(disk.fileSyncs.load(), 32) << "a file and a folder a stop";
    EXPECT_EQ(disk.syncfsCalls.load(), 0) << "no stop asked for a round";
}

// The child of the next test: a recording stopped on a disk that hangs in
// every write, then exit(), as a program ending with its writers at work.
TEST(MP4RecordWriter, ChildExitsWithAWriterStuck) {
    const char *folder = std::getenv("WQ_WRITERS_AT_EXIT_CHILD");
    if (!folder) GTEST_SKIP() << "run by AnExitWithAWriterStuckWaitsItsBoundAndNamesTheFolder";
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    // Never destroyed: the stuck writer waits in it while the process ends.
    auto *disk = new wqtest::StallingFileSystem;
    MP4SetFileSystem(disk);
    auto *writer = new MP4RecordWriter(CifWriterSettings(folder));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Add(*writer, clip, i), 1);
    disk->stall();
    writer->stop(folder, "0");
    ASSERT_TRUE(disk->waitBlocked(20000));
    MP4RecordWriter::SetExitWaitMs(300);
    std::printf("exiting\n");
    std::fflush(stdout);
    std::exit(0);
}

// A program that ends through exit() while a writer is stuck in the disk
// waits for it only within its bound, names the recording by its ".part" on
// standard error and ends with a failure, that ".part" left for the next
// start; no static is torn down under the stuck writer.
TEST(MP4RecordWriter, AnExitWithAWriterStuckWaitsItsBoundAndNamesTheRecording) {
    if (std::getenv("WQ_WRITERS_AT_EXIT_CHILD")) GTEST_SKIP();
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    wqtest::TempDir dir;
    // Bounded from outside too: a child that hangs is killed and fails here.
    const std::string command = "env WQ_WRITERS_AT_EXIT_CHILD='" + dir.path + "' timeout -s KILL 120 '" + self +
                                "' --gtest_filter=MP4RecordWriter.ChildExitsWithAWriterStuck 2>&1";
    int status = -1;
    const std::string out = wqtest::RunCommand(command, &status);
    ASSERT_NE(out.find("exiting"), std::string::npos) << out;
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), EXIT_FAILURE) << out;
    const std::vector<std::string> names = wqtest::ListFolder(dir.path);
    ASSERT_FALSE(names.empty());
    for (const std::string &name : names) EXPECT_NE(name.find(".mp4.part"), std::string::npos) << name;
    bool named = false;
    for (const std::string &name : names)
        named = named || (name.find(".idx") == std::string::npos &&
                          out.find("recording " + dir.path + "/" + name + " still being written at exit") !=
                              std::string::npos);
    EXPECT_TRUE(named) << out;
}
