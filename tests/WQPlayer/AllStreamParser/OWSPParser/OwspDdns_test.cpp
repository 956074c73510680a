// DDNS lookups against loopback fakes of the two services.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "NetUtils.h"
#include "OwspFakeDevice.h"
#include "OwspParser.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Accepts connections on an ephemeral loopback port and runs `serve` on each,
// then closes it. Ends by itself after its connections or on destruction.
class LoopbackService {
public:
    explicit LoopbackService(std::function<void(int)> serve) : m_serve(std::move(serve)) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(m_fd, 8);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        // Polls with a 20 ms limit so m_stop is noticed between connections. Each accepted
        // connection is served and closed on this one thread, one at a time.
        m_thread = std::thread([this] {
            while (!m_stop) {
                struct pollfd p = {m_fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) continue;
                // Counted before serving, so tests can use accepted() to prove no connection was
                // made at all.
                ++m_accepted;
                m_serve(c);
                close(c);
            }
        });
    }
    ~LoopbackService() {
        // The stop flag is only seen between connections, so a serve callback still running delays
        // the join. That is why the slow fakes watch a release flag.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int port() const { return m_port; }
    int accepted() const { return m_accepted; }

private:
    std::function<void(int)> m_serve;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// Reads until `want` bytes or the text `until` arrived, or 2 s passed.
std::string ReadRequest(int fd, size_t want, const char *until = nullptr) {
    std::string got;
    char buf[512];
    // 100 polls of 20 ms give the 2 s bound, and a closed peer or error ends the loop early.
    for (int i = 0; i < 100 && got.size() < want; ++i) {
        // The stop text is checked before each read, so bytes after it that arrived in the same
        // read stay in the result.
        if (until && got.find(until) != std::string::npos) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void SendPieces(int fd, const std::string &bytes, size_t pieces) {
    // step is size / pieces + 1, so the text never needs more than pieces sends. For example, 70
    // bytes in 7 pieces gives step 11 and seven sends, and an empty string sends nothing.
    size_t step = bytes.size() / pieces + 1;
    for (size_t at = 0; at < bytes.size(); at += step) {
        // MSG_NOSIGNAL stops a client that already hung up from raising SIGPIPE in the test
        // process.
        send(fd, bytes.data() + at, std::min(step, bytes.size() - at), MSG_NOSIGNAL);
        // The 5 ms gap makes the parser see the pieces as separate reads.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

uint32_t LE32(const std::string &s, size_t at) {
    const auto *p = reinterpret_cast<const uint8_t *>(s.data()) + at;
    // The top byte is widened to uint32_t before the shift by 24, so a value above 0x7F does not
    // move into int's sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string Greeting(uint32_t a, uint32_t b, uint32_t challenge, size_t size = 24) {
    std::string g(size, '\0');
    uint32_t words[3] = {a, b, challenge};
    // Writes the three words a, b and challenge little-endian into a zero-filled buffer. A size of
    // 12 keeps exactly the three words, and smaller sizes cut them.
    for (int w = 0; w < 3; ++w)
        for (int i = 0; i < 4 && w * 4 + i < static_cast<int>(size); ++i)
            g[w * 4 + i] = static_cast<char>(words[w] >> (8 * i));
    return g;
}

std::string Reply(uint8_t a, uint8_t b, uint8_t c, uint8_t d, size_t size = 288) {
    std::string r(size, '\x5a');
    // Everything is 0x5a except bytes 12 to 15, which hold the IPv4 address in order. Replies
    // shorter than 16 bytes carry no address.
    if (size >= 16) {
        r[12] = static_cast<char>(a);
        r[13] = static_cast<char>(b);
        r[14] = static_cast<char>(c);
        r[15] = static_cast<char>(d);
    }
    return r;
}

class DdnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Short time-outs keep the failing cases quick. TearDown resets both the time-outs and the
        // DDNS settings because all three are process-wide.
        SetConnectTimeoutMs(2000);
        SetRecvTimeoutMs(1000);
    }
    void TearDown() override {
        // Default settings have empty domains, so later tests do no lookups.
        OwspParser::SetDdnsSettings(OwspDdnsSettings());
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
    }
    static void UseHttp(int port, const std::string &domain = "mydvr.test") {
        OwspDdnsSettings s;
        s.httpDomain = domain;
        s.httpWebHost = "127.0.0.1";
        s.httpPort = port;
        OwspParser::SetDdnsSettings(s);
    }
    static void UseTcp(int port, const std::string &domain = "dvrdns.test") {
        OwspDdnsSettings s;
        s.tcpDomain = domain;
        s.tcpHost = "127.0.0.1";
        s.tcpPort = port;
        OwspParser::SetDdnsSettings(s);
    }
};

// The exact request the HTTP lookup must send, compared byte for byte. The device name becomes the
// Host value, and the request ends in three CRLFs.
const char kRequestTemplate[] =
    "GET / HTTP/1.1\r\nAccept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\nUser-Agent: DDNS-dvr-v2.0\r\n"
    "Host: %s\r\nConnection: Keep-Alive\r\n\r\n\r\n";

}  // namespace

TEST_F(DdnsTest, DefaultsLookNothingUp) {
    OwspDdnsSettings d = OwspParser::DdnsSettings();
    EXPECT_TRUE(d.httpDomain.empty());
    EXPECT_TRUE(d.tcpDomain.empty());
    EXPECT_TRUE(d.httpWebHost.empty());
    EXPECT_EQ(d.httpPort, 80);
    EXPECT_EQ(d.tcpPort, 6060);
    // With empty domains a device address goes straight to the connection.
    OwspFakeDevice device;
    ASSERT_TRUE(device.Start());
    OwspParser p;
    // Prepare with a plain address, so StartStream logs in to the fake device directly.
    ASSERT_EQ(p.Prepare("127.0.0.1", device.Port(), "admin", "", 0, 0), 1);
    EXPECT_EQ(p.StartStream(), 1);
    EXPECT_TRUE(device.WaitForLogins(1, 2000));
    EXPECT_EQ(p.ResolvedAddress(), "");
}

TEST_F(DdnsTest, HttpReplies) {
    struct Case {
        std::string reply;
        size_t pieces;
        const char *address;  // null: the lookup fails
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\nLocation: http://10.1.2.3\r\nContent-Length: 0\r\n\r\n", 1, "10.1.2.3"},
        {"HTTP/1.1 200 OK\r\nLocation: http://10.1.2.3\r\nContent-Length: 0\r\n\r\n", 7, "10.1.2.3"},  // in pieces
        {"HTTP/1.1 200 OK\r\nLocation: http://10.1.2.3\r\n\r\n", 1, nullptr},  // no Content-Length
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 1, nullptr},           // no address
        {"HTTP/1.1 200 OK\r\nLocation: http://evil.example/\r\nContent-Length: 0\r\n", 1, nullptr},  // not IPv4
        {"HTTP/1.1 200 OK\r\nLocation: http://0.0.0.0\r\nContent-Length: 0\r\n", 1, nullptr},
        {"HTTP/1.1 200 OK\r\nLocation: http://\r\nContent-Length: 0\r\n", 1, nullptr},
        {"http://Content-Length", 1, nullptr},  // the line end would lie before the address
        {std::string(1024, 'A'), 1, nullptr},   // a full buffer without a terminator of its own
        {std::string(1000, 'A') + "http://1.2.3.4\r\nContent-Length", 1, nullptr},  // cut at 1,024 bytes
        {"", 1, nullptr},                       // closed without a reply
    };
    for (const auto &c : cases) {
        std::string request;
        // A new service per case. request keeps what the parser sent, so it is checked even when
        // the lookup fails.
        LoopbackService web([&](int fd) {
            request = ReadRequest(fd, 4096, "\r\n\r\n\r\n");
            SendPieces(fd, c.reply, c.pieces);
        });
        UseHttp(web.port());
        OwspParser p;
        // The parser connects to httpWebHost and httpPort from the settings; the name it is given
        // only appears as Host.
        int r = p.ResolveDdnsHttp("cam7.mydvr.test");
        // Success needs a usable IPv4 Location and a Content-Length header. A failure must leave
        // ResolvedAddress empty.
        if (c.address) {
            EXPECT_EQ(r, 1) << c.reply;
            EXPECT_EQ(p.ResolvedAddress(), c.address);
        } else {
            EXPECT_EQ(r, -1) << c.reply;
            EXPECT_EQ(p.ResolvedAddress(), "");
        }
        char expected[512];
        std::snprintf(expected, sizeof expected, kRequestTemplate, "cam7.mydvr.test");
        EXPECT_EQ(request, expected);
    }
}

TEST_F(DdnsTest, HttpServiceUnreachableIsStatusThree) {
    int port;
    {
        // The service closes as soon as its scope ends, so its port refuses the lookup's connect.
        LoopbackService gone([](int) {});
        port = gone.port();
    }
    UseHttp(port);
    OwspParser p;
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.ResolveDdnsHttp("cam.mydvr.test"), -1);
    testing::internal::GetCapturedStderr();
    // Statue_CONNECT_FAIL is the status three of the test name.
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    // An address that would add header lines to the request is not sent.
    LoopbackService web([](int) {});
    UseHttp(web.port());
    // A name with CR or LF is refused before any connect, shown by accepted() staying 0.
    EXPECT_EQ(p.ResolveDdnsHttp("cam.mydvr.test\r\nX-Other: 1"), -1);
    EXPECT_EQ(web.accepted(), 0);
}

