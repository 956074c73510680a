// Socket wrappers on loopback, and the local-time conversions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VxaSocket.h"
#include "VxaThread.h"

namespace {

// A listening socket on 127.0.0.1 and a free port.
struct Listener {
    // Binds to port 0 so the kernel picks a free port, then reads back which one it picked.
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = VXA_F_SYS_SOCKET_Create(0);
        EXPECT_EQ(VXA_F_SYS_SOCKET_Bind(fd, "127.0.0.1", 0), 1);
        EXPECT_EQ(VXA_F_SYS_SOCKET_Listen(fd), 1);
        char ip[16];
        EXPECT_EQ(VXA_F_SYS_SOCKET_GetSocketLocalAddr(fd, ip, &port), 1);
    }
    ~Listener() { VXA_F_SYS_SOCKET_Close(fd); }
    // Waits at most 10 s for a connection, returning -1 if none came, so a broken connect fails
    // the test instead of hanging it.
    int AcceptBlocking() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return -1;
        return VXA_F_SYS_SOCKET_Accept(fd, nullptr, nullptr);
    }
};

// The port was bound and listening a moment ago and is closed on return, so connecting to it is
// refused.
uint16_t RefusingPort() {
    Listener l;
    uint16_t port = l.port;
    return port;  // closed when l goes: nothing listens there any more
}

int ConnectedClient(uint16_t port) {
    int s = VXA_F_SYS_SOCKET_Create(0);
    // Non-blocking mode, so Connect's time-out applies instead of a blocking wait.
    EXPECT_EQ(VXA_F_SYS_SOCKET_SetBlockMode(s, 0), 1);
    EXPECT_EQ(VXA_F_SYS_SOCKET_Connect(s, "127.0.0.1", port, 5000), 1);
    return s;
}

