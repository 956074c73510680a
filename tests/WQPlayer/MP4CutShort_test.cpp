// A recording cut short (a power cut, a kill, a full disk) keeps every whole
// frame its ".part" holds, whatever its log says. Each leftover below starts
// from a real one: a 300-frame recording's ".part" and log copied aside, the
// recording then stopped for the reference. The log is then cut, damaged or
// emptied, the ".part" torn or given garbage, the disk made to fail, and the
// recovered file's frames are compared with the reference's: the same bytes,
// the same key frames and parameter sets, the stamps' timing where the log
// had the stamps, and the recording's rate past them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "RecordedSamples.h"
#include "RecordingLeftover.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;


uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// ------------------------------------------------------------------ the log, from its layout
// Records: type, 0, payload length (16 bits LE), payload, FNV-1a (32 bits LE)
// of all before it.
struct RecordSpan {
    uint8_t type;
    size_t at, size;   // the whole record in the log
};
enum : uint8_t { kHeader = 1, kSample = 2 };

std::vector<RecordSpan> Records(const Bytes &log) {
    std::vector<RecordSpan> out;
    size_t p = 0;
    while (p + 8 <= log.size()) {
        const size_t len = size_t(log[p + 2]) | size_t(log[p + 3]) << 8;
        if (p + 8 + len > log.size()) break;
        out.push_back({log[p], p, 8 + len});
        p += 8 + len;
    }
    return out;
}

// Where the log's n-th sample record (0 = the first) begins.
size_t SampleRecordAt(const Bytes &log, int n) {
    for (const RecordSpan &r : Records(log))
        if (r.type == kSample && n-- == 0) return r.at;
    ADD_FAILURE() << "the log has no such sample record";
    return log.size();
}

// ------------------------------------------------------------------ a file's index, from its boxes
struct Index {
    uint32_t timescale = 0;
    std::vector<uint32_t> sizes, offsets, durationsMs, sync;
    Bytes stsd;   // the whole box: picture size and parameter sets
    bool ok = false;
};

// The body of the first box `tag` among the boxes tiling [begin, end).
bool FindBox(const Bytes &f, size_t begin, size_t end, const char *tag, size_t *bodyAt, size_t *bodyEnd) {
    for (size_t p = begin; p + 8 <= end;) {
        const uint32_t size = Be32(&f[p]);
        if (size < 8 || p + size > end) return false;
        if (std::memcmp(&f[p + 4], tag, 4) == 0) {
            *bodyAt = p + 8;
            *bodyEnd = p + size;
            return true;
        }
        p += size;
    }
    return false;
}

Index ReadIndex(const Bytes &f) {
    Index ix;
    size_t a = 0, b = f.size();
    for (const char *tag : {"moov", "trak", "mdia"})
        if (!FindBox(f, a, b, tag, &a, &b)) return ix;
    size_t ma, mb;
    if (!FindBox(f, a, b, "mdhd", &ma, &mb)) return ix;
    ix.timescale = Be32(&f[ma + 12]);
    for (const char *tag : {"minf", "stbl"})
        if (!FindBox(f, a, b, tag, &a, &b)) return ix;
    size_t sa, sb;
    if (!FindBox(f, a, b, "stsd", &sa, &sb)) return ix;
    ix.stsd.assign(f.begin() + long(sa - 8), f.begin() + long(sb));
    if (!FindBox(f, a, b, "stsz", &sa, &sb)) return ix;
    for (uint32_t i = 0, n = Be32(&f[sa + 8]); i < n; ++i) ix.sizes.push_back(Be32(&f[sa + 12 + 4 * i]));
    if (!FindBox(f, a, b, "stco", &sa, &sb)) return ix;
    for (uint32_t i = 0, n = Be32(&f[sa + 4]); i < n; ++i) ix.offsets.push_back(Be32(&f[sa + 8 + 4 * i]));
    if (!FindBox(f, a, b, "stts", &sa, &sb)) return ix;
    for (uint32_t i = 0, n = Be32(&f[sa + 4]); i < n; ++i) {
        const uint32_t count = Be32(&f[sa + 8 + 8 * i]), delta = Be32(&f[sa + 12 + 8 * i]);
        for (uint32_t k = 0; k < count; ++k) ix.durationsMs.push_back(uint32_t(uint64_t(delta) * 1000 / ix.timescale));
    }
    if (FindBox(f, a, b, "stss", &sa, &sb))
        for (uint32_t i = 0, n = Be32(&f[sa + 4]); i < n; ++i) ix.sync.push_back(Be32(&f[sa + 8 + 4 * i]));
    ix.ok = ix.sizes.size() == ix.offsets.size() && ix.sizes.size() == ix.durationsMs.size();
    return ix;
}

