// Ended from outside: SIGTERM, SIGHUP and SIGINT, and a display that goes
// away (Qt then calls exit()), leave through the program's one way out on
// its own thread: the steps in order, within the exit's bound, what is left
// for the next start named by folder on standard error.
#include <QMainWindow>
#include <gtest/gtest.h>

#include <regex>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AppExit.h"
#include "AppTestEnv.h"
#include "CifWriterSettings.h"
#include "ConfigParamTool.h"
#include "ExitSignals.h"
#include "FakeParser.h"
#include "FilePathManager.h"
#include "H264Clip.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewController.h"
#include "MP4FileSystem.h"
#include "MP4RecordWriter.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "RecordingTiles.h"
#include "StallingFileSystem.h"
#include "TestEnv.h"
#include "TestFiles.h"
#include "ViewRegistry.h"
#include "WQP2PWindowController.h"

extern char **environ;

namespace {

constexpr const char *kChildVariable = "WQ_EXIT_SIGNALS_CHILD";
constexpr const char *kFolderVariable = "WQ_EXIT_SIGNALS_FOLDER";

// A process started with its standard output and error on one pipe.
struct Child {
    pid_t pid = -1;
    int out = -1;   // read end
};

// Starts `argv` with `env`; its output goes to the pipe, or to /dev/null
// when `quiet`; `fd3` (or -1) becomes its descriptor 3.
Child Spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env, bool quiet, int fd3 = -1) {
    Child c;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return c;
    std::vector<char *> args, envs;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env) envs.push_back(const_cast<char *>(e.c_str()));
    envs.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    c.pid = ::fork();
    if (c.pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        const int to = quiet ? null : pipeFds[1];
        ::dup2(to, 1);
        ::dup2(to, 2);
        if (fd3 >= 0) ::dup2(fd3, 3);
        ::execve(args[0], args.data(), envs.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (null >= 0) ::close(null);
    c.out = pipeFds[0];
    return c;
}

// Reads from `fd` into `out` until `marker` is in it (empty marker: until
// its end), at most `ms`. True when found (or the end came).
bool ReadUntil(int fd, std::string &out, const std::string &marker, int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (!marker.empty() && out.find(marker) != std::string::npos) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return marker.empty();
        out.append(buf, size_t(n));
    }
}

// The environment of this process without any display, plus `extra`.
std::vector<std::string> ChildEnvironment(const std::vector<std::string> &extra) {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
            v.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::string Self() {
    char self[4096] = {};
    return ::readlink("/proc/self/exe", self, sizeof self - 1) > 0 ? std::string(self) : std::string();
}

bool HasXvfb() { return ::access("/usr/bin/Xvfb", X_OK) == 0; }

}  // namespace

// Each signal that ends a session reaches the way out on the application's
// thread, with 128 + its number. A second signal while leaving is taken by
// that leave: the next leave is the next signal's own.
TEST(ExitSignals, EachEndSignalLeavesThroughTheWayOutOnce) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    apptest::App();
    ConfigParamTool::setAppName("KeloPro");
    ASSERT_TRUE(ExitSignals::installSignalHandlers());
    AppExit::setBound(std::chrono::milliseconds(200));
    const std::thread::id appThread = std::this_thread::get_id();
    std::vector<std::string> steps;
    std::vector<int> statuses;
    bool offThread = false;
    bool raiseWhileLeaving = false;
    AppExit::setStepHook([&](const char *step) {
        offThread = offThread || std::this_thread::get_id() != appThread;
        steps.push_back(step);
        if (raiseWhileLeaving && std::string(step) == "wait") ::raise(SIGTERM);
    });
    AppExit::setEndHandler([&](int status) { statuses.push_back(status); });

    struct Case {
        int signo;
        bool secondWhileLeaving;
    } cases[] = {{SIGTERM, true}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, false}};
    std::vector<int> expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("signal ") + strsignal(c.signo));
        steps.clear();
        raiseWhileLeaving = c.secondWhileLeaving;
        const size_t before = statuses.size();
        ASSERT_EQ(::raise(c.signo), 0);
        ASSERT_TRUE(apptest::WaitFor([&] { return statuses.size() > before; }, 20000)) << "no leave";
        expected.push_back(128 + c.signo);
        EXPECT_EQ(steps, (std::vector<std::string>{"stop tiles", "windows off screen", "wait", "left"}));
    }
    // One leave per case, each with its own signal's status: a signal that
    // came while leaving caused no leave of its own.
    EXPECT_EQ(statuses, expected);
    EXPECT_FALSE(offThread) << "left on another thread than the application's";
    AppExit::setStepHook(nullptr);
    AppExit::setEndHandler(nullptr);
    AppExit::setBound(AppExit::kDefaultBound);
}

