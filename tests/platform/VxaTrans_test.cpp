// The platform transport against the fake platform server on loopback: wire
// bytes checked against the layout by hand, hostile framing, time on an
// injected clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFakeServer.h"
#include "TestFiles.h"
#include "VxaLog.h"
#include "VxaThread.h"
#include "VxaTrans.h"

namespace {

// The time VXA_F_SMP_COM_TRANS_SetClock installs in the tests that call it. Tests move it forward
// by hand to trigger heartbeats, silence checks and timers. It is shared by every test and never
// wound back, except where the timer test sets it outright.
std::atomic<int64_t> g_clockMs{1000000};
int64_t FakeClock() { return g_clockMs.load(); }

// Polls about once a millisecond for up to ms steps, then checks one last time. This bounds the
// wait to roughly ms milliseconds plus scheduling delay.
bool Eventually(const std::function<bool()> &cond, int ms = 10000) {
    for (int i = 0; i < ms; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// Each int is cut to its low byte, so the byte tables can be written as small literals.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Writes x little-endian at offset at; for example, 0x1400001 becomes the bytes 01 00 40 01. The
// vector must already hold at + 4 bytes.
void Le32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// Collects each notification the client passes to its callback, copied under the mutex because the
// callback runs on the client's thread while the test reads from its own.
struct Notified {
    std::mutex m;
    std::vector<std::vector<uint8_t>> packets;
    static int Callback(void *user, const unsigned char *head, int len) {
        auto *self = static_cast<Notified *>(user);
        std::lock_guard<std::mutex> lock(self->m);
        self->packets.emplace_back(head, head + len);
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(m);
        return packets.size();
    }
};

class VxaTransTest : public ::testing::Test {
protected:
    // Logs go into a per-test temporary directory with printing off. The current timings are saved
    // so a test may change them and TearDown can put them back. Each test starts with a default
    // fake server.
    void SetUp() override {
        VXA_F_LOG_SetLogDir(logDir.path.c_str());
        VXA_F_LOG_SetPrintEnable(0);
        VXA_F_SMP_COM_TRANS_GetTimings(&saved);
        RestartServer(PlatformServerOptions());
    }
    void RestartServer(const PlatformServerOptions &o) {
        // The old server is stopped before it is replaced, so its port and connections are closed
        // first.
        if (server) server->Stop();
        server.reset(new PlatformFakeServer(o));
        ASSERT_TRUE(server->Start());
    }
    void TearDown() override {
        // The client is stopped before its server, timings are restored, and the clock is set back
        // to null so later tests do not run on the fake clock.
        if (client) VXA_F_SMP_COM_TRANS_StopClient(client);
        VXA_F_SMP_COM_TRANS_SetTimings(&saved);
        VXA_F_SMP_COM_TRANS_SetClock(nullptr);
        server->Stop();
    }
    void Connect() {
        // Connects with a 2000 ms limit and then waits until the server has seen the connection
        // open, so requests sent next have a peer.
        client = VXA_F_SMP_COM_TRANS_StartClient("127.0.0.1", static_cast<uint16_t>(server->Port()),
                                                 Notified::Callback, &notified, 2000);
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(server->WaitForOpenConnections(1, 5000));
    }
    // Waits until the client's thread has gone round at least n more times.
    void Turns(int n) {
        int64_t start = VXA_F_SMP_COM_TRANS_Test_Turns(client);
        ASSERT_TRUE(Eventually([&] { return VXA_F_SMP_COM_TRANS_Test_Turns(client) >= start + n; }));
    }
    struct Call {
        // 99 marks a field the call never wrote.
        int rc = 99;
        int result = 99;
        std::string reply;
    };
    std::future<Call> CallAsync(uint32_t funcId, std::string payload, int timeoutMs = 5000) {
        // Each call runs on its own thread, so the test can answer it from the server side while
        // it waits. [=] copies the payload. buf starts null with capacity 0 for the transport to
        // allocate. The reply is copied only on rc 0, and the buffer is freed either way.
        return std::async(std::launch::async, [=] {
            Call c;
            char *buf = nullptr;
            int cap = 0, len = 0;
            c.rc = VXA_F_SMP_COM_TRANS_CallRemoteProcess(client, funcId, payload.data(),
                                                         static_cast<int>(payload.size()), &c.result, &buf, &cap,
                                                         &len, timeoutMs);
            if (c.rc == 0) c.reply.assign(buf, static_cast<size_t>(len));
            VXA_F_SMP_COM_TRANS_FreeData(buf);
            return c;
        });
    }
    wqtest::TempDir logDir;
    VXA_S_SMP_COM_TRANS_TIMINGS saved{};
    std::unique_ptr<PlatformFakeServer> server;
    Notified notified;
    VXA_H_TRANS_CLIENT client = nullptr;
};

TEST_F(VxaTransTest, RequestAndReplyBytesFollowTheLayout) {
    Connect();
    auto call = CallAsync(0x40001, "abc");
    Call c = call.get();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.result, 0);
    EXPECT_EQ(c.reply, "abc");  // the fake echoes unknown requests
    auto reqs = server->Requests(0x40001);
    ASSERT_EQ(reqs.size(), 1u);
    const auto &r = reqs[0];
    // The expected 43 bytes are a 40-byte head plus the 3 payload bytes. The transaction id,
    // sequence number and payload length at offsets 24, 28 and 36 are filled in from the request
    // the server actually recorded.
    std::vector<uint8_t> expected = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 43, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,  // net head
                                           0x00, 0x01, 0, 0, 0x01, 0x00, 0x04, 0x00});                  // ver, resp, id
    expected.resize(43, 0);
    Le32(expected, 24, r.transId);
    Le32(expected, 28, r.seq);
    Le32(expected, 36, 3);
    expected[40] = 'a';
    expected[41] = 'b';
    expected[42] = 'c';
    EXPECT_EQ(r.raw, expected);
    EXPECT_TRUE(r.transId & 0x80000000u) << "a call waits for its reply";
    EXPECT_EQ(r.seq, 0u);

