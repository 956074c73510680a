// The MP4 box writer: frame conversion from Annex B and the exact bytes of
// the boxes (sizes, tables, time scale, sync samples, avcC).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "MP4Chunk.h"
#include "TestFiles.h"
#include "TestEnv.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a big-endian 32-bit value, the form of every box size and table entry in the file.
uint32_t BE32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// A NAL unit: header byte then `n - 1` filler bytes that never form a start code.
Bytes Nal(uint8_t header, size_t n) {
    // Filler 0xAB never makes a zero byte, so no start code can appear inside the unit. n must be
    // at least 1 for the header byte.
    Bytes b(n, 0xAB);
    b[0] = header;
    return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes SC4 = {0, 0, 0, 1};
const Bytes SC3 = {0, 0, 1};

// The 4-byte big-endian length that the conversion writes before each unit.
Bytes Len(uint32_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// Boxes of a file by path ("moov/trak/tkhd"): offset of the box and its size.
struct Box {
    size_t offset = 0;
    uint32_t size = 0;
};

// Parses boxes from begin to end and records each under its slash-joined path, with offset and
// size. A later box with the same path overwrites an earlier one. Each box must be at least 8
// bytes and lie inside its parent. Containers are entered past their 8-byte header.
void Walk(const uint8_t *data, size_t begin, size_t end, const std::string &prefix, std::map<std::string, Box> &out) {
    static const char *containers[] = {"moov", "trak", "mdia", "minf", "stbl", "dinf", "udta"};
    size_t p = begin;
    while (p + 8 <= end) {
        uint32_t size = BE32(data + p);
        ASSERT_GE(size, 8u) << prefix << " at " << p;
        ASSERT_LE(p + size, end) << prefix << " at " << p;
        std::string tag(reinterpret_cast<const char *>(data + p + 4), 4);
        std::string path = prefix.empty() ? tag : prefix + "/" + tag;
        out[path] = Box{p, size};
        for (const char *c : containers)
            if (tag == c) Walk(data, p + 8, p + size, path, out);
        // stsd children start at 16: the 8-byte header, 4 bytes of version and flags, and a 4-byte
        // entry count.
        if (tag == "stsd") Walk(data, p + 16, p + size, path, out);
        // avc1 children start at 86: the 8-byte header plus the 78 fixed bytes of a visual sample
        // entry.
        if (tag == "avc1") Walk(data, p + 86, p + size, path, out);
        p += size;
    }
    // The boxes must fill their parent exactly, so a tail shorter than 8 bytes also fails.
    ASSERT_EQ(p, end) << prefix;
}

std::map<std::string, Box> Boxes(const uint8_t *data, size_t size) {
    std::map<std::string, Box> boxes;
    Walk(data, 0, size, "", boxes);
    return boxes;
}

// A 3-sample file of 1,000, 200 and 300 bytes built in the chunk's buffer.
struct ThreeSampleFile {
    MP4Chunk chunk;
    Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBB};
    Bytes pps = {0x68, 0xEB, 0xE3, 0xCB};
    explicit ThreeSampleFile(int fps, std::vector<bool> keys = {true, false, false}, bool withSets = true)
        : chunk(16, 1 << 16) {
        chunk.SetWriterParameters(fps, 352, 288);
        chunk.WriteHead(3);
        if (withSets) chunk.SetParameterSets(sps.data(), int(sps.size()), pps.data(), int(pps.size()));
        const int sizes[] = {1000, 200, 300};
        for (int i = 0; i < 3; ++i) {
            Bytes s(size_t(sizes[i]), uint8_t(i + 1));
            EXPECT_EQ(chunk.AppendSample(s.data(), int(s.size()), keys[size_t(i)]), 1);
        }
        // MoovSize is taken before Finish, so the predicted size can be compared with the moov
        // actually written.
        expectedMoov = chunk.MoovSize();
        chunk.Finish();
        boxes = Boxes(chunk.GetBuffer(), chunk.GetSize());
    }
    // bodyOffset counts from the start of the box, header included. For example, 12 skips the
    // 8-byte header and the 4 bytes of version and flags of a full box.
    const uint8_t *at(const std::string &path, size_t bodyOffset) const {
        return chunk.GetBuffer() + boxes.at(path).offset + bodyOffset;
    }
    size_t expectedMoov = 0;
    std::map<std::string, Box> boxes;
};

}  // namespace

// ------------------------------------------------------------------ conversion