TEST(VxaSocket, ConnectToARefusingPortIsZero) {
    uint16_t port = RefusingPort();
    int s = VXA_F_SYS_SOCKET_Create(0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(VXA_F_SYS_SOCKET_SetBlockMode(s, 0), 1);
    // A refused connection returns 0 within the time-out.
    EXPECT_EQ(VXA_F_SYS_SOCKET_Connect(s, "127.0.0.1", port, 2000), 0);
    VXA_F_SYS_SOCKET_Close(s);

    Listener l;
    s = ConnectedClient(l.port);
    VXA_F_SYS_SOCKET_Close(s);
}

TEST(VxaSocket, AddressesThatAreNotDottedIpv4AreRefused) {
    struct Case {
        const char *ip;
        int ok;
    } cases[] = {
        {"127.0.0.1", 1},      {"10.0.0.5", 1},   {"0.0.0.0", 1},  {"255.255.255.255", 0},
        {"localhost", 0},      {"1.2.3", 0},      {"1.2.3.4.5", 0}, {"1.2.3.256", 0},
        {"", 0},               {" 1.2.3.4", 0},   {"::1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(VXA_F_SYS_SOCKET_IsIpText(c.ip), c.ok);
        if (!c.ok) {
            int s = VXA_F_SYS_SOCKET_Create(0);
            EXPECT_EQ(VXA_F_SYS_SOCKET_Connect(s, c.ip, 80, 100), 0);
            EXPECT_EQ(VXA_F_SYS_SOCKET_BlockConnect(s, c.ip, 80), 0);
            VXA_F_SYS_SOCKET_Close(s);
        }
    }
    EXPECT_EQ(VXA_F_SYS_SOCKET_IsIpText(nullptr), 0);
}

TEST(VxaSocket, BadLengthsAndBuffersFailTheCall) {
    Listener l;
    int s = ConnectedClient(l.port);
    int code = 99;
    char err[128];
    char buf[16];
    // Null data and a negative length give code -2 from Send; Recv gives code -1 for both, with
    // the error text naming the bad argument.
    EXPECT_EQ(VXA_F_SYS_SOCKET_Send(s, nullptr, 4, &code, err, sizeof err), 0);
    EXPECT_EQ(code, -2);
    EXPECT_EQ(VXA_F_SYS_SOCKET_Send(s, buf, -1, &code, err, sizeof err), 0);
    EXPECT_EQ(code, -2);
    int len = 16;
    EXPECT_EQ(VXA_F_SYS_SOCKET_Recv(s, nullptr, &len, &code, err, sizeof err), 0);
    EXPECT_EQ(code, -1);
    EXPECT_STREQ(err, "VXA_F_SYS_SOCKET_Recv out_pRecvDataBuf or inout_pRecvDataLen is NULL.");
    len = -5;
    EXPECT_EQ(VXA_F_SYS_SOCKET_Recv(s, buf, &len, &code, err, sizeof err), 0);
    EXPECT_EQ(code, -1);
    len = -1;
    EXPECT_EQ(VXA_F_SYS_SOCKET_SendAll(s, buf, &len, &code, err, sizeof err), 0);
    EXPECT_EQ(VXA_F_SYS_SOCKET_SetRecvBufSize(s, -1), 0);
    VXA_F_SYS_SOCKET_Close(s);
}

TEST(VxaSocket, ReceiveCodes) {
    Listener l;
    int s = ConnectedClient(l.port);
    int peer = l.AcceptBlocking();
    ASSERT_GE(peer, 0);
    char buf[64];
    char err[128];
    int code = 99;

    int len = sizeof buf;
    // Non-blocking receive with nothing pending: code 1.
    EXPECT_EQ(VXA_F_SYS_SOCKET_Recv(s, buf, &len, &code, err, sizeof err), 0);
    EXPECT_EQ(code, 1);
    EXPECT_STREQ(err, "no data.");

    len = sizeof buf;
    // Nothing arrives within 30 ms: code 2.
    EXPECT_EQ(VXA_F_SYS_SOCKET_WaitRecv(s, buf, &len, &code, err, sizeof err, 30), 0);
    EXPECT_EQ(code, 2);
    EXPECT_STREQ(err, "time out");

    ASSERT_EQ(send(peer, "hello", 5, 0), 5);
    len = sizeof buf;
    // Success returns 1 and sets len to the bytes actually read.
    EXPECT_EQ(VXA_F_SYS_SOCKET_WaitRecv(s, buf, &len, &code, err, sizeof err, 5000), 1);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // Time-out 0 sends at once.
    int sent = 0;
    EXPECT_EQ(VXA_F_SYS_SOCKET_WaitSend(s, "ab", 2, &code, err, sizeof err, 0, &sent), 1);
    EXPECT_EQ(sent, 2);
    ASSERT_EQ(recv(peer, buf, 2, MSG_WAITALL), 2);  // unread bytes would make the close a reset

    close(peer);
    len = sizeof buf;
    // The peer's close gives result 0 with code 0, apart from the time-out code 2 and no-data code
    // 1.
    EXPECT_EQ(VXA_F_SYS_SOCKET_WaitRecv(s, buf, &len, &code, err, sizeof err, 5000), 0);
    EXPECT_EQ(code, 0);
    EXPECT_STREQ(err, "VXA_F_SYS_SOCKET_Recv peer close.");

    // Error texts are cut to the buffer.
    char tiny[4];
    len = sizeof buf;
    // A 4-byte error buffer holds three characters and the zero.
    VXA_F_SYS_SOCKET_Recv(s, buf, &len, &code, tiny, sizeof tiny);
    EXPECT_EQ(std::strlen(tiny), 3u);
    VXA_F_SYS_SOCKET_Close(s);
}

TEST(VxaSocket, SlowReaderGetsEveryByteOfSendAllInOrder) {
    Listener l;
    int s = ConnectedClient(l.port);
    int peer = l.AcceptBlocking();
    ASSERT_GE(peer, 0);
    // Small buffers so the socket fills and chunks go out in parts.
    VXA_F_SYS_SOCKET_SetSendBufSize(s, 65536);
    int small = 65536;
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    const int total = 4 * 1024 * 1024;
    std::vector<char> data(total);
    // The byte value cycles every 256 bytes and shifts every 4093, so a chunk repeated or moved by
    // any of the reader's 1777-byte reads would show as a mismatch.
    for (int i = 0; i < total; ++i) data[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);

    std::vector<char> got;
    got.reserve(total);
    // Reads until it has every byte, or stops after 10 s with no data or on close, so the join
    // below cannot hang.
    std::thread reader([&] {
        char buf[1777];  // odd-sized reads
        while (static_cast<int>(got.size()) < total) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
    });

    std::vector<char> pending(data);
    int len = total;
    int rounds = 0;
    while (len > 0) {
        int code = 0;
        char err[128];
        // len is updated in place while the same buffer start is passed each round, so the final
        // comparison only holds if SendAll leaves the unsent rest at the front of the buffer; code
        // -1 means the socket is full, and WaitConnect returning 0 here means it became writable.
        if (!VXA_F_SYS_SOCKET_SendAll(s, pending.data(), &len, &code, err, sizeof err)) {
            ASSERT_EQ(code, -1) << err;
            ASSERT_EQ(VXA_F_SYS_SOCKET_WaitConnect(s, 10000), 0);  // writable again
        }
        ASSERT_LT(++rounds, 10000000);
    }
    reader.join();
    ASSERT_EQ(static_cast<int>(got.size()), total);
    EXPECT_TRUE(got == data);
    // More than one round proves the socket filled and the partial-send path ran.
    EXPECT_GT(rounds, 1) << "the socket never filled; the test did not exercise the rest";
    VXA_F_SYS_SOCKET_Close(s);
    close(peer);
}

TEST(VxaSocket, DescriptorAbove1024Works) {
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Raises the soft descriptor limit to 2000 when the hard limit allows, otherwise skips.
    if (lim.rlim_cur < 2000) {
        if (lim.rlim_max < 2000) GTEST_SKIP() << "descriptor limit below 2000";
        lim.rlim_cur = 2000;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    Listener l;
    int s = ConnectedClient(l.port);
    int peer = l.AcceptBlocking();
    ASSERT_GE(peer, 0);
    // 1500 is above select's usual FD_SETSIZE of 1024, so the wait calls are checked on a
    // descriptor a select set could not hold.
    int high = dup2(s, 1500);
    ASSERT_EQ(high, 1500);
    close(s);

    char err[128];
    int code = 0, sent = 0;
    EXPECT_EQ(VXA_F_SYS_SOCKET_WaitSend(high, "ping", 4, &code, err, sizeof err, 1000, &sent), 1);
    EXPECT_EQ(sent, 4);
    char buf[8];
    ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 4);
    ASSERT_EQ(send(peer, "pong", 4, 0), 4);
    int len = sizeof buf;
    EXPECT_EQ(VXA_F_SYS_SOCKET_WaitRecv(high, buf, &len, &code, err, sizeof err, 5000), 1);
    EXPECT_EQ(std::string(buf, len), "pong");
    EXPECT_EQ(VXA_F_SYS_SOCKET_WaitConnect(high, 1000), 0);
    VXA_F_SYS_SOCKET_Close(high);
    close(peer);
}

TEST(VxaSocket, UdpRoundTripAndSmallHelpers) {
    // Create(1) makes datagram sockets; the sender is not bound and gets a port on first send,
    // which must not be 0 at the receiver.
    int a = VXA_F_SYS_SOCKET_Create(1);
    int b = VXA_F_SYS_SOCKET_Create(1);
    ASSERT_EQ(VXA_F_SYS_SOCKET_Bind(b, "127.0.0.1", 0), 1);
    char ip[16];
    uint16_t port = 0;
    ASSERT_EQ(VXA_F_SYS_SOCKET_GetSocketLocalAddr(b, ip, &port), 1);
    int code = 0;
    char err[128];
    ASSERT_EQ(VXA_F_SYS_SOCKET_SendTo(a, "dgram", 5, "127.0.0.1", port, &code, err, sizeof err), 1);
    pollfd p{b, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[16];
    int len = sizeof buf;
    char from[16];
    uint16_t fromPort = 0;
    ASSERT_EQ(VXA_F_SYS_SOCKET_RecvFrom(b, buf, &len, from, &fromPort, err, sizeof err), 1);
    EXPECT_EQ(std::string(buf, len), "dgram");
    EXPECT_STREQ(from, "127.0.0.1");
    EXPECT_NE(fromPort, 0);
    VXA_F_SYS_SOCKET_Close(a);
    VXA_F_SYS_SOCKET_Close(b);

    // The expected swap assumes a little-endian host.
    EXPECT_EQ(VXA_F_SYS_SOCKET_Htons(0x1234), 0x3412);
    char untouched[16] = "keep";
    // A name that cannot be resolved still returns 1 and leaves the buffer as it was.
    EXPECT_EQ(VXA_F_SYS_SOCKET_GetHostIp("example.invalid", untouched), 1);
    EXPECT_STREQ(untouched, "keep");
    EXPECT_EQ(VXA_F_SYS_SOCKET_InitSocketLib(), 1);
    // An invalid descriptor returns 0.
    EXPECT_EQ(VXA_F_SYS_SOCKET_WaitConnect(-1, 0), 0);
}

TEST(VxaTime, TextAndPartsRoundTrip) {
    // Times are converted through local time and back; the leap day checks that 29 February is
    // kept.
    const char *texts[] = {"2012-10-05 08:30:00", "1999-12-31 23:59:59", "2024-02-29 00:00:01"};
    for (const char *text : texts) {
        SCOPED_TRACE(text);
        time_t t = VXA_F_SYS_TIME_FromText(text);
        ASSERT_NE(t, -1);
        char back[20];
        ASSERT_EQ(VXA_F_SYS_TIME_ToText(t, back), 1);
        EXPECT_STREQ(back, text);
        int y, mo, d, h, mi, s;
        ASSERT_EQ(VXA_F_SYS_TIME_ToParts(t, &y, &mo, &d, &h, &mi, &s), 1);
        EXPECT_EQ(VXA_F_SYS_TIME_FromParts(y, mo, d, h, mi, s), t);
    }
    // Text that is not a time, and null, give -1.
    EXPECT_EQ(VXA_F_SYS_TIME_FromText("not a time"), -1);
    EXPECT_EQ(VXA_F_SYS_TIME_FromText(nullptr), -1);
}

}  // namespace
