// The decoder against the ffmpeg command line on real clips, and against what
// a device may send: truncated frames, random bytes, a size change, a caller's
// buffer that is too small.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "FfmpegH264Decoder.h"
#include "H264Clip.h"
#include "PictureFingerprints.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

using wqtest::H264Clip;

constexpr size_t kGuard = 256;    // canary bytes after the caller's buffer
constexpr uint8_t kCanary = 0xA5;

// A caller's output buffer of exactly `capacity` bytes followed by canary
// bytes, so a write past the capacity shows even from FFmpeg's own SIMD code.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t capacity) : m_capacity(capacity), m_bytes(capacity + kGuard, kCanary) {}
    char *data() { return reinterpret_cast<char *>(m_bytes.data()); }
    int capacity() const { return static_cast<int>(m_capacity); }
    const uint8_t *bytes() const { return m_bytes.data(); }
    bool guardIntact() const {
        for (size_t i = m_capacity; i < m_bytes.size(); ++i)
            if (m_bytes[i] != kCanary) return false;
        return true;
    }
    bool untouched() const {
        for (uint8_t b : m_bytes)
            if (b != kCanary) return false;
        return true;
    }

private:
    size_t m_capacity;
    std::vector<uint8_t> m_bytes;
};

struct Picture {
    int result = -1;
    int size = -1, width = -1, height = -1;
    std::vector<uint8_t> bytes;
};

std::unique_ptr<FfmpegH264Decoder> NewDecoder() {
    return std::unique_ptr<FfmpegH264Decoder>(FfmpegH264Decoder::create());
}

// Decodes one unit from an exact-size copy (so reading past its end shows)
// into a guarded buffer of `capacity` bytes.
Picture DecodeUnit(FfmpegH264Decoder &dec, const std::vector<uint8_t> &unit, size_t capacity = 1920 * 1080 * 2) {
    std::vector<char> in(unit.begin(), unit.end());
    GuardedBuffer out(capacity);
    Picture p;
    p.result = dec.decode(in.empty() ? nullptr : in.data(), static_cast<int>(in.size()), out.data(),
                          out.capacity(), &p.size, &p.width, &p.height);
    EXPECT_TRUE(out.guardIntact()) << "write past the caller's capacity";
    if (p.result == 0) {
        EXPECT_EQ(p.size, p.width * 2 * p.height);
        EXPECT_LE(p.size, out.capacity());
        p.bytes.assign(out.bytes(), out.bytes() + p.size);
    }
    return p;
}

