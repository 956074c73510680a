// Snapshots: the YUYV -> RGB conversion and the JPEG file, decoded back.
#include <gtest/gtest.h>

#include <regex>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "WQImageSave.h"
#include "TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct YCbCr {
    uint8_t y, cb, cr;
};

// A packed picture of vertical bands, one colour each.
Bytes BandPicture(int w, int h, const std::vector<YCbCr> &bands) {
    // Two bytes per pixel; the size_t casts keep w * h * 2 from overflowing int for large
    // pictures.
    Bytes pic(size_t(w) * size_t(h) * 2);
    // Integer division puts the leftover columns into the last band through the min below: for w =
    // 10 and 3 bands, bandWidth is 3 and x = 9 gives index 3, clamped to 2.
    const int bandWidth = w / int(bands.size());
    for (int row = 0; row < h; ++row) {
        // x steps by two because each 4-byte group Y0 Cb Y1 Cr covers two pixels that share one
        // chroma pair; the pair's colour is chosen by its first pixel's column.
        for (int x = 0; x < w; x += 2) {
            const YCbCr &c = bands[size_t(std::min(x / bandWidth, int(bands.size()) - 1))];
            uint8_t *p = &pic[(size_t(row) * size_t(w) + size_t(x)) * 2];
            // Both pixels of a pair get the same luma, so a band is one flat colour.
            p[0] = c.y, p[1] = c.cb, p[2] = c.y, p[3] = c.cr;
        }
    }
    return pic;
}

// Ints rather than bytes, so gtest prints failures as numbers.
struct Rgb {
    int r, g, b;
};

// Output pixels are 4 bytes with the padding byte first and R, G, B after it; the padding byte is
// expected to be 255. EXPECT_EQ only records a failure, so the caller still gets a value.
Rgb Converted(const WQImage &img, int x, int y) {
    const uint8_t *p = &img.pixels[(size_t(y) * size_t(img.width) + size_t(x)) * 4];
    EXPECT_EQ(p[0], 255);
    return {p[1], p[2], p[3]};
}

}  // namespace

// The expected values fit R = Y + 1.375(Cr−128), G = Y − 0.34375(Cb−128) − 0.703125(Cr−128) and B
// = Y + 1.734375(Cb−128), each truncated and then clamped to 0..255. For example, 100,129,127
// gives 98.625, 100.359 and 101.73, which become 98, 100 and 101.
TEST(WQImageConvertTest, FormulasTruncatedAndClamped) {
    const struct {
        YCbCr in;
        Rgb out;
    } cases[] = {
        {{128, 128, 128}, {128, 128, 128}},
        {{255, 128, 255}, {255, 165, 255}},   // R clamps; G = 255 - 0.703125*127 = 165.7
        {{81, 90, 240}, {235, 15, 15}},       // red: 81+154, 81+13.06-78.75, 81-65.9
        {{0, 128, 0}, {0, 90, 0}},            // R = -176 clamps to 0; G = 90
        {{16, 128, 128}, {16, 16, 16}},
        {{235, 128, 128}, {235, 235, 235}},
        {{41, 240, 110}, {16, 15, 235}},      // blue: 41-24.75, 41-38.5+12.66, 41+194.25
        {{100, 129, 127}, {98, 100, 101}},    // truncation toward zero: 98.625, 100.359, 101.73
    };
    for (const auto &c : cases) {
        // One pair, that is two pixels, with equal luma, so both converted pixels must match the
        // row.
        const uint8_t pair[4] = {c.in.y, c.in.cb, c.in.y, c.in.cr};
        WQImage img;
        ASSERT_TRUE(ConvertYUYVToXRGB(pair, 4, 2, 1, img));
        for (int x = 0; x < 2; ++x) {
            Rgb got = Converted(img, x, 0);
            EXPECT_EQ(got.r, c.out.r) << int(c.in.y) << "," << int(c.in.cb) << "," << int(c.in.cr);
            EXPECT_EQ(got.g, c.out.g) << int(c.in.y) << "," << int(c.in.cb) << "," << int(c.in.cr);
            EXPECT_EQ(got.b, c.out.b) << int(c.in.y) << "," << int(c.in.cb) << "," << int(c.in.cr);
        }
    }
}