    // One-way requests clear the high bit and take the next sequence number.
    uint32_t transId = 0, seq = 0;
    // The one-way request takes sequence number 1 because the call above used 0, and the server
    // must record the same id and number the sender reported.
    ASSERT_EQ(VXA_F_SMP_COM_TRANS_SendRequData(client, 0x40002, "x", 1, &transId, &seq, 1000), 1);
    ASSERT_TRUE(server->WaitForRequests(0x40002, 1, 5000));
    auto oneWay = server->Requests(0x40002)[0];
    EXPECT_EQ(oneWay.transId, transId);
    EXPECT_FALSE(transId & 0x80000000u);
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(oneWay.seq, 1u);

    // A raw packet is the net head and the caller's bytes.
    ASSERT_EQ(VXA_F_SMP_COM_TRANS_SendPacketData(client, "RAW!", 4, 1000), 1);
    ASSERT_TRUE(Eventually([&] {
        for (const auto &p : server->Packets())
            if (p.packetLen == 20) return true;
        return false;
    }));
    for (const auto &p : server->Packets()) {
        if (p.packetLen == 20) {
            EXPECT_EQ(p.raw, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'R', 'A', 'W', '!'}));
        }
    }
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_SendPacketData(client, "x", 0, 1000), 0);
}

TEST_F(VxaTransTest, HeartbeatsOnTheInjectedClock) {
    VXA_F_SMP_COM_TRANS_SetClock(FakeClock);
    Connect();
    // Two turns on the unmoved clock must not produce any request with function id 1. Moving the
    // clock 30 s ahead must then make the client send one.
    Turns(2);
    EXPECT_EQ(server->Requests(1).size(), 0u);
    g_clockMs += 30000;
    ASSERT_TRUE(server->WaitForRequests(1, 1, 5000));
    std::vector<uint8_t> heartbeat = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 40, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                                            0x00, 0x01, 0, 0, 1, 0, 0, 0});
    heartbeat.resize(40, 0);
    EXPECT_EQ(server->Requests(1)[0].raw, heartbeat);

    // The peer's heartbeat comes back with the response flag set and nothing
    // else changed.
    std::vector<uint8_t> peer = PlatformFakeServer::Build(1, 0, 0x1234, 77, 0, {});
    ASSERT_TRUE(server->Send(peer));
    ASSERT_TRUE(server->WaitForPackets(1, 1, 1, 5000));
    std::vector<uint8_t> echoed = peer;
    echoed[18] = 1;
    for (const auto &p : server->Packets()) {
        if (p.funcId == 1 && p.respFlag == 1) {
            EXPECT_EQ(p.raw, echoed);
        }
    }
}

