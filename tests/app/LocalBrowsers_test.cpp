// The local browsers: which recordings a search finds in a temporary tree,
// what the result table shows, which files a player of ours can play, and the
// snapshot browser's list (cached scans, moves and removals that leave the
// files alone, selection handed to the desktop, rescans after resizes).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QListWidget>
#include <QSlider>
#include <QTableWidget>
#include <QPainter>
#include <QThread>
#include <fstream>
#include <memory>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AppTestEnv.h"
#include "ConfigParamTool.h"
#include "FilePathManager.h"
#include "LocalImageViewControllerEx.h"
#include "LocalMovieParser.h"
#include "LocalRecordViewController.h"
#include "MP4Maker.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "RecSearchViewController.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "H264Clip.h"
#include "WQLocalFolderEntity.h"
#include "WQWorkspace.h"

namespace {

// Creates the parent folder, writes one byte and truncates to size, so the file is exactly size
// bytes long (zero-filled past the first byte). The ASSERT inside only ends this helper, not the
// test.
void Touch(const std::string &path, off_t size = 16) {
    std::string folder = path.substr(0, path.rfind('/'));
    FilePathManager::createFolder(folder);
    { std::ofstream(path, std::ios::binary) << "x"; }
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// A real recording: the H.264 test clip in an MP4 file.
const std::string &RealRecording() {
    // The static initialiser runs ffmpeg once per process; every later call returns the same clip.
    // The raw 25 fps H.264 stream is copied into an MP4 file without being re-encoded.
    static const std::string path = [] {
        std::string out = apptest::TempHome() + "/clip.mp4";
        wqtest::RunCommand("ffmpeg -hide_banner -loglevel error -y -framerate 25 -f h264 -i '" +
                           wqtest::FixturePath("cif_25.h264") + "' -c copy '" + out + "'");
        return out;
    }();
    return path;
}

// Processes events before each check, so results queued from worker threads reach the GUI thread.
// It polls about every 10 ms and checks once more when the time is up.
bool WaitFor(const std::function<bool()> &done, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents();
        if (done()) return true;
        QThread::msleep(10);
    }
    return done();
}

// Runs a search and waits for its rows (the walk runs off the GUI thread).
void SearchAndWait(RecSearchViewController &form) {
    form.onSearch();
    ASSERT_TRUE(WaitFor([&] { return !form.searching(); }, 30000));
}

class Browsers : public ::testing::Test {
protected:
    // The static counter gives each test its own fresh folder, browse1, browse2 and so on, so
    // files from one test never show up in another.
    void SetUp() override {
        apptest::App();
        static int n = 0;
        root = apptest::TempHome() + "/browse" + std::to_string(++n);
        ASSERT_TRUE(FilePathManager::createFolder(root));
    }
    // Clears any workspace hook a test installed, so later tests open nothing through its captured
    // locals.
    void TearDown() override { WQWorkspace::setHook(nullptr); }
    std::string root;
};

// All other date and time fields are value-initialised to zero.
_DateTime Day(int y, int m, int d) {
    _DateTime t{};
    t.year = static_cast<int16_t>(y);
    t.month = static_cast<int16_t>(m);
    t.day = static_cast<uint8_t>(d);
    return t;
}

// Strips the folder and its slash from each path; every record is expected to lie below folder.
std::vector<std::string> Names(const std::vector<WQLocalRecord> &records, const std::string &folder) {
    std::vector<std::string> names;
    for (const WQLocalRecord &r : records) names.push_back(r.filePath().substr(folder.size() + 1));
    return names;
}

}  // namespace

