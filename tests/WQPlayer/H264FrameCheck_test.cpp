// The decoder check on real clips stored as the recorder stores them: every
// whole frame passes, a frame whose bytes were replaced stops the count, the
// reference frames before the judged ones do not count, and a torn frame
// the walk cannot tell from a whole one is caught.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "H264BitWriter.h"
#include "H264AccessUnits.h"
#include "H264FrameCheck.h"
#include "H264Clip.h"
#include "MP4Chunk.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

using wqtest::MemorySource;

// A clip as the recorder stores it: each frame one sample of length-prefixed
// units, back to back.
struct Recording {
    Bytes media;
    std::vector<H264WalkedSample> samples;
    MP4ParameterSets sets;
};

Recording Record(const Bytes &annexB) {
    Recording r;
    Bytes sample;
    for (const auto &au : wqtest::SplitAccessUnits(annexB.data(), annexB.size())) {
        bool key = false;
        const size_t n = ConvertAnnexBToLengthPrefixed(au.bytes.data(), au.bytes.size(), sample, &r.sets, &key);
        r.samples.push_back({r.media.size(), n, key});
        r.media.insert(r.media.end(), sample.begin(), sample.begin() + long(n));
    }
    return r;
}

Recording Record(const std::string &path) { return Record(wqtest::ReadFileBytes(path)); }

// A clip with B-frames, which none of the build's fixtures has (they are
// all made without): the decoder then holds pictures back and gives them
// out of order. Made once, with the same tools as the fixtures.
std::string ClipWithBFrames() {
    static wqtest::TempDir folder;
    static const std::string path = [] {
        const std::string out = folder.path + "/bframes.h264";
        int status = -1;
        wqtest::RunCommand("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=352x288:rate=25:duration=2 "
                           "-c:v libx264 -preset veryfast -bf 3 -threads 1 -g 25 -pix_fmt yuv420p -f h264 '" +
                               out + "' 2>&1",
                           &status);
        return status == 0 ? out : std::string();
    }();
    return path;
}

std::string ClipPath(const std::string &name) {
    return name == "bframes" ? ClipWithBFrames() : wqtest::FixturePath(name);
}

TEST(H264FrameCheckTest, EveryFrameOfRealClipsPasses) {
    ASSERT_FALSE(ClipWithBFrames().empty()) << "ffmpeg could not make the B-frame clip";
    const struct {
        const char *clip;
        bool lastAlone;   // judge the last frame alone as well (decoded once more)
    } clips[] = {
        {"cif_25.h264", true},    // baseline, CAVLC
        {"d1_25.h264", false},    // main, CABAC
        {"cif_aud.h264", false},  // delimiters
        {"fhd_25.h264", false},   // 1080p high
        {"bframes", true},        // its last frame comes out only when the decoder is drained
    };
    for (const auto &clip : clips) {
        SCOPED_TRACE(clip.clip);
        const Recording r = Record(ClipPath(clip.clip));
        ASSERT_GT(r.samples.size(), 20u);
        MemorySource source(r.media);
        std::vector<size_t> judged = {0};
        if (clip.lastAlone) judged.push_back(r.samples.size() - 1);
        for (size_t firstJudged : judged) {
            EXPECT_EQ(H264CountDecodableSamples(source, r.samples, firstJudged, r.sets),
                      r.samples.size() - firstJudged)
                << "judged from " << firstJudged;
        }
    }
}

// ------------------------------------------------------------------ an SPS rewritten

