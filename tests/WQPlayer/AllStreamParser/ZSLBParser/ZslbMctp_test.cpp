// The configuration transport: requests byte for byte as the layout gives
// them, and every reader against the fake configuration service on loopback,
// fed well-formed, cut, slow, refusing, silent and broken replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "NetUtils.h"
#include "ZslbMctp.h"
#include "ZslbMctpFake.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Str(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Waits short enough for the silent-device cases, long enough that a loaded
// machine's pauses never pass for silence; the defaults come back afterwards.
struct ShortWaits {
    explicit ShortWaits(int recvMs = 3000, int replyMs = 10000) {
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(recvMs);
        mctp::MctpTimings t;
        t.replyMs = replyMs;
        mctp::SetTimings(t);
    }
    ~ShortWaits() {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        mctp::SetTimings(mctp::MctpTimings());
    }
};

}  // namespace

// ---------------------------------------------------------------- requests

TEST(ZslbMctpRequest, HeadLinesAndSegmentsAsLaidOut) {
    // No segments: the six head lines, then exactly "Segment-Num:0\r\n".
    EXPECT_EQ(Str(mctp::BuildRequest("HI_SRDK_DEV_SaveFlash", 17, {})),
              "REMOTE HI_SRDK_DEV_SaveFlash MCTP/1.0\r\n"
              "CSeq:17\r\n"
              "Accept:text/HDP\r\n"
              "Content-Type:text/HDP\r\n"
              "Func-Version:0x10\r\n"
              "Content-Length:15\r\n\r\n"
              "Segment-Num:0\r\n");

    // One 64-byte segment: a 112-byte body holding the bytes as they are,
    // zero bytes included.
    Bytes name(64, 0);
    name[0] = 'e', name[1] = 't', name[2] = 'h', name[63] = 0xFF;
    Bytes one = mctp::BuildRequest("HI_SRDK_NET_Network_GetNetdevAttr", 32, {{name.data(), name.size()}});
    const std::string head =
        "REMOTE HI_SRDK_NET_Network_GetNetdevAttr MCTP/1.0\r\nCSeq:32\r\nAccept:text/HDP\r\n"
        "Content-Type:text/HDP\r\nFunc-Version:0x10\r\nContent-Length:112\r\n\r\n";
    std::string expect = head + "Segment-Num:1\r\nSegment-Seq:1\r\nData-Length:64\r\n\r\n";
    expect.append(name.begin(), name.end());
    EXPECT_EQ(Str(one), expect);
}

TEST(ZslbMctpRequest, LengthsCountedFromTheBytesWritten) {
    // Sixteen 112-byte motion entries and the count: four-digit Data-Length.
    Bytes motion(16 * 112, 0xA5);
    mctp::Word n(16);
    std::string r = Str(mctp::BuildRequest("HI_SRDK_ALARM_SetMDAttr", 20, {{motion.data(), motion.size()}, n.segment()}));
    EXPECT_NE(r.find("Content-Length:1878\r\n\r\n"), std::string::npos);
    EXPECT_NE(r.find("Segment-Num:2\r\nSegment-Seq:1\r\nData-Length:1792\r\n\r\n"), std::string::npos);
    EXPECT_EQ(r.substr(r.size() - 4 - 17 - 15), "Segment-Seq:2\r\nData-Length:4\r\n\r\n" + std::string("\x10\0\0\0", 4));
    EXPECT_EQ(r.size() - r.find("\r\n\r\n") - 4, 1878u);

    // The alarm-output write declares 192 data bytes: a body of 241.
    Bytes out(192, 7);
    std::string a = Str(mctp::BuildRequest("HI_SRDK_ALARM_SetAlarmOutAttr", 19, {{out.data(), out.size()}}));
    EXPECT_NE(a.find("Content-Length:241\r\n\r\nSegment-Num:1\r\nSegment-Seq:1\r\nData-Length:192\r\n\r\n"),
              std::string::npos);
    EXPECT_EQ(a.size() - a.find("\r\n\r\n") - 4, 241u);
}

// ---------------------------------------------------------------- pure readers

