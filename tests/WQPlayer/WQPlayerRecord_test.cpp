// Local recording and snapshots of a player playing real clips through the
// scripted parser; files checked with ffprobe/ffmpeg and libjpeg-turbo.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "FileLayer.h"
#include "DetachedDisk.h"
#include "MP4Chunk.h"
#include "MP4DiskSync.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "MP4RecordWriter.h"
#include "RecordedSamples.h"
#include "StallingFileSystem.h"
#include "WQPlayerTestKit.h"
#include "TestFiles.h"

using namespace wqtest;

namespace {

std::string MakeTempDir() {
    std::string base = BinaryPath("testhome/player-XXXXXX");
    mkdir(BinaryPath("testhome").c_str(), 0755);
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    const char *made = mkdtemp(buf.data());
    return made ? made : "";
}

// "key=value" lines of ffprobe for the first video stream.
std::map<std::string, std::string> Probe(const std::string &file) {
    std::map<std::string, std::string> fields;
    std::istringstream in(wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                              "stream=nb_read_frames,width,height,r_frame_rate,codec_name -of default=nw=1 '" +
                              file + "'"));
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// The MD5 of each decoded picture, in order.
std::vector<std::string> FrameHashes(const std::string &file) {
    std::vector<std::string> hashes;
    std::istringstream in(wqtest::RunCommand("ffmpeg -v error -i '" + file + "' -f framemd5 -"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

struct Rig {
    FakeParser *fake = new FakeParser;
    WQPlayer player{0, fake};
    RecordingDisplay display;
    std::string dir = MakeTempDir();
    Rig() {
        player.setTimings(FastTimings());
        player.setOpenDisplay(&display);
    }
    ~Rig() {
        player.stop();
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
    void Start(int channel = 0) {
        player.start(LiveParams(channel), 0);
        ASSERT_TRUE(WaitFor([&] { return !player.exitDecodeThread(); }));
    }
};

const std::regex kRecordName(R"(\d\d-\d{8}-\d{6}\.mp4)");

// A tile that cannot keep up: the decode thread stays in its first picture
// until let go, while the device's frames keep arriving.
class HeldDisplay : public RecordingDisplay {
public:
    void displayYUV422(const uint8_t *picture, int width, int height) override {
        {
            std::unique_lock<std::mutex> l(m_gate);
            ++m_entered;
            m_changed.notify_all();
            m_changed.wait(l, [&] { return !m_held; });
        }
        RecordingDisplay::displayYUV422(picture, width, height);
    }
    bool WaitHeld(int ms) {
        std::unique_lock<std::mutex> l(m_gate);
        return m_changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_entered > 0; });
    }
    void Release() {
        std::lock_guard<std::mutex> l(m_gate);
        m_held = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_gate;
    std::condition_variable m_changed;
    bool m_held = true;
    int m_entered = 0;
};

// Frame i of the looped clip, stamped 40 ms apart.
void QueueLooped(FakeParser &fake, const H264Clip &clip, int first, int last) {
    for (int i = first; i < last; ++i) {
        const auto &unit = clip[size_t(i) % clip.size()];
        fake.QueueFrame(unit.bytes.data(), unit.bytes.size(), unit.keyFrame, 1000 + uint32_t(i) * 40, 25);
    }
}

}  // namespace

TEST(WQPlayerRecord, RecordsTheWholeStreamIntoAPlayableFile) {
    H264Clip clip(FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    Rig rig;
    ASSERT_FALSE(rig.dir.empty());
    const std::string folder = rig.dir + "/rec/127.0.0.1_8000";
    rig.Start(2);
    rig.player.startRecordToPath(folder);
    EXPECT_TRUE(rig.player.bLocalRecing());
    rig.fake->QueueClip(clip, 25);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    EXPECT_EQ(rig.player.stopRecordToPath(), folder);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    EXPECT_FALSE(rig.player.bLocalRecing());
    EXPECT_EQ(rig.display.Recording(), (std::vector<bool>{true, false}));

    const auto names = wqtest::ListFolder(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], kRecordName)) << names[0];
    EXPECT_EQ(names[0].substr(0, 3), "03-");   // channel 2, shown as 3
    const std::string file = folder + "/" + names[0];
    EXPECT_EQ(rig.player.lastRecordFile(), file);
    auto probe = Probe(file);
    EXPECT_EQ(probe["codec_name"], "h264");
    EXPECT_EQ(probe["width"], "352");
    EXPECT_EQ(probe["height"], "288");
    EXPECT_EQ(probe["r_frame_rate"], "25/1");
    EXPECT_EQ(probe["nb_read_frames"], "50");
    EXPECT_EQ(FrameHashes(file), FrameHashes(FixturePath("cif_25.h264")));
}

TEST(WQPlayerRecord, RecordingBeginsAtTheNextKeyFrame) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.Start();
    rig.fake->QueueClip(clip, 25, 0, 10);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.startRecordToPath(rig.dir);
    rig.fake->QueueClip(clip, 25, 10, 40);   // key frame at 25
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.stop();   // stop finishes the recording
    EXPECT_FALSE(rig.player.bLocalRecing());
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    const auto names = wqtest::ListFolder(rig.dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(0, 3), "01-");
    auto probe = Probe(rig.dir + "/" + names[0]);
    EXPECT_EQ(probe["nb_read_frames"], "25");
    auto hashes = FrameHashes(rig.dir + "/" + names[0]);
    auto source = FrameHashes(FixturePath("cif_25.h264"));
    ASSERT_EQ(source.size(), 50u);
    EXPECT_EQ(hashes, std::vector<std::string>(source.begin() + 25, source.end()));
}

// A device that sends its parameter sets only when the connection starts and
// reports no frame rate: a recording begun later is still playable, at the
// stream's rate.
TEST(WQPlayerRecord, RecordingBegunAfterTheOnlyParameterSetsIsPlayableAtTheStreamRate) {
    H264Clip clip(FixturePath("cif_25.h264"));
    ASSERT_EQ(clip.size(), 50u);
    Rig rig;
    rig.Start();
    auto queue = [&](size_t i) {
        std::vector<uint8_t> bytes = clip[i].bytes;
        if (i > 0) {   // only the first frame keeps its SPS and PPS
            std::vector<uint8_t> kept;
            for (const auto &nal : wqtest::FindNalUnits(bytes.data(), bytes.size()))
                if (nal.type != 7 && nal.type != 8)
                    kept.insert(kept.end(), bytes.begin() + long(nal.startCode), bytes.begin() + long(nal.end));
            bytes.swap(kept);
        }
        rig.fake->QueueFrame(bytes.data(), bytes.size(), clip[i].keyFrame, 1000 + uint32_t(i) * 40, 0);
    };
    for (size_t i = 0; i < 10; ++i) queue(i);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.startRecordToPath(rig.dir);
    for (size_t i = 10; i < 50; ++i) queue(i);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.stop();
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    const auto names = wqtest::ListFolder(rig.dir);
    ASSERT_EQ(names.size(), 1u);
    const std::string file = rig.dir + "/" + names[0];
    auto probe = Probe(file);
    EXPECT_EQ(probe["width"], "352");
    EXPECT_EQ(probe["nb_read_frames"], "25");
    EXPECT_EQ(probe["r_frame_rate"], "25/1");
    auto source = FrameHashes(FixturePath("cif_25.h264"));
    ASSERT_EQ(source.size(), 50u);
    EXPECT_EQ(FrameHashes(file), std::vector<std::string>(source.begin() + 25, source.end()));
}

TEST(WQPlayerRecord, NoKeyFrameNoFileAndStopWithoutRecordingChangesNothing) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    EXPECT_EQ(rig.player.stopRecordToPath(), "");   // never recorded
    EXPECT_TRUE(rig.display.Recording().empty());
    rig.Start();
    rig.fake->QueueClip(clip, 25, 0, 3);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    const std::string folder = rig.dir + "/a/b";
    rig.player.startRecordToPath(folder);
    rig.player.startRecordToPath(folder);      // a second start only keeps the folder
    rig.fake->QueueClip(clip, 25, 3, 10);      // no key frame
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    EXPECT_EQ(rig.player.stopRecordToPath(), folder);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    // No file, and no folder either: the writer makes it with its first
    // file, and the button touches no disk.
    struct stat st;
    EXPECT_NE(stat((rig.dir + "/a").c_str(), &st), 0);
    EXPECT_EQ(rig.player.stopRecordToPath(), folder);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    EXPECT_EQ(rig.display.Recording(), (std::vector<bool>{true, true, false}));
}