TEST_F(Browsers, RecordingNamesFoundByDayAndChannel) {
    const std::string device = root + "/dev";
    // Files below one device folder, as the recorder and users leave them.
    for (const char *name : {"03-20130507-081530.mp4", "03-20130507-081530-2.mp4", "01-20130507-235959.MP4",
                             "03-20130507-081530.m4v", "03-20130507-081530.mp4.part", "03-2013050.mp4",
                             "03.mp4", "3.mp4", "03-20130508-000001.mp4", "sub/03-20130507-120000.mp4",
                             "3/01-20130507-130000.mov", "2/02-20130507-140000.mp4"})
        Touch(device + "/" + name);

    struct Case {
        _DateTime day;
        int channel;   // 0: "All"
        std::vector<std::string> found;
    } cases[] = {
        {Day(2013, 5, 7), 0,
         {"01-20130507-235959.MP4", "03-20130507-081530-2.mp4", "03-20130507-081530.mp4",
          "2/02-20130507-140000.mp4", "3/01-20130507-130000.mov", "sub/03-20130507-120000.mp4"}},
        // The channel field anywhere below the device folder, and the folder named after the channel.
        {Day(2013, 5, 7), 3,
         {"03-20130507-081530-2.mp4", "03-20130507-081530.mp4", "3/01-20130507-130000.mov",
          "sub/03-20130507-120000.mp4"}},
        {Day(2013, 5, 7), 1, {"01-20130507-235959.MP4", "3/01-20130507-130000.mov"}},
        {Day(2013, 5, 7), 2, {"2/02-20130507-140000.mp4"}},
        {Day(2013, 5, 8), 0, {"03-20130508-000001.mp4"}},
        {Day(2013, 5, 9), 0, {}},
        {Day(2013, 6, 7), 3, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.day.day) + "/" + std::to_string(c.channel));
        WQLocalFolderEntity entity(device);
        // Both letter cases are listed, so the .MP4 and .mov files are found as well.
        entity.setFilters({"mp4", "mov", "MOV", "MP4"});
        _DateTime end = c.day;
        // The search runs from midnight to hour 23 of the same day.
        end.hour = 23;
        EXPECT_EQ(Names(entity.childrenWithstart(c.day, end, c.channel), device), c.found);
    }

    // The record of one recording.
    WQLocalFolderEntity entity(device);
    entity.setFilters({"mp4"});
    auto found = entity.childrenWithstart(Day(2013, 5, 7), Day(2013, 5, 7), 3);
    ASSERT_FALSE(found.empty());
    // With only "mp4" filtered, the sorted list ends with this file.
    const _VideoFileInfo &info = found.back().info;   // "sub/03-20130507-120000.mp4"
    EXPECT_EQ(std::string(info.pFileName, info.nFileNameLength), device + "/sub/03-20130507-120000.mp4");
    // Channel is zero-based: the name field 03 becomes 2.
    EXPECT_EQ(info.Channel, 2);
    EXPECT_EQ(info.nFileType, 1);
    EXPECT_EQ(info.nParam1, 1u);
    // 16 bytes, the default size Touch gives.
    EXPECT_EQ(info.nFileSize, 16u);
    EXPECT_EQ(info.StartTime.year, 2013);
    EXPECT_EQ(info.StartTime.month, 5);
    EXPECT_EQ(info.StartTime.day, 7);
    EXPECT_EQ(info.StartTime.hour, 12);
    // The name holds only a start time, so EndTime stays zero.
    EXPECT_EQ(info.EndTime.year, 0);
    // Copies of the list keep the name buffer alive.
    std::vector<WQLocalRecord> copy = found;
    found.clear();
    EXPECT_EQ(std::string(copy.back().info.pFileName, copy.back().info.nFileNameLength),
              device + "/sub/03-20130507-120000.mp4");

    // A missing folder yields an empty list, not an error.
    EXPECT_TRUE(WQLocalFolderEntity(root + "/missing").children().empty());
}

// A recording from 23:50 to 00:10 is named by its start and listed under the
// day it began, at 23:50:00; a file named by an older build (by its stop
// time) still reads as before.
TEST_F(Browsers, RecordingAcrossMidnightIsListedUnderTheDayItStarted) {
    const std::string device = root + "/dev";
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    const time_t start = wqtest::LocalTime(2013, 5, 7, 23, 50);
    time_t now = start;
    {
        MP4Maker maker;
        maker.initMP4(25, 352, 288);
        maker.setRecordTarget(device, "2");
        // The maker's wall clock and its elapsed milliseconds both come from now, so the test sets
        // the recording's times without waiting.
        maker.setClock([&now] { return now; }, [&now, start] { return int64_t(now - start) * 1000; });
        for (int i = 0; i < 50; ++i) {
            now = start + i * 24;   // 23:50:00 .. 00:09:36
            const auto &u = clip[size_t(i)];
            ASSERT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size())), 1);
        }
        now = start + 20 * 60;   // stopped at 00:10:00
        // Channel "2" is written as "03", matching the zero-based reading above. The name takes
        // the start 23:50:00, not the stop at 00:10:00.
        EXPECT_EQ(maker.writeMP4ToPath(device, "2"), device + "/03-20130507-235000.mp4");
    }
    Touch(device + "/01-20130508-001000.mp4");   // named the old way, by its stop

    const struct {
        _DateTime day;
        std::vector<std::string> found;
    } cases[] = {
        {Day(2013, 5, 7), {"03-20130507-235000.mp4"}},
        {Day(2013, 5, 8), {"01-20130508-001000.mp4"}},
    };
    for (const auto &c : cases) {
        WQLocalFolderEntity entity(device);
        entity.setFilters({"mp4"});
        // Each day's search lists only the file whose name carries that day.
        const auto found = entity.childrenWithstart(c.day, c.day, 0);
        EXPECT_EQ(Names(found, device), c.found);
        if (c.day.day == 7 && found.size() == 1) {
            const _VideoFileInfo &info = found[0].info;
            EXPECT_EQ(info.Channel, 2);
            EXPECT_EQ(info.StartTime.hour, 23);
            EXPECT_EQ(info.StartTime.minute, 50);
            EXPECT_EQ(info.StartTime.second, 0);
        }
    }
}