// The server is restarted with heartbeat answers off. After a 200 s jump with nothing yet
// received, the client must stay connected. After the server's first packet, 89 s of silence keep
// the link and 90 s drop it, from both ends.
TEST_F(VxaTransTest, SilenceDropsOnlyAfterAFirstPacket) {
    VXA_F_SMP_COM_TRANS_SetClock(FakeClock);
    PlatformServerOptions o;
    o.answerHeartbeats = false;
    RestartServer(o);
    Connect();
    Turns(2);
    g_clockMs += 200000;  // nothing ever received: no silence rule
    Turns(3);
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_IsConnected(client), 1);

    ASSERT_TRUE(server->SendHeartbeat());  // a first packet
    ASSERT_TRUE(server->WaitForPackets(1, 1, 1, 5000));
    g_clockMs += 89000;
    Turns(3);
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_IsConnected(client), 1);
    g_clockMs += 1000;
    ASSERT_TRUE(Eventually([&] { return VXA_F_SMP_COM_TRANS_IsConnected(client) == 0; }));
    EXPECT_TRUE(server->WaitForOpenConnections(0, 5000));
    // A call after the drop fails at once.
    EXPECT_EQ(CallAsync(0x40001, "x").get().rc, -2);
}

// The clock is set outright to a fresh value. The timer is added with interval 1 and key 7. Twelve
// steps of 250 ms move the clock 3000 ms, so the timer must fire exactly three times, at least
// 1000 ms apart. fired and its lock are static because a lambda used as a plain callback cannot
// capture.
TEST_F(VxaTransTest, TimerWithIntervalOneRunsAtMostOncePerSecond) {
    g_clockMs = 5000000;
    VXA_F_SMP_COM_TRANS_SetClock(FakeClock);
    Connect();
    static std::vector<int64_t> fired;
    static std::mutex firedLock;
    fired.clear();
    ASSERT_EQ(VXA_F_SMP_COM_TRANS_AddTimer(
                  client, 1, 7,
                  [](int key, void *) {
                      EXPECT_EQ(key, 7);
                      std::lock_guard<std::mutex> lock(firedLock);
                      fired.push_back(g_clockMs.load());
                  },
                  nullptr),
              1);
    for (int step = 0; step < 12; ++step) {
        g_clockMs += 250;
        Turns(2);
    }
    std::lock_guard<std::mutex> lock(firedLock);
    ASSERT_EQ(fired.size(), 3u);
    for (size_t i = 1; i < fired.size(); ++i) EXPECT_GE(fired[i] - fired[i - 1], 1000);

    // 256 timers at most.
    for (int i = 1; i < VXA_TRANS_TIMERS; ++i)
        ASSERT_EQ(VXA_F_SMP_COM_TRANS_AddTimer(client, 100, 100 + i, [](int, void *) {}, nullptr), 1);
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_AddTimer(client, 100, 999, [](int, void *) {}, nullptr), 0);
    VXA_F_SMP_COM_TRANS_DelTimer(client, 7);
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_AddTimer(client, 100, 999, [](int, void *) {}, nullptr), 1);
}

// Each round builds a 48-byte reply (40-byte head plus 8 payload bytes) and writes it in two parts
// cut at offset 1 to 47. Each part must be joined back into one reply with result 3. The request
// count grows by one per round, so round cut waits for cut requests.
TEST_F(VxaTransTest, RepliesSplitAtEveryOffsetAndJoined) {
    Connect();
    server->SetMode(0x40001, PlatformReplyMode::Silent);
    std::vector<uint8_t> payload = {'s', 'p', 'l', 'i', 't', '!', 0, 9};
    for (size_t cut = 1; cut < 40 + payload.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto call = CallAsync(0x40001, "q");
        ASSERT_TRUE(server->WaitForRequests(0x40001, cut, 5000));
        auto req = server->Requests(0x40001).back();
        ASSERT_TRUE(server->SendSplit(PlatformFakeServer::BuildReply(req, 3, payload), {cut}));
        Call c = call.get();
        ASSERT_EQ(c.rc, 0);
        EXPECT_EQ(c.result, 3);
        EXPECT_EQ(c.reply, std::string(payload.begin(), payload.end()));
    }
    // A notification and a reply in one write.
    auto call = CallAsync(0x40001, "q");
    ASSERT_TRUE(server->WaitForRequests(0x40001, 40 + payload.size(), 5000));
    auto req = server->Requests(0x40001).back();
    // A notification and a reply written back to back must be told apart. The reply goes to the
    // waiting caller and the notification to the callback. The callback gets 25 bytes, which is
    // the 41-byte packet without its 16-byte net head.
    std::vector<uint8_t> joined = PlatformFakeServer::Build(0x50001, 0, 5, 6, 0, {'n'});
    std::vector<uint8_t> reply = PlatformFakeServer::BuildReply(req, 0, {'r'});
    joined.insert(joined.end(), reply.begin(), reply.end());
    ASSERT_TRUE(server->Send(joined));
    EXPECT_EQ(call.get().reply, "r");
    ASSERT_TRUE(Eventually([&] { return notified.Count() == 1; }));
    std::lock_guard<std::mutex> lock(notified.m);
    ASSERT_EQ(notified.packets[0].size(), 25u);  // transaction head and payload
    EXPECT_EQ(notified.packets[0][4], 0x01);     // request id 0x50001, little-endian
    EXPECT_EQ(notified.packets[0][6], 0x05);
    EXPECT_EQ(notified.packets[0][24], 'n');
}