TEST(WQPlayerRecord, LargePicturesAndRecordingKeepTheirSize) {
    H264Clip clip(FixturePath("d1_25.h264"));
    Rig rig;
    rig.Start();
    rig.player.startRecordToPath(rig.dir);
    rig.fake->QueueClip(clip, 25, 0, 30, 0);   // the device reports no rate: estimated from time stamps
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.stopRecordToPath();
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    const auto names = wqtest::ListFolder(rig.dir);
    ASSERT_EQ(names.size(), 1u);
    auto probe = Probe(rig.dir + "/" + names[0]);
    EXPECT_EQ(probe["width"], "704");
    EXPECT_EQ(probe["height"], "576");
    EXPECT_EQ(probe["nb_read_frames"], "30");
}

// Recording switched on and off while the decode thread feeds the recorder:
// every file that is finished opens and holds whole frames.
TEST(WQPlayerRecord, StoppingWhileFramesArriveFinishesEachFileWhole) {
    H264Clip clip(FixturePath("cif_aud.h264"));
    Rig rig;
    rig.Start();
    int files = 0;
    for (int round = 0; round < 4; ++round) {
        const std::string folder = rig.dir + "/r" + std::to_string(round);
        rig.player.startRecordToPath(folder);
        // Counted before the frames are queued: on a loaded machine some are
        // shown before this line would run.
        const int shown = rig.display.Pictures();
        rig.fake->QueueClip(clip, 25);
        ASSERT_TRUE(WaitFor([&] { return rig.display.Pictures() > shown + 30 + round * 4; }));
        rig.player.stopRecordToPath();   // mid-stream
        ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
        ASSERT_TRUE(rig.fake->WaitUntilDrained());
        for (const auto &name : wqtest::ListFolder(folder)) {
            ASSERT_TRUE(std::regex_match(name, kRecordName)) << name;
            auto probe = Probe(folder + "/" + name);
            EXPECT_EQ(probe["width"], "352");
            EXPECT_GT(std::atoi(probe["nb_read_frames"].c_str()), 0) << name;
            ++files;
        }
    }
    EXPECT_EQ(files, 4);
}

