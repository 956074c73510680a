// The MP4 recorder, checked with the real tools: recordings of the fixture
// clips must open in ffprobe with the right frame count, size, rate and
// profile and decode to exactly the source's pictures; a long recording keeps
// its memory flat; a killed recorder never leaves a broken file under a final
// name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "MP4FileSystem.h"
#include "MP4DiskSync.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "ReadInProcess.h"
#include "RecordedSamples.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;
using wqtest::H264AccessUnit;

uint32_t BE32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool EndsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::map<std::string, std::string> Probe(const std::string &file) {
    std::map<std::string, std::string> kv;
    std::string out = wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=codec_name,profile,width,height,r_frame_rate,avg_frame_rate,nb_read_frames,nb_frames "
                          "-of default=nw=1 '" + file + "' 2>&1");
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(pos, nl - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
        else if (!line.empty()) kv["error"] += line;
        pos = nl + 1;
    }
    return kv;
}

// MD5 of each decoded picture, in order (time stamps left out: the source has none).
std::vector<std::string> FrameMd5(const std::string &file, const std::string &inputOptions = "") {
    std::string out = wqtest::RunCommand("ffmpeg -v error -threads 1 " + inputOptions + " -i '" + file +
                          "' -map 0:v:0 -fps_mode passthrough -f framemd5 - 2>&1");
    std::vector<std::string> hashes;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos) nl = out.size();
        std::string line = out.substr(pos, nl - pos);
        if (!line.empty() && line[0] != '#') {
            size_t comma = line.rfind(',');
            hashes.push_back(comma == std::string::npos ? line : line.substr(comma + 1));
        }
        pos = nl + 1;
    }
    return hashes;
}

bool WriteFile(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

// Top-level and moov boxes of a file: tag path -> (offset, size).
std::map<std::string, std::pair<size_t, uint32_t>> Boxes(const Bytes &file) {
    std::map<std::string, std::pair<size_t, uint32_t>> out;
    std::function<void(size_t, size_t, std::string)> walk = [&](size_t b, size_t e, std::string prefix) {
        static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "stbl"};
        size_t p = b;
        while (p + 8 <= e) {
            uint32_t size = BE32(&file[p]);
            if (size < 8 || p + size > e) return;
            std::string tag(reinterpret_cast<const char *>(&file[p + 4]), 4);
            std::string path = prefix.empty() ? tag : prefix + "/" + tag;
            out[path] = {p, size};
            if (containers.count(tag)) walk(p + 8, p + size, path);
            p += size;
        }
    };
    walk(0, file.size(), "");
    return out;
}

std::vector<uint32_t> SyncSamples(const Bytes &file) {
    auto boxes = Boxes(file);
    std::vector<uint32_t> out;
    auto it = boxes.find("moov/trak/mdia/minf/stbl/stss");
    if (it == boxes.end()) return out;
    const uint8_t *body = &file[it->second.first + 12];
    for (uint32_t i = 0; i < BE32(body); ++i) out.push_back(BE32(body + 4 + 4 * i));
    return out;
}

std::vector<H264AccessUnit> Units(const Bytes &annexB) { return wqtest::SplitAccessUnits(annexB.data(), annexB.size()); }

std::string Record(const std::vector<H264AccessUnit> &units, const std::string &folder, int fps, int w, int h,
                   const std::string &channel = "0") {
    MP4Maker maker;
    maker.initMP4(fps, w, h);
    maker.setRecordTarget(folder, channel);
    for (const auto &u : units) EXPECT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size())), 1);
    return maker.writeMP4ToPath(folder, channel);
}

}  // namespace

// ------------------------------------------------------------------ parameters

TEST(MP4MakerTest, KeepsEachKnownValue) {
    const struct {
        int fps, w, h;
        int efps, ew, eh;
    } cases[] = {
        {0, 704, 576, 6, 704, 576},  // size known, rate not
        {15, 0, 0, 15, 352, 288},
        {25, 1920, 1080, 25, 1920, 1080},
        {-1, -5, 720, 6, 352, 720},
    };
    for (const auto &c : cases) {
        MP4Maker m;
        EXPECT_EQ(m.initMP4(c.fps, c.w, c.h), 1);
        EXPECT_EQ(m.fps(), c.efps);
        EXPECT_EQ(m.width(), c.ew);
        EXPECT_EQ(m.height(), c.eh);
    }
}

// ------------------------------------------------------------------ queue mode with the real tools

struct ClipCase {
    const char *clip;
    int codeLength;  // 0: as x264 wrote it (mixed 3- and 4-byte)
    int w, h;
    const char *profile;
    size_t frames;
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.clip << "/" << c.codeLength; }

const ClipCase kClipCases[] = {
    {"cif_25.h264", 4, 352, 288, "Constrained Baseline", 50},
    {"cif_25.h264", 3, 352, 288, "Constrained Baseline", 50},
    {"cif_25.h264", 0, 352, 288, "Constrained Baseline", 50},
    {"cif_aud.h264", 0, 352, 288, "High", 50},
    {"cif_aud.h264", 3, 352, 288, "High", 50},
    {"d1_25.h264", 0, 704, 576, "Main", 50},
    {"hd720_25.h264", 4, 1280, 720, "High", 50},
    {"cif_422.h264", 0, 352, 288, "High 4:2:2", 25},
    {"cif_10bit.h264", 3, 352, 288, "High 10", 25},
};

class MP4ClipTest : public ::testing::TestWithParam<ClipCase> {};

