// A finish makes its own file and then its name durable with calls on its own
// files, never behind a round: on a disk slower than its
// streams each round carries every other recording's backlog, so a Stop
// that waited for rounds would wait for all of them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "FileLayer.h"
#include "H264Clip.h"
#include "MP4DiskSync.h"
#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "RecordedSamples.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

constexpr long kExt4 = 0xEF53;

// ext4 on a current kernel, wherever the test's folder is: one syncfs a
// round.
struct Ext4 : MP4FileSystem {
    int fstatfs(int fd, struct statfs *st) override {
        const int r = MP4FileSystem::fstatfs(fd, st);
        if (r == 0) st->f_type = kExt4;
        return r;
    }
    int uname(struct utsname *name) override {
        const int r = MP4FileSystem::uname(name);
        if (r == 0) std::snprintf(name->release, sizeof name->release, "6.1.0");
        return r;
    }
    // The path descriptor `fd` is open on.
    static std::string what(int fd) {
        char self[64], target[4096];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        const ssize_t n = ::readlink(self, target, sizeof target - 1);
        return n > 0 ? std::string(target, size_t(n)) : std::string("?");
    }
};

// ext4 whose every syncfs waits at a gate the test opens: a round that never
// ends while the test looks. It counts the syncs of single files and folders.
struct HeldRounds : Ext4 {
    std::mutex m;
    std::condition_variable cv;
    int roundsEntered = 0;
    bool open = false;
    std::vector<std::string> ownSyncs;   // what fdatasync and fsync were given

    int syncfs(int fd) override {
        std::unique_lock<std::mutex> g(m);
        ++roundsEntered;
        cv.notify_all();
        cv.wait_for(g, std::chrono::seconds(60), [&] { return open; });
        g.unlock();
        return MP4FileSystem::syncfs(fd);
    }
    int fdatasync(int fd) override {
        {
            std::lock_guard<std::mutex> g(m);
            ownSyncs.push_back("fdatasync " + what(fd));
        }
        return MP4FileSystem::fdatasync(fd);
    }
    int fsync(int fd) override {
        {
            std::lock_guard<std::mutex> g(m);
            ownSyncs.push_back("fsync " + what(fd));
        }
        return MP4FileSystem::fsync(fd);
    }
    bool waitRound() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return roundsEntered > 0; });
    }
    void openGate() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

void Record(MP4Maker &maker, const wqtest::H264Clip &clip, int frames) {
    for (int i = 0; i < frames; ++i) {
        const auto &u = clip[size_t(i) % clip.size()];
        ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()),
                                     int64_t(i) * 40),
                  1);
    }
}

}  // namespace