// What the ffmpeg command line makes of a clip: every picture converted to
// packed YUYV 4:2:2 with fast bilinear scaling, each at its own size.
std::vector<uint8_t> ReferenceFrames(const std::string &clip, const std::string &dir, const char *filter) {
    const std::string out = dir + "/reference.yuyv";
    const std::string vf = filter ? std::string(" -vf '") + filter + "'" : std::string();
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -threads 1 -i '" + clip +
                            "' -filter_threads 1 -autoscale 0" + vf +
                            " -pix_fmt yuyv422 -sws_flags fast_bilinear -f rawvideo '" + out + "'";
    int status = std::system(cmd.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return wqtest::ReadFileBytes(out);
}

// Index of the first byte that differs, -1 when none does.
long FirstDifference(const uint8_t *a, const uint8_t *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return long(i);
    return -1;
}

// libavcodec's complaints about the damaged input fed below would bury the
// test output.
const int kQuietLibav = [] {
    av_log_set_level(AV_LOG_FATAL);
    return 0;
}();

TEST(FfmpegH264DecoderTest, CreateAndDeleteWithoutDecoding) {
    for (int i = 0; i < 3; ++i) {
        auto dec = NewDecoder();
        ASSERT_NE(dec, nullptr);
    }
}

// Each clip, unit by unit, against the command line (one filter thread: the
// command line's sliced conversion rounds chroma differently at slice edges):
// the same number of pictures, each of the same size and the same bytes.
struct ClipCase {
    const char *name;
    int width, height;             // of the first picture
    const char *filter = nullptr;  // what the command line must be told to match
};

class FfmpegH264DecoderClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(FfmpegH264DecoderClipTest, PicturesMatchTheCommandLine) {
    const ClipCase &c = GetParam();
    wqtest::TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string path = wqtest::FixturePath(c.name);
    H264Clip clip(path);
    ASSERT_TRUE(clip.ok());
    std::vector<uint8_t> ref = ReferenceFrames(path, tmp.path, c.filter);
    ASSERT_FALSE(ref.empty()) << "ffmpeg gave no output";

    auto dec = NewDecoder();
    ASSERT_NE(dec, nullptr);
    size_t offset = 0;
    for (size_t i = 0; i < clip.size(); ++i) {
        Picture p = DecodeUnit(*dec, clip[i].bytes);
        // No B-frames in the clips: every unit gives its picture at once.
        ASSERT_EQ(p.result, 0) << "unit " << i;
        if (i == 0) {
            EXPECT_EQ(p.width, c.width);
            EXPECT_EQ(p.height, c.height);
        }
        ASSERT_LE(offset + p.bytes.size(), ref.size()) << "unit " << i;
        ASSERT_EQ(FirstDifference(p.bytes.data(), ref.data() + offset, p.bytes.size()), -1)
            << "unit " << i << ", " << p.width << "x" << p.height;
        offset += p.bytes.size();
    }
    EXPECT_EQ(offset, ref.size()) << "the command line made more or fewer pictures";
}

INSTANTIATE_TEST_SUITE_P(Clips, FfmpegH264DecoderClipTest,
                         ::testing::Values(ClipCase{"cif_25.h264", 352, 288}, ClipCase{"d1_25.h264", 704, 576},
                                           ClipCase{"hd720_25.h264", 1280, 720},
                                           ClipCase{"hd720_portrait.h264", 720, 1280},
                                           ClipCase{"cif_aud.h264", 352, 288},
                                           ClipCase{"size_change.h264", 704, 576},
                                           // Not 4:2:0 8-bit: converted from their real format.
                                           ClipCase{"cif_422.h264", 352, 288},
                                           ClipCase{"cif_10bit.h264", 352, 288},
                                           // 351x287: widened to an even width for packed 4:2:2.
                                           ClipCase{"cif_444_odd.h264", 352, 287,
                                                    "scale=352:287:flags=fast_bilinear"}),
                         [](const ::testing::TestParamInfo<ClipCase> &info) {
                             std::string n = info.param.name;
                             return n.substr(0, n.find('.'));
                         });

// 704x576 then 352x288: the new size and byte count come on the very call
// that decodes the first picture of the new size.
TEST(FfmpegH264DecoderTest, SizeChangeIsReportedOnTheSameCall) {
    H264Clip clip(wqtest::FixturePath("size_change.h264"));
    ASSERT_TRUE(clip.ok());
    auto dec = NewDecoder();
    ASSERT_NE(dec, nullptr);
    size_t firstSmall = 0;
    for (size_t i = 0; i < clip.size(); ++i) {
        if (i > 0 && clip[i].hasParameterSets && firstSmall == 0) firstSmall = i;
    }
    ASSERT_GT(firstSmall, 0u);
    for (size_t i = 0; i < clip.size(); ++i) {
        Picture p = DecodeUnit(*dec, clip[i].bytes);
        ASSERT_EQ(p.result, 0) << "unit " << i;
        if (i < firstSmall) {
            EXPECT_EQ(p.size, 811008);
            EXPECT_EQ(p.width, 704);
            EXPECT_EQ(p.height, 576);
        } else {
            EXPECT_EQ(p.size, 202752) << "unit " << i;
            EXPECT_EQ(p.width, 352);
            EXPECT_EQ(p.height, 288);
        }
    }
}

// A caller's buffer of exactly the picture's size that ends where an
// inaccessible page begins: any store past the picture faults at once.
class PageGuardedBuffer {
public:
    explicit PageGuardedBuffer(size_t capacity) : m_capacity(capacity) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        m_dataLength = (capacity + page - 1) / page * page;
        m_length = m_dataLength + page;
        void *p = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        m_base = static_cast<uint8_t *>(p);
        if (mprotect(m_base + m_dataLength, page, PROT_NONE) != 0) {
            munmap(m_base, m_length);
            m_base = nullptr;
        }
    }
    ~PageGuardedBuffer() {
        if (m_base) munmap(m_base, m_length);
    }
    bool ok() const { return m_base != nullptr; }
    uint8_t *data() { return m_base + m_dataLength - m_capacity; }

private:
    size_t m_capacity, m_dataLength = 0, m_length = 0;
    uint8_t *m_base = nullptr;
};

