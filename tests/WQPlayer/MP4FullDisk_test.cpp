// A full disk never leaves a file under a final name that a player cannot
// read: every ".mp4" the recorder names passes ffprobe (the empty recording
// included), a file whose index, size field or last buffered write cannot
// be written whole keeps its ".part" name (with its journal, for the next
// start, when it holds frames; removed when it holds none), and the failure
// is told in one line, not one per retry. Through the file layer's seam,
// and on a real small tmpfs where the test may mount one.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "FileLayer.h"
#include "CifWriterSettings.h"
#include "H264Clip.h"
#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "MP4RecordWriter.h"
#include "MP4Recovery.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

bool EndsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ffprobe's verdict on a file: "" when it reads it without a word, else
// what it said.
std::string ProbeErrors(const std::string &file) {
    int status = -1;
    std::string out = wqtest::RunCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file +
                                             "' 2>&1",
                                         &status);
    if (status != 0 || out.find("h264") == std::string::npos) return out.empty() ? "failed" : out;
    return std::string();
}

// Frames ffprobe counts in a file.
long ProbeFrames(const std::string &file) {
    const std::string out = wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                               "stream=nb_read_frames -of default=nw=1:nk=1 '" + file + "'");
    return std::strtol(out.c_str(), nullptr, 10);
}

// Lines of `text` that hold `needle`.
int LinesWith(const std::string &text, const std::string &needle) {
    int n = 0;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        if (text.substr(from, end - from).find(needle) != std::string::npos) ++n;
        from = end + 1;
    }
    return n;
}

// A disk that fills: once `full`, writes (all, or only those larger than
// `largerThan`) take `shortBy` fewer bytes than asked, then none (ENOSPC);
// the size field's pwrite fails when `failPwrite`.
struct FillingDisk : MP4FileSystem {
    std::atomic<bool> full{false};
    size_t largerThan = 0;
    bool shortFirst = false;
    bool failPwrite = false;
    bool failWrites = true;
    std::atomic<bool> tookShort{false};

    ssize_t write(int fd, const void *data, size_t n) override {
        if (full && failWrites && n > largerThan) {
            if (shortFirst && n > 1 && !tookShort.exchange(true)) return MP4FileSystem::write(fd, data, n / 2);
            errno = ENOSPC;
            return -1;
        }
        return MP4FileSystem::write(fd, data, n);
    }
    ssize_t pwrite(int fd, const void *data, size_t n, off_t at) override {
        if (full && failPwrite) {
            errno = ENOSPC;
            return -1;
        }
        return MP4FileSystem::pwrite(fd, data, n, at);
    }
};

}  // namespace

// Not a single frame, on a working disk: the empty but complete file is
// one ffprobe accepts.
TEST(FullDisk, AnEmptyRecordingIsAFileFfprobeAccepts) {
    wqtest::TempDir dir;
    MP4Maker maker;
    maker.initMP4(25, 352, 288);
    maker.setRecordTarget(dir.path, "0");
    const std::string path = maker.writeMP4ToPath(dir.path, "0");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(ProbeErrors(path), "") << path;
}