// Reads up to length digits at position and stops at the first non-digit or the end of the name.
// For example, "03-201" at 3 gives 201, "3.mp4" at 0 gives 3, a '.' at 16 gives 0, and a position
// past the end gives 0.
TEST_F(Browsers, NameFieldsNeverReadPastTheName) {
    struct Case {
        const char *name;
        size_t position, length;
        int value;
    } cases[] = {
        {"03-20130507-081530.mp4", 0, 2, 3},  {"03-20130507-081530.mp4", 3, 4, 2013},
        {"03-20130507-081530.mp4", 16, 2, 30}, {"03-2013", 7, 2, 0},
        {"03-2013", 3, 4, 2013},               {"03-201", 3, 4, 201},
        {"3.mp4", 0, 2, 3},                    {"", 0, 2, 0},
        {"ab-cdef", 3, 4, 0},                  {"03-20130507-0815.mp4", 16, 2, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WQLocalFolderEntity::nameField(c.name, c.position, c.length), c.value) << c.name << "@" << c.position;
    // Only the last path component counts, so the dot in folder "b.c" gives "noext" no extension.
    EXPECT_EQ(WQLocalFolderEntity::extension("a/b.c/03.mp4.part"), "part");
    EXPECT_EQ(WQLocalFolderEntity::extension("a/b.c/noext"), "");
}

TEST_F(Browsers, SearchFormUsesTheLiveViewsDeviceFolderAndFillsTheTable) {
    ConfigParamTool::setStringForKey(WQDefaults::kRecordPath, root + "/Record");
    NewDeviceManager store(root + "/Device.data");
    auto item = std::make_shared<VRQDeviceItem>();
    item->setName(std::string("Gate"));
    // An address with a path separator: the live view records under a safe name.
    item->setAddress(std::string("cam/../gate"));
    item->setPort(8000);
    item->setNumChannel(4);
    store.addDevice(item);
    store.deviceTreeNode()->childNodes()[0]->childNodes()[1]->channel()->setChannelName("Door");

    // The '/' in the address becomes '_', and the folder is address_port.
    const std::string folder = root + "/Record/cam_.._gate_8000";
    // 1572864 bytes is 1.5 × 1048576, shown below as "1.5M".
    Touch(folder + "/03-20130507-081530.mp4", 1572864);
    // A name that is not UTF-8 (Latin-1 "é").
    const std::string latin1 = folder + "/03-20130507-091500-caf\xe9.mp4";
    // A hard link to the real clip, so this row can pass canPlay later.
    ASSERT_EQ(::link(RealRecording().c_str(), latin1.c_str()), 0);
    Touch(root + "/Record/cam/../gate_8000/03-20130507-101500.mp4");   // outside the device's folder

    RecSearchViewController form(nullptr, &store);
    ASSERT_EQ(form.devicePopUpButton()->count(), 1);
    EXPECT_EQ(form.devicePopUpButton()->itemText(0), "Gate");
    QStringList channels;
    for (int i = 0; i < form.channelPopUpButton()->count(); ++i) channels << form.channelPopUpButton()->itemText(i);
    // "All" comes first, then one entry per channel. Channel index 1 was renamed "Door"; the
    // others keep "ChannelN".
    EXPECT_EQ(channels, (QStringList{"All", "Channel1", "Door", "Channel3", "Channel4"}));
    EXPECT_EQ(form.deviceFolder(), folder);
    EXPECT_EQ(form.searchDatePicker()->date(), QDate::currentDate());

    form.searchDatePicker()->setDate(QDate(2013, 5, 7));
    // Index 3 is "Channel3", which matches the files named "03-".
    form.channelPopUpButton()->setCurrentIndex(3);
    SearchAndWait(form);
    QTableWidget *table = form.recResultTableView();
    // Only the two files inside the device folder are listed, in time order; the file reached
    // through "cam/../" is not.
    ASSERT_EQ(table->rowCount(), 2);
    QStringList headers;
    for (int c = 0; c < 3; ++c) headers << table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{"Name", "Time", "Size"}));
    EXPECT_EQ(table->item(0, 0)->text(), "03-20130507-081530.mp4");
    // The time column is the hh:mm:ss field of the name.
    EXPECT_EQ(table->item(0, 1)->text(), "08:15:30");
    EXPECT_EQ(table->item(0, 2)->text(), "1.5M");
    EXPECT_EQ(table->item(1, 1)->text(), "09:15:00");

    // Preview on the second row hands over the bytes of the name as found.
    std::vector<WQLocalRecord> posted;
    WQNotificationCenter::defaultCenter().addObserver(WQNotificationName::StartLocalRecord, this,
                                                      [&](const WQNotification &n) {
                                                          if (auto r = std::any_cast<WQLocalRecord>(&n.object))
                                                              posted.push_back(*r);
                                                      });
    form.onPlayback();   // nothing selected: nothing posted
    EXPECT_TRUE(posted.empty());
    table->selectRow(1);
    form.onPlayback();
    // Removed right away, so no later post reaches the lambda that captures the local vector.
    WQNotificationCenter::defaultCenter().removeObserver(static_cast<const void *>(this));
    ASSERT_EQ(posted.size(), 1u);
    // The Latin-1 byte is handed over unchanged, both in the path and in the info's name buffer.
    EXPECT_EQ(posted[0].filePath(), latin1);
    EXPECT_EQ(std::string(posted[0].info.pFileName, posted[0].info.nFileNameLength), latin1);
    EXPECT_TRUE(LocalMovieParser::canPlay(posted[0].filePath(), nullptr));

    // Another day, channel: nothing.
    form.searchDatePicker()->setDate(QDate(2013, 5, 8));
    SearchAndWait(form);
    EXPECT_EQ(table->rowCount(), 0);

    // A device list change refills the pop-ups.
    store.delDevice(*item);
    // After the only device is deleted, the pop-ups empty, the device folder becomes empty and a
    // search finds nothing.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::DeviceDidChannge);
    EXPECT_EQ(form.devicePopUpButton()->count(), 0);
    EXPECT_EQ(form.deviceFolder(), "");
    SearchAndWait(form);
    EXPECT_EQ(table->rowCount(), 0);
    // Restores the record path key for the tests that follow.
    ConfigParamTool::removeKey(WQDefaults::kRecordPath);
}

