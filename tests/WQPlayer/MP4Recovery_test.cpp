// Finishing a killed recording reads files anything can leave in the record
// folder: links, logs of any length, frames of any claimed size, headers of
// any value. Each hostile leftover below is run through the recovery in a
// child process, whose peak memory is read back, against a real leftover
// taken from a recording: the recovery must leave what is not its own
// untouched, stay within bounded memory, name files as usual, and still
// recover the real frames byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "RecordedSamples.h"
#include "RecordingLeftover.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;


bool EndsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ------------------------------------------------------------------ the journal, from its layout
// Records: type, 0, payload length (16 bits), payload, FNV-1a (32 bits) of
// all before it; little-endian.
struct Record {
    uint8_t type;
    Bytes payload;
};
enum : uint8_t { kHeader = 1, kSample = 2 };
// Header payload offsets.
constexpr size_t kStartAt = 4, kChannelAt = 12, kGapSumAt = 38, kGapCountAt = 46, kCarryAt = 54;

uint32_t Fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void PutLE(Bytes &b, size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void AppendLE(Bytes &b, uint64_t v, int width) {
    b.resize(b.size() + size_t(width));
    PutLE(b, b.size() - size_t(width), v, width);
}

std::vector<Record> ParseJournal(const Bytes &b) {
    std::vector<Record> out;
    size_t p = 0;
    while (p + 8 <= b.size()) {
        const size_t len = size_t(b[p + 2]) | size_t(b[p + 3]) << 8;
        if (p + 8 + len > b.size()) break;
        out.push_back({b[p], Bytes(b.begin() + long(p + 4), b.begin() + long(p + 4 + len))});
        p += 8 + len;
    }
    return out;
}

Bytes SerializeJournal(const std::vector<Record> &records) {
    Bytes out;
    for (const Record &r : records) {
        const size_t start = out.size();
        out.push_back(r.type);
        out.push_back(0);
        AppendLE(out, r.payload.size(), 2);
        out.insert(out.end(), r.payload.begin(), r.payload.end());
        AppendLE(out, Fnv1a(out.data() + start, out.size() - start), 4);
    }
    return out;
}

// ------------------------------------------------------------------ a real leftover
// A recording of the fixture clip whose ".part" and journal are copied aside
// after `frames` frames, as a kill would leave them; the recording itself is
// then stopped, giving the file a recovery of the copies must equal.
using Leftover = wqtest::RecordingLeftover;

constexpr int kFrames = 30;   // 40 ms apart: 1.2 s

Leftover MakeLeftover(const wqtest::H264Clip &clip, const std::string &folder, const std::string &refFolder) {
    return wqtest::MakeRecordingLeftover(clip, folder, refFolder, kFrames);
}

// Rewrites the journal's header through `edit` (payload bytes), checksums made right.
void EditHeader(const Leftover &l, const std::function<void(Bytes &)> &edit) {
    std::vector<Record> records = ParseJournal(wqtest::ReadFileBytes(l.journal));
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records[0].type, kHeader);
    edit(records[0].payload);
    ASSERT_TRUE(wqtest::WriteFileBytes(l.journal, SerializeJournal(records)));
}

// ------------------------------------------------------------------ the recovery, in a child
struct RecoveryRun {
    std::vector<std::string> recovered;
    long peakKiB = 0;   // the child's largest resident size
    bool clean = false; // it ended by itself with status 0
};

RecoveryRun RecoverInChild(const std::string &folder) {
    RecoveryRun run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        close(fds[0]);
        alarm(120);   // never outlives a parent that went away
        std::string out;
        for (const std::string &p : RecoverRecordings(folder)) out += p + "\n";
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t w = write(fds[1], out.data() + done, out.size() - done);
            if (w <= 0) _exit(3);
            done += size_t(w);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.peakKiB = usage.ru_maxrss;
    size_t at = 0;
    while (at < got.size()) {
        const size_t nl = got.find('\n', at);
        run.recovered.push_back(got.substr(at, nl - at));
        at = nl + 1;
    }
    return run;
}

