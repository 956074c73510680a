// The file layer's own helpers: the folder maker (missing parents made, what
// exists kept, a file in the way a failure, never replaced), the whole-write
// loop and the folder listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "TestFiles.h"

namespace {

bool IsFolder(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(MakeFolders, MakesMissingParentsAndRefusesWhatIsInTheWay) {
    wqtest::TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    FILE *f = std::fopen((dir.path + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("kept", f);
    std::fclose(f);
    const struct {
        std::string path;
        bool made;
    } cases[] = {
        {dir.path, true},                       // exists already
        {dir.path + "/a/b/c", true},            // three levels at once
        {dir.path + "/a/b/c", true},            // again: nothing to do
        {dir.path + "/d/e/", true},             // a trailing slash
        {dir.path + "//f//g", true},            // doubled slashes
        {dir.path + "/file", false},            // a file is in the way ...
        {dir.path + "/file/sub", false},        // ... also of a folder below it
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MakeFolders(c.path), c.made) << c.path;
        if (c.made) {
            EXPECT_TRUE(IsFolder(c.path)) << c.path;
        }
    }
    EXPECT_EQ(wqtest::ListFolder(dir.path + "/file").size(), 0u);
    struct stat st;
    ASSERT_EQ(::stat((dir.path + "/file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 4);
}

namespace {

// One scripted answer per write call; past the script every call writes all.
enum class Step { All, Interrupt, Short, Zero, Fail };

class ScriptedWrites : public MP4FileSystem {
public:
    explicit ScriptedWrites(std::vector<Step> script) : m_script(std::move(script)) {}
    ssize_t write(int fd, const void *data, size_t n) override {
        return answer(n, [&](size_t k) { return MP4FileSystem::write(fd, data, k); });
    }
    ssize_t pwrite(int fd, const void *data, size_t n, off_t at) override {
        return answer(n, [&](size_t k) { return MP4FileSystem::pwrite(fd, data, k, at); });
    }
    int calls = 0;

private:
    template <class F> ssize_t answer(size_t n, F real) {
        const Step step = size_t(calls) < m_script.size() ? m_script[size_t(calls)] : Step::All;
        ++calls;
        switch (step) {
        case Step::Interrupt: errno = EINTR; return -1;
        case Step::Short: return real(n > 3 ? 3 : n);
        case Step::Zero: return 0;
        case Step::Fail: errno = EIO; return -1;
        case Step::All: break;
        }
        return real(n);
    }
    std::vector<Step> m_script;
};

struct FileSystemInUse {
    explicit FileSystemInUse(MP4FileSystem *fs) { MP4SetFileSystem(fs); }
    ~FileSystemInUse() { MP4SetFileSystem(nullptr); }
};

std::string ReadWhole(const std::string &path) {
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

}  // namespace

// Both whole writes (at the position and at an offset) go on through
// interruptions and short writes, and tell exactly how much reached the file
// when they stop: a write that takes nothing is a full disk.
TEST(WholeWrites, GoOnAfterInterruptsAndShortWritesAndTellWhatReachedTheFile) {
    const std::string payload = "0123456789";
    const struct {
        const char *what;
        std::vector<Step> script;
        bool ok;
        size_t written;
        int err;
    } cases[] = {
        {"at once", {}, true, 10, 0},
        {"interrupted first", {Step::Interrupt, Step::Interrupt}, true, 10, 0},
        {"short writes", {Step::Short, Step::Short, Step::Short}, true, 10, 0},
        {"short, interrupted, short", {Step::Short, Step::Interrupt, Step::Short}, true, 10, 0},
        {"nothing taken", {Step::Zero}, false, 0, ENOSPC},
        {"short then nothing", {Step::Short, Step::Zero}, false, 3, ENOSPC},
        {"short then an error", {Step::Short, Step::Short, Step::Fail}, false, 6, EIO},
        {"an error at once", {Step::Fail}, false, 0, EIO},
    };
    for (const bool atOffset : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (atOffset ? " (at an offset)" : ""));
            wqtest::TempDir dir;
            const std::string path = dir.path + "/f";
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            // Something already in the file: an offset write lands after it
            // and leaves the file position alone.
            ASSERT_EQ(::write(fd, "ab", 2), 2);
            ScriptedWrites fs(c.script);
            size_t written = 99;
            bool ok;
            {
                FileSystemInUse use(&fs);
                errno = 0;
                ok = atOffset ? PwriteAll(fd, 2, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(),
                                          &written)
                              : WriteAll(fd, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), &written);
                if (!ok) {
                    EXPECT_EQ(errno, c.err);
                }
            }
            EXPECT_EQ(ok, c.ok);
            EXPECT_EQ(written, c.written);
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), off_t(atOffset ? 2 : 2 + c.written));
            ::close(fd);
            EXPECT_EQ(ReadWhole(path), "ab" + payload.substr(0, c.written));
        }
    }
}

namespace {

// Removes the parent of `victim` right before the first mkdir of `victim`,
// as another program clearing the folder would.
class ParentRemovedOnce : public MP4FileSystem {
public:
    ParentRemovedOnce(std::string victim, std::string parent) : m_victim(std::move(victim)), m_parent(std::move(parent)) {}
    int mkdir(const char *path, mode_t mode) override {
        if (!m_done && m_victim == path) {
            m_done = true;
            ::rmdir(m_parent.c_str());
        }
        return MP4FileSystem::mkdir(path, mode);
    }

private:
    std::string m_victim, m_parent;
    bool m_done = false;
};

// Fails the listing of one folder as a broken disk would.
class UnreadableFolder : public MP4FileSystem {
public:
    explicit UnreadableFolder(std::string folder) : m_folder(std::move(folder)) {}
    int listFolder(const char *path, std::vector<std::string> *names) override {
        if (m_folder == path) {
            errno = EIO;
            return -1;
        }
        return MP4FileSystem::listFolder(path, names);
    }

private:
    std::string m_folder;
};

}  // namespace

TEST(MakeFolders, MakesAParentRemovedMidWayAgainAndFollowsALinkToAFolder) {
    wqtest::TempDir dir;
    const std::string target = dir.path + "/a/b/c";
    ParentRemovedOnce fs(dir.path + "/a/b", dir.path + "/a");
    {
        FileSystemInUse use(&fs);
        EXPECT_TRUE(MakeFolders(target));
    }
    EXPECT_TRUE(IsFolder(target));
    ASSERT_EQ(::symlink((dir.path + "/a").c_str(), (dir.path + "/link").c_str()), 0);
    EXPECT_TRUE(MakeFolders(dir.path + "/link"));
    EXPECT_TRUE(MakeFolders(dir.path + "/link/b/d"));
    EXPECT_TRUE(IsFolder(dir.path + "/a/b/d"));
}

TEST(ListFolder, TellsTheNamesWithoutDotsAndAFailureFromAnEmptyFolder) {
    wqtest::TempDir dir;
    ASSERT_TRUE(MakeFolders(dir.path + "/empty"));
    ASSERT_TRUE(MakeFolders(dir.path + "/full/sub"));
    std::FILE *f = std::fopen((dir.path + "/full/x").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(MP4Fs().listFolder((dir.path + "/empty").c_str(), &names), 0);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(MP4Fs().listFolder((dir.path + "/full").c_str(), &names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "x"}));
    errno = 0;
    EXPECT_EQ(MP4Fs().listFolder((dir.path + "/none").c_str(), &names), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A folder that cannot be listed is passed over: the scan of the record
// folder goes on with the others.
TEST(ListFolder, AnUnreadableFolderDoesNotStopTheRecoveryScan) {
    wqtest::TempDir dir;
    ASSERT_TRUE(MakeFolders(dir.path + "/a"));
    ASSERT_TRUE(MakeFolders(dir.path + "/b"));
    // What a start killed before naming its file leaves: removed by the scan.
    const std::string leftover = dir.path + "/b/rec-20240101-000000-c0-ABCDEF.mp4.part.new";
    std::FILE *f = std::fopen(leftover.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    UnreadableFolder fs(dir.path + "/a");
    {
        FileSystemInUse use(&fs);
        RecoverRecordings(dir.path);
    }
    EXPECT_EQ(::access(leftover.c_str(), F_OK), -1);
    EXPECT_TRUE(IsFolder(dir.path + "/a"));
}