TEST_F(Browsers, OnlyWholeMoviesCanBePlayedAndTheyComeAsAnnexBFrames) {
    const std::string whole = RealRecording();
    struct stat st;
    ASSERT_EQ(::stat(whole.c_str(), &st), 0);
    const std::string cut = root + "/cut.mp4", notMovie = root + "/text.mp4";
    // The first two thirds of the file: a movie cut short.
    wqtest::RunCommand("head -c " + std::to_string(st.st_size * 2 / 3) + " '" + whole + "' > '" + cut + "'");
    std::ofstream(notMovie) << "not a movie";
    struct Case {
        std::string path;
        bool playable;
    } cases[] = {{whole, true}, {cut, false}, {notMovie, false}, {root + "/missing.mp4", false}};
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(LocalMovieParser::canPlay(c.path, &error), c.playable) << c.path;
        // A refusal always comes with a reason, and a playable file never has one.
        EXPECT_EQ(error.empty(), c.playable) << error;
    }

    // Every sample comes out once, in order, Annex-B, the first a key frame
    // with its parameter sets; then the stream reads as stopped.
    LocalMovieParser parser(whole);
    // A no-op sleeper, so pacing between frames takes no real time.
    parser.setSleeper([](std::chrono::microseconds) {});
    ASSERT_EQ(parser.Prepare("", 0, "", "", 0, 0), 1);
    ASSERT_EQ(parser.StartStream(), 1);
    std::vector<_FrameInfo> frames;
    FrameCopy copy;
    ASSERT_TRUE(WaitFor(
        [&] {
            // Each call copies the next queued frame into copy and returns its info, or null when
            // none is queued yet.
            while (_FrameInfo *f = parser.GetNextFrame(copy)) {
                if (frames.empty()) {
                    // Annex-B start code 0,0,0,1 followed by NAL header 0x67, a sequence parameter
                    // set.
                    const std::vector<uint8_t> start(copy.data.begin(), copy.data.begin() + 5);
                    EXPECT_EQ(start, (std::vector<uint8_t>{0, 0, 0, 1, 0x67})) << "SPS first";
                }
                frames.push_back(*f);
            }
            // Done only when the reader has stopped and no frame is left queued.
            return parser.GetStatus() == Statue_STOPPED && parser.GetVideoFrameLeft() == 0;
        },
        10000));
    ASSERT_EQ(frames.size(), 50u);   // 2 s at 25 fps
    EXPECT_EQ(frames[0].nFrameType, 1);
    // Frames 0 and 25 are key frames, and the rest are not. Frame 25 is at 25 × 40 ms = 1000 ms.
    EXPECT_EQ(frames[25].nFrameType, 1);
    EXPECT_EQ(frames[1].nFrameType, 0);
    EXPECT_EQ(frames[0].nTimeStamp, 0u);
    EXPECT_EQ(frames[25].nTimeStamp, 1000u);
    EXPECT_EQ(frames[0].nFrameRate, 25u);
    EXPECT_EQ(frames[0].nWidth, 352);
    parser.Stop();
}

