// Bytes of the JSON device protocol: heads, body layout, escaping, builders,
// time texts and the readers of the device's replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "HzxmParser.h"
#include "HzxmTestUtil.h"
#include "MD5.h"

using namespace hzxmtest;

namespace {

// Turns a builder's return value into the body text: a negative or zero count is recorded as a
// test failure and yields an empty string, so later comparisons fail with readable output.
std::string Body(int n, const char *buf) {
    EXPECT_GT(n, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Parses with jsoncpp's standard reader, so each body must be valid JSON by that library and not
// just by the code that wrote it; on failure the offending text is printed.
Json::Value ParseStd(const std::string &text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    Json::Value v;
    std::string err;
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &err)) << text;
    return v;
}

// Builds a _DateTime in the order year, month, day, hour, minute, second, with minsecond always 0;
// TimeOf(T(2014, 3, 5, 9, 8, 7)) gives "2014-03-05 09:08:07".
_DateTime T(int y, int mo, int d, int h, int mi, int s) {
    return _DateTime{static_cast<int16_t>(y), static_cast<int16_t>(mo), static_cast<uint8_t>(d),
                     static_cast<uint8_t>(h), static_cast<uint8_t>(mi), static_cast<uint8_t>(s), 0};
}

std::string TimeOf(const _DateTime &t) {
    // FormatDeviceTime writes 19 characters plus the terminator, so 20 bytes are enough; TimeTexts
    // checks that even out-of-range fields never make it longer.
    char text[20];
    FormatDeviceTime(t, text);
    return text;
}

// A listener that captures the first bytes a client sends.
struct Capture {
    // Loopback listening socket; fd stays -1 only if socket() fails.
    int fd = -1;
    int port = 0;
    Capture() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 in the zeroed address lets the system pick a free port, and getsockname reads
        // back the one it chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Capture() { close(fd); }
    // Accepts one client and gathers bytes until at least want have arrived, the peer closes, or
    // about 300 polls of 10 ms pass; a client that never connects within 3 s yields an empty
    // vector.
    std::vector<uint8_t> Read(size_t want) {
        std::vector<uint8_t> got;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) return got;
        int c = accept(fd, nullptr, nullptr);
        uint8_t buf[2048];
        for (int i = 0; i < 300 && got.size() < want; ++i) {
            pollfd q{c, POLLIN, 0};
            // A quiet 10 ms poll is not an end: it uses one of the 300 rounds and the loop tries
            // again, so slow senders still get about 3 s.
            if (poll(&q, 1, 10) <= 0) continue;
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        close(c);
        return got;
    }
};

// ---------------------------------------------------------------- golden bytes

TEST(HzxmMessages, LoginRequestOnTheWire) {
    Capture server;
    HzxmParser parser;
    HzxmTimings t = FastTimings();
    // Fewer login polls keep Prepare's wait for a reply short, because this listener reads the
    // request but never answers.
    t.loginPolls = 20;
    parser.SetTimings(t);
    int result = 0;
    std::thread client([&] { result = parser.Prepare("127.0.0.1", server.port, "admin", "abc", 0, 0); });
    // 123 bytes is the 20-byte head plus the 103-byte login body, and 103 is the 0x67 found at
    // byte 16 of the head.
    std::vector<uint8_t> got = server.Read(123);
    client.join();
    // With no reply Prepare gives -2 and leaves the parser in the connect-fail state.
    EXPECT_EQ(result, -2);   // nothing answered
    EXPECT_EQ(parser.GetStatus(), Statue_CONNECT_FAIL);

    // Bytes 14 and 15 hold the message id low byte first, as HeadCarriesSessionAndId shows with
    // 1440.
    const uint8_t head[20] = {0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xe8, 0x03, 0x67, 0, 0, 0};
    ASSERT_EQ(got.size(), 123u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 20), std::vector<uint8_t>(head, head + 20));
    EXPECT_EQ(std::string(got.begin() + 20, got.end()),
              "{ \"EncryptType\" : \"MD5\", \"LoginType\" : \"DVRIP-Mobile\", \"PassWord\" : \"LkM7s2Ht\", "
              "\"UserName\" : \"admin\" }\n");
}

TEST(HzxmMessages, HeadCarriesSessionAndId) {
    HzxmParser p;
    p.SetSessionIdForTest(0x12345678);
    uint8_t head[16];
    // The session id goes into bytes 4 to 7 low byte first (0x12345678 becomes 78 56 34 12), and
    // the id 1440 = 0x05A0 goes into bytes 14 and 15 as A0 05.
    p.MakeCommandHeader(1440, head);
    const uint8_t want[16] = {0xff, 0, 0, 0, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0xa0, 0x05};
    EXPECT_EQ(0, std::memcmp(head, want, 16));
}

