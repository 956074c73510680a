// What a recording writes is made durable by its file system's rounds,
// and its journal says how far; a
// recording whose file is taken away (its folder removed) notices it within
// about a second and goes on in a new file. Both run on the recorder's own
// settable clock, 30 ms a frame: its checks each second then fall between the
// clip's key frames (one every 25 frames).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FileLayer.h"
#include "DetachedDisk.h"
#include "H264Clip.h"
#include "MP4DiskSync.h"
#include "MP4FileSystem.h"
#include "MP4Journal.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "OnExt4.h"
#include "RecordedSamples.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

std::string FdPath(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// A sync of one file, and when (the recorder's clock): the file's size at
// each fdatasync.
struct Durable {
    std::string path;
    int64_t atMs;
    uint64_t size;
};
std::vector<Durable> g_durables;
constexpr int64_t kStepMs = 30;
int64_t g_nowMs = 0;

struct WatchedSyncs : wqtest::OnExt4<> {
    int syncfsCalls = 0;
    int syncfs(int fd) override {
        ++syncfsCalls;
        return MP4FileSystem::syncfs(fd);
    }
    int fdatasync(int fd) override {
        struct stat st;
        ::fstat(fd, &st);
        g_durables.push_back({FdPath(fd), g_nowMs, uint64_t(st.st_size)});
        return MP4FileSystem::fdatasync(fd);
    }
};

struct ClockedRecorder {
    MP4Maker maker;
    time_t wallStart;
    ClockedRecorder(const std::string &folder, time_t start) : wallStart(start) {
        g_nowMs = 0;
        maker.initMP4(25, 352, 288);
        maker.setRecordTarget(folder, "0");
        maker.setClock([this] { return wallStart + time_t(g_nowMs / 1000); }, [] { return g_nowMs; });
    }
    int add(const wqtest::H264Clip &clip, int i) {
        g_nowMs = int64_t(i) * kStepMs;
        const auto &u = clip[size_t(i) % clip.size()];
        return maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()), int64_t(i) * 40);
    }
};

using wqtest::DemuxedSamples;
using wqtest::LengthPrefixed;

}  // namespace

// A recording's files are made durable by its file system's rounds, not
// by syncs of its own, and after each round its journal says how far the
// ".part" and the journal were in the kernel when that round began: exactly
// what the frames before it had written.
TEST(MP4RecorderDisk, TheLogSaysHowFarEachSharedSyncMadeTheFilesDurable) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    g_durables.clear();
    WatchedSyncs watched;
    MP4SetFileSystem(&watched);
    MP4DiskSync::SetIntervalMs(3600 * 1000);   // syncs only when the test asks
    std::vector<std::pair<uint64_t, uint64_t>> expected;   // .part and journal sizes when each round began
    std::vector<MP4JournalFormat::Durable> logged;
    {
        ClockedRecorder rec(dir.path, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
        for (int i = 0; i < 300; ++i) {   // 9 s
            ASSERT_EQ(rec.add(clip, i), 1);
            if (i % 50 == 49) {
                struct stat part, log;
                ASSERT_EQ(stat(rec.maker.temporaryPath().c_str(), &part), 0);
                ASSERT_EQ(stat((rec.maker.temporaryPath() + ".idx").c_str(), &log), 0);
                expected.emplace_back(uint64_t(part.st_size), uint64_t(log.st_size));
                ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
            }
        }
        const int fd = ::open((rec.maker.temporaryPath() + ".idx").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        MP4JournalReader reader(fd);
        MP4JournalFormat::Record r;
        MP4JournalFormat::Header h;
        ASSERT_TRUE(reader.next(r) && MP4JournalFormat::DecodeHeader(r, &h));
        EXPECT_EQ(h.version, MP4JournalFormat::kVersion);
        while (reader.next(r)) {
            MP4JournalFormat::Durable d;
            if (MP4JournalFormat::DecodeDurable(r, &d)) logged.push_back(d);
        }
        ::close(fd);
        EXPECT_EQ(watched.syncfsCalls, int(expected.size())) << "one syncfs a sync, for both files";
        ASSERT_FALSE(rec.maker.writeMP4ToPath(dir.path, "0").empty());
    }
    wqtest::RestoreRealFileSystem();
    MP4DiskSync::SetIntervalMs(0);
    // No sync of one file but the finish's own, of the finished ".part".
    ASSERT_EQ(g_durables.size(), 1u);
    EXPECT_NE(g_durables[0].path.find(".mp4.part"), std::string::npos) << g_durables[0].path;
    // The last sync was asked after the last frame: nothing logged it.
    ASSERT_EQ(logged.size() + 1, expected.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(logged[i].partBytes, expected[i].first);
        EXPECT_EQ(logged[i].journalBytes, expected[i].second);
    }
}

// A recording's journal whose writes fail (a full or failing disk under the
// log alone): told once, in one line naming the recording's file and the
// error; the recording goes on without its log, its stop gives every frame,
// and what a crash would have left is still recovered from the file itself.
struct FailingJournal : MP4FileSystem {
    int failFrom;   // the journal's writes from this one on fail (0: its header)
    explicit FailingJournal(int failFrom) : failFrom(failFrom) {}
    std::mutex lock;
    std::vector<int> journals;   // the open journals' descriptors
    int writes = 0, failed = 0;

    int open(const char *path, int flags, mode_t mode) override {
        const int fd = MP4FileSystem::open(path, flags, mode);
        const std::string p = path;
        const std::string ending = ".idx";
        if (fd >= 0 && p.size() > ending.size() && p.compare(p.size() - ending.size(), ending.size(), ending) == 0) {
            std::lock_guard<std::mutex> g(lock);
            journals.push_back(fd);
        }
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> g(lock);
            journals.erase(std::remove(journals.begin(), journals.end(), fd), journals.end());
        }
        return MP4FileSystem::close(fd);
    }
    ssize_t write(int fd, const void *data, size_t n) override {
        {
            std::lock_guard<std::mutex> g(lock);
            if (std::find(journals.begin(), journals.end(), fd) != journals.end() && writes++ >= failFrom) {
                ++failed;
                errno = EIO;
                return -1;
            }
        }
        return MP4FileSystem::write(fd, data, n);
    }
};