// Each case starts on a fresh connection: the previous client is stopped and the server must see
// it closed before reconnecting. The 40-byte packet carries only the flag, the length and a 1 at
// offset 8. The client must close the link for each case.
TEST_F(VxaTransTest, PacketLengthsThatCannotBeFramedCloseTheLink) {
    struct Case {
        const char *name;
        uint32_t flag;
        uint32_t length;
    } cases[] = {
        {"length 0", 0xFFFFFFFFu, 0},
        {"length 15", 0xFFFFFFFFu, 15},
        {"length 0x1400001", 0xFFFFFFFFu, 0x1400001},
        {"bad flag", 0xFFFFFFFEu, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (client) VXA_F_SMP_COM_TRANS_StopClient(client);
        client = nullptr;
        ASSERT_TRUE(server->WaitForOpenConnections(0, 5000));
        Connect();
        std::vector<uint8_t> bad(40, 0);
        Le32(bad, 0, c.flag);
        Le32(bad, 4, c.length);
        Le32(bad, 8, 1);
        ASSERT_TRUE(server->Send(bad));
        ASSERT_TRUE(Eventually([&] { return VXA_F_SMP_COM_TRANS_IsConnected(client) == 0; }));
        EXPECT_TRUE(server->WaitForOpenConnections(0, 5000));
    }
}

// A 39-byte packet, one short of a 40-byte head, comes just before a reply whose length field at
// offset 36 claims 100000 bytes while only "ok" follows. The short packet must be skipped. The
// reply must still reach its caller as "ok", the link must stay up, and nothing may go to the
// notification callback.
TEST_F(VxaTransTest, ShortPacketsAreDroppedAndTheNextOneHandled) {
    Connect();
    server->SetMode(0x40001, PlatformReplyMode::Silent);
    auto call = CallAsync(0x40001, "q");
    ASSERT_TRUE(server->WaitForRequests(0x40001, 1, 5000));
    auto req = server->Requests(0x40001)[0];
    std::vector<uint8_t> shortOne(39, 0);
    Le32(shortOne, 0, 0xFFFFFFFFu);
    Le32(shortOne, 4, 39);
    Le32(shortOne, 8, 1);
    std::vector<uint8_t> both = shortOne;
    // A reply whose iDataLen claims more than the packet holds.
    std::vector<uint8_t> reply = PlatformFakeServer::BuildReply(req, 0, {'o', 'k'});
    Le32(reply, 36, 100000);
    both.insert(both.end(), reply.begin(), reply.end());
    ASSERT_TRUE(server->Send(both));
    Call c = call.get();
    ASSERT_EQ(c.rc, 0);
    EXPECT_EQ(c.reply, "ok");
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_IsConnected(client), 1);
    EXPECT_EQ(notified.Count(), 0u);
}

