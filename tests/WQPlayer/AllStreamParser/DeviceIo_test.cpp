// The shared plumbing of the device families: cancels scoped to one
// operation, exact reads, the connect Stop gives up, the receive loop with
// its no-data rule, and sends that never wait for a device that does not read.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceIo.h"
#include "NetUtils.h"
#include "PtzWorker.h"
#include "StalledPeers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void CloseB() {
        close(b);
        b = -1;
    }
};

// Long waits, so that only the behaviour under test can end a call early.
struct LongTimeouts {
    LongTimeouts() {
        SetConnectTimeoutMs(60000);
        SetRecvTimeoutMs(60000);
    }
    ~LongTimeouts() {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
    }
};

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(DeviceIoCancel, BelongsToTheOperationsBegunBeforeTheStop) {
    StopSignal stop;
    const Cancel before(stop);
    EXPECT_FALSE(before.Requested());
    stop.CancelAll();
    EXPECT_TRUE(before.Requested());
    // Nothing sticks: an operation begun after the stop runs.
    const Cancel after(stop);
    EXPECT_FALSE(after.Requested());
    std::atomic<bool> flag{false};
    const Cancel both = after.Also(flag);
    EXPECT_FALSE(both.Requested());
    flag = true;
    EXPECT_TRUE(both.Requested());
    flag = false;
    EXPECT_FALSE(both.Requested());
    StopSignal other;
    const Cancel two = Cancel(stop).Also(other);
    other.CancelAll();
    EXPECT_TRUE(two.Requested());
    EXPECT_FALSE(Cancel().Requested());
}