size_t Occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(MP4RecorderDisk, AFailedJournalWriteIsToldOnceAndTheRecordingGoesOn) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir, aside;
    constexpr int kFrames = 100;
    FailingJournal failing(40);   // the header, the sets and some 38 samples land
    MP4SetFileSystem(&failing);
    MP4DiskSync::SetIntervalMs(3600 * 1000);
    std::string part, finished, err;
    {
        ClockedRecorder rec(dir.path, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
        testing::internal::CaptureStderr();
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(rec.add(clip, i), 1) << "frame " << i;
            // Durable records fail too, after the samples.
            if (i % 25 == 24) {
                EXPECT_TRUE(MP4DiskSync::SyncAllNow(20000));
            }
        }
        part = rec.maker.temporaryPath();
        // What a crash here would leave, copied aside.
        EXPECT_TRUE(wqtest::WriteFileBytes(aside.path + part.substr(part.rfind('/')), wqtest::ReadFileBytes(part)));
        EXPECT_TRUE(wqtest::WriteFileBytes(aside.path + part.substr(part.rfind('/')) + ".idx",
                                           wqtest::ReadFileBytes(part + ".idx")));
        finished = rec.maker.writeMP4ToPath(dir.path, "0");
        err = testing::internal::GetCapturedStderr();
    }
    wqtest::RestoreRealFileSystem();
    MP4DiskSync::SetIntervalMs(0);
    EXPECT_EQ(failing.failed, 1) << "nothing is written after a torn record";
    EXPECT_EQ(Occurrences(err, "cannot write the journal of recording"), 1u) << err;
    EXPECT_EQ(Occurrences(err, "cannot write the journal of recording " + part + " (" + std::strerror(EIO) + ")"), 1u)
        << "the file and the error named: " << err;
    ASSERT_FALSE(finished.empty());
    EXPECT_TRUE(wqtest::DemuxedSamples(finished) == wqtest::LengthPrefixed(clip, 0, kFrames)) << "every frame";

    // The crash's leftover: the log's frames, then the walk's; the last frame
    // has nothing after it to show it whole.
    const auto recovered = RecoverRecordings(aside.path);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(wqtest::DemuxedSamples(recovered[0]) == wqtest::LengthPrefixed(clip, 0, kFrames - 1));
}