TEST(ZslbMctpReaders, NumbersAreDigitsOnly) {
    struct Case {
        const char *text;
        mctp::Found found;
        uint32_t value;
    } cases[] = {
        {"56\r\n", mctp::Found::kOk, 56},
        {"0\r\n", mctp::Found::kOk, 0},
        {"-5\r\n", mctp::Found::kBad, 0},
        {"+5\r\n", mctp::Found::kBad, 0},
        {" 5\r\n", mctp::Found::kBad, 0},
        {"\r\n", mctp::Found::kBad, 0},
        {"99999999999999999999\r\n", mctp::Found::kOk, 0x7fffffff},
        {"12", mctp::Found::kNeedMore, 0},
    };
    for (const auto &c : cases) {
        uint32_t v = 0;
        size_t digits = 0;
        const auto *p = reinterpret_cast<const uint8_t *>(c.text);
        EXPECT_EQ(mctp::ReadDigits(p, std::strlen(c.text), v, digits), c.found) << c.text;
        if (c.found == mctp::Found::kOk) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST(ZslbMctpReaders, DataSpansStayWithinTheReceivedBytes) {
    auto find = [](const std::string &s, size_t room, mctp::DataSpan &span) {
        return mctp::FindData(reinterpret_cast<const uint8_t *>(s.data()), s.size(), room, span);
    };
    mctp::DataSpan span;
    // All four data bytes in: found; three of them: not yet.
    EXPECT_EQ(find("Data-Length:4\r\n\r\nabcd", 100, span), mctp::Found::kOk);
    EXPECT_EQ(span.offset, 17u);
    EXPECT_EQ(span.take, 4u);
    EXPECT_EQ(find("Data-Length:4\r\n\r\nabc", 100, span), mctp::Found::kNeedMore);
    // More announced than the destination holds: only the room is needed.
    EXPECT_EQ(find("Data-Length:99999999\r\n\r\nab", 2, span), mctp::Found::kOk);
    EXPECT_EQ(span.take, 2u);
    // A marker cut in two, digits cut short, no empty line yet: more needed.
    EXPECT_EQ(find("Data-Len", 100, span), mctp::Found::kNeedMore);
    EXPECT_EQ(find("Data-Length:1", 100, span), mctp::Found::kNeedMore);
    EXPECT_EQ(find("Data-Length:1\r\n", 100, span), mctp::Found::kNeedMore);
    // Not digits, or data that could never fit the reply buffer: refused.
    EXPECT_EQ(find("Data-Length:-5\r\n\r\n", 100, span), mctp::Found::kBad);
    EXPECT_EQ(find("Data-Length:5000\r\n\r\n", 5000, span), mctp::Found::kBad);
}

// ---------------------------------------------------------------- against the fake

namespace {

enum class Reader { kData, kFramed, kMarker };

struct Exchange {
    bool ok = false;
    Bytes data;
};

// One request of `function` over `link`, its reply read as `reader` reads it.
Exchange RunExchange(mctp::Link &link, Reader reader, const char *function = "HI_SRDK_SYS_GetSystemAttr", int cseq = 58,
             mctp::AcceptRule rule = mctp::AcceptRule::kStatusAndCode) {
    Exchange e;
    e.data.assign(56, 0);
    if (!link.Send(function, cseq, {})) return e;
    switch (reader) {
    case Reader::kData:
        e.ok = link.Accept(rule) && link.Data(e.data.data(), e.data.size()) >= 0;
        break;
    case Reader::kFramed:
        e.ok = link.Framed(e.data.data(), e.data.size()) >= 0;
        break;
    case Reader::kMarker:
        e.ok = link.Accept(rule) && link.Marker("Segment-Num:0");
        break;
    }
    return e;
}

class ZslbMctpLinkTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fake.Start()); }
    void TearDown() override {
        fake.Stop();
        EXPECT_EQ(fake.LayoutErrors(), std::vector<std::string>());
    }
    ShortWaits waits;
    ZslbMctpFake fake;
};

}  // namespace