TEST(HzxmMessages, DeviceAddressRequestFor20CharacterId) {
    // The request is a 16-byte head and a 120-byte XML body, 136 bytes in all, and 120 is the 0x78
    // at byte 11 of the head.
    std::vector<uint8_t> r = HzxmParser::MakeDeviceAddressRequest("ABCDEFGHIJ0123456789");
    ASSERT_EQ(r.size(), 136u);
    const uint8_t head[16] = {0, 0, 0, 0xC9, 0, 0, 4, 0x12, 0, 0, 0, 0x78, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(r.data(), head, 16));
    EXPECT_EQ(std::string(r.begin() + 16, r.end()),
              "<?xml version=\"1.0 \" encoding=\"utf-8\" ?>\n<DeviceMessage>\n    <DeviceID>ABCDEFGHIJ0123456789</DeviceID>\n"
              "</DeviceMessage>\n");
}

TEST(HzxmMessages, DeviceIdOrAddress) {
    const struct {
        const char *address;
        bool id;
    } cases[] = {{"192.168.1.10", false},     {"cam.example.org", false}, {"ABC123456789", true},
                 {"device7", true},           {"AA:BB:CC:DD:EE:FF", true}, {"localhost", true},
                 {"LocalHost", true},         {"", false}};
    // Dotted names and the empty string count as addresses; the other cases, including
    // colon-separated text and "localhost" in any case, count as device ids.
    for (const auto &c : cases) EXPECT_EQ(HzxmParser::IsDeviceId(c.address), c.id) << c.address;
}

// ---------------------------------------------------------------- compact JSON

TEST(HzxmMessages, CompactWriterLayoutAndEscaping) {
    Json::Value v(Json::objectValue);
    v["b"] = -12;
    v["B"] = true;
    v["a"] = Json::Value(Json::objectValue);
    v["list"].append(1);
    v["list"].append("x");
    v["nil"] = Json::Value();
    v["text"] = "quote\" back\\ nl\n tab\t bell\x07 caf\xc3\xa9";
    v["u"] = 4000000000u;
    EXPECT_EQ(CompactJsonWriter(v),
              "{ \"B\" : true, \"a\" : {  }, \"b\" : -12, \"list\" : [ 1, \"x\" ], \"nil\" : null, "
              "\"text\" : \"quote\\\" back\\\\ nl\\n tab\\t bell\\u0007 caf\xc3\xa9\", \"u\" : 4000000000 }");
    // An empty object prints as "{  }" with two spaces, and the writer adds no newline; the
    // message builders add their own.
    EXPECT_EQ(CompactJsonWriter(Json::Value(Json::objectValue)), "{  }");
}

TEST(HzxmMessages, MonitorBodyLayout) {
    HzxmParser p;
    p.SetSessionIdForTest(0x1b);
    char buf[1024];
    // Stream 1 selects "Extra" and stream 0 "Main"; the session id prints as lowercase hex with no
    // padding.
    EXPECT_EQ(Body(p.MakeMonitorJson(2, 1, HZXM_MONITOR_CLAIM, buf), buf),
              "{ \"Name\" : \"OPMonitor\", \"OPMonitor\" : { \"Action\" : \"Claim\", \"Parameter\" : { \"Channel\" : 2, "
              "\"CombinMode\" : \"NONE\", \"StreamType\" : \"Extra\", \"TransMode\" : \"TCP\" } }, \"SessionID\" : "
              "\"0x1b\" }\n");
    std::string start = Body(p.MakeMonitorJson(0, 0, HZXM_MONITOR_START, buf), buf);
    EXPECT_NE(start.find("\"Action\" : \"Start\""), std::string::npos);
    EXPECT_NE(start.find("\"StreamType\" : \"Main\""), std::string::npos);
}

TEST(HzxmMessages, SessionTexts) {
    HzxmParser p;
    char buf[1024];
    const struct {
        uint32_t id;
        const char *keepAlive;
        const char *request;
    } cases[] = {{0x1b, "0x0000001b", "0x1b"}, {0x1234, "0x00001234", "0x1234"}, {0, "0x00000000", "0x0"},
                 {0xdeadbeef, "0xdeadbeef", "0xdeadbeef"}};
    for (const auto &c : cases) {
        p.SetSessionIdForTest(c.id);
        // Keep-alive uses the key "session_id" with eight zero-padded hex digits, while the other
        // requests use "SessionID" with minimal digits; id 0 gives "0x00000000" and "0x0".
        EXPECT_EQ(Body(p.MakeKeepAliveJson(buf), buf),
                  std::string("{ \"Name\" : \"KeepAlive\", \"session_id\" : \"") + c.keepAlive + "\" }\n");
        std::string q = Body(p.MakeFileQueryJson(T(2014, 3, 15, 0, 0, 0), T(2014, 3, 15, 23, 59, 59), 0, 1, buf), buf);
        EXPECT_NE(q.find(std::string("\"SessionID\" : \"") + c.request + "\""), std::string::npos) << q;
    }
}