// The child of the next test: a shown window on its own display, a
// recording whose disk hangs in every write, the exit's bound of 1.5 s;
// then either the display goes away (the parent kills its X server) or
// exit() is called.
TEST(ExitSignals, ChildEndedFromOutside) {
    const char *mode = std::getenv(kChildVariable);
    if (!mode) GTEST_SKIP() << "run by ALostDisplayOrExitLeavesThroughTheWayOut";
    QApplication *app = apptest::App(true);
    ConfigParamTool::setAppName("KeloPro");
    QMainWindow window;
    window.resize(320, 240);
    window.show();
    apptest::ProcessEvents();

    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    static wqtest::StallingFileSystem disk;   // held by the writer until the process ends
    MP4SetFileSystem(&disk);
    const MP4RecordWriter::Settings settings = wqtest::CifWriterSettings(std::getenv(kFolderVariable));
    auto *writer = new MP4RecordWriter(settings);   // never deleted: the process ends with it stuck
    for (size_t i = 0; i < 10; ++i) writer->addFrame(clip[i].bytes.data(), clip[i].bytes.size(), int64_t(i) * 40);
    disk.stall();
    for (size_t i = 10; i < 20; ++i) writer->addFrame(clip[i].bytes.data(), clip[i].bytes.size(), int64_t(i) * 40);
    ASSERT_TRUE(disk.waitBlocked(20000));

    AppExit::setBound(std::chrono::milliseconds(1500));
    AppExit::setStepHook([](const char *step) {
        std::printf("step %s\n", step);
        std::fflush(stdout);
    });
    WQP2PWindowController::setProcessExitHandler(nullptr);   // the process really ends
    ExitSignals::leaveOnExit();
    std::printf("ready\n");
    std::fflush(stdout);
    if (std::string(mode) == "exit") std::exit(1);
    app->exec();
    ADD_FAILURE() << "the event loop ended";
}

TEST(ExitSignals, ALostDisplayOrExitLeavesThroughTheWayOut) {
    if (std::getenv(kChildVariable)) GTEST_SKIP();
    for (const std::string mode : {"display", "exit"}) {
        SCOPED_TRACE(mode);
        if (mode == "display" && !HasXvfb()) {
            std::printf("no Xvfb here: the lost display is not tried\n");
            continue;
        }
        wqtest::TempDir folder;
        Child server;
        std::string display;
        if (mode == "display") {
            // An X server of the child's own, that tells its number when ready.
            int numberPipe[2];
            ASSERT_EQ(::pipe2(numberPipe, O_CLOEXEC), 0);
            server = Spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                           ChildEnvironment({}), true, numberPipe[1]);
            ::close(numberPipe[1]);
            ASSERT_GT(server.pid, 0);
            ASSERT_TRUE(ReadUntil(numberPipe[0], display, "\n", 30000)) << "Xvfb did not start";
            ::close(numberPipe[0]);
            display = ":" + display.substr(0, display.find('\n'));
        }
        std::vector<std::string> extra = {std::string(kChildVariable) + "=" + mode,
                                          std::string(kFolderVariable) + "=" + folder.path};
        if (!display.empty()) extra.push_back("DISPLAY=" + display);
        Child child =
            Spawn({Self(), "--gtest_filter=ExitSignals.ChildEndedFromOutside"}, ChildEnvironment(extra), false);
        ASSERT_GT(child.pid, 0);
        std::string out;
        const bool ready = ReadUntil(child.out, out, "ready\n", 60000);
        if (server.pid > 0) {
            ::kill(server.pid, SIGTERM);
            ::waitpid(server.pid, nullptr, 0);
        }
        // Bounded from here too: a child that does not end is killed and fails.
        const bool ended = ready && ReadUntil(child.out, out, "", 60000);
        if (!ended) ::kill(child.pid, SIGKILL);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        ::close(child.out);
        ASSERT_TRUE(ready) << out;
        ASSERT_TRUE(ended) << out;
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        size_t at = 0;
        for (const std::string line : {"step stop tiles", "step windows off screen", "step display closed",
                                       "step wait", "step left"}) {
            const size_t found = out.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << out;
            at = found + line.size();
        }
        // The recording the hung disk holds is named by its file, and left
        // as its ".part" for the next start.
        EXPECT_NE(out.find("recording " + folder.path + "/rec-"), std::string::npos) << out;
        EXPECT_NE(out.find(".mp4.part still being written at exit"), std::string::npos) << out;
        bool part = false, finished = false;
        for (const std::string &name : wqtest::ListFolder(folder.path)) {
            part = part || name.find(".mp4.part") != std::string::npos;
            finished = finished || (name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0);
        }
        EXPECT_TRUE(part);
        EXPECT_FALSE(finished);
    }
}