// The record folder removed under a running recording: noticed within a
// second of recording, told once, and the recording goes on in a new file in
// the folder made again, from the next key frame, with every frame from that
// key frame on.
TEST(MP4RecorderDisk, RemovedFolderIsNoticedAndTheRecordingGoesOnInANewFile) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));   // key frames every 25
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    const std::string folder = dir.path + "/127.0.0.1_80";
    ClockedRecorder rec(folder, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
    for (int i = 0; i < 41; ++i) ASSERT_EQ(rec.add(clip, i), 1);
    const std::string lostPart = rec.maker.temporaryPath();
    std::filesystem::remove_all(folder);
    const int64_t removedMs = g_nowMs;

    // Frames keep coming; within a second of recording the loss is noticed,
    // and the frames until the next key frame (75) have nowhere to go.
    int noticedAt = -1, told = 0;
    for (int i = 41; i < 75; ++i) {
        const int taken = rec.add(clip, i);
        if (rec.maker.takeLostFile()) {
            ++told;
            if (noticedAt < 0) noticedAt = i;
        }
        EXPECT_EQ(taken, noticedAt < 0 ? 1 : 0) << "frame " << i;
    }
    ASSERT_GE(noticedAt, 41);
    EXPECT_LE(noticedAt * kStepMs - removedMs, 1000 + kStepMs) << "noticed within a second";
    EXPECT_EQ(told, 1) << "told once";
    EXPECT_FALSE(rec.maker.failed()) << "the recording goes on";
    for (int i = 75; i < 120; ++i) ASSERT_EQ(rec.add(clip, i), 1) << "frame " << i;
    EXPECT_FALSE(rec.maker.takeLostFile());
    const std::string newPart = rec.maker.temporaryPath();
    EXPECT_NE(newPart, lostPart);
    EXPECT_EQ(newPart.substr(0, folder.size() + 1), folder + "/") << "in the folder made again";
    const std::string path = rec.maker.writeMP4ToPath(folder, "0");
    // Frame 75 began the new file, 2.25 s in.
    ASSERT_EQ(path, folder + "/01-20260314-101502.mp4");
    EXPECT_EQ(wqtest::ListFolder(folder), std::vector<std::string>{"01-20260314-101502.mp4"});
    EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 75, 120)) << "every frame from that key frame on";
}

// The record folder moved after the last check and before the stop: the
// stop finds the file where it went and finishes it there, whole, told as
// moved rather than failed, and leaves no ".part" behind.
TEST(MP4RecorderDisk, FolderMovedJustBeforeTheStopIsFinishedWhereItWent) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    const std::string folder = dir.path + "/127.0.0.1_80";
    ClockedRecorder rec(folder, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
    for (int i = 0; i < 41; ++i) ASSERT_EQ(rec.add(clip, i), 1);
    std::filesystem::rename(folder, folder + "-moved");
    const std::string path = rec.maker.writeMP4ToPath(folder, "0");
    EXPECT_EQ(path, folder + "-moved/01-20260314-101500.mp4");
    EXPECT_FALSE(rec.maker.failed());
    EXPECT_EQ(rec.maker.takeMovedFile(), path) << "told where it went";
    EXPECT_EQ(wqtest::ListFolder(folder + "-moved"), std::vector<std::string>{"01-20260314-101500.mp4"});
    EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 0, 41)) << "every frame";
}

// A recording whose folder is removed just before a new file was due (the
// longest file time ran out) finishes nothing, starts the new file at that
// key frame and keeps every frame from it.
TEST(MP4RecorderDisk, FolderRemovedJustBeforeASplitStartsTheNextFileAtThatKeyFrame) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    const std::string folder = dir.path + "/127.0.0.1_80";
    ClockedRecorder rec(folder, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
    rec.maker.setMaxFileSeconds(1);
    for (int i = 0; i < 41; ++i) ASSERT_EQ(rec.add(clip, i), 1);
    // Removed after the last check (frame 34's, at 1.02 s), before frame
    // 50's split (at 1.5 s).
    std::filesystem::remove_all(folder);
    for (int i = 41; i < 50; ++i) ASSERT_EQ(rec.add(clip, i), 1) << "less than a second since the last check";
    ASSERT_EQ(rec.add(clip, 50), 1) << "the key frame starts the new file";
    EXPECT_TRUE(rec.maker.takeLostFile());
    EXPECT_FALSE(rec.maker.failed());
    for (int i = 51; i < 60; ++i) ASSERT_EQ(rec.add(clip, i), 1);
    const std::string path = rec.maker.writeMP4ToPath(folder, "0");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(rec.maker.finishedFiles(), std::vector<std::string>{path});
    EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 50, 60));
}