Bytes Sample(const Bytes &f, const Index &ix, size_t i) {
    return Bytes(f.begin() + long(ix.offsets[i]), f.begin() + long(ix.offsets[i] + ix.sizes[i]));
}

// ------------------------------------------------------------------ a real leftover
using Leftover = wqtest::RecordingLeftover;

constexpr int kFrames = 300;   // 12 s
constexpr uint32_t kStampGapMs = uint32_t(wqtest::kLeftoverStampGapMs);
constexpr uint32_t kRateMs = 1000 / wqtest::kLeftoverToldFps;
const char kFinalName[] = "01-20260314-101500.mp4";

Leftover MakeLeftover(const wqtest::H264Clip &clip, const std::string &folder, const std::string &refFolder,
                      int frames = kFrames) {
    return wqtest::MakeRecordingLeftover(clip, folder, refFolder, frames);
}

// The recovered file against the reference: its first `frames` frames, the
// first `stamped` of them timed by the stamps, the rest by the rate.
void ExpectFrames(const std::string &file, const Leftover &l, int frames, int stamped) {
    const Bytes got = wqtest::ReadFileBytes(file);
    const Index ix = ReadIndex(got), ref = ReadIndex(l.reference);
    ASSERT_TRUE(ix.ok && ref.ok);
    ASSERT_EQ(ix.sizes.size(), size_t(frames));
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(Sample(got, ix, size_t(i)) == Sample(l.reference, ref, size_t(i))) << "frame " << i;
        const uint32_t expected = i < stamped - 1 ? kStampGapMs : kRateMs;
        ASSERT_EQ(ix.durationsMs[size_t(i)], expected) << "frame " << i << " lasts";
    }
    std::vector<uint32_t> refSync;
    for (uint32_t s : ref.sync)
        if (s <= uint32_t(frames)) refSync.push_back(s);
    EXPECT_EQ(ix.sync, refSync) << "key frames";
    EXPECT_TRUE(ix.stsd == ref.stsd) << "picture size and parameter sets";
    // A player reads every frame and decodes it without a complaint.
    EXPECT_EQ(wqtest::RunCommand("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
}

void ExpectUntouched(const Leftover &l) {
    const std::string part = l.part.substr(l.folder.size() + 1);
    EXPECT_EQ(wqtest::ListFolder(l.folder), (std::vector<std::string>{part, part + ".idx"}));
    EXPECT_TRUE(wqtest::ReadFileBytes(l.part) == l.media) << "the .part as it was";
    EXPECT_TRUE(wqtest::ReadFileBytes(l.journal) == l.log) << "its log as it was";
}

// ------------------------------------------------------------------ a disk that fails
// A full disk: a write that would make a file longer fails, after landing
// nothing (or, `halfway`, half of what it was given); bytes a file already
// has can be written over.
struct FullDisk : MP4FileSystem {
    explicit FullDisk(bool halfway) : halfway(halfway) {}
    bool halfway;
    ssize_t land(int fd, const void *data, size_t n, off_t at) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && at + off_t(n) <= st.st_size) return ::pwrite(fd, data, n, at);
        if (halfway && n > 8) {
            const ssize_t w = ::pwrite(fd, data, n / 2, at);
            if (w > 0) return w;
        }
        errno = ENOSPC;
        return -1;
    }
    ssize_t write(int fd, const void *data, size_t n) override {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const ssize_t w = land(fd, data, n, at);
        if (w > 0) ::lseek(fd, at + w, SEEK_SET);
        return w;
    }
    ssize_t pwrite(int fd, const void *data, size_t n, off_t at) override { return land(fd, data, n, at); }
};

