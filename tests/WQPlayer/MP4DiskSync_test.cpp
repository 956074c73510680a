// One sync for every recording on a file system: one syncfs serves all its
// members; where syncfs fails, each member's files are synced one by one and
// a member is told only what truly became durable; a folder whose sync failed
// is tried again at the next round until it works, also once its last
// member has gone. Rounds are asked for with SyncAllNow, as the recorder's
// benchmarks do, and a member reads what they made durable from durable().
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <condition_variable>
#include <chrono>
#include <vector>

#include "MP4DiskSync.h"
#include "MP4FileSystem.h"
#include "TestFiles.h"

namespace {

constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E, kFuse = 0x65735546, kVfat = 0x4d44,
               kNfs = 0x6969, kTmpfs = 0x01021994;

// Counts the syncs and fails the ones a case asks for. It tells the sync
// thread it is ext4 on a current kernel, wherever the test's folder is, unless
// a case says otherwise.
class SyncCountingFs : public MP4FileSystem {
public:
    std::atomic<long> fsType{kExt4};
    std::string kernel = "6.1.0-13-amd64";
    std::atomic<int> syncfsCalls{0}, fdatasyncCalls{0}, fsyncCalls{0};
    int fstatfs(int fd, struct statfs *st) override {
        const int r = MP4FileSystem::fstatfs(fd, st);
        if (r == 0) st->f_type = fsType.load();
        return r;
    }
    int uname(struct utsname *name) override {
        const int r = MP4FileSystem::uname(name);
        if (r == 0) std::snprintf(name->release, sizeof name->release, "%s", kernel.c_str());
        return r;
    }
    std::atomic<int> syncfsError{0};          // errno syncfs fails with (0: it works)
    std::atomic<int> folderFailures{0};       // folder fsyncs still to fail
    std::mutex lock;
    std::set<int> failingFiles;               // inodes whose fdatasync fails

    std::atomic<int> syncfsDone{0};           // syncfs calls that worked
    int syncfs(int fd) override {
        ++syncfsCalls;
        if (syncfsError) {
            errno = syncfsError;
            return -1;
        }
        const int r = MP4FileSystem::syncfs(fd);
        if (r == 0) ++syncfsDone;
        return r;
    }
    int fdatasync(int fd) override {
        ++fdatasyncCalls;
        struct stat st;
        if (::fstat(fd, &st) == 0) {
            std::lock_guard<std::mutex> g(lock);
            if (failingFiles.count(int(st.st_ino))) {
                errno = EIO;
                return -1;
            }
        }
        return MP4FileSystem::fdatasync(fd);
    }
    std::atomic<int> folderSyncsDone{0};      // folder fsyncs that worked
    int fsync(int fd) override {
        ++fsyncCalls;
        struct stat st;
        const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
        if (folder && folderFailures > 0) {
            --folderFailures;
            errno = EIO;
            return -1;
        }
        const int r = MP4FileSystem::fsync(fd);
        if (folder && r == 0) ++folderSyncsDone;
        return r;
    }
};

struct OpenFile {
    int fd = -1;
    ino_t ino = 0;
    OpenFile(const std::string &path) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        struct stat st;
        if (fd >= 0 && ::fstat(fd, &st) == 0) ino = st.st_ino;
    }
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    uint64_t write(size_t n) {
        std::vector<uint8_t> bytes(n, 0x5A);
        return ::write(fd, bytes.data(), n) == ssize_t(n) ? n : 0;
    }
};

struct Installed {
    explicit Installed(MP4FileSystem *fs) {
        MP4DiskSync::SetIntervalMs(3600 * 1000);   // syncs only when asked
        MP4SetFileSystem(fs);
    }
    ~Installed() {
        EXPECT_TRUE(MP4DiskSync::WaitForAll(20000));
        MP4SetFileSystem(nullptr);
        MP4DiskSync::SetIntervalMs(0);
    }
};

}  // namespace

