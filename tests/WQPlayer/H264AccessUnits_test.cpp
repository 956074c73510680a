// The walk that cuts a recording's media back into the frames it was
// written as: real clips stored as the recorder stores them (so the true
// frames are known) and hand-made units for what the clips lack (fields,
// slice order, redundant slices, prefix and vendor units), each row ending
// whole, torn, in garbage, in another recording, or at the recorder's index.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "H264BitWriter.h"
#include "H264AccessUnits.h"
#include "H264Clip.h"
#include "MP4Chunk.h"
#include "TestEnv.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<H264WalkedSample>;

using wqtest::MemorySource;

uint32_t BE32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void Append(Bytes &to, const Bytes &bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

Bytes Length(size_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// The start of the index the recorder writes after the last frame.
Bytes MoovBox() {
    Bytes b = {0, 0, 0, 0x74, 'm', 'o', 'o', 'v', 0, 0, 0, 0x6C, 'm', 'v', 'h', 'd'};
    b.resize(0x74, 0);
    return b;
}

// ------------------------------------------------------------------ real clips

// A clip as the recorder stores it: each frame one sample of length-prefixed
// units, back to back.
struct Recording {
    Bytes media;
    Samples frames;
    MP4ParameterSets sets;
};

Recording Record(const std::string &name) {
    Recording r;
    wqtest::H264Clip clip(wqtest::FixturePath(name));
    EXPECT_TRUE(clip.ok()) << name;
    Bytes sample;
    for (const auto &au : clip.units()) {
        bool key = false;
        const size_t n = ConvertAnnexBToLengthPrefixed(au.bytes.data(), au.bytes.size(), sample, &r.sets, &key);
        r.frames.push_back({r.media.size(), n, key});
        r.media.insert(r.media.end(), sample.begin(), sample.begin() + long(n));
    }
    return r;
}

Samples FramesOf(const Recording &r, size_t first, size_t last) {
    return Samples(r.frames.begin() + long(first), r.frames.begin() + long(last));
}

// Where each unit of a sample starts.
std::vector<uint64_t> UnitsOf(const Bytes &media, const H264WalkedSample &s) {
    std::vector<uint64_t> at;
    for (uint64_t p = s.offset; p < s.offset + s.size; p += 4 + BE32(media.data() + p)) at.push_back(p);
    return at;
}

// ------------------------------------------------------------------ hand-made units

using BitWriter = wqtest::H264BitWriter;

// A stream's parameters: one SPS (id 0, 22x18 macroblocks, 352x288 frames)
// and one PPS (id 0).
struct Params {
    bool frameMbsOnly = true;
    uint32_t pocType = 2;
    bool bottomFieldPicOrder = false;
    bool redundantPicCnt = false;
    uint32_t mbsWide = 22, mbsHigh = 18;   // of a frame

    Bytes sps() const {
        BitWriter w;
        w.u(8, 77).u(8, 0).u(8, 30).ue(0);   // main profile, level 3, id 0
        w.ue(0);                             // log2_max_frame_num 4
        w.ue(pocType);
        if (pocType == 0) w.ue(2);           // log2_max_pic_order_cnt_lsb 6
        w.ue(2).u(1, 0).ue(mbsWide - 1).ue(frameMbsOnly ? mbsHigh - 1 : mbsHigh / 2 - 1);
        w.u(1, frameMbsOnly);
        if (!frameMbsOnly) w.u(1, 0);
        w.u(1, 1).u(1, 0).u(1, 0);           // direct_8x8, no cropping, no VUI
        return w.nal(0x67);
    }
    Bytes pps(uint32_t id = 0) const {
        BitWriter w;
        w.ue(id).ue(0).u(1, 0).u(1, bottomFieldPicOrder).ue(0).ue(0).ue(0).u(1, 0).u(2, 0);
        w.se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, redundantPicCnt);
        return w.nal(0x68);
    }
};

// One slice, its header fields set one by one.
struct Slice {
    const Params &p;
    uint32_t refIdc = 2, firstMb = 0, type = 5 /* P */, pps = 0, frameNum = 0, idrPicId = 0, pocLsb = 0;
    uint32_t redundant = 0;
    bool idr = false, field = false, bottom = false;

    explicit Slice(const Params &params) : p(params) {}
    Slice &key(uint32_t picId = 0) {
        idr = true;
        type = 7;   // I
        idrPicId = picId;
        return *this;
    }
    Slice &frame(uint32_t n) {
        frameNum = n;
        return *this;
    }
    Slice &mb(uint32_t n) {
        firstMb = n;
        return *this;
    }
    Slice &top() {
        field = true;
        bottom = false;
        return *this;
    }
    Slice &bot() {
        field = true;
        bottom = true;
        return *this;
    }
    Slice &nonRef() {
        refIdc = 0;
        return *this;
    }
    Slice &poc(uint32_t lsb) {
        pocLsb = lsb;
        return *this;
    }
    Slice &usePps(uint32_t id) {
        pps = id;
        return *this;
    }
    Slice &redundantCount(uint32_t n) {
        redundant = n;
        return *this;
    }
    Bytes nal() const {
        BitWriter w;
        w.ue(firstMb).ue(type).ue(pps).u(4, frameNum);
        if (!p.frameMbsOnly) {
            w.u(1, field);
            if (field) w.u(1, bottom);
        }
        if (idr) w.ue(idrPicId);
        if (p.pocType == 0) {
            w.u(6, pocLsb);
            if (p.bottomFieldPicOrder && !field) w.se(0);
        }
        if (p.redundantPicCnt) w.ue(redundant);
        return w.nal(uint8_t(refIdc << 5 | (idr ? 5 : 1)), 40);
    }
};

Bytes Unit(int type, size_t n = 12) {
    Bytes b(n, 0x44);
    b[0] = uint8_t(0x60 | type);
    if (type == 0 || type >= 24) b[0] = uint8_t(type);   // nal_ref_idc 0 for the unspecified ones
    return b;
}

// Media written frame by frame, so the true samples are known.
struct Writer {
    Bytes media;
    Samples frames;
    size_t start = 0;
    bool key = false;

    Writer &frame() {
        start = media.size();
        key = false;
        return *this;
    }
    Writer &put(const Bytes &nal) {
        Append(media, Length(nal.size()));
        Append(media, nal);
        if ((nal[0] & 0x1F) == 5) key = true;
        return *this;
    }
    Writer &done() {
        frames.push_back({start, media.size() - start, key});
        return *this;
    }
    // A whole frame of the given units.
    Writer &whole(std::initializer_list<Bytes> units) {
        frame();
        for (const Bytes &u : units) put(u);
        return done();
    }
};

// ------------------------------------------------------------------ the table

struct WalkSetup {
    Bytes media;
    uint64_t from = 0;
    uint64_t end = UINT64_MAX;   // the media's size unless set
    MP4ParameterSets known;
    H264WalkLimits limits;
    size_t refuse = SIZE_MAX;    // the callback refuses the sample of this index
    Samples expected;
    H264WalkStop stop = H264WalkStop::End;
    uint64_t stopAt = 0;
    MP4ParameterSets firstSets;  // checked when not empty
};

struct WalkCase {
    const char *name;
    std::function<WalkSetup()> make;
};

void PrintTo(const WalkCase &c, std::ostream *os) { *os << c.name; }

std::string Describe(const Samples &s) {
    std::string out;
    for (const auto &x : s)
        out += "(" + std::to_string(x.offset) + "," + std::to_string(x.size) + (x.key ? ",key) " : ") ");
    return out;
}

const char *StopName(H264WalkStop s) {
    switch (s) {
    case H264WalkStop::End: return "End";
    case H264WalkStop::NotAUnit: return "NotAUnit";
    case H264WalkStop::Box: return "Box";
    case H264WalkStop::TooLarge: return "TooLarge";
    case H264WalkStop::NewPictureSize: return "NewPictureSize";
    case H264WalkStop::Refused: return "Refused";
    case H264WalkStop::Torn: return "Torn";
    case H264WalkStop::PastLevels: return "PastLevels";
    }
    return "?";
}

// A clip's frames, then `tail`: every frame has evidence, the walk stops at
// the tail.
WalkSetup ClipThen(const char *clip, const Bytes &tail, H264WalkStop stop) {
    const Recording r = Record(clip);
    WalkSetup s;
    s.media = r.media;
    s.stopAt = s.media.size();
    Append(s.media, tail);
    s.expected = r.frames;
    s.stop = stop;
    s.firstSets = r.sets;
    return s;
}

// The unit at `unit` of the frame written only up to the middle of that
// unit, then `after`, placed so that the torn unit's claimed end falls on
// after[landing].
WalkSetup TornThen(const Recording &r, size_t frame, size_t unit, const Bytes &after, size_t landing) {
    WalkSetup s;
    const uint64_t at = UnitsOf(r.media, r.frames[frame]).at(unit);
    const uint32_t claimed = BE32(r.media.data() + at);
    const size_t written = size_t(at + 4 + claimed / 2);
    s.media.assign(r.media.begin(), r.media.begin() + long(written));
    const size_t rest = claimed - claimed / 2;
    EXPECT_GE(landing, rest);
    s.media.insert(s.media.end(), after.begin() + long(landing - rest), after.end());
    s.stopAt = at + 4 + claimed;
    return s;
}

// The hand-made frames, then the index the recorder writes: every frame
// has evidence.
WalkSetup FramesThenIndex(const Writer &w) {
    WalkSetup c;
    c.media = w.media;
    c.stopAt = c.media.size();
    Append(c.media, MoovBox());
    c.expected = w.frames;
    c.stop = H264WalkStop::Box;
    return c;
}

// The clip as recorded, `n` bytes of frame `frame` from `into` bytes into it
// made what `fill` gives (by media offset), every byte after them as
// written: frames before it are kept, the walk stops at it as torn.
WalkSetup SpoiltFrame(const char *clip, size_t frame, size_t into, size_t n,
                      const std::function<uint8_t(const Bytes &media, size_t at)> &fill) {
    const Recording r = Record(clip);
    WalkSetup s;
    s.media = r.media;
    const H264WalkedSample f = r.frames.at(frame);
    EXPECT_LT(into + n, f.size);
    for (size_t at = f.offset + into; at < f.offset + into + n; ++at) s.media[at] = fill(r.media, at);
    s.expected = FramesOf(r, 0, frame);
    s.stop = H264WalkStop::Torn;
    s.stopAt = f.offset;
    return s;
}

// A hand-made stream whose first frame holds one slice of `filler` bytes,
// `bytes` written over it from `into` bytes past its unit's header byte,
// then whole frames after it.
WalkSetup SliceWith(size_t filler, size_t into, const Bytes &bytes, bool torn) {
    Params p;
    const Slice s(p);
    Writer w;
    w.frame().put(p.sps()).put(p.pps());
    const size_t unit = w.media.size() + 4;
    BitWriter b;
    b.ue(0).ue(7).ue(0).u(4, 0).ue(0);
    w.put(b.nal(0x65, filler)).done();
    w.whole({Slice(s).frame(1).nal()});
    w.whole({Slice(s).frame(2).nal()});
    WalkSetup c = FramesThenIndex(w);
    EXPECT_LT(into + bytes.size(), BE32(c.media.data() + unit - 4));
    std::copy(bytes.begin(), bytes.end(), c.media.begin() + long(unit + into));
    if (torn) {
        c.expected.clear();
        c.stop = H264WalkStop::Torn;
        // In the bytes read for its header, the slice shows no picture's
        // start; further in, its sample is refused as a whole.
        c.stopAt = into + bytes.size() <= 384 ? unit - 4 : 0;
    }
    return c;
}

// An SPS of the high profiles, each field given.
struct SpsFields {
    uint32_t profile = 100, level = 40, id = 0, chroma = 1, depthLuma = 8, depthChroma = 8;
    bool separatePlanes = false;
    uint32_t frameNumBits = 4, pocLsbBits = 6, refs = 2;
    uint32_t mbsWide = 22, mapUnitsHigh = 18;
    bool frameMbsOnly = true;

    Bytes nal() const {
        BitWriter w;
        w.u(8, profile).u(8, 0).u(8, level).ue(id);
        w.ue(chroma);
        if (chroma == 3) w.u(1, separatePlanes);
        w.ue(depthLuma - 8).ue(depthChroma - 8).u(1, 0).u(1, 0);
        w.ue(frameNumBits - 4).ue(0).ue(pocLsbBits - 4);
        w.ue(refs).u(1, 0).ue(mbsWide - 1).ue(mapUnitsHigh - 1).u(1, frameMbsOnly);
        if (!frameMbsOnly) w.u(1, 0);
        w.u(1, 1).u(1, 0).u(1, 0);   // direct_8x8, no cropping, no VUI
        return w.nal(0x67);
    }
};

// A key frame whose SPS is `sps`, after whole frames of a usual stream.
WalkSetup FramesThenSps(const Bytes &sps) {
    Params p;
    const Slice s(p);
    Writer w;
    w.whole({p.sps(), p.pps(), Slice(s).key().nal()});
    w.whole({Slice(s).frame(1).nal()});
    WalkSetup c;
    c.media = w.media;
    const size_t at = c.media.size();
    Append(c.media, Length(sps.size()));
    Append(c.media, sps);
    Append(c.media, Length(p.pps().size()));
    Append(c.media, p.pps());
    const Bytes key = Slice(s).key(1).nal();
    Append(c.media, Length(key.size()));
    Append(c.media, key);
    Append(c.media, MoovBox());
    c.expected = {w.frames[0]};
    c.stop = H264WalkStop::PastLevels;
    c.stopAt = at;
    return c;
}

std::vector<WalkCase> Cases() {
    return {
        // ------------------------------------------------ real clips, whole
        {"ClipEndingAtItsLastFrameKeepsAllButThatOne",
         [] {
             WalkSetup s = ClipThen("cif_25.h264", {}, H264WalkStop::End);
             s.expected.pop_back();
             return s;
         }},
        {"ClipFollowedByTheIndexKeepsEveryFrame", [] { return ClipThen("cif_25.h264", MoovBox(), H264WalkStop::Box); }},
        {"CabacClipFollowedByTheIndex", [] { return ClipThen("hd720_25.h264", MoovBox(), H264WalkStop::Box); }},
        {"DelimiterBeforeEveryFrame", [] { return ClipThen("cif_aud.h264", MoovBox(), H264WalkStop::Box); }},
        {"IndexWhoseHeaderAloneWasWritten",
         [] {
             Bytes head = MoovBox();
             head.resize(10);
             return ClipThen("cif_25.h264", head, H264WalkStop::Box);
         }},
        {"ZerosAfterTheLastFrame",
         [] {
             WalkSetup s = ClipThen("cif_25.h264", Bytes(4096, 0), H264WalkStop::NotAUnit);
             s.expected.pop_back();
             return s;
         }},
        {"RefusedSampleStopsTheWalk",
         [] {
             WalkSetup s = ClipThen("cif_25.h264", MoovBox(), H264WalkStop::Refused);
             s.refuse = 2;
             s.stopAt = s.expected[2].offset;
             s.expected.resize(2);
             return s;
         }},
        // ------------------------------------------------ where the log left off
        {"FromMidStreamWithTheLogsParameterSets",
         [] {
             const Recording r = Record("cif_25.h264");
             WalkSetup s = ClipThen("cif_25.h264", MoovBox(), H264WalkStop::Box);
             s.from = r.frames[5].offset;
             s.known = r.sets;
             s.expected = FramesOf(r, 5, r.frames.size());
             return s;
         }},
        {"FromMidStreamWithoutParameterSetsReadsNoSlice",
         [] {
             const Recording r = Record("cif_25.h264");
             WalkSetup s = ClipThen("cif_25.h264", MoovBox(), H264WalkStop::NotAUnit);
             s.from = s.stopAt = r.frames[5].offset;
             s.expected.clear();
             s.firstSets = {};
             return s;
         }},
        // ------------------------------------------------ torn
        {"TearInAPFrameLeavesTheFrameBeforeWithoutEvidence",
         [] {
             const Recording r = Record("cif_25.h264");
             WalkSetup s;
             EXPECT_EQ(UnitsOf(r.media, r.frames[12]).size(), 1u);
             s.media = r.media;
             s.end = r.frames[12].offset + r.frames[12].size / 2;
             s.expected = FramesOf(r, 0, 11);
             s.stopAt = r.frames[12].offset;
             return s;
         }},
        {"TearInAKeyFramesSliceKeepsTheFrameBeforeItsParameterSets",
         [] {
             const Recording r = Record("cif_25.h264");
             const std::vector<uint64_t> units = UnitsOf(r.media, r.frames[25]);
             EXPECT_EQ(units.size(), 3u) << "SPS, PPS, IDR slice";
             WalkSetup s;
             s.media = r.media;
             s.end = units[2] + 100;
             s.expected = FramesOf(r, 0, 25);
             s.stopAt = units[2];
             return s;
         }},
        {"TearThenGarbageWhoseFirstUnitTheEndCutsOff",
         [] {
             const Recording r = Record("cif_25.h264");
             std::mt19937 random(5);
             Bytes garbage(20000);
             for (auto &b : garbage) b = uint8_t(random());
             // What lies at the torn unit's claimed end reads as an SPS
             // claiming 16 KiB: a unit the end cuts off.
             const Bytes cut = {0, 0, 0x40, 0, 0x67, 0x4D, 0, 0x1E};
             std::copy(cut.begin(), cut.end(), garbage.begin() + 16000);
             WalkSetup s = TornThen(r, 12, 0, garbage, 16000);
             s.expected = FramesOf(r, 0, 12);
             return s;
         }},
        {"TornUnitCompletedByTheZerosOfItsBlockThenWrittenBlocks",
         [] {
             // The file system filled the rest of the block the tear ended in
             // with zeros, and later blocks were written: the torn unit's
             // claimed end falls on the next frame, whole. A NAL unit never
             // ends in a zero byte, so the torn one is not taken for whole,
             // and the frame before it has nothing to show it whole either.
             const Recording r = Record("cif_25.h264");
             const uint64_t at = UnitsOf(r.media, r.frames[12]).at(0);
             const uint32_t claimed = BE32(r.media.data() + at);
             Bytes after(claimed - claimed / 2, 0);
             after.insert(after.end(), r.media.begin() + long(r.frames[13].offset), r.media.end());
             WalkSetup s = TornThen(r, 12, 0, after, claimed - claimed / 2);
             s.expected = FramesOf(r, 0, 11);
             s.stop = H264WalkStop::NotAUnit;
             s.stopAt = at;
             return s;
         }},
        {"WholeFramesThenAUnitClaimingBytesPastTheEnd",
         [] {
             const Recording r = Record("cif_25.h264");
             WalkSetup s;
             s.media.assign(r.media.begin(), r.media.begin() + long(r.frames[21].offset));
             // A slice with first_mb_in_slice 0 claiming a mebibyte.
             Append(s.media, {0, 0x10, 0, 0, 0x65, 0x88, 0x84, 0x00, 0x21});
             s.expected = FramesOf(r, 0, 20);
             s.stopAt = r.frames[21].offset;
             return s;
         }},
        {"TearThenAnotherRecordingOfAnotherSize",
         [] {
             const Recording r = Record("cif_25.h264");
             const Recording other = Record("d1_25.h264");
             // The torn unit's claimed end falls on the other recording's key
             // frame: its SPS is whole, but of another size.
             WalkSetup s = TornThen(r, 12, 0, other.media, size_t(other.frames[25].offset));
             s.expected = FramesOf(r, 0, 12);
             s.stop = H264WalkStop::NewPictureSize;
             return s;
         }},
        // ------------------------------------------------ limits and sizes
        {"PictureSizeChangingMidStream",
         [] {
             const Recording r = Record("size_change.h264");
             WalkSetup s;
             s.media = r.media;
             int w = 0, h = 0;
             const uint64_t second = r.frames.at(25).offset;
             EXPECT_TRUE(H264SpsPictureSize(r.media.data() + second + 4, BE32(r.media.data() + second), &w, &h));
             EXPECT_EQ(w, 352) << "the second part starts at frame 25";
             s.expected = FramesOf(r, 0, 24);
             s.stop = H264WalkStop::NewPictureSize;
             s.stopAt = second;
             return s;
         }},
        {"ParameterSetsOfTheLogGiveAnotherSize",
         [] {
             WalkSetup s = ClipThen("d1_25.h264", MoovBox(), H264WalkStop::NewPictureSize);
             s.known = Record("cif_25.h264").sets;
             s.expected.clear();
             s.stopAt = 0;
             s.firstSets = {};
             return s;
         }},
        {"AccessUnitOverTheLargestSample",
         [] {
             const Recording r = Record("cif_25.h264");
             WalkSetup s = ClipThen("cif_25.h264", MoovBox(), H264WalkStop::TooLarge);
             s.from = r.frames[1].offset;
             s.known = r.sets;
             uint64_t largest = 0;
             for (size_t i = 1; i < 25; ++i) largest = std::max(largest, r.frames[i].size);
             EXPECT_GT(r.frames[25].size, largest);
             s.limits.maxSampleBytes = largest;
             s.expected = FramesOf(r, 1, 25);
             s.stopAt = r.frames[25].offset;
             return s;
         }},
        {"ParameterSetOverItsLimit",
         [] {
             const Recording r = Record("cif_25.h264");
             WalkSetup s = ClipThen("cif_25.h264", MoovBox(), H264WalkStop::TooLarge);
             s.from = r.frames[1].offset;
             s.known = r.sets;
             s.limits.maxParameterSetBytes = uint32_t(r.sets.sps.size() - 1);
             // The SPS before frame 25 is not read: frame 24 has no evidence.
             s.expected = FramesOf(r, 1, 24);
             s.stopAt = r.frames[25].offset;
             return s;
         }},
        // ------------------------------------------------ hand-made
        {"FieldPairsAreOneSample",
         [] {
             Params p;
             p.frameMbsOnly = false;
             p.pocType = 0;
             const Slice s(p);
             Writer w;
             // An IDR top field with its bottom field (not IDR), two slices each.
             w.frame().put(p.sps()).put(p.pps());
             w.put(Slice(s).key().top().mb(0).nal()).put(Slice(s).key().top().mb(99).nal());
             w.put(Slice(s).frame(0).bot().poc(1).mb(0).nal()).put(Slice(s).frame(0).bot().poc(1).mb(99).nal()).done();
             w.whole({Slice(s).frame(1).top().poc(4).nal(), Slice(s).frame(1).bot().poc(5).nal()});
             // A bottom field first.
             w.whole({Slice(s).frame(2).bot().poc(9).nal(), Slice(s).frame(2).top().poc(8).nal()});
             // Two non-reference fields.
             w.whole({Slice(s).frame(3).top().nonRef().poc(12).nal(), Slice(s).frame(3).bot().nonRef().poc(13).nal()});
             // Fields of two frame_num values: each a frame of its own.
             w.whole({Slice(s).frame(3).top().poc(16).nal()});
             w.whole({Slice(s).frame(4).bot().poc(21).nal()});
             // Same parity twice: the first has no second field.
             w.whole({Slice(s).frame(5).top().poc(24).nal()});
             w.whole({Slice(s).frame(5).top().poc(26).nal(), Slice(s).frame(5).bot().poc(27).nal()});
             // One reference and one non-reference field.
             w.whole({Slice(s).frame(6).top().poc(28).nal()});
             w.whole({Slice(s).frame(6).bot().nonRef().poc(29).nal()});
             // A frame picture among fields.
             w.whole({Slice(s).frame(7).poc(32).nal()});
             // An IDR field after a non-IDR field of the same frame_num.
             w.whole({Slice(s).frame(0).bot().poc(34).nal()});
             w.whole({Slice(s).key(1).top().poc(0).nal(), Slice(s).frame(0).bot().poc(1).nal()});
             WalkSetup c;
             c.media = w.media;
             c.stopAt = c.media.size();
             Append(c.media, MoovBox());
             c.expected = w.frames;
             c.stop = H264WalkStop::Box;
             c.firstSets = {p.sps(), p.pps()};
             return c;
         }},
        {"FirstFieldWhoseSecondFieldIsTorn",
         [] {
             Params p;
             p.frameMbsOnly = false;
             const Slice s(p);
             Writer w;
             w.whole({p.sps(), p.pps(), Slice(s).key().top().nal(), Slice(s).frame(0).bot().nal()});
             w.whole({Slice(s).frame(1).top().nal()});
             WalkSetup c;
             c.media = w.media;
             c.stopAt = c.media.size();
             const Bytes second = Slice(s).frame(1).bot().nal();
             Append(c.media, Length(second.size()));
             Append(c.media, Bytes(second.begin(), second.begin() + 20));
             c.expected = {w.frames[0]};
             return c;
         }},
        {"SlicesInAnyOrderAndSeveralPerPicture",
         [] {
             Params p;
             const Slice s(p);
             Writer w;
             w.whole({p.sps(), p.pps(), Slice(s).key().mb(0).nal(), Slice(s).key().mb(200).nal()});
             w.whole({Slice(s).frame(1).mb(132).nal(), Slice(s).frame(1).mb(0).nal(), Slice(s).frame(1).mb(66).nal()});
             w.whole({Slice(s).frame(2).mb(66).nal(), Slice(s).frame(2).mb(132).nal(), Slice(s).frame(2).mb(0).nal()});
             w.whole({Slice(s).frame(3).mb(300).nal()});
             w.whole({Slice(s).frame(4).mb(0).nal(), Slice(s).frame(4).mb(0).nal()});
             w.whole({Slice(s).frame(5).mb(1).nal()});
             return FramesThenIndex(w);
         }},
        {"PicturesToldApartByOrderCountIdrIdAndReferenceFlag",
         [] {
             Params p;
             p.pocType = 0;
             const Slice s(p);
             Writer w;
             w.whole({p.sps(), p.pps(), Slice(s).key(0).nal(), Slice(s).key(0).mb(99).nal()});
             // Another IDR picture: only idr_pic_id differs.
             w.whole({Slice(s).key(1).nal(), Slice(s).key(1).mb(99).nal()});
             w.whole({Slice(s).frame(1).poc(2).nal()});
             // Non-reference pictures of one frame_num: only the order count differs.
             w.whole({Slice(s).frame(2).nonRef().poc(4).nal(), Slice(s).frame(2).nonRef().poc(4).mb(99).nal()});
             w.whole({Slice(s).frame(2).nonRef().poc(6).nal()});
             // Only nal_ref_idc differs (zero against not).
             w.whole({Slice(s).frame(2).poc(6).nal()});
             return FramesThenIndex(w);
         }},
        {"DelimiterSeiAndParameterSetsInEveryFrame",
         [] {
             Params p;
             const Slice s(p);
             Writer w;
             w.whole({Unit(9, 2), p.sps(), p.pps(), Unit(6), Slice(s).key().nal()});
             for (uint32_t f = 1; f < 4; ++f) w.whole({Unit(9, 2), p.sps(), p.pps(), Unit(6), Slice(s).frame(f).nal()});
             w.whole({p.sps(), Slice(s).frame(4).nal()});
             w.whole({p.pps(), Slice(s).frame(5).nal()});
             w.whole({Unit(6), Slice(s).frame(6).nal()});
             return FramesThenIndex(w);
         }},
        {"PrefixExtensionAndVendorUnitsStayInTheirFrames",
         [] {
             Params p;
             const Slice s(p);
             Writer w;
             // A prefix unit (14) before every base slice: before the second
             // slice of a picture it does not begin a new access unit.
             w.whole({p.sps(), Unit(13), p.pps(), Unit(14, 4), Slice(s).key().nal(), Unit(20, 30), Unit(14, 4),
                      Slice(s).key().mb(99).nal(), Unit(20, 30), Unit(24), Unit(0)});
             w.whole({Unit(14, 4), Slice(s).frame(1).nal(), Unit(12), Unit(14, 4), Slice(s).frame(1).mb(99).nal(),
                      Unit(20, 30), Unit(28)});
             w.whole({Unit(14, 4), Slice(s).frame(2).nal(), Unit(31), Unit(10, 1)});
             w.whole({Unit(14, 4), Slice(s).frame(3).nal()});
             return FramesThenIndex(w);
         }},
        {"PrefixUnitTheEndCutsOffIsNoEvidence",
         [] {
             Params p;
             const Slice s(p);
             Writer w;
             w.whole({p.sps(), p.pps(), Unit(14, 4), Slice(s).key().nal()});
             w.whole({Unit(14, 4), Slice(s).frame(1).nal()});
             WalkSetup c;
             c.media = w.media;
             Append(c.media, Length(4));
             Append(c.media, Unit(14, 4));   // whole, but a new picture never shows after it
             c.stopAt = c.media.size();
             c.expected = {w.frames[0]};
             return c;
         }},
        {"RedundantSlicesNeverStartAPicture",
         [] {
             Params p;
             p.redundantPicCnt = true;
             const Slice s(p);
             Writer w;
             // The redundant pictures use a PPS of their own: a primary slice
             // naming another PPS would begin a new picture.
             w.whole({p.sps(), p.pps(), p.pps(1), Slice(s).key().nal(), Slice(s).key().usePps(1).redundantCount(1).nal()});
             w.whole({Slice(s).frame(1).nal(), Slice(s).frame(1).mb(99).nal(),
                      Slice(s).frame(1).usePps(1).redundantCount(1).nal(),
                      Slice(s).frame(1).usePps(1).redundantCount(2).mb(99).nal()});
             w.whole({Slice(s).frame(2).nal()});
             return FramesThenIndex(w);
         }},
        {"SliceOfAnUnknownPictureParameterSet",
         [] {
             Params p;
             const Slice s(p);
             Writer w;
             w.whole({p.sps(), p.pps(), Slice(s).key().nal()});
             w.whole({Slice(s).frame(1).nal()});
             w.whole({Unit(9, 2), Slice(s).frame(2).nal()});
             w.whole({Slice(s).frame(3).usePps(1).nal()});
             WalkSetup c;
             c.media = w.media;
             Append(c.media, MoovBox());
             // Frame 2 could go on in the slice that cannot be read: it has
             // no evidence; frame 1 has the delimiter.
             c.expected = {w.frames[0], w.frames[1]};
             c.stop = H264WalkStop::NotAUnit;
             c.stopAt = w.frames[3].offset;
             return c;
         }},
        {"AnotherPictureParameterSetMidStream",
         [] {
             Params p;
             const Slice s(p);
             Writer w;
             w.whole({p.sps(), p.pps(), Slice(s).key().nal()});
             w.whole({p.pps(1), Slice(s).frame(1).usePps(1).nal()});
             // Only the PPS id differs from the picture before.
             w.whole({Slice(s).frame(1).nal()});
             WalkSetup c;
             c.media = w.media;
             c.stopAt = c.media.size();
             Append(c.media, MoovBox());
             c.expected = w.frames;
             c.stop = H264WalkStop::Box;
             c.firstSets = {p.sps(), p.pps()};
             return c;
         }},
        // ------------------------------------------------ the zero rule
        // No escaped unit holds 00 00 00, 00 00 01 or 00 00 02: a frame that
        // does was torn, the gap filled (by zeros, or an older file's bytes)
        // and later bytes written, its headers whole around them.
        {"ZerosInAFramesMiddleTearIt",
         [] { return SpoiltFrame("cif_25.h264", 10, 1000, 512, [](const Bytes &, size_t) { return uint8_t(0); }); }},
        {"ZerosInACabacKeyFrameTearIt",
         [] { return SpoiltFrame("hd720_25.h264", 25, 9000, 4096, [](const Bytes &, size_t) { return uint8_t(0); }); }},
        {"HoleFillToAPageBoundaryTearsIt",
         [] {
             // The first P frame a page boundary crosses well inside it.
             const Recording r = Record("cif_25.h264");
             size_t k = 1;
             auto boundary = [&](size_t i) { return (r.frames[i].offset + 300) / 4096 * 4096 + 4096; };
             while (boundary(k) + 100 > r.frames[k].offset + r.frames[k].size) ++k;
             const size_t into = 300 + (boundary(k) - r.frames[k].offset - 300) / 2;
             return SpoiltFrame("cif_25.h264", k, into, boundary(k) - r.frames[k].offset - into,
                                [](const Bytes &, size_t) { return uint8_t(0); });
         }},
        // An older recording's blocks across one of its key frames: the
        // length fields of its parameter sets are no unit's bytes.
        {"OlderRecordingsLengthFieldsTearIt",
         [] {
             const Recording r = Record("cif_25.h264");
             const size_t from = r.frames[25].offset - 600;
             const size_t at = r.frames[10].offset + 1000;
             return SpoiltFrame("cif_25.h264", 10, 1000, 1024,
                                [=](const Bytes &media, size_t p) { return media[from + (p - at)]; });
         }},
        // A second field behind its delimiter, zeros from its slice's
        // header byte on: a unit of type 0, which would leave the first
        // field to be handed over alone once the next picture shows.
        {"SecondFieldTurnedToZerosLeavesNoFieldAlone",
         [] {
             Params p;
             p.frameMbsOnly = false;
             p.pocType = 0;
             const Slice s(p);
             const Bytes delimiter = {0x09, 0xF0};
             Writer w;
             w.whole({p.sps(), p.pps(), Slice(s).key().top().nal(), Slice(s).frame(0).bot().poc(1).nal()});
             w.whole({delimiter, Slice(s).frame(1).top().poc(4).nal(), delimiter, Slice(s).frame(1).bot().poc(5).nal()});
             w.whole({delimiter, Slice(s).frame(2).top().poc(8).nal(), delimiter, Slice(s).frame(2).bot().poc(9).nal()});
             WalkSetup c = FramesThenIndex(w);
             const uint64_t second = UnitsOf(c.media, w.frames[1]).at(3);
             std::fill(c.media.begin() + long(second) + 4, c.media.begin() + long(second) + 20, 0);
             c.expected = {w.frames[0]};
             c.stop = H264WalkStop::Torn;
             c.stopAt = second;
             return c;
         }},
        {"ThreeZerosTearIt", [] { return SliceWith(200, 100, {0, 0, 0}, true); }},
        {"ThreeZerosPastTheHeaderTearIt", [] { return SliceWith(1000, 900, {0, 0, 0}, true); }},
        // The second slice of a picture, its header filled with zeros: it
        // would read as another picture's start and hand the first slice
        // over alone. A torn header is no evidence: the frame before the
        // picture is the last handed over.
        {"ZerosInASecondSlicesHeaderShowNoPicturesStart",
         [] {
             Params p;
             const Slice s(p);
             Writer w;
             w.whole({p.sps(), p.pps(), Slice(s).key().nal()});
             w.whole({Slice(s).frame(1).nal(), Slice(s).frame(1).mb(200).nal()});
             w.whole({Slice(s).frame(2).nal()});
             WalkSetup c = FramesThenIndex(w);
             const uint64_t second = UnitsOf(c.media, w.frames[1]).at(1);
             std::fill(c.media.begin() + long(second) + 6, c.media.begin() + long(second) + 20, 0);
             c.expected = {w.frames[0]};
             c.stop = H264WalkStop::Torn;
             c.stopAt = second;
             return c;
         }},
        {"ZerosThenOneTearIt", [] { return SliceWith(200, 100, {0, 0, 1}, true); }},
        {"ZerosThenTwoTearIt", [] { return SliceWith(200, 100, {0, 0, 2}, true); }},
        {"EscapedZerosAreWhole", [] { return SliceWith(200, 100, {0, 0, 3, 0, 0, 3, 1}, false); }},
        {"ZerosThenThreeAtTheEndAreWhole", [] { return SliceWith(200, 195, {0, 0, 3}, false); }},
        // The frame is read in pieces of 64 KiB: a pattern across two of
        // them counts as one inside a piece.
        {"PatternAcrossTwoReadPiecesTearsIt", [] { return SliceWith(70000, 65534, {0, 0, 1}, true); }},
        {"PatternAcrossTwoReadPiecesLaterTearsIt", [] { return SliceWith(70000, 65533, {0, 0, 2}, true); }},
        {"ZerosEndingAReadPieceBeforeAnEscapeAreWhole", [] { return SliceWith(70000, 65534, {0, 0, 3}, false); }},
        // ------------------------------------------------ H.264's levels
        {"SpsOfAMillionMacroblocksEndsTheWalk",
         [] {
             SpsFields f;
             f.mbsWide = 1024;
             f.mapUnitsHigh = 1024;
             return FramesThenSps(f.nal());
         }},
        {"SpsPastTheLargestLevelsPicture",
         [] {
             SpsFields f;
             f.mbsWide = 1000;
             f.mapUnitsHigh = 140;   // 140,000 macroblocks
             f.refs = 1;
             return FramesThenSps(f.nal());
         }},
        {"FieldCodedSpsPastTheLargestLevel",
         [] {
             SpsFields f;
             f.mbsWide = 512;
             f.mapUnitsHigh = 137;   // 274 rows of macroblocks a frame
             f.frameMbsOnly = false;
             f.refs = 1;
             return FramesThenSps(f.nal());
         }},
        {"MoreReferenceFramesThanTheLevelKeepsOfThatSize",
         [] {
             SpsFields f;
             f.mbsWide = 512;
             f.mapUnitsHigh = 272;   // the largest picture: 5 reference frames
             f.refs = 6;
             return FramesThenSps(f.nal());
         }},
        {"ElevenBitSps",
         [] {
             SpsFields f;
             f.depthLuma = f.depthChroma = 11;
             return FramesThenSps(f.nal());
         }},
        {"LumaAndChromaOfOtherDepths",
         [] {
             SpsFields f;
             f.depthChroma = 10;
             return FramesThenSps(f.nal());
         }},
        {"SeparateColourPlanes",
         [] {
             SpsFields f;
             f.chroma = 3;
             f.separatePlanes = true;
             return FramesThenSps(f.nal());
         }},
        {"LogsSpsPastTheLevels",
         [] {
             SpsFields f;
             f.mbsWide = 1024;
             f.mapUnitsHigh = 1024;
             Params p;
             const Slice s(p);
             Writer w;
             w.whole({Slice(s).key().nal()});
             w.whole({Slice(s).frame(1).nal()});
             WalkSetup c = FramesThenIndex(w);
             c.known = {f.nal(), p.pps()};
             c.expected.clear();
             c.stop = H264WalkStop::PastLevels;
             c.stopAt = 0;
             return c;
         }},
    };
}

class H264AccessUnitsTest : public ::testing::TestWithParam<WalkCase> {};

TEST_P(H264AccessUnitsTest, Walk) {
    WalkSetup s = GetParam().make();
    if (s.end == UINT64_MAX) s.end = s.media.size();
    MemorySource source(s.media);
    Samples got;
    const H264WalkResult r =
        WalkAccessUnits(source, s.from, s.end, s.known, s.limits, [&](const H264WalkedSample &sample) {
            if (got.size() == s.refuse) return false;
            got.push_back(sample);
            return true;
        });
    ASSERT_FALSE(s.expected.empty() && got.empty() && s.stop == H264WalkStop::Box && s.media.empty());
    EXPECT_EQ(Describe(got), Describe(s.expected));
    EXPECT_STREQ(StopName(r.stop), StopName(s.stop));
    EXPECT_EQ(r.stopAt, s.stopAt);
    EXPECT_EQ(r.keptEnd, s.expected.empty() ? s.from : s.expected.back().offset + s.expected.back().size);
    if (!s.firstSets.sps.empty()) {
        EXPECT_EQ(r.firstSets.sps, s.firstSets.sps);
        EXPECT_EQ(r.firstSets.pps, s.firstSets.pps);
    }
    if (s.expected.empty()) {
        EXPECT_TRUE(r.firstSets.sps.empty());
        EXPECT_TRUE(r.firstSets.pps.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Media, H264AccessUnitsTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<WalkCase> &info) { return std::string(info.param.name); });

// A length field claiming the largest unit there is: the walk reads its
// header, never allocates by it, and the sample limit stops it.
TEST(H264AccessUnitsLimitsTest, HugeClaimedLengthsCostNoMemory) {
    Params p;
    const Slice s(p);
    Writer w;
    w.whole({p.sps(), p.pps(), Slice(s).key().nal()});
    Bytes media = w.media;
    Append(media, Length(0xFFFFFFF0u));
    Append(media, Slice(s).frame(1).nal());
    // The source claims bytes it never holds past what was written: only
    // the reads the walk makes are answered.
    class Sparse : public H264ByteSource {
    public:
        explicit Sparse(const Bytes &b) : bytes(b) {}
        bool read(uint64_t at, uint8_t *out, size_t n) override {
            EXPECT_LE(n, 64u * 1024) << "a read sized by a claimed length";
            if (at >= bytes.size()) {
                std::memset(out, 0x41, n);
                return true;
            }
            const size_t k = std::min<size_t>(n, bytes.size() - size_t(at));
            std::memcpy(out, bytes.data() + at, k);
            std::memset(out + k, 0x41, n - k);
            return true;
        }
        const Bytes &bytes;
    } source(media);
    H264WalkLimits limits;
    const H264WalkResult r = WalkAccessUnits(source, 0, 1ull << 40, MP4ParameterSets(), limits,
                                             [](const H264WalkedSample &) { return true; });
    // The slice is read by its header only; its claimed 4 GiB make the
    // access unit too large.
    EXPECT_EQ(r.stop, H264WalkStop::TooLarge);
    EXPECT_EQ(r.stopAt, w.media.size());
    EXPECT_EQ(r.keptEnd, w.media.size());
}

// The zero rule on one sample, as the recovery asks it of logged samples.
TEST(H264SampleUnitsEscapedTest, UnitsWholeByTheZeroRule) {
    auto unit = [](Bytes body) {
        Bytes u = Length(body.size());
        Append(u, body);
        return u;
    };
    Bytes big(70000, 0x5A);
    big[0] = 0x65;
    auto bigWith = [&](size_t at, const Bytes &b) {
        Bytes u = big;
        std::copy(b.begin(), b.end(), u.begin() + long(at));
        return unit(u);
    };
    struct Row {
        const char *name;
        Bytes sample;
        bool whole;
    };
    Bytes twoUnits = unit({0x67, 0x42, 0x80});
    Append(twoUnits, unit({0x65, 0x88, 0x84}));
    Bytes secondTorn = unit({0x67, 0x42, 0x80});
    Append(secondTorn, unit({0x65, 0x00, 0x00, 0x01, 0x84}));
    Bytes trailing = unit({0x65, 0x88});
    Append(trailing, Bytes{0, 0, 0});
    const Row rows[] = {
        {"one unit", unit({0x65, 0x88, 0x84, 0x21}), true},
        {"escaped zeros", unit({0x65, 0, 0, 3, 0, 0, 3, 1, 0, 0, 3, 2, 0x80}), true},
        {"length fields of small units are no unit's bytes", twoUnits, true},
        {"00 00 00 inside", unit({0x65, 0x88, 0, 0, 0, 0x84}), false},
        {"00 00 01 inside", unit({0x65, 0x88, 0, 0, 1, 0x84}), false},
        {"00 00 02 inside", unit({0x65, 0x88, 0, 0, 2, 0x84}), false},
        {"00 00 at the start", unit({0, 0, 2, 0x84}), false},
        {"ends in 00", unit({0x65, 0x88, 0x00}), false},
        {"ends in 00 00", unit({0x65, 0x88, 0x00, 0x00}), false},
        {"second unit torn", secondTorn, false},
        {"length 0", unit({}), false},
        {"bytes left after the units", trailing, false},
        {"a length past the sample", Bytes{0, 0, 0, 9, 0x65, 0x88}, false},
        {"pattern across two read pieces", bigWith(65534, {0, 0, 1}), false},
        {"pattern across two read pieces, later", bigWith(65535, {0, 0, 0}), false},
        {"zeros ending a read piece, then an escape", bigWith(65534, {0, 0, 3}), true},
        {"empty sample", {}, false},
    };
    for (const Row &row : rows) {
        MemorySource source(row.sample);
        EXPECT_EQ(H264SampleUnitsEscaped(source, 0, row.sample.size()), row.whole) << row.name;
    }
    // Every frame of every fixture clip, as the recorder stores it, is whole.
    for (const char *clip : {"cif_25.h264", "cif_aud.h264", "cif_422.h264", "cif_10bit.h264", "cif_444_odd.h264",
                             "d1_25.h264", "hd720_25.h264", "hd720_portrait.h264", "fhd_25.h264", "fhd_25_64k.h264",
                             "fhd_baseline_2m.h264", "uhd_25.h264", "narrow_94x16.h264", "wxga_1366x768.h264",
                             "size_change.h264"}) {
        const Recording r = Record(clip);
        MemorySource source(r.media);
        size_t refused = 0;
        for (const H264WalkedSample &f : r.frames) refused += !H264SampleUnitsEscaped(source, f.offset, f.size);
        EXPECT_EQ(refused, 0u) << clip;
    }
}

// What a recording's SPS may claim for the recovery to take its pictures,
// and that the recorder's picture-size reader keeps taking what it took.
TEST(H264SpsLevelsTest, RecoveryTakesOnlyPicturesOfH264sLevels) {
    struct Row {
        const char *name;
        std::function<void(SpsFields &)> set;
        bool withinLevels;
        bool recorderTakes;   // H264SpsPictureSize gives a size
    };
    const Row rows[] = {
        {"cif", [](SpsFields &) {}, true, true},
        {"1080p with 16 reference frames",
         [](SpsFields &f) {
             f.mbsWide = 120;
             f.mapUnitsHigh = 68;
             f.refs = 16;
         },
         true, true},
        {"the largest picture with 5 reference frames",
         [](SpsFields &f) {
             f.mbsWide = 512;
             f.mapUnitsHigh = 272;
             f.refs = 5;
         },
         true, true},
        {"the largest picture with 6",
         [](SpsFields &f) {
             f.mbsWide = 512;
             f.mapUnitsHigh = 272;
             f.refs = 6;
         },
         false, true},
        {"one macroblock row past it",
         [](SpsFields &f) {
             f.mbsWide = 512;
             f.mapUnitsHigh = 273;
             f.refs = 1;
         },
         false, true},
        {"fields of the largest picture",
         [](SpsFields &f) {
             f.mbsWide = 512;
             f.mapUnitsHigh = 136;
             f.frameMbsOnly = false;
             f.refs = 5;
         },
         true, true},
        {"a million macroblocks",
         [](SpsFields &f) {
             f.mbsWide = 1024;
             f.mapUnitsHigh = 1024;
             f.refs = 0;
         },
         false, true},
        {"two million, as fields",
         [](SpsFields &f) {
             f.mbsWide = 1024;
             f.mapUnitsHigh = 1024;
             f.frameMbsOnly = false;
             f.refs = 0;
         },
         false, true},
        {"9 bits", [](SpsFields &f) { f.depthLuma = f.depthChroma = 9; }, true, true},
        {"10 bits", [](SpsFields &f) { f.depthLuma = f.depthChroma = 10; }, true, true},
        {"11 bits", [](SpsFields &f) { f.depthLuma = f.depthChroma = 11; }, false, true},
        {"12 bits", [](SpsFields &f) { f.depthLuma = f.depthChroma = 12; }, true, true},
        {"13 bits", [](SpsFields &f) { f.depthLuma = f.depthChroma = 13; }, false, true},
        {"14 bits", [](SpsFields &f) { f.depthLuma = f.depthChroma = 14; }, true, true},
        {"8-bit luma, 10-bit chroma", [](SpsFields &f) { f.depthChroma = 10; }, false, true},
        {"monochrome", [](SpsFields &f) { f.chroma = 0; }, true, true},
        {"4:4:4", [](SpsFields &f) { f.chroma = 3; }, true, true},
        {"4:4:4 as separate planes",
         [](SpsFields &f) {
             f.chroma = 3;
             f.separatePlanes = true;
         },
         false, true},
    };
    for (const Row &row : rows) {
        SpsFields f;
        row.set(f);
        const Bytes nal = f.nal();
        H264Sps sps;
        ASSERT_TRUE(H264ReadSps(nal.data(), nal.size(), &sps)) << row.name;
        EXPECT_EQ(H264SpsWithinLevels(sps), row.withinLevels) << row.name;
        int w = 0, h = 0;
        EXPECT_EQ(H264SpsPictureSize(nal.data(), nal.size(), &w, &h), row.recorderTakes) << row.name;
    }
    for (const char *clip : {"cif_25.h264", "cif_422.h264", "cif_10bit.h264", "cif_444_odd.h264", "d1_25.h264",
                             "hd720_25.h264", "fhd_25.h264", "fhd_baseline_2m.h264", "uhd_25.h264",
                             "narrow_94x16.h264", "wxga_1366x768.h264"}) {
        const Recording r = Record(clip);
        H264Sps sps;
        ASSERT_TRUE(H264ReadSps(r.sets.sps.data(), r.sets.sps.size(), &sps)) << clip;
        EXPECT_TRUE(H264SpsWithinLevels(sps)) << clip;
    }
}

// Where the walk and the recorder read one SPS differently: values H.264
// gives no meaning, which the recorder records as its camera sends them, end
// the walk; pictures past H.264's levels end it too.
TEST(H264SpsLevelsTest, WhereTheWalkAndTheRecorderDisagree) {
    struct Row {
        const char *name;
        std::function<void(SpsFields &)> set;
        H264WalkStop walk;
    };
    const Row rows[] = {
        {"sps id 32", [](SpsFields &f) { f.id = 32; }, H264WalkStop::NotAUnit},
        {"15-bit samples", [](SpsFields &f) { f.depthLuma = f.depthChroma = 15; }, H264WalkStop::NotAUnit},
        {"17 bits of frame_num", [](SpsFields &f) { f.frameNumBits = 17; }, H264WalkStop::NotAUnit},
        {"17 bits of order count", [](SpsFields &f) { f.pocLsbBits = 17; }, H264WalkStop::NotAUnit},
        {"17 reference frames", [](SpsFields &f) { f.refs = 17; }, H264WalkStop::NotAUnit},
        {"11-bit samples", [](SpsFields &f) { f.depthLuma = f.depthChroma = 11; }, H264WalkStop::PastLevels},
        {"a million macroblocks",
         [](SpsFields &f) {
             f.mbsWide = 1024;
             f.mapUnitsHigh = 1024;
             f.refs = 0;
         },
         H264WalkStop::PastLevels},
    };
    for (const Row &row : rows) {
        SpsFields f;
        row.set(f);
        const Bytes nal = f.nal();
        int w = 0, h = 0;
        EXPECT_TRUE(H264SpsPictureSize(nal.data(), nal.size(), &w, &h)) << row.name << ": the recorder's answer";
        WalkSetup c = FramesThenSps(nal);
        MemorySource source(c.media);
        const H264WalkResult r = WalkAccessUnits(source, 0, c.media.size(), MP4ParameterSets(), H264WalkLimits(),
                                                 [](const H264WalkedSample &) { return true; });
        EXPECT_STREQ(StopName(r.stop), StopName(row.walk)) << row.name;
        EXPECT_EQ(r.stopAt, c.stopAt) << row.name;
    }
}

// The frame rate an SPS's timing information gives.
TEST(H264SpsFrameRateTest, TimingInformation) {
    struct Row {
        uint32_t unitsInTick, timeScale;
        bool timing;
        bool ok;
        int fps;
    };
    const Row rows[] = {
        {1, 50, true, true, 25},      {1001, 60000, true, true, 30}, {1, 25, true, true, 13},
        {1, 480, true, true, 240},    {1, 482, true, false, 0},      {1, 0, true, false, 0},
        {0, 50, true, false, 0},      {4, 2, true, false, 0},        {1, 50, false, false, 0},
        {1, 2, true, true, 1},
    };
    for (const Row &row : rows) {
        BitWriter w;
        w.u(8, 100).u(8, 0).u(8, 40).ue(0);   // high profile: chroma format and the rest
        w.ue(1).ue(0).ue(0).u(1, 0).u(1, 0);  // 4:2:0, 8 bits, no scaling matrix
        w.ue(0).ue(2).ue(1).u(1, 0).ue(119).ue(67).u(1, 1).u(1, 1).u(1, 0);
        w.u(1, 1);                                    // VUI
        w.u(1, 1).u(8, 255).u(16, 4).u(16, 3);        // extended sample aspect ratio
        w.u(1, 0).u(1, 1).u(3, 5).u(1, 0).u(1, 1).u(8, 1).u(8, 1).u(8, 1);
        w.u(1, 1).ue(0).ue(0);                        // chroma location
        w.u(1, row.timing);
        if (row.timing) w.u(32, row.unitsInTick).u(32, row.timeScale).u(1, 1);
        w.u(1, 0).u(1, 0).u(1, 0).u(1, 0);
        const Bytes sps = w.nal(0x67);
        int fps = -1;
        SCOPED_TRACE(std::to_string(row.unitsInTick) + "/" + std::to_string(row.timeScale));
        EXPECT_EQ(H264SpsFrameRate(sps.data(), sps.size(), &fps), row.ok);
        if (row.ok) {
            EXPECT_EQ(fps, row.fps);
        }
    }
    // The clips' encoder writes 25 frames a second.
    const Recording r = Record("cif_25.h264");
    int fps = 0;
    EXPECT_TRUE(H264SpsFrameRate(r.sets.sps.data(), r.sets.sps.size(), &fps));
    EXPECT_EQ(fps, 25);
    EXPECT_FALSE(H264SpsFrameRate(r.sets.pps.data(), r.sets.pps.size(), &fps));
}

}  // namespace