TEST_P(MP4ClipTest, RecordingOpensAndDecodesToTheSourcePictures) {
    const ClipCase &c = GetParam();
    SCOPED_TRACE(std::string(c.clip) + " start codes " + std::to_string(c.codeLength));
    wqtest::TempDir dir;
    Bytes source = wqtest::ReadFileBytes(wqtest::FixturePath(c.clip));
    ASSERT_FALSE(source.empty());
    if (c.codeLength) source = wqtest::WithStartCodes(source, c.codeLength);
    const std::string sourcePath = dir.path + "/source.h264";
    ASSERT_TRUE(WriteFile(sourcePath, source));
    auto units = Units(source);
    ASSERT_EQ(units.size(), c.frames);

    const std::string folder = dir.path + "/rec";
    std::string path = Record(units, folder, 25, c.w, c.h);
    ASSERT_FALSE(path.empty());
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(std::regex_match(name, std::regex("01-[0-9]{8}-[0-9]{6}\\.mp4"))) << name;
    EXPECT_EQ(wqtest::ListFolder(folder), std::vector<std::string>{name});  // no temporary left

    auto info = Probe(path);
    EXPECT_EQ(info["error"], "");
    EXPECT_EQ(info["codec_name"], "h264");
    EXPECT_EQ(info["profile"], c.profile);
    EXPECT_EQ(info["width"], std::to_string(c.w));
    EXPECT_EQ(info["height"], std::to_string(c.h));
    EXPECT_EQ(info["r_frame_rate"], "25/1");
    EXPECT_EQ(info["avg_frame_rate"], "25/1");
    EXPECT_EQ(info["nb_frames"], std::to_string(c.frames));
    EXPECT_EQ(info["nb_read_frames"], std::to_string(c.frames));

    auto expected = FrameMd5(sourcePath, "-f h264");
    ASSERT_EQ(expected.size(), c.frames);
    EXPECT_EQ(FrameMd5(path), expected);

    // Every key frame can be sought to.
    Bytes file = wqtest::ReadFileBytes(path);
    std::vector<uint32_t> sync;
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].keyFrame) sync.push_back(uint32_t(i + 1));
    EXPECT_EQ(SyncSamples(file), sync);
}

INSTANTIATE_TEST_SUITE_P(Clips, MP4ClipTest, ::testing::ValuesIn(kClipCases));

// The picture size changes mid-stream (704x576, then 352x288 from a key
// frame with its own SPS): a file describes one size, so the recording goes
// on in a second file whose sample entry, size and avcC are the new ones.
TEST(MP4MakerTest, SizeChangeContinuesInAFileOfTheNewSize) {
    wqtest::TempDir dir;
    Bytes source = wqtest::ReadFileBytes(wqtest::FixturePath("size_change.h264"));
    ASSERT_FALSE(source.empty());
    auto units = Units(source);
    ASSERT_EQ(units.size(), 50u);
    const std::string folder = dir.path + "/rec";
    MP4Maker maker;
    maker.initMP4(25, 704, 576);
    maker.setRecordTarget(folder, "0");
    for (const auto &u : units)
        ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size())), 1);
    ASSERT_FALSE(maker.writeMP4ToPath(folder, "0").empty());
    const auto files = maker.finishedFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(wqtest::ListFolder(folder).size(), 2u);

    const struct {
        int w, h;
    } expect[] = {{704, 576}, {352, 288}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        auto info = Probe(files[i]);
        EXPECT_EQ(info["error"], "");
        EXPECT_EQ(info["width"], std::to_string(expect[i].w));
        EXPECT_EQ(info["height"], std::to_string(expect[i].h));
        EXPECT_EQ(info["nb_frames"], "25");
        EXPECT_EQ(info["nb_read_frames"], "25");
        Bytes file = wqtest::ReadFileBytes(files[i]);
        auto boxes = Boxes(file);
        const size_t tkhd = boxes["moov/trak/tkhd"].first;
        EXPECT_EQ(BE32(&file[tkhd + 84]), uint32_t(expect[i].w) << 16);
        EXPECT_EQ(BE32(&file[tkhd + 88]), uint32_t(expect[i].h) << 16);
        EXPECT_EQ(SyncSamples(file), std::vector<uint32_t>{1});
        // Each file decodes to the pictures of its part of the source (the
        // command line would scale a whole stream to its first size).
        Bytes part;
        for (size_t k = 25 * i; k < 25 * (i + 1); ++k) part.insert(part.end(), units[k].bytes.begin(), units[k].bytes.end());
        const std::string partPath = dir.path + "/part" + std::to_string(i) + ".h264";
        ASSERT_TRUE(WriteFile(partPath, part));
        EXPECT_EQ(FrameMd5(files[i]), FrameMd5(partPath, "-f h264"));
    }

    // The same parameter sets again at every key frame keep one file.
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_GE(clip.keyFrameCount(), 2u);
    MP4Maker same;
    same.setRecordTarget(dir.path + "/same", "0");
    for (const auto &u : clip.units())
        same.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()));
    ASSERT_FALSE(same.writeMP4ToPath(dir.path + "/same", "0").empty());
    EXPECT_EQ(same.finishedFiles().size(), 1u);
}

// A recorder told no picture size (the stream's first key frame did not
// decode) writes the size of the stream's SPS, not the 352 x 288 default.
TEST(MP4MakerTest, UnknownSizeIsTakenFromTheSps) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("d1_25.h264"));
    ASSERT_TRUE(clip.ok());
    const struct {
        int w, h;
        uint32_t ew, eh;
    } cases[] = {{0, 0, 704, 576}, {704, 0, 704, 576}, {0, 288, 704, 576}, {640, 480, 640, 480}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const std::string folder = dir.path + "/" + std::to_string(c.w) + "x" + std::to_string(c.h);
        std::vector<H264AccessUnit> units(clip.units().begin(), clip.units().begin() + 5);
        std::string path = Record(units, folder, 25, c.w, c.h);
        ASSERT_FALSE(path.empty());
        Bytes file = wqtest::ReadFileBytes(path);
        auto boxes = Boxes(file);
        const size_t tkhd = boxes["moov/trak/tkhd"].first;
        EXPECT_EQ(BE32(&file[tkhd + 84]), c.ew << 16);
        EXPECT_EQ(BE32(&file[tkhd + 88]), c.eh << 16);
    }
}