// The child of the next test: four tiles of a device record into the
// folder given; then SIGTERM comes, as at a logout, and the event loop runs.
TEST(ExitSignals, ChildRecordsFourTilesUntilSigterm) {
    const char *recordRoot = std::getenv("WQ_EXIT_SIGNALS_RECORDING");
    if (!recordRoot) GTEST_SKIP() << "run by SigtermWhileFourTilesRecordFinishesEveryFile";
    QApplication *app = apptest::App();
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    ConfigParamTool::setAppName("KeloPro");
    ConfigParamTool::setIntegerForKey(WQDefaults::kDefaultSreemLayout, 4);
    WQP2PWindowController::setLockCheck([] { return false; });
    FilePathManager::saveVideoFolderPath(recordRoot);
    static NewDeviceManager *store = new NewDeviceManager(livetest::MakeTempDir("wq_exit_store_") + "/Device.data");
    ViewRegistry::shared().registerFactory("LiveViewController", [](const WQViewContext &context) {
        auto *live = new LiveViewController(context.parent, store);
        live->setParserFactory([](int) {
            auto *fake = new wqtest::FakeParser;
            fake->SetStatusAfterStart(1);   // playing
            return fake;
        });
        live->setWatchdogPeriod(3600 * 1000);
        return live;
    });
    auto *c = new WQP2PWindowController;   // the process ends with it shown
    c->showWindow();
    auto *live = dynamic_cast<LiveViewController *>(c->liveController());
    ASSERT_NE(live, nullptr);
    const std::string folder = std::string(recordRoot) + "/127.0.0.1_5000";
    apptest::RecordOnFourTiles(live, clip, folder);
    if (::testing::Test::HasFatalFailure()) return;
    WQP2PWindowController::setProcessExitHandler(nullptr);   // the process really ends
    static const auto sent = std::chrono::steady_clock::now();
    AppExit::setStepHook([](const char *step) {
        // How long since the signal: for the reader, not a verdict.
        std::printf("step %s at %lld ms\n", step,
                    (long long)std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - sent).count());
        std::fflush(stdout);
    });
    ASSERT_TRUE(ExitSignals::installSignalHandlers());
    (void)sent;
    ::kill(::getpid(), SIGTERM);
    app->exec();
    ADD_FAILURE() << "the event loop ended";
}

// SIGTERM while four tiles record: the process leaves through the way out
// with 128 + 15, and every recording is a finished file with every frame.
TEST(ExitSignals, SigtermWhileFourTilesRecordFinishesEveryFile) {
    if (std::getenv(kChildVariable) || std::getenv("WQ_EXIT_SIGNALS_RECORDING")) GTEST_SKIP();
    wqtest::TempDir root;
    // Bounded from outside: a child that hangs is killed and fails here.
    const std::string command = "env WQ_EXIT_SIGNALS_RECORDING='" + root.path + "' timeout -s KILL 120 '" + Self() +
                                "' --gtest_filter=ExitSignals.ChildRecordsFourTilesUntilSigterm 2>&1";
    int status = -1;
    const std::string out = wqtest::RunCommand(command, &status);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM) << out;
    EXPECT_NE(out.find("step stop tiles"), std::string::npos) << out;
    const std::string folder = root.path + "/127.0.0.1_5000";
    const std::vector<std::string> names = wqtest::ListFolder(folder);
    ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names) << out;
    const std::regex finished(R"(0[1-4]-\d{8}-\d{6}\.mp4)");
    for (const std::string &name : names) {
        EXPECT_TRUE(std::regex_match(name, finished)) << name;
        const std::string frames = wqtest::RunCommand(
            "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
            "-of default=nw=1:nk=1 '" + folder + "/" + name + "'");
        EXPECT_EQ(frames.substr(0, frames.find('\n')), "50") << name;
    }
}