TEST(WQImageConvertTest, EachPixelTakesItsOwnLumaAndThePairsChroma) {
    // Two rows of 4 pixels: luma differs per pixel, chroma per pair.
    const uint8_t pic[] = {10, 128, 20, 128, 30, 128, 40, 128,  // row 0
                           50, 128, 60, 128, 70, 128, 80, 128};  // row 1
    WQImage img;
    ASSERT_TRUE(ConvertYUYVToXRGB(pic, sizeof pic, 4, 2, img));
    EXPECT_EQ(img.pixels.size(), 4u * 2u * 4u);
    const int expected[] = {10, 20, 30, 40, 50, 60, 70, 80};
    // With Cb = Cr = 128 the chroma terms vanish and G equals each pixel's own luma; index i maps
    // row-major to (i % 4, i / 4).
    for (int i = 0; i < 8; ++i) EXPECT_EQ(Converted(img, i % 4, i / 4).g, expected[i]) << i;
}

TEST(WQImageConvertTest, SizedFromThePicture) {
    // A 1080p picture is more than a million pixels: the whole of it converts.
    const int w = 1920, h = 1080;
    Bytes pic = BandPicture(w, h, {{128, 128, 128}});
    // The byte offset of the last row's pixel w−2 is its luma byte, the first of the last pair;
    // pixel w−1 reads the pair's third byte and keeps 128.
    pic[(size_t(h - 1) * w + (w - 2)) * 2] = 200;  // the last pair's first pixel
    WQImage img;
    ASSERT_TRUE(ConvertYUYVToXRGB(pic.data(), pic.size(), w, h, img));
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(img.pixels.size(), size_t(w) * h * 4);
    EXPECT_EQ(Converted(img, w - 2, h - 1).g, 200);
    EXPECT_EQ(Converted(img, w - 1, h - 1).g, 128);

    const struct {
        size_t size;
        int w, h;
    } bad[] = {{pic.size() - 1, w, h}, {pic.size(), 0, h}, {pic.size(), w, -1}, {pic.size(), 20000, 2}};
    for (const auto &b : bad) {
        EXPECT_FALSE(ConvertYUYVToXRGB(pic.data(), b.size, b.w, b.h, img));
        // img held a full 1080p image from the call above, so this checks that a refused call also
        // empties the output.
        EXPECT_TRUE(img.empty());
    }
    EXPECT_FALSE(ConvertYUYVToXRGB(nullptr, 100, 2, 2, img));

    // An odd width reads no byte past the picture (the last pair has no chroma).
    Bytes odd(3 * 1 * 2, 0x80);
    ASSERT_TRUE(ConvertYUYVToXRGB(odd.data(), odd.size(), 3, 1, img));
    EXPECT_EQ(Converted(img, 2, 0).r, 128);
}

TEST(WQImageSaveTest, FullHdSnapshotDecodesToTheRightColours) {
    wqtest::TempDir dir;
    const int w = 1920, h = 1080;
    // Six bands across 1920 columns make each band 320 pixels wide.
    const std::vector<YCbCr> bands = {
        {81, 90, 240},   // red
        {145, 54, 34},   // green
        {41, 240, 110},  // blue
        {210, 16, 146},  // yellow
        {128, 128, 128}, // grey
        {235, 128, 128}, // white
    };
    Bytes pic = BandPicture(w, h, bands);
    WQImage img;
    ASSERT_TRUE(ConvertYUYVToXRGB(pic.data(), pic.size(), w, h, img));
    const std::string path = dir.path + "/" + WQSnapshotFileName(time(nullptr));
    ASSERT_TRUE(WQImageSave::saveAsJpegWithName(path, img));

    Bytes jpeg = wqtest::ReadFileBytes(path);
    // A JPEG file opens with the start-of-image marker 0xFF 0xD8.
    ASSERT_GT(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    tjhandle tj = tjInitDecompress();
    ASSERT_NE(tj, nullptr);
    int jw = 0, jh = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &space), 0);
    EXPECT_EQ(jw, w);
    EXPECT_EQ(jh, h);
    EXPECT_EQ(sub, TJSAMP_444);  // best quality keeps full chroma
    Bytes rgb(size_t(w) * h * 3);
    // The row pitch is w × 3 because TJPF_RGB has no padding byte.
    ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), w, w * 3, h, TJPF_RGB, 0), 0);
    tjDestroy(tj);

    const int bandWidth = w / int(bands.size());
    for (size_t i = 0; i < bands.size(); ++i) {
        for (int y : {0, h / 2, h - 1}) {
            // The centre column of band i, for example 2 × 320 + 160 = 800 for blue, sampled at
            // the top, middle and bottom rows, away from the colour edges.
            const int x = int(i) * bandWidth + bandWidth / 2;
            // The reference is the converted image, not the YCbCr input, so the ±3 tolerance
            // covers only the loss from JPEG.
            Rgb want = Converted(img, x, y);
            const uint8_t *got = &rgb[(size_t(y) * w + size_t(x)) * 3];
            EXPECT_NEAR(got[0], want.r, 3) << "band " << i << " row " << y;
            EXPECT_NEAR(got[1], want.g, 3) << "band " << i << " row " << y;
            EXPECT_NEAR(got[2], want.b, 3) << "band " << i << " row " << y;
        }
    }
}