TEST(MP4MakerTest, RateAndCountOfAShortRecording) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    std::vector<H264AccessUnit> units(clip.units().begin(), clip.units().begin() + 30);
    std::string path = Record(units, dir.path, 15, 352, 288, "3");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(dir.path.size() + 1, 3), "04-");
    Bytes file = wqtest::ReadFileBytes(path);
    auto boxes = Boxes(file);
    ASSERT_TRUE(boxes.count("moov/mvhd"));
    EXPECT_EQ(BE32(&file[boxes["moov/mvhd"].first + 20]), 15u);
    EXPECT_EQ(BE32(&file[boxes["moov/mvhd"].first + 24]), 30u);
    EXPECT_EQ(BE32(&file[boxes["moov/trak/mdia/mdhd"].first + 20]), 15u);
    // mdat size = media + 8 and the index follows the media.
    EXPECT_EQ(boxes["mdat"].first, 28u);
    EXPECT_EQ(boxes["moov"].first, 28u + boxes["mdat"].second);
    EXPECT_EQ(boxes["moov"].first + boxes["moov"].second, file.size());
    auto info = Probe(path);
    EXPECT_EQ(info["r_frame_rate"], "15/1");
    EXPECT_EQ(info["nb_read_frames"], "30");
}

TEST(MP4MakerTest, GoldenOffsetsThroughTheRecorder) {
    // Frames whose samples are 1,000, 200 and 300 bytes: a 996-byte IDR
    // behind a 4-byte code, then slices behind 3-byte codes.
    wqtest::TempDir dir;
    auto frame = [](uint8_t header, size_t nal, int code) {
        Bytes f(size_t(code) - 1, 0);
        f.push_back(1);
        f.push_back(header);
        f.insert(f.end(), nal - 1, 0x5A);
        return f;
    };
    MP4Maker maker;
    maker.initMP4(25, 352, 288);
    maker.setRecordTarget(dir.path, "0");
    for (auto f : {frame(0x65, 996, 4), frame(0x41, 196, 3), frame(0x41, 296, 3)})
        ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(f.data()), int(f.size())), 1);
    EXPECT_EQ(maker.framesCount(), 3);
    EXPECT_EQ(maker.framesSize(), 1500);
    std::string path = maker.writeMP4ToPath(dir.path, "0");
    Bytes file = wqtest::ReadFileBytes(path);
    auto boxes = Boxes(file);
    EXPECT_EQ(BE32(&file[28]), 1508u);
    const size_t stco = boxes["moov/trak/mdia/minf/stbl/stco"].first;
    EXPECT_EQ(BE32(&file[stco + 12]), 3u);
    EXPECT_EQ(BE32(&file[stco + 16]), 36u);
    EXPECT_EQ(BE32(&file[stco + 20]), 1036u);
    EXPECT_EQ(BE32(&file[stco + 24]), 1236u);
    const size_t stsz = boxes["moov/trak/mdia/minf/stbl/stsz"].first;
    EXPECT_EQ(BE32(&file[stsz + 20]), 1000u);
    EXPECT_EQ(BE32(&file[stsz + 24]), 200u);
    EXPECT_EQ(BE32(&file[stsz + 28]), 300u);
    EXPECT_EQ(BE32(&file[36]), 996u);  // length prefix in place of the start code
    EXPECT_EQ(file[40], 0x65);
}

TEST(MP4MakerTest, EmptyRecordingIsHeadAndEmptyIndex) {
    wqtest::TempDir dir;
    MP4Maker maker;
    maker.initMP4(25, 352, 288);
    std::string path = maker.writeMP4ToPath(dir.path + "/a/b", "1");
    ASSERT_FALSE(path.empty());
    Bytes file = wqtest::ReadFileBytes(path);
    ASSERT_GE(file.size(), 36u);
    EXPECT_EQ(BE32(&file[28]), 8u);
    auto boxes = Boxes(file);
    EXPECT_EQ(boxes["moov"].first, 36u);
    EXPECT_EQ(BE32(&file[boxes["moov/mvhd"].first + 24]), 0u);
    EXPECT_EQ(wqtest::ListFolder(dir.path + "/a/b").size(), 1u);
}

TEST(MP4MakerTest, NeverReplacesAnExistingRecording) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    // Occupy the names of the next few seconds.
    std::set<std::string> taken;
    time_t now = time(nullptr);
    for (int i = 0; i < 4; ++i) {
        time_t t = now + i;
        struct tm tmv;
        localtime_r(&t, &tmv);
        char name[64];
        strftime(name, sizeof name, "01-%Y%m%d-%H%M%S.mp4", &tmv);
        ASSERT_TRUE(WriteFile(dir.path + "/" + name, Bytes{'k', 'e', 'e', 'p'}));
        taken.insert(name);
    }
    std::vector<H264AccessUnit> units(clip.units().begin(), clip.units().begin() + 10);
    std::string a = Record(units, dir.path, 25, 352, 288);
    std::string b = Record(units, dir.path, 25, 352, 288);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a, b);
    for (const auto &name : taken) EXPECT_EQ(wqtest::ReadFileBytes(dir.path + "/" + name), (Bytes{'k', 'e', 'e', 'p'})) << name;
    for (const auto &p : {a, b}) {
        std::string name = p.substr(dir.path.size() + 1);
        EXPECT_FALSE(taken.count(name)) << name;
        EXPECT_TRUE(std::regex_match(name, std::regex("01-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.mp4"))) << name;
        EXPECT_EQ(Probe(p)["nb_read_frames"], "10");
    }
}

TEST(MP4MakerTest, UnwritableFolderReportsFailure) {
    wqtest::TempDir dir;
    ASSERT_TRUE(WriteFile(dir.path + "/file", Bytes{1}));
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    MP4Maker maker;
    maker.initMP4(25, 352, 288);
    maker.setRecordTarget(dir.path + "/file/sub", "0");
    EXPECT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(clip[0].bytes.data()), int(clip[0].bytes.size())), 0);
    EXPECT_EQ(maker.writeMP4ToPath(dir.path + "/file/sub", "0"), "");
    EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{"file"});
}

TEST(MP4MakerTest, ReleasedRecorderFinishesItsFile) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    {
        MP4Maker maker;
        maker.initMP4(25, 352, 288);
        maker.setRecordTarget(dir.path, "0");
        for (size_t i = 0; i < 20; ++i)
            maker.addH264Frame(reinterpret_cast<const char *>(clip[i].bytes.data()), int(clip[i].bytes.size()));
    }
    auto files = wqtest::ListFolder(dir.path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(EndsWith(files[0], ".mp4"));
    EXPECT_EQ(Probe(dir.path + "/" + files[0])["nb_read_frames"], "20");
}