TEST(MP4ConvertTest, EveryUnitWithEitherStartCodeForm) {
    const Bytes sps = Nal(0x67, 10), pps = Nal(0x68, 4), idr = Nal(0x65, 1000), slice = Nal(0x41, 300);
    const Bytes aud = {0x09, 0xF0}, sei = Nal(0x06, 7);
    const Bytes expectedKey = Join({Len(10), sps, Len(4), pps, Len(1000), idr});
    const struct {
        const char *name;
        Bytes in;
        Bytes out;
        bool key;
    } cases[] = {
        {"4-byte codes", Join({SC4, sps, SC4, pps, SC4, idr}), expectedKey, true},
        {"3-byte codes", Join({SC3, sps, SC3, pps, SC3, idr}), expectedKey, true},
        {"mixed as x264 writes them", Join({SC4, sps, SC4, pps, SC3, idr}), expectedKey, true},
        {"delimiter first", Join({SC4, aud, SC4, slice}), Join({Len(2), aud, Len(300), slice}), false},
        {"delimiter, SEI and slice with 3-byte codes", Join({SC3, aud, SC3, sei, SC3, slice}),
         Join({Len(2), aud, Len(7), sei, Len(300), slice}), false},
        {"trailing zero bytes belong to no unit", Join({SC4, sps, {0, 0}, SC4, pps, {0}, SC3, idr}), expectedKey, true},
        {"empty units are dropped", Join({SC4, SC4, sps, SC3, SC4, pps, SC4, idr}), expectedKey, true},
        {"bytes before the first start code are ignored", Join({{0, 0}, SC4, slice}), Join({Len(300), slice}), false},
        {"no start code: one bare unit", slice, Join({Len(300), slice}), false},
        {"only start codes", Join({SC4, SC3, SC4}), {}, false},
    };
    for (const auto &c : cases) {
        // Stale output and a wrong key flag are planted first, so each case shows the call
        // rewrites both.
        Bytes out = {1, 2, 3};  // stale content is replaced
        MP4ParameterSets store;
        bool key = !c.key;
        // The return value is the length of the length-prefixed output, equal to out's new size.
        size_t n = ConvertAnnexBToLengthPrefixed(c.in.data(), c.in.size(), out, &store, &key);
        EXPECT_EQ(n, c.out.size()) << c.name;
        EXPECT_EQ(out, c.out) << c.name;
        EXPECT_EQ(key, c.key) << c.name;
    }
}

TEST(MP4ConvertTest, KeepsTheFirstParameterSetsOnly) {
    // 0x27, 0x28 and 0x25 have the same low five bits, and so the same unit types (7, 8, 5), as
    // 0x67, 0x68 and 0x65. Only the other header bits differ.
    const Bytes sps1 = Nal(0x67, 10), pps1 = Nal(0x68, 4), sps2 = Nal(0x27, 12), pps2 = Nal(0x28, 5);
    MP4ParameterSets store;
    Bytes out;
    Bytes f1 = Join({SC4, sps1, SC3, pps1, SC3, Nal(0x65, 50)});
    Bytes f2 = Join({SC4, sps2, SC4, pps2, SC4, Nal(0x25, 50)});
    ConvertAnnexBToLengthPrefixed(f1.data(), f1.size(), out, &store, nullptr);
    ConvertAnnexBToLengthPrefixed(f2.data(), f2.size(), out, &store, nullptr);
    EXPECT_EQ(store.sps, sps1);
    EXPECT_EQ(store.pps, pps1);
    // Later sets are still converted into the sample.
    EXPECT_EQ(out, Join({Len(12), sps2, Len(5), pps2, Len(50), Nal(0x25, 50)}));
    // Null input gives 0 whatever the size passed.
    EXPECT_EQ(ConvertAnnexBToLengthPrefixed(nullptr, 10, out, &store, nullptr), 0u);
}

// What a key frame tells of its parameter sets as it arrives: those standing
// before its first slice, the first of each kind.
TEST(MP4ConvertTest, FrameParameterSetsAreThoseBeforeTheFirstSlice) {
    // sps2 is a second SPS of another length, so a case can show that only the first one is taken.
    const Bytes sps = Nal(0x67, 10), pps = Nal(0x68, 4), sps2 = Nal(0x67, 12), aud = Nal(0x09, 2),
                sei = Nal(0x06, 7), idr = Nal(0x65, 50), slice = Nal(0x41, 30);
    struct Case {
        const char *name;
        Bytes frame;
        Bytes sps, pps;
    };
    // A bare unit with no start code is read as one whole unit, so a lone SPS fills only sps. Sets
    // found after a slice are not reported.
    const std::vector<Case> cases = {
        {"sets then the picture", Join({SC4, sps, SC3, pps, SC3, idr}), sps, pps},
        {"delimiter and SEI first", Join({SC4, aud, SC4, sei, SC4, sps, SC4, pps, SC4, idr}), sps, pps},
        {"the first of two", Join({SC4, sps, SC4, sps2, SC4, pps, SC4, idr}), sps, pps},
        {"after a slice is not read", Join({SC4, slice, SC4, sps, SC4, pps}), {}, {}},
        {"a bare unit", sps, sps, {}},
        {"no sets", Join({SC4, idr}), {}, {}},
    };
    for (const Case &c : cases) {
        MP4ParameterSets sets;
        H264FrameParameterSets(c.frame.data(), c.frame.size(), &sets);
        EXPECT_EQ(sets.sps, c.sps) << c.name;
        EXPECT_EQ(sets.pps, c.pps) << c.name;
    }
}