// The disk fills at the finish or before the first frame: no final name
// on a file that is not whole, what holds frames is kept for the next
// start (which makes a readable file of it), what holds none goes, and the
// failure is one line.
TEST(FullDisk, AFinishThatCannotBeWrittenWholeLeavesNoFinalNameAndIsToldOnce) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    struct Case {
        const char *name;
        int framesBefore;     // frames written before the disk fills
        int framesAfter;      // frames given once it is full
        size_t largerThan;    // only writes larger than this fail
        bool shortFirst, failPwrite, failWrites;
        bool keepsFrames;     // a ".part" with frames is left, else nothing
    } cases[] = {
        {"the index cannot be written", 30, 0, 0, false, false, true, true},
        {"the index is written short", 30, 0, 0, true, false, true, true},
        {"the media size cannot be written", 30, 0, 0, false, true, false, true},
        {"the first frame cannot be written", 0, 5, 1000, false, false, true, false},
        {"the empty file's head cannot be written", 0, 0, 0, false, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wqtest::TempDir dir;
        FillingDisk disk;
        disk.largerThan = c.largerThan;
        disk.shortFirst = c.shortFirst;
        disk.failPwrite = c.failPwrite;
        disk.failWrites = c.failWrites;
        MP4SetFileSystem(&disk);
        std::string path;
        testing::internal::CaptureStderr();
        {
            MP4Maker maker;
            maker.initMP4(25, 352, 288);
            maker.setRecordTarget(dir.path, "0");
            int i = 0;
            for (; i < c.framesBefore; ++i)
                ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(clip[i].bytes.data()),
                                             int(clip[i].bytes.size()), i * 40),
                          1);
            disk.full = true;
            for (int end = i + c.framesAfter; i < end; ++i)
                maker.addH264Frame(reinterpret_cast<const char *>(clip[i].bytes.data()), int(clip[i].bytes.size()),
                                   i * 40);
            path = maker.writeMP4ToPath(dir.path, "0");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        wqtest::RestoreRealFileSystem();

        EXPECT_EQ(path, "");
        const std::vector<std::string> names = wqtest::ListFolder(dir.path);
        for (const std::string &name : names) EXPECT_FALSE(EndsWith(name, ".mp4")) << "final name: " << name;
        bool part = false;
        for (const std::string &name : names) part = part || EndsWith(name, ".mp4.part");
        EXPECT_EQ(part, c.keepsFrames) << ::testing::PrintToString(names);
        if (!c.keepsFrames) EXPECT_TRUE(names.empty()) << ::testing::PrintToString(names);
        EXPECT_EQ(LinesWith(err, "No space left on device"), 1) << err;

        // The next start makes a readable file of what the disk holds.
        if (c.keepsFrames) {
            const std::vector<std::string> recovered = RecoverRecordings(dir.path);
            ASSERT_EQ(recovered.size(), 1u);
            EXPECT_EQ(ProbeErrors(recovered[0]), "");
            EXPECT_GT(ProbeFrames(recovered[0]), 0);
        }
    }
}

// A real file system with little room left: however little, whatever the
// recorder names is a file ffprobe reads, and nothing without a frame is
// left behind. Needs the right to mount a tmpfs (root in CI).
TEST(FullDisk, ASmallRealFileSystemNeverGetsAnUnreadableFile) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir mountPoint;
    if (::mount("tmpfs", mountPoint.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // Unmounted however the test ends, before its folder is removed.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint.path};
    for (const size_t left : {size_t(0), size_t(4096), size_t(8192), size_t(20000), size_t(40000)}) {
        SCOPED_TRACE(std::to_string(left) + " bytes left");
        const std::string fill = mountPoint.path + "/fill";
        const std::string folder = mountPoint.path + "/rec";
        ::unlink(fill.c_str());
        wqtest::RunCommand("rm -rf '" + folder + "'");
        struct statvfs fs;
        ASSERT_EQ(::statvfs(mountPoint.path.c_str(), &fs), 0);
        const size_t avail = size_t(fs.f_bavail) * fs.f_frsize;
        if (avail > left) {
            std::FILE *f = std::fopen(fill.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            const std::vector<char> zeros(avail - left, 0);
            std::fwrite(zeros.data(), 1, zeros.size(), f);
            std::fclose(f);
        }
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        for (int click = 0; click < 3; ++click) {
            const MP4RecordWriter::Settings s = wqtest::CifWriterSettings(folder);
            {
                MP4RecordWriter writer(s);
                for (size_t i = 0; i < 50; ++i) writer.addFrame(clip[i].bytes.data(), clip[i].bytes.size(), int64_t(i) * 40);
                writer.stop(folder, "0");
            }
            ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
        }
        MP4RecordWriter::TakeUnheardFailures();
        for (const std::string &name : wqtest::ListFolder(folder)) {
            const std::string path = folder + "/" + name;
            if (EndsWith(name, ".mp4")) {
                EXPECT_EQ(ProbeErrors(path), "") << name;
                EXPECT_GT(ProbeFrames(path), 0) << name;
            } else {
                // A ".part" left for the next start holds more than its head.
                EXPECT_GT(wqtest::ReadFileBytes(path).size(), size_t(MP4Chunk::kHeadSize)) << name;
            }
        }
    }
}