TEST(HzxmMessages, FileQueryBodyAndEventLetters) {
    HzxmParser p;
    p.SetSessionIdForTest(0x1b);
    char buf[1024];
    EXPECT_EQ(Body(p.MakeFileQueryJson(T(2014, 3, 5, 0, 0, 0), T(2014, 3, 5, 23, 59, 59), 3, 1, buf), buf),
              "{ \"Name\" : \"OPFileQuery\", \"OPFileQuery\" : { \"BeginTime\" : \"2014-03-05 00:00:00\", \"Channel\" : 3, "
              "\"DriverTypeMask\" : \"0x0000FFFF\", \"EndTime\" : \"2014-03-05 23:59:59\", \"Event\" : \"R\", "
              "\"Type\" : \"h264\" }, \"SessionID\" : \"0x1b\" }\n");
    // File type to event letter: 2 and 7 give "A", 3 gives "*", 4 "H", 6 "M"; every other value,
    // including -1 and 1000, falls back to "R".
    const struct {
        int type;
        const char *letter;
    } letters[] = {{-1, "R"}, {0, "R"}, {1, "R"}, {2, "A"}, {3, "*"}, {4, "H"},
                   {5, "R"},  {6, "M"}, {7, "A"}, {8, "R"}, {9, "R"}, {1000, "R"}};
    for (const auto &c : letters) {
        Json::Value v = ParseStd(Body(p.MakeFileQueryJson(T(2014, 1, 1, 0, 0, 0), T(2014, 1, 1, 1, 0, 0), 0, c.type, buf), buf));
        EXPECT_EQ(v["OPFileQuery"]["Event"].asString(), c.letter) << "file type " << c.type;
    }
}

TEST(HzxmMessages, PlayBackBodyForEachAction) {
    HzxmParser p;
    p.SetSessionIdForTest(0x1b);
    // The channel set here, not anything in the file record, becomes the "Value" parameter of the
    // playback body.
    p.SetChannelForTest(2);
    _VideoFileInfo f{};
    std::strcpy(f.VideoFileName, "/idea0/2014-03-15/003/10.59.50-11.05.00[R][@1c3][0].h264");
    f.StartTime = T(2014, 3, 15, 10, 59, 50);
    f.EndTime = T(2014, 3, 15, 11, 5, 0);
    char buf[1024];
    EXPECT_EQ(Body(p.MakePlayBackJson(f, HZXM_PB_CLAIM, buf), buf),
              "{ \"Name\" : \"OPPlayBack\", \"OPPlayBack\" : { \"Action\" : \"Claim\", \"EndTime\" : \"2014-03-15 11:05:00\", "
              "\"Parameter\" : { \"FileName\" : \"/idea0/2014-03-15/003/10.59.50-11.05.00[R][@1c3][0].h264\", "
              "\"PlayMode\" : \"ByName\", \"TransMode\" : \"TCP\", \"Value\" : 2 }, \"StartTime\" : \"2014-03-15 10:59:50\" }, "
              "\"SessionID\" : \"0x1b\" }\n");
    // Action numbers 0 to 6 select these texts in this order; EveryBodyIsStandardJson relies on
    // action 0 being the first playback body.
    const char *actions[] = {"Claim", "Start", "Stop", "Pause", "Fast", "Continue", "Locate"};
    for (int a = 0; a <= 6; ++a) {
        Json::Value v = ParseStd(Body(p.MakePlayBackJson(f, a, buf), buf));
        EXPECT_EQ(v["OPPlayBack"]["Action"].asString(), actions[a]);
    }
}