TEST_F(DdnsTest, TcpChallengeAndReply) {
    struct Case {
        uint32_t challenge;
        uint32_t answer;
    } cases[] = {{3, 9}, {65536, 0}, {0xFFFFFFFFu, 1}, {0, 0}, {46341, 2147488281u}};
    for (const auto &c : cases) {
        std::string request;
        LoopbackService dns([&](int fd) {
            // The first two greeting words must come back at request offsets 0 and 12.
            std::string g = Greeting(0x11223344, 0x55667788, c.challenge);
            send(fd, g.data(), g.size(), MSG_NOSIGNAL);
            request = ReadRequest(fd, 112);
            std::string r = Reply(192, 168, 0, 20);
            send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        });
        UseTcp(dns.port());
        OwspParser p;
        ASSERT_EQ(p.ResolveDdnsTcp("cam3.dvrdns.test"), 1) << c.challenge;
        EXPECT_EQ(p.ResolvedAddress(), "192.168.0.20");
        // The 112-byte request holds the echoed words at 0 and 12 and a 3 at 4, with zeros at 8
        // and at 16 to 31. The name sits in a 64-byte field at 32, the answer at 96, and zeros run
        // from 100.
        ASSERT_EQ(request.size(), 112u);
        EXPECT_EQ(LE32(request, 0), 0x11223344u);
        EXPECT_EQ(LE32(request, 4), 3u);
        EXPECT_EQ(LE32(request, 8), 0u);
        EXPECT_EQ(LE32(request, 12), 0x55667788u);
        EXPECT_EQ(request.substr(16, 16), std::string(16, '\0'));
        EXPECT_EQ(request.substr(32, 64), std::string("cam3.dvrdns.test") + std::string(48, '\0'));
        EXPECT_EQ(LE32(request, 96), c.answer) << c.challenge;
        EXPECT_EQ(request.substr(100), std::string(12, '\0'));
    }
}