TEST(MP4MakerTest, FinishesIntoTheFolderGivenAtStop) {
    // The stop may name another folder than the start, even one on another
    // file system (the temporary file is then copied over).
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    std::vector<std::string> startFolders = {dir.path};
    struct stat shm;
    if (stat("/dev/shm", &shm) == 0 && access("/dev/shm", W_OK) == 0) startFolders.push_back("/dev/shm");
    for (size_t k = 0; k < startFolders.size(); ++k) {
        const std::string &base = startFolders[k];
        wqtest::TempDir startDir(base);
        ASSERT_FALSE(startDir.path.empty());
        const std::string stopFolder = dir.path + "/stop-" + std::to_string(k);
        MP4Maker maker;
        maker.initMP4(25, 352, 288);
        maker.setRecordTarget(startDir.path, "0");
        for (size_t i = 0; i < 25; ++i)
            maker.addH264Frame(reinterpret_cast<const char *>(clip[i].bytes.data()), int(clip[i].bytes.size()));
        std::string path = maker.writeMP4ToPath(stopFolder, "0");
        SCOPED_TRACE(base);
        ASSERT_EQ(path.compare(0, stopFolder.size() + 1, stopFolder + "/"), 0) << path;
        EXPECT_EQ(wqtest::ListFolder(stopFolder).size(), 1u);
        EXPECT_TRUE(wqtest::ListFolder(startDir.path).empty());
        EXPECT_EQ(Probe(path)["nb_read_frames"], "25");
    }
}

// ------------------------------------------------------------------ long recordings

TEST(MP4MakerTest, MemoryStaysFlatOverThousandsOfFrames) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    MP4Maker maker;
    maker.initMP4(25, 352, 288);
    maker.setRecordTarget(dir.path, "0");
    size_t early = 0;
    long long bytes = 0;
    const int frames = 4000;
    for (int i = 0; i < frames; ++i) {
        const auto &u = clip[size_t(i) % clip.size()];
        ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size())), 1);
        bytes += (long long)u.bytes.size();
        if (i == 100) early = maker.memoryInUse();
    }
    const size_t late = maker.memoryInUse();
    EXPECT_EQ(late, early);
    // Tables of a full file plus a small write buffer, far below the media.
    EXPECT_LT(late, size_t(2) << 20);
    EXPECT_GT(bytes, (long long)late * 4);
    // The media is on disk already, not in memory.
    struct stat st;
    ASSERT_EQ(stat(maker.temporaryPath().c_str(), &st), 0);
    EXPECT_EQ((long long)st.st_size, maker.framesSize() + 36);
    std::string path = maker.writeMP4ToPath(dir.path, "0");
    EXPECT_EQ(Probe(path)["nb_read_frames"], std::to_string(frames));
}

struct LimitCase {
    int maxSamples;
    uint64_t maxBytes;
};

// Records 150 frames with small per-file limits: several files, none over
// its limits, every frame in one of them.
void RecordOverLimits(const LimitCase &c) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));  // key frames at 0 and 25
    {
        SCOPED_TRACE(std::to_string(c.maxSamples) + " samples, " + std::to_string(c.maxBytes) + " bytes");
        std::string folder = dir.path + "/" + std::to_string(c.maxSamples) + "_" + std::to_string(c.maxBytes);
        MP4Maker maker;
        maker.initMP4(25, 352, 288);
        maker.setRecordTarget(folder, "1");
        maker.setFileLimits(c.maxSamples, c.maxBytes);
        const int frames = 150;
        for (int i = 0; i < frames; ++i) {
            const auto &u = clip[size_t(i) % clip.size()];
            ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size())), 1) << i;
        }
        ASSERT_FALSE(maker.writeMP4ToPath(folder, "1").empty());
        const auto &files = maker.finishedFiles();
        ASSERT_GE(files.size(), 2u);
        int total = 0;
        for (const auto &f : files) {
            auto info = Probe(f);
            EXPECT_EQ(info["error"], "") << f;
            // A file that starts at a full table's edge may begin between
            // key frames: count what the index holds.
            total += std::atoi(info["nb_frames"].c_str());
            Bytes file = wqtest::ReadFileBytes(f);
            if (c.maxSamples) {
                EXPECT_LE(BE32(&file[Boxes(file)["moov/mvhd"].first + 24]), uint32_t(c.maxSamples));
            }
            if (c.maxBytes) {
                EXPECT_LE(file.size() - Boxes(file)["moov"].second, c.maxBytes);
            }
        }
        EXPECT_EQ(total, frames);
        // Only finished files remain.
        for (const auto &name : wqtest::ListFolder(folder)) EXPECT_TRUE(EndsWith(name, ".mp4")) << name;
    }
}

TEST(MP4MakerTest, FullTableContinuesInANewFile) { RecordOverLimits({60, 0}); }
TEST(MP4MakerTest, FullTableBetweenKeyFramesContinuesInANewFile) { RecordOverLimits({20, 0}); }
TEST(MP4MakerTest, SizeLimitContinuesInANewFile) { RecordOverLimits({0, 120000}); }

TEST(MP4MakerTest, NewFilesStartAtKeyFramesWhenTheyCan) {
    // With room for a whole GOP, every file starts at a key frame.
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    MP4Maker maker;
    std::string folder = dir.path + "/gop";
    maker.setRecordTarget(folder, "0");
    maker.setFileLimits(60, 0);
    for (int i = 0; i < 150; ++i) {
        const auto &u = clip[size_t(i) % clip.size()];
        maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()));
    }
    maker.writeMP4ToPath(folder, "0");
    for (const auto &f : maker.finishedFiles()) {
        Bytes file = wqtest::ReadFileBytes(f);
        ASSERT_GT(file.size(), 41u);
        // First sample: the SPS NAL header after its 4-byte length.
        EXPECT_EQ(file[40] & 0x1F, 7) << f;
        EXPECT_EQ(SyncSamples(file).front(), 1u);
        EXPECT_EQ(FrameMd5(f).size(), std::stoul(Probe(f)["nb_read_frames"]));
    }
}

