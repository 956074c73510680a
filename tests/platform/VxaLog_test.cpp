// The platform log in a temporary folder with its standard output captured,
// on an injected clock.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestFiles.h"
#include "VxaLog.h"
#include "VxaSocket.h"

namespace {

const std::string kInfo = "[\xCC\xE1\xCA\xBE]";  // GBK "[提示]"
const std::string kFile = "[\xC8\xD5\xD6\xBE]";  // GBK "[日志]"

// Read by FakeClock from whichever thread is logging, including the eight writers in the
// concurrency test, so it is atomic. Tests move it forward to cross midnight.
std::atomic<time_t> g_now{0};
time_t FakeClock() { return g_now.load(); }

// Binary mode keeps the GBK tag bytes and "\n" endings exact. A file that cannot be opened yields
// "<missing>" instead of "", so a test can tell an absent rotated file from an empty one.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts '\n' bytes only, so a last line without a newline is not counted; each log line ends in
// one.
int CountLines(const std::string &text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

class VxaLogTest : public ::testing::Test {
protected:
    // The clock is injected and the day state reset before the folder is set. That way each test's
    // first write stamps 08:30:00 and opens Log20121005.txt in its own folder. Print on, info off
    // the file and no queue are the baseline each test changes from.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        g_now = VXA_F_SYS_TIME_FromParts(2012, 10, 5, 8, 30, 0);
        VXA_F_LOG_Test_SetClock(FakeClock);
        VXA_F_LOG_Test_SetLineLimit(0);
        VXA_F_LOG_Test_ResetDay();
        VXA_F_LOG_SetLogDir(dir.path.c_str());
        VXA_F_LOG_SetPrintEnable(1);
        VXA_F_LOG_SetInfoToFile(0);
        VXA_F_LOG_SetMsgQueue(nullptr);
    }
    // Clearing the queue and stopping the server here keeps a failed test from leaving the log
    // pointing at a freed queue or a listening port. The clock goes back to the real one for later
    // suites.
    void TearDown() override {
        VXA_F_LOG_SetMsgQueue(nullptr);
        VXA_F_LOG_StopLogServer();
        VXA_F_LOG_Test_SetClock(nullptr);
        VXA_F_LOG_Test_SetLineLimit(0);
    }
    // The date is passed as YYYYMMDD, e.g. "20121005" gives <dir>/Log20121005.txt.
    std::string File(const std::string &date) { return dir.path + "/Log" + date + ".txt"; }
    wqtest::TempDir dir;
};

// A line is HH:MM:SS, four spaces, the tag, two spaces and the text. Errors carry the file tag on
// the console too.
TEST_F(VxaLogTest, ConsoleAndFileLinesAreTheExactGbkBytes) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(VXA_F_LOG_WriteInfo("hello"), 1);  // no queue attached: 1
    VXA_F_LOG_WriteError("it failed", 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "08:30:00    " + kInfo + "  hello\n08:30:00    " + kFile + "  it failed\n");
    // Info lines stay off the file by default.
    EXPECT_EQ(ReadFile(File("20121005")), "08:30:00    " + kFile + "  it failed\n");
}

// With info sent to the file, the console line keeps the info tag while the file line gets the
// file tag, and stdout shows the line once, not twice.
TEST_F(VxaLogTest, InfoToFilePrintsEachInfoLineOnce) {
    VXA_F_LOG_SetInfoToFile(1);
    testing::internal::CaptureStdout();
    VXA_F_LOG_WriteInfo("once");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "08:30:00    " + kInfo + "  once\n");
    EXPECT_EQ(ReadFile(File("20121005")), "08:30:00    " + kFile + "  once\n");

    // Printing off silences the console only: the error still lands in the file, giving the 2
    // lines counted below.
    VXA_F_LOG_SetPrintEnable(0);
    testing::internal::CaptureStdout();
    VXA_F_LOG_WriteError("quiet", 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(CountLines(ReadFile(File("20121005"))), 2);
}

