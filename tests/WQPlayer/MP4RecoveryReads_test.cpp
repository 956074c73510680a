// What the recovery does when a read lets it down, and when a cut leaves a
// ".part" with a finished name besides it.
//
// A read that fails (EIO from a flaky USB disk, once) says nothing about the
// bytes it did not read: taken for the end of the log, for the end of the
// media or for a frame whose bytes are not the ones written, it would finish
// the file short, and with the ".part" and its log gone the rest could never
// be taken back. Such a recovery leaves both files exactly as they were, and
// the next start, whose reads work, gives the file a recovery without the
// failure gives, byte for byte. A read the file's end cuts short is no error.
//
// A ".part" linked to a finished name is only left under that name when its
// index is whole; one a finish never indexed is recovered as any ".part".
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FileLayer.h"
#include "H264Clip.h"
#include "MP4Chunk.h"
#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "RecordedSamples.h"
#include "RecordingLeftover.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFrames = 100;

// The frames a player's demuxer reads from a file, in-process; -1 when it
// cannot open it (no index, say).
long FramesRead(const std::string &file) {
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext *ctx = nullptr;
    if (avformat_open_input(&ctx, file.c_str(), nullptr, nullptr) != 0) return -1;
    long frames = -1;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket *pkt = av_packet_alloc();
        if (video >= 0 && pkt) {
            frames = 0;
            while (av_read_frame(ctx, pkt) >= 0) {
                if (pkt->stream_index == video) ++frames;
                av_packet_unref(pkt);
            }
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return frames;
}

bool SameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A disk on which one file's reads go wrong: every read of it takes at most
// `shortReads` bytes (0: as many as asked), and the first read that takes in
// its byte at `failAt` fails, once, with `error`. Reads of other files, and
// every other call, are the system's.
class FailingReads : public MP4FileSystem {
public:
    FailingReads(const std::string &path, uint64_t failAt, size_t shortReads = 0, int error = EIO)
        : m_failAt(failAt), m_shortReads(shortReads), m_error(error) {
        m_known = ::stat(path.c_str(), &m_file) == 0;
    }
    bool failed() const {
        std::lock_guard<std::mutex> g(m_lock);
        return m_failed;
    }

    int open(const char *path, int flags, mode_t mode) override {
        const int fd = MP4FileSystem::open(path, flags, mode);
        struct stat st;
        if (fd >= 0 && m_known && ::fstat(fd, &st) == 0 && SameFile(st, m_file)) {
            std::lock_guard<std::mutex> g(m_lock);
            m_fds.insert(fd);
        }
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_fds.erase(fd);
        }
        return MP4FileSystem::close(fd);
    }
    ssize_t pread(int fd, void *out, size_t n, off_t offset) override {
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (m_fds.count(fd)) {
                if (m_shortReads) n = std::min(n, m_shortReads);
                if (!m_failed && n > 0 && uint64_t(offset) <= m_failAt && m_failAt - uint64_t(offset) < n) {
                    m_failed = true;
                    errno = m_error;
                    return -1;
                }
            }
        }
        return MP4FileSystem::pread(fd, out, n, offset);
    }

private:
    struct stat m_file {};
    bool m_known = false;
    uint64_t m_failAt;
    size_t m_shortReads;
    int m_error;
    mutable std::mutex m_lock;
    std::set<int> m_fds;
    bool m_failed = false;
};

// Where the log names frame `frame`: the offset of its sample record.
uint64_t SampleRecordAt(const Bytes &log, int frame) {
    int samples = 0;
    for (size_t p = 0; p + 8 <= log.size();) {
        const size_t len = size_t(log[p + 2]) | size_t(log[p + 3]) << 8;
        if (log[p] == 2 && samples++ == frame) return p;
        p += 8 + len;
    }
    ADD_FAILURE() << "the log names no frame " << frame;
    return 0;
}

std::string NameIn(const std::string &path) { return path.substr(path.rfind('/') + 1); }

struct Copy {
    std::string part, journal;
};

// The leftover's files put in `folder` under their names.
Copy CopyLeftover(const wqtest::RecordingLeftover &l, const std::string &folder, bool withLog) {
    Copy c{folder + "/" + NameIn(l.part), folder + "/" + NameIn(l.journal)};
    EXPECT_TRUE(wqtest::WriteFileBytes(c.part, l.media));
    if (withLog) {
        EXPECT_TRUE(wqtest::WriteFileBytes(c.journal, l.journalBytes));
    }
    return c;
}

}  // namespace

