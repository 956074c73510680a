// The stream splitter and the message channel reader of the 500-byte
// protocol client, fed by hand-made bytes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "RMParser/RmParser.h"
#include "RmFakeDevice.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 13·i kept to 8 bits, so seed 2 gives 2, 15, 28 and so on. Payloads with
// different seeds differ from their first byte, so a swapped or merged frame shows in the
// comparison.
Bytes Payload(size_t n, uint8_t seed) {
    Bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(seed + i * 13);
    return p;
}

// Eight extra bytes: three fixed leading bytes, then hour, minute and second, then two zeros. The
// stamp tests expect the hour, minute and second to be read from here, so 10:20:30 counts as 37230
// s.
Bytes TimeOfDay(int h, int m, int s) { return Bytes{13, 5, 7, uint8_t(h), uint8_t(m), uint8_t(s), 0, 0}; }

// Holds its own copy of each frame's bytes, so results can be compared after every frame has gone
// through the one FrameCopy.
struct Taken {
    Bytes payload;
    int frameType;
    uint32_t stamp;
};

// Takes frames until GetNextFrame returns null, so the parser's queue is empty afterwards.
std::vector<Taken> TakeAll(RmParser &p) {
    std::vector<Taken> out;
    FrameCopy copy;
    while (_FrameInfo *f = p.GetNextFrame(copy))
        out.push_back({Bytes(f->pContent, f->pContent + f->nLength), f->nFrameType, f->nTimeStamp});
    return out;
}

// Prepares a parser for port 1, where no fake device listens. These tests never connect and only
// feed bytes by hand, so Prepare's result goes unchecked. The caller owns the returned parser.
RmParser *Prepared(int channel, int streamType) {
    auto *p = new RmParser();
    p->Prepare("127.0.0.1", 1, "admin", "pw", channel, streamType);
    return p;
}

// A channel-2 parser gets chunks tagged 21, 30, 20, 31 and 21 in one call. The first tag digit is
// expected to pick the channel, so only the three 2x chunks queue, in order. The second digit is
// expected to give the frame type: 1 for 21 and 0 for 20.
TEST(RmStream, ChunksOfThisChannelQueueWithTheirKind) {
    std::unique_ptr<RmParser> p(Prepared(2, 0));
    const Bytes a = Payload(100, 1), b = Payload(50, 2), c = Payload(70, 3);
    Bytes in = RmFakeDevice::Chunk("21dcH264", a, 0, TimeOfDay(10, 20, 30));
    Bytes more = RmFakeDevice::Chunk("30dcH264", Payload(40, 9), 0, {});
    in.insert(in.end(), more.begin(), more.end());
    more = RmFakeDevice::Chunk("20dcH264", b, 0, {});
    in.insert(in.end(), more.begin(), more.end());
    more = RmFakeDevice::Chunk("31dcH264", Payload(40, 9), 0, {});
    in.insert(in.end(), more.begin(), more.end());
    more = RmFakeDevice::Chunk("21dcH264", c, 0, {});
    in.insert(in.end(), more.begin(), more.end());
    p->ParseStreamData(in.data(), int(in.size()));
    const auto frames = TakeAll(*p);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].payload, a);
    EXPECT_EQ(frames[0].frameType, 1);
    EXPECT_EQ(frames[1].payload, b);
    EXPECT_EQ(frames[1].frameType, 0);
    EXPECT_EQ(frames[2].payload, c);
    EXPECT_EQ(p->GetStatus(), Statue_PLAYING);
}