// Widths whose packed rows are not a multiple of the scaler's stores: every
// picture goes into an exact-size buffer against a guard page and must equal
// the command line's conversion.
TEST(FfmpegH264DecoderTest, ExactSizeBufferAtAGuardPageHoldsThePicture) {
    struct Case {
        const char *name;
        int width, height;
        const char *filter;   // how ffmpeg makes the same picture size
    };
    for (const Case &c : {Case{"narrow_94x16.h264", 94, 16, nullptr}, Case{"cif_25.h264", 352, 288, nullptr},
                          Case{"wxga_1366x768.h264", 1366, 768, nullptr},
                          // 351x287 4:4:4, widened to an even width for packed 4:2:2.
                          Case{"cif_444_odd.h264", 352, 287, "scale=352:287:flags=fast_bilinear"}}) {
        SCOPED_TRACE(c.name);
        wqtest::TempDir tmp;
        ASSERT_FALSE(tmp.path.empty());
        const std::string path = wqtest::FixturePath(c.name);
        H264Clip clip(path);
        ASSERT_TRUE(clip.ok());
        std::vector<uint8_t> ref = ReferenceFrames(path, tmp.path, c.filter);
        const size_t size = size_t(c.width) * 2 * c.height;
        ASSERT_GE(ref.size(), size);

        auto dec = NewDecoder();
        ASSERT_NE(dec, nullptr);
        size_t offset = 0;
        for (size_t i = 0; i < clip.size(); ++i) {
            std::vector<char> in(clip[i].bytes.begin(), clip[i].bytes.end());
            PageGuardedBuffer out(size);
            ASSERT_TRUE(out.ok());
            int outSize = -1, w = -1, h = -1;
            ASSERT_EQ(dec->decode(in.data(), int(in.size()), reinterpret_cast<char *>(out.data()), int(size),
                                  &outSize, &w, &h),
                      0)
                << "unit " << i;
            ASSERT_EQ(outSize, int(size));
            ASSERT_EQ(w, c.width);
            ASSERT_EQ(h, c.height);
            ASSERT_LE(offset + size, ref.size());
            ASSERT_EQ(FirstDifference(out.data(), ref.data() + offset, size), -1) << "unit " << i;
            offset += size;
        }
        EXPECT_EQ(offset, ref.size());
    }
}