// One read failing once while the recovery reads a ".part" or its log (the
// check of a logged frame's length prefixes and checksum, the walk of the
// frames past the log, the log's own records): nothing is finished, both files stay as they were, and the next
// start gives every frame, the very file a recovery without the failure
// gives. Reads the file's end cuts short are no failure.
TEST(MP4RecoveryReads, AFailedReadLeavesTheFilesForTheNextStart) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    enum class In { Part, Log };
    struct Case {
        const char *what;
        bool withLog;      // false: the ".part" alone, walked from its head
        In in;             // which file's read fails
        int frame;         // the read that takes in this frame's first byte (its record's, in the log)
        size_t shortReads; // every read of that file takes at most this many bytes (0: all it asks)
        int error;
    };
    const Case cases[] = {
        {"the check of a logged frame's bytes, frame 20", true, In::Part, 20, 0, EIO},
        {"the check of a logged frame's bytes, frame 50", true, In::Part, 50, 0, EIO},
        {"the check of a logged frame's bytes, frame 90", true, In::Part, 90, 0, EIO},
        {"the check of a logged frame's bytes in short reads, frame 50", true, In::Part, 50, 1000, EIO},
        {"the log's header read", true, In::Log, 0, 0, EIO},
        {"the log read in short reads, frame 50's record", true, In::Log, 50, 100, EIO},
        {"the log's last read (the one its end cuts short), in short reads", true, In::Log, kFrames, 100, EIO},
        {"the walk of a .part without a log, frame 50", false, In::Part, 50, 0, EIO},
        {"the walk of a .part without a log, frame 90, ESTALE", false, In::Part, 90, 0, ESTALE},
    };
    wqtest::TempDir ref, leftover;
    const wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, leftover.path, ref.path, kFrames);
    ASSERT_FALSE(HasFailure());
    // What a recovery whose reads all work gives, with the log and without.
    Bytes clean[2];
    for (const bool withLog : {false, true}) {
        wqtest::TempDir dir;
        CopyLeftover(l, dir.path, withLog);
        const std::vector<std::string> got = RecoverRecordings(dir.path);
        ASSERT_EQ(got.size(), 1u);
        clean[withLog] = wqtest::ReadFileBytes(got[0]);
        EXPECT_EQ(FramesRead(got[0]), withLog ? kFrames : kFrames - 1) << "the walk gives up the last frame";
    }
    EXPECT_TRUE(clean[true] == l.reference) << "with its log, the file a stop writes";

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wqtest::TempDir dir;
        const Copy files = CopyLeftover(l, dir.path, c.withLog);
        const uint64_t at = c.in == In::Log ? (c.frame < kFrames ? SampleRecordAt(l.journalBytes, c.frame)
                                                                  : l.journalBytes.size())
                                            : uint64_t(MP4Chunk::kHeadSize) +
                                                  wqtest::LengthPrefixed(clip, 0, c.frame).size();
        FailingReads fs(c.in == In::Log ? files.journal : files.part, at, c.shortReads, c.error);
        testing::internal::CaptureStderr();
        MP4SetFileSystem(&fs);
        const std::vector<std::string> first = RecoverRecordings(dir.path);
        wqtest::RestoreRealFileSystem();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(fs.failed()) << "the read was made";
        EXPECT_TRUE(first.empty()) << "finished with " << FramesRead(first.at(0)) << " frames";
        std::vector<std::string> asLeft{NameIn(files.part)};
        if (c.withLog) asLeft.push_back(NameIn(files.journal));
        EXPECT_EQ(wqtest::ListFolder(dir.path), asLeft);
        EXPECT_TRUE(wqtest::ReadFileBytes(files.part) == l.media) << "the .part as it was";
        if (c.withLog) {
            EXPECT_TRUE(wqtest::ReadFileBytes(files.journal) == l.journalBytes) << "its log as it was";
        }
        const std::string error = std::strerror(c.error);
        EXPECT_NE(log.find(NameIn(files.part)), std::string::npos) << log;
        EXPECT_NE(log.find(error), std::string::npos) << "the log names the error: " << log;

        // The next start, its reads working.
        const std::vector<std::string> second = RecoverRecordings(dir.path);
        if (second.size() != 1u) {
            ADD_FAILURE() << "the next start recovered " << second.size() << " files";
            continue;
        }
        EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{NameIn(second[0])});
        EXPECT_TRUE(wqtest::ReadFileBytes(second[0]) == clean[c.withLog]) << "the file a clean recovery gives";
        EXPECT_EQ(FramesRead(second[0]), c.withLog ? kFrames : kFrames - 1);
    }
}

// Reads the file's end cuts short, or that take fewer bytes than asked, are
// no failure: the recovery reads on and gives the clean file at once.
TEST(MP4RecoveryReads, ShortReadsAreNoFailure) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir ref, leftover;
    const wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, leftover.path, ref.path, kFrames);
    ASSERT_FALSE(HasFailure());
    for (const bool inLog : {false, true}) {
        SCOPED_TRACE(inLog ? "the log's reads" : "the .part's reads");
        wqtest::TempDir dir;
        const Copy files = CopyLeftover(l, dir.path, true);
        // Never met: no read fails.
        FailingReads fs(inLog ? files.journal : files.part, UINT64_MAX, 7);
        MP4SetFileSystem(&fs);
        const std::vector<std::string> got = RecoverRecordings(dir.path);
        wqtest::RestoreRealFileSystem();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(wqtest::ReadFileBytes(got[0]) == l.reference);
        EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{NameIn(got[0])});
    }
}