// ------------------------------------------------------------------ boxes

TEST(MP4ChunkTest, ThreeSamplesGiveThePartsArithmetic) {
    // 1,000 + 200 + 300 = 1,500 media bytes plus an 8-byte header make mdat 1,508 (0x05E4). mdat
    // starts at 28, after ftyp (20) and free (8). So samples begin at 36 and moov at 28 + 1,508 =
    // 1,536.
    ThreeSampleFile f(25);
    const uint8_t *buf = f.chunk.GetBuffer();
    ASSERT_FALSE(f.chunk.Overflowed());
    // Head: ftyp isom/512/mp41, free, mdat at 28 whose size is media + 8.
    const uint8_t head[] = {0, 0, 0, 20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'm', 'p', '4', '1',
                            0, 0, 0, 8,  'f', 'r', 'e', 'e', 0,   0,   0,   0, 'm', 'd', 'a', 't'};
    Bytes expectHead(head, head + 36);
    // The mdat size field sits at bytes 28 to 31 and is patched into the expected head.
    expectHead[28] = 0, expectHead[29] = 0, expectHead[30] = 0x05, expectHead[31] = 0xE4;  // 1,508
    EXPECT_EQ(Bytes(buf, buf + 36), expectHead);
    EXPECT_EQ(f.boxes.at("mdat").size, 1508u);
    EXPECT_EQ(f.boxes.at("moov").offset, 1536u);
    EXPECT_EQ(f.boxes.at("moov").size, f.expectedMoov);
    EXPECT_EQ(f.chunk.GetSize(), 1536u + f.expectedMoov);

    // Fixed box sizes of the layout.
    const std::map<std::string, uint32_t> sizes = {
        {"moov/mvhd", 108}, {"moov/trak/tkhd", 92}, {"moov/trak/mdia/mdhd", 32}, {"moov/trak/mdia/hdlr", 45},
        {"moov/trak/mdia/minf/vmhd", 20}, {"moov/trak/mdia/minf/dinf", 36},
        {"moov/trak/mdia/minf/stbl/stts", 24}, {"moov/trak/mdia/minf/stbl/stsc", 28},
        {"moov/trak/mdia/minf/stbl/stsz", 20 + 12}, {"moov/trak/mdia/minf/stbl/stco", 16 + 12},
        {"moov/trak/mdia/minf/stbl/stss", 16 + 4}, {"moov/trak/udta", 20},
        {"moov/trak/mdia/minf/stbl/stsd/avc1", 86 + 19 + 10 + 4},
        {"moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 19 + 10 + 4},
    };
    for (const auto &s : sizes) EXPECT_EQ(f.boxes.at(s.first).size, s.second) << s.first;

    const std::string stbl = "moov/trak/mdia/minf/stbl/";
    // stsz: sizes vary, 3 entries.
    const uint8_t *stsz = f.at(stbl + "stsz", 12);
    // A sample_size of 0 says each sample's size is listed in its own entry.
    EXPECT_EQ(BE32(stsz), 0u);
    EXPECT_EQ(BE32(stsz + 4), 3u);
    EXPECT_EQ(BE32(stsz + 8), 1000u);
    EXPECT_EQ(BE32(stsz + 12), 200u);
    EXPECT_EQ(BE32(stsz + 16), 300u);
    // stco: each sample's file position.
    const uint8_t *stco = f.at(stbl + "stco", 12);
    EXPECT_EQ(BE32(stco), 3u);
    // Offsets add up from 36: 36 + 1,000 = 1,036, then 1,036 + 200 = 1,236.
    EXPECT_EQ(BE32(stco + 4), 36u);
    EXPECT_EQ(BE32(stco + 8), 1036u);
    EXPECT_EQ(BE32(stco + 12), 1236u);
    // The samples really are there.
    EXPECT_EQ(buf[36], 1);
    EXPECT_EQ(buf[1036], 2);
    EXPECT_EQ(buf[1236], 3);
    // stts: one entry (3, 1).
    const uint8_t *stts = f.at(stbl + "stts", 12);
    // One run covering all 3 samples with a delta of 1, so each sample lasts one tick of the time
    // scale.
    EXPECT_EQ(BE32(stts), 1u);
    EXPECT_EQ(BE32(stts + 4), 3u);
    EXPECT_EQ(BE32(stts + 8), 1u);
    // Durations and time scales: a 25 fps recording plays at 25 fps.
    EXPECT_EQ(BE32(f.at("moov/mvhd", 20)), 25u);
    EXPECT_EQ(BE32(f.at("moov/mvhd", 24)), 3u);
    // With a single track, the next free track ID is 2.
    EXPECT_EQ(BE32(f.at("moov/mvhd", 104)), 2u);  // next track ID
    EXPECT_EQ(BE32(f.at("moov/trak/tkhd", 8)), 15u);
    EXPECT_EQ(BE32(f.at("moov/trak/tkhd", 28)), 3u);
    EXPECT_EQ(BE32(f.at("moov/trak/mdia/mdhd", 20)), 25u);
    EXPECT_EQ(BE32(f.at("moov/trak/mdia/mdhd", 24)), 3u);
    // 16.16 picture size in tkhd, 16-bit size in avc1.
    EXPECT_EQ(BE32(f.at("moov/trak/tkhd", 84)), 352u * 65536u);
    EXPECT_EQ(BE32(f.at("moov/trak/tkhd", 88)), 288u * 65536u);
    const uint8_t *avc1 = f.at(stbl + "stsd/avc1", 0);
    // avc1 holds width and height as 16-bit big-endian values at offsets 32 and 34.
    EXPECT_EQ(avc1[32] << 8 | avc1[33], 352);
    EXPECT_EQ(avc1[34] << 8 | avc1[35], 288);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.at("moov/trak/mdia/hdlr", 16)), 4), "vide");
    // The handler name is read as a C string, so a zero byte must end it inside the box.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(f.at("moov/trak/mdia/hdlr", 32))), "VideoHandler");
}