namespace {

// Decodes a JPEG file into packed RGB.
bool DecodeJpeg(const std::string &path, int &width, int &height, std::vector<uint8_t> &rgb) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    tjhandle tj = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    bool ok = tjDecompressHeader3(tj, data.data(), data.size(), &width, &height, &subsamp, &colorspace) == 0;
    if (ok) {
        rgb.resize(size_t(width) * height * 3);
        ok = tjDecompress2(tj, data.data(), data.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
}

int Clamp(double v) {
    int i = static_cast<int>(v);
    return i < 0 ? 0 : (i > 255 ? 255 : i);
}

}  // namespace

TEST(WQPlayerSnapshot, NoPictureNoImageNoFile) {
    Rig rig;
    EXPECT_EQ(rig.player.currentImage(), nullptr);
    EXPECT_EQ(rig.player.savePhotosToPath(rig.dir + "/snaps"), "");
    EXPECT_TRUE(wqtest::ListFolder(rig.dir).empty() || wqtest::ListFolder(rig.dir + "/snaps").empty());

    // After a stop the picture buffer is gone: still nothing.
    H264Clip clip(FixturePath("cif_25.h264"));
    rig.fake->QueueClip(clip, 25, 0, 2);
    rig.Start();
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    EXPECT_NE(rig.player.currentImage(), nullptr);
    rig.player.stop();
    EXPECT_EQ(rig.player.currentImage(), nullptr);
    EXPECT_EQ(rig.player.savePhotosToPath(rig.dir), "");
}

TEST(WQPlayerSnapshot, UnwritableFolderGivesNoPath) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.fake->QueueClip(clip, 25, 0, 2);
    rig.Start();
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    const std::string plainFile = rig.dir + "/file";
    FILE *f = fopen(plainFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(rig.player.savePhotosToPath(plainFile + "/snaps"), "");
}

// Snapshots taken in quick succession (names have one-second resolution):
// each is its own file, the first ones are not replaced.
TEST(WQPlayerSnapshot, QuickSnapshotsNeverReplaceEachOther) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.fake->QueueClip(clip, 25, 0, 2);
    rig.Start();
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    const std::string folder = rig.dir + "/snaps";
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) paths.push_back(rig.player.savePhotosToPath(folder));
    for (const std::string &path : paths) {
        const std::string file = path.substr(path.rfind('/') + 1);
        EXPECT_TRUE(std::regex_match(file, std::regex(R"(Image-\d{8}-\d{6}(-[23])?\.jpeg)"))) << file;
    }
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 3u);
    EXPECT_EQ(wqtest::ListFolder(folder).size(), 3u);
}