// What each member learns after one sync, by how the file system answers.
TEST(MP4DiskSync, EachMemberIsToldOnlyWhatBecameDurable) {
    struct Case {
        const char *name;
        int syncfsError;        // 0: syncfs works
        bool secondFileFails;   // the fallback's fdatasync of the second member's .part fails
        int syncfsCalls, fdatasyncCalls;
        bool firstDurable, secondDurable;
    };
    const Case cases[] = {
        {"syncfs", 0, false, 1, 0, true, true},
        {"no syncfs here", ENOSYS, false, 1, 4, true, true},
        {"syncfs fails, one file too", EIO, true, 1, 3, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wqtest::TempDir dir;
        SyncCountingFs fs;
        fs.syncfsError = c.syncfsError;
        Installed installed(&fs);
        OpenFile part1(dir.path + "/a.part"), log1(dir.path + "/a.idx");
        OpenFile part2(dir.path + "/b.part"), log2(dir.path + "/b.idx");
        if (c.secondFileFails) fs.failingFiles.insert(int(part2.ino));
        {
            auto first = MP4DiskSync::Join(part1.fd, log1.fd);
            auto second = MP4DiskSync::Join(part2.fd, log2.fd);
            ASSERT_TRUE(first && second);
            EXPECT_EQ(MP4DiskSync::Running(), 1) << "one sync thread for one file system";
            first->wrote(part1.write(1000), log1.write(40));
            second->wrote(part2.write(2000), log2.write(80));
            ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
            const MP4DiskSync::Marks m1 = first->durable(), m2 = second->durable();
            EXPECT_EQ(m1.part, c.firstDurable ? 1000u : 0u);
            EXPECT_EQ(m1.journal, c.firstDurable ? 40u : 0u);
            EXPECT_EQ(m2.part, c.secondDurable ? 2000u : 0u);
            EXPECT_EQ(m2.journal, c.secondDurable ? 80u : 0u);
            EXPECT_EQ(m1.round, c.firstDurable ? 1u : 0u) << "the first round";
            EXPECT_EQ(fs.syncfsCalls.load(), c.syncfsCalls);
            EXPECT_EQ(fs.fdatasyncCalls.load(), c.fdatasyncCalls);
        }
    }
}

// A member whose sync failed once is never told its files are durable
// again: the kernel reports a lost write once, and a later sync that
// succeeds says nothing about the pages it dropped. The others go on.
TEST(MP4DiskSync, AFailedSyncIsNeverMadeGoodByALaterOne) {
    wqtest::TempDir dir;
    SyncCountingFs fs;
    fs.syncfsError = EIO;
    Installed installed(&fs);
    OpenFile bad(dir.path + "/bad.part"), good(dir.path + "/good.part");
    fs.failingFiles.insert(int(bad.ino));
    auto badMember = MP4DiskSync::Join(bad.fd, -1);
    auto goodMember = MP4DiskSync::Join(good.fd, -1);
    ASSERT_TRUE(badMember && goodMember);
    badMember->wrote(bad.write(100), 0);
    goodMember->wrote(good.write(100), 0);
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(badMember->durable().part, 0u);
    EXPECT_EQ(goodMember->durable().part, 100u);
    {
        std::lock_guard<std::mutex> g(fs.lock);
        fs.failingFiles.clear();   // the disk answers again
    }
    fs.syncfsError = 0;
    badMember->wrote(100 + bad.write(100), 0);
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(badMember->durable().part, 0u) << "nothing proven after a lost write";
    EXPECT_EQ(goodMember->durable().part, 100u);
    EXPECT_EQ(goodMember->durable().round, 2u);
}

// Bytes written after a round began are not in its marks: the marks are
// what the round read when it began.
TEST(MP4DiskSync, MarksAreThoseOfWhenTheSyncBegan) {
    wqtest::TempDir dir;
    SyncCountingFs fs;
    Installed installed(&fs);
    OpenFile part(dir.path + "/a.part"), log(dir.path + "/a.idx");
    auto member = MP4DiskSync::Join(part.fd, log.fd);
    ASSERT_TRUE(member);
    member->wrote(part.write(500), log.write(30));
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(member->durable().part, 500u);
    EXPECT_EQ(member->durable().journal, 30u);
    member->wrote(500 + part.write(700), 30 + log.write(30));
    EXPECT_EQ(member->durable().part, 500u) << "nothing marked before a round covers it";
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(member->durable().round, 2u);
    EXPECT_EQ(member->durable().part, 1200u);
    EXPECT_EQ(member->durable().journal, 60u);
}

// Sixteen recordings on one file system: a sync makes all of them durable
// with one syncfs, not one call per file.
TEST(MP4DiskSync, SixteenMembersShareOneSyncfs) {
    wqtest::TempDir dir;
    SyncCountingFs fs;
    Installed installed(&fs);
    std::vector<std::unique_ptr<OpenFile>> files;
    std::vector<std::unique_ptr<MP4DiskSync::Member>> members;
    for (int i = 0; i < 16; ++i) {
        files.emplace_back(new OpenFile(dir.path + "/" + std::to_string(i) + ".part"));
        members.push_back(MP4DiskSync::Join(files.back()->fd, -1));
        ASSERT_TRUE(members.back());
        members.back()->wrote(files.back()->write(4096), 0);
    }
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    for (auto &m : members) EXPECT_EQ(m->durable().part, 4096u);
    EXPECT_EQ(fs.syncfsCalls.load(), 1);
    EXPECT_EQ(fs.fdatasyncCalls.load(), 0);
    members.clear();
    EXPECT_TRUE(MP4DiskSync::WaitForAll(20000)) << "the sync thread ends with its last member";
    EXPECT_EQ(MP4DiskSync::Running(), 0);
}

// Where each folder is synced by itself, one that fails is tried again at the
// next round, and its names count as durable only once that succeeds: it is
// tried until then, and not after.
TEST(MP4DiskSync, AFailedFolderSyncIsRetriedAndCountsOnlyOnceItSucceeds) {
    wqtest::TempDir dir;
    SyncCountingFs fs;
    fs.syncfsError = ENOSYS;
    fs.folderFailures = 2;
    Installed installed(&fs);
    OpenFile part(dir.path + "/a.part");
    auto member = MP4DiskSync::Join(part.fd, -1);
    ASSERT_TRUE(member);
    member->askFolder(dir.path);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(fs.folderSyncsDone.load(), 0) << "the first folder sync failed";
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(fs.folderSyncsDone.load(), 0) << "and the second";
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(fs.folderSyncsDone.load(), 1) << "retried at each round without being asked again";
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs.fsyncCalls.load(), 3) << "not tried once it worked";
    size_t lines = 0;
    for (size_t at = log.find(dir.path); at != std::string::npos; at = log.find(dir.path, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << "its failure told once, not at every retry:\n" << log;
}

// A finish's own folder sync fails, and the recording was the last on its
// file system: the sync thread goes on for the folder, tries it again at once
// and then at each round (after the interval) until it works, and only then
// ends. (The recording's log promised that.)
TEST(MP4DiskSync, AFailedFolderSyncOfTheLastMemberIsRetried) {
    struct Case {
        const char *name;
        long type;
        int syncfsError;
        int folderFailures;   // the finish's own folder sync, then the rounds' fsyncs of it
    };
    const Case cases[] = {
        {"file by file", kVfat, 0, 1},
        {"file by file, the first retry fails too", kVfat, 0, 2},
        {"one syncfs", kExt4, 0, 1},
        {"syncfs that fails", kExt4, EIO, 1},
        {"syncfs that fails, the first retry fails too", kExt4, EIO, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wqtest::TempDir dir;
        SyncCountingFs fs;
        fs.fsType = c.type;
        fs.syncfsError = c.syncfsError;
        Installed installed(&fs);   // an hour between rounds
        OpenFile part(dir.path + "/a.part");
        auto member = MP4DiskSync::Join(part.fd, -1);
        ASSERT_TRUE(member);
        member->wrote(part.write(100), 0);
        // What a finish does: its file, then its folder, each by itself.
        member->syncOwnFiles();
        ASSERT_TRUE(member->waitOwn());
        member->releaseFiles();
        fs.folderFailures = c.folderFailures;
        member->syncOwnFolder(dir.path);
        ASSERT_FALSE(member->waitOwn());
        member->askFolder(dir.path);
        member.reset();
        // A retry that failed waits for the interval; the rounds it would
        // wait an hour for are asked for here.
        for (int i = 0; i < 3 && fs.folderSyncsDone.load() + fs.syncfsDone.load() == 0; ++i)
            ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
        EXPECT_TRUE(MP4DiskSync::WaitForAll(20000)) << "the thread ends once the folder's sync worked";
        EXPECT_EQ(MP4DiskSync::Running(), 0);
        EXPECT_EQ(fs.folderSyncsDone.load() + fs.syncfsDone.load(), 1) << "the folder was synced again";
        EXPECT_EQ(fs.folderFailures.load(), 0) << "every failure was retried";
    }
}

// A finish's own folder sync that works answers the asks made before it: no
// round is left to run for them once the last member has gone.
TEST(MP4DiskSync, AFinishsOwnFolderSyncAnswersTheAsksBeforeIt) {
    wqtest::TempDir dir;
    SyncCountingFs fs;
    Installed installed(&fs);
    OpenFile part(dir.path + "/a.part");
    auto member = MP4DiskSync::Join(part.fd, -1);
    ASSERT_TRUE(member);
    member->askFolder(dir.path);
    member->syncOwnFolder(dir.path);
    ASSERT_TRUE(member->waitOwn());
    member.reset();
    EXPECT_TRUE(MP4DiskSync::WaitForAll(20000));
    EXPECT_EQ(fs.syncfsCalls.load(), 0) << "no round ran";
    EXPECT_EQ(fs.folderSyncsDone.load(), 1);
}

// With no member left, a folder asked for and not tried yet is synced at
// once, not after the interval (an hour here).
TEST(MP4DiskSync, AFolderAskedForByTheLastMemberIsSyncedAtOnce) {
    wqtest::TempDir dir;
    SyncCountingFs fs;
    fs.fsType = kVfat;
    Installed installed(&fs);
    OpenFile part(dir.path + "/a.part");
    auto member = MP4DiskSync::Join(part.fd, -1);
    ASSERT_TRUE(member);
    member->askFolder(dir.path);
    member.reset();
    EXPECT_TRUE(MP4DiskSync::WaitForAll(20000));
    EXPECT_EQ(fs.folderSyncsDone.load(), 1);
}

namespace {

// A sync behind a busy disk: the first syncfs lasts until `waiters` members
// wait for a sync.
struct BusyFirstSync : SyncCountingFs {
    int waiters = 0;
    int syncfs(int fd) override {
        if (syncfsCalls == 0) {
            for (int i = 0; i < 20000 && MP4DiskSync::RoundWaiters() < waiters; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return SyncCountingFs::syncfs(fd);
    }
};

}  // namespace

// Callers that ask for a round while one is under way all ride the next
// one: sixteen at once cost two syncs, not sixteen.
TEST(MP4DiskSync, WaitersDuringASyncShareTheNextOne) {
    wqtest::TempDir dir;
    BusyFirstSync fs;
    fs.waiters = 16;
    Installed installed(&fs);
    std::vector<std::unique_ptr<OpenFile>> files;
    std::vector<std::unique_ptr<MP4DiskSync::Member>> members;
    for (int i = 0; i < 16; ++i) {
        files.emplace_back(new OpenFile(dir.path + "/" + std::to_string(i) + ".part"));
        members.push_back(MP4DiskSync::Join(files.back()->fd, -1));
        ASSERT_TRUE(members.back());
    }
    std::vector<std::thread> stops;
    std::atomic<int> durable{0};
    for (int i = 0; i < 16; ++i) {
        stops.emplace_back([&, i] {
            members[size_t(i)]->wrote(files[size_t(i)]->write(1000), 0);
            if (MP4DiskSync::SyncAllNow(20000) && members[size_t(i)]->durable().part == 1000) ++durable;
        });
    }
    for (auto &t : stops) t.join();
    EXPECT_EQ(durable.load(), 16);
    EXPECT_LE(fs.syncfsCalls.load(), 2) << "the one under way, then one for all";
    members.clear();
}

// Which way a file system is synced is told by what it is: one syncfs only
// where syncfs makes file data durable with a cache flush and reports
// write-back errors (ext4, XFS, btrfs on Linux 5.8 or later); everywhere else
// each member's files are synced one by one.
TEST(MP4DiskSync, TheWayOfSyncingFollowsTheFileSystemKind) {
    struct Case {
        const char *name;
        long type;
        const char *kernel;
        bool syncfs;
    };
    const Case cases[] = {
        {"ext4", kExt4, "6.1.0-13-amd64", true},
        {"XFS", kXfs, "5.10.0", true},
        {"btrfs", kBtrfs, "5.8.0", true},
        {"ext4 on a kernel whose syncfs hides write-back errors", kExt4, "5.4.0-42-generic", false},
        {"FUSE (ntfs-3g, exfat-fuse, sshfs)", kFuse, "6.1.0", false},
        {"vfat", kVfat, "6.1.0", false},
        {"NFS", kNfs, "6.1.0", false},
        {"tmpfs", kTmpfs, "6.1.0", false},
        {"a kind not known here", 0x12345678, "6.1.0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wqtest::TempDir dir;
        SyncCountingFs fs;
        fs.fsType = c.type;
        fs.kernel = c.kernel;
        Installed installed(&fs);
        OpenFile part(dir.path + "/a.part"), log(dir.path + "/a.idx");
        EXPECT_EQ(MP4DiskSync::WayOf(part.fd) == MP4DiskSync::Way::Syncfs, c.syncfs);
        {
            auto member = MP4DiskSync::Join(part.fd, log.fd);
            ASSERT_TRUE(member);
            member->wrote(part.write(1000), log.write(40));
            member->askFolder(dir.path);
            ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
            EXPECT_EQ(member->durable().part, 1000u);
            EXPECT_EQ(member->durable().journal, 40u);
            EXPECT_EQ(fs.syncfsCalls.load() > 0, c.syncfs);
            EXPECT_EQ(fs.fdatasyncCalls.load() > 0, !c.syncfs) << "the .part and its log each get fdatasync";
            EXPECT_EQ(fs.folderSyncsDone.load() > 0, !c.syncfs) << "the folder gets fsync";
        }
    }
}

namespace {

// Every syncfs waits at a gate the test opens one call at a time: syncs run
// back to back, each as long as the test wants.
struct GatedSyncs : SyncCountingFs {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0, allowed = 0;
    bool open = false;
    int syncfs(int fd) override {
        {
            std::unique_lock<std::mutex> g(m);
            const int mine = ++entered;
            cv.notify_all();
            cv.wait_for(g, std::chrono::seconds(30), [&] { return open || allowed >= mine; });
        }
        return SyncCountingFs::syncfs(fd);
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(20), [&] { return entered >= n; });
    }
    void allow(int n) {
        std::lock_guard<std::mutex> g(m);
        allowed = n;
        cv.notify_all();
    }
    void openAll() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace

// On a slow disk syncs run back to back while other recordings go on. A
// recording that leaves waits for the sync under way, which holds its files,
// and not for a moment when none runs: that moment may never come.
TEST(MP4DiskSync, ALeavingMemberWaitsForTheSyncUnderWayOnly) {
    wqtest::TempDir dir;
    GatedSyncs fs;
    Installed installed(&fs);
    MP4DiskSync::SetIntervalMs(1);   // back to back
    OpenFile a(dir.path + "/a.part"), b(dir.path + "/b.part");
    auto leaving = MP4DiskSync::Join(a.fd, -1);
    auto staying = MP4DiskSync::Join(b.fd, -1);
    ASSERT_TRUE(leaving && staying);
    leaving->wrote(a.write(100), 0);
    staying->wrote(b.write(100), 0);
    ASSERT_TRUE(fs.waitEntered(1)) << "a sync holding both members is under way";
    // The disk lets that sync end only once the member has left, then holds
    // the next one, which runs for the member that stays.
    std::atomic<bool> returned{false}, returnedDuringNext{false};
    std::thread disk([&] {
        for (int i = 0; i < 20000 && MP4DiskSync::Members() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        fs.allow(1);
        if (fs.waitEntered(2)) {
            for (int i = 0; i < 10000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            returnedDuringNext = returned.load();
        }
        fs.openAll();
    });
    leaving->leaveAndWait();
    returned = true;
    disk.join();
    EXPECT_TRUE(returnedDuringNext) << "the leaving wait ended with the sync it was part of, while the next one runs";
    leaving.reset();
    staying.reset();
}

// A finish lets its files go before it removes one of their names: the
// member's own descriptors close once the sync under way has used them, and
// no later sync takes them; the member still serves its folder.
TEST(MP4DiskSync, ReleasedFilesCloseAfterTheSyncUnderWayAndAreNotSyncedAgain) {
    struct Recording : SyncCountingFs {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> events;
        std::set<int> watched;
        bool holdFirst = true, held = false;
        int dup(int fd) override {
            const int d = MP4FileSystem::dup(fd);
            std::lock_guard<std::mutex> g(m);
            watched.insert(d);
            return d;
        }
        int fdatasync(int fd) override {
            {
                std::unique_lock<std::mutex> g(m);
                if (watched.count(fd)) events.push_back("sync " + std::to_string(fd));
                if (holdFirst) {
                    held = true;
                    cv.notify_all();
                    cv.wait_for(g, std::chrono::seconds(20), [&] { return !holdFirst; });
                }
            }
            return SyncCountingFs::fdatasync(fd);
        }
        int close(int fd) override {
            {
                std::lock_guard<std::mutex> g(m);
                // The number is free again: a folder opened later may get it.
                if (watched.erase(fd)) events.push_back("close " + std::to_string(fd));
            }
            return MP4FileSystem::close(fd);
        }
    };
    wqtest::TempDir dir;
    Recording fs;
    fs.fsType = kFuse;
    Installed installed(&fs);
    OpenFile part(dir.path + "/a.part");
    auto member = MP4DiskSync::Join(part.fd, -1);
    ASSERT_TRUE(member);
    member->wrote(part.write(100), 0);
    auto first = std::async(std::launch::async, [] { return MP4DiskSync::SyncAllNow(20000); });
    {
        std::unique_lock<std::mutex> g(fs.m);
        ASSERT_TRUE(fs.cv.wait_for(g, std::chrono::seconds(20), [&] { return fs.held; }));
    }
    auto released = std::async(std::launch::async, [&] { member->releaseFiles(); });
    {
        std::lock_guard<std::mutex> g(fs.m);
        fs.holdFirst = false;
        fs.cv.notify_all();
    }
    released.wait();
    ASSERT_TRUE(first.get());
    EXPECT_EQ(member->durable().part, 100u);
    const int foldersBefore = fs.folderSyncsDone.load();
    member->askFolder(dir.path);
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(fs.folderSyncsDone.load(), foldersBefore + 1) << "the member still serves its folder";
    std::lock_guard<std::mutex> g(fs.m);
    ASSERT_EQ(fs.events.size(), 2u) << "one sync of the file, then its close, and nothing after";
    EXPECT_EQ(fs.events[0].rfind("sync ", 0), 0u);
    EXPECT_EQ(fs.events[1].rfind("close ", 0), 0u);
}

// A shorter interval takes effect at once, also for a sync thread already
// waiting out a long one.
TEST(MP4DiskSync, AShorterIntervalTakesEffectAtOnce) {
    struct CountedRounds : SyncCountingFs {
        std::mutex m;
        std::condition_variable cv;
        int syncfs(int fd) override {
            const int r = SyncCountingFs::syncfs(fd);
            std::lock_guard<std::mutex> g(m);
            cv.notify_all();
            return r;
        }
    };
    wqtest::TempDir dir;
    CountedRounds fs;
    Installed installed(&fs);   // an hour between syncs
    OpenFile part(dir.path + "/a.part");
    auto member = MP4DiskSync::Join(part.fd, -1);
    ASSERT_TRUE(member);
    member->wrote(part.write(100), 0);
    // Once this sync is over, the thread waits an hour for the next one.
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    ASSERT_EQ(member->durable().part, 100u);
    MP4DiskSync::SetIntervalMs(5);
    {
        std::unique_lock<std::mutex> g(fs.m);
        EXPECT_TRUE(fs.cv.wait_for(g, std::chrono::seconds(20), [&] { return fs.syncfsCalls.load() >= 2; }))
            << "the sync thread still waits out the old interval";
    }
    member.reset();
}

// A recording that joins while a sync is under way is not in it: leaving
// then waits for no sync at all.
TEST(MP4DiskSync, AMemberNotInTheSyncUnderWayLeavesWithoutWaiting) {
    wqtest::TempDir dir;
    GatedSyncs fs;
    Installed installed(&fs);
    OpenFile a(dir.path + "/a.part"), b(dir.path + "/b.part");
    auto staying = MP4DiskSync::Join(a.fd, -1);
    ASSERT_TRUE(staying);
    staying->wrote(a.write(100), 0);
    auto round = std::async(std::launch::async, [] { return MP4DiskSync::SyncAllNow(30000); });
    ASSERT_TRUE(fs.waitEntered(1));
    auto leaving = MP4DiskSync::Join(b.fd, -1);
    ASSERT_TRUE(leaving);
    std::atomic<bool> returned{false}, returnedWhileHeld{false};
    std::thread disk([&] {
        for (int i = 0; i < 10000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        returnedWhileHeld = returned.load();
        fs.openAll();
    });
    leaving->leaveAndWait();
    returned = true;
    disk.join();
    EXPECT_TRUE(returnedWhileHeld) << "it waited for a sync that does not hold its files";
    EXPECT_TRUE(round.get());
    leaving.reset();
    staying.reset();
}

// A finish syncs its own files: no round takes them after that (a finished
// file needs nothing more), so the rounds that other recordings keep running
// never hold them, and letting them go waits for none.
TEST(MP4DiskSync, NoRoundTakesTheFilesOfAFinishThatSyncsThemItself) {
    struct SyncedFiles : SyncCountingFs {
        std::mutex m;
        std::vector<ino_t> synced;
        int fdatasync(int fd) override {
            struct stat st;
            if (::fstat(fd, &st) == 0) {
                std::lock_guard<std::mutex> g(m);
                synced.push_back(st.st_ino);
            }
            return SyncCountingFs::fdatasync(fd);
        }
    };
    wqtest::TempDir dir;
    SyncedFiles fs;
    fs.fsType = kFuse;   // file by file, so each file's syncs show
    Installed installed(&fs);
    OpenFile finished(dir.path + "/a.part"), going(dir.path + "/b.part");
    auto finishing = MP4DiskSync::Join(finished.fd, -1);
    auto recording = MP4DiskSync::Join(going.fd, -1);
    ASSERT_TRUE(finishing && recording);
    finishing->wrote(finished.write(100), 0);
    recording->wrote(going.write(100), 0);
    finishing->syncOwnFiles();
    ASSERT_TRUE(finishing->waitOwn());
    {
        std::lock_guard<std::mutex> g(fs.m);
        fs.synced.clear();
    }
    recording->wrote(100 + going.write(100), 0);
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    ASSERT_EQ(recording->durable().part, 200u);
    {
        std::lock_guard<std::mutex> g(fs.m);
        EXPECT_EQ(std::count(fs.synced.begin(), fs.synced.end(), finished.ino), 0) << "a later sync took it";
        EXPECT_GE(std::count(fs.synced.begin(), fs.synced.end(), going.ino), 1);
    }
    finishing->releaseFiles();
    finishing.reset();
    recording.reset();
}

namespace {

// A FUSE mount as the sync sees it through the file layer: the mount table,
// the block device behind it, its boot sector and udev's record of it, each
// a file of the test's own.
struct FuseMountFs : SyncCountingFs {
    std::string dir;
    std::string mountinfo;              // "" : unreadable
    std::string device = "/dev/wqtest-disk";
    const char *bootName = nullptr;     // the 8 bytes at offset 3; nullptr: the device cannot be read
    const char *udevType = nullptr;     // ID_FS_TYPE; nullptr: no record
    unsigned devMajor = 8, devMinor = 17;   // the device's st_rdev

    // The device is the one mounted as the file system that holds `fd`: a
    // "fuseblk" mount's device number is its block device's.
    void deviceOf(int fd) {
        struct stat st;
        if (::fstat(fd, &st) != 0) return;
        devMajor = major(st.st_dev);
        devMinor = minor(st.st_dev);
    }

    std::string fixture(const std::string &name, const std::string &text) {
        const std::string path = dir + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return path;
    }
    int open(const char *path, int flags, mode_t mode) override {
        const std::string p = path;
        if (p == "/proc/self/mountinfo") {
            if (mountinfo.empty()) return errno = EACCES, -1;
            return MP4FileSystem::open(fixture("mountinfo", mountinfo).c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (p == device) {
            if (!bootName) return errno = EACCES, -1;
            std::string boot(512, '\0');
            boot.replace(3, 8, bootName);
            return MP4FileSystem::open(fixture("boot", boot).c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (p == "/run/udev/data/b" + std::to_string(devMajor) + ":" + std::to_string(devMinor)) {
            if (!udevType) return errno = ENOENT, -1;
            return MP4FileSystem::open(
                fixture("udev", "S:disk/by-uuid/0123\nE:ID_FS_USAGE=filesystem\nE:ID_FS_TYPE=" +
                                    std::string(udevType) + "\nE:ID_FS_VERSION=1.0\n")
                    .c_str(),
                O_RDONLY | O_CLOEXEC);
        }
        return MP4FileSystem::open(path, flags, mode);
    }
    int stat(const char *path, struct stat *st) override {
        if (device == path) {
            *st = {};
            st->st_mode = S_IFBLK | 0660;
            st->st_rdev = makedev(devMajor, devMinor);
            return 0;
        }
        return MP4FileSystem::stat(path, st);
    }
};

// A mount table line for the file system that holds `fd`.
std::string MountLine(int fd, const std::string &type, const std::string &source) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::string();
    return "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
           "36 1 " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
           " / /media/rec rw,nosuid,nodev,relatime shared:40 - " + type + " " + source +
           " rw,user_id=0,group_id=0,allow_other,blksize=4096\n";
}

// ntfs-3g on its device, as mounted where the file `fd` is; the fixtures
// the sync reads live in `fixtures`.
void MountNtfs(FuseMountFs &fs, const std::string &fixtures, int fd) {
    fs.fsType = kFuse;
    fs.dir = fixtures;
    fs.bootName = "NTFS    ";
    fs.mountinfo = MountLine(fd, "fuseblk", fs.device);
    fs.deviceOf(fd);
}

}  // namespace

// ntfs-3g and exfat-fuse flush the whole device whichever file their fsync
// names, behind a write-through mount: one call a round makes every member
// and every name durable. They are told by evidence only (a "fuseblk" mount
// whose source is the block device mounted there, its device number the
// mount's own, and whose boot sector, or else udev's record, says NTFS or
// exFAT); any other FUSE daemon, a source that names another device, or a
// format not told is synced file by file.
TEST(MP4DiskSync, FuseDaemonsThatFlushTheWholeDeviceGetOneCallARound) {
    using Way = MP4DiskSync::Way;
    struct Case {
        const char *name;
        const char *type;
        const char *source;
        const char *bootName;
        const char *udevType;
        enum { Listed, OtherDevice, OthersOnly, NoTable } table;
        Way way;
    };
    const Case cases[] = {
        {"ntfs-3g", "fuseblk", "/dev/wqtest-disk", "NTFS    ", nullptr, Case::Listed, Way::OneCall},
        {"exfat-fuse", "fuseblk", "/dev/wqtest-disk", "EXFAT   ", nullptr, Case::Listed, Way::OneCall},
        {"ntfs-3g, the device unreadable, udev says ntfs", "fuseblk", "/dev/wqtest-disk", nullptr, "ntfs", Case::Listed,
         Way::OneCall},
        {"exfat-fuse, the device unreadable, udev says exfat", "fuseblk", "/dev/wqtest-disk", nullptr, "exfat", Case::Listed,
         Way::OneCall},
        {"a source with a space in its name", "fuseblk", "/dev/wqtest\\040disk", "NTFS    ", nullptr, Case::Listed,
         Way::OneCall},
        {"fuseblk of a FAT volume, udev's record stale", "fuseblk", "/dev/wqtest-disk", "MSDOS5.0", "ntfs", Case::Listed,
         Way::PerFile},
        {"fuseblk, the format cannot be told", "fuseblk", "/dev/wqtest-disk", nullptr, nullptr, Case::Listed, Way::PerFile},
        {"fuseblk, udev says another format", "fuseblk", "/dev/wqtest-disk", nullptr, "ext4", Case::Listed, Way::PerFile},
        {"sshfs", "fuse.sshfs", "user@host:/recordings", nullptr, nullptr, Case::Listed, Way::PerFile},
        {"a FUSE daemon not known here on an NTFS device", "fuse.ntfsplus", "/dev/wqtest-disk", "NTFS    ", "ntfs",
         Case::Listed, Way::PerFile},
        {"a source that names another NTFS device", "fuseblk", "/dev/wqtest-disk", "NTFS    ", "ntfs",
         Case::OtherDevice, Way::PerFile},
        {"a source that names another exFAT device, unreadable", "fuseblk", "/dev/wqtest-disk", nullptr, "exfat",
         Case::OtherDevice, Way::PerFile},
        {"a mount not in the table", "fuseblk", "/dev/wqtest-disk", "NTFS    ", nullptr, Case::OthersOnly, Way::PerFile},
        {"no mount table", "fuseblk", "/dev/wqtest-disk", "NTFS    ", nullptr, Case::NoTable, Way::PerFile},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wqtest::TempDir dir, fixtures;
        FuseMountFs fs;
        fs.fsType = kFuse;
        fs.dir = fixtures.path;
        if (std::string(c.source).find("\\040") != std::string::npos) fs.device = "/dev/wqtest disk";
        fs.bootName = c.bootName;
        fs.udevType = c.udevType;
        Installed installed(&fs);
        std::vector<std::unique_ptr<OpenFile>> parts, logs;
        for (int i = 0; i < 16; ++i) {
            parts.emplace_back(new OpenFile(dir.path + "/p" + std::to_string(i)));
            logs.emplace_back(new OpenFile(dir.path + "/l" + std::to_string(i)));
        }
        if (c.table == Case::Listed || c.table == Case::OtherDevice)
            fs.mountinfo = MountLine(parts[0]->fd, c.type, c.source);
        if (c.table == Case::OthersOnly) fs.mountinfo = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n";
        fs.deviceOf(parts[0]->fd);
        if (c.table == Case::OtherDevice) ++fs.devMinor;   // the path now leads to another device
        std::string kind;
        EXPECT_TRUE(MP4DiskSync::WayOf(parts[0]->fd, &kind) == c.way) << kind;
        if (c.table == Case::OtherDevice) {
            EXPECT_NE(kind.find("not the device mounted"), std::string::npos) << kind;
        }
        {
            std::vector<std::unique_ptr<MP4DiskSync::Member>> members;
            for (int i = 0; i < 16; ++i) {
                members.push_back(MP4DiskSync::Join(parts[size_t(i)]->fd, logs[size_t(i)]->fd));
                ASSERT_TRUE(members.back());
                members.back()->wrote(parts[size_t(i)]->write(1000), logs[size_t(i)]->write(40));
            }
            members[0]->askFolder(dir.path);
            ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
            for (auto &m : members) {
                EXPECT_EQ(m->durable().part, 1000u);
                EXPECT_EQ(m->durable().journal, 40u);
            }
            if (c.way == Way::OneCall) {
                EXPECT_EQ(fs.fdatasyncCalls.load(), 1) << "one call for sixteen files and their logs";
                EXPECT_EQ(fs.fsyncCalls.load(), 0) << "the folder's names are covered by that call";
            } else {
                EXPECT_EQ(fs.fdatasyncCalls.load(), 32) << "each .part and each log";
                EXPECT_EQ(fs.fsyncCalls.load(), 1) << "and the folder";
                EXPECT_EQ(fs.folderSyncsDone.load(), 1);
            }
        }
    }
}

// The one call failing proves nothing about any member: the round falls back
// to each member's own files, and only the member whose file fails is told so.
TEST(MP4DiskSync, AOneCallThatFailsFallsBackToEachMembersFiles) {
    wqtest::TempDir dir, fixtures;
    FuseMountFs fs;
    OpenFile a(dir.path + "/a.part"), b(dir.path + "/b.part");
    MountNtfs(fs, fixtures.path, a.fd);
    Installed installed(&fs);
    ASSERT_TRUE(MP4DiskSync::WayOf(a.fd) == MP4DiskSync::Way::OneCall);
    auto bad = MP4DiskSync::Join(a.fd, -1);
    auto good = MP4DiskSync::Join(b.fd, -1);
    ASSERT_TRUE(bad && good);
    bad->wrote(a.write(100), 0);
    good->wrote(b.write(100), 0);
    {
        std::lock_guard<std::mutex> g(fs.lock);
        fs.failingFiles.insert(int(a.ino));   // the file that carries the call
    }
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(bad->durable().part, 0u);
    EXPECT_EQ(good->durable().part, 100u);
    EXPECT_EQ(fs.fdatasyncCalls.load(), 3) << "the one call, then each member's file";
}

// A folder removed after it was asked for is tried once, its failure told to
// the member that asked, and it is not tried (nor logged) again.
TEST(MP4DiskSync, AFolderThatIsGoneIsToldOnceAndNotTriedAgain) {
    struct CountingOpens : SyncCountingFs {
        std::string watched;
        std::atomic<int> opens{0};
        int open(const char *path, int flags, mode_t mode) override {
            if (watched == path) ++opens;
            return MP4FileSystem::open(path, flags, mode);
        }
    };
    wqtest::TempDir dir;
    CountingOpens fs;
    fs.fsType = kVfat;   // file by file
    const std::string folder = dir.path + "/rec";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    fs.watched = folder;
    Installed installed(&fs);
    OpenFile part(dir.path + "/a.part");
    auto member = MP4DiskSync::Join(part.fd, -1);
    ASSERT_TRUE(member);
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    testing::internal::CaptureStderr();
    member->askFolder(folder);
    uint64_t written = 0;
    for (int i = 0; i < 5; ++i) {
        written += part.write(10);
        member->wrote(written, 0);
        ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
        ASSERT_EQ(member->durable().part, written);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs.opens.load(), 1) << "tried once";
    size_t lines = 0;
    for (size_t at = log.find(folder); at != std::string::npos; at = log.find(folder, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("is gone"), std::string::npos) << log;
    EXPECT_EQ(fs.folderSyncsDone.load(), 0);
    // Made again and asked for anew, it is synced again.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    member->askFolder(folder);
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    EXPECT_EQ(fs.opens.load(), 2);
    EXPECT_EQ(fs.folderSyncsDone.load(), 1);
}

// The message that the one call failed and the rounds go file by file is
// told once, and only for a failure of that call: a folder that is gone
// before it could carry the call, when no member holds a file, uses none of
// it, so a later real failure is still told.
TEST(MP4DiskSync, OnlyAFailureOfTheOneCallUsesUpItsMessage) {
    wqtest::TempDir dir, fixtures;
    FuseMountFs fs;
    OpenFile a(dir.path + "/a.part"), b(dir.path + "/b.part");
    MountNtfs(fs, fixtures.path, a.fd);
    Installed installed(&fs);
    const std::string gone = dir.path + "/gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    ASSERT_TRUE(MP4DiskSync::WayOf(a.fd) == MP4DiskSync::Way::OneCall);
    testing::internal::CaptureStderr();
    auto finished = MP4DiskSync::Join(a.fd, -1);
    ASSERT_TRUE(finished);
    finished->wrote(a.write(100), 0);
    // A finish let its files go; the folder it asked for goes with them.
    finished->releaseFiles();
    finished->askFolder(gone);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    // Then a recording whose file carries the call, and the call fails.
    auto recording = MP4DiskSync::Join(b.fd, -1);
    ASSERT_TRUE(recording);
    recording->wrote(b.write(100), 0);
    {
        std::lock_guard<std::mutex> g(fs.lock);
        fs.failingFiles.insert(int(b.ino));
    }
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    ASSERT_TRUE(MP4DiskSync::SyncAllNow(20000));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(recording->durable().part, 0u);
    const std::string told = "the one fdatasync on the record disk";
    const size_t at = log.find(told);
    ASSERT_NE(at, std::string::npos) << "the call's failure was told:\n" << log;
    EXPECT_EQ(log.find(told, at + 1), std::string::npos) << "once:\n" << log;
    const size_t end = log.find('\n', at);
    EXPECT_NE(log.substr(at, end - at).find(std::strerror(EIO)), std::string::npos) << log;
    EXPECT_NE(log.find("record folder " + gone + " is gone"), std::string::npos) << log;
    finished.reset();
    recording.reset();
}
