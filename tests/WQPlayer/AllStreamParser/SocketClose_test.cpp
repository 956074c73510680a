#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NetUtils.h"

namespace {

// A device's side of one loopback connection, and the client's.
struct Connection {
    int device = -1;
    int client = -1;
    // deviceWindow > 0: the device's receive buffer is that small, so what the
    // client sends beyond it waits in the client's send queue.
    explicit Connection(int deviceWindow = 0) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        if (deviceWindow > 0) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &deviceWindow, sizeof deviceWindow);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
        EXPECT_EQ(0, listen(listener, 1));
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
        client = CreateTcpSocket();
        EXPECT_EQ(0, ConnectWithTimeout(client, "127.0.0.1", ntohs(a.sin_port)));
        device = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~Connection() {
        if (device >= 0) close(device);
    }
};

// Reads until the end of the stream, an error or 10 s: what arrived, and
// whether it ended cleanly (end of stream rather than a reset).
struct Received {
    std::string bytes;
    bool cleanEnd = false;
};
Received ReadToEnd(int sock) {
    Received r;
    char chunk[4096];
    for (int rounds = 0; rounds < 1000; ++rounds) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        ssize_t n = recv(sock, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            r.bytes.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        r.cleanEnd = n == 0;
        break;
    }
    return r;
}

struct DrainGuard {
    explicit DrainGuard(int ms) { SetCloseDrainMs(ms); }
    ~DrainGuard() { SetCloseDrainMs(0); }
};

// The device has sent video the client never read; the client's last request
// (a PTZ stop) was sent just before the close: already in the device's buffer,
// or still in the client's send queue behind a full device window. A plain
// close resets the connection (the queued request is thrown away, the device
// sees a reset); the graceful close lets everything out and ends cleanly.
TEST(SocketCloseTest, AQueuedRequestReachesAPeerWhoseDataWasNotRead) {
    struct Row {
        const char *name;
        int deviceWindow;
        size_t filler;   // sent before the request
    };
    const Row rows[] = {
        {"request in the device's buffer", 0, 0},
        {"request queued behind a full device window", 1, 12 * 1024},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        DrainGuard drain(100);
        Connection c(r.deviceWindow);
        const std::string video(64 * 1024, 'v');
        ASSERT_EQ(static_cast<ssize_t>(video.size()), send(c.device, video.data(), video.size(), MSG_NOSIGNAL));
        // Make sure the video is in the client's receive queue before it closes.
        pollfd p{c.client, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000));
        const std::string request = std::string(r.filler, 'f') + "PTZ-STOP-REQUEST-20B";
        ASSERT_EQ(static_cast<int>(request.size()), SendData(c.client, request.data(), static_cast<int>(request.size())));
        EXPECT_EQ(0, CloseSocketGracefully(c.client));
        // The device reads only now, as a busy device would.
        Received got = ReadToEnd(c.device);
        EXPECT_EQ(request.size(), got.bytes.size());
        EXPECT_TRUE(got.bytes == request);
        EXPECT_TRUE(got.cleanEnd);
    }
}

// A device that keeps streaming and never closes: the close still returns
// once its drain time is over, and the device sees the request.
TEST(SocketCloseTest, ADeviceThatKeepsSendingDoesNotHoldTheCloseForever) {
    DrainGuard drain(50);
    Connection c;
    std::atomic<bool> done{false};
    std::string seen;
    std::thread device([&] {
        fcntl(c.device, F_SETFL, fcntl(c.device, F_GETFL) | O_NONBLOCK);
        const std::vector<char> video(8192, 'v');
        char chunk[256];
        // Streams until the connection is gone (bounded in any case).
        for (int rounds = 0; rounds < 20000 && !done.load(); ++rounds) {
            ssize_t sent = send(c.device, video.data(), video.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN) break;
            ssize_t n = recv(c.device, chunk, sizeof chunk, 0);
            if (n > 0) seen.append(chunk, static_cast<size_t>(n));
            pollfd p{c.device, POLLIN | POLLOUT, 0};
            poll(&p, 1, 5);
        }
    });
    const std::string request = "STOP";
    ASSERT_EQ(4, SendData(c.client, request.data(), 4));
    EXPECT_EQ(0, CloseSocketGracefully(c.client));
    done = true;
    device.join();
    EXPECT_EQ(request, seen.substr(0, 4));
}

TEST(SocketCloseTest, GivenNoSocketDoesNothing) { EXPECT_EQ(-1, CloseSocketGracefully(-1)); }

TEST(SocketCloseTest, RecvWaitReturnsDataAtOnceAndReadsAClosedPeerAsSilence) {
    Connection c;
    char buffer[64];
    // Nothing there: the wait runs out.
    EXPECT_EQ(0, RecvWait(c.client, buffer, sizeof buffer, 20));
    // Data sent from another thread wakes a long wait.
    std::thread later([&] { send(c.device, "abc", 3, MSG_NOSIGNAL); });
    EXPECT_EQ(3, RecvWait(c.client, buffer, sizeof buffer, 20000));
    later.join();
    EXPECT_EQ(0, std::memcmp(buffer, "abc", 3));
    // A peer that closed: silence, flagged, and the wait is used up rather
    // than returned at once (callers count no-data time by it).
    close(c.device);
    c.device = -1;
    bool closed = false;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, RecvWait(c.client, buffer, sizeof buffer, 30, &closed));
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(-1, RecvWait(-1, buffer, sizeof buffer, 10));
    CloseSocket(c.client);
}

}  // namespace