// ------------------------------------------------------------------ interrupted recordings

namespace {

// Forks a child that records the clip in a loop into `folder`, tells the
// parent after `signalAfter` frames and keeps recording until killed.
pid_t StartRecordingChild(const std::string &folder, const wqtest::H264Clip &clip, int signalAfter, int *readFd) {
    // A sync thread still ending would leave the child its locks held.
    if (!MP4DiskSync::WaitForAll(20000)) return -1;
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        MP4Maker *maker = new MP4Maker;
        maker->initMP4(25, 352, 288);
        maker->setRecordTarget(folder, "0");
        for (int i = 0;; ++i) {
            const auto &u = clip[size_t(i) % clip.size()];
            maker->addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()));
            if (i == signalAfter) {
                char c = 'r';
                if (write(fds[1], &c, 1) != 1) _exit(3);
            }
            if (i > signalAfter) usleep(1000);
            if (i > signalAfter + 20000) _exit(2);  // the parent never came back
        }
    }
    close(fds[1]);
    *readFd = fds[0];
    return pid;
}

}  // namespace

TEST(MP4MakerTest, KilledRecordingLeavesOnlyATemporaryFile) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    // A finished recording from before must survive untouched.
    std::string earlier = Record(std::vector<H264AccessUnit>(clip.units().begin(), clip.units().begin() + 25), dir.path,
                                 25, 352, 288);
    ASSERT_FALSE(earlier.empty());
    Bytes earlierBytes = wqtest::ReadFileBytes(earlier);

    for (int after : {0, 300}) {
        int fd = -1;
        pid_t pid = StartRecordingChild(dir.path, clip, after, &fd);
        ASSERT_GT(pid, 0);
        char c = 0;
        ASSERT_EQ(read(fd, &c, 1), 1);
        close(fd);
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    long long rawAfter300 = 36;
    for (int i = 0; i <= 300; ++i) rawAfter300 += (long long)clip[size_t(i) % clip.size()].bytes.size();
    size_t largestPart = 0;
    int finished = 0, temporary = 0, journals = 0;
    for (const auto &name : wqtest::ListFolder(dir.path)) {
        if (EndsWith(name, ".mp4")) {
            ++finished;
        } else if (EndsWith(name, ".mp4.part.idx")) {
            ++journals;   // what a recovery needs to finish it
        } else {
            ASSERT_TRUE(EndsWith(name, ".mp4.part")) << name;
            ++temporary;
            // It holds the media recorded so far, behind the usual head.
            Bytes part = wqtest::ReadFileBytes(dir.path + "/" + name);
            ASSERT_GE(part.size(), 36u);
            EXPECT_EQ(std::string(part.begin() + 4, part.begin() + 8), "ftyp");
            EXPECT_EQ(std::string(part.begin() + 32, part.begin() + 36), "mdat");
            largestPart = std::max(largestPart, part.size());
        }
    }
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(temporary, 2);
    EXPECT_EQ(journals, 2);
    // Every frame handed over before the kill is on disk.
    EXPECT_GE((long long)largestPart, rawAfter300);
    EXPECT_EQ(wqtest::ReadFileBytes(earlier), earlierBytes);
}

TEST(MP4MakerTest, FailedWriteNeverLeavesABrokenFinalFile) {
    // A file size limit makes writes fail part-way, as a full disk would.
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    for (rlim_t limit : {rlim_t(20000), rlim_t(90000), rlim_t(140000)}) {
        std::string folder = dir.path + "/" + std::to_string(limit);
        mkdir(folder.c_str(), 0777);
        // A sync thread still ending would leave the child its locks held.
        ASSERT_TRUE(MP4DiskSync::WaitForAll(20000));
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limit, limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            MP4Maker maker;
            maker.initMP4(25, 352, 288);
            maker.setRecordTarget(folder, "0");
            for (const auto &u : clip.units())
                maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()));
            maker.writeMP4ToPath(folder, "0");
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        int finished = 0;
        for (const auto &name : wqtest::ListFolder(folder)) {
            if (!EndsWith(name, ".mp4")) continue;
            ++finished;
            // Whatever is under a final name is complete and consistent.
            const std::string f = folder + "/" + name;
            auto info = Probe(f);
            EXPECT_EQ(info["error"], "") << f;
            EXPECT_EQ(info["nb_read_frames"], info["nb_frames"]) << f;
            EXPECT_EQ(FrameMd5(f).size(), std::stoul(info["nb_frames"])) << f;
            EXPECT_GT(std::stoul(info["nb_frames"]), 0u) << f;
        }
        // The last frames make room for the index: the recording is kept.
        EXPECT_EQ(finished, 1) << limit;
    }
}

// ------------------------------------------------------------------ streaming mode

TEST(MP4MakerTest, StreamingWritesAsItGoesAndCompletesAtStop) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_aud.h264"));
    const std::string path = dir.path + "/download.mp4";
    MP4Maker maker;
    maker.initMP4(25, 352, 288);
    ASSERT_EQ(maker.start(path.c_str()), 1);
    long long media = 0;
    for (const auto &u : clip.units()) {
        Bytes copy = u.bytes;
        ASSERT_EQ(maker.writeH264Frame(reinterpret_cast<const char *>(copy.data()), int(copy.size())), 1);
        EXPECT_EQ(copy, u.bytes);  // the caller's frame is left alone
        media = maker.framesSize();
    }
    EXPECT_EQ(maker.writeH264Frame(nullptr, 10), 0);
    EXPECT_EQ(maker.writeH264Frame("x", 0), 0);
    // Frames reach the disk before stop, in a temporary file beside the
    // target: the target's name only ever holds a complete file.
    struct stat st;
    const std::string part = maker.temporaryPath();
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(part.compare(0, dir.path.size() + 1, dir.path + "/"), 0) << part;
    EXPECT_TRUE(EndsWith(part, ".part")) << part;
    ASSERT_EQ(stat(part.c_str(), &st), 0);
    EXPECT_EQ((long long)st.st_size, 36 + media);
    EXPECT_NE(stat(path.c_str(), &st), 0);
    maker.stop();
    EXPECT_NE(stat(part.c_str(), &st), 0);
    EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{"download.mp4"});
    Bytes file = wqtest::ReadFileBytes(path);
    EXPECT_EQ(BE32(&file[28]), uint32_t(media + 8));
    auto boxes = Boxes(file);
    EXPECT_EQ(boxes["moov"].first, size_t(36 + media));
    EXPECT_EQ(boxes["moov"].first + boxes["moov"].second, file.size());
    auto info = Probe(path);
    EXPECT_EQ(info["nb_read_frames"], "50");
    EXPECT_EQ(FrameMd5(path), FrameMd5(wqtest::FixturePath("cif_aud.h264"), "-f h264"));
}