// The time scale is the frame rate. Zero and negative rates fall back to 25.
TEST(MP4ChunkTest, TimeScaleIsTheFrameRate) {
    const struct {
        int fps;
        uint32_t scale;
    } cases[] = {{25, 25}, {6, 6}, {30, 30}, {60, 60}, {0, 25}, {-3, 25}};
    for (const auto &c : cases) {
        ThreeSampleFile f(c.fps);
        EXPECT_EQ(BE32(f.at("moov/mvhd", 20)), c.scale) << c.fps;
        EXPECT_EQ(BE32(f.at("moov/trak/mdia/mdhd", 20)), c.scale) << c.fps;
    }
}

// Sync sample numbers are 1-based. Sample 1 is always listed even when it is not a key frame, so a
// run with no key frames still gives {1}.
TEST(MP4ChunkTest, EveryKeyFrameIsASyncSample) {
    const struct {
        std::vector<bool> keys;
        std::vector<uint32_t> sync;
    } cases[] = {
        {{true, false, true}, {1, 3}},
        {{true, true, true}, {1, 2, 3}},
        {{false, false, true}, {1, 3}},  // the recording's first sample always counts
        {{false, false, false}, {1}},
    };
    for (const auto &c : cases) {
        ThreeSampleFile f(25, c.keys);
        const auto &box = f.boxes.at("moov/trak/mdia/minf/stbl/stss");
        EXPECT_EQ(box.size, 16 + 4 * c.sync.size());
        const uint8_t *body = f.at("moov/trak/mdia/minf/stbl/stss", 12);
        ASSERT_EQ(BE32(body), c.sync.size());
        for (size_t i = 0; i < c.sync.size(); ++i) EXPECT_EQ(BE32(body + 4 + 4 * i), c.sync[i]);
    }
}