// A ".part" that has a finished name besides it, as a cut between a finish's
// link and the removal of the ".part" name leaves it, keeps that name only
// when the file's index is whole (the head's media box ends where an index
// does, and nothing is written past it). Else it is recovered as any
// ".part" with its log, and ends under one finished name: no ".part", log
// or second name is left, and the file is the one a stop writes. A read
// that fails while the index is checked leaves every name as it was.
TEST(MP4RecoveryReads, ALinkedPartIsKeptAsFinishedOnlyWithAWholeIndex) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string final = "01-20260314-101500.mp4";
    const std::string hidden = ".fuse_hidden0000001200000001";
    struct Case {
        const char *what;
        // The ".part" as the cut left it, from the leftover.
        std::function<Bytes(const wqtest::RecordingLeftover &)> media;
        bool hiddenName;    // a third name, hidden
        bool failedRead;    // the check's first read (the head) fails once: a first start settles nothing
        size_t recovered;   // files the (next) start returns
    };
    const Case cases[] = {
        {"an unfinished .part linked to its finished name",
         [](const wqtest::RecordingLeftover &l) { return l.media; }, false, false, 1},
        {"an unfinished .part linked to its finished name and a hidden one",
         [](const wqtest::RecordingLeftover &l) { return l.media; }, true, false, 1},
        {"a .part whose finish wrote its index but not its head",
         [](const wqtest::RecordingLeftover &l) {
             Bytes b = l.media;
             b.insert(b.end(), l.reference.begin() + long(wqtest::MediaBoxEnd(l.reference)), l.reference.end());
             return b;
         },
         false, false, 1},
        {"a .part whose index is cut short",
         [](const wqtest::RecordingLeftover &l) {
             Bytes b = l.reference;
             b.resize(b.size() - 100);
             return b;
         },
         false, false, 1},
        {"a finished .part linked to its finished name",
         [](const wqtest::RecordingLeftover &l) { return l.reference; }, false, false, 0},
        {"a finished .part linked to its finished name and a hidden one",
         [](const wqtest::RecordingLeftover &l) { return l.reference; }, true, false, 0},
        {"an unfinished .part linked to its finished name, the check's read failing",
         [](const wqtest::RecordingLeftover &l) { return l.media; }, false, true, 1},
        {"a finished .part linked to its finished name, the check's read failing",
         [](const wqtest::RecordingLeftover &l) { return l.reference; }, false, true, 0},
    };
    wqtest::TempDir ref, leftover;
    const wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, leftover.path, ref.path, kFrames);
    ASSERT_FALSE(HasFailure());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        wqtest::TempDir dir;
        const Copy files = CopyLeftover(l, dir.path, true);
        ASSERT_TRUE(wqtest::WriteFileBytes(files.part, c.media(l)));
        ASSERT_EQ(::link(files.part.c_str(), (dir.path + "/" + final).c_str()), 0);
        if (c.hiddenName) {
            ASSERT_EQ(::link(files.part.c_str(), (dir.path + "/" + hidden).c_str()), 0);
        }
        if (c.failedRead) {
            const std::vector<std::string> before = wqtest::ListFolder(dir.path);
            FailingReads fs(files.part, uint64_t(MP4Chunk::kMdatSizeOffset));
            MP4SetFileSystem(&fs);
            const std::vector<std::string> first = RecoverRecordings(dir.path);
            wqtest::RestoreRealFileSystem();
            ASSERT_TRUE(fs.failed()) << "the read was made";
            EXPECT_TRUE(first.empty());
            EXPECT_EQ(wqtest::ListFolder(dir.path), before) << "every name as it was";
            EXPECT_TRUE(wqtest::ReadFileBytes(files.part) == c.media(l));
            EXPECT_TRUE(wqtest::ReadFileBytes(files.journal) == l.journalBytes);
        }
        const std::vector<std::string> got = RecoverRecordings(dir.path);
        EXPECT_EQ(got.size(), c.recovered);
        EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{final}) << "one name, nothing else";
        struct stat st;
        ASSERT_EQ(::stat((dir.path + "/" + final).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_TRUE(wqtest::ReadFileBytes(dir.path + "/" + final) == l.reference) << "the file a stop writes";
        EXPECT_EQ(FramesRead(dir.path + "/" + final), kFrames);
    }
}

// The same seen by an outside reader: the unfinished ".part" linked to its
// finished name ends as a file ffprobe reads whole.
TEST(MP4RecoveryReads, ALinkedUnfinishedPartEndsAsAFileFfprobeReads) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir ref, dir;
    const wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, dir.path, ref.path, kFrames);
    ASSERT_FALSE(HasFailure());
    const std::string final = dir.path + "/01-20260314-101500.mp4";
    ASSERT_EQ(::link(l.part.c_str(), final.c_str()), 0);
    RecoverRecordings(dir.path);
    EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{NameIn(final)});
    int status = -1;
    const std::string out = wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                               "stream=nb_read_frames -of default=nw=1:nk=1 '" + final + "' 2>&1",
                                               &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, std::to_string(kFrames) + "\n");
}