// A buffer too small for the picture gets nothing written: the call says how
// much is needed, and the kept picture comes out on the next call with no
// input and a big enough buffer.
TEST(FfmpegH264DecoderTest, TooSmallBufferIsNeverOverrunAndThePictureIsKept) {
    H264Clip clip(wqtest::FixturePath("hd720_25.h264"));
    ASSERT_TRUE(clip.ok());
    const int needed = 1280 * 2 * 720;

    // What the first three pictures look like with room to spare.
    std::vector<std::vector<uint8_t>> expected;
    {
        auto dec = NewDecoder();
        for (size_t i = 0; i < 3; ++i) expected.push_back(DecodeUnit(*dec, clip[i].bytes).bytes);
    }

    const struct {
        const char *what;
        size_t capacity;
        bool nullOut;
    } cases[] = {
        {"one byte short", size_t(needed - 1), false},
        {"the old 4 MB buffer's half", 1024 * 1024, false},
        {"empty", 0, false},
        {"no buffer at all", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto dec = NewDecoder();
        ASSERT_NE(dec, nullptr);
        for (size_t i = 0; i < 3; ++i) {
            std::vector<char> in(clip[i].bytes.begin(), clip[i].bytes.end());
            GuardedBuffer small(c.capacity);
            int size = -1, width = -1, height = -1;
            int r = dec->decode(in.data(), int(in.size()), c.nullOut ? nullptr : small.data(), small.capacity(),
                                &size, &width, &height);
            ASSERT_EQ(r, -2);
            EXPECT_TRUE(small.untouched());
            EXPECT_EQ(size, needed);
            EXPECT_EQ(width, 1280);
            EXPECT_EQ(height, 720);

            // Still too small: still -2, still untouched.
            GuardedBuffer again(c.capacity);
            EXPECT_EQ(dec->decode(nullptr, 0, c.nullOut ? nullptr : again.data(), again.capacity(), &size, &width,
                                  &height),
                      -2);
            EXPECT_TRUE(again.untouched());

            GuardedBuffer big{size_t(size)};
            size = width = height = -1;
            ASSERT_EQ(dec->decode(nullptr, 0, big.data(), big.capacity(), &size, &width, &height), 0);
            EXPECT_EQ(size, needed);
            EXPECT_TRUE(big.guardIntact());
            EXPECT_EQ(0, std::memcmp(big.bytes(), expected[i].data(), size_t(needed))) << "picture " << i;

            // Collected once only.
            GuardedBuffer none{size_t(needed)};
            EXPECT_EQ(dec->decode(nullptr, 0, none.data(), none.capacity(), &size, &width, &height), -1);
            EXPECT_TRUE(none.untouched());
        }
    }
}

// Empty input is "no picture" and does not end the stream: later units
// still decode.
TEST(FfmpegH264DecoderTest, EmptyInputLeavesTheDecoderWorking) {
    H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    auto dec = NewDecoder();
    ASSERT_NE(dec, nullptr);
    GuardedBuffer out(352 * 288 * 2);
    int size = -7, width = -7, height = -7;
    char byte = 0;
    EXPECT_EQ(dec->decode(nullptr, 0, out.data(), out.capacity(), &size, &width, &height), -1);
    EXPECT_EQ(dec->decode(&byte, 0, out.data(), out.capacity(), &size, &width, &height), -1);
    EXPECT_EQ(dec->decode(&byte, -5, out.data(), out.capacity(), &size, &width, &height), -1);
    EXPECT_EQ(dec->decode(nullptr, 12, out.data(), out.capacity(), &size, &width, &height), -1);
    EXPECT_TRUE(out.untouched());
    EXPECT_EQ(size, -7);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(DecodeUnit(*dec, clip[i].bytes).result, 0) << "unit " << i;
        EXPECT_EQ(dec->decode(&byte, 0, out.data(), out.capacity(), &size, &width, &height), -1);
    }
}

// What a device or a broken network may hand over: no crash, no write past
// the buffer, no sanitizer report, and the next key frame decodes again.
class FfmpegH264DecoderDamageTest : public ::testing::TestWithParam<const char *> {};