TEST_F(Browsers, SnapshotListIsCachedMovedAndTrimmedWithoutTouchingFiles) {
    const std::string images = root + "/Image";
    for (const char *name : {"Image-1.jpeg", "Image-2.png", "Image-3.bmp", "notes.txt", "Image-4.JPEG"})
        Touch(images + "/" + name);
    // Not listed: the file in the subfolder, notes.txt, and Image-4.JPEG, whose upper-case
    // extension is not among the filters.
    Touch(images + "/sub/Image-5.jpeg");

    WQLocalFolderEntity entity(images);
    entity.setFilters({"jpeg", "png", "bmp"});
    auto first = entity.childrenImage();
    ASSERT_TRUE(first.has_value());
    std::vector<std::string> titles;
    for (const auto &item : *first) titles.push_back(item->imageTitle());
    EXPECT_EQ(titles, (std::vector<std::string>{"Image-1.jpeg", "Image-2.png", "Image-3.bmp"}));
    EXPECT_EQ((*first)[0]->fileName(), images + "/Image-1.jpeg");
    // 12 is the length of the title "Image-1.jpeg", not of the full path.
    EXPECT_EQ((*first)[0]->fileNameLength(), 12);
    EXPECT_EQ((*first)[0]->fileSize(), 16);
    // A second scan of the same entity is the cached list.
    Touch(images + "/Image-0.jpeg");
    EXPECT_EQ(entity.childrenImage()->size(), 3u);
    // An entity without filters lists nothing, and a missing folder gives no list at all.
    EXPECT_EQ(WQLocalFolderEntity(images).childrenImage()->size(), 0u);   // no filters
    EXPECT_FALSE(WQLocalFolderEntity(root + "/missing").childrenImage().has_value());

    ConfigParamTool::setStringForKey(WQDefaults::kImagePath, images);
    // The view scans kImagePath fresh, so it shows Image-0 too: four items.
    LocalImageViewControllerEx view;
    std::vector<std::string> opened;
    WQWorkspace::setHook([&](const std::string &p) {
        opened.push_back(p);
        return true;
    });
    auto shown = [&] {
        std::vector<std::string> names;
        for (const auto &item : view.imageList()) names.push_back(item->imageTitle());
        return names;
    };
    const std::vector<std::string> all{"Image-0.jpeg", "Image-1.jpeg", "Image-2.png", "Image-3.bmp"};
    ASSERT_EQ(shown(), all);
    EXPECT_EQ(view.imageBrowser()->count(), 4);

    // destination is a position in the list before the move, and the moved items keep their order.
    // For example, from [1,0,2,3] moving indexes 1 and 3 to 0 gives [0,3,1,2].
    struct Move {
        std::vector<int> indexes;
        int destination;
        std::vector<std::string> after;
    } moves[] = {
        {{0}, 4, {"Image-1.jpeg", "Image-2.png", "Image-3.bmp", "Image-0.jpeg"}},
        {{3}, 0, {"Image-0.jpeg", "Image-1.jpeg", "Image-2.png", "Image-3.bmp"}},
        {{0, 2}, 3, {"Image-1.jpeg", "Image-0.jpeg", "Image-2.png", "Image-3.bmp"}},
        {{1, 3}, 0, {"Image-0.jpeg", "Image-3.bmp", "Image-1.jpeg", "Image-2.png"}},
    };
    for (const Move &m : moves) {
        EXPECT_TRUE(view.imageBrowserMoveItemsAtIndexes(m.indexes, m.destination));
        EXPECT_EQ(shown(), m.after);
        // The list widget's first row follows the reordered list.
        EXPECT_EQ(view.imageBrowser()->item(0)->text().toStdString(), m.after[0]);
    }

    // Selection opens the picture with the desktop's viewer.
    view.imageBrowser()->setCurrentRow(2);
    // Row 2 of [0,3,1,2] is Image-1.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], images + "/Image-1.jpeg");

    // Indexes 0 and 2 are Image-0 and Image-1; the loop below checks that all four files stay on
    // disk.
    view.imageBrowserRemoveItemsAtIndexes({0, 2});
    EXPECT_EQ(shown(), (std::vector<std::string>{"Image-3.bmp", "Image-2.png"}));
    for (const std::string &name : all) EXPECT_EQ(::access((images + "/" + name).c_str(), F_OK), 0) << name;

    // A burst of resizes: one rescan once they stop, every file back in listing order.
    for (int i = 0; i < 5; ++i) WQNotificationCenter::defaultCenter().post(WQNotificationName::WindowDidResize);
    // The five resizes leave one rescan pending, and until it runs the trimmed list is still
    // shown.
    EXPECT_TRUE(view.rescanPending());
    EXPECT_EQ(shown().size(), 2u);
    ASSERT_TRUE(WaitFor([&] { return !view.rescanPending(); }, 5000));
    EXPECT_EQ(shown(), all);

    view.zoomSlider()->setValue(100);
    // Slider 100 gives zoom 1.0, and 0 gives icons narrower than 100 px.
    EXPECT_FLOAT_EQ(view.imageBrowser()->zoomValue(), 1.0f);
    view.zoomSlider()->setValue(0);
    EXPECT_LT(view.imageBrowser()->iconSize().width(), 100);
    ConfigParamTool::removeKey(WQDefaults::kImagePath);
}