TEST_F(VxaTransTest, RepliesFindTheirOwnCallers) {
    Connect();
    server->SetMode(0x40001, PlatformReplyMode::Silent);
    // Replies are matched to callers by transaction id, not by arrival order, so the reversed
    // answers still reach the right futures.
    auto first = CallAsync(0x40001, "1");
    ASSERT_TRUE(server->WaitForRequests(0x40001, 1, 5000));
    auto second = CallAsync(0x40001, "2");
    ASSERT_TRUE(server->WaitForRequests(0x40001, 2, 5000));
    auto reqs = server->Requests(0x40001);
    // Answered in reverse order.
    ASSERT_TRUE(server->Send(PlatformFakeServer::BuildReply(reqs[1], 0, {'B'})));
    ASSERT_TRUE(server->Send(PlatformFakeServer::BuildReply(reqs[0], 0, {'A'})));
    EXPECT_EQ(first.get().reply, "A");
    EXPECT_EQ(second.get().reply, "B");

    // The right transaction id with another sequence number wakes nobody.
    server->SetMode(0x40001, PlatformReplyMode::WrongSeq);
    // A reply with a wrong sequence number must leave the caller to time out after 300 ms with -5.
    EXPECT_EQ(CallAsync(0x40001, "3", 300).get().rc, -5);

    // A duplicate reply: the first is taken, the second finds no caller.
    server->SetMode(0x40001, PlatformReplyMode::Duplicate);
    // Twenty rounds each check that the second copy of a reply neither reaches the next call nor
    // breaks the link.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(CallAsync(0x40001, "dup").get().reply, "dup");

    // A late reply after its caller gave up is dropped; the next call works.
    server->SetMode(0x40001, PlatformReplyMode::Late, 400);
    // The server answers after 400 ms, but the caller gives up at 100 ms with -5. The late reply
    // must be dropped so that the next call gets its own answer.
    EXPECT_EQ(CallAsync(0x40001, "late", 100).get().rc, -5);
    server->SetMode(0x40001, PlatformReplyMode::Normal);
    EXPECT_EQ(CallAsync(0x40001, "after").get().reply, "after");
}

TEST_F(VxaTransTest, ACallWaitingThroughADropEndsWithTimeOut) {
    Connect();
    server->SetMode(0x40001, PlatformReplyMode::Silent);
    // The server drops the link while a 600 ms call waits for its reply. The call must still end
    // with the time-out code -5. Afterwards calls fail at once with -2, and a null client gives
    // -1.
    auto call = CallAsync(0x40001, "q", 600);
    ASSERT_TRUE(server->WaitForRequests(0x40001, 1, 5000));
    server->DropConnections();
    EXPECT_EQ(call.get().rc, -5);
    ASSERT_TRUE(Eventually([&] { return VXA_F_SMP_COM_TRANS_IsConnected(client) == 0; }));
    EXPECT_EQ(CallAsync(0x40001, "q").get().rc, -2);
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_CallRemoteProcess(nullptr, 1, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 10),
              -1);
}

TEST_F(VxaTransTest, LargeRequestsAndRepliesGoThroughTheBacklog) {
    Connect();
    std::string big(3 * 1024 * 1024, '\0');
    // The 3 MiB payload varies byte by byte, so a lost, doubled or reordered chunk in the echoed
    // reply changes the comparison. The 20 s limit allows for the size.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 1021);
    Call c = CallAsync(0x40001, big, 20000).get();
    ASSERT_EQ(c.rc, 0);
    EXPECT_TRUE(c.reply == big);
}

// A request longer than one 1460-byte write must not wait for the peer's
// delayed acknowledgement: every connection the transport makes, direct or
// made by its thread, sends at once.
TEST_F(VxaTransTest, EveryConnectionSendsWithoutNagleDelay) {
    // Reads TCP_NODELAY from the client's socket and also checks that getsockopt itself succeeded.
    auto noDelay = [](int s) {
        int on = 0;
        socklen_t len = sizeof on;
        EXPECT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
        return on != 0;
    };
    Connect();
    int s = VXA_F_SMP_COM_TRANS_Test_Socket(client);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(noDelay(s)) << "direct connect";
    VXA_F_SMP_COM_TRANS_StopClient(client);
    // The second client is started through StartClientEx with no callbacks, and its connection
    // comes from the client's thread. The test polls until the socket exists before reading the
    // option.
    client = VXA_F_SMP_COM_TRANS_StartClientEx("127.0.0.1", static_cast<uint16_t>(server->Port()), nullptr, nullptr,
                                               nullptr, nullptr, 1);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(Eventually([&] { return VXA_F_SMP_COM_TRANS_Test_Socket(client) >= 0; }));
    EXPECT_TRUE(noDelay(VXA_F_SMP_COM_TRANS_Test_Socket(client))) << "connect made by the thread";
}

TEST_F(VxaTransTest, ARefusingServerGivesNoClientAtOnce) {
    // The port is kept and the server stopped, so the connect is refused. Both this and an address
    // string that is not an IP must give a null client.
    int port = server->Port();
    server->Stop();
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_StartClient("127.0.0.1", static_cast<uint16_t>(port), nullptr, nullptr, 5000),
              nullptr);
    EXPECT_EQ(VXA_F_SMP_COM_TRANS_StartClient("not an ip", 1, nullptr, nullptr, 100), nullptr);
}

