// A recording cut short (a power cut, a kill, a full disk) keeps every whole
// frame its ".part" holds, whatever its log says, and never a torn one. Each
// leftover below starts from a real one: a 300-frame recording's ".part" and
// log copied aside, the recording then stopped for the reference. The log is
// then cut, damaged, emptied or removed, the ".part" torn and followed by
// garbage, by an older recording, by zeros and a hole, or by the index a stop
// began, the frames rebuilt with units cameras add, as field pairs or with
// slices in any order, the disk made to fail; and the recovered file's frames
// are compared with the reference's: the same bytes, the same key frames and
// parameter sets, the stamps' timing where the log had the stamps, the rate
// past them. Every byte written past the frames stays in the file, between
// them and the index; only trailing zeros and holes go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "FileLayer.h"
#include "H264BitWriter.h"
#include "H264Clip.h"
#include "H264FrameCheck.h"
#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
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
// The clip's SPS gives 25 frames a second: a recording without a usable log
// header is timed by it.
constexpr uint32_t kSpsRateMs = 40;
const char kFinalName[] = "01-20260314-101500.mp4";

Leftover MakeLeftover(const wqtest::H264Clip &clip, const std::string &folder, const std::string &refFolder,
                      int frames = kFrames) {
    return wqtest::MakeRecordingLeftover(clip, folder, refFolder, frames);
}