TEST(RmStream, TimeStamps) {
    const uint64_t deviceTime = 12345678900ull;   // 100-ns units: 1,234,567 ms
    const struct {
        int streamType;
        Bytes extra;
        uint32_t stamp;
    } cases[] = {
        {0, TimeOfDay(10, 20, 30), 37230567},          // time of day + the device time's milliseconds
        {0, Bytes{13, 5, 7, 10, 20}, 567},              // five bytes hold no time
        {1, TimeOfDay(10, 20, 30), 1234567},            // sub stream: the device time in ms
    };
    // Worked numbers for the first case: 10:20:30 is 37230000 ms, and 1234567 mod 1000 adds 567.
    // Each case uses a fresh parser, so a time of day stored by one case cannot reach the next.
    for (const auto &c : cases) {
        std::unique_ptr<RmParser> p(Prepared(0, c.streamType));
        const Bytes in = RmFakeDevice::Chunk("01dcH264", Payload(10, 0), deviceTime, c.extra);
        p->ParseStreamData(in.data(), int(in.size()));
        const auto frames = TakeAll(*p);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].stamp, c.stamp) << c.streamType << " " << c.extra.size();
        EXPECT_EQ(frames[0].payload, Payload(10, 0));
    }
}

// Every cut from 1 to size − 1 splits the two chunks across two ParseStreamData calls. The cuts
// therefore fall inside every header, extra and payload byte range, and each must still give both
// frames with nothing left buffered.
TEST(RmStream, ChunksSplitAtEveryOffset) {
    Bytes in = RmFakeDevice::Chunk("11dcH264", Payload(60, 5), 100000, TimeOfDay(1, 2, 3));
    const Bytes second = RmFakeDevice::Chunk("10dcH264", Payload(33, 7), 200000, {});
    in.insert(in.end(), second.begin(), second.end());
    for (size_t cut = 1; cut < in.size(); ++cut) {
        std::unique_ptr<RmParser> p(Prepared(1, 0));
        p->ParseStreamData(in.data(), int(cut));
        p->ParseStreamData(in.data() + cut, int(in.size() - cut));
        const auto frames = TakeAll(*p);
        ASSERT_EQ(frames.size(), 2u) << cut;
        EXPECT_EQ(frames[0].payload, Payload(60, 5)) << cut;
        EXPECT_EQ(frames[1].payload, Payload(33, 7)) << cut;
        // Worked: 1:02:03 from the first chunk is 3723000 ms. The second chunk's 200000 in 100-ns
        // units adds 20 ms, and it carries no time of day of its own.
        EXPECT_EQ(frames[1].stamp, 3723000u + 20) << cut;   // the stored time of day stays
        EXPECT_EQ(p->BufferedStreamBytes(), 0u) << cut;
    }
}

// Four malformed inputs, each followed in a later call by three good 500-byte chunks. The good
// chunks must queue after whatever the bad piece itself queued, and the stream buffer must stay
// within kBufferSize.
TEST(RmStream, HostileChunksAreSkippedAndGoodOnesStillQueue) {
    // Each hostile piece is followed by good chunks, which must queue.
    Bytes tagless(1 << 20);
    for (size_t i = 0; i < tagless.size(); ++i) tagless[i] = uint8_t(i * 31 + 7);
    Bytes hugeSize = RmFakeDevice::Chunk("01dcH264", Payload(16, 1), 0, {});
    hugeSize[8] = hugeSize[9] = hugeSize[10] = hugeSize[11] = 0xFF;   // payload size 0xFFFFFFFF
    // An extra block of 65535 bytes is expected to still give its own frame.
    Bytes longExtra = RmFakeDevice::Chunk("01dcH264", Payload(16, 1), 0, Bytes(65535, 0x33));
    // 600000 payload bytes, which the test expects to queue nothing.
    Bytes tooLong = RmFakeDevice::Chunk("00dcH264", Bytes(600000, 1), 0, {});
    const struct {
        const char *name;
        Bytes bytes;
        size_t queued;   // frames of the hostile piece itself
    } cases[] = {{"size 0xFFFFFFFF", hugeSize, 0},
                 {"E 65535", longExtra, 1},
                 {"larger than the buffer", tooLong, 0},
                 {"1 MB without a tag", tagless, 0}};
    for (const auto &c : cases) {
        std::unique_ptr<RmParser> p(Prepared(0, 0));
        p->ParseStreamData(c.bytes.data(), int(c.bytes.size()));
        Bytes good;
        // The good chunks arrive in a separate call, so the parser must find chunk boundaries
        // again after the bad bytes.
        for (int k = 0; k < 3; ++k) {
            const Bytes g = RmFakeDevice::Chunk("01dcH264", Payload(500, uint8_t(k)), 0, {});
            good.insert(good.end(), g.begin(), g.end());
        }
        p->ParseStreamData(good.data(), int(good.size()));
        const auto frames = TakeAll(*p);
        ASSERT_EQ(frames.size(), c.queued + 3) << c.name;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(frames[c.queued + k].payload, Payload(500, uint8_t(k))) << c.name;
        EXPECT_LE(p->BufferedStreamBytes(), RmParser::kBufferSize) << c.name;
    }
}