TEST(WQImageSaveTest, CifSnapshotNameAndSize) {
    wqtest::TempDir dir;
    const std::string name = WQSnapshotFileName(time(nullptr));
    EXPECT_TRUE(std::regex_match(name, std::regex("Image-[0-9]{8}-[0-9]{6}\\.jpeg"))) << name;
    // "Image-" is 6 characters, the digits with their dash are 15, and ".jpeg" is 5, for 26 in
    // all.
    EXPECT_EQ(name.size(), 6u + 15u + 5u);
    struct tm tmv = {};
    // tm_year counts from 1900 and tm_mon from 0, so 2 is the third month.
    tmv.tm_year = 2015 - 1900, tmv.tm_mon = 2, tmv.tm_mday = 3, tmv.tm_hour = 14, tmv.tm_min = 5, tmv.tm_sec = 9;
    // −1 lets mktime work out daylight saving itself, so the local time fields come back unchanged
    // in the name; the single-digit minute and second must appear zero-padded.
    tmv.tm_isdst = -1;
    EXPECT_EQ(WQSnapshotFileName(mktime(&tmv)), "Image-20150303-140509.jpeg");

    Bytes pic = BandPicture(352, 288, {{128, 128, 128}});
    WQImage img;
    ASSERT_TRUE(ConvertYUYVToXRGB(pic.data(), pic.size(), 352, 288, img));
    const std::string path = dir.path + "/" + name;
    ASSERT_TRUE(WQImageSave::saveAsJpegWithName(path, img));
    Bytes jpeg = wqtest::ReadFileBytes(path);
    tjhandle tj = tjInitDecompress();
    int jw = 0, jh = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &jw, &jh, &sub, &space), 0);
    // The handle is needed only for the header here, so it is freed before the size checks.
    tjDestroy(tj);
    EXPECT_EQ(jw, 352);
    EXPECT_EQ(jh, 288);
    // A second snapshot in the same second replaces the first.
    ASSERT_TRUE(WQImageSave::saveAsJpegWithName(path, img));
}