struct Case {
    const char *name;
    // Turns the real leftover into this one (files on disk, and l.media /
    // l.log to what they now hold); `outside` is a folder beside.
    std::function<void(Leftover &, const std::string &outside)> make;
    std::function<void(const Leftover &, const std::string &outside)> check;
};

// Rewrites the log as it now stands.
void SetLog(Leftover &l, Bytes log) {
    l.log = std::move(log);
    ASSERT_TRUE(wqtest::WriteFileBytes(l.journal, l.log));
}

void SetMedia(Leftover &l, Bytes media) {
    l.media = std::move(media);
    ASSERT_TRUE(wqtest::WriteFileBytes(l.part, l.media));
}

Bytes LogUpToSample(const Bytes &log, int n) { return Bytes(log.begin(), log.begin() + long(SampleRecordAt(log, n))); }

// The recovery keeps frames 0 .. 298: the last frame of the ".part" is given
// up, as nothing past it shows that it is whole.
auto RecoveredFrames(int stamped) {
    return [stamped](const Leftover &l, const std::string &) {
        const auto recovered = MP4Maker::recoverRecordings(l.folder);
        ASSERT_EQ(recovered, std::vector<std::string>{l.folder + "/" + kFinalName});
        EXPECT_EQ(wqtest::ListFolder(l.folder), std::vector<std::string>{kFinalName}) << "the .part and log are gone";
        ExpectFrames(recovered[0], l, kFrames - 1, stamped);
    };
}

std::vector<Case> Cases() {
    return {
        {"FirstSampleRecordDamaged",
         [](Leftover &l, const std::string &) {
             Bytes log = l.log;
             const size_t at = SampleRecordAt(log, 0);
             log[at + 4 + 21 + 2] ^= 0x10;   // a bit of its checksum (after its 21-byte payload)
             SetLog(l, log);
         },
         RecoveredFrames(0)},
        {"HeaderOnlyLog",
         [](Leftover &l, const std::string &) {
             const RecordSpan header = Records(l.log).at(0);
             ASSERT_EQ(header.type, kHeader);
             SetLog(l, Bytes(l.log.begin(), l.log.begin() + long(header.size)));
         },
         RecoveredFrames(0)},
        {"LogHolding100Of300SampleRecords",
         [](Leftover &l, const std::string &) { SetLog(l, LogUpToSample(l.log, 100)); }, RecoveredFrames(100)},
        {"RecordDamagedMidWay",
         [](Leftover &l, const std::string &) {
             Bytes log = l.log;
             log[SampleRecordAt(log, 150) + 6] ^= 0x01;   // a bit of its offset
             SetLog(l, log);
         },
         RecoveredFrames(150)},
        {"LogEndingInATornRecord",
         [](Leftover &l, const std::string &) {
             const Bytes log = l.log;
             SetLog(l, Bytes(log.begin(), log.begin() + long(SampleRecordAt(log, 200) + 11)));
         },
         RecoveredFrames(200)},
        {"TornLastNalUnitDropsThatFrameOnly",
         [](Leftover &l, const std::string &) {
             // The ".part" ends halfway through frame 299's last NAL unit.
             const Index ref = ReadIndex(l.reference);
             const size_t end = ref.offsets[299] + ref.sizes[299] / 2;
             SetMedia(l, Bytes(l.media.begin(), l.media.begin() + long(end)));
             SetLog(l, LogUpToSample(l.log, 100));
         },
         RecoveredFrames(100)},
        {"GarbageAfterGoodFrames",
         [](Leftover &l, const std::string &) {
             Bytes media = l.media;
             std::mt19937 random(7);
             for (int i = 0; i < 10000; ++i) media.push_back(uint8_t(random()));
             SetMedia(l, media);
             SetLog(l, LogUpToSample(l.log, 100));
         },
         RecoveredFrames(100)},
        {"FullDiskChangesNothingAndTheNextStartRecoversAll",
         [](Leftover &l, const std::string &) { SetLog(l, LogUpToSample(l.log, 100)); },
         [](const Leftover &l, const std::string &outside) {
             for (bool halfway : {false, true}) {
                 FullDisk full(halfway);
                 MP4SetFileSystem(&full);
                 const auto recovered = MP4Maker::recoverRecordings(l.folder);
                 MP4SetFileSystem(nullptr);
                 EXPECT_TRUE(recovered.empty());
                 ExpectUntouched(l);
             }
             RecoveredFrames(100)(l, outside);
         }},
        {"LogThatIsASecondNameIsLeftWithItsPart",
         [](Leftover &l, const std::string &outside) {
             ASSERT_EQ(link(l.journal.c_str(), (outside + "/kept.idx").c_str()), 0);
         },
         [](const Leftover &l, const std::string &outside) {
             EXPECT_TRUE(MP4Maker::recoverRecordings(l.folder).empty());
             ExpectUntouched(l);
             struct stat st;
             ASSERT_EQ(stat((outside + "/kept.idx").c_str(), &st), 0);
             EXPECT_EQ(st.st_nlink, 2u) << "both names stay";
         }},
        // What a file system check leaves of a recording whose disk failed:
        // a ".part" with no media beside a log with no whole record.
        {"EmptyPairIsRemoved",
         [](Leftover &l, const std::string &) {
             SetMedia(l, Bytes());
             SetLog(l, Bytes(5, 0));
         },
         [](const Leftover &l, const std::string &) {
             EXPECT_TRUE(MP4Maker::recoverRecordings(l.folder).empty());
             EXPECT_TRUE(wqtest::ListFolder(l.folder).empty());
         }},
        {"PartWithMediaBesideAnEmptyLogIsLeftAsItIs",
         [](Leftover &l, const std::string &) { SetLog(l, Bytes()); },
         [](const Leftover &l, const std::string &) {
             EXPECT_TRUE(MP4Maker::recoverRecordings(l.folder).empty());
             ExpectUntouched(l);
         }},
        {"PartHoldingOnlyItsHeadBesideALogWithOnlyZerosIsRemoved",
         [](Leftover &l, const std::string &) {
             SetMedia(l, Bytes(l.media.begin(), l.media.begin() + 36));
             ASSERT_EQ(truncate(l.part.c_str(), 4096), 0);
             SetLog(l, Bytes(300, 0));
         },
         [](const Leftover &l, const std::string &) {
             EXPECT_TRUE(MP4Maker::recoverRecordings(l.folder).empty());
             EXPECT_TRUE(wqtest::ListFolder(l.folder).empty());
         }},
    };
}