TEST_F(VxaTransTest, AutoReconnectReportsLossAndReconnection) {
    // Reconnection is tuned to retry every 50 ms with a 2000 ms connect limit. The state callback
    // records each change. states and its lock are static for the same no-capture reason as the
    // timer test. After the drop, the server must accept a second connection, and the recorded
    // states must begin 1, 0, 1.
    VXA_S_SMP_COM_TRANS_TIMINGS t = saved;
    t.iReconnectMs = 50;
    t.iReconnectTimeoutMs = 2000;
    VXA_F_SMP_COM_TRANS_SetTimings(&t);
    static std::mutex m;
    static std::vector<int> states;
    states.clear();
    client = VXA_F_SMP_COM_TRANS_StartClientEx(
        "127.0.0.1", static_cast<uint16_t>(server->Port()), nullptr, nullptr,
        [](void *, int state) {
            std::lock_guard<std::mutex> lock(m);
            states.push_back(state);
        },
        nullptr, 1);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server->WaitForAccepted(1, 5000));
    ASSERT_TRUE(Eventually([&] { return VXA_F_SMP_COM_TRANS_IsConnected(client) == 1; }));
    server->DropConnections();
    ASSERT_TRUE(server->WaitForAccepted(2, 10000));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return states.size() >= 3;
    }));
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(states[0], 1);
    EXPECT_EQ(states[1], 0);
    EXPECT_EQ(states[2], 1);
}

}  // namespace

namespace {

// inCallback tells the test the client's callback has started, release holds the callback inside
// its wait, and returned counts callbacks that got back out.
struct Blocking {
    VXA_H_EVENT inCallback = VXA_F_THREAD_Event_Create(1, 0);
    VXA_H_EVENT release = VXA_F_THREAD_Event_Create(1, 0);
    std::atomic<int> returned{0};
};

TEST_F(VxaTransTest, StopClientNeverFreesAClientWhoseThreadStillRuns) {
    VXA_S_SMP_COM_TRANS_TIMINGS t = saved;
    // A 50 ms stop wait makes StopClient give up while the callback is still blocked.
    t.iStopWaitMs = 50;
    VXA_F_SMP_COM_TRANS_SetTimings(&t);
    // Static: the thread may still be on its way out when the test ends.
    static Blocking b;
    client = VXA_F_SMP_COM_TRANS_StartClient(
        "127.0.0.1", static_cast<uint16_t>(server->Port()),
        [](void *u, const unsigned char *, int) {
            auto *b = static_cast<Blocking *>(u);
            VXA_F_THREAD_Event_Set(b->inCallback);
            VXA_F_THREAD_Event_Wait(b->release, 20000);
            ++b->returned;
            return 0;
        },
        &b, 2000);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server->WaitForOpenConnections(1, 5000));
    // Any packet with id 0x50001 is delivered to the notification callback, which then blocks on
    // release.
    ASSERT_TRUE(server->Send(PlatformFakeServer::Build(0x50001, 0, 1, 1, 0, {})));
    ASSERT_EQ(VXA_F_THREAD_Event_Wait(b.inCallback, 10000), 1);
    VXA_F_SMP_COM_TRANS_StopClient(client);  // gives up after 50 ms
    // Cleared so that TearDown does not stop the client a second time.
    client = nullptr;
    // The callback returns into a client that must still exist (ASan).
    VXA_F_THREAD_Event_Set(b.release);
    ASSERT_TRUE(Eventually([&] { return b.returned.load() == 1; }));
}

}  // namespace

namespace {

TEST_F(VxaTransTest, ASendWaitingForTheBacklogFailsWhenTheLinkDrops) {
    // A peer that accepts but never reads, so the request stays in the
    // backlog until the peer goes away.
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int small = 4096;
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t alen = sizeof addr;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &alen);
    client = VXA_F_SMP_COM_TRANS_StartClient("127.0.0.1", ntohs(addr.sin_port), nullptr, nullptr, 2000);
    ASSERT_NE(client, nullptr);
    int peer = accept(lfd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // An 8 MiB request cannot fit into a peer that never reads. The call must still be pending
    // after 1.5 s. When the peer closes, the call must fail with -4 instead of waiting out its 8 s
    // limit.
    auto call = CallAsync(0x40001, std::string(8 * 1024 * 1024, 'z'), 8000);
    // Time for the request to be parked in the backlog; a machine too slow
    // for that fails the write itself instead, with the same result.
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    close(peer);
    close(lfd);
    // Not a request taken for sent, waiting 8 s for its reply.
    EXPECT_EQ(call.get().rc, -4);
}

}  // namespace