TEST(HzxmMessages, PtzBodiesByCommandGroup) {
    HzxmParser p;
    char buf[1024];
    // Every PTZ body is built for channel 2 and session 0x1b, so the table below shows how the
    // command and the start flag change the parameters.
    auto ptz = [&](int cmd, int param, int start) {
        return ParseStd(Body(p.MakePtzJson(cmd, param, 2, 0x1b, start, buf), buf))["OPPTZControl"];
    };
    // Each row gives the command, parameter and start flag, then the Channel, Preset, Step and
    // Tour expected; for example command 9 puts the parameter into Step and shows Preset 65535
    // when started but -1 when stopped, while 16 and 18 report Channel -1 when not started.
    const struct {
        int cmd, param, start;
        int channel, preset, step, tour;
    } cases[] = {
        {9, 4, 1, 2, 65535, 4, 0},   {9, 4, 0, 2, -1, 4, 0},    {22, 7, 1, 2, 65535, 7, 0},
        {16, 3, 1, 2, 3, 0, 0},      {16, 3, 0, -1, 3, 0, 0},   {18, 9, 0, -1, 9, 0, 0},
        {15, 3, 1, 2, 0, 0, 1},      {25, 3, 1, 2, 0, 0, 1},    {26, 3, 0, 2, 0, 0, 1},
        {19, 3, 1, 2, 3, 5, 1},      {27, 8, 1, 2, 8, 5, 1},    {40, 1, 1, 2, 1, 5, 1},
    };
    for (const auto &c : cases) {
        Json::Value op = ptz(c.cmd, c.param, c.start);
        const Json::Value &par = op["Parameter"];
        EXPECT_EQ(par["Channel"].asInt(), c.channel) << c.cmd;
        EXPECT_EQ(par["Preset"].asInt(), c.preset) << c.cmd;
        EXPECT_EQ(par["Step"].asInt(), c.step) << c.cmd;
        EXPECT_EQ(par["Tour"].asInt(), c.tour) << c.cmd;
        EXPECT_EQ(par["AUX"]["Number"].asInt(), 0);
        EXPECT_EQ(par["AUX"]["Status"].asString(), "On");
        EXPECT_EQ(par["MenuOpts"].asString(), "Enter");
        EXPECT_EQ(par["Pattern"].asString(), "Start");
    }
    const char *texts[] = {"ZoomWide", "ZoomTile", "FocusNear", "FocusFar", "DirectionUp", "DirectionDown",
                           "DirectionLeft", "DirectionRight", "IRISLarge", "IRISSmall", "StartTour", "GotoPreset",
                           "SetPreset", "ClearPreset", nullptr, nullptr, "DirectionLeftUp", "DirectionLeftDown",
                           "DirectionRightDown", "DirectionRightUp", "StopTour", "ClearTour", "AddTour", "DeleteTour"};
    // Commands 5 to 28 carry a Command text taken from the table at cmd - 5; 19 and 20 map to null
    // and, like every command outside 5 to 28, must have no Command member at all.
    for (int cmd = 0; cmd <= 30; ++cmd) {
        Json::Value op = ptz(cmd, 1, 1);
        const char *want = cmd >= 5 && cmd <= 28 ? texts[cmd - 5] : nullptr;
        if (want)
            EXPECT_EQ(op["Command"].asString(), want) << cmd;
        else
            EXPECT_FALSE(op.isMember("Command")) << cmd;
    }
    // AUX must come before Channel and Pattern before Preset in the raw text, the byte order of
    // keys that the compact writer keeps.
    std::string text = Body(p.MakePtzJson(9, 4, 2, 0x1b, 1, buf), buf);
    EXPECT_LT(text.find("\"AUX\""), text.find("\"Channel\""));
    EXPECT_LT(text.find("\"Pattern\""), text.find("\"Preset\""));
}

// Every body, with names holding quotes, backslashes and control characters,
// must be standard JSON whose objects list their keys in byte order.
TEST(HzxmMessages, EveryBodyIsStandardJson) {
    HzxmParser p;
    p.SetSessionIdForTest(0x1b);
    // A user name holding a quote, a backslash, a newline and a control byte checks that escaping
    // keeps each body on one line and decodes back to the same text.
    const std::string user = "ad\"m\\in\n\x01";
    const std::string name = "/idea0/2014-03-15/001/a\"b\\c\td.h264";
    char buf[1024];
    std::vector<std::string> bodies;
    // Body order matters below: 0 and 1 are logins, 2 is keep-alive, 3 to 6 are the four monitor
    // bodies, so 7 is the Claim playback.
    bodies.push_back(Body(p.MakeLoginJson(user.c_str(), "pw", buf), buf));
    bodies.push_back(Body(p.MakeLoginJson("admin", "", buf), buf));
    bodies.push_back(Body(p.MakeKeepAliveJson(buf), buf));
    for (int a = 0; a < 2; ++a)
        for (int s = 0; s < 2; ++s) bodies.push_back(Body(p.MakeMonitorJson(3, s, a, buf), buf));
    _VideoFileInfo f{};
    std::strcpy(f.VideoFileName, name.c_str());
    f.StartTime = T(2014, 3, 15, 10, 0, 0);
    f.EndTime = T(2014, 3, 15, 10, 5, 0);
    for (int a = 0; a <= 6; ++a) bodies.push_back(Body(p.MakePlayBackJson(f, a, buf), buf));
    for (int type = 0; type <= 8; ++type)
        bodies.push_back(Body(p.MakeFileQueryJson(f.StartTime, f.EndTime, 1, type, buf), buf));
    for (int cmd = 0; cmd <= 30; ++cmd)
        for (int s = 0; s < 2; ++s) bodies.push_back(Body(p.MakePtzJson(cmd, 3, 1, 0x1b, s, buf), buf));

    // mkdtemp needs a writable array ending in XXXXXX, which is why dir is a char array and not a
    // string literal.
    char dir[] = "/tmp/hzxmjsonXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/bodies.txt";
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto &b : bodies) {
            ASSERT_EQ(b.back(), '\n');
            // Each body must end in its only newline, because the script splits the file on
            // newlines and treats each piece as one JSON document.
            ASSERT_EQ(b.find('\n'), b.size() - 1) << "one line per body";
            out << b;
        }
    }
    // Python's json module serves as a second, independent parser; the hook compares each object's
    // keys as UTF-8 bytes with their sorted order and prints UNSORTED on any mismatch, then every
    // body is printed again with sorted keys.
    const char *script =
        "import json, sys\n"
        "def hook(pairs):\n"
        "    keys = [k.encode('utf-8') for k, _ in pairs]\n"
        "    if keys != sorted(keys): print('UNSORTED', keys)\n"
        "    return dict(pairs)\n"
        "for line in open(sys.argv[1], 'rb').read().decode('utf-8').split('\\n')[:-1]:\n"
        "    print(json.dumps(json.loads(line, object_pairs_hook=hook), sort_keys=True))\n";
    int status = 0;
    std::string out = RunPython(script, file, &status);
    std::remove(file.c_str());
    rmdir(dir);
    // A nonzero exit status means Python rejected some body; its output, including the traceback,
    // is printed.
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("UNSORTED"), std::string::npos) << out;
    std::istringstream lines(out);
    std::vector<Json::Value> decoded;
    // The re-printed lines go back through jsoncpp so that decoded fields can be compared with the
    // inputs, which shows nothing was lost in escaping.
    for (std::string line; std::getline(lines, line);) decoded.push_back(ParseStd(line));
    ASSERT_EQ(decoded.size(), bodies.size());
    EXPECT_EQ(decoded[0]["UserName"].asString(), user);
    // Nine bytes hold the eight-character digest plus its terminator; the empty password must
    // still produce a digest, not an empty PassWord.
    char digest[9] = {0};
    MakeLoginPasswordDigest(digest, "");
    EXPECT_EQ(decoded[1]["PassWord"].asString(), digest);
    EXPECT_EQ(decoded[7]["OPPlayBack"]["Parameter"]["FileName"].asString(), name);
}

