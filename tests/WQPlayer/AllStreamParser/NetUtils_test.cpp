/*
 * Exercises the socket helpers over loopback. The tests cover the IP-text check, the process-wide
 * connect and receive time-outs and host-name resolution. They also cover connect success,
 * refusal, time-out and cancellation, non-blocking and timed receives, complete sends and thread
 * start. Listener binds an ephemeral loopback port, and Pair connects a client through
 * ConnectWithTimeout and accepts the server end. TimeoutGuard sets the shared time-outs and sets
 * them back to 0, which the defaults test shows means 15000 ms again. The resolver swap is undone
 * at the end because later tests share it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NetUtils.h"

namespace {

// A listening socket on an ephemeral loopback port.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(int backlog = 8) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, and getsockname reads it back into port.
        a.sin_port = 0;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, backlog), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    int Accept() { return accept(fd, nullptr, nullptr); }
    ~Listener() { close(fd); }
};

// A connected client/server pair over loopback.
struct Pair {
    Listener l;
    int client = -1;
    int server = -1;
    Pair() {
        client = CreateTcpSocket();
        EXPECT_EQ(ConnectWithTimeout(client, "127.0.0.1", l.port), 0);
        // The connect completes through the listen queue, so accept can follow on the same thread
        // without deadlock.
        server = l.Accept();
    }
    ~Pair() {
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }
};

// Only EBADF proves the descriptor is closed. Any other fcntl error still counts as open.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

struct TimeoutGuard {
    TimeoutGuard(int connectMs, int recvMs) {
        SetConnectTimeoutMs(connectMs);
        SetRecvTimeoutMs(recvMs);
    }
    ~TimeoutGuard() {
        // Setting 0 brings back the 15000 ms defaults, so tests that use the guard leave no
        // changed time-outs behind.
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
    }
};

}  // namespace

TEST(NetUtils, IsIpAddressLooksOnlyForLetters) {
    const struct { const char *text; int expected; } cases[] = {
        {"192.168.1.10", 1}, {"10-1", 1}, {"", 1}, {"127.0.0.1", 1},
        {"localhost", 0}, {"cam1.example", 0}, {"192.168.1.x", 0},
    };
    // IsIpAddress returns 1 unless it sees a letter, so "10-1" and "" pass. Only null gives -1.
    for (const auto &c : cases) EXPECT_EQ(IsIpAddress(c.text), c.expected) << c.text;
    EXPECT_EQ(IsIpAddress(nullptr), -1);
}

TEST(NetUtils, DefaultTimeoutsAreFifteenSecondsAndSettable) {
    EXPECT_EQ(GetConnectTimeoutMs(), 15000);
    EXPECT_EQ(GetRecvTimeoutMs(), 15000);
    {
        TimeoutGuard g(120, 80);
        EXPECT_EQ(GetConnectTimeoutMs(), 120);
        EXPECT_EQ(GetRecvTimeoutMs(), 80);
    }
    EXPECT_EQ(GetConnectTimeoutMs(), 15000);
    EXPECT_EQ(GetRecvTimeoutMs(), 15000);
}

TEST(NetUtils, ResolvesLocalhostAndLeavesOutputAloneOnFailure) {
    char out[64] = "untouched";
    EXPECT_EQ(ResolveHostName("localhost", out), 1);
    EXPECT_STREQ(out, "127.0.0.1");
    std::strcpy(out, "untouched");
    // On failure ResolveHostName must not write to out, which still reads "untouched".
    EXPECT_EQ(ResolveHostName("no-such-host.invalid", out), -1);
    EXPECT_STREQ(out, "untouched");
}

TEST(NetUtils, ConnectsByAddressAndByHostName) {
    Listener l;
    for (const char *address : {"127.0.0.1", "localhost"}) {
        int s = CreateTcpSocket();
        ASSERT_GE(s, 0);
        EXPECT_EQ(ConnectWithTimeout(s, address, l.port), 0) << address;
        // Left non-blocking after the connect.
        EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
        int peer = l.Accept();
        EXPECT_GE(peer, 0);
        close(peer);
        EXPECT_EQ(CloseSocket(s), 0);
    }
}

TEST(NetUtils, RefusedConnectClosesTheSocketAndSaysSo) {
    int port;
    {
        Listener l;  // a port that nobody listens on once closed
        port = l.port;
    }
    int s = CreateTcpSocket();
    ASSERT_GE(s, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ConnectWithTimeout(s, "127.0.0.1", port), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The message must end in a real newline, and the second check rules out a literal 'n' printed
    // in its place.
    EXPECT_NE(err.find("Cannot Connect the server!\n"), std::string::npos);
    EXPECT_EQ(err.find("server!n"), std::string::npos);
    // ConnectWithTimeout closes the socket itself on failure, so the caller must not close it
    // again.
    EXPECT_FALSE(IsOpen(s));
}

TEST(NetUtils, UnparsableOrUnresolvableAddressFailsAndCloses) {
    // "10-1" passes IsIpAddress but is no valid address, 300 is over an octet's 255, and a
    // .invalid name never resolves.
    for (const char *address : {"10-1", "no-such-host.invalid", "300.1.1.1"}) {
        int s = CreateTcpSocket();
        ASSERT_GE(s, 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ConnectWithTimeout(s, address, 80), -1) << address;
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(IsOpen(s)) << address;
    }
}

TEST(NetUtils, ConnectGivesUpAfterTheTimeout) {
    // A listener that never accepts: once its queue is full the kernel drops
    // further connection requests, so the next connect can only time out.
    TimeoutGuard g(300, 0);
    // With backlog 0 only a few pending connects are queued. Each success is kept open in fillers
    // so the queue stays full, and 16 tries are enough to reach a connect that waits.
    Listener l(0);
    std::vector<int> fillers;
    int s = -1;
    bool timedOut = false;
    for (int i = 0; i < 16 && !timedOut; ++i) {
        s = CreateTcpSocket();
        ASSERT_GE(s, 0);
        auto t0 = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        int r = ConnectWithTimeout(s, "127.0.0.1", l.port);
        testing::internal::GetCapturedStderr();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        if (r == 0) {
            fillers.push_back(s);
        } else {
            timedOut = true;
            // The limit is 300 ms, and the lower bound of 250 ms leaves room for timer slack.
            EXPECT_GE(ms, 250);
            EXPECT_LT(ms, 60000);   // gave up rather than hung
            EXPECT_FALSE(IsOpen(s));
        }
    }
    EXPECT_TRUE(timedOut);
    for (int f : fillers) close(f);
}

TEST(NetUtils, NoSocketMeansFailureEverywhere) {
    char buf[8];
    EXPECT_EQ(ConnectWithTimeout(-1, "127.0.0.1", 1), -1);
    EXPECT_EQ(SendData(-1, "x", 1), -1);
    EXPECT_EQ(RecvWithTimeout(-1, buf, sizeof buf), -1);
    EXPECT_EQ(RecvIfReady(-1, buf, sizeof buf), -1);
    EXPECT_EQ(CloseSocket(-1), -1);
}

TEST(NetUtils, RecvIfReadyNeverWaits) {
    Pair p;
    char buf[16];
    auto t0 = std::chrono::steady_clock::now();
    // With nothing sent, RecvIfReady returns 0 at once. The 10 s bound only catches a hang.
    EXPECT_EQ(RecvIfReady(p.client, buf, sizeof buf), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

    ASSERT_EQ(send(p.server, "hello", 5, 0), 5);
    int n = 0;
    // Polls up to 200 times, 5 ms apart, about 1 s for loopback delivery.
    for (int i = 0; i < 200 && n == 0; ++i) {
        n = RecvIfReady(p.client, buf, sizeof buf);
        if (n == 0) SleepMs(5);
    }
    ASSERT_EQ(n, 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);

    close(p.server);
    p.server = -1;
    SleepMs(20);
    EXPECT_EQ(RecvIfReady(p.client, buf, sizeof buf), 0);  // peer closed: recv gives 0
}

TEST(NetUtils, RecvWithTimeoutZeroFillsAndTimesOut) {
    TimeoutGuard g(0, 150);
    Pair p;
    char buf[32];
    std::memset(buf, 'z', sizeof buf);
    auto t0 = std::chrono::steady_clock::now();
    // A time-out returns 0 and zero-fills the whole buffer, so every preset 'z' must become 0.
    EXPECT_EQ(RecvWithTimeout(p.client, buf, sizeof buf), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 100);
    for (char c : buf) EXPECT_EQ(c, 0);

    // Data sent 30 ms in, inside the 150 ms window, must be returned as soon as it arrives.
    std::thread later([&] {
        SleepMs(30);
        send(p.server, "abc", 3, 0);
    });
    EXPECT_EQ(RecvWithTimeout(p.client, buf, sizeof buf), 3);
    EXPECT_EQ(std::memcmp(buf, "abc", 3), 0);
    later.join();
}

TEST(NetUtils, SendDataSendsEverythingToASlowReader) {
    Pair p;
    // 8 MiB is far more than the socket buffers hold, so SendData must loop over partial sends.
    // The reader's 2 ms pauses over the first 256 KiB make the sender wait for room.
    std::vector<unsigned char> data(8 * 1024 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 + 7);
    std::vector<unsigned char> got;
    std::thread reader([&] {
        std::vector<unsigned char> chunk(65536);
        while (got.size() < data.size()) {
            ssize_t n = recv(p.server, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            got.insert(got.end(), chunk.begin(), chunk.begin() + n);
            if (got.size() < 256 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    EXPECT_EQ(SendData(p.client, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    reader.join();
    EXPECT_TRUE(got == data);
    // A zero-length send returns 0.
    EXPECT_EQ(SendData(p.client, data.data(), 0), 0);
}

TEST(NetUtils, SendToAClosedPeerFailsWithoutSignal) {
    Pair p;
    close(p.server);
    p.server = -1;
    SleepMs(20);
    std::vector<char> data(256 * 1024, 'x');
    int r = 0;
    // The first sends may still land in the local buffer before the peer's reset is seen. Up to 20
    // sends of 256 KiB give the failure room to show.
    for (int i = 0; i < 20 && r >= 0; ++i) r = SendData(p.client, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(r, -1);  // and the process is still alive: no SIGPIPE
}

TEST(NetUtils, DescriptorsAbove1023Work) {
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // Descriptor 1500 is above FD_SETSIZE (1024). The test needs a descriptor limit above 1500 to
    // put the client there with dup2.
    if (rl.rlim_cur <= 1500) GTEST_SKIP() << "descriptor limit too low";
    Pair p;
    int high = dup2(p.client, 1500);
    ASSERT_EQ(high, 1500);
    send(p.server, "q", 1, 0);
    char buf[4];
    int n = 0;
    for (int i = 0; i < 200 && n == 0; ++i) {
        n = RecvIfReady(high, buf, sizeof buf);
        if (n == 0) SleepMs(5);
    }
    EXPECT_EQ(n, 1);
    EXPECT_EQ(SendData(high, "r", 1), 1);
    EXPECT_EQ(RecvWithTimeout(p.server, buf, sizeof buf), 1);
    close(high);
}

namespace {
// -1 means the thread has not reported yet. The detached case cannot be joined, so it polls for a
// change.
std::atomic<int> g_detachState{-1};
void *ReportDetachState(void *arg) {
    pthread_attr_t attr;
    int state = -1;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getdetachstate(&attr, &state);
        pthread_attr_destroy(&attr);
    }
    g_detachState = state;
    return arg;
}
}  // namespace

TEST(NetUtils, StartThreadDetachedOrJoinable) {
    pthread_t t;
    int token = 5;
    // A second argument of 0 asks for a joinable thread. Its return value must be the argument
    // passed through.
    ASSERT_EQ(StartThread(&t, 0, ReportDetachState, &token), 0);
    void *ret = nullptr;
    EXPECT_EQ(pthread_join(t, &ret), 0);
    EXPECT_EQ(ret, &token);
    EXPECT_EQ(g_detachState.load(), PTHREAD_CREATE_JOINABLE);

    g_detachState = -1;
    ASSERT_EQ(StartThread(&t, 1, ReportDetachState, nullptr), 0);
    // Waits up to 2 s for the detached thread to report.
    for (int i = 0; i < 400 && g_detachState.load() == -1; ++i) SleepMs(5);
    EXPECT_EQ(g_detachState.load(), PTHREAD_CREATE_DETACHED);
}

namespace {
// A name service that takes its time: answers 127.0.0.1 for "slow.test" once
// released (or after a minute at the latest), and nothing for other names.
std::atomic<bool> g_releaseLookup{false};
std::atomic<int> g_lookupsRunning{0};
// Counts itself in g_lookupsRunning so the test can see a lookup still running after the connect
// gave up. It waits in 10 ms steps, 6000 at most.
int SlowResolver(const char *name, char *out) {
    ++g_lookupsRunning;
    for (int i = 0; i < 6000 && !g_releaseLookup; ++i) SleepMs(10);
    // The comma expression copies the answer and then yields 1.
    int r = std::strcmp(name, "slow.test") == 0 ? (std::strcpy(out, "127.0.0.1"), 1) : -1;
    --g_lookupsRunning;
    return r;
}
}  // namespace

TEST(NetUtils, CancelGivesUpASlowNameLookup) {
    Listener l;
    // The resolver is process-wide, so the test sets it back to nullptr at the end.
    SetHostResolver(SlowResolver);
    // Not cancelled: the lookup's answer is used.
    g_releaseLookup = false;
    std::atomic<bool> cancel{false};
    std::thread release([] {
        SleepMs(50);
        g_releaseLookup = true;
    });
    int s = CreateTcpSocket();
    EXPECT_EQ(ConnectWithTimeout(s, "slow.test", l.port, &cancel), 0);
    release.join();
    int peer = l.Accept();
    EXPECT_GE(peer, 0);
    close(peer);
    CloseSocket(s);

    // Cancelled while the name service is still busy: given up at once.
    g_releaseLookup = false;
    s = CreateTcpSocket();
    std::thread stopper([&] {
        SleepMs(100);
        cancel = true;
    });
    testing::internal::CaptureStderr();
    // cancel turns true 100 ms in while SlowResolver still waits. ConnectWithTimeout must return
    // -1 without waiting for it and close s.
    EXPECT_EQ(ConnectWithTimeout(s, "slow.test", l.port, &cancel), -1);
    testing::internal::GetCapturedStderr();
    // Only the release below ends the lookup: the cancel did not wait for it.
    EXPECT_GT(g_lookupsRunning.load(), 0);
    EXPECT_FALSE(IsOpen(s));
    stopper.join();

    // The abandoned lookup ends by itself.
    g_releaseLookup = true;
    // Allows up to 20 s for the released lookup to return before the resolver is reset.
    for (int i = 0; i < 4000 && g_lookupsRunning > 0; ++i) SleepMs(5);
    EXPECT_EQ(g_lookupsRunning.load(), 0);
    SetHostResolver(nullptr);
}