// Exp-Golomb reading over an RBSP, every bit read kept for the rewrite.
class Bits {
public:
    explicit Bits(Bytes rbsp) : m_rbsp(std::move(rbsp)) {}
    uint32_t u(int n) {
        uint32_t v = 0;
        while (n-- > 0) {
            const uint32_t b = m_pos < m_rbsp.size() * 8 ? (m_rbsp[m_pos / 8] >> (7 - m_pos % 8)) & 1 : 0;
            ++m_pos;
            v = v << 1 | b;
            m_kept.push_back(uint8_t(b));
        }
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (u(1) == 0 && zeros < 31) ++zeros;
        return (1u << zeros) - 1 + u(zeros);
    }
    void hrd() {
        const uint32_t count = ue() + 1;
        u(8);
        for (uint32_t i = 0; i < count; ++i) {
            ue();
            ue();
            u(1);
        }
        u(20);
    }
    // The bits read so far, then `more`, the stop bit and zeros to a byte.
    Bytes rewritten(std::initializer_list<uint8_t> more) const {
        std::vector<uint8_t> bits = m_kept;
        bits.insert(bits.end(), more);
        bits.push_back(1);
        while (bits.size() % 8) bits.push_back(0);
        Bytes out(bits.size() / 8, 0);
        for (size_t i = 0; i < bits.size(); ++i) out[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
        return out;
    }

private:
    Bytes m_rbsp;
    size_t m_pos = 0;
    std::vector<uint8_t> m_kept;
};

// An SPS (4:2:0 high profile, no scaling matrix, with VUI) without its
// bitstream restriction, which says how many pictures come out of order.
// Many cameras' encoders leave it out.
Bytes WithoutReorderLimit(const uint8_t *sps, size_t n) {
    Bytes rbsp;
    for (size_t i = 1, zeros = 0; i < n; ++i) {
        if (zeros >= 2 && sps[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = sps[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(sps[i]);
    }
    Bits r(rbsp);
    EXPECT_EQ(r.u(8), 100u);
    r.u(16);
    r.ue();
    EXPECT_EQ(r.ue(), 1u);   // 4:2:0
    r.ue();
    r.ue();
    r.u(1);
    EXPECT_EQ(r.u(1), 0u);   // no scaling matrix
    r.ue();
    const uint32_t pocType = r.ue();
    EXPECT_EQ(pocType, 0u);
    r.ue();
    r.ue();
    r.u(1);
    r.ue();
    r.ue();
    if (!r.u(1)) r.u(1);
    r.u(1);
    if (r.u(1)) {
        r.ue();
        r.ue();
        r.ue();
        r.ue();
    }
    EXPECT_EQ(r.u(1), 1u);   // VUI
    if (r.u(1) && r.u(8) == 255) r.u(32);
    if (r.u(1)) r.u(1);
    if (r.u(1)) {
        r.u(4);
        if (r.u(1)) r.u(24);
    }
    if (r.u(1)) {
        r.ue();
        r.ue();
    }
    if (r.u(1)) r.u(65);
    const bool nal = r.u(1) != 0;
    if (nal) r.hrd();
    const bool vcl = r.u(1) != 0;
    if (vcl) r.hrd();
    if (nal || vcl) r.u(1);
    r.u(1);   // pic_struct_present_flag
    const Bytes out = r.rewritten({0});   // bitstream_restriction_flag
    return wqtest::EscapedUnit(sps[0], out);
}

// The B-frame clip with every SPS rewritten so.
Bytes ClipWithBFramesWithoutReorderLimit() {
    const Bytes clip = wqtest::ReadFileBytes(ClipWithBFrames());
    Bytes out;
    for (const wqtest::H264NalSpan &nal : wqtest::FindNalUnits(clip.data(), clip.size())) {
        size_t end = nal.end;
        while (end > nal.payload && clip[end - 1] == 0) --end;
        const Bytes unit = nal.type == 7 ? WithoutReorderLimit(clip.data() + nal.payload, end - nal.payload)
                                         : Bytes(clip.begin() + long(nal.payload), clip.begin() + long(end));
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

TEST(H264FrameCheckTest, BFramesOfAnSpsThatDoesNotLimitTheirReordering) {
    ASSERT_FALSE(ClipWithBFrames().empty()) << "ffmpeg could not make the B-frame clip";
    const Recording r = Record(ClipWithBFramesWithoutReorderLimit());
    ASSERT_EQ(r.samples.size(), 50u);
    MemorySource source(r.media);
    EXPECT_EQ(H264CountDecodableSamples(source, r.samples, 0, r.sets), r.samples.size());
}

// ------------------------------------------------------------------ damage

enum class Damage {
    OtherClip,     // the second half of the frame's bytes from another clip
    RandomBytes,   // ... random
    NextFrame,     // ... the start of the frame after it
    CutShort,      // its last unit cut in half, the lengths saying so
    NoPicture,     // all of it one unit of a type decoders skip
};

struct DamageCase {
    const char *name;
    const char *clip;
    size_t frame;         // the damaged frame
    Damage damage;
    size_t firstJudged;
    size_t expected;      // samples counted
};

void PrintTo(const DamageCase &c, std::ostream *os) { *os << c.name; }

class H264FrameCheckDamageTest : public ::testing::TestWithParam<DamageCase> {};

uint32_t BE32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// One frame damaged as a tear followed by other data leaves it: the count
// stops right before it, whatever follows.
TEST_P(H264FrameCheckDamageTest, CountStopsAtTheDamagedFrame) {
    const DamageCase &c = GetParam();
    Recording r = Record(ClipPath(c.clip));
    ASSERT_GT(r.samples.size(), c.frame + 2);
    H264WalkedSample &s = r.samples[c.frame];
    const size_t from = size_t(s.offset + s.size / 2), to = size_t(s.offset + s.size);
    switch (c.damage) {
    case Damage::OtherClip: {
        const Recording other = Record(ClipPath("d1_25.h264"));
        ASSERT_GT(other.media.size(), 20000 + (to - from));
        std::copy(other.media.begin() + 20000, other.media.begin() + 20000 + long(to - from), r.media.begin() + long(from));
        break;
    }
    case Damage::RandomBytes: {
        std::mt19937 random(11);
        for (size_t i = from; i < to; ++i) r.media[i] = uint8_t(random());
        break;
    }
    case Damage::NextFrame:
        ASSERT_LE(to + (to - from), r.media.size());
        std::copy(r.media.begin() + long(to), r.media.begin() + long(to + (to - from)), r.media.begin() + long(from));
        break;
    case Damage::NoPicture: {
        const uint32_t length = uint32_t(s.size - 4);
        for (int i = 0; i < 4; ++i) r.media[size_t(s.offset) + size_t(i)] = uint8_t(length >> (24 - 8 * i));
        r.media[size_t(s.offset) + 4] = 0x18;   // type 24, unspecified
        break;
    }
    case Damage::CutShort: {
        uint64_t last = s.offset;
        for (uint64_t p = s.offset; p < s.offset + s.size; p += 4 + BE32(r.media.data() + p)) last = p;
        const uint32_t length = BE32(r.media.data() + last), kept = length / 2;
        for (int i = 0; i < 4; ++i) r.media[size_t(last) + size_t(i)] = uint8_t(kept >> (24 - 8 * i));
        r.media.erase(r.media.begin() + long(last + 4 + kept), r.media.begin() + long(last + 4 + length));
        s.size -= length - kept;
        for (size_t i = c.frame + 1; i < r.samples.size(); ++i) r.samples[i].offset -= length - kept;
        break;
    }
    }
    MemorySource source(r.media);
    EXPECT_EQ(H264CountDecodableSamples(source, r.samples, c.firstJudged, r.sets), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, H264FrameCheckDamageTest,
    ::testing::Values(
        DamageCase{"PFrameOfCavlcClipHalfOtherClip", "cif_25.h264", 12, Damage::OtherClip, 0, 12},
        DamageCase{"PFrameOfCavlcClipHalfRandom", "cif_25.h264", 12, Damage::RandomBytes, 0, 12},
        DamageCase{"KeyFrameOfCavlcClipHalfOtherClip", "cif_25.h264", 25, Damage::OtherClip, 0, 25},
        DamageCase{"PFrameOfCabacClipHalfOtherClip", "hd720_25.h264", 30, Damage::OtherClip, 0, 30},
        DamageCase{"PFrameOfCabacClipHalfRandom", "hd720_25.h264", 30, Damage::RandomBytes, 0, 30},
        DamageCase{"KeyFrameOfCabacClipHalfRandom", "hd720_25.h264", 25, Damage::RandomBytes, 0, 25},
        DamageCase{"LastFrameJudgedAlone", "cif_25.h264", 40, Damage::RandomBytes, 40, 0},
        DamageCase{"CountFromAFirstJudgedPastTheStart", "cif_25.h264", 30, Damage::OtherClip, 20, 10},
        // Damage in a frame decoded only as a reference does not count
        // against the frames judged after it.
        DamageCase{"DamagedReferenceBeforeTheJudged", "cif_25.h264", 20, Damage::RandomBytes, 21, 29},
        // The bits a long skip run leaves over after the picture's last
        // macroblock are what give this one away.
        DamageCase{"PFrameOfCavlcClipHalfNextFrame", "cif_25.h264", 12, Damage::NextFrame, 0, 12},
        // Nothing fails and nothing is flagged: the frame simply never comes out.
        DamageCase{"FrameWithoutAPicture", "cif_25.h264", 12, Damage::NoPicture, 0, 12},
        DamageCase{"PFrameOfCavlcClipCutShort", "cif_25.h264", 12, Damage::CutShort, 0, 12},
        DamageCase{"KeyFrameOfCabacClipCutShort", "hd720_25.h264", 25, Damage::CutShort, 0, 25},
        // The failed packet of a P frame takes with it a B frame the
        // decoder held back: the frames before the damaged one still count.
        DamageCase{"PFrameAmongBFramesCutShort", "bframes", 46, Damage::CutShort, 0, 46},
        DamageCase{"PFrameAmongBFramesCutShortJudgedFromTheMiddle", "bframes", 30, Damage::CutShort, 12, 18}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

// A tear in a frame followed by another recording of the same size whose
// units line up with the torn unit's claimed end: to the walk the torn frame
// looks whole (the next unit is a delimiter of the other recording), but the
// decoder rejects it.
TEST(H264FrameCheckTest, TornFrameTheWalkKeepsIsRejected) {
    const Recording a = Record(wqtest::FixturePath("cif_25.h264"));
    const Recording b = Record(wqtest::FixturePath("cif_aud.h264"));
    const size_t torn = 17;
    ASSERT_GT(a.samples.size(), torn + 1);
    ASSERT_GT(b.samples.size(), 40u);
    const H264WalkedSample &t = a.samples[torn];
    // The torn frame is one P slice: its unit claims the whole sample.
    const uint32_t claimed = uint32_t(t.size - 4);
    ASSERT_EQ(uint64_t(a.media[t.offset]) << 24 | a.media[t.offset + 1] << 16 | a.media[t.offset + 2] << 8 |
                  a.media[t.offset + 3],
              claimed);
    const size_t written = size_t(t.offset + 4 + claimed / 2);
    // The other recording's frame 30 starts where the torn unit claims to end.
    const size_t bStart = size_t(b.samples[30].offset) - (claimed - claimed / 2);
    Bytes media(a.media.begin(), a.media.begin() + long(written));
    media.insert(media.end(), b.media.begin() + long(bStart), b.media.end());

    MemorySource source(media);
    std::vector<H264WalkedSample> walked;
    const H264WalkResult r = WalkAccessUnits(source, 0, media.size(), MP4ParameterSets(), H264WalkLimits(),
                                             [&](const H264WalkedSample &s) {
                                                 walked.push_back(s);
                                                 return true;
                                             });
    ASSERT_GT(walked.size(), torn);
    EXPECT_EQ(walked[torn].offset, t.offset);
    EXPECT_EQ(walked[torn].size, t.size) << "the walk takes the torn frame for whole";
    EXPECT_EQ(r.firstSets.sps, a.sets.sps);
    // Frames 0 .. 9 are in the log; the walk found the rest.
    EXPECT_EQ(H264CountDecodableSamples(source, walked, 10, r.firstSets), torn - 10);
}

// Samples whose SPS claims 1024 x 1000 macroblocks (16384 x 16000 pixels,
// a picture libavcodec's own checks let through), with slice headers it
// reads whole: the decoder refuses the picture before having its buffers.
// Decoded in a child, whose peak of virtual memory must grow by less than
// one such picture (375 MiB in 4:2:0).
TEST(H264FrameCheckTest, PicturePastTheLargestLevelIsRefusedBeforeItsBuffers) {
    wqtest::H264BitWriter w;
    w.u(8, 66).u(8, 0).u(8, 30).ue(0);   // baseline, level 3, id 0
    w.ue(0).ue(2).ue(1).u(1, 0).ue(1023).ue(999).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
    const Bytes sps = w.nal(0x67);
    wqtest::H264BitWriter p;
    p.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
    const Bytes pps = p.nal(0x68);
    auto slice = [](bool idr, uint32_t frameNum) {
        wqtest::H264BitWriter b;
        b.ue(0).ue(idr ? 7 : 5).ue(0).u(4, frameNum);
        if (idr) b.ue(0).u(1, 0).u(1, 0);
        else b.u(1, 0).u(1, 0).u(1, 0);
        b.se(0).ue(1);
        return b.nal(idr ? 0x65 : 0x41, 60);
    };
    Bytes media;
    std::vector<H264WalkedSample> samples;
    auto put = [&](const std::vector<Bytes> &units, bool key) {
        const uint64_t at = media.size();
        for (const Bytes &u : units) {
            const uint32_t n = uint32_t(u.size());
            media.insert(media.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
            media.insert(media.end(), u.begin(), u.end());
        }
        samples.push_back({at, media.size() - at, key});
    };
    put({sps, pps, slice(true, 0)}, true);
    for (uint32_t n = 1; n < 4; ++n) put({slice(false, n)}, false);

    auto vmPeakKib = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 7, "VmPeak:") == 0) return std::stoull(line.substr(7));
        return 0ull;
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MemorySource source(media);
        const unsigned long long before = vmPeakKib();
        const size_t count = H264CountDecodableSamples(source, samples, 0, {sps, pps});
        const unsigned long long grown = vmPeakKib() - before;
        _exit(count != 0 ? 1 : grown >= 256 * 1024 ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "no sample taken";
    EXPECT_NE(WEXITSTATUS(status), 2) << "no memory had for the picture";
}

}  // namespace