// Limit 2 with two writes on each side of midnight: here the day change, not the count, is what
// opens the new file.
TEST_F(VxaLogTest, MidnightStartsTheNextDaysFileAndItsCount) {
    VXA_F_LOG_SetPrintEnable(0);
    VXA_F_LOG_Test_SetLineLimit(2);
    g_now = VXA_F_SYS_TIME_FromParts(2012, 10, 5, 23, 59, 59);
    VXA_F_LOG_WriteError("late 1", 2);
    VXA_F_LOG_WriteError("late 2", 2);
    g_now = VXA_F_SYS_TIME_FromParts(2012, 10, 6, 0, 0, 1);
    VXA_F_LOG_WriteError("early 1", 2);
    VXA_F_LOG_WriteError("early 2", 2);
    EXPECT_EQ(ReadFile(File("20121005")), "23:59:59    " + kFile + "  late 1\n23:59:59    " + kFile + "  late 2\n");
    // The new day counted from 1: two lines fit under the limit of 2.
    EXPECT_EQ(ReadFile(File("20121006")),
              "00:00:01    " + kFile + "  early 1\n00:00:01    " + kFile + "  early 2\n");
    EXPECT_EQ(ReadFile(File("20121006") + ".1"), "<missing>");
}

TEST_F(VxaLogTest, TheLineAfterTheLimitMovesTheFullFileAsideOnce) {
    VXA_F_LOG_SetPrintEnable(0);
    VXA_F_LOG_Test_SetLineLimit(3);
    for (int i = 1; i <= 4; ++i) VXA_F_LOG_WriteError(("line " + std::to_string(i)).c_str(), 2);
    std::string current = ReadFile(File("20121005"));
    std::string aside = ReadFile(File("20121005") + ".1");
    EXPECT_EQ(current, "08:30:00    " + kFile + "  line 4\n");
    EXPECT_EQ(CountLines(aside), 3);
    EXPECT_NE(aside.find("line 1"), std::string::npos);
    EXPECT_NE(aside.find("line 3"), std::string::npos);
}

// The 600-character message cycles a..z so any cut is visible. The queued text is the 21-character
// "2012-10-05 08:30:00  " prefix plus the first 489 characters.
TEST_F(VxaLogTest, RecordCutsTheMessageTo489CharactersConsoleKeepsItWhole) {
    VXA_H_QUEUE q = nullptr;
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_InitQueue(&q), 1);
    VXA_F_LOG_SetMsgQueue(q);
    std::string msg;
    for (int i = 0; i < 600; ++i) msg += static_cast<char>('a' + i % 26);
    testing::internal::CaptureStdout();
    EXPECT_EQ(VXA_F_LOG_WriteInfo(msg.c_str()), 1);
    VXA_F_LOG_WriteError("second", 2);
    std::string out = testing::internal::GetCapturedStdout();
    // The console copy is not cut: all 600 characters appear, followed by a newline.
    EXPECT_NE(out.find(msg + "\n"), std::string::npos);

    VXA_S_LOG_MSG rec;
    int len = sizeof rec;
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_PopDataToBuf(q, &rec, &len, 0), 1);
    // The pop reports 536 bytes written into a buffer of sizeof rec.
    ASSERT_EQ(len, 536);
    EXPECT_STREQ(rec.szTime, "2012-10-05 08:30:00");
    // Info records carry level 3; errors carry the level passed in, here 2.
    EXPECT_EQ(rec.iLevel, 3);
    EXPECT_EQ(std::string(rec.szText), "2012-10-05 08:30:00  " + msg.substr(0, 489));
    len = sizeof rec;
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_PopDataToBuf(q, &rec, &len, 0), 1);
    EXPECT_EQ(rec.iLevel, 2);
    EXPECT_STREQ(rec.szText, "2012-10-05 08:30:00  second");

    // Once replaced, the old queue gets nothing more.
    EXPECT_EQ(VXA_F_LOG_DetachMsgQueue(nullptr), 0);
    EXPECT_EQ(VXA_F_LOG_DetachMsgQueue(q), 1);
    VXA_F_LOG_WriteInfo("after");
    EXPECT_EQ(VXA_F_TOOLS_QUEUE_GetDataNum(q), 0);
    VXA_F_TOOLS_QUEUE_UninitQueue(&q);
}

// Printing is off so eight writers do not flood stdout. Odd-numbered writers also log errors, so
// both write paths race with the attach and detach below.
TEST_F(VxaLogTest, ThreadsLogWhileQueuesAreAttachedDetachedAndDestroyed) {
    VXA_F_LOG_SetPrintEnable(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            while (!stop) {
                VXA_F_LOG_WriteInfo("writer");
                if (t % 2) VXA_F_LOG_WriteError("writer error", 2);
            }
        });
    // Each round attaches a fresh queue, yields so writers can push into it, then detaches and
    // frees it. 300 rounds give the race many chances.
    for (int round = 0; round < 300; ++round) {
        VXA_H_QUEUE q = nullptr;
        ASSERT_EQ(VXA_F_TOOLS_QUEUE_InitQueue(&q), 1);
        VXA_F_LOG_SetMsgQueue(q);
        std::this_thread::yield();
        VXA_F_LOG_DetachMsgQueue(q);
        // Nothing can be pushing into q now (ASan sees any push after this).
        VXA_F_TOOLS_QUEUE_UninitQueue(&q);
    }
    // Writers loop until stop, so they must be stopped and joined before TearDown touches the log.
    stop = true;
    for (auto &w : writers) w.join();
}