TEST(HzxmMessages, OversizedTextIsRefusedNotCut) {
    HzxmParser p;
    char buf[1024];
    // 500 quotes escape to 1000 characters, which with the rest of the login body no longer fits
    // the 1024-byte buffer; the builder must return -1 rather than write a cut body.
    std::string huge(500, '"');   // every character doubles when escaped
    EXPECT_EQ(p.MakeLoginJson(huge.c_str(), "x", buf), -1);
    std::string fits(200, 'u');
    EXPECT_GT(p.MakeLoginJson(fits.c_str(), "x", buf), 0);
}

// ---------------------------------------------------------------- times

TEST(HzxmMessages, TimeTexts) {
    EXPECT_EQ(TimeOf(T(2014, 3, 5, 9, 8, 7)), "2014-03-05 09:08:07");
    // The year is zero-padded to four digits.
    EXPECT_EQ(TimeOf(T(999, 12, 31, 23, 59, 59)), "0999-12-31 23:59:59");
    EXPECT_EQ(TimeOf(T(-5, 200, 31, 250, 59, 59)).size(), 19u);   // never longer than its 19 characters

    const struct {
        const char *text;
        int y, mo, d, h, mi, s;
    } reads[] = {
        {"2014-03-15 10:30:45", 2014, 3, 15, 10, 30, 45},
        {"2014/03/15T10.30.45", 2014, 3, 15, 10, 30, 45},   // separators are not checked
        {"2014-03-15", 2014, 3, 15, 0, 0, 0},               // past the end: 0
        {"20x4-0a-15 1:30:4", 20, 0, 15, 1, 0, 0},           // leading digits only, fixed positions
        {"", 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : reads) {
        _DateTime t = ParseDeviceTime(c.text);
        EXPECT_EQ(t.year, c.y) << c.text;
        EXPECT_EQ(t.month, c.mo) << c.text;
        EXPECT_EQ(t.day, c.d) << c.text;
        EXPECT_EQ(t.hour, c.h) << c.text;
        EXPECT_EQ(t.minute, c.mi) << c.text;
        EXPECT_EQ(t.second, c.s) << c.text;
        EXPECT_EQ(t.minsecond, 0);
    }

    _DateTime t{};
    t.minsecond = 123;
    // Unpacking fills the date and time fields but leaves minsecond as it was, so the 123 set
    // beforehand survives.
    UnpackDeviceTime(0x38DEA7AD, &t);
    EXPECT_EQ(TimeOf(t), "2014-03-15 10:30:45");
    EXPECT_EQ(t.minsecond, 123);
}

// ---------------------------------------------------------------- readers

std::vector<uint8_t> LoginReply(const std::string &body, uint16_t id = 1001, uint32_t session = 0x1b) {
    // Wraps a body as a reply with message id 1001 and session 0x1b unless the caller picks
    // others.
    return Message(id, body, session);
}

TEST(HzxmReaders, LoginResultCodes) {
    const struct {
        int result;
        int status;
        // Only result 100 logs in (status 5); the other codes fall into the status groups -4, -2,
        // -16 and -1, and unknown values such as 101, 0 and -1 give status 3.
        int accepted;
    } cases[] = {{100, 5, 1},  {104, -4, 0}, {207, -4, 0}, {212, -4, 0}, {106, -2, 0}, {205, -2, 0},
                 {107, -16, 0}, {204, -16, 0}, {206, -16, 0}, {203, -1, 0}, {214, -1, 0}, {215, -1, 0},
                 {101, 3, 0},  {0, 3, 0},    {-1, 3, 0}};
    for (const auto &c : cases) {
        HzxmParser p;
        std::string body = "{\"AliveInterval\":20,\"ChannelNum\":4,\"DeviceType \":\"DVR\",\"ExtraChannel\":0,\"Ret\":" +
                           std::to_string(c.result) + ",\"SessionID\":\"0x1B\"}";
        std::vector<uint8_t> m = LoginReply(body);
        EXPECT_EQ(p.ParseLoginReply(m.data(), m.size()), c.accepted) << c.result;
        EXPECT_EQ(p.GetStatus(), c.status) << c.result;
        EXPECT_EQ(p.IsLoggedIn(), c.accepted == 1);
        // The interval in seconds becomes milliseconds (20 becomes 20000), and the channel count
        // and session are taken even when the result rejects the login.
        EXPECT_EQ(p.KeepAliveIntervalMs(), 20000);
        EXPECT_EQ(p.ChannelCount(), 4);
        EXPECT_EQ(p.SessionId(), 0x1bu);
    }
}

TEST(HzxmReaders, LoginReplyEdges) {
    {   // another message id: rejected, status unchanged, but the session is taken
        HzxmParser p;
        // Id 1007 is not a login reply, so it returns 0 and leaves the status at 0, yet its head
        // session 0x99 is still stored while none was held.
        std::vector<uint8_t> m = LoginReply("{}", 1007, 0x99);
        EXPECT_EQ(p.ParseLoginReply(m.data(), m.size()), 0);
        EXPECT_EQ(p.GetStatus(), 0);
        EXPECT_EQ(p.SessionId(), 0x99u);
        std::vector<uint8_t> m2 = LoginReply("{}", 1007, 0x55);
        p.ParseLoginReply(m2.data(), m2.size());
        EXPECT_EQ(p.SessionId(), 0x99u) << "a held session stays";
    }
    // With keys A to E, the null case below still logs in, so members are read by position, not by
    // name; these bodies fail through too few members, wrong member types, a non-object top level,
    // unparsable text, or a result too large for an int.
    const char *bad[] = {
        "{\"AliveInterval\":20,\"ChannelNum\":4,\"Ret\":100}",                         // too few members
        "{\"A\":20,\"B\":4,\"C\":0,\"D\":0,\"E\":\"100\"}",                            // result as text
        "{\"A\":20,\"B\":[4],\"C\":0,\"D\":0,\"E\":100}",                              // channel count as array
        "{\"A\":{},\"B\":4,\"C\":0,\"D\":0,\"E\":100}",                                 // interval as object
        "[1,2,3,4,5]", "not json at all", "", "{\"A\":1,\"B\":2,\"C\":3,\"D\":4,\"E\":99999999999}",
    };
    for (const char *body : bad) {
        HzxmParser p;
        std::vector<uint8_t> m = LoginReply(body);
        EXPECT_EQ(p.ParseLoginReply(m.data(), m.size()), 0) << body;
        EXPECT_FALSE(p.IsLoggedIn()) << body;
        EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL) << body;
    }
    {   // null members count as 0; text after a zero byte is not read
        HzxmParser p;
        // The zero byte ends the text the reader sees, so "garbage" after it does not spoil the
        // parse; the null interval and channel count read as 0.
        std::string body = std::string("{\"A\":null,\"B\":null,\"C\":0,\"D\":0,\"E\":100}") + '\0' + "garbage";
        std::vector<uint8_t> m = LoginReply(body);
        EXPECT_EQ(p.ParseLoginReply(m.data(), m.size()), 1);
        EXPECT_EQ(p.KeepAliveIntervalMs(), 0);
        EXPECT_EQ(p.ChannelCount(), 0);
    }
    {   // an absurd interval does not overflow
        HzxmParser p;
        // 2147483647 seconds times 1000 does not fit an int; the test only requires that the
        // stored milliseconds stay positive.
        std::vector<uint8_t> m = LoginReply("{\"A\":2147483647,\"B\":1,\"C\":0,\"D\":0,\"E\":100}");
        EXPECT_EQ(p.ParseLoginReply(m.data(), m.size()), 1);
        EXPECT_GT(p.KeepAliveIntervalMs(), 0);
    }
    {   // short input
        HzxmParser p;
        uint8_t few[10] = {0xff};
        // Ten bytes are fewer than the head needs, and a null pointer with length 0 must also be
        // refused without reading.
        EXPECT_EQ(p.ParseLoginReply(few, sizeof few), 0);
        EXPECT_EQ(p.ParseLoginReply(nullptr, 0), 0);
    }
}