TEST(MP4MakerTest, StreamingRefusesFramesBeyondItsTables) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    const std::string path = dir.path + "/download.mp4";
    {
        MP4Maker maker;
        maker.setFileLimits(10, 0);
        maker.initMP4(25, 352, 288);
        ASSERT_EQ(maker.start(path.c_str()), 1);
        int written = 0;
        for (const auto &u : clip.units())
            written += maker.writeH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()));
        EXPECT_EQ(written, 10);
        // Released without stop: the file is completed all the same.
    }
    auto info = Probe(path);
    EXPECT_EQ(info["error"], "");
    EXPECT_EQ(info["nb_read_frames"], "10");

    // A download to a name that exists replaces that file when it completes.
    {
        MP4Maker again;
        again.initMP4(25, 352, 288);
        ASSERT_EQ(again.start(path.c_str()), 1);
        for (size_t i = 0; i < 5; ++i)
            again.writeH264Frame(reinterpret_cast<const char *>(clip[i].bytes.data()), int(clip[i].bytes.size()));
        EXPECT_EQ(Probe(path)["nb_read_frames"], "10");  // the old file stays whole meanwhile
        again.stop();
    }
    EXPECT_EQ(Probe(path)["nb_read_frames"], "5");

    MP4Maker bad;
    EXPECT_EQ(bad.start((dir.path + "/missing/x.mp4").c_str()), 0);
    EXPECT_EQ(bad.writeH264Frame(reinterpret_cast<const char *>(clip[0].bytes.data()), int(clip[0].bytes.size())), 0);
    bad.stop();
    EXPECT_EQ(bad.start(std::string(1100, 'a').c_str()), 0);
}

// A download killed at any point leaves its temporary file, never a file
// without an index under the name the caller asked for.
TEST(MP4MakerTest, KilledDownloadLeavesNoBrokenFileUnderItsName) {
    wqtest::TempDir dir;
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const std::string path = dir.path + "/download.mp4";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        MP4Maker *maker = new MP4Maker;
        maker->initMP4(25, 352, 288);
        if (maker->start(path.c_str()) != 1) _exit(4);
        for (int i = 0; i < 20000; ++i) {
            const auto &u = clip[size_t(i) % clip.size()];
            maker->writeH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()));
            if (i == 60) {
                char c = 'd';
                if (write(fds[1], &c, 1) != 1) _exit(3);
            }
            if (i > 60) usleep(1000);
        }
        _exit(2);  // the parent never came back
    }
    ASSERT_GT(pid, 0);
    close(fds[1]);
    char c = 0;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "a file without its index under the final name";
    const auto names = wqtest::ListFolder(dir.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(EndsWith(names[0], ".part")) << names[0];
}

// A recording is as long as the time its frames cover: each sample lasts
// until the next frame's stamp, also at rates a whole number cannot give
// (the rate estimate the recorder is created with is the whole-number one).
// A clock that steps back in the middle costs one sample its stamp, not the
// file its length.
TEST(MP4MakerTest, RecordingLengthFollowsTheFrameStamps) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const struct {
        double fps;
        int frames;
        int stepBackAt;   // frame whose stamp starts again from 0 (-1: none)
    } cases[] = {
        {12.5, 250, -1}, {30, 600, -1}, {60, 1200, -1}, {29.97, 600, -1}, {12.5, 250, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fps);
        wqtest::TempDir dir;
        MP4Maker maker;
        maker.initMP4(int(1000 / std::lround(1000 / c.fps)), 352, 288);
        maker.setRecordTarget(dir.path, "0");
        for (int i = 0; i < c.frames; ++i) {
            const auto &u = clip.units()[size_t(i) % clip.units().size()];
            const int k = c.stepBackAt >= 0 && i >= c.stepBackAt ? i - c.stepBackAt : i + 1000;
            const int64_t stamp = std::llround(k * 1000.0 / c.fps);
            ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()), stamp), 1);
        }
        const std::string path = maker.writeMP4ToPath(dir.path, "0");
        ASSERT_FALSE(path.empty());
        const std::string out = wqtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries "
                                                   "stream=duration,nb_frames -of csv=p=0 '" + path + "' 2>&1");
        double duration = 0;
        int frames = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), "%lf,%d", &duration, &frames), 2) << out;
        EXPECT_EQ(frames, c.frames);
        const double covered = c.frames / c.fps;
        EXPECT_NEAR(duration, covered, covered * 0.01) << out;
    }
}

// ------------------------------------------------------------------ recovery and file length

namespace {

// A recorder whose clocks are the frame count: frame i comes at
// wallStart + i * stepMs and carries the stamp i * 40 ms.
struct ClockedRecorder {
    MP4Maker maker;
    int64_t nowMs = 0;
    time_t wallStart;
    ClockedRecorder(const std::string &folder, time_t start) : wallStart(start) {
        maker.initMP4(25, 352, 288);
        maker.setRecordTarget(folder, "0");
        maker.setClock([this] { return wallStart + time_t(nowMs / 1000); }, [this] { return nowMs; });
    }
    int add(const wqtest::H264Clip &clip, int i, int64_t stepMs = 40) {
        nowMs = i * stepMs;
        const auto &u = clip[size_t(i) % clip.size()];
        return maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()), int64_t(i) * 40);
    }
};

using wqtest::DemuxedSamples;
using wqtest::LengthPrefixed;