TEST_P(FfmpegH264DecoderDamageTest, DamagedInputNeverCrashesAndTheStreamRecovers) {
    const char *name = GetParam();
    std::mt19937 rng(20261214);
    H264Clip clip(wqtest::FixturePath(name));
    ASSERT_TRUE(clip.ok());
    auto dec = NewDecoder();
    ASSERT_NE(dec, nullptr);

    // P frames before any key frame: -1 or a picture, as libavcodec decides.
    for (size_t i = 1; i < 6 && i < clip.size(); ++i) {
        int r = DecodeUnit(*dec, clip[i].bytes).result;
        EXPECT_TRUE(r == 0 || r == -1) << r;
    }
    // Every unit cut short at several points.
    for (size_t i = 0; i < clip.size(); ++i) {
        const auto &bytes = clip[i].bytes;
        for (size_t cut : {size_t(1), size_t(5), bytes.size() / 3, bytes.size() / 2, bytes.size() - 1}) {
            if (cut == 0 || cut >= bytes.size()) continue;
            std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
            int r = DecodeUnit(*dec, part).result;
            EXPECT_TRUE(r == 0 || r == -1) << r;
        }
    }
    // Units with bytes flipped.
    for (size_t i = 0; i < clip.size(); ++i) {
        std::vector<uint8_t> bad = clip[i].bytes;
        for (int k = 0; k < 8; ++k) bad[rng() % bad.size()] ^= uint8_t(1u << (rng() % 8));
        DecodeUnit(*dec, bad);
    }
    // Random bytes, with and without a start code in front.
    for (int k = 0; k < 40; ++k) {
        std::vector<uint8_t> junk(1 + rng() % 4000);
        for (auto &b : junk) b = uint8_t(rng());
        if (k % 2 == 0 && junk.size() > 5) {
            junk[0] = 0, junk[1] = 0, junk[2] = 0, junk[3] = 1;
        }
        DecodeUnit(*dec, junk);
    }
    // The stream from its first key frame again: pictures of the clip's size.
    Picture p = DecodeUnit(*dec, clip[0].bytes);
    ASSERT_EQ(p.result, 0);
    EXPECT_EQ(p.width, 352 * (std::string(name).find("d1") == 0 || std::string(name).find("size") == 0 ? 2 : 1));
    for (size_t i = 1; i < 10; ++i) EXPECT_EQ(DecodeUnit(*dec, clip[i].bytes).result, 0) << "unit " << i;
}

INSTANTIATE_TEST_SUITE_P(Clips, FfmpegH264DecoderDamageTest,
                         ::testing::Values("cif_25.h264", "d1_25.h264", "cif_422.h264", "cif_10bit.h264", "cif_444_odd.h264",
                                           "size_change.h264"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

}  // namespace

// Every clip, every format and size: each picture, written into a buffer of
// exactly its size that ends at a guard page, equals the picture converted
// whole into a buffer with room to spare (the plain path, kept in the test
// support). The decoder converts the picture in two slices to spare a copy;
// this shows the slices join without a seam.
TEST(FfmpegH264DecoderTest, ExactSizePicturesEqualTheWholePictureConversion) {
    for (const char *name : {"cif_25.h264", "d1_25.h264", "hd720_portrait.h264", "size_change.h264", "cif_422.h264",
                             "cif_10bit.h264", "cif_444_odd.h264", "narrow_94x16.h264", "wxga_1366x768.h264"}) {
        SCOPED_TRACE(name);
        H264Clip clip(wqtest::FixturePath(name));
        ASSERT_TRUE(clip.ok());
        std::vector<std::vector<uint8_t>> expected;
        std::vector<std::pair<int, int>> sizes;
        wqtest::ReferencePictures(clip, [&](const uint8_t *p, int w, int h) {
            expected.emplace_back(p, p + size_t(w) * 2 * h);
            sizes.emplace_back(w, h);
        });
        ASSERT_EQ(expected.size(), clip.size());

        auto dec = NewDecoder();
        ASSERT_NE(dec, nullptr);
        for (size_t i = 0; i < clip.size(); ++i) {
            std::vector<char> in(clip[i].bytes.begin(), clip[i].bytes.end());
            int size = -1, w = -1, h = -1;
            // No buffer: the decoder says how much the picture needs and keeps it.
            ASSERT_EQ(dec->decode(in.data(), int(in.size()), nullptr, 0, &size, &w, &h), -2) << "unit " << i;
            ASSERT_EQ(std::make_pair(w, h), sizes[i]) << "unit " << i;
            PageGuardedBuffer out{static_cast<size_t>(size)};
            ASSERT_TRUE(out.ok());
            ASSERT_EQ(dec->decode(nullptr, 0, reinterpret_cast<char *>(out.data()), size, &size, &w, &h), 0);
            ASSERT_EQ(size_t(size), expected[i].size());
            ASSERT_EQ(FirstDifference(out.data(), expected[i].data(), expected[i].size()), -1)
                << "unit " << i << ", " << w << "x" << h;
        }
    }
}