// Two recordings on one file system; the round under way (holding both) does
// not end. One of them stops: its file is made durable by its own fdatasync,
// given its final name, its folder fsynced, and the stop returns, all while
// that round still runs. The other goes on unharmed.
TEST(MP4FinishSync, AStopFinishesWithoutWaitingForARoundCarryingOtherFiles) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    const std::string stopped = dir.path + "/stopped", going = dir.path + "/going";
    HeldRounds fs;
    MP4SetFileSystem(&fs);
    MP4DiskSync::SetIntervalMs(1);
    {
        MP4Maker a, b;
        a.initMP4(25, 352, 288);
        b.initMP4(25, 352, 288);
        a.setRecordTarget(stopped, "0");
        b.setRecordTarget(going, "1");
        Record(a, clip, 50);
        Record(b, clip, 50);
        ASSERT_TRUE(fs.waitRound()) << "a round holding both recordings is under way";

        auto stop = std::async(std::launch::async, [&] { return a.writeMP4ToPath(stopped, "0"); });
        const bool returned = stop.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the stop waited for the round carrying the other recording";
        {
            std::lock_guard<std::mutex> g(fs.m);
            EXPECT_EQ(fs.roundsEntered, 1) << "still in the first round";
        }
        fs.openGate();
        const std::string path = stop.get();
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(wqtest::DemuxedSamples(path), wqtest::LengthPrefixed(clip, 0, 50));
        {
            std::lock_guard<std::mutex> g(fs.m);
            // Its data first, under the ".part" name; then its folder, once named.
            size_t data = fs.ownSyncs.size(), folder = fs.ownSyncs.size();
            for (size_t i = 0; i < fs.ownSyncs.size(); ++i) {
                const std::string &s = fs.ownSyncs[i];
                if (data == fs.ownSyncs.size() && s.rfind("fdatasync " + stopped + "/rec-", 0) == 0) data = i;
                if (s == "fsync " + stopped) folder = i;
            }
            EXPECT_LT(data, fs.ownSyncs.size()) << "its own file was synced";
            EXPECT_LT(folder, fs.ownSyncs.size()) << "its own folder was synced";
            EXPECT_LT(data, folder);
        }
        Record(b, clip, 10);
        EXPECT_FALSE(b.writeMP4ToPath(going, "1").empty());
    }
    EXPECT_TRUE(MP4DiskSync::WaitForAll(20000));
    MP4SetFileSystem(nullptr);
    MP4DiskSync::SetIntervalMs(0);
}

namespace {

// ext4 whose first fsync of one folder fails; it notes each sync of that
// folder and how it ended.
struct FolderSyncFailsOnce : Ext4 {
    std::string folder;
    std::mutex m;
    std::vector<std::string> folderSyncs;   // "fsync failed", "fsync", "syncfs"
    bool failed = false;

    bool isFolder(int fd) { return what(fd) == folder; }
    int fsync(int fd) override {
        if (isFolder(fd)) {
            std::lock_guard<std::mutex> g(m);
            if (!failed) {
                failed = true;
                folderSyncs.push_back("fsync failed");
                errno = EIO;
                return -1;
            }
            folderSyncs.push_back("fsync");
        }
        return MP4FileSystem::fsync(fd);
    }
    int syncfs(int fd) override {
        const int r = MP4FileSystem::syncfs(fd);
        if (r == 0 && isFolder(fd)) {
            std::lock_guard<std::mutex> g(m);
            folderSyncs.push_back("syncfs");
        }
        return r;
    }
};

}  // namespace

// The only recording on its file system stops, and the sync of its folder
// after the rename fails: the log says the folder is synced again at the next
// sync, so the sync thread goes on for it though no recording is left, syncs
// it at its next round, and only then ends.
TEST(MP4FinishSync, AFailedFolderSyncOfTheLastRecordingIsRetried) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    const std::string folder = dir.path + "/rec";
    FolderSyncFailsOnce fs;
    fs.folder = folder;
    MP4SetFileSystem(&fs);
    MP4DiskSync::SetIntervalMs(3600 * 1000);   // the rounds the test asks for only
    std::string path;
    {
        MP4Maker maker;
        maker.initMP4(25, 352, 288);
        maker.setRecordTarget(folder, "0");
        Record(maker, clip, 50);
        path = maker.writeMP4ToPath(folder, "0");
    }
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(wqtest::DemuxedSamples(path), wqtest::LengthPrefixed(clip, 0, 50));
    // With no recording left the round for the folder comes at once, not
    // after the interval (an hour here).
    EXPECT_TRUE(MP4DiskSync::WaitForAll(20000));
    {
        std::lock_guard<std::mutex> g(fs.m);
        ASSERT_EQ(fs.folderSyncs.size(), 2u) << "the folder was synced again";
        EXPECT_EQ(fs.folderSyncs[0], "fsync failed") << "the finish's own folder sync";
        EXPECT_EQ(fs.folderSyncs[1], "syncfs") << "then a round's, with one syncfs";
    }
    wqtest::RestoreRealFileSystem();
    MP4DiskSync::SetIntervalMs(0);
}