class MP4CutShortTest : public ::testing::TestWithParam<Case> {};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

}  // namespace

TEST_P(MP4CutShortTest, Leftover) {
    const Case &c = GetParam();
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir records, outside, ref;
    const std::string folder = records.path + "/127.0.0.1_80";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    Leftover l = MakeLeftover(clip, folder, ref.path);
    if (HasFailure()) return;
    c.make(l, outside.path);
    if (HasFailure()) return;
    c.check(l, outside.path);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, MP4CutShortTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ a killed start

namespace {

// A ".part" as a start leaves it before its first frame: the 36-byte head.
Bytes HeadOnly() {
    Bytes b = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'm', 'p', '4', '1',
               0, 0, 0, 8,  'f', 'r', 'e', 'e', 0,   0,   0,   8, 'm', 'd', 'a', 't'};
    return b;
}

}  // namespace

// A start killed between making its ".part" and naming its log leaves the
// head-only ".part" and the unnamed log: the next start removes both, and a
// ".part" of either shape alone. While a recording runs it holds its ".part"
// locked, and nothing of it is touched.
TEST(MP4CutShort, KilledStartLeavesNothingBehindForEver) {
    wqtest::TempDir dir;
    const std::string a = dir.path + "/rec-20260314-101500-AbCdEf.mp4.part";
    const std::string b = dir.path + "/rec-20260314-101501-GhIjKl.mp4.part";
    const std::string c = dir.path + "/rec-20260314-101502-MnOpQr.mp4.part";
    ASSERT_TRUE(wqtest::WriteFileBytes(a, HeadOnly()));
    ASSERT_TRUE(wqtest::WriteFileBytes(a + ".idx.new", Bytes()));
    ASSERT_TRUE(wqtest::WriteFileBytes(b, Bytes()));
    ASSERT_TRUE(wqtest::WriteFileBytes(c + ".idx.new", Bytes(20, 1)));
    // Not the recorder's: a download's ".part" and a file of the user's.
    const std::string download = dir.path + "/clip.mp4.part";
    const std::string other = dir.path + "/notes.txt";
    ASSERT_TRUE(wqtest::WriteFileBytes(download, HeadOnly()));
    ASSERT_TRUE(wqtest::WriteFileBytes(other, Bytes()));

    // Held as a running recording holds them: nothing goes.
    const int lockA = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    const int lockB = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    const int lockC = open((c + ".idx.new").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(lockA, LOCK_EX), 0);
    ASSERT_EQ(flock(lockB, LOCK_EX), 0);
    ASSERT_EQ(flock(lockC, LOCK_EX), 0);
    EXPECT_TRUE(MP4Maker::recoverRecordings(dir.path).empty());
    EXPECT_EQ(wqtest::ListFolder(dir.path).size(), 6u) << "a running recording's files stay";

    close(lockA);
    close(lockB);
    close(lockC);
    EXPECT_TRUE(MP4Maker::recoverRecordings(dir.path).empty());
    EXPECT_EQ(wqtest::ListFolder(dir.path), (std::vector<std::string>{"clip.mp4.part", "notes.txt"}));
}