// The recovered file against the reference: its first `frames` frames, the
// first `stamped` of them timed by the stamps, the rest lasting `restMs`.
// `decodes`: a player decodes every frame without a complaint (hand-made
// frames hold no picture a decoder takes).
void ExpectFrames(const std::string &file, const Leftover &l, int frames, int stamped, uint32_t restMs = kRateMs,
                  bool decodes = true) {
    const Bytes got = wqtest::ReadFileBytes(file);
    const Index ix = ReadIndex(got), ref = ReadIndex(l.reference);
    ASSERT_TRUE(ix.ok && ref.ok);
    ASSERT_EQ(ix.sizes.size(), size_t(frames));
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(Sample(got, ix, size_t(i)) == Sample(l.reference, ref, size_t(i))) << "frame " << i;
        const uint32_t expected = i < stamped - 1 ? kStampGapMs : restMs;
        ASSERT_EQ(ix.durationsMs[size_t(i)], expected) << "frame " << i << " lasts";
    }
    std::vector<uint32_t> refSync;
    for (uint32_t s : ref.sync)
        if (s <= uint32_t(frames)) refSync.push_back(s);
    EXPECT_EQ(ix.sync, refSync) << "key frames";
    EXPECT_TRUE(ix.stsd == ref.stsd) << "picture size and parameter sets";
    if (decodes) {
        EXPECT_EQ(wqtest::RunCommand("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
    }
}

// Past its indexed frames the file's media box holds every byte the ".part"
// (`part`, as it was before the recovery) had written past them, up to its
// last byte that is not zero; the index follows, and ends the file.
// `tailKept` false: nothing past the frames (an index the recorder began
// there was replaced).
void ExpectWrittenTail(const std::string &file, const Bytes &part, bool tailKept) {
    const Bytes got = wqtest::ReadFileBytes(file);
    const Index ix = ReadIndex(got);
    ASSERT_TRUE(ix.ok && !ix.sizes.empty());
    const size_t framesEnd = ix.offsets.back() + ix.sizes.back();
    const Bytes tail = tailKept ? wqtest::WrittenTail(part, framesEnd) : Bytes();
    ASSERT_EQ(wqtest::MediaBoxEnd(got), framesEnd + tail.size()) << "the media box covers the written tail";
    EXPECT_TRUE(Bytes(got.begin() + long(framesEnd), got.begin() + long(framesEnd + tail.size())) == tail)
        << "the written tail as it was";
    size_t moovAt, moovEnd;
    ASSERT_TRUE(FindBox(got, framesEnd + tail.size(), got.size(), "moov", &moovAt, &moovEnd));
    EXPECT_EQ(moovAt, framesEnd + tail.size() + 8) << "the index right after the media box";
    EXPECT_EQ(moovEnd, got.size()) << "nothing after the index";
}

struct Expected {
    int frames = kFrames - 1;   // the last frame has nothing after it to show it whole
    int stamped = 0;            // frames timed by the stamps
    uint32_t restMs = kRateMs;  // how long the others last
    std::string name = kFinalName;
    bool tailKept = true;
    bool decodes = true;
};

// The recovery gives one file, named as expected, of the reference's first
// frames, with the bytes written past them.
void ExpectRecovered(const Leftover &l, const Expected &e) {
    const Bytes part = wqtest::ReadFileBytes(l.part);
    const auto recovered = RecoverRecordings(l.folder);
    ASSERT_EQ(recovered, std::vector<std::string>{l.folder + "/" + e.name});
    EXPECT_EQ(wqtest::ListFolder(l.folder), std::vector<std::string>{e.name}) << "the .part and log are gone";
    ExpectFrames(recovered[0], l, e.frames, e.stamped, e.restMs, e.decodes);
    ExpectWrittenTail(recovered[0], part, e.tailKept);
}

void ExpectUntouched(const Leftover &l) {
    const std::string part = l.part.substr(l.folder.size() + 1);
    EXPECT_EQ(wqtest::ListFolder(l.folder), (std::vector<std::string>{part, part + ".idx"}));
    EXPECT_TRUE(wqtest::ReadFileBytes(l.part) == l.media) << "the .part as it was";
    EXPECT_TRUE(wqtest::ReadFileBytes(l.journal) == l.journalBytes) << "its log as it was";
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

// A finish that gets as far as the index and the head, then loses its
// rename and every write after it (the power going): it cannot put the
// bytes back.
struct FinishCutShort : MP4FileSystem {
    bool cut = false;
    int rename(const char *, const char *, unsigned) override {
        cut = true;
        errno = EIO;
        return -1;
    }
    int link(const char *, const char *) override {
        errno = EIO;
        return -1;
    }
    ssize_t pwrite(int fd, const void *data, size_t n, off_t at) override {
        if (cut) {
            errno = EIO;
            return -1;
        }
        return ::pwrite(fd, data, n, at);
    }
    int ftruncate(int fd, off_t length) override {
        if (cut) {
            errno = EIO;
            return -1;
        }
        return ::ftruncate(fd, length);
    }
};

// ------------------------------------------------------------------ frames no clip has
// Hand-made units: a slice header the walk reads, then bytes standing for
// the slice data. No decoder takes them, so the decoder's check is off while
// they are recovered.
using BitWriter = wqtest::H264BitWriter;

// 352x288 (22 x 18 macroblocks), frames or, `fields`, field pictures; one PPS.
struct HandMade {
    bool fields = false;

    Bytes sps() const {
        BitWriter w;
        w.u(8, fields ? 77 : 66).u(8, 0).u(8, 30).ue(0);   // profile, level 3, id 0
        w.ue(0).ue(2);                                      // log2_max_frame_num 4, POC type 2
        w.ue(2).u(1, 0).ue(21).ue(fields ? 8 : 17).u(1, fields ? 0 : 1);
        if (fields) w.u(1, 0);                              // mb_adaptive_frame_field
        w.u(1, 1).u(1, 0).u(1, 0);                          // direct_8x8, no cropping, no VUI
        return w.nal(0x67);
    }
    Bytes pps() const {
        BitWriter w;
        w.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
        return w.nal(0x68);
    }
    // 0: frame, 1: top field, 2: bottom field.
    Bytes slice(bool idr, uint32_t frameNum, uint32_t firstMb, int parity = 0, uint32_t idrPicId = 0) const {
        BitWriter w;
        w.ue(firstMb).ue(idr ? 7 : 5).ue(0).u(4, frameNum & 15);
        if (fields) {
            w.u(1, parity != 0);
            if (parity) w.u(1, parity == 2);
        }
        if (idr) w.ue(idrPicId);
        return w.nal(idr ? 0x65 : 0x41, 60);
    }
};

const Bytes kDelimiter = {0x09, 0xF0};

// A frame as a camera sends it: each unit behind a 4-byte start code.
Bytes AnnexB(const std::vector<Bytes> &units) {
    Bytes out;
    for (const Bytes &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Frames of field pairs: an IDR pair with the parameter sets, then pairs of
// P fields, some with a delimiter before each field, one pair not used for
// reference.
std::vector<Bytes> FieldPairFrames() {
    const HandMade m{true};
    std::vector<Bytes> frames = {AnnexB({m.sps(), m.pps(), m.slice(true, 0, 0, 1), m.slice(true, 0, 0, 2)})};
    for (uint32_t n = 1; n < 20; ++n) {
        if (n % 3 == 0) {
            frames.push_back(AnnexB({kDelimiter, m.slice(false, n, 0, 1), kDelimiter, m.slice(false, n, 0, 2)}));
        } else if (n == 7) {
            Bytes top = m.slice(false, n, 0, 2), bottom = m.slice(false, n, 0, 1);
            top[0] = bottom[0] = 0x01;   // nal_ref_idc 0, bottom field first
            frames.push_back(AnnexB({top, bottom}));
        } else {
            frames.push_back(AnnexB({m.slice(false, n, 0, 1), m.slice(false, n, 0, 2)}));
        }
    }
    return frames;
}

// Frames of three slices each, in arbitrary order (first_mb_in_slice 264,
// 0, 132): the slice that starts the picture's first macroblock comes second.
std::vector<Bytes> ArbitrarySliceOrderFrames() {
    const HandMade m;
    std::vector<Bytes> frames = {AnnexB({m.sps(), m.pps(), m.slice(true, 0, 264), m.slice(true, 0, 0),
                                         m.slice(true, 0, 132)})};
    for (uint32_t n = 1; n < 20; ++n)
        frames.push_back(AnnexB({m.slice(false, n, 132), m.slice(false, n, 264), m.slice(false, n, 0)}));
    return frames;
}

// The clip's frames with units of the types cameras store as they come:
// an SPS extension (13) after the SPS, an unspecified unit (24) before the
// picture, a prefix (14) before each slice, a slice extension (20) and an
// unspecified unit (0) after it.
std::vector<Bytes> FramesWithOddUnits(const wqtest::H264Clip &clip) {
    const Bytes ext = {0x6D, 0x88, 0x84}, vendor = {0x18, 0x12, 0x34, 0x56}, prefix = {0x6E, 0xC0, 0x80, 0x0F};
    const Bytes sliceExt = {0x74, 0x80, 0x40, 0x0F, 0x11, 0x22}, zero = {0x00, 0xAB, 0xCD};
    std::vector<Bytes> frames;
    for (const auto &au : clip.units()) {
        std::vector<Bytes> units;
        for (const auto &nal : wqtest::FindNalUnits(au.bytes.data(), au.bytes.size())) {
            size_t end = nal.end;
            while (end > nal.payload && au.bytes[end - 1] == 0) --end;
            const Bytes unit(au.bytes.begin() + long(nal.payload), au.bytes.begin() + long(end));
            if (nal.type == 1 || nal.type == 5) {
                // Not first in a frame: an unspecified unit stays with the
                // access unit it follows.
                if (!units.empty()) units.push_back(vendor);
                units.push_back(prefix);
            }
            units.push_back(unit);
            if (nal.type == 7) units.push_back(ext);
            if (nal.type == 1 || nal.type == 5) {
                units.push_back(sliceExt);
                units.push_back(zero);
            }
        }
        frames.push_back(AnnexB(units));
    }
    return frames;
}

// The decoder's check off while a test recovers hand-made frames.
struct NoDecoderCheck {
    NoDecoderCheck() { SetRecoveryDecoderCheck(false); }
    ~NoDecoderCheck() { SetRecoveryDecoderCheck(true); }
};

// An SPS claiming 1024 x 1024 macroblocks (16384 x 16384 pixels), more than
// any H.264 level allows.
Bytes MillionMacroblockSps() {
    BitWriter w;
    w.u(8, 66).u(8, 0).u(8, 30).ue(0);   // baseline, level 3, id 0
    w.ue(0).ue(2).ue(1).u(1, 0).ue(1023).ue(999).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
    return w.nal(0x67);
}

// ------------------------------------------------------------------ the leftovers
struct Case {
    const char *name;
    // Turns the real leftover into this one (files on disk, and l.media /
    // l.journalBytes to what they now hold); `outside` is a folder beside.
    std::function<void(Leftover &, const std::string &outside)> make;
    std::function<void(const Leftover &, const std::string &outside)> check;
};

// Rewrites the log as it now stands.
void SetJournal(Leftover &l, Bytes log) {
    l.journalBytes = std::move(log);
    ASSERT_TRUE(wqtest::WriteFileBytes(l.journal, l.journalBytes));
}

void SetMedia(Leftover &l, Bytes media) {
    l.media = std::move(media);
    ASSERT_TRUE(wqtest::WriteFileBytes(l.part, l.media));
}

Bytes JournalUpToSample(const Bytes &log, int n) {
    return Bytes(log.begin(), log.begin() + long(SampleRecordAt(log, n)));
}

Bytes HeaderOnly(const Bytes &log) {
    const RecordSpan header = Records(log).at(0);
    EXPECT_EQ(header.type, kHeader);
    return Bytes(log.begin(), log.begin() + long(header.size));
}

// Gives the ".part" (and its log) another name in the same folder.
void Rename(Leftover &l, const std::string &partName) {
    const std::string part = l.folder + "/" + partName;
    ASSERT_EQ(rename(l.part.c_str(), part.c_str()), 0);
    ASSERT_EQ(rename(l.journal.c_str(), (part + ".idx").c_str()), 0);
    l.part = part;
    l.journal = part + ".idx";
}

// The leftover made again of other frames, its stop's file written outside.
void Remake(Leftover &l, const std::vector<Bytes> &frames, const std::string &outside, int count = kFrames) {
    ASSERT_EQ(unlink(l.part.c_str()), 0);
    ASSERT_EQ(unlink(l.journal.c_str()), 0);
    l = wqtest::MakeRecordingLeftover(frames, l.folder, outside, count);
    for (const std::string &name : wqtest::ListFolder(outside)) unlink((outside + "/" + name).c_str());
}

// Where the reference's frame i lies in the ".part".
struct Span {
    size_t at, size;
};
Span FrameSpan(const Leftover &l, int i) {
    const Index ref = ReadIndex(l.reference);
    return {ref.offsets.at(size_t(i)), ref.sizes.at(size_t(i))};
}

auto Recovered(Expected e) {
    return [e](const Leftover &l, const std::string &) { ExpectRecovered(l, e); };
}

// The recovery keeps frames 0 .. 298: the last frame of the ".part" has
// nothing past it to show that it is whole (its bytes stay, past the index).
auto RecoveredFrames(int stamped) {
    Expected e;
    e.stamped = stamped;
    return Recovered(e);
}

// A file the recovery must give exactly as the stop wrote it.
auto RecoveredAsTheStop() {
    return [](const Leftover &l, const std::string &) {
        const auto recovered = RecoverRecordings(l.folder);
        ASSERT_EQ(recovered, std::vector<std::string>{l.folder + "/" + kFinalName});
        EXPECT_EQ(wqtest::ListFolder(l.folder), std::vector<std::string>{kFinalName});
        EXPECT_TRUE(wqtest::ReadFileBytes(recovered[0]) == l.reference) << "byte for byte the stop's file";
    };
}

// Frame `torn` cut halfway through its (only) slice, the bytes a crash left
// after it as `after` makes them from where the slice would end.
void TearFrame(Leftover &l, int torn, const std::function<Bytes(size_t tear, size_t unitEnd)> &after) {
    const Span f = FrameSpan(l, torn);
    ASSERT_EQ(size_t(wqtest::BigEndian32At(l.media, f.at)) + 4, f.size) << "a frame of one unit";
    const size_t tear = f.at + f.size / 2;
    Bytes media(l.media.begin(), l.media.begin() + long(tear));
    const Bytes rest = after(tear, f.at + f.size);
    media.insert(media.end(), rest.begin(), rest.end());
    SetMedia(l, media);
}

// The leftover made again of a 720p clip's 50 frames (CABAC slices, which a
// decoder takes on through a stretch of zeros more often than CAVLC ones),
// with only its log's header.
void Remake720(Leftover &l, const std::string &outside) {
    wqtest::H264Clip clip(wqtest::FixturePath("hd720_25.h264"));
    ASSERT_TRUE(clip.ok());
    Remake(l, wqtest::FramesOf(clip), outside, int(clip.size()));
    SetJournal(l, HeaderOnly(l.journalBytes));
}

// `n` bytes of frame `frame`, from `into` bytes into it, never written as
// the recorder wrote them, while every byte after them was: `fill` gives
// what stands there instead, by file offset.
void SpoilFrame(Leftover &l, int frame, size_t into, size_t n, const std::function<uint8_t(size_t at)> &fill) {
    const Span f = FrameSpan(l, frame);
    ASSERT_LT(into + n, f.size) << "a stretch inside the frame";
    Bytes media = l.media;
    for (size_t at = f.at + into; at < f.at + into + n; ++at) media[at] = fill(at);
    SetMedia(l, media);
}

// The frames before the spoilt one, each as the stop wrote it; the spoilt
// one and all after it kept as written bytes past the index.
auto RecoveredUpTo(int spoilt) {
    return [spoilt](const Leftover &l, const std::string &o) {
        Expected e;
        e.frames = spoilt;
        Recovered(e)(l, o);
    };
}

// ------------------------------------------------------------------ what a log proves
// A whole log record as the layout gives it.
Bytes LogRecord(uint8_t type, const Bytes &payload) {
    Bytes r;
    r.reserve(payload.size() + 8);
    r.push_back(type);
    r.push_back(0);
    r.push_back(uint8_t(payload.size()));
    r.push_back(uint8_t(payload.size() >> 8));
    r.insert(r.end(), payload.begin(), payload.end());
    uint32_t h = 2166136261u;
    for (uint8_t b : r) h = (h ^ b) * 16777619u;
    for (int i = 0; i < 4; ++i) r.push_back(uint8_t(h >> (8 * i)));
    return r;
}

Bytes Le64(uint64_t v) {
    Bytes b;
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// Frames the log names are stamped this far apart (the recording's own are
// 40 ms, as the clip's SPS rate): frames timed by the log show it.
constexpr uint32_t kRestampedGapMs = 50;

// Every sample record's stamp rewritten to i * kRestampedGapMs.
Bytes Restamped(const Bytes &log) {
    Bytes out = log;
    int i = 0;
    for (const RecordSpan &r : Records(log)) {
        if (r.type != kSample) continue;
        const uint64_t stamp = uint64_t(i++) * kRestampedGapMs;
        for (int b = 0; b < 8; ++b) out[r.at + 4 + 13 + size_t(b)] = uint8_t(stamp >> (8 * b));
        uint32_t h = 2166136261u;
        for (size_t k = r.at; k < r.at + r.size - 4; ++k) h = (h ^ out[k]) * 16777619u;
        for (int b = 0; b < 4; ++b) out[r.at + r.size - 4 + size_t(b)] = uint8_t(h >> (8 * b));
    }
    return out;
}

// The log with a durable record right after its n-th sample record: a sync
// made frames 0 .. n-1 durable, and the log up to there. Its stamps are
// rewritten first, so frames timed by the log are told from frames walked.
void ProveFrames(Leftover &l, int n, bool restamp = true) {
    if (restamp) l.journalBytes = Restamped(l.journalBytes);
    const Span last = FrameSpan(l, n - 1);
    const size_t at = SampleRecordAt(l.journalBytes, n);
    Bytes payload = Le64(last.at + last.size);
    const Bytes journalBytes = Le64(at);
    payload.insert(payload.end(), journalBytes.begin(), journalBytes.end());
    const Bytes record = LogRecord(5, payload);
    Bytes log(l.journalBytes.begin(), l.journalBytes.begin() + long(at));
    log.insert(log.end(), record.begin(), record.end());
    log.insert(log.end(), l.journalBytes.begin() + long(at), l.journalBytes.end());
    SetJournal(l, log);
}

// The log as an earlier build wrote it: `version` (1 or 2) in its header,
// and its sample records as that build laid them out (offset, size, key,
// stamp: 21 bytes, no checksum).
void AsEarlierVersion(Leftover &l, uint8_t version) {
    const std::vector<RecordSpan> records = Records(l.journalBytes);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records[0].type, kHeader);
    Bytes log;
    for (const RecordSpan &r : records) {
        Bytes payload(l.journalBytes.begin() + long(r.at + 4), l.journalBytes.begin() + long(r.at + r.size - 4));
        if (r.type == kHeader) {
            ASSERT_GE(payload.at(0), version) << "the recorder writes a later version";
            payload[0] = version;
        } else if (r.type == kSample) {
            ASSERT_GE(payload.size(), 21u);
            payload.resize(21);
        }
        const Bytes record = LogRecord(r.type, payload);
        log.insert(log.end(), record.begin(), record.end());
    }
    SetJournal(l, log);
}

void AsVersion1(Leftover &l) { AsEarlierVersion(l, 1); }

// Frames from `from` on hold what `fill` puts there instead of their bytes
// (the log still names them): bytes that never reached the disk.
void ReplaceFramesFrom(Leftover &l, int from, const std::function<void(Bytes &media, size_t at)> &fill) {
    Bytes media = l.media;
    fill(media, FrameSpan(l, from).at);
    SetMedia(l, media);
}

// The frames up to `kept` are indexed, timed by the log's stamps; the bytes
// from there on stay past the index.
auto RecoveredLoggedUpTo(int kept) {
    Expected e;
    e.frames = kept;
    e.stamped = 0;
    e.restMs = kRestampedGapMs;
    return Recovered(e);
}

std::vector<Case> Cases() {
    return {
        // A sync proved frames 0 .. 199; the log names 200 .. 299 too, but
        // from frame 250 on their bytes never reached the disk: those are
        // not indexed, whatever is in their place.
        {"LoggedFramesPastTheDurableMarkAreZeros",
         [](Leftover &l, const std::string &) {
             ProveFrames(l, 200);
             ReplaceFramesFrom(l, 250, [](Bytes &m, size_t at) { std::fill(m.begin() + long(at), m.end(), 0); });
         },
         RecoveredLoggedUpTo(250)},
        {"LoggedFramesPastTheDurableMarkAreGarbage",
         [](Leftover &l, const std::string &) {
             ProveFrames(l, 200);
             ReplaceFramesFrom(l, 250, [](Bytes &m, size_t at) {
                 uint32_t x = 12345;
                 for (size_t i = at; i < m.size(); ++i) {
                     x = x * 1103515245u + 12345u;
                     m[i] = uint8_t(x >> 16) | 1;
                 }
             });
         },
         RecoveredLoggedUpTo(250)},
        {"LoggedFramesPastTheDurableMarkHoldOlderBytes",
         [](Leftover &l, const std::string &) {
             ProveFrames(l, 200);
             // What the blocks held before: media of the same stream, not
             // where these frames begin.
             ReplaceFramesFrom(l, 250, [](Bytes &m, size_t at) {
                 const Bytes older(m.begin() + 1000, m.begin() + 1000 + long(m.size() - at));
                 std::copy(older.begin(), older.end(), m.begin() + long(at));
             });
         },
         RecoveredLoggedUpTo(250)},
        {"LoggedFrameTornInTheMiddleWithItsLaterBytesWritten",
         [](Leftover &l, const std::string &) {
             ProveFrames(l, 200);
             const Span f = FrameSpan(l, 250);
             ReplaceFramesFrom(l, 250, [f](Bytes &m, size_t) {
                 std::fill(m.begin() + long(f.at + f.size / 3), m.begin() + long(f.at + f.size / 3 + 512), 0);
             });
         },
         RecoveredLoggedUpTo(250)},
        // Frames the last durable record covers are kept as the log says.
        {"EveryLoggedFrameProvenGivesTheStopsFile",
         [](Leftover &l, const std::string &) { ProveFrames(l, 299, false); }, RecoveredAsTheStop()},
        // An earlier build's log (version 1, no durable records) is read as
        // it always was: every sample it names counts.
        {"LogOfAnEarlierBuildGivesTheStopsFile", [](Leftover &l, const std::string &) { AsVersion1(l); },
         RecoveredAsTheStop()},
        // A version-2 log (durable records, no checksums) is read as that
        // build read it: the frames a durable record covers are taken as
        // they are, a changed byte in one of them included.
        {"Version2LogGivesTheStopsFile",
         [](Leftover &l, const std::string &) {
             AsEarlierVersion(l, 2);
             ProveFrames(l, 299, false);
         },
         RecoveredAsTheStop()},
        {"Version2LogTakesAProvenFrameWhateverItsBytes",
         [](Leftover &l, const std::string &) {
             AsEarlierVersion(l, 2);
             ProveFrames(l, 299, false);
             const Span f = FrameSpan(l, 150);
             Bytes media = l.media;
             media[f.at + f.size / 2] ^= 0x5A;
             SetMedia(l, media);
         },
         [](const Leftover &l, const std::string &) {
             // The stop's file with that byte changed in its media box.
             Bytes expected = l.reference;
             const Span f = FrameSpan(l, 150);
             expected[f.at + f.size / 2] ^= 0x5A;
             const auto recovered = RecoverRecordings(l.folder);
             ASSERT_EQ(recovered, std::vector<std::string>{l.folder + "/" + kFinalName});
             EXPECT_TRUE(wqtest::ReadFileBytes(recovered[0]) == expected) << "byte for byte as that build gave it";
         }},
        {"FirstSampleRecordDamaged",
         [](Leftover &l, const std::string &) {
             Bytes log = l.journalBytes;
             const size_t at = SampleRecordAt(log, 0);
             log[at + 4 + 25 + 2] ^= 0x10;   // a bit of the record's check (after its 25-byte payload)
             SetJournal(l, log);
         },
         RecoveredFrames(0)},
        {"HeaderOnlyLog", [](Leftover &l, const std::string &) { SetJournal(l, HeaderOnly(l.journalBytes)); },
         RecoveredFrames(0)},
        // Older bytes where frame 150 should be begin with an SPS no level
        // allows: after whole frames it ends the walk, as a unit the walk
        // cannot read does. Frame 149 has nothing after it to show it whole.
        {"SpsPastTheLevelsAfterWholeFramesEndsTheWalk",
         [](Leftover &l, const std::string &) {
             SetJournal(l, HeaderOnly(l.journalBytes));
             const Bytes sps = MillionMacroblockSps();
             const Span f = FrameSpan(l, 150);
             ASSERT_GT(f.size, sps.size() + 4);
             Bytes media = l.media;
             for (int i = 0; i < 4; ++i) media[f.at + size_t(i)] = uint8_t(sps.size() >> (24 - 8 * i));
             std::copy(sps.begin(), sps.end(), media.begin() + long(f.at + 4));
             SetMedia(l, media);
         },
         RecoveredUpTo(149)},
        {"LogHolding100Of300SampleRecords",
         [](Leftover &l, const std::string &) { SetJournal(l, JournalUpToSample(l.journalBytes, 100)); },
         RecoveredFrames(100)},
        {"RecordDamagedMidWay",
         [](Leftover &l, const std::string &) {
             Bytes log = l.journalBytes;
             log[SampleRecordAt(log, 150) + 6] ^= 0x01;   // a bit of its offset
             SetJournal(l, log);
         },
         RecoveredFrames(150)},
        {"LogEndingInATornRecord",
         [](Leftover &l, const std::string &) {
             const Bytes log = l.journalBytes;
             SetJournal(l, Bytes(log.begin(), log.begin() + long(SampleRecordAt(log, 200) + 11)));
         },
         RecoveredFrames(200)},
        // The ".part" ends halfway through frame 299's only unit: a unit the
        // end cuts off shows nothing (past a tear, bytes may be anything), so
        // frame 298 has nothing after it to show it whole either. Both stay,
        // as bytes past the index.
        {"TornLastUnitKeepsTheFramesBeforeItsFrame",
         [](Leftover &l, const std::string &) {
             const Span f = FrameSpan(l, 299);
             SetMedia(l, Bytes(l.media.begin(), l.media.begin() + long(f.at + f.size / 2)));
             SetJournal(l, JournalUpToSample(l.journalBytes, 100));
         },
         [](const Leftover &l, const std::string &o) {
             Expected e;
             e.frames = 298;
             e.stamped = 100;
             Recovered(e)(l, o);
         }},
        {"GarbageAfterGoodFrames",
         [](Leftover &l, const std::string &) {
             Bytes media = l.media;
             std::mt19937 random(7);
             for (int i = 0; i < 10000; ++i) media.push_back(uint8_t(random()));
             SetMedia(l, media);
             SetJournal(l, JournalUpToSample(l.journalBytes, 100));
         },
         RecoveredFrames(100)},
        // Frame 201 torn halfway through its slice, then bytes the recorder
        // never wrote (an older file's blocks): where the slice would end,
        // they look like a delimiter the end cuts off. Frames 0 .. 200 are
        // kept; the torn frame and the garbage stay past the index.
        {"TornUnitThenGarbage",
         [](Leftover &l, const std::string &) {
             SetJournal(l, JournalUpToSample(l.journalBytes, 100));
             TearFrame(l, 201, [](size_t tear, size_t unitEnd) {
                 std::mt19937 random(11);
                 Bytes garbage(unitEnd - tear + 3000);
                 for (uint8_t &b : garbage) b = uint8_t(random() | 1);
                 const uint8_t delimiter[5] = {0x7F, 0xFF, 0xFF, 0xFF, 0x09};
                 std::memcpy(&garbage[unitEnd - tear], delimiter, sizeof delimiter);
                 return garbage;
             });
         },
         [](const Leftover &l, const std::string &o) {
             Expected e;
             e.frames = 201;
             e.stamped = 100;
             Recovered(e)(l, o);
         }},
        // Frame 201 torn halfway through its slice, then an older recording
        // of the same camera, lined up so that the torn slice's length ends
        // where one of its frames begins: unit for unit the walk takes the
        // torn frame, and the older frames after it, for frames. The decoder
        // refuses the torn one; all of it stays past the index.
        {"TornUnitThenAnOlderRecording",
         [](Leftover &l, const std::string &) {
             const Bytes older = l.media;
             const Span olderFrame = FrameSpan(l, 262);   // a P frame of the older recording
             SetJournal(l, JournalUpToSample(l.journalBytes, 100));
             TearFrame(l, 201, [&](size_t tear, size_t unitEnd) {
                 const size_t from = olderFrame.at - (unitEnd - tear);
                 return Bytes(older.begin() + long(from), older.end());
             });
         },
         [](const Leftover &l, const std::string &o) {
             Expected e;
             e.frames = 201;
             e.stamped = 100;
             Recovered(e)(l, o);
         }},
        // Written bytes past the last frame, then zeros, then a hole: the
        // written ones stay, the zeros and the hole go.
        {"WrittenTailThenZerosAndAHole",
         [](Leftover &l, const std::string &) {
             Bytes media = l.media;
             for (int i = 0; i < 300; ++i) media.push_back(uint8_t(0xA0 + i % 50));
             media.insert(media.end(), 5000, 0);
             SetMedia(l, media);
             ASSERT_EQ(truncate(l.part.c_str(), off_t(media.size() + (1 << 20))), 0);
             SetJournal(l, JournalUpToSample(l.journalBytes, 250));
         },
         RecoveredFrames(250)},
        // A frame past the log whose middle never reached the disk while
        // its later bytes did: its unit and slice headers read whole, and
        // the decoder passes each of these stretches. None of them is in
        // an escaped unit, so the frame is torn: it and all after it stay
        // as bytes past the index.
        {"ZerosInAFramesMiddleThenItsLaterBytes",
         [](Leftover &l, const std::string &outside) {
             Remake720(l, outside);
             SpoilFrame(l, 12, 11679, 6144, [](size_t) { return uint8_t(0); });
         },
         RecoveredUpTo(12)},
        {"ZerosInAnotherFramesMiddleThenItsLaterBytes",
         [](Leftover &l, const std::string &outside) {
             Remake720(l, outside);
             SpoilFrame(l, 7, 4044, 6144, [](size_t) { return uint8_t(0); });
         },
         RecoveredUpTo(7)},
        // A page written only up to a tear, the rest of it filled with
        // zeros, and the pages after it written.
        {"HoleFillToAPageBoundaryThenLaterPages",
         [](Leftover &l, const std::string &outside) {
             Remake720(l, outside);
             const size_t tear = FrameSpan(l, 12).at + 11424;
             SpoilFrame(l, 12, 11424, 4096 - tear % 4096, [](size_t) { return uint8_t(0); });
         },
         RecoveredUpTo(12)},
        // Blocks an older recording left: the end of its media and its
        // index, whose sizes and offsets are no escaped unit's bytes.
        {"OlderRecordingsBytesInAFramesMiddle",
         [](Leftover &l, const std::string &outside) {
             Remake720(l, outside);
             const Bytes older = l.reference;
             const size_t from = wqtest::MediaBoxEnd(older) - 1024;
             const size_t at = FrameSpan(l, 12).at + 11679;
             SpoilFrame(l, 12, 11679, older.size() - from, [&](size_t p) { return older[from + (p - at)]; });
         },
         RecoveredUpTo(12)},
        {"OddUnitTypesInFramesWithAHeaderOnlyLog",
         [](Leftover &l, const std::string &outside) {
             wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
             Remake(l, FramesWithOddUnits(clip), outside);
             SetJournal(l, HeaderOnly(l.journalBytes));
         },
         RecoveredFrames(0)},
        // The header's checksum damaged: the ".part" is named by its own
        // name (here channel 2), and timed by its SPS.
        {"DamagedLogHeader",
         [](Leftover &l, const std::string &) {
             Bytes log = l.journalBytes;
             log[Records(log).at(0).size - 1] ^= 0x20;
             SetJournal(l, log);
             Rename(l, "rec-20260314-101500-c2-AbCdEf.mp4.part");
         },
         [](const Leftover &l, const std::string &o) {
             Expected e;
             e.restMs = kSpsRateMs;
             e.name = "03-20260314-101500.mp4";
             Recovered(e)(l, o);
         }},
        {"EmptyLog", [](Leftover &l, const std::string &) { SetJournal(l, Bytes()); },
         [](const Leftover &l, const std::string &o) {
             Expected e;
             e.restMs = kSpsRateMs;
             Recovered(e)(l, o);
         }},
        {"PartWithoutALog",
         [](Leftover &l, const std::string &) {
             ASSERT_EQ(unlink(l.journal.c_str()), 0);
             l.journalBytes.clear();
         },
         [](const Leftover &l, const std::string &o) {
             Expected e;
             e.restMs = kSpsRateMs;
             Recovered(e)(l, o);
         }},
        // What a stop leaves when it is killed after writing the index (its
        // media size not yet), or when its rename fails: the index it wrote
        // goes, the new one (the same) takes its place.
        {"FinishInterruptedBeforeTheMediaSize",
         [](Leftover &l, const std::string &) {
             Bytes media = l.media;
             media.insert(media.end(), l.reference.begin() + long(wqtest::MediaBoxEnd(l.reference)),
                          l.reference.end());
             SetMedia(l, media);
         },
         RecoveredAsTheStop()},
        {"StopWhoseRenameWasLost", [](Leftover &l, const std::string &) { SetMedia(l, l.reference); },
         RecoveredAsTheStop()},
        // The same, after a power cut that cost the log its last records:
        // the index the stop began shows the frame before it whole.
        {"InterruptedFinishWithItsLogBehind",
         [](Leftover &l, const std::string &) {
             SetMedia(l, l.reference);
             SetJournal(l, JournalUpToSample(l.journalBytes, 250));
         },
         [](const Leftover &l, const std::string &o) {
             Expected e;
             e.frames = kFrames;
             e.stamped = 250;
             e.tailKept = false;
             Recovered(e)(l, o);
         }},
        {"FieldPairsWithAHeaderOnlyLog",
         [](Leftover &l, const std::string &outside) {
             Remake(l, FieldPairFrames(), outside, 60);
             SetJournal(l, HeaderOnly(l.journalBytes));
         },
         [](const Leftover &l, const std::string &o) {
             NoDecoderCheck hand;
             Expected e;
             e.frames = 59;
             e.decodes = false;
             Recovered(e)(l, o);
         }},
        {"ArbitrarySliceOrderWithAHeaderOnlyLog",
         [](Leftover &l, const std::string &outside) {
             Remake(l, ArbitrarySliceOrderFrames(), outside, 60);
             SetJournal(l, HeaderOnly(l.journalBytes));
         },
         [](const Leftover &l, const std::string &o) {
             NoDecoderCheck hand;
             Expected e;
             e.frames = 59;
             e.decodes = false;
             Recovered(e)(l, o);
         }},
        {"FullDiskChangesNothingAndTheNextStartRecoversAll",
         [](Leftover &l, const std::string &) { SetJournal(l, JournalUpToSample(l.journalBytes, 100)); },
         [](const Leftover &l, const std::string &outside) {
             for (bool halfway : {false, true}) {
                 FullDisk full(halfway);
                 MP4SetFileSystem(&full);
                 const auto recovered = RecoverRecordings(l.folder);
                 wqtest::RestoreRealFileSystem();
                 EXPECT_TRUE(recovered.empty());
                 ExpectUntouched(l);
             }
             RecoveredFrames(100)(l, outside);
         }},
        // The recovery's own finish cut short after its index: the next
        // start gives the file one uninterrupted recovery gives, its index
        // in the place of the first one.
        {"RecoveryCutShortBeforeItsRename",
         [](Leftover &l, const std::string &) {
             Bytes media = l.media;
             for (int i = 0; i < 500; ++i) media.push_back(uint8_t(0x81 + i % 100));
             SetMedia(l, media);
             SetJournal(l, JournalUpToSample(l.journalBytes, 100));
         },
         [](const Leftover &l, const std::string &outside) {
             const std::string name = l.part.substr(l.folder.size());
             ASSERT_TRUE(wqtest::WriteFileBytes(outside + name, l.media));
             ASSERT_TRUE(wqtest::WriteFileBytes(outside + name + ".idx", l.journalBytes));
             const auto once = RecoverRecordings(outside);
             ASSERT_EQ(once.size(), 1u);
             FinishCutShort cutShort;
             MP4SetFileSystem(&cutShort);
             EXPECT_TRUE(RecoverRecordings(l.folder).empty());
             wqtest::RestoreRealFileSystem();
             ASSERT_TRUE(cutShort.cut);
             EXPECT_FALSE(wqtest::ReadFileBytes(l.part) == l.media) << "its index and head written";
             const auto again = RecoverRecordings(l.folder);
             ASSERT_EQ(again, std::vector<std::string>{l.folder + "/" + kFinalName});
             EXPECT_TRUE(wqtest::ReadFileBytes(again[0]) == wqtest::ReadFileBytes(once[0]));
             EXPECT_EQ(wqtest::ListFolder(l.folder), std::vector<std::string>{kFinalName});
         }},
        // Held by a recording that runs (its log's lock already let go, as
        // between two of its writes): left alone while the lock is held.
        {"LockedPartIsLeftAloneUntilItsLockIsFree",
         [](Leftover &l, const std::string &) { SetJournal(l, JournalUpToSample(l.journalBytes, 100)); },
         [](const Leftover &l, const std::string &outside) {
             const int fd = open(l.part.c_str(), O_RDONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(flock(fd, LOCK_EX), 0);
             EXPECT_TRUE(RecoverRecordings(l.folder).empty());
             ExpectUntouched(l);
             close(fd);
             RecoveredFrames(100)(l, outside);
         }},
        {"LogThatIsASecondNameIsLeftWithItsPart",
         [](Leftover &l, const std::string &outside) {
             ASSERT_EQ(link(l.journal.c_str(), (outside + "/kept.idx").c_str()), 0);
         },
         [](const Leftover &l, const std::string &outside) {
             EXPECT_TRUE(RecoverRecordings(l.folder).empty());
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
             SetJournal(l, Bytes(5, 0));
         },
         [](const Leftover &l, const std::string &) {
             EXPECT_TRUE(RecoverRecordings(l.folder).empty());
             EXPECT_TRUE(wqtest::ListFolder(l.folder).empty());
         }},
        {"PartHoldingOnlyItsHeadBesideALogWithOnlyZerosIsRemoved",
         [](Leftover &l, const std::string &) {
             SetMedia(l, Bytes(l.media.begin(), l.media.begin() + 36));
             ASSERT_EQ(truncate(l.part.c_str(), 4096), 0);
             SetJournal(l, Bytes(300, 0));
         },
         [](const Leftover &l, const std::string &) {
             EXPECT_TRUE(RecoverRecordings(l.folder).empty());
             EXPECT_TRUE(wqtest::ListFolder(l.folder).empty());
         }},
        // A ".part" whose log is lost and whose media holds no whole frame
        // is left for a person to look at.
        {"PartWithoutALogNorAWholeFrameIsLeftAsItIs",
         [](Leftover &l, const std::string &) {
             ASSERT_EQ(unlink(l.journal.c_str()), 0);
             const Span f = FrameSpan(l, 0);
             SetMedia(l, Bytes(l.media.begin(), l.media.begin() + long(f.at + f.size + 100)));
         },
         [](const Leftover &l, const std::string &) {
             EXPECT_TRUE(RecoverRecordings(l.folder).empty());
             const std::string part = l.part.substr(l.folder.size() + 1);
             EXPECT_EQ(wqtest::ListFolder(l.folder), std::vector<std::string>{part});
             EXPECT_TRUE(wqtest::ReadFileBytes(l.part) == l.media);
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

// ------------------------------------------------------------------ a logged frame whose bytes changed
// One byte of a logged frame is not what the recorder wrote (another file's
// cluster where its last blocks should be, read back after a power cut):
// that frame is not indexed, whether a durable record covers it or not,
// and neither is any after it, though they are whole and the decoder would
// take them. Every frame before it comes back as the stop wrote it, and
// every byte from it on stays in the file, past the index.
namespace {

enum class Byte { First, Middle, Last };

struct SpoiltCase {
    bool proven;   // below the durable record (after frame 199)
    bool key;
    Byte which;
};

std::string NameOf(const SpoiltCase &c) {
    const char *which[] = {"First", "Middle", "Last"};
    return std::string(which[int(c.which)]) + "ByteOfA" + (c.key ? "Key" : "NonKey") + "Frame" +
           (c.proven ? "BelowTheDurableMark" : "PastTheDurableMark");
}

class MP4SpoiltLoggedFrameTest : public ::testing::TestWithParam<SpoiltCase> {};

void PrintTo(const SpoiltCase &c, std::ostream *os) { *os << NameOf(c); }

bool IsKey(const Index &ix, int i) { return std::find(ix.sync.begin(), ix.sync.end(), uint32_t(i + 1)) != ix.sync.end(); }

// The first frame from `from` on that is (or, `key` false, is not) a key frame.
int FrameFrom(const Leftover &l, int from, bool key) {
    const Index ref = ReadIndex(l.reference);
    for (int i = from; i < int(ref.sizes.size()); ++i)
        if (IsKey(ref, i) == key) return i;
    ADD_FAILURE() << "no such frame from " << from;
    return from;
}

struct BytesSource : H264ByteSource {
    explicit BytesSource(const Bytes &b) : bytes(b) {}
    const Bytes &bytes;
    bool read(uint64_t at, uint8_t *out, size_t n) override {
        if (at > bytes.size() || n > bytes.size() - at) return false;
        std::memcpy(out, bytes.data() + at, n);
        return true;
    }
};

// The parameter sets of the sample at [at, at + size): its units of types 7 and 8.
MP4ParameterSets SetsOf(const Bytes &media, size_t at, size_t size) {
    MP4ParameterSets sets;
    for (size_t p = at; p + 4 < at + size;) {
        const size_t n = wqtest::BigEndian32At(media, p);
        const Bytes unit(media.begin() + long(p + 4), media.begin() + long(p + 4 + n));
        if ((unit[0] & 0x1F) == 7) sets.sps = unit;
        if ((unit[0] & 0x1F) == 8) sets.pps = unit;
        p += 4 + n;
    }
    return sets;
}

// A new value for the byte at `at` of frame `frame` that the player's
// decoder does not notice (the frame, after those from the key frame before
// it, still decodes without an error), as another file's byte can be; a
// change of one bit when every value is noticed.
uint8_t UnnoticedValue(const Leftover &l, int frame, size_t at) {
    const Index ref = ReadIndex(l.reference);
    int key = frame;
    while (key > 0 && !IsKey(ref, key)) --key;
    std::vector<H264WalkedSample> samples;
    for (int i = key; i <= frame; ++i) samples.push_back({ref.offsets[size_t(i)], ref.sizes[size_t(i)], IsKey(ref, i)});
    const MP4ParameterSets sets = SetsOf(l.media, ref.offsets[0], ref.sizes[0]);
    Bytes media = l.media;
    for (int x = 1; x < 256; ++x) {
        media[at] = uint8_t(l.media[at] ^ x);
        BytesSource source(media);
        if (H264CountDecodableSamples(source, samples, samples.size() - 1, sets) == 1) return media[at];
    }
    return uint8_t(l.media[at] ^ 0x04);
}

}  // namespace

TEST_P(MP4SpoiltLoggedFrameTest, IsNotIndexedNorAnyAfterIt) {
    const SpoiltCase &c = GetParam();
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir records, ref;
    const std::string folder = records.path + "/127.0.0.1_80";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    Leftover l = MakeLeftover(clip, folder, ref.path);
    if (HasFailure()) return;
    ProveFrames(l, 200);
    const int spoilt = FrameFrom(l, c.proven ? 100 : 240, c.key);
    ASSERT_EQ(spoilt < 200, c.proven);
    const Span f = FrameSpan(l, spoilt);
    const size_t at = f.at + (c.which == Byte::First ? 0 : c.which == Byte::Middle ? f.size / 2 : f.size - 1);
    // The first byte is a length's: no value of it passes for whole.
    Bytes media = l.media;
    media[at] = c.which == Byte::First ? uint8_t(media[at] ^ 0x04) : UnnoticedValue(l, spoilt, at);
    SetMedia(l, media);
    if (HasFailure()) return;
    RecoveredLoggedUpTo(spoilt)(l, std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, MP4SpoiltLoggedFrameTest,
    ::testing::Values(SpoiltCase{true, true, Byte::First}, SpoiltCase{true, true, Byte::Middle},
                      SpoiltCase{true, true, Byte::Last}, SpoiltCase{true, false, Byte::First},
                      SpoiltCase{true, false, Byte::Middle}, SpoiltCase{true, false, Byte::Last},
                      SpoiltCase{false, true, Byte::First}, SpoiltCase{false, true, Byte::Middle},
                      SpoiltCase{false, true, Byte::Last}, SpoiltCase{false, false, Byte::First},
                      SpoiltCase{false, false, Byte::Middle}, SpoiltCase{false, false, Byte::Last}),
    [](const ::testing::TestParamInfo<SpoiltCase> &info) { return NameOf(info.param); });

// A 100-frame recording of each clip left with its whole journal, the last
// 32 bytes of frame k (k = 5, 15, ..., 95) replaced by random bytes or by
// bytes from elsewhere in the file (an older recording's cluster), with the
// journal as written (its frames unproven) and with a durable record proving
// them:
// frames 0 .. k-1 come back as the stop wrote them, and none from k on.
// Each clip is recorded once; every case starts from a copy of its leftover.
TEST(MP4CutShort, LoggedFramesEndingInOtherBytesAreNotIndexed) {
    const char *clips[] = {"cif_25.h264", "d1_25.h264", "hd720_25.h264"};
    constexpr int kRecorded = 100;
    std::mt19937 random(20261215);
    int indexedDamaged = 0, cases = 0;
    for (const char *name : clips) {
        wqtest::H264Clip clip(wqtest::FixturePath(name));
        ASSERT_TRUE(clip.ok()) << name;
        wqtest::TempDir made, ref;
        const Leftover recorded = wqtest::MakeRecordingLeftover(clip, made.path, ref.path, kRecorded);
        if (HasFailure()) return;
        for (const bool older : {false, true}) {
            for (const bool proven : {false, true}) {
                for (int k = 5; k < kRecorded; k += 10) {
                    SCOPED_TRACE(std::string(name) + (older ? " older bytes" : " random bytes") +
                                 (proven ? ", proven" : ", unproven") + ", frame " + std::to_string(k));
                    wqtest::TempDir records;
                    Leftover l = recorded;
                    l.folder = records.path;
                    l.part = records.path + recorded.part.substr(recorded.folder.size());
                    l.journal = l.part + ".idx";
                    ASSERT_TRUE(wqtest::WriteFileBytes(l.part, l.media));
                    ASSERT_TRUE(wqtest::WriteFileBytes(l.journal, l.journalBytes));
                    if (proven) ProveFrames(l, kRecorded - 1);
                    const Span f = FrameSpan(l, k), source = FrameSpan(l, k - 3);
                    ASSERT_GT(f.size, 40u);
                    Bytes media = l.media;
                    for (size_t i = 0; i < 32; ++i)
                        media[f.at + f.size - 32 + i] =
                            older ? l.media[source.at + source.size / 3 + i] : uint8_t(random());
                    if (media == l.media) continue;   // random bytes that happen to be the same
                    SetMedia(l, media);
                    ++cases;
                    const auto recovered = RecoverRecordings(l.folder);
                    ASSERT_EQ(recovered.size(), 1u);
                    const Bytes file = wqtest::ReadFileBytes(recovered[0]);
                    const Index got = ReadIndex(file), want = ReadIndex(l.reference);
                    ASSERT_TRUE(got.ok);
                    if (got.sizes.size() > size_t(k)) ++indexedDamaged;
                    EXPECT_EQ(got.sizes.size(), size_t(k)) << "every frame before the damaged one, and no more";
                    for (size_t i = 0; i < got.sizes.size() && i < size_t(k); ++i)
                        EXPECT_TRUE(Sample(file, got, i) == Sample(l.reference, want, i)) << "frame " << i;
                }
            }
        }
    }
    EXPECT_EQ(indexedDamaged, 0) << "of " << cases << " damaged logged frames";
}

// ------------------------------------------------------------------ pictures past H.264's levels

// How far the virtual memory of this process ever reached, in KiB.
uint64_t VmPeakKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "VmPeak:") == 0) return std::stoull(line.substr(7));
    return 0;
}

// A recording of frames whose SPS claims 1024 x 1024 macroblocks (16384 x
// 16384 pixels): the recorder takes such a stream as its camera sends it.
std::vector<Bytes> MillionMacroblockFrames() {
    const Bytes sps = MillionMacroblockSps();
    // Slice headers a decoder reads whole (so that it starts a picture),
    // then bytes standing for slice data.
    auto slice = [](bool idr, uint32_t frameNum) {
        BitWriter b;
        b.ue(0).ue(idr ? 7 : 5).ue(0).u(4, frameNum);
        if (idr) b.ue(0).u(1, 0).u(1, 0);   // idr_pic_id, no_output_of_prior_pics, long_term_reference
        else b.u(1, 0).u(1, 0).u(1, 0);     // no override, no list modification, sliding window
        b.se(0).ue(1);                      // slice_qp_delta, no deblocking
        return b.nal(idr ? 0x65 : 0x41, 60);
    };
    const HandMade m;
    std::vector<Bytes> frames = {AnnexB({sps, m.pps(), slice(true, 0)})};
    for (uint32_t n = 1; n < 20; ++n) frames.push_back(AnnexB({slice(false, n)}));
    return frames;
}

// A ".part" whose SPS claims more than any H.264 level allows (from its
// log or its media) is left as it is, with its log, and nothing is had for
// the picture it claims: the recovery runs in a child whose peak of virtual
// memory must grow by less than one such picture (16384 x 16384 in 4:2:0
// takes 384 MiB).
TEST(MP4CutShort, SpsPastH264sLevelsLeavesThePartAsItIs) {
    struct Row {
        const char *name;
        std::function<void(Leftover &)> cut;
    };
    const Row rows[] = {
        {"its whole log", [](Leftover &) {}},
        {"its log's header alone", [](Leftover &l) { SetJournal(l, HeaderOnly(l.journalBytes)); }},
        {"no log",
         [](Leftover &l) {
             ASSERT_EQ(unlink(l.journal.c_str()), 0);
             l.journalBytes.clear();
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        wqtest::TempDir records, ref;
        Leftover l = wqtest::MakeRecordingLeftover(MillionMacroblockFrames(), records.path, ref.path, 20);
        row.cut(l);
        if (HasFatalFailure()) return;
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uint64_t before = VmPeakKib();
            const bool none = RecoverRecordings(l.folder).empty();
            const uint64_t grown = VmPeakKib() - before;
            _exit(!none ? 1 : grown >= 256 * 1024 ? 2 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_NE(WEXITSTATUS(status), 1) << "nothing is recovered";
        EXPECT_NE(WEXITSTATUS(status), 2) << "no memory had for the picture";
        if (l.journalBytes.empty()) {
            const std::string part = l.part.substr(l.folder.size() + 1);
            EXPECT_EQ(wqtest::ListFolder(l.folder), std::vector<std::string>{part});
            EXPECT_TRUE(wqtest::ReadFileBytes(l.part) == l.media) << "the .part as it was";
        } else {
            ExpectUntouched(l);
        }
    }
}

// Names from before the channel was added ("rec-<time>-XXXXXX.mp4.part"):
// the log names the file; without a usable log header it is channel 0's.
TEST(MP4CutShort, OldStyleNamesAreNamedByTheirLogElseAsChannel0) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    for (bool headerDamaged : {false, true}) {
        SCOPED_TRACE(headerDamaged ? "damaged header" : "whole log");
        wqtest::TempDir records, ref;
        Leftover l = MakeLeftover(clip, records.path, ref.path, 60);
        Bytes log = l.journalBytes;
        const RecordSpan header = Records(log).at(0);
        if (headerDamaged) {
            log[header.at + 5] ^= 0x01;
        } else {
            // Channel 3 in the header, checksum made right.
            log[header.at + 4 + 12] = 3;
            uint32_t h = 2166136261u;
            for (size_t i = header.at; i < header.at + header.size - 4; ++i) h = (h ^ log[i]) * 16777619u;
            for (int i = 0; i < 4; ++i) log[header.at + header.size - 4 + size_t(i)] = uint8_t(h >> (8 * i));
        }
        SetJournal(l, log);
        Rename(l, "rec-20260314-101500-GhIjKl.mp4.part");
        Expected e;
        e.frames = headerDamaged ? 59 : 60;   // a whole log shows the last frame whole
        e.stamped = headerDamaged ? 0 : 60;
        // The last logged frame lasts the stamps' mean gap.
        e.restMs = headerDamaged ? kSpsRateMs : kStampGapMs;
        e.name = headerDamaged ? "01-20260314-101500.mp4" : "04-20260314-101500.mp4";
        ExpectRecovered(l, e);
    }
}

// A leftover whose written bytes run past 4 GiB (a file system that kept
// some far out): they stay, and the media box takes a 64-bit size to cover
// them. A player reads the frames back.
TEST(MP4CutShort, WrittenBytesPast4GiBGiveTheMediaBoxA64BitSize) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    wqtest::TempDir records, ref;
    Leftover l = MakeLeftover(clip, records.path, ref.path, 60);
    const uint64_t far = (9ull << 29) + 123;   // 4.5 GiB
    const int fd = open(l.part.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const uint8_t written[3] = {0xC1, 0xC2, 0xC3};
    if (pwrite(fd, written, sizeof written, off_t(far)) != ssize_t(sizeof written)) {
        close(fd);
        GTEST_SKIP() << "no file of more than 4 GiB here";
    }
    close(fd);
    const auto recovered = RecoverRecordings(records.path);
    ASSERT_EQ(recovered, std::vector<std::string>{records.path + "/" + kFinalName});
    const int in = open(recovered[0].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    uint8_t box[16], tail[3];
    ASSERT_EQ(pread(in, box, sizeof box, 20), ssize_t(sizeof box));
    ASSERT_EQ(pread(in, tail, sizeof tail, off_t(far)), ssize_t(sizeof tail));
    struct stat st;
    ASSERT_EQ(fstat(in, &st), 0);
    close(in);
    const Bytes expected = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    EXPECT_TRUE(Bytes(box, box + 8) == expected) << "a media box with a 64-bit size, where the free box was";
    uint64_t size = 0;
    for (int i = 8; i < 16; ++i) size = size << 8 | box[i];
    EXPECT_EQ(size, far + 3 - 20) << "covering the bytes written far out";
    EXPECT_TRUE(std::memcmp(tail, written, 3) == 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 64ull << 20) << "the hole stays a hole";
    // A player reads every frame from it, as the stop's file holds them.
    EXPECT_TRUE(wqtest::DemuxedSamples(recovered[0]) ==
                Bytes(l.reference.begin() + 36, l.reference.begin() + long(wqtest::MediaBoxEnd(l.reference))));
}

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
    EXPECT_TRUE(RecoverRecordings(dir.path).empty());
    EXPECT_EQ(wqtest::ListFolder(dir.path).size(), 6u) << "a running recording's files stay";

    close(lockA);
    close(lockB);
    close(lockC);
    EXPECT_TRUE(RecoverRecordings(dir.path).empty());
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
    EXPECT_TRUE(RecoverRecordings(dir.path).empty());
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
        if (!RecoverRecordings(folder).empty()) out += "recovered on a full disk;";
        const std::string partName = l.part.substr(folder.size() + 1);
        if (wqtest::ListFolder(folder) != std::vector<std::string>{partName, partName + ".idx"}) out += "folder changed;";
        if (wqtest::ReadFileBytes(l.part) != l.media) out += ".part changed;";
        if (wqtest::ReadFileBytes(l.journal) != l.journalBytes) out += "log changed;";
        unlink(filler.c_str());
        const auto recovered = RecoverRecordings(folder);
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