TEST(WQPlayerSnapshot, FullHdSnapshotHasTheSizeAndColoursOfThePicture) {
    for (const char *name : {"cif_25.h264", "fhd_25.h264"}) {
        H264Clip clip(FixturePath(name));
        Rig rig;
        rig.display.keepLast = true;
        rig.fake->QueueClip(clip, 25, 0, 3);
        rig.Start();
        ASSERT_TRUE(rig.fake->WaitUntilDrained());
        const int w = rig.player.videoWidth(), h = rig.player.videoHeight();
        const std::vector<uint8_t> yuyv = rig.display.LastPicture();
        ASSERT_EQ(yuyv.size(), size_t(w) * h * 2);

        // The image is the shown picture converted by the formulas.
        auto image = rig.player.currentImage();
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->width, w);
        ASSERT_EQ(image->height, h);
        for (int row = 0; row < h; row += 37) {
            for (int col = 0; col < w; col += 29) {
                const size_t pair = (size_t(row) * w + col - col % 2) * 2;
                const double y = yuyv[pair + (col % 2 ? 2 : 0)], cb = yuyv[pair + 1] - 128.0,
                             cr = yuyv[pair + 3] - 128.0;
                const uint8_t *px = &image->pixels[(size_t(row) * w + col) * 4];
                ASSERT_EQ(px[0], 255);
                ASSERT_EQ(px[1], Clamp(y + 1.375 * cr)) << row << "," << col;
                ASSERT_EQ(px[2], Clamp(y - 0.34375 * cb - 0.703125 * cr)) << row << "," << col;
                ASSERT_EQ(px[3], Clamp(y + 1.734375 * cb)) << row << "," << col;
            }
        }

        const std::string folder = rig.dir + "/snap/shots";
        const std::string path = rig.player.savePhotosToPath(folder);
        ASSERT_FALSE(path.empty()) << name;
        const std::string file = path.substr(path.rfind('/') + 1);
        EXPECT_EQ(path, folder + "/" + file);
        EXPECT_TRUE(std::regex_match(file, std::regex(R"(Image-\d{8}-\d{6}\.jpeg)"))) << file;
        int jw = 0, jh = 0;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(DecodeJpeg(path, jw, jh, rgb)) << name;
        EXPECT_EQ(jw, w);
        EXPECT_EQ(jh, h);
        // Best quality: colours stay close to the converted picture.
        double total = 0;
        size_t count = 0;
        for (size_t i = 0; i < size_t(w) * h; i += 7) {
            for (int c = 0; c < 3; ++c) total += std::abs(int(rgb[i * 3 + c]) - int(image->pixels[i * 4 + 1 + c]));
            count += 3;
        }
        EXPECT_LT(total / count, 2.0) << name;
    }
}

