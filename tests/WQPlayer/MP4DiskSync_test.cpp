// One sync for every recording on a file system: one syncfs serves all its
// members; where syncfs fails, each member's files are synced one by one and
// a member is told only what truly became durable; a folder whose sync failed
// is tried again at the next sync and counts only once it succeeds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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

// Counts the syncs and fails the ones a case asks for.
class SyncCountingFs : public MP4FileSystem {
public:
    std::atomic<int> syncfsCalls{0}, fdatasyncCalls{0}, fsyncCalls{0};
    std::atomic<int> syncfsError{0};          // errno syncfs fails with (0: it works)
    std::atomic<int> folderFailures{0};       // folder fsyncs still to fail
    std::mutex lock;
    std::set<int> failingFiles;               // inodes whose fdatasync fails

    int syncfs(int fd) override {
        ++syncfsCalls;
        if (syncfsError) {
            errno = syncfsError;
            return -1;
        }
        return MP4FileSystem::syncfs(fd);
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
    int fsync(int fd) override {
        ++fsyncCalls;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && folderFailures > 0) {
            --folderFailures;
            errno = EIO;
            return -1;
        }
        return MP4FileSystem::fsync(fd);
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
            const uint64_t ticket = first->nextSync(true);
            EXPECT_EQ(first->waitDurable(ticket, 1000, 40), c.firstDurable);
            EXPECT_EQ(second->waitDurable(ticket, 2000, 80), c.secondDurable);
            const MP4DiskSync::Marks m1 = first->durable(), m2 = second->durable();
            EXPECT_EQ(m1.part, c.firstDurable ? 1000u : 0u);
            EXPECT_EQ(m1.log, c.firstDurable ? 40u : 0u);
            EXPECT_EQ(m2.part, c.secondDurable ? 2000u : 0u);
            EXPECT_EQ(m1.round, c.firstDurable ? ticket : 0u);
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
    const uint64_t first = goodMember->nextSync(true);
    EXPECT_FALSE(badMember->waitDurable(first, 100, 0));
    EXPECT_TRUE(goodMember->waitDurable(first, 100, 0));
    {
        std::lock_guard<std::mutex> g(fs.lock);
        fs.failingFiles.clear();   // the disk answers again
    }
    fs.syncfsError = 0;
    badMember->wrote(100 + bad.write(100), 0);
    const uint64_t second = badMember->nextSync(true);
    EXPECT_FALSE(badMember->waitDurable(second, 200, 0)) << "nothing proven after a lost write";
    EXPECT_EQ(badMember->durable().part, 0u);
    EXPECT_TRUE(goodMember->waitDurable(second, 100, 0));
}

// Bytes written after a sync began are not claimed by it: the marks say what
// was durable as of when that sync began.
TEST(MP4DiskSync, MarksAreThoseOfWhenTheSyncBegan) {
    wqtest::TempDir dir;
    SyncCountingFs fs;
    Installed installed(&fs);
    OpenFile part(dir.path + "/a.part"), log(dir.path + "/a.idx");
    auto member = MP4DiskSync::Join(part.fd, log.fd);
    ASSERT_TRUE(member);
    member->wrote(part.write(500), log.write(30));
    const uint64_t first = member->nextSync(true);
    ASSERT_TRUE(member->waitDurable(first, 500, 30));
    member->wrote(500 + part.write(700), 30 + log.write(30));
    EXPECT_EQ(member->durable().part, 500u) << "nothing claimed before a sync covers it";
    const uint64_t second = member->nextSync(true);
    EXPECT_GT(second, first);
    ASSERT_TRUE(member->waitDurable(second, 1200, 60));
    EXPECT_EQ(member->durable().part, 1200u);
    EXPECT_EQ(member->durable().log, 60u);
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
    const uint64_t ticket = members.front()->nextSync(true);
    for (auto &m : members) EXPECT_TRUE(m->waitDurable(ticket, 4096, 0));
    EXPECT_EQ(fs.syncfsCalls.load(), int(ticket));
    EXPECT_EQ(fs.fdatasyncCalls.load(), 0);
    members.clear();
    EXPECT_TRUE(MP4DiskSync::WaitForAll(20000)) << "the sync thread ends with its last member";
    EXPECT_EQ(MP4DiskSync::Running(), 0);
}

// Where each folder is synced by itself, one that fails is tried again at the
// next sync, and its names count as durable only once that succeeds.
TEST(MP4DiskSync, AFailedFolderSyncIsRetriedAndCountsOnlyOnceItSucceeds) {
    wqtest::TempDir dir;
    SyncCountingFs fs;
    fs.syncfsError = ENOSYS;
    fs.folderFailures = 1;
    Installed installed(&fs);
    OpenFile part(dir.path + "/a.part");
    auto member = MP4DiskSync::Join(part.fd, -1);
    ASSERT_TRUE(member);
    const uint64_t asked = member->askFolder(dir.path);
    EXPECT_FALSE(member->waitFolder(dir.path, asked)) << "the first folder sync failed";
    EXPECT_FALSE(member->folderDurable(dir.path, asked));
    const uint64_t next = member->nextSync(true);
    ASSERT_TRUE(member->waitDurable(next, 0, 0));
    EXPECT_TRUE(member->folderDurable(dir.path, asked)) << "retried at the next sync without being asked again";
    EXPECT_EQ(fs.fsyncCalls.load(), 2);
}

namespace {

// A sync behind a busy disk: the first syncfs lasts until `waiters` members
// wait for a sync.
struct BusyFirstSync : SyncCountingFs {
    std::mutex m;
    std::condition_variable cv;
    int asked = 0, waiters = 0;
    int syncfs(int fd) override {
        if (syncfsCalls == 0) {
            std::unique_lock<std::mutex> g(m);
            cv.wait_for(g, std::chrono::seconds(20), [&] { return asked >= waiters; });
        }
        return SyncCountingFs::syncfs(fd);
    }
    void ask() {
        std::lock_guard<std::mutex> g(m);
        ++asked;
        cv.notify_all();
    }
};

}  // namespace

// Finishes that ask while a sync is under way all ride the next one: sixteen
// at once cost two syncs, not sixteen.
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
            const uint64_t ticket = members[size_t(i)]->nextSync(true);
            fs.ask();
            if (members[size_t(i)]->waitDurable(ticket, 1000, 0)) ++durable;
        });
    }
    for (auto &t : stops) t.join();
    EXPECT_EQ(durable.load(), 16);
    EXPECT_LE(fs.syncfsCalls.load(), 2) << "the one under way, then one for all";
    members.clear();
}