TEST(DeviceIoRead, ExactReadEndsAsThePeerDoes) {
    struct Case {
        const char *name;
        std::string sent;     // what the peer sends (in pieces of 3 bytes)
        bool closeAfter;      // then closes
        bool cancelMidway;
        ReadEnd expected;
        size_t got;
    };
    const Case cases[] = {
        {"whole in pieces", "0123456789", false, false, ReadEnd::kDone, 10},
        {"more than asked stays unread", "0123456789AB", false, false, ReadEnd::kDone, 10},
        {"closed short", "0123", true, false, ReadEnd::kClosed, 4},
        {"closed before a byte", "", true, false, ReadEnd::kClosed, 0},
        {"silent short", "012", false, false, ReadEnd::kSilent, 3},
        {"cancelled while silent", "01", false, true, ReadEnd::kCancelled, 2},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        StopSignal stop;
        const Cancel cancel(stop);
        std::thread peer([&] {
            for (size_t at = 0; at < c.sent.size(); at += 3)
                ASSERT_GT(send(pair.b, c.sent.data() + at, std::min<size_t>(3, c.sent.size() - at), 0), 0);
            if (c.closeAfter) shutdown(pair.b, SHUT_WR);
        });
        peer.join();
        std::thread canceller;
        // Cancelled once the read has taken what was sent and waits for more
        // (on a busy machine a cancel at once could come before it read a byte).
        if (c.cancelMidway)
            canceller = std::thread([&] {
                int unread = 1;
                for (int i = 0; i < 30000 && unread > 0; ++i)
                    if (ioctl(pair.a, FIONREAD, &unread) != 0 || unread > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                stop.CancelAll();
            });
        char buffer[10] = {0};
        size_t got = 99;
        // The silent cases wait out 300 ms; the cancelled one would wait a minute.
        const int silence = c.cancelMidway ? 60000 : 300;
        const auto begun = Clock::now();
        EXPECT_EQ(ReadExact(pair.a, buffer, sizeof buffer, cancel, silence, 0, &got), c.expected) << c.name;
        if (canceller.joinable()) canceller.join();
        EXPECT_LT(MsSince(begun), 30000) << c.name;
        EXPECT_EQ(got, c.got) << c.name;
        EXPECT_EQ(std::string(buffer, got), c.sent.substr(0, got)) << c.name;
    }
    char b[4];
    size_t got = 0;
    EXPECT_EQ(ReadExact(-1, b, sizeof b, Cancel(), 100, 0, &got), ReadEnd::kError);
}

TEST(DeviceIoRead, OverallTimeBoundsAPeerThatTricklesBytes) {
    SocketPair pair;
    std::atomic<bool> done{false};
    // One byte every 50 ms never trips a silence of 1 s, but the whole read
    // has 300 ms.
    std::thread peer([&] {
        for (int i = 0; i < 400 && !done; ++i) {
            send(pair.b, "x", 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    char buffer[1000];
    size_t got = 0;
    EXPECT_EQ(ReadExact(pair.a, buffer, sizeof buffer, Cancel(), 1000, 300, &got), ReadEnd::kSilent);
    EXPECT_LT(got, sizeof buffer);
    EXPECT_FALSE(ReadAll(pair.a, buffer, sizeof buffer, Cancel(), 200));
    done = true;
    peer.join();
}

TEST(DeviceIoConnect, StopGivesUpAConnectToAListenerThatNoLongerAccepts) {
    wqtest::StalledListener stalled;
    if (!stalled.Stalled()) GTEST_SKIP() << "this kernel accepted every connection";
    LongTimeouts longWaits;
    StopSignal stop;
    const Cancel cancel(stop);
    int fd = 0;
    const auto begun = Clock::now();
    std::thread connecting([&] { fd = ConnectDevice("127.0.0.1", stalled.Port(), cancel); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // let it begin waiting (not a proof)
    stop.CancelAll();
    connecting.join();
    EXPECT_EQ(fd, -1);
    EXPECT_LT(MsSince(begun), 30000) << "the connect waited for its time-out instead of the cancel";
    // The next operation connects (to a listener that takes it).
    wqtest::SilentListener open;
    fd = ConnectDevice("127.0.0.1", open.Port(), Cancel(stop));
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST(DeviceIoSend, AHeartbeatNeverWaitsForADeviceThatDoesNotRead) {
    SocketPair pair;
    LongTimeouts longWaits;
    // Fills the connection until nothing more goes.
    std::vector<char> block(65536, 'x');
    size_t filled = 0;
    for (int i = 0; i < 4096; ++i) {
        const ssize_t n = send(pair.a, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        filled += size_t(n);
    }
    const auto begun = Clock::now();
    EXPECT_FALSE(SendIfRoom(pair.a, "HEARTBEAT", 9));
    EXPECT_LT(MsSince(begun), 30000);
    // A reader that takes everything leaves room again.
    std::thread reader([&] {
        char sink[65536];
        size_t total = 0;
        const size_t expected = filled + 9;
        while (total < expected) {
            ssize_t n = recv(pair.b, sink, sizeof sink, 0);
            if (n <= 0) break;
            total += size_t(n);
        }
        EXPECT_EQ(total, expected);
    });
    bool sent = false;
    for (int i = 0; i < 2000 && !sent; ++i) {
        sent = SendIfRoom(pair.a, "HEARTBEAT", 9);
        if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(sent);
    reader.join();
    EXPECT_FALSE(SendIfRoom(-1, "x", 1));
}

// What one run of the receive loop saw.
struct LoopRun {
    ReceiveEnd end = ReceiveEnd::kQuit;
    std::string data;
    int limits = 0;
    int passes = 0;   // calls of the pause hook: one per quiet poll
};

TEST(DeviceIoReceiveLoop, NoDataRuleOfEachFamily) {
    struct Case {
        const char *name;
        bool endOnClose, endAtLimit, peerCloses, paused;
        ReceiveEnd expected;
    };
    const Case cases[] = {
        {"a close ends at once", true, true, true, false, ReceiveEnd::kClosed},
        {"a close reads as silence", false, true, true, false, ReceiveEnd::kNoData},
        {"silence ends at the limit", false, true, false, false, ReceiveEnd::kNoData},
        {"silence is told once and polling goes on", false, false, false, false, ReceiveEnd::kQuit},
        {"a closed playback is told once and polling goes on", false, false, true, false, ReceiveEnd::kQuit},
        {"a pause is not silence", false, true, false, true, ReceiveEnd::kQuit},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        ASSERT_EQ(send(pair.b, "abc", 3, 0), 3);
        if (c.peerCloses) pair.CloseB();
        NoDataRule rule;
        rule.pollMs = 5;
        rule.limitMs = 60;
        rule.endOnClose = c.endOnClose;
        rule.endAtLimit = c.endAtLimit;
        std::atomic<bool> quit{false};
        std::atomic<int> limits{0}, passes{0};
        LoopRun run;
        ReceiveHooks hooks;
        hooks.data = [&](const uint8_t *b, size_t n) { run.data.append(reinterpret_cast<const char *>(b), n); };
        hooks.silenceLimit = [&] { ++limits; };
        // Quits itself once the loop has polled long past the limit (200
        // quiet polls of at least 5 ms), so a loss told again would show.
        hooks.paused = [&] {
            if (++passes >= 200) quit = true;
            return c.paused;
        };
        run.end = ReceiveLoop(pair.a, 2, rule, quit, hooks);
        EXPECT_EQ(run.end, c.expected) << c.name;
        EXPECT_EQ(run.data, "abc") << c.name;   // read in pieces of 2, all of it
        EXPECT_EQ(limits.load(), c.paused ? 0 : (c.expected == ReceiveEnd::kClosed ? 0 : 1)) << c.name;
    }
    // A broken descriptor is an error.
    std::atomic<bool> quit{false};
    EXPECT_EQ(ReceiveLoop(-1, 16, NoDataRule(), quit, ReceiveHooks()), ReceiveEnd::kError);
}

TEST(DeviceIoReceiveLoop, QuitEndsAWaitingLoop) {
    SocketPair pair;
    NoDataRule rule;
    rule.pollMs = 60000;
    rule.limitMs = 600000;
    std::atomic<bool> quit{false};
    ReceiveEnd end = ReceiveEnd::kError;
    std::thread loop([&] { end = ReceiveLoop(pair.a, 64, rule, quit, ReceiveHooks()); });
    quit = true;
    loop.join();   // would wait out the minute's poll if quit were not seen within a slice
    EXPECT_EQ(end, ReceiveEnd::kQuit);
}

TEST(PtzWorkerStop, GivesUpAnOwedSendToADeviceThatNoLongerAcceptsAfterItsGrace) {
    wqtest::StalledListener stalled;
    if (!stalled.Stalled()) GTEST_SKIP() << "this kernel accepted every connection";
    wqtest::SilentListener answering;
    LongTimeouts longWaits;
    std::atomic<int> connected{0}, failed{0};
    {
        PtzWorker worker;
        const Cancel cancel = worker.SendCancel();
        auto send = [&, cancel](int port) {
            return [&, cancel, port] {
                int fd = ConnectDevice("127.0.0.1", port, cancel);
                if (fd >= 0) {
                    ++connected;
                    SendData(fd, "stop", 4);
                    close(fd);
                } else {
                    ++failed;
                }
            };
        };
        // A move owed to the stalled device, then one owed to a device that answers.
        ASSERT_TRUE(worker.Post(send(stalled.Port()), send(stalled.Port()), 600000));
        ASSERT_TRUE(worker.Post(send(answering.Port()), send(answering.Port()), 600000));
        const auto begun = Clock::now();
        worker.Stop();
        EXPECT_LT(MsSince(begun), 30000) << "Stop waited for the connect time-out";
    }
    // Every owed send ran, and once the grace was over each gave up at once.
    EXPECT_EQ(connected.load() + failed.load(), 4);
    EXPECT_GE(failed.load(), 2);
}

}  // namespace