namespace {

// The seeds of the reader's fuzz target (made by tests/fuzz/make_seeds.py).
std::string MovieSeed(const std::string &name) {
    // Path of a seed file below the source tree.
    return wqtest::SourcePath("tests/fuzz/corpus/app_local_movie/" + name);
}

long PeakKilobytes() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    // ru_maxrss is the process's peak resident size, counted in kilobytes on Linux.
    return u.ru_maxrss;
}

}  // namespace

TEST(LocalMovie, TimeStampJumpsAreDiscontinuitiesNotWaits) {
    const int64_t kNone = INT64_MIN;   // AV_NOPTS_VALUE
    // Close enough to INT64_MAX that near + 40 still fits, while differences between ±near
    // overflow.
    const int64_t near = INT64_MAX - 500;
    struct Case {
        int64_t lastMs, atMs, step;
    } cases[] = {
        {0, 40, 40},
        {1000, 1000, 0},
        {kNone, 40, 0},                                  // the first sample
        {40, kNone, 0},                                  // no time stamp
        {0, LocalMovieParser::kMaxGapMs, LocalMovieParser::kMaxGapMs},
        {0, LocalMovieParser::kMaxGapMs + 1, 0},        // a jump forward
        {5000, 40, 0},                                   // a jump back
        {0, near, 0},
        {near, near + 40, 40},                           // steady near 2^63
        {-near, near, 0},                                // overflows
        {near, -near, 0},
    };
    // The step is the difference between time stamps when it lies between 0 and kMaxGapMs.
    // Otherwise it is 0: for a first or missing stamp, a backward or oversized jump, or an
    // overflowing difference.
    for (const Case &c : cases)
        EXPECT_EQ(LocalMovieParser::pacingStepMs(c.lastMs, c.atMs), c.step) << c.lastMs << " -> " << c.atMs;
}

TEST_F(Browsers, HostileMoviesAreRefusedOrPlayedWithoutLongWaitsInBoundedMemory) {
    struct Case {
        const char *seed;
        bool playable;
        const char *refusal;   // part of the reason when refused
    } cases[] = {
        {"whole_clip", true, ""},
        {"fragmented_clip", true, ""},
        {"trun_claims_83886080_samples", false, "more samples than the file can hold"},
        {"tiny_trun_claims_83886080_samples", false, "more samples than the file can hold"},
        {"stsz_claims_more_samples", false, "more samples than the file can hold"},
        {"stts_claims_more_entries", false, "more entries than it holds"},
        {"stts_run_claims_more_samples", false, "more samples than the file can hold"},
        {"stco_claims_more_chunks", false, "more samples than the file can hold"},
        {"tfdt_jumps_near_2_63", true, ""},
        {"tfdt_starts_near_2_63", true, ""},
    };
    // Peak memory before any seed is opened; the bound at the end is on the growth.
    const long before = PeakKilobytes();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seed);
        std::string error;
        ASSERT_EQ(LocalMovieParser::canPlay(MovieSeed(c.seed), &error), c.playable) << error;
        // For playable seeds the refusal is "", which find always locates, so this check only
        // bites on refusals.
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;

        LocalMovieParser parser(MovieSeed(c.seed));
        std::vector<std::chrono::microseconds> waits;   // the reader thread's, read after Stop
        // Records each wait instead of sleeping.
        parser.setSleeper([&](std::chrono::microseconds wait) { waits.push_back(wait); });
        ASSERT_EQ(parser.Prepare("", 0, "", "", 0, 0), c.playable ? 1 : 0);
        // Prepare refuses with the same reason as canPlay.
        EXPECT_EQ(parser.lastError(), error);
        if (!c.playable) continue;
        ASSERT_EQ(parser.StartStream(), 1);
        int frames = 0;
        FrameCopy copy;
        ASSERT_TRUE(WaitFor(
            [&] {
                while (parser.GetNextFrame(copy)) ++frames;
                return parser.GetStatus() == Statue_STOPPED && parser.GetVideoFrameLeft() == 0;
            },
            20000));
        parser.Stop();
        EXPECT_EQ(frames, 10);   // 0.4 s at 25 fps
        // Even the time stamps near 2^63 never produce a wait longer than kMaxGapMs.
        for (auto wait : waits) EXPECT_LE(wait, std::chrono::milliseconds(LocalMovieParser::kMaxGapMs));
    }
    // The demuxer never saw the counts: 83,886,080 samples would take gigabytes.
    EXPECT_LT(PeakKilobytes() - before, 256L * 1024);
}