// Alarms and heartbeats through the message reader; heartbeats go back on
// one end of a socket pair.
class RmMessages : public ::testing::Test {
protected:
    // m_pair[0] becomes the parser's message socket, and the test reads what the parser writes
    // back from m_pair[1].
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        m_parser.reset(Prepared(0, 0));
        m_parser->SetMessageSocketForTest(m_pair[0]);
    }
    // The parser is given -1 and destroyed before either end is closed, so m_pair[0] is closed
    // only once the parser no longer holds it.
    void TearDown() override {
        m_parser->SetMessageSocketForTest(-1);
        m_parser.reset();
        close(m_pair[0]);
        close(m_pair[1]);
    }
    // With MSG_DONTWAIT, recv returns -1 instead of blocking when nothing was echoed, and the
    // resize turns that into an empty vector. One call reads at most 4096 bytes.
    Bytes Echoed() {
        Bytes out(4096);
        const ssize_t n = recv(m_pair[1], out.data(), out.size(), MSG_DONTWAIT);
        out.resize(n > 0 ? size_t(n) : 0);
        return out;
    }
    // Drains the alarm queue, so each iteration starts without earlier alarms.
    std::vector<_AlarmInfo> Alarms() {
        std::vector<_AlarmInfo> out;
        _AlarmInfo a;
        while (m_parser->GetNextAlarm(a)) out.push_back(a);
        return out;
    }
    int m_pair[2];
    std::unique_ptr<RmParser> m_parser;
};

// Worked: type 36 maps to kind 2; masks 0x06 and 0x04 share only bit 2, giving channel 2; date
// byte 13 reads as 2013. The status message sits between the two heartbeats and must give neither
// an alarm nor an echo.
TEST_F(RmMessages, AlarmsHeartbeatsAndStatusSplitAtEveryOffset) {
    const Bytes alarm = RmFakeDevice::Alarm(36, 0x06, 0x04, 13, 5, 7, 10, 20, 30);
    Bytes beat = RmFakeDevice::Heartbeat(0x41);
    // With this byte altered, the echo must repeat the received bytes rather than a heartbeat
    // built afresh.
    beat[71] = 0x99;
    Bytes in = alarm;
    in.insert(in.end(), beat.begin(), beat.end());
    const Bytes status = RmFakeDevice::DevStatus();
    in.insert(in.end(), status.begin(), status.end());
    in.insert(in.end(), beat.begin(), beat.end());   // 72 bytes behind the status
    for (size_t cut = 1; cut < in.size(); ++cut) {
        // Alarms and Echoed drain each cut's output, and the buffer check confirms nothing carries
        // into the next cut.
        m_parser->OnMessageData(in.data(), int(cut));
        m_parser->OnMessageData(in.data() + cut, int(in.size() - cut));
        const auto alarms = Alarms();
        ASSERT_EQ(alarms.size(), 1u) << cut;
        EXPECT_EQ(alarms[0].nAlarmType, 2);
        EXPECT_EQ(alarms[0].Channel, 2);
        EXPECT_EQ(alarms[0].AlarmTime.year, 2013);
        EXPECT_EQ(alarms[0].AlarmTime.month, 5);
        EXPECT_EQ(alarms[0].AlarmTime.day, 7);
        EXPECT_EQ(alarms[0].AlarmTime.hour, 10);
        EXPECT_EQ(alarms[0].AlarmTime.minute, 20);
        EXPECT_EQ(alarms[0].AlarmTime.second, 30);
        Bytes twice = beat;
        twice.insert(twice.end(), beat.begin(), beat.end());
        EXPECT_EQ(Echoed(), twice) << cut;
        EXPECT_EQ(m_parser->BufferedMessageBytes(), 0u) << cut;
    }
}