// A split's file whose folder is removed while the split finishes it: what
// it held is gone, told once as a lost file, and the recording goes on in a
// new file from the next key frame (the file begun at the split went with
// the same folder).
TEST(MP4RecorderDisk, ASplitWhoseFolderIsRemovedWhileItFinishesGoesOnInANewFile) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    const std::string folder = dir.path + "/127.0.0.1_80";
    ClockedRecorder rec(folder, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
    rec.maker.setMaxFileSeconds(1);
    // Frame 50, a key frame 1.5 s in, ends the first file and begins the next.
    for (int i = 0; i < 51; ++i) ASSERT_EQ(rec.add(clip, i), 1) << "frame " << i;
    ASSERT_TRUE(rec.maker.finishesWaiting()) << "the split's finish waits for its own sync";
    std::filesystem::remove_all(folder);
    // The writer moves the finish on as its sync ends, frames or not.
    for (int k = 0; k < 20000 && rec.maker.finishesWaiting(); ++k) {
        rec.maker.pollFinishes();
        if (rec.maker.finishesWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(rec.maker.finishesWaiting());
    EXPECT_FALSE(rec.maker.failed()) << "the recording goes on";
    int lost = rec.maker.takeLostFile() ? 1 : 0;
    std::vector<int> taken;
    for (int i = 51; i < 120; ++i) {
        taken.push_back(rec.add(clip, i));
        lost += rec.maker.takeLostFile() ? 1 : 0;
    }
    EXPECT_EQ(lost, 1) << "told once";
    EXPECT_FALSE(rec.maker.failed());
    EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), 45) << "every frame from key frame 75 on";
    const std::string path = rec.maker.writeMP4ToPath(folder, "0");
    ASSERT_EQ(path, folder + "/01-20260314-101502.mp4");
    EXPECT_EQ(rec.maker.finishedFiles(), std::vector<std::string>{path});
    EXPECT_EQ(wqtest::ListFolder(folder), std::vector<std::string>{"01-20260314-101502.mp4"});
    EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 75, 120));
}