// Binding port 0 lets the system pick a port. It is read back and the socket closed so the log
// server can bind it.
uint16_t FreePort() {
    int s = VXA_F_SYS_SOCKET_Create(0);
    VXA_F_SYS_SOCKET_Bind(s, "127.0.0.1", 0);
    char ip[16];
    uint16_t port = 0;
    VXA_F_SYS_SOCKET_GetSocketLocalAddr(s, ip, &port);
    VXA_F_SYS_SOCKET_Close(s);
    return port;
}

int ConnectReader(uint16_t port) {
    int s = VXA_F_SYS_SOCKET_Create(0);
    EXPECT_EQ(VXA_F_SYS_SOCKET_SetBlockMode(s, 0), 1);
    EXPECT_EQ(VXA_F_SYS_SOCKET_Connect(s, "127.0.0.1", port, 5000), 1);
    return s;
}

// Tries cond up to 10000 times with a one-unit sleep between tries. Returns true as soon as cond
// holds, false if it never does.
bool WaitFor(const std::function<bool()> &cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) return true;
        VXA_F_SYS_SOCKET_Sleep(1);
    }
    return false;
}

TEST_F(VxaLogTest, ServerClosesThe101stReaderAndEveryOutputGetsAWorkersLine) {
    uint16_t port = FreePort();
    ASSERT_EQ(VXA_F_LOG_StartLogServer(port), 1);
    std::vector<int> readers;
    // In groups of five, the listen backlog, so no connect waits for a SYN
    // to be sent again.
    for (int i = 0; i < 100; ++i) {
        readers.push_back(ConnectReader(port));
        // After each fifth connect, waits until the server's count equals the readers so far (5,
        // 10, … 100), so all 100 are accepted before the 101st arrives.
        if (readers.size() % 5 == 0) {
            int want = static_cast<int>(readers.size());
            ASSERT_TRUE(WaitFor([want] { return VXA_F_LOG_Test_ReaderCount() == want; }));
        }
    }

    // poll reporting readable and recv returning 0 mean the server closed this connection in an
    // orderly way.
    int extra = ConnectReader(port);
    pollfd p{extra, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char c;
    EXPECT_EQ(recv(extra, &c, 1, 0), 0) << "the 101st reader is closed at once";
    close(extra);

    VXA_H_QUEUE q = nullptr;
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_InitQueue(&q), 1);
    VXA_F_LOG_SetMsgQueue(q);
    testing::internal::CaptureStdout();
    // Logged from another thread, the single line has to reach the console, the day's file, the
    // queue and every reader.
    std::thread worker([] { VXA_F_LOG_WriteError("from a worker", 2); });
    worker.join();
    std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "08:30:00    " + kFile + "  from a worker";
    EXPECT_EQ(out, line + "\n");
    EXPECT_EQ(ReadFile(File("20121005")), line + "\n");
    VXA_S_LOG_MSG rec;
    int len = sizeof rec;
    ASSERT_EQ(VXA_F_TOOLS_QUEUE_PopDataToBuf(q, &rec, &len, 0), 1);
    EXPECT_STREQ(rec.szText, "2012-10-05 08:30:00  from a worker");

    // The oldest and the newest reader; each must get the line ended by "\r\n" rather than "\n".
    for (int r : {readers.front(), readers.back()}) {
        std::string got;
        // A read may return part of the line, so bytes are gathered until the line plus its two
        // end bytes have arrived.
        while (got.size() < line.size() + 2) {
            pollfd rp{r, POLLIN, 0};
            ASSERT_EQ(poll(&rp, 1, 10000), 1);
            char buf[256];
            ssize_t n = recv(r, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, line + "\r\n");
    }
    // The server stops before the readers close, and the queue is detached before it is freed.
    VXA_F_LOG_StopLogServer();
    for (int r : readers) close(r);
    VXA_F_LOG_SetMsgQueue(nullptr);
    VXA_F_TOOLS_QUEUE_UninitQueue(&q);
}

}  // namespace