// Empties the parser's file queue; GetNextVideoFile returns false once nothing is left.
std::vector<VideoFileCopy> Drain(HzxmParser &p) {
    std::vector<VideoFileCopy> out;
    VideoFileCopy c;
    while (p.GetNextVideoFile(c)) out.push_back(c);
    return out;
}

// Builds one file-list entry with six members in sorted key order; FileLength is passed as text so
// that hex and plain forms can both be tried.
std::string Entry(const std::string &name, const std::string &size, const std::string &begin, const std::string &end) {
    return "{\"BeginTime\":\"" + begin + "\",\"DiskNo\":0,\"EndTime\":\"" + end + "\",\"FileLength\":\"" + size +
           "\",\"FileName\":\"" + name + "\",\"SerialNo\":0}";
}

TEST(HzxmReaders, FileListReplies) {
    {
        HzxmParser p;
        // A reply without a list gives a count of 0, the same as an empty list, not the -1 of a
        // malformed reply.
        p.ParseFileList("{\"Name\":\"OPFileQuery\",\"Ret\":100,\"SessionID\":\"0x1b\"}");
        EXPECT_EQ(p.SearchCount(), 0);
        EXPECT_TRUE(Drain(p).empty());
    }
    {
        HzxmParser p;
        p.ParseFileList("{\"Name\":\"OPFileQuery\",\"OPFileQuery\":[],\"Ret\":100,\"SessionID\":\"0x1b\"}");
        EXPECT_EQ(p.SearchCount(), 0);
    }
    {   // five members: not a usable reply
        HzxmParser p;
        // An extra member makes five at the top level, and that shape is treated as unusable, so
        // the count is -1.
        p.ParseFileList("{\"A\":1,\"Name\":\"OPFileQuery\",\"OPFileQuery\":[],\"Ret\":100,\"SessionID\":\"0x1b\"}");
        EXPECT_EQ(p.SearchCount(), -1);
    }
    {   // a list that is not an array queues nothing
        HzxmParser p;
        p.ParseFileList("{\"Name\":\"x\",\"OPFileQuery\":\"oops\",\"Ret\":100,\"SessionID\":\"0x1b\"}");
        EXPECT_EQ(p.SearchCount(), -1);
        EXPECT_TRUE(Drain(p).empty());
    }
    {
        HzxmParser p;
        std::string longName = "/idea0/2014-03-15/002/" + std::string(200, 'n');
        // Five entries: a normal one, one with a non-digit channel folder and a bad end time, one
        // with a 222-character name and an all-ones size, one with only two members, and one whose
        // FileName is a number.
        std::string list = "[" + Entry("/idea0/2014-03-15/001/10.59.50-11.05.00[R][@1c3][0].h264", "0x00000400",
                                       "2014-03-15 10:59:50", "2014-03-15 11:05:00") +
                           "," + Entry("/idea0/2014-03-15/x12/a.h264", "400", "2014-03-15 11:00:00", "bad") + "," +
                           Entry(longName, "0xFFFFFFFF", "", "") + "," + "{\"BeginTime\":1,\"DiskNo\":0}" + "," +
                           "{\"BeginTime\":\"2014-03-15 12:00:00\",\"DiskNo\":0,\"EndTime\":\"2014-03-15 12:05:00\","
                           "\"FileLength\":\"0x10\",\"FileName\":42,\"SerialNo\":0}" +
                           "]";
        p.ParseFileList("{\"Name\":\"OPFileQuery\",\"OPFileQuery\":" + list + ",\"Ret\":100,\"SessionID\":\"0x1b\"}");
        std::vector<VideoFileCopy> files = Drain(p);
        // Four of the five are queued; the two-member entry is dropped, while the entry with a
        // numeric name is kept with its name empty.
        EXPECT_EQ(p.SearchCount(), 4);
        ASSERT_EQ(files.size(), 4u);
        const _VideoFileInfo &a = files[0].info;
        EXPECT_STREQ(a.VideoFileName, "/idea0/2014-03-15/001/10.59.50-11.05.00[R][@1c3][0].h264");
        EXPECT_EQ(a.nFileNameLength, std::strlen(a.VideoFileName));
        // FileLength is read as hex and multiplied by 1024: 0x400 is 1024, and 1024 times 1024 is
        // 1048576.
        EXPECT_EQ(a.nFileSize, 1048576u);
        // The channel comes from the third path segment minus one: "001" gives 0 and "002" gives
        // 1, while "x12" gives -1.
        EXPECT_EQ(a.Channel, 0);
        EXPECT_EQ(TimeOf(a.StartTime), "2014-03-15 10:59:50");
        EXPECT_EQ(TimeOf(a.EndTime), "2014-03-15 11:05:00");
        EXPECT_EQ(a.pFileName, nullptr);
        EXPECT_EQ(a.nFileType, 0);
        const _VideoFileInfo &b = files[1].info;
        EXPECT_EQ(b.Channel, -1);            // not digits
        // "400" without a 0x prefix is still read as hex, so the size is 0x400 times 1024, not 400
        // times 1024.
        EXPECT_EQ(b.nFileSize, 0x400u * 1024u);   // read as hexadecimal without the prefix
        EXPECT_EQ(b.EndTime.year, 0);
        const _VideoFileInfo &c = files[2].info;
        // A long name is cut to 127 characters and still terminated.
        EXPECT_EQ(std::strlen(c.VideoFileName), 127u);   // cut, still terminated
        EXPECT_EQ(c.Channel, 1);
        // 0xFFFFFFFF times 1024 does not fit, so the size is held at 0xFFFFFFFF rather than
        // wrapped.
        EXPECT_EQ(c.nFileSize, 0xFFFFFFFFu);   // too large to hold: the largest size, not a wrapped one
        const _VideoFileInfo &d = files[3].info;   // a name that is not text
        EXPECT_STREQ(d.VideoFileName, "");
        EXPECT_EQ(d.Channel, -1);
    }
}