// The disk under a running recording unmounted (umount -l, a USB disk pulled
// out): the record folder's path now leads to the empty mount point, on
// another file system. The recording makes nothing there, ends, tells the
// folder once, and leaves its file and journal on its own disk as a crash
// would: with the disk back, the recovery gives every frame written.
TEST(MP4RecorderDisk, ADiskUnmountedUnderTheRecordingIsLeftThereAndNothingIsMadeBeneath) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    // A split's finish on its way when the disk goes, or none.
    for (const int maxFileSeconds : {0, 1}) {
        SCOPED_TRACE(maxFileSeconds ? "a split finishing" : "one file");
        wqtest::TempDir dir;
        const std::string mount = dir.path + "/usb", beneath = dir.path + "/beneath";
        ASSERT_TRUE(std::filesystem::create_directory(mount) && std::filesystem::create_directory(beneath));
        const std::string folder = mount + "/rec/127.0.0.1_80";
        wqtest::DetachedDisk disk(mount, beneath);
        MP4SetFileSystem(&disk);
        int written = 50, told = 0, lost = 0, refused = -1;   // the last frame taken
        std::string toldFolder;
        {
            ClockedRecorder rec(folder, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
            rec.maker.setMaxFileSeconds(maxFileSeconds);
            for (int i = 0; i < 51; ++i) ASSERT_EQ(rec.add(clip, i), 1) << "frame " << i;
            disk.detach();
            for (int i = 51; i < 150; ++i) {
                if (rec.add(clip, i)) {
                    EXPECT_LT(refused, 0) << "frame " << i << ": no frame goes anywhere once one was refused";
                    written = i;
                } else if (refused < 0) {
                    refused = i;
                }
                const std::string gone = rec.maker.takeDiskGone();
                if (!gone.empty()) {
                    ++told;
                    toldFolder = gone;
                }
                lost += rec.maker.takeLostFile() ? 1 : 0;
            }
            EXPECT_TRUE(rec.maker.failed()) << "the recording ended";
            EXPECT_LE(written * kStepMs - 50 * kStepMs, 1000 + kStepMs) << "within a second";
            EXPECT_EQ(rec.maker.writeMP4ToPath(folder, "0"), "");
            EXPECT_TRUE(rec.maker.takeDiskGone().empty());
        }
        EXPECT_EQ(told, 1) << "told once";
        EXPECT_EQ(toldFolder, folder);
        EXPECT_EQ(lost, 0) << "nothing was taken away";
        EXPECT_EQ(wqtest::ListFolder(beneath), std::vector<std::string>{}) << "nothing made on the disk beneath";
        wqtest::RestoreRealFileSystem();

        // The disk back: the files as a crash leaves them, and the recovery
        // gives every frame that reached them.
        const std::vector<std::string> left = wqtest::ListFolder(folder);
        ASSERT_EQ(left.size(), maxFileSeconds ? 4u : 2u);
        for (const std::string &name : left)
            EXPECT_TRUE(name.find(".mp4.part") != std::string::npos) << name << " left unfinished";
        std::vector<std::string> recovered = RecoverRecordings(folder);
        std::sort(recovered.begin(), recovered.end());
        if (maxFileSeconds) {
            ASSERT_EQ(recovered.size(), 2u);
            EXPECT_TRUE(DemuxedSamples(recovered[0]) == LengthPrefixed(clip, 0, 50));
            EXPECT_TRUE(DemuxedSamples(recovered[1]) == LengthPrefixed(clip, 50, written + 1))
                << DemuxedSamples(recovered[1]).size() << " bytes recovered, frames 50 to " << written << " are "
                << LengthPrefixed(clip, 50, written + 1).size();
        } else {
            ASSERT_EQ(recovered.size(), 1u);
            EXPECT_TRUE(DemuxedSamples(recovered[0]) == LengthPrefixed(clip, 0, written + 1));
        }
    }
}

namespace {

// A file system whose name checks fail with an I/O error while `failing`
// is set, as a soft network mount does: the check proves nothing.
struct FlakyNames : MP4FileSystem {
    bool failing = false;
    int lstat(const char *path, struct stat *st) override {
        const std::string p = path;
        if (failing && p.size() > 9 && p.compare(p.size() - 9, 9, ".mp4.part") == 0) {
            errno = EIO;
            return -1;
        }
        return MP4FileSystem::lstat(path, st);
    }
};

// What happens to the record folder mid-recording, at frame `at` (30 ms a
// frame; the recorder checks at frames 34, 68, 102), and what the recording
// must give.
struct DiskEvent {
    const char *name;
    const char *clip;
    int at;
    // Done to the folder; `fs` is in use from the first frame on.
    std::function<void(const std::string &folder, FlakyNames &fs)> happen;
    // Frames 0 to 119 were offered: `taken` holds what each add returned.
    std::function<void(const std::string &folder, ClockedRecorder &rec, const wqtest::H264Clip &clip,
                       const std::vector<int> &taken, int lostTold, const std::string &moved)>
        check;
};

}  // namespace