// Where a recording child stops for the parent to kill it: at a write to the
// ".part" file or its journal, of frame `frame` (0 = the first).
enum class Stop { BeforeFrameBytes, HalfwayThroughFrame, BeforeFrameIndex, HalfwayThroughFrameIndex, AfterFrame, WritingFinalIndex };
struct KillPlan {
    Stop stop;
    int frame;
};
KillPlan g_plan;
int g_signalFd = -1;
int g_sampleWrites = -1;   // data writes after the head
bool g_indexWriteDue = false;

std::string FdPath(int fd) {
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

[[noreturn]] void HoldForKill() {
    char c = 'k';
    if (write(g_signalFd, &c, 1) != 1) _exit(3);
    for (;;) pause();
}

ssize_t KillingWrite(int fd, const void *data, size_t n) {
    const std::string path = FdPath(fd);
    if (EndsWith(path, ".mp4.part")) {
        const int frame = g_sampleWrites++;   // -1: the head
        if (frame >= 0 && n >= 8 && std::memcmp(static_cast<const char *>(data) + 4, "moov", 4) == 0) {
            if (g_plan.stop == Stop::WritingFinalIndex) {
                ::write(fd, data, n / 2);
                HoldForKill();
            }
        } else if (frame == g_plan.frame) {
            if (g_plan.stop == Stop::BeforeFrameBytes) HoldForKill();
            if (g_plan.stop == Stop::HalfwayThroughFrame) {
                ::write(fd, data, n / 2);
                HoldForKill();
            }
            g_indexWriteDue = true;
        }
    } else if (EndsWith(path, ".mp4.part.idx") && g_indexWriteDue) {
        g_indexWriteDue = false;
        if (g_plan.stop == Stop::BeforeFrameIndex) HoldForKill();
        if (g_plan.stop == Stop::HalfwayThroughFrameIndex) {
            ::write(fd, data, n / 2);
            HoldForKill();
        }
    }
    return ::write(fd, data, n);
}

struct KillingFileSystem : MP4FileSystem {
    ssize_t write(int fd, const void *data, size_t n) override { return KillingWrite(fd, data, n); }
};

// Records `frames` frames of the clip in a child process that stops as
// planned and is killed there with SIGKILL.
void RecordAndKill(const std::string &folder, const wqtest::H264Clip &clip, int frames, KillPlan plan, time_t start) {
    // The sync thread of an earlier recording may still be ending, holding
    // the sync's locks: a child forked then would inherit them held, with no
    // thread left to let them go.
    ASSERT_TRUE(MP4DiskSync::WaitForAll(20000));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(120);   // never outlives a parent that went away
        close(fds[0]);
        g_plan = plan;
        g_signalFd = fds[1];
        static KillingFileSystem killing;
        MP4SetFileSystem(&killing);
        auto *rec = new ClockedRecorder(folder, start);
        for (int i = 0; i < frames; ++i) {
            rec->add(clip, i);
            if (plan.stop == Stop::AfterFrame && i == plan.frame) HoldForKill();
        }
        rec->maker.writeMP4ToPath(folder, "0");
        _exit(4);   // the plan was never met
    }
    close(fds[1]);
    struct pollfd p = {fds[0], POLLIN, 0};
    char c = 0;
    const bool stopped = poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1;
    close(fds[0]);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(stopped) << "the child never reached its stop";
    ASSERT_TRUE(WIFSIGNALED(status));
}

}  // namespace

// A recording killed at any point is recovered up to its last whole frame,
// into the very file a stop after that frame writes, named by its start.
// Whatever was written past that frame (a torn frame, or a whole one its log
// never named: nothing after it shows it whole) stays in the file's media
// box, between the frames and the index; an index the stop had begun is
// replaced by the same one.
TEST(MP4MakerTest, KilledRecordingIsRecoveredUpToItsLastWholeFrame) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const time_t start = wqtest::LocalTime(2026, 3, 14, 10, 15, 0);
    const struct {
        const char *what;
        KillPlan plan;
        int recovered;   // whole frames expected back
        bool tail;       // bytes written past them stay
    } cases[] = {
        {"before the first key frame's bytes", {Stop::BeforeFrameBytes, 0}, 0, false},
        {"halfway through the first key frame", {Stop::HalfwayThroughFrame, 0}, 0, false},
        {"between frames", {Stop::AfterFrame, 36}, 37, false},
        {"halfway through a frame", {Stop::HalfwayThroughFrame, 37}, 37, true},
        {"halfway through a key frame", {Stop::HalfwayThroughFrame, 50}, 50, true},
        {"after a frame's bytes, before its index entry", {Stop::BeforeFrameIndex, 37}, 37, true},
        {"halfway through a frame's index entry", {Stop::HalfwayThroughFrameIndex, 37}, 37, true},
        {"while the stop wrote the index", {Stop::WritingFinalIndex, -1}, 80, false},
    };
    // Where a file's media box ends, and the file with `tail` put at its
    // end, the box grown to cover it.
    auto mediaEnd = [](const Bytes &f) {
        return size_t(28) + (uint32_t(f[28]) << 24 | uint32_t(f[29]) << 16 | uint32_t(f[30]) << 8 | f[31]);
    };
    auto withTail = [&](Bytes f, const Bytes &tail) {
        const size_t at = mediaEnd(f);
        f.insert(f.begin() + long(at), tail.begin(), tail.end());
        const uint32_t size = uint32_t(at + tail.size() - 28);
        for (int i = 0; i < 4; ++i) f[28 + size_t(i)] = uint8_t(size >> (24 - 8 * i));
        return f;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wqtest::TempDir dir;
        const std::string folder = dir.path + "/127.0.0.1_80";
        RecordAndKill(folder, clip, 80, c.plan, start);
        if (HasFatalFailure()) return;
        const auto left = wqtest::ListFolder(folder);
        EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string &n) { return EndsWith(n, ".mp4"); }));
        Bytes part;
        for (const std::string &n : left)
            if (EndsWith(n, ".mp4.part")) part = wqtest::ReadFileBytes(folder + "/" + n);

        const std::vector<std::string> recovered = RecoverRecordings(dir.path);
        if (c.recovered == 0) {
            EXPECT_TRUE(recovered.empty());
            EXPECT_TRUE(wqtest::ListFolder(folder).empty()) << "leftovers of a recording with no whole frame";
            continue;
        }
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_EQ(recovered[0], folder + "/01-20260314-101500.mp4");
        EXPECT_EQ(wqtest::ListFolder(folder), std::vector<std::string>{"01-20260314-101500.mp4"});
        const wqtest::ReadBack read = wqtest::ReadRecording(recovered[0], true);
        EXPECT_TRUE(read.opened);
        EXPECT_EQ(read.decodeErrors, 0);
        EXPECT_EQ(read.pictures, c.recovered);
        EXPECT_TRUE(read.samples == LengthPrefixed(clip, 0, c.recovered)) << "the frames fed";
        if (c.plan.stop == Stop::HalfwayThroughFrame && c.plan.frame == 50) {
            // Read once by the real tools too: a file with bytes past its frames.
            auto info = Probe(recovered[0]);
            EXPECT_EQ(info["error"], "");
            EXPECT_EQ(info["nb_read_frames"], std::to_string(c.recovered));
            EXPECT_TRUE(DemuxedSamples(recovered[0]) == read.samples) << "as ffmpeg reads them";
        }

        // Byte for byte what a stop after the same frame writes, with the
        // bytes written past that frame (but trailing zeros) before its index.
        wqtest::TempDir ref;
        ClockedRecorder rec(ref.path, start);
        for (int i = 0; i < c.recovered; ++i) ASSERT_EQ(rec.add(clip, i), 1);
        const Bytes stop = wqtest::ReadFileBytes(rec.maker.writeMP4ToPath(ref.path, "0"));
        Bytes tail;
        if (c.tail) {
            size_t end = part.size();
            while (end > mediaEnd(stop) && part[end - 1] == 0) --end;
            ASSERT_GT(end, mediaEnd(stop)) << "written bytes past the last whole frame";
            tail.assign(part.begin() + long(mediaEnd(stop)), part.begin() + long(end));
        }
        EXPECT_TRUE(wqtest::ReadFileBytes(recovered[0]) == withTail(stop, tail));
        // A second pass finds nothing left to do.
        EXPECT_TRUE(RecoverRecordings(dir.path).empty());
    }
}