// The longest recording time the live view hands the player holds: the key
// frame that comes after it starts a new file, and the files together keep
// every frame.
TEST(WQPlayerRecord, LongestRecordingTimeStartsANewFileAtTheNextKeyFrame) {
    H264Clip clip(FixturePath("cif_25.h264"));   // key frames 0 and 25
    ASSERT_EQ(clip.size(), 50u);
    Rig rig;
    rig.Start();
    rig.player.setMaxRecordTime(1);
    rig.player.startRecordToPath(rig.dir);
    const auto begun = std::chrono::steady_clock::now();
    rig.fake->QueueClip(clip, 25, 0, 25);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    // Frame 25, the next key frame, comes after the second has run out.
    ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() - begun > std::chrono::milliseconds(1300); }));
    rig.fake->QueueClip(clip, 25, 25, 25);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.stopRecordToPath();
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    const auto names = wqtest::ListFolder(rig.dir);
    ASSERT_EQ(names.size(), 2u);
    std::vector<std::string> hashes;
    for (const auto &name : names) {
        EXPECT_TRUE(std::regex_match(name, kRecordName)) << name;
        EXPECT_EQ(Probe(rig.dir + "/" + name)["nb_read_frames"], "25") << name;
        const auto h = FrameHashes(rig.dir + "/" + name);
        hashes.insert(hashes.end(), h.begin(), h.end());
    }
    EXPECT_EQ(hashes, FrameHashes(FixturePath("cif_25.h264")));
}

// The record folder removed under a running recording: the user is told once
// that the file went with it and the recording goes on (not as a failure),
// REC stays on, and the recording goes on in a new file in the folder made
// again, from the next key frame, holding every frame from it.
TEST(WQPlayerRecord, RemovedFolderIsToldOnceAndTheRecordingGoesOnInANewFile) {
    H264Clip clip(FixturePath("cif_25.h264"));   // key frames 0 and 25
    ASSERT_EQ(clip.size(), 50u);
    Rig rig;
    const std::string folder = rig.dir + "/rec/127.0.0.1_8000";
    rig.Start();
    rig.player.startRecordToPath(folder);
    rig.fake->QueueClip(clip, 25, 0, 25);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    // The writer has begun the file the removal takes away.
    ASSERT_TRUE(WaitFor([&] { return !wqtest::ListFolder(folder).empty(); }));
    std::filesystem::remove_all(rig.dir + "/rec");

    // Frames without a key frame keep coming until the loss is noticed (the
    // recorder looks once a second).
    std::vector<WQPlayer::RecordNotice> told;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (told.empty() && std::chrono::steady_clock::now() < deadline) {
        rig.fake->QueueClip(clip, 25, 1, 24);
        ASSERT_TRUE(rig.fake->WaitUntilDrained());
        told = rig.player.takeRecordNotices();
        if (told.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, WQPlayer::RecordNotice::FileLost);
    EXPECT_EQ(told[0].path, folder);
    EXPECT_EQ(rig.player.takeRecordFailure(), "") << "not a failure: the recording goes on";
    EXPECT_TRUE(rig.player.bLocalRecing());
    EXPECT_EQ(rig.display.Recording(), std::vector<bool>{true}) << "REC stays on";

    rig.fake->QueueClip(clip, 25, 25, 25);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.stopRecordToPath();
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    EXPECT_TRUE(rig.player.takeRecordNotices().empty()) << "told once";
    EXPECT_EQ(rig.player.takeRecordFailure(), "");
    const auto names = wqtest::ListFolder(folder);
    ASSERT_EQ(names.size(), 1u);
    const auto all = FrameHashes(FixturePath("cif_25.h264"));
    EXPECT_EQ(FrameHashes(folder + "/" + names[0]), std::vector<std::string>(all.begin() + 25, all.end()));
}

// The disk under the record folder unmounted while recording: the user is
// told once, by one notice naming the folder (not also as a failure), REC
// goes off, nothing is made under the mount point, and the file stays on
// its disk: with the disk back, the recovery gives the recording.
TEST(WQPlayerRecord, ADiskUnmountedUnderTheRecordingIsToldOnceAndLeftOnItsDisk) {
    H264Clip clip(FixturePath("cif_25.h264"));
    ASSERT_EQ(clip.size(), 50u);
    Rig rig;
    const std::string mount = rig.dir + "/usb", beneath = rig.dir + "/beneath";
    ASSERT_TRUE(std::filesystem::create_directory(mount) && std::filesystem::create_directory(beneath));
    const std::string folder = mount + "/rec/127.0.0.1_8000";
    DetachedDisk disk(mount, beneath);
    MP4SetFileSystem(&disk);
    rig.Start();
    rig.player.startRecordToPath(folder);
    rig.fake->QueueClip(clip, 25, 0, 25);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    ASSERT_TRUE(WaitFor([&] { return !wqtest::ListFolder(folder).empty(); }));
    disk.detach();

    // Frames keep coming until the recorder, looking once a second, finds
    // its folder on another disk.
    std::vector<WQPlayer::RecordNotice> told;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rig.player.bLocalRecing() && std::chrono::steady_clock::now() < deadline) {
        rig.fake->QueueClip(clip, 25, 1, 24);
        ASSERT_TRUE(rig.fake->WaitUntilDrained());
        for (const auto &n : rig.player.takeRecordNotices()) told.push_back(n);
        if (rig.player.bLocalRecing()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(rig.player.bLocalRecing()) << "the recording ended";
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
    for (const auto &n : rig.player.takeRecordNotices()) told.push_back(n);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].kind, WQPlayer::RecordNotice::DiskGone);
    EXPECT_EQ(told[0].path, folder);
    EXPECT_EQ(rig.player.takeRecordFailure(), "") << "told by that notice alone";
    EXPECT_EQ(rig.display.Recording(), (std::vector<bool>{true, false}));
    EXPECT_EQ(wqtest::ListFolder(beneath), std::vector<std::string>{}) << "nothing made beneath the mount point";
    wqtest::RestoreRealFileSystem();
    EXPECT_TRUE(MP4RecordWriter::TakeUnheardFailures().empty());

    // The disk back.
    const std::vector<std::string> recovered = RecoverRecordings(folder);
    ASSERT_EQ(recovered.size(), 1u);
    const auto all = FrameHashes(FixturePath("cif_25.h264"));
    const auto hashes = FrameHashes(recovered[0]);
    ASSERT_GE(hashes.size(), 25u);
    EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.begin() + 25),
              std::vector<std::string>(all.begin(), all.begin() + 25));
}

// A folder that cannot be made: REC goes on at once, as nothing touches the
// disk at the button; the writer finds it out at the first key frame, and
// the recording ends there with REC off, told once, with no file anywhere.
TEST(WQPlayerRecord, AFolderThatCannotBeMadeFailsTheRecordingWithOneMessage) {
    H264Clip clip(FixturePath("cif_25.h264"));
    struct Case {
        const char *name;
        std::string (*folder)(const std::string &dir);
    } cases[] = {
        {"under a plain file", [](const std::string &dir) { return dir + "/file/rec"; }},
        {"a plain file itself", [](const std::string &dir) { return dir + "/file"; }},
        {"deep under a plain file", [](const std::string &dir) { return dir + "/file/a/b/c"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::ofstream(rig.dir + "/file") << "x";
        const std::string folder = c.folder(rig.dir);
        rig.Start();
        rig.player.startRecordToPath(folder);
        EXPECT_TRUE(rig.player.bLocalRecing()) << "no disk at the button";
        rig.fake->QueueClip(clip, 25, 0, 10);
        ASSERT_TRUE(rig.fake->WaitUntilDrained());
        // The frames may all be handed over before the writer fails: the
        // GUI's poll finds the failure then.
        std::vector<WQPlayer::RecordNotice> notices;
        ASSERT_TRUE(WaitFor([&] {
            for (const auto &n : rig.player.takeRecordNotices()) notices.push_back(n);
            return !rig.player.bLocalRecing();
        })) << "the writer ends it";
        EXPECT_TRUE(notices.empty());
        ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
        EXPECT_EQ(rig.player.takeRecordFailure(), folder);
        EXPECT_EQ(rig.player.takeRecordFailure(), "") << "once";
        EXPECT_TRUE(rig.player.takeRecordNotices().empty());
        EXPECT_EQ(rig.display.Recording(), (std::vector<bool>{true, false}));
        EXPECT_EQ(wqtest::ListFolder(rig.dir), std::vector<std::string>{"file"});
    }
    EXPECT_TRUE(MP4RecordWriter::TakeUnheardFailures().empty()) << "told by the player only";
}

// A recording stopped and then replaced by the next one: what its writer
// told after the stop (here: its finish failed) still reaches the user once
// the next recording has taken its place, with the folder it was stopped
// into, not the newer recording's.
TEST(WQPlayerRecord, AStoppedRecordingsFailureSurvivesTheNextRecordingAndNamesItsFolder) {
    H264Clip clip(FixturePath("cif_25.h264"));
    // Files cannot be given their names in the first folder only.
    struct RefusedNames : MP4FileSystem {
        std::string refused;
        int rename(const char *from, const char *to, unsigned flags) override {
            if (std::string(to).rfind(refused + "/", 0) == 0) {
                errno = EIO;
                return -1;
            }
            return MP4FileSystem::rename(from, to, flags);
        }
    } disk;
    MP4RecordWriter::TakeUnheardFailures();   // none of this test's before it
    Rig rig;
    const std::string first = rig.dir + "/first", second = rig.dir + "/second";
    disk.refused = first;
    MP4SetFileSystem(&disk);
    rig.Start();
    rig.player.startRecordToPath(first);
    rig.fake->QueueClip(clip, 25, 0, 10);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.stopRecordToPath(first);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the first finish has failed";
    // Nobody asked yet. The next recording starts, and is stopped: its
    // writer takes the stopped one's place.
    rig.player.startRecordToPath(second);
    rig.fake->QueueClip(clip, 25, 0, 10);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    rig.player.stopRecordToPath(second);
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
    MP4SetFileSystem(nullptr);
    EXPECT_EQ(rig.player.takeRecordFailure(), first);
    EXPECT_EQ(rig.player.takeRecordFailure(), "") << "once";
    EXPECT_TRUE(MP4RecordWriter::TakeUnheardFailures().empty());
    const auto names = wqtest::ListFolder(second);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], kRecordName)) << names[0];
}