TEST_F(Browsers, MovieViewOpensOffTheGuiThreadAndTheLatestChoiceWins) {
    WQMovieView view;
    std::vector<std::string> failures;
    QObject::connect(&view, &WQMovieView::playFailed,
                     [&](const std::string &path, const std::string &) { failures.push_back(path); });
    const std::string good = MovieSeed("whole_clip"), bad = MovieSeed("trun_claims_83886080_samples");

    // Refused: reported, nothing shown.
    view.play(bad);
    EXPECT_TRUE(failures.empty()) << "decided on the GUI thread";
    ASSERT_TRUE(WaitFor([&] { return !failures.empty(); }, 30000));
    EXPECT_EQ(failures, std::vector<std::string>{bad});
    // A refused file leaves no player and an empty path.
    EXPECT_EQ(view.player(), nullptr);
    EXPECT_EQ(view.moviePath(), "");

    // A file chosen while another still opens replaces it.
    failures.clear();
    view.play(bad);
    view.play(good);
    // Right after the calls, nothing is open yet; the good file, chosen last, ends up playing.
    EXPECT_EQ(view.moviePath(), "");
    ASSERT_TRUE(WaitFor([&] { return view.moviePath() == good; }, 30000));
    ASSERT_NE(view.player(), nullptr);
    WQPlayer *playing = view.player();
    view.play(bad);
    ASSERT_TRUE(WaitFor([&] { return !failures.empty(); }, 30000));
    EXPECT_EQ(failures, std::vector<std::string>{bad});
    // A refusal while a movie plays keeps its player and its path.
    EXPECT_EQ(view.player(), playing);
    EXPECT_EQ(view.moviePath(), good);

    // Destroyed while opening: the result goes nowhere.
    auto *opening = new WQMovieView;
    opening->play(good);
    delete opening;
    // Delivers any result already queued for the deleted view.
    QCoreApplication::processEvents();
}

TEST_F(Browsers, SearchRunsOffTheGuiThreadAndTheLatestSearchWins) {
    ConfigParamTool::setStringForKey(WQDefaults::kRecordPath, root + "/Record");
    NewDeviceManager store(root + "/Device.data");
    auto item = std::make_shared<VRQDeviceItem>();
    item->setName(std::string("Yard"));
    item->setAddress(std::string("10.0.0.9"));
    item->setPort(34567);
    item->setNumChannel(4);
    store.addDevice(item);
    const std::string folder = root + "/Record/10.0.0.9_34567";
    // Six days of recordings, 50 a day over four channels (some in channel folders).
    std::set<std::string> expected;
    for (int day = 1; day <= 6; ++day)
        for (int n = 0; n < 50; ++n) {
            char name[64];
            // Channel n%4+1, hour 0, minute n; for example, n = 7 on day 3 gives
            // "04-20130503-000700.mp4". Every fifth file goes into its channel's folder.
            std::snprintf(name, sizeof name, "%02d-201305%02d-%02d%02d00.mp4", n % 4 + 1, day, n / 60, n % 60);
            const std::string rel = (n % 5 == 0 ? std::to_string(n % 4 + 1) + "/" : std::string()) + name;
            Touch(folder + "/" + rel);
            if (day == 3) expected.insert(name);
        }

    RecSearchViewController form(nullptr, &store);
    form.channelPopUpButton()->setCurrentIndex(0);
    form.searchDatePicker()->setDate(QDate(2013, 5, 2));
    // The day-2 search is still running when the day-3 search starts, and only day 3's 50 rows may
    // end in the table.
    form.onSearch();
    EXPECT_TRUE(form.searching());
    form.searchDatePicker()->setDate(QDate(2013, 5, 3));
    SearchAndWait(form);
    QTableWidget *table = form.recResultTableView();
    std::set<std::string> rows;
    for (int r = 0; r < table->rowCount(); ++r) rows.insert(table->item(r, 0)->text().toStdString());
    EXPECT_EQ(table->rowCount(), 50);
    EXPECT_EQ(rows, expected);
    ASSERT_EQ(form.recResultFiles().size(), 50u);
    // The time column is the record's "time" value.
    EXPECT_EQ(table->item(0, 1)->text(), RecSearchViewController::objectValue(form.recResultFiles()[0], "time"));
    // The earlier search's rows never show up later.
    QCoreApplication::processEvents();
    EXPECT_EQ(table->rowCount(), 50);

    // Destroyed while searching: the result goes nowhere.
    auto *leaving = new RecSearchViewController(nullptr, &store);
    leaving->searchDatePicker()->setDate(QDate(2013, 5, 3));
    leaving->onSearch();
    delete leaving;
    // Delivers any result already queued for the deleted form, then restores the record path.
    QCoreApplication::processEvents();
    ConfigParamTool::removeKey(WQDefaults::kRecordPath);
}