std::string Duration(const std::string &file) {
    std::string out = wqtest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

bool AnyMp4(const std::string &folder) {
    for (const std::string &name : wqtest::ListFolder(folder))
        if (EndsWith(name, ".mp4")) return true;
    return false;
}

constexpr long kMiB = 1024;   // in KiB, as the peak is given

// A hostile leftover made out of a real one (or the real one left as it is),
// and what the recovery must have done with it.
struct Case {
    const char *name;
    long peakLimitKiB;
    // Turns the real leftover into the hostile one; `outside` is a folder
    // beside the record folder.
    std::function<void(Leftover &, const std::string &outside)> make;
    std::function<void(const Leftover &, const std::string &outside, const RecoveryRun &)> check;
};

std::vector<Case> Cases() {
    const time_t modified = wqtest::LocalTime(2026, 5, 6, 7, 8, 9);   // the ".part"'s own time, where set

    // Leftovers whose journal header the recovery must not trust: the real
    // frames are recovered as a stop would have written them.
    auto recoveredAsTheStop = [](const std::string &name) {
        return [name](const Leftover &l, const std::string &, const RecoveryRun &run) {
            ASSERT_EQ(run.recovered, std::vector<std::string>{l.folder + "/" + name});
            EXPECT_TRUE(wqtest::ReadFileBytes(run.recovered[0]) == l.reference) << "the file a stop writes";
            EXPECT_EQ(Duration(run.recovered[0]), "1.200000") << "the duration of the frames";
        };
    };
    // Leftovers whose ".part" is not the recording's own file.
    auto leftAsItIs = [](const Leftover &l, const std::string &outside, const RecoveryRun &run) {
        EXPECT_TRUE(run.recovered.empty());
        const std::string part = l.part.substr(l.folder.size() + 1);
        EXPECT_EQ(wqtest::ListFolder(l.folder), (std::vector<std::string>{part, part + ".idx"}));
        EXPECT_TRUE(wqtest::ReadFileBytes(outside + "/victim") == l.media) << "the file behind the name is unchanged";
    };
    // Replaces the ".part" by another kind of entry; the media moves to the
    // outside folder as "victim".
    auto replacePart = [](std::function<void(const std::string &victim, const std::string &part)> put) {
        return [put](Leftover &l, const std::string &outside) {
            ASSERT_EQ(rename(l.part.c_str(), (outside + "/victim").c_str()), 0);
            put(outside + "/victim", l.part);
        };
    };

    return {
        {"RealLeftoverIsRecoveredAsAStopWouldWriteIt", 200 * kMiB, [](Leftover &, const std::string &) {},
         [](const Leftover &l, const std::string &, const RecoveryRun &run) {
             ASSERT_EQ(run.recovered, std::vector<std::string>{l.folder + "/01-20260314-101500.mp4"});
             EXPECT_TRUE(wqtest::ReadFileBytes(run.recovered[0]) == l.reference);
             EXPECT_EQ(wqtest::ListFolder(l.folder), std::vector<std::string>{"01-20260314-101500.mp4"});
         }},
        {"LinkAsPartLeavesTheFileBehindItUnchanged", 200 * kMiB,
         replacePart([](const std::string &victim, const std::string &part) { ASSERT_EQ(symlink(victim.c_str(), part.c_str()), 0); }),
         leftAsItIs},
        {"SecondNameOfAFileKeptElsewhereIsLeftUnchanged", 200 * kMiB,
         replacePart([](const std::string &victim, const std::string &part) { ASSERT_EQ(link(victim.c_str(), part.c_str()), 0); }),
         leftAsItIs},
        {"PipeAsPartIsLeftAsItIs", 200 * kMiB,
         replacePart([](const std::string &, const std::string &part) { ASSERT_EQ(mkfifo(part.c_str(), 0600), 0); }),
         [](const Leftover &l, const std::string &, const RecoveryRun &run) {
             EXPECT_TRUE(run.recovered.empty());
             const std::string part = l.part.substr(l.folder.size() + 1);
             EXPECT_EQ(wqtest::ListFolder(l.folder), (std::vector<std::string>{part, part + ".idx"}));
         }},
        {"LogOf600MBRealEntriesThenZerosStaysUnder200MB", 200 * kMiB,
         [](Leftover &l, const std::string &) { ASSERT_EQ(truncate(l.journal.c_str(), 600ll << 20), 0); },
         recoveredAsTheStop("01-20260314-101500.mp4")},
        {"SparsePartClaimingA1500MBFrameStaysUnder300MBAndMakesNoFile", 300 * kMiB,
         [](Leftover &l, const std::string &) {
             const uint32_t claimed = 1500000000u;
             std::vector<Record> records = ParseJournal(wqtest::ReadFileBytes(l.journal));
             Record sample{kSample, {}};
             AppendLE(sample.payload, 36, 8);
             AppendLE(sample.payload, claimed, 4);
             AppendLE(sample.payload, 1, 1);
             AppendLE(sample.payload, 0, 8);
             const Bytes log = SerializeJournal({records.at(0), sample});
             ASSERT_EQ(log.size(), 99u);
             ASSERT_TRUE(wqtest::WriteFileBytes(l.journal, log));
             // One NAL unit filling the whole frame, the rest a hole.
             Bytes media(l.media.begin(), l.media.begin() + 36);
             AppendLE(media, 0, 4);
             const uint32_t nal = claimed - 4;
             media[36] = uint8_t(nal >> 24), media[37] = uint8_t(nal >> 16), media[38] = uint8_t(nal >> 8), media[39] = uint8_t(nal);
             media.push_back(0x65);
             ASSERT_TRUE(wqtest::WriteFileBytes(l.part, media));
             ASSERT_EQ(truncate(l.part.c_str(), off_t(36) + claimed), 0);
         },
         [](const Leftover &l, const std::string &, const RecoveryRun &run) {
             EXPECT_TRUE(run.recovered.empty());
             EXPECT_FALSE(AnyMp4(l.folder)) << "no 1.5 GB recording is made";
         }},
        {"FrameRunningIntoAHoleAfterThePartIsLeftOut", 200 * kMiB,
         [](Leftover &l, const std::string &) {
             // One more frame logged: its length prefix was written, the
             // megabyte after it never was (the file only grew).
             const uint32_t claimed = 1u << 20;
             std::vector<Record> records = ParseJournal(wqtest::ReadFileBytes(l.journal));
             Record sample{kSample, {}};
             AppendLE(sample.payload, l.media.size(), 8);
             AppendLE(sample.payload, claimed, 4);
             AppendLE(sample.payload, 0, 1);
             AppendLE(sample.payload, kFrames * 40, 8);
             records.push_back(sample);
             ASSERT_TRUE(wqtest::WriteFileBytes(l.journal, SerializeJournal(records)));
             Bytes media = l.media;
             const uint32_t nal = claimed - 4;
             for (int shift = 24; shift >= 0; shift -= 8) media.push_back(uint8_t(nal >> shift));
             media.push_back(0x41);
             ASSERT_TRUE(wqtest::WriteFileBytes(l.part, media));
             ASSERT_EQ(truncate(l.part.c_str(), off_t(l.media.size() + claimed)), 0);
             l.media = media;
         },
         [](const Leftover &l, const std::string &, const RecoveryRun &run) {
             ASSERT_EQ(run.recovered, std::vector<std::string>{l.folder + "/01-20260314-101500.mp4"});
             // The frame's five written bytes stay, past the index's frames;
             // the hole after them goes.
             const Bytes tail = wqtest::WrittenTail(l.media, wqtest::MediaBoxEnd(l.reference));
             ASSERT_EQ(tail.size(), 5u);
             EXPECT_TRUE(wqtest::ReadFileBytes(run.recovered[0]) == wqtest::WithTail(l.reference, tail))
                 << "the written frames, then the written bytes of the frame after them";
         }},
        {"StartTimeOf2To63Minus1IsNamedByTheFilesTime", 200 * kMiB,
         [modified](Leftover &l, const std::string &) {
             EditHeader(l, [](Bytes &h) { PutLE(h, kStartAt, uint64_t(std::numeric_limits<int64_t>::max()), 8); });
             const struct timespec times[2] = {{modified, 0}, {modified, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, l.part.c_str(), times, 0), 0);
         },
         recoveredAsTheStop("01-20260506-070809.mp4")},
        {"StartTimeOfMinus2To62IsNamedByTheFilesTime", 200 * kMiB,
         [modified](Leftover &l, const std::string &) {
             EditHeader(l, [](Bytes &h) { PutLE(h, kStartAt, uint64_t(-(int64_t(1) << 62)), 8); });
             const struct timespec times[2] = {{modified, 0}, {modified, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, l.part.c_str(), times, 0), 0);
         },
         recoveredAsTheStop("01-20260506-070809.mp4")},
        {"ChannelOfMinus5IsNamedAsChannel1", 200 * kMiB,
         [](Leftover &l, const std::string &) { EditHeader(l, [](Bytes &h) { PutLE(h, kChannelAt, uint32_t(-5), 4); }); },
         recoveredAsTheStop("01-20260314-101500.mp4")},
        {"GapSumOf10To15OverOneGapLastsAsItsFrames", 200 * kMiB,
         [](Leftover &l, const std::string &) {
             EditHeader(l, [](Bytes &h) {
                 PutLE(h, kGapSumAt, 1000000000000000ull, 8);
                 PutLE(h, kGapCountAt, 1, 8);
             });
         },
         recoveredAsTheStop("01-20260314-101500.mp4")},
        {"NaNDurationCarryLastsAsItsFrames", 200 * kMiB,
         [](Leftover &l, const std::string &) {
             EditHeader(l, [](Bytes &h) {
                 const double nan = std::nan("");
                 uint64_t bits;
                 std::memcpy(&bits, &nan, sizeof bits);
                 PutLE(h, kCarryAt, bits, 8);
             });
         },
         recoveredAsTheStop("01-20260314-101500.mp4")},
    };
}

class MP4RecoveryTest : public ::testing::TestWithParam<Case> {};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

}  // namespace

// Each leftover is recovered in a child process, whose peak resident size is
// read back.
TEST_P(MP4RecoveryTest, HostileLeftover) {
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
    const RecoveryRun run = RecoverInChild(records.path);
    ASSERT_TRUE(run.clean) << "the recovery crashed or was killed";
    EXPECT_LT(run.peakKiB, c.peakLimitKiB) << "peak resident KiB";
    c.check(l, outside.path, run);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, MP4RecoveryTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });
