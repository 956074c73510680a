// Leaving the program: the window's close while tiles record finishes every
// recording before the process ends; with the disk hung, the window goes
// before any wait and the process ends within the exit's bound.
#include <QMainWindow>
#include <QWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AppExit.h"
#include "AppTestEnv.h"
#include "CifWriterSettings.h"
#include "ConfigParamTool.h"
#include "FakeParser.h"
#include "FilePathManager.h"
#include "H264Clip.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewController.h"
#include "../WQPlayer/RecordingLeftover.h"
#include "MP4FileSystem.h"
#include "MP4Maker.h"
#include "MP4RecordWriter.h"
#include "MP4Recovery.h"
#include "ReadInProcess.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "RecordingTiles.h"
#include "StallingFileSystem.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "ViewRegistry.h"
#include "WQP2PWindowController.h"

namespace {

constexpr const char *kChildVariable = "WQ_LEAVING_CHILD";

int VisibleWindows() {
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets()) n += w->isVisible() ? 1 : 0;
    return n;
}

// The frames ffprobe reads in a file.
std::string FramesIn(const std::string &file) {
    std::string out = wqtest::RunCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                         "stream=nb_read_frames -of default=nw=1:nk=1 '" + file + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

// Four tiles of a device record; the window is closed the way its close
// button closes it. By the time the process would end, every recording is a
// finished file holding every frame, and nothing is left for the next start.
TEST(Leaving, ClosingTheWindowWhileTilesRecordLeavesFinishedFiles) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    apptest::App();
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    ConfigParamTool::setAppName("KeloPro");
    ConfigParamTool::setIntegerForKey(WQDefaults::kDefaultSreemLayout, 4);
    WQP2PWindowController::setLockCheck([] { return false; });
    const std::string recordRoot = livetest::MakeTempDir("wq_leave_rec_");
    FilePathManager::saveVideoFolderPath(recordRoot);
    NewDeviceManager store(livetest::MakeTempDir("wq_leave_store_") + "/Device.data");
    ViewRegistry::shared().registerFactory("LiveViewController", [&store](const WQViewContext &context) {
        auto *live = new LiveViewController(context.parent, &store);
        live->setParserFactory([](int) {
            auto *fake = new wqtest::FakeParser;
            fake->SetStatusAfterStart(1);   // playing
            return fake;
        });
        live->setWatchdogPeriod(3600 * 1000);
        return live;
    });

    std::vector<std::string> steps;
    std::vector<std::string> atEnd;
    int endStatus = -1;
    {
        WQP2PWindowController c;
        c.showWindow();
        auto *live = dynamic_cast<LiveViewController *>(c.liveController());
        ASSERT_NE(live, nullptr);
        const std::string folder = recordRoot + "/127.0.0.1_5000";
        apptest::RecordOnFourTiles(live, clip, folder);
        if (::testing::Test::HasFatalFailure()) return;

        AppExit::setStepHook([&](const char *step) {
            steps.push_back(std::string(step) + (std::string(step) == "wait"
                                                     ? (c.window()->isVisible() ? " shown" : " hidden")
                                                     : ""));
        });
        WQP2PWindowController::setProcessExitHandler([&](int status) {
            endStatus = status;
            atEnd = wqtest::ListFolder(folder);
        });
        c.window()->close();
        AppExit::setStepHook(nullptr);
        WQP2PWindowController::setProcessExitHandler([](int) {});
        WQP2PWindowController::setLockCheck(nullptr);
    }
    ViewRegistry::shared().registerFactory("LiveViewController", [](const WQViewContext &context) {
        return new LiveViewController(context.parent);
    });

    EXPECT_EQ(endStatus, 0);
    EXPECT_EQ(steps, (std::vector<std::string>{"stop tiles", "windows off screen", "wait hidden", "left"}));
    ASSERT_EQ(atEnd.size(), 4u) << ::testing::PrintToString(atEnd);
    const std::regex finished(R"(0[1-4]-\d{8}-\d{6}\.mp4)");
    for (const std::string &name : atEnd) {
        EXPECT_TRUE(std::regex_match(name, finished)) << name;
        EXPECT_EQ(FramesIn(recordRoot + "/127.0.0.1_5000/" + name), "50") << name;
    }
    ConfigParamTool::removeKey(WQDefaults::kRecordPath);
}

// The child of the next test: a shown window, a recording whose disk hangs
// in every write, a start-up recovery that does not stop; then the real way
// out, which ends this process. Each step is printed with the windows
// shown at that moment.
TEST(Leaving, ChildLeavesWithAHungDisk) {
    if (!std::getenv(kChildVariable)) GTEST_SKIP() << "run by HungDiskNeitherKeepsTheWindowNorTheProcess";
    // On a real display (Xvfb) when there is one: its connection is really closed.
    apptest::App(true);
    ConfigParamTool::setAppName("KeloPro");
    QMainWindow window;
    window.resize(400, 300);
    window.show();
    apptest::ProcessEvents();

    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    static wqtest::StallingFileSystem disk;   // held by the writer until the process ends
    MP4SetFileSystem(&disk);
    const MP4RecordWriter::Settings settings = wqtest::CifWriterSettings(livetest::MakeTempDir("wq_leave_hung_"));
    auto *writer = new MP4RecordWriter(settings);   // never deleted: the process ends with it stuck
    disk.stall();
    for (size_t i = 0; i < clip.size(); ++i)
        writer->addFrame(clip[i].bytes.data(), clip[i].bytes.size(), int64_t(i) * 40);
    writer->stop(settings.folder, "0");
    ASSERT_TRUE(disk.waitBlocked(20000));

    AppExit::setRecoveryWait([](std::chrono::steady_clock::time_point deadline) {
        std::this_thread::sleep_until(deadline);   // a recovery held by the same disk
        return false;
    });
    AppExit::setBound(std::chrono::milliseconds(1500));
    AppExit::setStepHook([](const char *step) {
        std::printf("step %s windows=%d\n", step, VisibleWindows());
        std::fflush(stdout);
    });
    WQP2PWindowController::setProcessExitHandler(nullptr);
    AppExit::leave(7);
    ADD_FAILURE() << "leave returned";
}

TEST(Leaving, HungDiskNeitherKeepsTheWindowNorTheProcess) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Bounded from outside too: a child that hangs is killed and fails here.
    const std::string command = std::string("env ") + kChildVariable + "=1 timeout -s KILL 120 '" + self +
                                "' --gtest_filter=Leaving.ChildLeavesWithAHungDisk 2>&1";
    const auto started = std::chrono::steady_clock::now();
    int status = -1;
    const std::string out = wqtest::RunCommand(command, &status);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 7) << out;
    // The window is shown until the tiles stop, and off the screen, with the
    // display closed, before anything is waited for.
    const std::vector<std::string> expected = {"step stop tiles windows=1", "step windows off screen windows=1",
                                               "step display closed windows=0", "step wait windows=0",
                                               "step left windows=0"};
    size_t at = 0;
    for (const std::string &line : expected) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found + line.size();
    }
    // Named by its file: the window that would tell it never shows again.
    EXPECT_TRUE(std::regex_search(
        out, std::regex("recording /[^ ]*wq_leave_hung_[^ ]*/rec-[^ /]*\\.mp4\\.part still being written at exit")))
        << out;
    EXPECT_NE(out.find("finishing the recordings of the last run was cut short"), std::string::npos) << out;
    // The bound is 1.5 s; the margin is for a loaded machine starting a process.
    EXPECT_LT(took, std::chrono::seconds(60)) << out;
}

// A recording let go by its owner whose finish fails while the exit waits
// (the disk is full by then): the exit names its folder on standard error,
// the only place left to tell it, and its ".part" stays for the next start.
TEST(Leaving, ARecordingThatFailsDuringTheExitsWaitIsNamedWithItsFolder) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    apptest::App();
    ConfigParamTool::setAppName("KeloPro");
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    struct FullDisk : MP4FileSystem {
        std::atomic<bool> full{false};
        ssize_t write(int fd, const void *data, size_t n) override {
            if (full) return errno = ENOSPC, -1;
            return MP4FileSystem::write(fd, data, n);
        }
        ssize_t pwrite(int fd, const void *data, size_t n, off_t at) override {
            if (full) return errno = ENOSPC, -1;
            return MP4FileSystem::pwrite(fd, data, n, at);
        }
    } disk;
    MP4SetFileSystem(&disk);
    MP4RecordWriter::TakeUnheardFailures();   // none of another test's
    const std::string folder = livetest::MakeTempDir("wq_leave_full_");
    const MP4RecordWriter::Settings settings = wqtest::CifWriterSettings(folder);
    {
        MP4RecordWriter writer(settings);
        for (size_t i = 0; i < 25; ++i)
            ASSERT_EQ(writer.addFrame(clip[i].bytes.data(), clip[i].bytes.size(), int64_t(i) * 40), 1);
        // Every frame is written before the disk fills: the finish fails.
        ASSERT_TRUE(apptest::WaitFor([&] { return writer.queuedBytes() == 0; }, 20000));
        disk.full = true;
    }   // let go: stopped, its outcome nobody's

    int endStatus = -1;
    AppExit::setBound(std::chrono::milliseconds(20000));
    AppExit::setEndHandler([&](int status) { endStatus = status; });
    testing::internal::CaptureStderr();
    AppExit::leave(0);
    const std::string err = testing::internal::GetCapturedStderr();
    AppExit::setEndHandler(nullptr);
    AppExit::setBound(AppExit::kDefaultBound);
    MP4SetFileSystem(nullptr);
    EXPECT_EQ(endStatus, 0);
    EXPECT_NE(err.find("KeloPro: recording into " + folder + " failed"), std::string::npos) << err;
    EXPECT_EQ(err.find("still being written"), std::string::npos) << err;
    bool part = false;
    for (const std::string &name : wqtest::ListFolder(folder)) {
        EXPECT_NE(name.find(".mp4.part"), std::string::npos) << "no final name: " << name;
        part = part || name.find(".mp4.part") != std::string::npos;
    }
    EXPECT_TRUE(part);
}

// The start-up recovery asked to stop (the program is leaving) at any point
// of its work: before it starts, while it walks a ".part" past its log or
// while the decoder judges the walked frames. What it was working on is
// either left exactly as it was, with its log, or finished whole: never
// half finished. Asked again without the stop, it finishes it.
TEST(Leaving, AStoppedRecoveryLeavesItsFilesAsTheyWereOrFinishesThemWhole) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    // Asks for the stop at the recovery's n-th read (0: before it starts).
    struct StopAtRead : MP4FileSystem {
        std::atomic<long> left{-1};
        ssize_t pread(int fd, void *out, size_t n, off_t at) override {
            if (left.fetch_sub(1) == 1) RequestRecoveryStop();
            return MP4FileSystem::pread(fd, out, n, at);
        }
    };
    constexpr long kNever = 1L << 40;
    struct Case {
        bool withLog;   // without: the whole ".part" is walked and decoded
        long stopAtRead;
        enum { Left, Finished, Either } outcome;
    } cases[] = {
        {true, 0, Case::Left},      {true, 2, Case::Either},    {true, 20, Case::Either},
        {true, kNever, Case::Finished},
        {false, 0, Case::Left},     {false, 1, Case::Left},     {false, 3, Case::Either},
        {false, 10, Case::Either},  {false, 40, Case::Either},  {false, 200, Case::Either},
        {false, kNever, Case::Finished},
    };
    int stoppedAtWork = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.withLog ? "with its log" : "alone") + ", stop at read " +
                     std::to_string(c.stopAtRead));
        const std::string folder = livetest::MakeTempDir("wq_leave_recovery_");
        const std::string reference = livetest::MakeTempDir("wq_leave_reference_");
        const wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, folder, reference, 50);
        if (!c.withLog) {
            ASSERT_EQ(::unlink(l.journal.c_str()), 0);
        }
        const std::vector<std::string> before = wqtest::ListFolder(folder);

        StopAtRead disk;
        if (c.stopAtRead == 0)
            RequestRecoveryStop();
        else
            disk.left = c.stopAtRead;
        MP4SetFileSystem(&disk);
        const std::vector<std::string> recovered = RecoverRecordings(folder);
        MP4SetFileSystem(nullptr);
        const bool stopped = RecoveryStopRequested();
        ClearRecoveryStop();

        if (recovered.empty()) {
            EXPECT_NE(c.outcome, Case::Finished);
            EXPECT_TRUE(stopped);
            EXPECT_EQ(wqtest::ListFolder(folder), before);
            EXPECT_EQ(wqtest::ReadFileBytes(l.part), l.media) << "the .part as it was";
            if (c.withLog) {
                EXPECT_EQ(wqtest::ReadFileBytes(l.journal), l.journalBytes) << "its log as it was";
            }
            // The next start finishes it.
            ASSERT_EQ(RecoverRecordings(folder).size(), 1u);
        } else {
            EXPECT_NE(c.outcome, Case::Left);
            ASSERT_EQ(recovered.size(), 1u);
            EXPECT_EQ(wqtest::ListFolder(folder).size(), 1u) << "nothing else left";
        }
        const std::vector<std::string> names = wqtest::ListFolder(folder);
        ASSERT_EQ(names.size(), 1u);
        // Alone, the last frame has no frame after it to show it whole.
        // Decoded here; ffprobe counts the last case's frames too.
        const int whole = c.withLog ? 50 : 49;
        const wqtest::ReadBack read = wqtest::ReadRecording(folder + "/" + names[0], true);
        EXPECT_EQ(read.decodeErrors, 0);
        EXPECT_EQ(read.pictures, whole) << "every whole frame";
        if (&c == &cases[std::size(cases) - 1]) {
            EXPECT_EQ(FramesIn(folder + "/" + names[0]), std::to_string(whole)) << "every whole frame";
        }
        if (recovered.empty() && c.stopAtRead > 0) ++stoppedAtWork;
    }
    EXPECT_GT(stoppedAtWork, 0) << "a stop asked for once the recovery was at work";
}