TEST_F(Browsers, ThumbnailsAreDecodedOffTheGuiThreadAtTheSizeShownInABoundedCache) {
    const std::string images = root + "/Image";
    FilePathManager::createFolder(images);
    // 1080p snapshots as the application writes them, and one in portrait.
    auto picture = [](int w, int h) {
        QImage image(w, h, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient gradient(0, 0, w, h);
        gradient.setColorAt(0, Qt::darkBlue);
        gradient.setColorAt(1, Qt::yellow);
        painter.fillRect(image.rect(), gradient);
        return image;
    };
    const QImage full = picture(1920, 1080);
    const int kShots = 12;
    for (int i = 0; i < kShots; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/Image-%02d.jpeg", i);
        ASSERT_TRUE(full.save(QString::fromStdString(images + name), "JPEG", 90));
    }
    ASSERT_TRUE(picture(600, 900).save(QString::fromStdString(images + "/Image-p.png"), "PNG"));
    // A JPEG start marker followed by text that no decoder reads as a picture.
    std::ofstream(images + "/Image-x.jpeg") << "\xff\xd8 not a picture";

    // Decoded to fit the size asked for.
    struct Case {
        std::string file;
        int side;
        QSize size;
    } cases[] = {
        {"Image-00.jpeg", 184, QSize(184, 103)},
        {"Image-00.jpeg", 48, QSize(48, 27)},
        {"Image-00.jpeg", 4000, QSize(1920, 1080)},   // never enlarged
        {"Image-p.png", 120, QSize(80, 120)},
        {"Image-x.jpeg", 120, QSize(0, 0)},   // none
        {"missing.jpeg", 120, QSize(0, 0)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LocalImageViewControllerEx::decodeThumbnail(images + "/" + c.file, c.side).size(), c.size)
            << c.file << " at " << c.side;

    ConfigParamTool::setStringForKey(WQDefaults::kImagePath, images);
    LocalImageViewControllerEx view;
    QListWidget *browser = view.imageBrowser();
    ASSERT_EQ(browser->count(), kShots + 2);
    const int side = browser->iconSize().width();
    // The size Qt gives a 1920×1080 picture fitted into the browser's icon square.
    const QSize shown = QSize(1920, 1080).scaled(side, side, Qt::KeepAspectRatio);
    // Asking for the icons decodes nothing on the GUI thread: they come later.
    for (int i = 0; i < browser->count(); ++i) EXPECT_TRUE(browser->item(i)->icon().isNull()) << i;
    // Twelve JPEGs, the PNG and the undecodable file: all wait for decoding.
    EXPECT_EQ(view.thumbnailsPending(), static_cast<size_t>(kShots + 2));
    std::vector<std::string> arrived;
    QObject::connect(&view, &LocalImageViewControllerEx::thumbnailReady,
                     [&](const std::string &path) { arrived.push_back(path); });
    ASSERT_TRUE(WaitFor([&] { return view.thumbnailsPending() == 0; }, 60000));
    // The undecodable file is reported too, so nothing stays pending.
    EXPECT_EQ(arrived.size(), static_cast<size_t>(kShots + 2));
    for (int i = 0; i < kShots; ++i) {
        const QIcon icon = browser->item(i)->icon();
        ASSERT_FALSE(icon.isNull()) << i;
        EXPECT_EQ(icon.availableSizes().value(0), shown) << "decoded at the size shown";
    }
    // Image-x sorts last, after Image-p.
    EXPECT_TRUE(browser->item(kShots + 1)->icon().isNull()) << "not a picture";
    EXPECT_EQ(view.thumbnailsPending(), 0u) << "a file that is no picture is not decoded again";

    // The cache keeps what its limit allows, the most recently used last.
    const size_t one = static_cast<size_t>(shown.width()) * shown.height() * 4;
    view.setThumbnailCacheLimit(3 * one);
    EXPECT_LE(view.thumbnailCacheBytes(), 3 * one);
    // Under a limit of three thumbnails, the first item is no longer cached, so asking for its
    // icon queues it again.
    EXPECT_TRUE(browser->item(0)->icon().isNull()) << "dropped from the cache, decoded again";
    ASSERT_TRUE(WaitFor([&] { return view.thumbnailsPending() == 0; }, 60000));
    EXPECT_FALSE(browser->item(0)->icon().isNull());
    EXPECT_LE(view.thumbnailCacheBytes(), 3 * one);

    // A larger zoom asks for larger thumbnails; the smaller one shows meanwhile.
    view.zoomSlider()->setValue(100);
    const int larger = browser->iconSize().width();
    ASSERT_GT(larger, side);
    // A 64 MiB limit, so the larger thumbnails fit while the old small icon is shown until they
    // arrive.
    view.setThumbnailCacheLimit(64u << 20);
    EXPECT_FALSE(browser->item(0)->icon().isNull());
    ASSERT_TRUE(WaitFor([&] { return view.thumbnailsPending() == 0; }, 60000));
    EXPECT_EQ(browser->item(0)->icon().availableSizes().value(0).width(), larger);
    ConfigParamTool::removeKey(WQDefaults::kImagePath);
}