// The avcC body is laid out in order as follows: version 1, then SPS bytes 1 to 3. Next come 0xFF
// (4-byte lengths) and 0xE1 (one SPS), then the 16-bit SPS length and the SPS. After that come a
// PPS count of 1, the 16-bit PPS length and the PPS.
TEST(MP4ChunkTest, AvcCTakesProfileAndLevelFromTheSps) {
    ThreeSampleFile f(25);
    const uint8_t *avcC = f.at("moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 8);
    const uint8_t expect[] = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 10};
    EXPECT_EQ(Bytes(avcC, avcC + 8), Bytes(expect, expect + 8));
    EXPECT_EQ(Bytes(avcC + 8, avcC + 18), f.sps);
    EXPECT_EQ(avcC[18], 1);
    EXPECT_EQ(avcC[19] << 8 | avcC[20], 4);
    EXPECT_EQ(Bytes(avcC + 21, avcC + 25), f.pps);

    // Without parameter sets: lengths 0, baseline defaults.
    ThreeSampleFile bare(25, {true, false, false}, false);
    const uint8_t *b = bare.at("moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 8);
    // Without sets, both lengths are 0, so avcC is only its 19 fixed bytes.
    const uint8_t expectBare[] = {1, 66, 0xE0, 20, 0xFF, 0xE1, 0, 0, 1, 0, 0};
    EXPECT_EQ(bare.boxes.at("moov/trak/mdia/minf/stbl/stsd/avc1/avcC").size, 19u);
    EXPECT_EQ(Bytes(b, b + 11), Bytes(expectBare, expectBare + 11));
}

// With no samples, mdat is just its 8-byte header and moov follows at 28 + 8 = 36. The duration is
// 0 and stss has no entries, so the always-listed first sample does not apply.
TEST(MP4ChunkTest, EmptyFileHasHeadAndEmptyIndex) {
    MP4Chunk chunk(4, 4096);
    chunk.SetWriterParameters(15, 704, 576);
    chunk.WriteHead(0);
    chunk.Finish();
    auto boxes = Boxes(chunk.GetBuffer(), chunk.GetSize());
    EXPECT_EQ(boxes.at("mdat").size, 8u);
    EXPECT_EQ(boxes.at("moov").offset, 36u);
    EXPECT_EQ(BE32(chunk.GetBuffer() + boxes.at("moov/mvhd").offset + 24), 0u);
    EXPECT_EQ(boxes.at("moov/trak/mdia/minf/stbl/stss").size, 16u);
}

TEST(MP4ChunkTest, NeverWritesPastItsTablesOrBuffer) {
    // Tables of two entries.
    MP4Chunk small(2, 4096);
    Bytes s(100, 7);
    small.WriteHead(0);
    EXPECT_EQ(small.AppendSample(s.data(), 100, true), 1);
    EXPECT_EQ(small.AppendSample(s.data(), 100, false), 1);
    EXPECT_EQ(small.AppendSample(s.data(), 100, false), 0);
    EXPECT_EQ(small.AddSampleEntry(500, 100, false, true), 0);
    EXPECT_EQ(small.SampleCount(), 2);
    EXPECT_EQ(small.MediaSize(), 200u);

    // A buffer too small for the sample.
    MP4Chunk tiny(8, 64);
    tiny.WriteHead(0);
    EXPECT_EQ(tiny.AppendSample(s.data(), 100, true), 0);
    EXPECT_EQ(tiny.GetSize(), 36u);
    // A moov that does not fit: the writes stop at the end of the buffer.
    tiny.Finish();
    EXPECT_TRUE(tiny.Overflowed());
    EXPECT_LE(tiny.GetSize(), 64u);
    // Growing the buffer makes room again.
    tiny.RewindBuffer();
    ASSERT_TRUE(tiny.ReserveBuffer(tiny.MoovSize()));
    tiny.WriteMoov();
    EXPECT_FALSE(tiny.Overflowed());
    EXPECT_EQ(tiny.GetSize(), tiny.MoovSize());

    // Offsets must stay within 32 bits.
    MP4Chunk big(4, 64);
    EXPECT_EQ(big.AddSampleEntry(0xFFFFFF00ull, 0x100, true, true), 0);
    EXPECT_EQ(big.AddSampleEntry(0xFFFFFE00ull, 0x100, true, true), 1);
    EXPECT_EQ(big.AddSampleEntry(uint64_t(1) << 32, 1, true, true), 0);
}

// Samples end at 136, 186 and 256. A cut at 230 drops only the third. A cut at 186 keeps the
// second, since a sample ending exactly at the cut counts. A cut at 0 drops every sample.
TEST(MP4ChunkTest, TruncateDropsSamplesThatDidNotReachTheFile) {
    MP4Chunk chunk(8, 64);
    chunk.AddSampleEntry(36, 100, true, true);
    chunk.AddSampleEntry(136, 50, false, true);
    chunk.AddSampleEntry(186, 70, false, true);
    chunk.TruncateSamples(230);  // the third sample ended at 256
    EXPECT_EQ(chunk.SampleCount(), 2);
    EXPECT_EQ(chunk.MediaSize(), 150u);
    chunk.TruncateSamples(186);
    EXPECT_EQ(chunk.SampleCount(), 2);
    chunk.TruncateSamples(0);
    EXPECT_EQ(chunk.SampleCount(), 0);
    EXPECT_EQ(chunk.MediaSize(), 0u);
}

// Each 16-, 24- and 32-bit value is written little-endian then big-endian, 18 bytes in all.
// PatchBoxSize then writes the size from start to the current end, 4 + 4 + 3 = 11, into the first
// four bytes and returns it.
TEST(MP4ChunkTest, PrimitivesAndBoxSizePatch) {
    MP4Chunk chunk(1, 64);
    chunk.PutLE16(0x0102);
    chunk.PutBE16(0x0102);
    chunk.PutLE24(0x010203);
    chunk.PutBE24(0x010203);
    chunk.PutLE32(0x01020304);
    chunk.PutBE32(0x01020304);
    const uint8_t expect[] = {2, 1, 1, 2, 3, 2, 1, 1, 2, 3, 4, 3, 2, 1, 1, 2, 3, 4};
    ASSERT_EQ(chunk.GetSize(), sizeof expect);
    EXPECT_EQ(0, std::memcmp(chunk.GetBuffer(), expect, sizeof expect));
    size_t start = chunk.GetSize();
    chunk.PutBE32(0);
    chunk.PutTag("test");
    chunk.PutBytes("abc", 3);
    EXPECT_EQ(chunk.PatchBoxSize(start), 11u);
    EXPECT_EQ(BE32(chunk.GetBuffer() + start), 11u);
    EXPECT_EQ(chunk.GetSize(), start + 11);
}

// ------------------------------------------------------------------ SPS picture size

// The one Annex B start-code scanner: where the next 00 00 01 begins.
TEST(MP4StartCodeTest, NextStartCode) {
    const struct {
        const char *name;
        Bytes data;
        size_t from, at;
    } rows[] = {
        {"none", {0x65, 0x88, 0x84, 0x00, 0x00}, 0, 5},
        {"at the start", {0, 0, 1, 0x65}, 0, 0},
        {"four-byte code: its last three bytes", {0, 0, 0, 1, 0x65}, 0, 1},
        {"after a unit", {0x65, 0x11, 0, 0, 1, 0x41}, 0, 2},
        {"from past the first", {0, 0, 1, 0x65, 0x10, 0, 0, 1, 0x41}, 3, 5},
        {"00 00 02 is none", {0x65, 0, 0, 2, 0x41}, 0, 5},
        {"two zeros at the end", {0x65, 0x41, 0, 0}, 0, 4},
        {"a code as the last three bytes", {0x65, 0x41, 0, 0, 1}, 0, 2},
        {"long zeros before it", {0, 0, 0, 0, 0, 0, 1, 0x67}, 0, 4},
        {"from at the end", {0, 0, 1}, 3, 3},
    };
    for (const auto &r : rows) EXPECT_EQ(H264FindStartCode(r.data.data(), r.data.size(), r.from), r.at) << r.name;
}

// The one SPS reader against what ffprobe reads of every fixture clip.
TEST(MP4SpsSizeTest, ReaderReadsEveryFixtureClipsSpsAsFfprobe) {
    // Needs ffprobe on the path. Each field read from the SPS must match ffprobe's text for the
    // same clip.
    for (const char *name : {"cif_25.h264", "cif_422.h264", "cif_10bit.h264", "cif_444_odd.h264", "d1_25.h264",
                             "hd720_25.h264", "fhd_25.h264", "fhd_baseline_2m.h264", "uhd_25.h264",
                             "narrow_94x16.h264", "wxga_1366x768.h264"}) {
        const std::string path = wqtest::FixturePath(name);
        wqtest::H264Clip clip(path);
        ASSERT_TRUE(clip.ok()) << name;
        MP4ParameterSets sets;
        Bytes out;
        ConvertAnnexBToLengthPrefixed(clip[0].bytes.data(), clip[0].bytes.size(), out, &sets, nullptr);
        H264Sps sps;
        ASSERT_TRUE(H264ReadSps(sets.sps.data(), sets.sps.size(), &sps)) << name;
        const std::string probe = wqtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                     "stream=level,refs,bits_per_raw_sample,pix_fmt,width,height "
                                                     "-of default=noprint_wrappers=1 '" + path + "'");
        // Returns the text after "key=" up to the line's end. A missing key gives an empty string,
        // which then fails the comparison.
        auto field = [&](const std::string &key) {
            const size_t at = probe.find(key + "=");
            if (at == std::string::npos) return std::string();
            const size_t from = at + key.size() + 1;
            return probe.substr(from, probe.find('\n', from) - from);
        };
        EXPECT_EQ(std::to_string(sps.level), field("level")) << name;
        EXPECT_EQ(std::to_string(sps.maxNumRefFrames), field("refs")) << name;
        EXPECT_EQ(std::to_string(sps.bitDepthLumaMinus8 + 8), field("bits_per_raw_sample")) << name;
        const std::string pix = field("pix_fmt");
        // Only the prefix is compared, so a pix_fmt such as the 10-bit clip's, which adds a depth
        // suffix, still matches its chroma name.
        const char *chroma = sps.chromaFormat == 0   ? "gray"
                             : sps.chromaFormat == 1 ? "yuv420p"
                             : sps.chromaFormat == 2 ? "yuv422p"
                                                     : "yuv444p";
        EXPECT_EQ(pix.compare(0, std::strlen(chroma), chroma), 0) << name << ": " << pix;
        int w = 0, h = 0;
        ASSERT_TRUE(H264SpsPictureSize(sets.sps.data(), sets.sps.size(), &w, &h)) << name;
        EXPECT_EQ(std::to_string(w), field("width")) << name;
        EXPECT_EQ(std::to_string(h), field("height")) << name;
        EXPECT_TRUE(sps.hasTiming) << name << ": the clips' encoder writes its rate";
    }
}