// A table of what a record folder goes through while a recording runs. Each
// row is told at most once, loses nothing it need not lose, and never leaves
// a file that cannot be played.
TEST(MP4RecorderDisk, FolderEventsMidRecording) {
    const std::vector<DiskEvent> events = {
        {"AnIoErrorOfTheNameCheckProvesNothing", "cif_25.h264", 41,
         [](const std::string &, FlakyNames &fs) { fs.failing = true; },
         [](const std::string &folder, ClockedRecorder &rec, const wqtest::H264Clip &clip, const std::vector<int> &taken,
            int lostTold, const std::string &) {
             EXPECT_EQ(lostTold, 0) << "nothing was lost";
             for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], 1) << "frame " << i;
             EXPECT_TRUE(std::filesystem::exists(rec.maker.temporaryPath() + ".idx")) << "the log stays";
             const std::string path = rec.maker.writeMP4ToPath(folder, "0");
             ASSERT_FALSE(path.empty());
             EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 0, 120));
         }},
        {"LostThenAKeyFrameOfANewSizeGoesOnAtThatKeyFrame", "size_change.h264", 10,
         [](const std::string &folder, FlakyNames &) { std::filesystem::remove_all(folder); },
         [](const std::string &folder, ClockedRecorder &rec, const wqtest::H264Clip &clip, const std::vector<int> &taken,
            int lostTold, const std::string &) {
             // Removed before frame 25, the first 352 x 288 key frame, which
             // comes before the next check; the clip changes size again at
             // each repeat (frames 50, 75, 100).
             EXPECT_EQ(lostTold, 1) << "told once";
             EXPECT_FALSE(rec.maker.failed()) << "the recording goes on";
             EXPECT_EQ(taken[25], 1) << "the key frame of the new size starts the new file";
             const std::string path = rec.maker.writeMP4ToPath(folder, "0");
             ASSERT_FALSE(path.empty());
             const std::vector<std::string> files = rec.maker.finishedFiles();
             ASSERT_EQ(files.size(), 4u);
             EXPECT_TRUE(DemuxedSamples(files[0]) == LengthPrefixed(clip, 25, 50)) << "from that key frame on";
             EXPECT_TRUE(DemuxedSamples(files[3]) == LengthPrefixed(clip, 100, 120));
         }},
        {"MovedFolderFinishesTheFileWhereItWentAndGoesOnAtTheNextKeyFrame", "cif_25.h264", 41,
         [](const std::string &folder, FlakyNames &) { std::filesystem::rename(folder, folder + "-moved"); },
         [](const std::string &folder, ClockedRecorder &rec, const wqtest::H264Clip &clip, const std::vector<int> &taken,
            int lostTold, const std::string &moved) {
             EXPECT_EQ(lostTold, 0) << "nothing was lost";
             for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], 1) << "frame " << i;
             // Noticed at the check of 2.04 s (frame 68); frame 75 is the next key frame.
             EXPECT_EQ(moved, folder + "-moved/01-20260314-101500.mp4") << "told where it went";
             EXPECT_EQ(wqtest::ListFolder(folder + "-moved"), std::vector<std::string>{"01-20260314-101500.mp4"})
                 << "finished, its log gone";
             EXPECT_TRUE(DemuxedSamples(moved) == LengthPrefixed(clip, 0, 75));
             const std::string path = rec.maker.writeMP4ToPath(folder, "0");
             ASSERT_EQ(path, folder + "/01-20260314-101502.mp4");
             EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 75, 120)) << "nothing lost between the two";
         }},
        {"AFolderThatCannotBeMadeAgainEndsTheRecordingWithOneMessage", "cif_25.h264", 41,
         [](const std::string &folder, FlakyNames &) {
             std::filesystem::remove_all(folder);
             FILE *f = std::fopen(folder.c_str(), "w");   // a file where the folder was
             if (f) std::fclose(f);
         },
         [](const std::string &, ClockedRecorder &rec, const wqtest::H264Clip &, const std::vector<int> &,
            int lostTold, const std::string &) {
             EXPECT_TRUE(rec.maker.failed());
             EXPECT_EQ(lostTold, 0) << "the failure is the one message";
         }},
    };
    for (const DiskEvent &e : events) {
        SCOPED_TRACE(e.name);
        wqtest::H264Clip clip(wqtest::FixturePath(e.clip));
        ASSERT_TRUE(clip.ok());
        wqtest::TempDir dir;
        const std::string folder = dir.path + "/127.0.0.1_80";
        FlakyNames fs;
        MP4SetFileSystem(&fs);
        {
            ClockedRecorder rec(folder, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
            std::vector<int> taken;
            int lostTold = 0;
            std::string moved;
            for (int i = 0; i < 120; ++i) {
                if (i == e.at) e.happen(folder, fs);
                if (i == 90) fs.failing = false;
                // A file finished in mid-recording gets its name once its
                // own syncs have ended, which the writer's polls notice.
                if (i == 100) {
                    for (int k = 0; k < 20000 && rec.maker.finishesWaiting(); ++k) {
                        rec.maker.pollFinishes();
                        if (rec.maker.finishesWaiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    ASSERT_FALSE(rec.maker.finishesWaiting());
                }
                taken.push_back(rec.add(clip, i));
                lostTold += rec.maker.takeLostFile() ? 1 : 0;
                const std::string m = rec.maker.takeMovedFile();
                if (!m.empty()) {
                    EXPECT_TRUE(moved.empty()) << "told once";
                    moved = m;
                }
            }
            e.check(folder, rec, clip, taken, lostTold, moved);
        }
        wqtest::RestoreRealFileSystem();
    }
}

namespace {

// What a finish does through the file layer, in order: the index written to
// the ".part", the syncs (syncfs, or the fallback's fdatasync of a file and
// fsync of a folder), the rename.
struct FinishWatch : wqtest::OnExt4<> {
    std::mutex lock;
    std::vector<std::string> events;
    int syncfsError = 0;        // syncfs fails with it (0: works)
    bool datasyncFails = false;
    std::atomic<bool> watching{false};

    void note(const char *e) {
        if (!watching) return;
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    ssize_t write(int fd, const void *data, size_t n) override {
        const auto *p = static_cast<const uint8_t *>(data);
        if (n >= 8 && std::memcmp(p + 4, "moov", 4) == 0) note("index");
        return MP4FileSystem::write(fd, data, n);
    }
    int syncfs(int fd) override {
        note("syncfs");
        if (syncfsError) {
            errno = syncfsError;
            return -1;
        }
        return MP4FileSystem::syncfs(fd);
    }
    int fdatasync(int fd) override {
        note("datasync");
        if (datasyncFails) {
            errno = EIO;
            return -1;
        }
        return MP4FileSystem::fdatasync(fd);
    }
    int fsync(int fd) override {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) note("dirsync");
        return MP4FileSystem::fsync(fd);
    }
    int rename(const char *from, const char *to, unsigned flags) override {
        const std::string f = from;
        if (f.size() > 9 && f.compare(f.size() - 9, 9, ".mp4.part") == 0) note("rename");
        return MP4FileSystem::rename(from, to, flags);
    }
};

}  // namespace

// A stop writes the index, syncs its own file, renames it and syncs its
// folder, whatever the rounds would do: it asks for no round. Where the
// data cannot be made durable, the file keeps its ".part" name and its
// journal, and the folder its name was made in, which no finish synced, is
// synced by the sync thread once the recording has left it (a round: syncfs,
// which fails here, then the folder's own fsync).
TEST(MP4RecorderDisk, TheStopWritesTheIndexSyncsRenamesAndSyncsTheFolder) {
    struct Row {
        const char *name;
        int syncfsError;
        bool datasyncFails;
        std::vector<std::string> events;
        bool finished;
    };
    const std::vector<Row> rows = {
        {"syncfs", 0, false, {"index", "datasync", "rename", "dirsync"}, true},
        {"no syncfs", ENOSYS, false, {"index", "datasync", "rename", "dirsync"}, true},
        {"nothing durable", EIO, true, {"index", "datasync", "syncfs", "dirsync"}, false},
    };
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    MP4DiskSync::SetIntervalMs(3600 * 1000);   // no sync but those the stop asks for
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        wqtest::TempDir dir;
        FinishWatch fs;
        fs.syncfsError = row.syncfsError;
        fs.datasyncFails = row.datasyncFails;
        MP4SetFileSystem(&fs);
        std::string path, part;
        {
            ClockedRecorder rec(dir.path, wqtest::LocalTime(2026, 3, 14, 10, 15, 0));
            for (int i = 0; i < 30; ++i) ASSERT_EQ(rec.add(clip, i), 1);
            part = rec.maker.temporaryPath();
            fs.watching = true;
            path = rec.maker.writeMP4ToPath(dir.path, "0");
        }
        // Until the sync thread is done: what it does after the stop counts.
        EXPECT_TRUE(MP4DiskSync::WaitForAll(20000));
        fs.watching = false;
        MP4SetFileSystem(nullptr);
        EXPECT_EQ(fs.events, row.events);
        if (row.finished) {
            EXPECT_EQ(path, dir.path + "/01-20260314-101500.mp4");
            EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 0, 30));
        } else {
            EXPECT_TRUE(path.empty());
            EXPECT_TRUE(std::filesystem::exists(part)) << "kept as it was";
            EXPECT_TRUE(std::filesystem::exists(part + ".idx")) << "with its log";
        }
    }
    MP4DiskSync::SetIntervalMs(0);
}
