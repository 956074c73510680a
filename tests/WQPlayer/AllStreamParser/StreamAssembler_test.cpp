#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "StreamAssembler.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Length = StreamAssembler::Length;
using Resync = StreamAssembler::Resync;

// A family with an 8-byte head: magic 0xFF 0x01, two spare bytes, then the
// message's whole length (head included), little-endian 32-bit.
constexpr size_t kHead = 8;

// A message; `lengthField` (when not -1) replaces the true length.
Bytes Message(const std::string &body, int64_t lengthField = -1) {
    Bytes m(kHead, 0);
    m[0] = 0xFF;
    m[1] = 0x01;
    WriteLE32(&m[4], lengthField >= 0 ? static_cast<uint32_t>(lengthField) : static_cast<uint32_t>(kHead + body.size()));
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// The body of a handed-out message; a message shorter than a head (which
// only a careless rule could produce) reads as "<short>".
std::string Body(const uint8_t *message, size_t length) {
    if (length < kHead) return "<short>";
    return std::string(reinterpret_cast<const char *>(message) + kHead, length - kHead);
}

// The family's rule: a front not beginning with the magic is bad; a length
// below the head is bad; anything else is trusted.
Length HeadRule(const uint8_t *front, size_t held) {
    if (front[0] != 0xFF) return Length::Bad();
    if (held < 2) return Length::NeedMore();
    if (front[1] != 0x01) return Length::Bad();
    if (held < kHead) return Length::NeedMore();
    uint32_t total = ReadLE32(front + 4);
    if (total < kHead) return Length::Bad();
    return Length::Whole(total);
}

// A careless rule that passes the length field on unchecked, to show that the
// buffer itself never loops on, or hands out, a zero-length message.
Length RawRule(const uint8_t *front, size_t held) {
    if (held < kHead) return Length::NeedMore();
    return Length::Whole(ReadLE32(front + 4));
}

struct Collector {
    std::vector<std::string> bodies;
    StreamAssembler::MessageHandler Handler() {
        return [this](const uint8_t *m, size_t n) {
            bodies.push_back(Body(m, n));
            return true;
        };
    }
};

Bytes Join(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<std::string> kBodies = {"", "a", "hello", std::string(17, 'z'), "end"};

Bytes Stream() {
    std::vector<Bytes> parts;
    for (const std::string &b : kBodies) parts.push_back(Message(b));
    return Join(parts);
}

TEST(StreamAssemblerTest, EveryOneAndTwoCutSplitGivesTheSameMessages) {
    const Bytes stream = Stream();
    const size_t n = stream.size();
    for (size_t a = 0; a <= n; ++a) {
        for (size_t b = a; b <= n; ++b) {
            StreamAssembler in(64, HeadRule, Resync::kFail);
            Collector got;
            EXPECT_TRUE(in.Feed(stream.data(), a, got.Handler()));
            EXPECT_TRUE(in.Feed(stream.data() + a, b - a, got.Handler()));
            EXPECT_TRUE(in.Feed(stream.data() + b, n - b, got.Handler()));
            ASSERT_EQ(kBodies, got.bodies) << "cuts at " << a << " and " << b;
            EXPECT_EQ(0u, in.Held());
        }
    }
}

TEST(StreamAssemblerTest, ByteByByteAndJoinedBeyondTheCapacity) {
    const Bytes stream = Stream();
    {
        StreamAssembler in(64, HeadRule, Resync::kFail);
        Collector got;
        for (uint8_t byte : stream) in.Feed(&byte, 1, got.Handler());
        EXPECT_EQ(kBodies, got.bodies);
    }
    {
        // Many messages in one input far larger than the buffer.
        Bytes big;
        std::vector<std::string> expect;
        for (int i = 0; i < 50; ++i) {
            expect.push_back(std::string(static_cast<size_t>(i % 40), static_cast<char>('a' + i % 26)));
            Bytes m = Message(expect.back());
            big.insert(big.end(), m.begin(), m.end());
        }
        StreamAssembler in(48, HeadRule, Resync::kFail);
        Collector got;
        EXPECT_TRUE(in.Feed(big.data(), big.size(), got.Handler()));
        EXPECT_EQ(expect, got.bodies);
    }
    {
        // A message exactly as long as the buffer is still handed out.
        StreamAssembler in(kHead + 10, HeadRule, Resync::kFail);
        Collector got;
        Bytes m = Message("0123456789");
        EXPECT_TRUE(in.Feed(m.data(), m.size(), got.Handler()));
        EXPECT_EQ(std::vector<std::string>{"0123456789"}, got.bodies);
    }
}

// A good message, one with a hostile length field, then two good ones, fed
// whole and byte by byte, under each resync rule.
TEST(StreamAssemblerTest, HostileLengthsUnderEachResyncRule) {
    constexpr size_t kCapacity = 64;
    using Bodies = std::vector<std::string>;
    const Bodies all = {"first", "second", "third"};
    const Bodies onlyFirst = {"first"};
    struct Row {
        const char *name;
        uint32_t lengthField;
        bool rawRule;
        Resync resync;
        bool failed;       // the stream reads as broken afterwards
        Bodies whole;      // handed out when the stream comes in one piece
        Bodies byByte;     // ... and byte by byte
    };
    // Dropping everything held loses the rest of that input; fed byte by byte,
    // the bad message's own bytes are each dropped on arrival, and the good
    // messages behind it come through.
    const Row rows[] = {
        {"zero, unchecked rule, fail", 0, true, Resync::kFail, true, onlyFirst, onlyFirst},
        {"zero, skip byte", 0, false, Resync::kSkipByte, false, all, all},
        {"below head, fail", 5, false, Resync::kFail, true, onlyFirst, onlyFirst},
        {"below head, skip byte", 5, false, Resync::kSkipByte, false, all, all},
        {"below head, skip message", 5, false, Resync::kSkipMessage, false, all, all},
        {"below head, drop all", 5, false, Resync::kDropAll, false, onlyFirst, all},
        {"beyond buffer, fail", kCapacity + 1, false, Resync::kFail, true, onlyFirst, onlyFirst},
        {"beyond buffer, unchecked rule, fail", kCapacity + 1, true, Resync::kFail, true, onlyFirst, onlyFirst},
        {"beyond buffer, skip byte", kCapacity + 1, false, Resync::kSkipByte, false, all, all},
        {"beyond buffer, drop all", kCapacity + 1, false, Resync::kDropAll, false, onlyFirst, all},
        {"all ones, fail", 0xFFFFFFFF, false, Resync::kFail, true, onlyFirst, onlyFirst},
        {"all ones, unchecked rule, fail", 0xFFFFFFFF, true, Resync::kFail, true, onlyFirst, onlyFirst},
        {"all ones, skip byte", 0xFFFFFFFF, false, Resync::kSkipByte, false, all, all},
        {"all ones, drop all", 0xFFFFFFFF, false, Resync::kDropAll, false, onlyFirst, all},
    };
    for (const Row &r : rows) {
        for (bool byteByByte : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.name << (byteByByte ? ", byte by byte" : ", whole"));
            const Bytes stream = Join({Message("first"), Message("bad!", r.lengthField), Message("second"),
                                       Message("third")});
            StreamAssembler in(kCapacity, r.rawRule ? RawRule : HeadRule, r.resync);
            Collector got;
            bool ok = true;
            if (byteByByte) {
                for (uint8_t b : stream) ok = in.Feed(&b, 1, got.Handler());
            } else {
                ok = in.Feed(stream.data(), stream.size(), got.Handler());
            }
            const Bodies &expect = byteByByte ? r.byByte : r.whole;
            EXPECT_EQ(expect, got.bodies);
            EXPECT_EQ(!r.failed, ok);
            EXPECT_EQ(r.failed, in.Failed());
            if (r.failed) {
                // Stalled: later input is not looked at until Clear.
                Bytes more = Message("later");
                EXPECT_FALSE(in.Feed(more.data(), more.size(), got.Handler()));
                EXPECT_EQ(expect, got.bodies);
                EXPECT_GT(in.Held(), 0u);
                in.Clear();
                EXPECT_FALSE(in.Failed());
                EXPECT_EQ(0u, in.Held());
                EXPECT_TRUE(in.Feed(more.data(), more.size(), got.Handler()));
                EXPECT_EQ("later", got.bodies.back());
            }
        }
    }
}

TEST(StreamAssemblerTest, SkipMessageDropsATooLongMessageAsItPasses) {
    constexpr size_t kCapacity = 32;
    // The too-long message's body holds bytes that look like a head: they must
    // not be taken for one, its announced length is trusted.
    std::string body(200, 'x');
    Bytes decoy = Message("decoy");
    body.replace(50, decoy.size(), std::string(decoy.begin(), decoy.end()));
    const Bytes stream = Join({Message("first"), Message(body), Message("second")});
    for (size_t chunk : {size_t(1), size_t(7), size_t(31), stream.size()}) {
        SCOPED_TRACE(chunk);
        StreamAssembler in(kCapacity, HeadRule, Resync::kSkipMessage);
        Collector got;
        for (size_t at = 0; at < stream.size(); at += chunk)
            EXPECT_TRUE(in.Feed(stream.data() + at, std::min(chunk, stream.size() - at), got.Handler()));
        EXPECT_EQ((std::vector<std::string>{"first", "second"}), got.bodies);
        EXPECT_EQ(0u, in.Held());
    }
}

TEST(StreamAssemblerTest, SkipByteFindsTheNextHeadAfterGarbage) {
    Bytes stream = {0x00, 0xFF, 0x02, 0x13, 0xFF};
    Bytes m = Message("found");
    stream.insert(stream.end(), m.begin(), m.end());
    StreamAssembler in(64, HeadRule, Resync::kSkipByte);
    Collector got;
    for (uint8_t b : stream) in.Feed(&b, 1, got.Handler());
    EXPECT_EQ(std::vector<std::string>{"found"}, got.bodies);
}

TEST(StreamAssemblerTest, AHandlerThatStopsEndsThatFeed) {
    const Bytes stream = Stream();
    StreamAssembler in(64, HeadRule, Resync::kFail);
    std::vector<std::string> got;
    // Stop after the second message: the rest of that input is dropped, the
    // buffer is left consistent for the next input.
    in.Feed(stream.data(), stream.size(), [&](const uint8_t *msg, size_t n) {
        got.push_back(Body(msg, n));
        return got.size() < 2;
    });
    EXPECT_EQ((std::vector<std::string>{"", "a"}), got);
    Bytes next = Message("next");
    in.Clear();
    in.Feed(next.data(), next.size(), [&](const uint8_t *msg, size_t n) {
        got.push_back(Body(msg, n));
        return true;
    });
    EXPECT_EQ("next", got.back());
}

TEST(StreamAssemblerTest, AFullBufferThatStillCannotTellIsResolved) {
    // A rule that asks for more than the buffer can hold never stalls the
    // buffer silently: the resync rule decides.
    auto greedy = [](const uint8_t *, size_t) { return Length::NeedMore(); };
    Bytes junk(100, 0x55);
    {
        StreamAssembler in(16, greedy, Resync::kFail);
        EXPECT_FALSE(in.Feed(junk.data(), junk.size(), [](const uint8_t *, size_t) { return true; }));
        EXPECT_TRUE(in.Failed());
    }
    {
        StreamAssembler in(16, greedy, Resync::kSkipByte);
        EXPECT_TRUE(in.Feed(junk.data(), junk.size(), [](const uint8_t *, size_t) { return true; }));
        EXPECT_LT(in.Held(), in.Capacity());
    }
}

}  // namespace