TEST_F(DdnsTest, TcpShortAnswersAndLongNames) {
    struct Case {
        std::string greeting;
        std::string reply;
        size_t replyPieces;
        const char *address;
    } cases[] = {
        {Greeting(1, 2, 3), Reply(10, 0, 0, 7, 16), 1, "10.0.0.7"},             // just the address field
        {Greeting(1, 2, 3), Reply(10, 0, 0, 7, 288), 5, "10.0.0.7"},            // in pieces
        {Greeting(1, 2, 3), Reply(10, 0, 0, 7, 15), 1, nullptr},                // one byte short of it
        {Greeting(1, 2, 3), std::string(1, '\x01'), 1, nullptr},                // one byte
        {Greeting(1, 2, 3), Reply(0, 0, 0, 0, 288), 1, nullptr},                // 0.0.0.0
        {Greeting(1, 2, 3), "", 1, nullptr},                                    // no reply
        {Greeting(1, 2, 3, 12), Reply(10, 0, 0, 8), 1, "10.0.0.8"},             // short greeting
        {"", "", 1, nullptr},                                                   // no greeting
    };
    // 16 reply bytes are enough because the address ends at byte 15, while 15 bytes fail. A
    // 12-byte greeting still carries the challenge word, so that case resolves.
    for (const auto &c : cases) {
        std::string request;
        LoopbackService dns([&](int fd) {
            // No greeting: the service closes at once and the lookup must fail.
            if (c.greeting.empty()) return;
            send(fd, c.greeting.data(), c.greeting.size(), MSG_NOSIGNAL);
            request = ReadRequest(fd, 112);
            SendPieces(fd, c.reply, c.replyPieces);
        });
        UseTcp(dns.port());
        OwspParser p;
        int r = p.ResolveDdnsTcp("cam.dvrdns.test");
        if (c.address) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(p.ResolvedAddress(), c.address);
        } else {
            EXPECT_EQ(r, -1) << "reply of " << c.reply.size() << " bytes";
            EXPECT_EQ(p.ResolvedAddress(), "");
        }
    }

    // A name longer than 63 characters is cut to 63 and stays terminated.
    std::string request;
    LoopbackService dns([&](int fd) {
        std::string g = Greeting(1, 2, 3);
        send(fd, g.data(), g.size(), MSG_NOSIGNAL);
        request = ReadRequest(fd, 112);
        std::string r = Reply(1, 2, 3, 4);
        send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    });
    UseTcp(dns.port());
    OwspParser p;
    // 80 'n's plus the domain is far over 63 characters. Request bytes 32 to 94 must hold the
    // first 63, and byte 95 the terminator.
    std::string name = std::string(80, 'n') + ".dvrdns.test";
    ASSERT_EQ(p.ResolveDdnsTcp(name.c_str()), 1);
    ASSERT_EQ(request.size(), 112u);
    EXPECT_EQ(request.substr(32, 63), name.substr(0, 63));
    EXPECT_EQ(request[95], '\0');
}