// The recorder's ".part" carries its lock from before it has a name: a start
// that runs beside a recording never takes it for a killed one's.
TEST(MP4CutShort, RunningRecordingsPartIsLockedFromItsFirstFrame) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir dir;
    MP4Maker maker;
    maker.initMP4(25, 352, 288);
    maker.setRecordTarget(dir.path, "0");
    ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(clip[0].bytes.data()), int(clip[0].bytes.size()), 0), 1);
    const std::string part = maker.temporaryPath();
    ASSERT_FALSE(part.empty());
    const int fd = open(part.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the .part is locked";
    close(fd);
    // Its log lost and its media gone (as a file system check may leave
    // them): only the lock tells it from a killed start's, and it stays.
    ASSERT_EQ(unlink((part + ".idx").c_str()), 0);
    ASSERT_EQ(truncate(part.c_str(), 36), 0);
    EXPECT_TRUE(MP4Maker::recoverRecordings(dir.path).empty());
    struct stat st;
    EXPECT_EQ(stat(part.c_str(), &st), 0);
}

// On a file system with no room left, recovery changes nothing; once room is
// freed, the next start recovers every frame, as a stop would have written
// them. Runs in a child with a mount
// namespace of its own, on a small file system in memory.
TEST(MP4CutShort, SmallFileSystemWithNoRoomLeftChangesNothingUntilRoomIsFreed) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir ref, mountPoint;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        alarm(120);
        auto report = [&](const std::string &what) {
            if (write(fds[1], what.data(), what.size()) < 0) _exit(3);
            _exit(0);
        };
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) report("skip: no mount namespace");
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mountPoint.path.c_str(), "tmpfs", 0, "size=24m") != 0)
            report("skip: cannot mount a file system");
        const std::string folder = mountPoint.path + "/127.0.0.1_80";
        mkdir(folder.c_str(), 0755);
        // A recording long enough that its index needs room of its own.
        Leftover l = MakeLeftover(clip, folder, ref.path, 1500);
        // Fill what room is left.
        const std::string filler = mountPoint.path + "/filler";
        const int f = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<uint8_t> block(4096, 1);
        while (write(f, block.data(), block.size()) > 0) {
        }
        close(f);
        std::string out;
        if (!MP4Maker::recoverRecordings(folder).empty()) out += "recovered on a full disk;";
        const std::string partName = l.part.substr(folder.size() + 1);
        if (wqtest::ListFolder(folder) != std::vector<std::string>{partName, partName + ".idx"}) out += "folder changed;";
        if (wqtest::ReadFileBytes(l.part) != l.media) out += ".part changed;";
        if (wqtest::ReadFileBytes(l.journal) != l.log) out += "log changed;";
        unlink(filler.c_str());
        const auto recovered = MP4Maker::recoverRecordings(folder);
        if (recovered != std::vector<std::string>{folder + "/" + kFinalName})
            out += "not recovered once room was freed;";
        else if (wqtest::ReadFileBytes(recovered[0]) != l.reference)
            out += "not the file a stop writes;";
        report(out.empty() ? "ok" : out);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got, "ok");
}