TEST(HzxmReaders, Alarms) {
    // Event names map to alarm types by exact, case-sensitive match; StorageFailure and
    // StorageNotExist share 7, and unknown names such as "videomotion" queue nothing.
    const struct {
        const char *kind;
        int type;
    } kinds[] = {{"VideoMotion", 2}, {"VideoLoss", 3}, {"StorageLowSpace", 4}, {"VideoBlind", 5},
                 {"StorageFailure", 7}, {"StorageNotExist", 7}, {"LocalIO", 20}, {"SomethingElse", -1},
                 {"videomotion", -1}};
    for (const auto &k : kinds) {
        HzxmParser p;
        p.ParseAlarm(std::string("{\"AlarmInfo\":{\"Channel\":3,\"Event\":\"") + k.kind +
                     "\",\"StartTime\":\"2014-03-15 10:30:45\",\"Status\":\"Stop\"},\"Name\":\"AlarmInfo\",\"SessionID\":\"0x1b\"}");
        _AlarmInfo a{};
        bool got = p.AlarmsForTest().GetNextAlarmCopy(a);
        EXPECT_EQ(got, k.type >= 0) << k.kind;
        if (!got) continue;
        EXPECT_EQ(a.nAlarmType, k.type);
        EXPECT_EQ(a.Channel, 3);
        EXPECT_EQ(TimeOf(a.AlarmTime), "2014-03-15 10:30:45");
        EXPECT_EQ(a.AlarmTime.minsecond, 0);
    }
    {
        // Not live: alarms are not handed out, and the queue stays bounded.
        HzxmParser p;
        int32_t most = 0;
        // 100000 alarms arrive while the parser is not live; the queue must hold at least one but
        // never more than 256, whatever the load.
        for (int i = 0; i < 100000; ++i) {
            p.ParseAlarm("{\"AlarmInfo\":{\"Channel\":1,\"Event\":\"VideoLoss\",\"StartTime\":\"2014-03-15 10:30:45\"},\"Name\":\"AlarmInfo\"}");
            most = std::max(most, p.AlarmsForTest().GetLeftSize());
        }
        EXPECT_GT(most, 0);
        EXPECT_LE(most, 256);
    }
    // Each body lacks something the reader needs: a numeric channel, a third member, an object, or
    // a text event, or it is not an object or not valid JSON, so nothing is queued.
    const char *ignored[] = {
        "{\"AlarmInfo\":{\"Channel\":\"3\",\"Event\":\"VideoMotion\",\"StartTime\":\"x\"}}",   // channel as text
        "{\"AlarmInfo\":{\"Channel\":3,\"Event\":\"VideoMotion\"}}",                         // too few members
        "{\"AlarmInfo\":\"VideoMotion\"}",
        "{\"AlarmInfo\":{\"Channel\":3,\"Event\":7,\"StartTime\":\"x\"}}",                     // kind not text
        "[]", "", "{",
    };
    for (const char *body : ignored) {
        HzxmParser p;
        p.ParseAlarm(body);
        _AlarmInfo a{};
        EXPECT_FALSE(p.AlarmsForTest().GetNextAlarmCopy(a)) << body;
    }
}

TEST(HzxmReaders, ActionReplyResult) {
    HzxmParser p;
    // Starting from status 1 shows which replies change it: a result of 100, a result given as
    // text, or a missing result leave it alone, and only a numeric 107 sets the no-authority
    // status.
    p.SetStatus(1);
    p.CheckActionReply("{\"Name\":\"OPPlayBack\",\"Ret\":100,\"SessionID\":\"0x1b\"}");
    EXPECT_EQ(p.GetStatus(), 1);
    p.CheckActionReply("{\"Name\":\"OPPlayBack\",\"Ret\":\"107\",\"SessionID\":\"0x1b\"}");
    EXPECT_EQ(p.GetStatus(), 1);
    p.CheckActionReply("{\"Name\":\"OPPlayBack\"}");
    EXPECT_EQ(p.GetStatus(), 1);
    p.CheckActionReply("{\"Name\":\"OPPlayBack\",\"Ret\":107,\"SessionID\":\"0x1b\"}");
    EXPECT_EQ(p.GetStatus(), Statue_NO_AUTHORITY);
}

}  // namespace