TEST(MP4SpsSizeTest, SizeOfEveryFixtureClipsSps) {
    const struct {
        const char *clip;
        int w, h;
    } cases[] = {
        {"cif_25.h264", 352, 288},          // baseline
        {"d1_25.h264", 704, 576},           // main
        {"hd720_25.h264", 1280, 720},       // high, cropped from 1280x736
        {"hd720_portrait.h264", 720, 1280},
        {"fhd_25.h264", 1920, 1080},        // cropped from 1920x1088
        {"cif_422.h264", 352, 288},         // 4:2:2: other chroma fields
        {"cif_10bit.h264", 352, 288},
        {"cif_444_odd.h264", 351, 287},     // 4:4:4 crops in single pixels
    };
    for (const auto &c : cases) {
        wqtest::H264Clip clip(wqtest::FixturePath(c.clip));
        ASSERT_TRUE(clip.ok()) << c.clip;
        MP4ParameterSets sets;
        Bytes out;
        ConvertAnnexBToLengthPrefixed(clip[0].bytes.data(), clip[0].bytes.size(), out, &sets, nullptr);
        ASSERT_FALSE(sets.sps.empty()) << c.clip;
        int w = 0, h = 0;
        ASSERT_TRUE(H264SpsPictureSize(sets.sps.data(), sets.sps.size(), &w, &h)) << c.clip;
        EXPECT_EQ(w, c.w) << c.clip;
        EXPECT_EQ(h, c.h) << c.clip;
        // Cut short, it is refused rather than misread.
        EXPECT_FALSE(H264SpsPictureSize(sets.sps.data(), 3, &w, &h)) << c.clip;
    }
    // Interlaced coding (height in field pairs): made here by the command line.
    const struct {
        const char *name, *options;
    } made[] = {{"interlaced", "-flags +ildct+ilme -x264-params interlaced=1"}};
    // mkdtemp rewrites its trailing XXXXXX in place, so the path is copied into a writable,
    // zero-ended buffer. TMPDIR is used when set and not empty.
    char tmpl[] = "/tmp/spssizeXXXXXX";
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = (tmp && *tmp) ? std::string(tmp) + "/spssizeXXXXXX" : tmpl;
    std::vector<char> dirBuf(dir.begin(), dir.end());
    dirBuf.push_back(0);
    ASSERT_NE(mkdtemp(dirBuf.data()), nullptr);
    dir = dirBuf.data();
    for (const auto &m : made) {
        const std::string out = dir + "/" + m.name + ".h264";
        const std::string cmd = std::string("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                                            "testsrc2=size=640x360:rate=25:duration=0.04 -c:v libx264 ") +
                                m.options + " -frames:v 1 -f h264 '" + out + "'";
        // Needs ffmpeg built with libx264. The clip is a single 640 × 360 frame.
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        wqtest::H264Clip clip(out);
        ASSERT_TRUE(clip.ok()) << m.name;
        MP4ParameterSets sets;
        Bytes converted;
        ConvertAnnexBToLengthPrefixed(clip[0].bytes.data(), clip[0].bytes.size(), converted, &sets, nullptr);
        int w = 0, h = 0;
        ASSERT_TRUE(H264SpsPictureSize(sets.sps.data(), sets.sps.size(), &w, &h)) << m.name;
        EXPECT_EQ(w, 640) << m.name;
        EXPECT_EQ(h, 360) << m.name;
    }
    std::system(("rm -rf '" + dir + "'").c_str());

    // Scaling matrices in the SPS (the encoder above puts its own in the
    // PPS): a High profile SPS written bit by bit.
    {
        std::string bits;
        // u appends n bits, most significant first. ue writes n zeros then v + 1 in n + 1 bits,
        // where n is the highest set bit of v + 1. For example, ue(4) is 5 = 101, giving 00101. se
        // maps v > 0 to 2v - 1 and other values to -2v.
        auto u = [&](uint32_t v, int n) {
            for (int i = n - 1; i >= 0; --i) bits += ((v >> i) & 1) ? '1' : '0';
        };
        auto ue = [&](uint32_t v) {
            int n = 0;
            while ((v + 1) >> (n + 1)) ++n;
            u(0, n);
            u(v + 1, n + 1);
        };
        auto se = [&](int v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); };
        u(100, 8), u(0, 8), u(40, 8), ue(0);  // profile, constraints, level, id
        ue(1), ue(0), ue(0), u(0, 1);         // 4:2:0, 8 bits, no bypass
        u(1, 1);                              // scaling matrix present
        u(1, 1);                              // list 0: sixteen explicit entries
        // Sixteen deltas alternating -3 and +3 for the explicit 4x4 list.
        for (int i = 0; i < 16; ++i) se(i % 2 ? 3 : -3);
        u(1, 1), se(-8);                      // list 1: the default (next scale 0)
        for (int i = 2; i < 6; ++i) u(0, 1);
        u(1, 1);                              // list 6: 8x8 with large deltas
        // Deltas of ±100 make long codes: se(100) is ue(199) and se(-100) is ue(200), each 15
        // bits.
        for (int i = 0; i < 64; ++i) se(i % 2 ? 100 : -100);
        u(0, 1);
        ue(0), ue(2), ue(1), u(0, 1);         // frame num, POC type 2, refs, gaps
        // The sizes are coded minus one: 40 × 23 macroblocks are 640 × 368 pixels.
        ue(39), ue(22), u(1, 1), u(1, 1);     // 40 x 23 macroblocks, frames only
        // In 4:2:0 frame coding a crop unit is 2 lines, so a bottom crop of 4 removes 8 lines: 368
        // - 8 = 360.
        u(1, 1), ue(0), ue(0), ue(0), ue(4);  // cropped to 640 x 360
        u(0, 1), u(1, 1);                     // no VUI, stop bit
        while (bits.size() % 8) bits += '0';
        Bytes sps = {0x67};
        // Each group of eight '0'/'1' characters becomes one byte, after the NAL header byte 0x67.
        for (size_t i = 0; i < bits.size(); i += 8) sps.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
        int w = 0, h = 0;
        ASSERT_TRUE(H264SpsPictureSize(sps.data(), sps.size(), &w, &h));
        EXPECT_EQ(w, 640);
        EXPECT_EQ(h, 360);
    }

    // Not an SPS, or garbage.
    int w = -1, h = -1;
    // A PPS, an SPS with no usable fields and a null pointer are all refused, and w and h keep
    // their -1.
    const uint8_t pps[] = {0x68, 0xEB, 0xE3, 0xCB};
    EXPECT_FALSE(H264SpsPictureSize(pps, sizeof pps, &w, &h));
    const uint8_t zeros[] = {0x67, 0x42, 0, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(H264SpsPictureSize(zeros, sizeof zeros, &w, &h));
    EXPECT_FALSE(H264SpsPictureSize(nullptr, 10, &w, &h));
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
    // Random bytes behind an SPS header: read within their bounds, and a
    // size given is one a decoder could have.
    uint32_t seed = 12345;
    // A fixed-seed linear congruential generator fills bodies of 1 to 40 bytes the same way on
    // every run. Any size the reader accepts must be positive and at most 16384 × 32768.
    for (int k = 0; k < 3000; ++k) {
        Bytes junk(1 + (k % 40));
        for (auto &b : junk) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
        junk[0] = 0x67;
        if (H264SpsPictureSize(junk.data(), junk.size(), &w, &h)) {
            EXPECT_GT(w, 0);
            EXPECT_GT(h, 0);
            EXPECT_LE(w, 16384);
            EXPECT_LE(h, 32768);
        }
    }
}