// A recording that still runs is never taken by a recovery, and its own stop
// finishes it as usual.
TEST(MP4MakerTest, RecoveryLeavesARunningRecordingAlone) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    wqtest::TempDir dir;
    ClockedRecorder rec(dir.path, wqtest::LocalTime(2026, 3, 14, 9, 0, 0));
    for (int i = 0; i < 30; ++i) ASSERT_EQ(rec.add(clip, i), 1);
    EXPECT_TRUE(RecoverRecordings(dir.path).empty());
    for (int i = 30; i < 60; ++i) ASSERT_EQ(rec.add(clip, i), 1);
    const std::string path = rec.maker.writeMP4ToPath(dir.path, "0");
    EXPECT_EQ(wqtest::ListFolder(dir.path), std::vector<std::string>{"01-20260314-090000.mp4"});
    EXPECT_TRUE(DemuxedSamples(path) == LengthPrefixed(clip, 0, 60));
}

// With a longest file time, a 2.5-minute recording becomes files that each
// start at a key frame, run on past the limit to the next one, are named by
// their own start, and hold together every frame sent, in order.
TEST(MP4MakerTest, LongestFileTimeSplitsAtKeyFramesLosingNoFrame) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));   // a key frame every 25 frames
    ASSERT_TRUE(clip.ok());
    const int frames = 3750;   // 150 s at 25 frames per second
    const struct {
        int64_t stepMs;   // clock time between frames
        std::vector<int> firstFrames;
        std::vector<std::string> names;
    } cases[] = {
        // The limit falls on a key frame.
        {40, {0, 1500, 3000}, {"01-20260314-235930.mp4", "01-20260315-000030.mp4", "01-20260315-000130.mp4"}},
        // It falls between key frames (frame 1464 at 60.02 s): the file runs on to frame 1475.
        {41, {0, 1475, 2950}, {"01-20260314-235930.mp4", "01-20260315-000030.mp4", "01-20260315-000130.mp4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stepMs);
        wqtest::TempDir dir;
        ClockedRecorder rec(dir.path, wqtest::LocalTime(2026, 3, 14, 23, 59, 30));
        rec.maker.setMaxFileSeconds(60);
        for (int i = 0; i < frames; ++i) ASSERT_EQ(rec.add(clip, i, c.stepMs), 1);
        rec.nowMs += c.stepMs;
        ASSERT_FALSE(rec.maker.writeMP4ToPath(dir.path, "0").empty());
        const auto &files = rec.maker.finishedFiles();
        ASSERT_EQ(files.size(), c.firstFrames.size());
        Bytes all;
        for (size_t f = 0; f < files.size(); ++f) {
            EXPECT_EQ(files[f], dir.path + "/" + c.names[f]);
            const int last = f + 1 < files.size() ? c.firstFrames[f + 1] : frames;
            const wqtest::ReadBack read = wqtest::ReadRecording(files[f], true);
            EXPECT_TRUE(read.opened) << files[f];
            EXPECT_EQ(read.decodeErrors, 0) << files[f];
            EXPECT_EQ(read.pictures, last - c.firstFrames[f]) << files[f];
            EXPECT_EQ(SyncSamples(wqtest::ReadFileBytes(files[f])).front(), 1u) << "starts at a key frame";
            if (c.stepMs == 41 && f == 1) {
                // Read once by the real tools too: a file begun past the limit.
                auto info = Probe(files[f]);
                EXPECT_EQ(info["error"], "") << files[f];
                EXPECT_EQ(info["nb_read_frames"], std::to_string(last - c.firstFrames[f])) << files[f];
                EXPECT_TRUE(DemuxedSamples(files[f]) == read.samples) << "as ffmpeg reads them";
            }
            all.insert(all.end(), read.samples.begin(), read.samples.end());
        }
        EXPECT_TRUE(all == LengthPrefixed(clip, 0, frames)) << "every frame sent, once, in order";
    }
}