// The disk hangs while a tile records: frames keep being shown, and Stop
// returns to the window at once (REC goes off); the file appears once the
// disk answers again, with every frame.
TEST(WQPlayerRecord, AHungDiskHoldsUpNeitherTheVideoNorStop) {
    H264Clip clip(FixturePath("cif_25.h264"));
    Rig rig;
    rig.Start();
    wqtest::StallingFileSystem disk;
    MP4SetFileSystem(&disk);
    rig.player.startRecordToPath(rig.dir);
    rig.fake->QueueClip(clip, 25, 0, 10);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    disk.stall();
    const int shown = rig.display.Pictures();
    rig.fake->QueueClip(clip, 25, 10, 40);
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    ASSERT_TRUE(disk.waitBlocked(20000));
    EXPECT_TRUE(WaitFor([&] { return rig.display.Pictures() >= shown + 40; })) << "the video goes on";
    auto stopped = std::async(std::launch::async, [&] { rig.player.stopRecordToPath(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "Stop returned";
    EXPECT_FALSE(rig.player.bLocalRecing());
    EXPECT_GT(disk.blocked(), 0) << "while the disk still hung";
    disk.release();
    stopped.wait();
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000));
    MP4SetFileSystem(nullptr);
    const auto names = wqtest::ListFolder(rig.dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(Probe(rig.dir + "/" + names[0])["nb_read_frames"], "50");
    EXPECT_EQ(rig.player.lastRecordFile(), rig.dir + "/" + names[0]);
}

// ---------------------------------------------------------------- a decoder that falls behind

// The recorder takes each frame as it arrives, not after the decoder: a tile
// whose decoder falls behind still drops its backlog at a key frame to keep
// the picture current, and the recording keeps every frame all the same.
TEST(WQPlayerRecord, ADecoderThatFallsBehindCostsTheRecordingNoFrame) {
    H264Clip clip(FixturePath("cif_25.h264"));   // key frames at 0 and 25
    ASSERT_EQ(clip.size(), 50u);
    // Made before the rig: the player's stop clears the display it was given.
    HeldDisplay held;
    Rig rig;
    rig.player.setOpenDisplay(&held);
    rig.Start();
    rig.player.startRecordToPath(rig.dir);
    QueueLooped(*rig.fake, clip, 0, 1);
    ASSERT_TRUE(held.WaitHeld(20000)) << "the decoder holds its first picture";
    constexpr int kFrames = 200;
    QueueLooped(*rig.fake, clip, 1, kFrames);
    // 124 frames waited when the key frame 125 came: the queue dropped them.
    EXPECT_EQ(rig.fake->FramesLeft(), kFrames - 125);
    held.Release();
    ASSERT_TRUE(rig.fake->WaitUntilDrained());
    EXPECT_LT(held.Pictures(), kFrames) << "the live picture skipped the backlog";
    rig.player.stopRecordToPath();
    ASSERT_TRUE(MP4RecordWriter::WaitForAll(20000)) << "the writer finishes the file";
    const auto names = wqtest::ListFolder(rig.dir);
    ASSERT_EQ(names.size(), 1u);
    const std::string file = rig.dir + "/" + names[0];
    auto probe = Probe(file);
    EXPECT_EQ(probe["nb_read_frames"], std::to_string(kFrames));
    EXPECT_EQ(probe["width"], "352");
    EXPECT_EQ(probe["r_frame_rate"], "25/1");
    EXPECT_TRUE(DemuxedSamples(file) == LengthPrefixed(clip, 0, kFrames)) << "every frame, in order";
}

namespace {

// A child process records `frames` frames of the clip on a tile whose
// decoder is held (or free), waits until the recording's writer has handed
// every one of them to the kernel (at most `waitMs`), and is killed.
void RecordAndGetKilled(const std::string &folder, const H264Clip &clip, int frames, bool holdDecoder,
                        int waitMs) {
    ASSERT_TRUE(MP4DiskSync::WaitForAll(20000)) << "no sync thread left to hold its locks in the child";
    const size_t media = LengthPrefixed(clip, 0, frames).size();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(120);   // never outlives a parent that went away
        auto *fake = new FakeParser;
        auto *player = new WQPlayer(0, fake);   // never released: the kill ends it
        player->setTimings(FastTimings());
        HeldDisplay *display = new HeldDisplay;
        if (!holdDecoder) display->Release();
        player->setOpenDisplay(display);
        player->start(LiveParams(0), 0);
        if (!WaitFor([&] { return !player->exitDecodeThread(); })) _exit(3);
        player->startRecordToPath(folder);
        QueueLooped(*fake, clip, 0, frames);
        // Written when the ".part" holds its head and every sample.
        WaitFor(
            [&] {
                const std::vector<std::string> running = MP4RecordWriter::RunningRecordings();
                struct stat st {};
                return running.size() == 1 && ::stat(running[0].c_str(), &st) == 0 &&
                       size_t(st.st_size) >= media + MP4Chunk::kHeadSize;
            },
            waitMs);
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

}  // namespace

// What a kill costs a recording is what its writer had not written, never
// what the decoder had not got to: with the decoder held back the whole
// time, the recovered file has every frame, as with a free one.
TEST(WQPlayerRecord, AKillCostsNoMoreWithADecoderHeldBack) {
    H264Clip clip(FixturePath("cif_25.h264"));
    ASSERT_EQ(clip.size(), 50u);
    constexpr int kFrames = 150;
    for (const bool holdDecoder : {false, true}) {
        SCOPED_TRACE(holdDecoder ? "decoder held" : "decoder free");
        TempDir dir;
        RecordAndGetKilled(dir.path, clip, kFrames, holdDecoder, 15000);
        const std::vector<std::string> recovered = RecoverRecordings(dir.path);
        ASSERT_EQ(recovered.size(), 1u);
        EXPECT_TRUE(DemuxedSamples(recovered[0]) == LengthPrefixed(clip, 0, kFrames)) << "every frame, in order";
    }
}