TEST_F(DdnsTest, TcpLookupHostComesFromTheAddress) {
    OwspDdnsSettings s;
    s.tcpDomain = "dvrdns.test";
    // tcpHost is left empty, so the lookup host must come from the address itself.
    s.tcpPort = 1;
    OwspParser::SetDdnsSettings(s);
    OwspParser p;
    // No '.' means no lookup host: fails before any connection.
    EXPECT_EQ(p.ResolveDdnsTcp("nodots"), -1);
    // A failure before any connect leaves the status at Statue_READY.
    EXPECT_EQ(p.GetStatus(), Statue_READY);
    // ddns.dvrdns.test does not resolve here: a connect failure, status 3.
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.ResolveDdnsTcp("cam.dvrdns.test"), -1);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
}

TEST_F(DdnsTest, StartStreamConnectsToTheResolvedAddress) {
    OwspFakeDevice device;
    ASSERT_TRUE(device.Start());
    LoopbackService web([](int fd) {
        ReadRequest(fd, 4096, "\r\n\r\n\r\n");
        std::string reply = "HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1\r\nContent-Length: 0\r\n\r\n";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    });
    LoopbackService dns([](int fd) {
        std::string g = Greeting(1, 2, 3);
        send(fd, g.data(), g.size(), MSG_NOSIGNAL);
        ReadRequest(fd, 112);
        std::string r = Reply(127, 0, 0, 1);
        send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    });
    OwspDdnsSettings s;
    s.httpDomain = "mydvr.test";
    s.httpWebHost = "127.0.0.1";
    s.httpPort = web.port();
    s.tcpDomain = "dvrdns.test";
    s.tcpHost = "127.0.0.1";
    s.tcpPort = dns.port();
    OwspParser::SetDdnsSettings(s);

    // The names do not resolve themselves: only the lookups can connect them.
    const char *names[] = {"http://cam.mydvr.test", "cam.dvrdns.test", "cam.mydvr.test.dvrdns.test"};
    for (size_t i = 0; i < 3; ++i) {
        OwspParser p;
        ASSERT_EQ(p.Prepare(names[i], device.Port(), "admin", "", 0, 0), 1);
        EXPECT_EQ(p.StartStream(), 1) << names[i];
        EXPECT_EQ(p.ResolvedAddress(), "127.0.0.1");
        // Each pass adds one login, so i + 1 in total.
        EXPECT_TRUE(device.WaitForLogins(i + 1, 2000));
    }
    EXPECT_EQ(web.accepted(), 2);  // the first service wins when both match
    EXPECT_EQ(dns.accepted(), 1);

    // A failed lookup: status 3 and no connection to the device.
    s.httpPort = dns.port();  // the wrong kind of service answers
    // The TCP fake gets the HTTP request and never sends an HTTP reply, so the lookup fails.
    OwspParser::SetDdnsSettings(s);
    OwspParser p;
    ASSERT_EQ(p.Prepare("cam.mydvr.test", device.Port(), "admin", "", 0, 0), 1);
    EXPECT_EQ(p.StartStream(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    // Still the three connections from the loop: the failed lookup never reached the device.
    EXPECT_EQ(device.TotalConnections(), 3);
}

TEST_F(DdnsTest, HttpReplyWithoutTheHeaderFailsWithoutWaitingForMore) {
    // Waiting for more would take the whole minute of the time-out.
    SetRecvTimeoutMs(60000);
    std::atomic<bool> release{false};
    LoopbackService web([&](int fd) {
        ReadRequest(fd, 4096, "\r\n\r\n\r\n");
        // The headers end without Content-Length while the connection stays open. The lookup must
        // fail on what it has rather than read on until the 60 s time-out.
        std::string reply = "HTTP/1.1 200 OK\r\nLocation: http://10.1.2.3\r\nConnection: Keep-Alive\r\n\r\n";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // The hold lasts up to 90 s. Setting release lets the serve callback end, so the service's
        // destructor can join.
        for (int i = 0; i < 9000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    UseHttp(web.port());
    OwspParser p;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(p.ResolveDdnsHttp("cam.mydvr.test"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    release = true;
}

// A service that sends a byte now and then, never the whole answer: the
// lookup gives up after about one receive time-out in all, not one per byte.
TEST_F(DdnsTest, TrickledRepliesGiveUpAfterOneReceiveTimeout) {
    // One time-out is 2 s, in which four bytes come; a time-out per byte
    // would last as long as the trickle, two minutes.
    SetRecvTimeoutMs(2000);
    std::atomic<bool> release{false};
    auto trickle = [&](int fd) {
        // One byte every 500 ms, up to 240 bytes, lasts two minutes. It stops early when the
        // client closes.
        for (int i = 0; i < 240 && !release; ++i) {
            if (send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    };
    {
        LoopbackService web([&](int fd) {
            ReadRequest(fd, 4096, "\r\n\r\n\r\n");
            trickle(fd);
        });
        UseHttp(web.port());
        OwspParser p;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.ResolveDdnsHttp("cam.mydvr.test"), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        release = true;
    }
    release = false;
    {
        LoopbackService dns([&](int fd) {
            std::string g = Greeting(1, 2, 3);
            send(fd, g.data(), g.size(), MSG_NOSIGNAL);
            ReadRequest(fd, 112);
            trickle(fd);  // the address field never completes in time
        });
        UseTcp(dns.port());
        OwspParser p;
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(p.ResolveDdnsTcp("cam.dvrdns.test"), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
        EXPECT_EQ(p.ResolvedAddress(), "");
        release = true;
    }
}

// Stopping a tile whose parser is still inside a DDNS lookup (a service that
// accepted and keeps quiet, or one that never answers the connect) returns
// at once instead of waiting out the lookup's time-outs.
TEST_F(DdnsTest, StopGivesUpALookupInProgress) {
    // Waiting out the lookup would take a minute or more.
    SetRecvTimeoutMs(60000);
    // Both time-outs are a minute, so only Stop can end the lookup inside the 30 s bound.
    SetConnectTimeoutMs(60000);
    std::atomic<bool> release{false};
    LoopbackService quiet([&](int fd) {
        ReadRequest(fd, 4096, "\r\n\r\n\r\n");
        for (int i = 0; i < 9000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    // A listener whose accept queue is full leaves the next connect unanswered.
    int full = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Backlog 0 plus the filler connection fills the queue, so the parser's connect to fullPort
    // gets no answer.
    ASSERT_EQ(listen(full, 0), 0);
    socklen_t len = sizeof a;
    getsockname(full, reinterpret_cast<sockaddr *>(&a), &len);
    const int fullPort = ntohs(a.sin_port);
    int filler = CreateTcpSocket();
    ASSERT_EQ(ConnectWithTimeout(filler, "127.0.0.1", fullPort), 0);

    struct Case {
        const char *name;
        bool http;
        int port;
    } cases[] = {
        {"cam.mydvr.test", true, quiet.port()},   // waiting for the reply
        {"cam.dvrdns.test", false, quiet.port()}, // waiting for the greeting
        {"cam.mydvr.test", true, fullPort},       // waiting for the connect
        {"cam.dvrdns.test", false, fullPort},
    };
    for (const auto &c : cases) {
        if (c.http)
            UseHttp(c.port);
        else
            UseTcp(c.port);
        OwspParser p;
        // Port 1 is the device port, which is never reached because the lookup is stopped first.
        ASSERT_EQ(p.Prepare(c.name, 1, "admin", "", 0, 0), 1);
        // -100 means StartStream has not returned yet.
        std::atomic<int> started{-100};
        testing::internal::CaptureStderr();
        std::thread starting([&] { started = p.StartStream(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(started.load(), -100) << c.name << " " << c.port << ": the lookup should still be waiting";
        auto t0 = std::chrono::steady_clock::now();
        // Stop runs on this thread while StartStream blocks on the other. StartStream must then
        // return 0 with Statue_STOPPED.
        p.Stop();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << c.name << " " << c.port;
        starting.join();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(started.load(), 0);
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
        EXPECT_EQ(p.ResolvedAddress(), "");
    }
    // Setting release lets the quiet service's last serve callback end, so its destructor's join
    // returns.
    release = true;
    CloseSocket(filler);
    close(full);
}