TEST(WQImageSaveTest, FailureIsReportedAndLeavesNoFile) {
    wqtest::TempDir dir;
    Bytes pic = BandPicture(16, 16, {{128, 128, 128}});
    WQImage img;
    ASSERT_TRUE(ConvertYUYVToXRGB(pic.data(), pic.size(), 16, 16, img));
    // The parent folder does not exist, an empty path is refused, and an empty image is refused
    // without creating a file.
    EXPECT_FALSE(WQImageSave::saveAsJpegWithName(dir.path + "/missing/Image-x.jpeg", img));
    EXPECT_FALSE(WQImageSave::saveAsJpegWithName("", img));
    EXPECT_FALSE(WQImageSave::saveAsJpegWithName(dir.path + "/empty.jpeg", WQImage{}));
    struct stat st;
    EXPECT_NE(stat((dir.path + "/empty.jpeg").c_str(), &st), 0);

    // A write that fails part-way (a file size limit, as a full disk) is
    // reported and removes the torn file.
    Bytes big = BandPicture(640, 480, {{81, 90, 240}, {41, 240, 110}});
    ASSERT_TRUE(ConvertYUYVToXRGB(big.data(), big.size(), 640, 480, img));
    const std::string torn = dir.path + "/torn.jpeg";
    // The size limit is set in a forked child so that it does not limit the test process.
    pid_t pid = fork();
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // process.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {2000, 2000};
        setrlimit(RLIMIT_FSIZE, &rl);
        // The exit status is inverted: 0 means the save reported failure, as expected. _exit skips
        // the parent's gtest exit handlers in the child.
        _exit(WQImageSave::saveAsJpegWithName(torn, img) ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // If the child died from a signal, for example SIGXFSZ, WIFEXITED is false.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The partly written file must not remain.
    EXPECT_NE(stat(torn.c_str(), &st), 0);
}

// Snapshots under a name that is taken: the next free name, never a
// replacement, and each file holds its own picture.
TEST(WQImageSaveTest, ATakenNameGetsTheNextFreeNumber) {
    wqtest::TempDir dir;
    const std::vector<uint8_t> greys = {40, 120, 200, 90};
    std::vector<std::string> paths;
    // A file of the third name already exists (not ours): it is skipped too.
    const std::string foreign = dir.path + "/Image-20150303-140509-3.jpeg";
    FILE *f = fopen(foreign.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("kept", f);
    fclose(f);
    for (uint8_t grey : greys) {
        Bytes pic = BandPicture(32, 32, {{grey, 128, 128}});
        WQImage img;
        ASSERT_TRUE(ConvertYUYVToXRGB(pic.data(), pic.size(), 32, 32, img));
        // Every call asks for the same base name; the expected paths show that clashes are
        // numbered from 2, giving base, −2, −4 and −5.
        paths.push_back(WQImageSave::saveAsJpegUnderFreeName(dir.path, "Image-20150303-140509.jpeg", img));
    }
    const std::vector<std::string> expected = {
        dir.path + "/Image-20150303-140509.jpeg", dir.path + "/Image-20150303-140509-2.jpeg",
        dir.path + "/Image-20150303-140509-4.jpeg", dir.path + "/Image-20150303-140509-5.jpeg"};
    EXPECT_EQ(paths, expected);
    for (size_t i = 0; i < paths.size(); ++i) {
        Bytes jpeg = wqtest::ReadFileBytes(paths[i]);
        tjhandle tj = tjInitDecompress();
        std::vector<uint8_t> rgb(32 * 32 * 3);
        // A pitch of 0 tells TurboJPEG to use tightly packed rows, 32 × 3 bytes each.
        ASSERT_EQ(tjDecompress2(tj, jpeg.data(), jpeg.size(), rgb.data(), 32, 0, 32, TJPF_RGB, 0), 0) << paths[i];
        tjDestroy(tj);
        // With neutral chroma R = G = B = Y, so the first byte is the grey of that picture, which
        // shows no file was overwritten by a later picture.
        EXPECT_NEAR(rgb[0], greys[i], 3) << paths[i];
    }
    EXPECT_EQ(wqtest::ReadFileBytes(foreign), Bytes({'k', 'e', 'p', 't'}));
    // Only the five files: no temporary file is left behind.
    EXPECT_EQ(wqtest::ListFolder(dir.path).size(), 5u);

    // A folder that cannot be written: no path, nothing left.
    Bytes pic = BandPicture(16, 16, {{128, 128, 128}});
    WQImage img;
    ASSERT_TRUE(ConvertYUYVToXRGB(pic.data(), pic.size(), 16, 16, img));
    // Both failures return an empty path, and the count below shows they created nothing.
    EXPECT_EQ(WQImageSave::saveAsJpegUnderFreeName(dir.path + "/missing", "Image-x.jpeg", img), "");
    EXPECT_EQ(WQImageSave::saveAsJpegUnderFreeName(dir.path, "Image-x.jpeg", WQImage{}), "");
    EXPECT_EQ(wqtest::ListFolder(dir.path).size(), 5u);
}