// Channels are the bits set in both masks, with bit 31 left out. 0xF and 0xA share bits 1 and 3;
// 0x1 and 0x2 share none, so type 14 reports nothing; 0x40000000 is bit 30. A year value of -1 is
// expected to read as 1999.
TEST_F(RmMessages, AlarmItems) {
    const struct {
        uint32_t type, mask1, mask2;
        std::vector<int> channels;
        int kind;
    } cases[] = {{4, 0xFFFFFFFF, 0x80000001, {0}, 3},        // bit 31 is never reported
                 {7, 0x0000000F, 0x0000000A, {1, 3}, 20},
                 {14, 0x1, 0x2, {}, 4},
                 {99, 0x40000000, 0x40000000, {30}, 0}};
    for (const auto &c : cases) {
        const Bytes m = RmFakeDevice::Alarm(c.type, c.mask1, c.mask2, -1, 12, 31, 23, 59, 58);
        m_parser->OnMessageData(m.data(), int(m.size()));
        m_parser->OnMessageData(Bytes(40, 0).data(), 40);   // fill up to the 72 bytes a tag needs
        const auto alarms = Alarms();
        ASSERT_EQ(alarms.size(), c.channels.size()) << c.type;
        for (size_t i = 0; i < alarms.size(); ++i) {
            EXPECT_EQ(alarms[i].Channel, c.channels[i]);
            EXPECT_EQ(alarms[i].nAlarmType, c.kind);
            EXPECT_EQ(alarms[i].AlarmTime.year, 1999);
        }
    }
}

TEST_F(RmMessages, HostileLengthsAreSkipped) {
    Bytes huge = RmFakeDevice::Alarm(36, 1, 1, 13, 1, 1, 0, 0, 0);
    // Little-endian, 0xF0 followed by three 0xFF gives D = 0xFFFFFFF0. In 32-bit arithmetic, 40 +
    // D would wrap to 24.
    huge[36] = 0xF0, huge[37] = huge[38] = huge[39] = 0xFF;   // D 0xFFFFFFF0: 40 + D must not wrap
    Bytes tagless(1 << 20, 'A');
    const struct {
        const char *name;
        Bytes bytes;
    } cases[] = {{"D 0xFFFFFFF0", huge}, {"1 MB without a tag", tagless}};
    for (const auto &c : cases) {
        m_parser->OnMessageData(c.bytes.data(), int(c.bytes.size()));
        // Masks 8 and 8 share bit 3, hence channel 3. The heartbeat after the alarm must come back
        // as the only echo.
        Bytes good = RmFakeDevice::Alarm(36, 8, 8, 13, 1, 1, 0, 0, 0);
        Bytes beat = RmFakeDevice::Heartbeat(1);
        good.insert(good.end(), beat.begin(), beat.end());
        m_parser->OnMessageData(good.data(), int(good.size()));
        const auto alarms = Alarms();
        ASSERT_EQ(alarms.size(), 1u) << c.name;
        EXPECT_EQ(alarms[0].Channel, 3) << c.name;
        EXPECT_EQ(Echoed(), beat) << c.name;
        EXPECT_LE(m_parser->BufferedMessageBytes(), RmParser::kBufferSize);
    }
}

}  // namespace