TEST_F(ZslbMctpLinkTest, ReadingTable) {
    const Bytes record = fake.Record("system");
    MctpFault none;
    auto with = [](auto change) {
        MctpFault f;
        change(f);
        return f;
    };
    struct Case {
        const char *what;
        MctpFault fault;
        Reader reader;
        bool ok;
    } cases[] = {
        {"plain reply, data", none, Reader::kData, true},
        {"plain reply, framed", none, Reader::kFramed, true},
        {"plain reply, completion marker", none, Reader::kMarker, true},
        {"return code 1, data", with([](MctpFault &f) { f.returnCode = 1; }), Reader::kData, false},
        {"return code 1, framed", with([](MctpFault &f) { f.returnCode = 1; }), Reader::kFramed, false},
        {"return code 1, marker", with([](MctpFault &f) { f.returnCode = 1; }), Reader::kMarker, false},
        {"return code 10, data", with([](MctpFault &f) { f.returnCode = 10; }), Reader::kData, false},
        {"no return code, data", with([](MctpFault &f) { f.noCode = true; }), Reader::kData, false},
        {"no return code, framed", with([](MctpFault &f) { f.noCode = true; }), Reader::kFramed, false},
        {"no status line, data", with([](MctpFault &f) { f.noStatus = true; }), Reader::kData, false},
        {"no status line, marker", with([](MctpFault &f) { f.noStatus = true; }), Reader::kMarker, false},
        {"silence, data", with([](MctpFault &f) { f.silent = true; }), Reader::kData, false},
        {"silence, framed", with([](MctpFault &f) { f.silent = true; }), Reader::kFramed, false},
        {"close while waiting, data", with([](MctpFault &f) { f.closeMidWait = true; }), Reader::kData, false},
        {"close while waiting, framed", with([](MctpFault &f) { f.closeMidWait = true; }), Reader::kFramed, false},
        {"Data-Length -5, data", with([](MctpFault &f) { f.dataLength = "-5"; }), Reader::kData, false},
        {"Data-Length -5, framed", with([](MctpFault &f) { f.dataLength = "-5"; }), Reader::kFramed, false},
        {"Data-Length 99999999, data", with([](MctpFault &f) { f.dataLength = "99999999"; }), Reader::kData, true},
        {"Data-Length 99999999, framed", with([](MctpFault &f) { f.dataLength = "99999999"; }), Reader::kFramed,
         true},
        {"no Data-Length, data", with([](MctpFault &f) { f.dataLength = "none"; }), Reader::kData, false},
        {"no Data-Length, framed", with([](MctpFault &f) { f.dataLength = "none"; }), Reader::kFramed, false},
        {"Content-Length 0, framed", with([](MctpFault &f) { f.contentLength = "0"; }), Reader::kFramed, false},
        {"no Content-Length, framed", with([](MctpFault &f) { f.contentLength = "none"; }), Reader::kFramed, false},
        {"Content-Length 99999, framed", with([](MctpFault &f) { f.contentLength = "99999"; }), Reader::kFramed,
         false},
        {"no Content-Length, data", with([](MctpFault &f) { f.contentLength = "none"; }), Reader::kData, true},
        {"Content-Length digits elsewhere, framed", with([](MctpFault &f) { f.lengthElsewhere = true; }),
         Reader::kFramed, true},
        {"a trickle, data", with([](MctpFault &f) { f.trickle = 5; }), Reader::kData, true},
        {"a trickle, framed", with([](MctpFault &f) { f.trickle = 5; }), Reader::kFramed, true},
        {"a trickle, marker", with([](MctpFault &f) { f.trickle = 3; }), Reader::kMarker, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake.SetFault("", c.fault);
        // A connection for each case: a refused or broken reply leaves the
        // connection in no state for another request.
        mctp::Link link;
        ASSERT_TRUE(link.Open("127.0.0.1", fake.Port()));
        const char *function = c.reader == Reader::kMarker ? "HI_SRDK_DEV_SaveFlash" : "HI_SRDK_SYS_GetSystemAttr";
        Exchange e = RunExchange(link, c.reader, function, c.reader == Reader::kMarker ? 17 : 58);
        EXPECT_EQ(e.ok, c.ok);
        if (e.ok && c.reader != Reader::kMarker) {
            EXPECT_EQ(e.data, record);
        }
    }
}

TEST_F(ZslbMctpLinkTest, RepliesCutAtEveryOffsetArriveWholeOrFail) {
    const Bytes record = fake.Record("system");
    for (Reader reader : {Reader::kData, Reader::kFramed, Reader::kMarker}) {
        const bool set = reader == Reader::kMarker;
        // The reply's length, from one plain exchange.
        size_t length = 0;
        {
            fake.ClearFaults();
            mctp::Link link;
            ASSERT_TRUE(link.Open("127.0.0.1", fake.Port()));
            ASSERT_TRUE(RunExchange(link, reader, set ? "HI_SRDK_DEV_SaveFlash" : "HI_SRDK_SYS_GetSystemAttr", set ? 17 : 58).ok);
            length = link.ReplySize();
        }
        ASSERT_GT(length, 82u);
        // Requests one after another on one connection, each reply cut in
        // two at its own offset.
        mctp::Link link;
        ASSERT_TRUE(link.Open("127.0.0.1", fake.Port()));
        for (size_t cut = 1; cut < length; ++cut) {
            SCOPED_TRACE("reader " + std::to_string(int(reader)) + " cut at " + std::to_string(cut));
            MctpFault f;
            f.cuts = {cut};
            fake.SetFault("", f);
            Exchange e = RunExchange(link, reader, set ? "HI_SRDK_DEV_SaveFlash" : "HI_SRDK_SYS_GetSystemAttr", set ? 17 : 58);
            ASSERT_TRUE(e.ok);
            if (!set) {
                ASSERT_EQ(e.data, record);
            }
        }
    }
}

TEST_F(ZslbMctpLinkTest, FramedRepliesInARowStayAligned) {
    // Heads of either shape, one after the other on one connection: each
    // framed read takes its own reply and not a byte of the next.
    const Bytes record = fake.Record("system");
    mctp::Link link;
    ASSERT_TRUE(link.Open("127.0.0.1", fake.Port()));
    for (int i = 0; i < 6; ++i) {
        MctpFault f;
        f.lengthElsewhere = i % 2 == 1;
        fake.SetFault("", f);
        Exchange e = RunExchange(link, Reader::kFramed);
        ASSERT_TRUE(e.ok) << i;
        EXPECT_EQ(e.data, record) << i;
    }
}

TEST_F(ZslbMctpLinkTest, AcceptRules) {
    // Where the status line alone accepts, a missing return code passes and a
    // non-zero one still refuses.
    struct Case {
        const char *what;
        bool noCode;
        uint32_t code;
        mctp::AcceptRule rule;
        bool ok;
    } cases[] = {
        {"code 0, both required", false, 0, mctp::AcceptRule::kStatusAndCode, true},
        {"no code, both required", true, 0, mctp::AcceptRule::kStatusAndCode, false},
        {"no code, status alone", true, 0, mctp::AcceptRule::kStatusOnly, true},
        {"code 1, status alone", false, 1, mctp::AcceptRule::kStatusOnly, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MctpFault f;
        f.noCode = c.noCode;
        f.returnCode = c.code;
        fake.SetFault("", f);
        mctp::Link link;
        ASSERT_TRUE(link.Open("127.0.0.1", fake.Port()));
        EXPECT_EQ(RunExchange(link, Reader::kMarker, "HI_SRDK_DEV_SaveFlash", 17, c.rule).ok, c.ok);
    }
}

TEST_F(ZslbMctpLinkTest, ACancelCutsTheWaitShort) {
    MctpFault f;
    f.silent = true;
    fake.SetFault("", f);
    // Long waits: only the cancel can end this one within the test's bound.
    ShortWaits longWaits(60000, 120000);
    std::atomic<bool> cancel{false};
    mctp::Link link(Cancel().Also(cancel));
    ASSERT_TRUE(link.Open("127.0.0.1", fake.Port()));
    ASSERT_TRUE(link.Send("HI_SRDK_SYS_GetSystemAttr", 58, {}));
    std::thread canceller([&] {
        fake.WaitForRequests(1, 10000);
        cancel = true;
    });
    Bytes data(56);
    EXPECT_FALSE(link.Accept(mctp::AcceptRule::kStatusAndCode));
    canceller.join();
}
