// Reassembly of the command and media connections' byte streams, fed
// directly: splits, joins, spanning units, resynchronisation and lengths that
// do not fit, plus a fuzz-style pass over damaged input.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "HzxmParser.h"
#include "HzxmTestUtil.h"

using namespace hzxmtest;

namespace {

// Drains the video queue through GetNextFrame into copies, so each call empties what the parser
// holds; a second call made right after returns an empty vector.
std::vector<FrameCopy> Frames(HzxmParser &p) {
    std::vector<FrameCopy> out;
    FrameCopy c;
    while (p.GetNextFrame(c)) out.push_back(c);
    return out;
}

// Drains the audio queue the same way; it is separate from the video queue, and draining one
// leaves the other untouched.
std::vector<FrameCopy> Audio(HzxmParser &p) {
    std::vector<FrameCopy> out;
    FrameCopy c;
    while (p.GetNextAudioFrame(c)) out.push_back(c);
    return out;
}

// Gives deterministic, seed-dependent bytes so frames can be compared by content: byte i is seed +
// 7*i modulo 256, so Payload(3, 1) is {1, 8, 15} and Payload(3, 2) is {2, 9, 16}.
std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// A parser whose media side has seen its claim reply.
struct MediaFixture {
    HzxmParser p;
    // The media side drops its first chunk as the claim reply (see
    // ClaimReplyChunkProducesNoFrames), so each fixture sends one up front and its tests start
    // with media flowing.
    MediaFixture() {
        std::vector<uint8_t> claim = Message(HZXM_PLAYBACK_CLAIM_RSP, "{\"Ret\":100}");
        p.ReassembleMediaPackets(claim.data(), claim.size());
    }
    // Sends b in receives of piece bytes, with the last one shorter; piece 0 means a single
    // receive. For example, 700 bytes with piece 300 go as 300, 300 and 100.
    void Feed(const std::vector<uint8_t> &b, size_t piece = 0) {
        if (!piece) piece = b.size();
        for (size_t off = 0; off < b.size(); off += piece)
            p.ReassembleMediaPackets(b.data() + off, std::min(piece, b.size() - off));
    }
};

TEST(HzxmMedia, ClaimReplyChunkProducesNoFrames) {
    // This parser has seen no claim reply, so this chunk is the one that is dropped, along with
    // the packet glued behind it; status stays at its initial 0.
    HzxmParser p;
    std::vector<uint8_t> chunk = Message(HZXM_MONITOR_CLAIM_RSP, "{}");
    Append(chunk, Packet(Unit(0xFD, Payload(10, 1))));   // joined to the reply: dropped with it
    p.ReassembleMediaPackets(chunk.data(), chunk.size());
    EXPECT_TRUE(Frames(p).empty());
    EXPECT_EQ(p.GetStatus(), 0);
}

TEST(HzxmMedia, PacketsSplitAndJoinedAcrossReceives) {
    // Receive sizes run from one byte up to the whole stream, with 19, 20 and 21 among them, so
    // heads and unit headers get cut at many different offsets; each size gets a fresh fixture.
    for (size_t piece : {1u, 3u, 19u, 20u, 21u, 700u, 0u}) {
        MediaFixture f;
        std::vector<uint8_t> stream;
        Append(stream, Packet(Unit(0xFC, Payload(500, 1), 0x38DEA7AD)));
        for (int i = 0; i < 5; ++i) Append(stream, Packet(Unit(0xFD, Payload(100 + i, static_cast<uint8_t>(i)))));
        f.Feed(stream, piece);
        std::vector<FrameCopy> frames = Frames(f.p);
        ASSERT_EQ(frames.size(), 6u) << "piece " << piece;
        EXPECT_EQ(frames[0].info.nFrameType, 1);
        EXPECT_EQ(frames[0].data, Payload(500, 1));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(frames[1 + i].info.nFrameType, 0);
            EXPECT_EQ(frames[1 + i].data, Payload(100 + i, static_cast<uint8_t>(i)));
            EXPECT_EQ(frames[1 + i].info.nTimeStamp, 37845000u);   // 10:30:45 of the last I frame
            EXPECT_EQ(frames[1 + i].info.nMediaType, 0);
        }
        // Status is expected to be playing once frames have come through reassembly.
        EXPECT_EQ(f.p.GetStatus(), Statue_PLAYING);
    }
}

TEST(HzxmMedia, UnitSpanningPacketsIsQueuedOnce) {
    MediaFixture f;
    std::vector<uint8_t> unit = Unit(0xFD, Payload(5000, 9));
    // The unit is cut after 3000 of its bytes and each part goes in its own packet; the first
    // packet alone yields nothing because the unit is still incomplete.
    std::vector<uint8_t> first(unit.begin(), unit.begin() + 3000), second(unit.begin() + 3000, unit.end());
    f.Feed(Packet(first));
    EXPECT_TRUE(Frames(f.p).empty());
    f.Feed(Packet(second));
    std::vector<FrameCopy> frames = Frames(f.p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, Payload(5000, 9));
}

TEST(HzxmMedia, InformationUnitSkippedAndAudioQueued) {
    MediaFixture f;
    std::vector<uint8_t> body;
    Append(body, Unit(0xFD, Payload(30, 1)));
    Append(body, Unit(0xFE, Payload(64, 2)));
    Append(body, Unit(0xFD, Payload(31, 3)));
    Append(body, Unit(0xFA, Payload(40000, 4)));   // above 32767: read unsigned
    Append(body, Unit(0xFD, Payload(32, 5)));
    f.Feed(Packet(body));
    std::vector<FrameCopy> frames = Frames(f.p);
    // The three 0xFD units come out as video, the 0xFE unit is dropped and the 0xFA unit goes to
    // audio, so the middle video frame is the 31-byte one.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].data, Payload(31, 3));
    std::vector<FrameCopy> audio = Audio(f.p);
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].info.nLength, 40000u);
    EXPECT_EQ(audio[0].info.nMediaType, 11);
    EXPECT_EQ(audio[0].info.nTimeStamp, 0u);
}

// Nobody reads audio during a long live view or playback: its queue keeps
// the latest units only instead of growing all day.
TEST(HzxmMedia, AudioBacklogIsBounded) {
    MediaFixture f;
    // Each of the 3000 packets carries one audio unit and one video unit; video is drained every
    // time, so only the audio queue could grow.
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> body = Unit(0xFA, Payload(160, static_cast<uint8_t>(i)));
        Append(body, Unit(0xFD, Payload(20, static_cast<uint8_t>(i))));
        f.Feed(Packet(body));
        FrameCopy c;
        while (f.p.GetNextFrame(c)) {
        }
    }
    std::vector<FrameCopy> audio = Audio(f.p);
    ASSERT_FALSE(audio.empty());
    EXPECT_LE(audio.size(), 100u);
    EXPECT_EQ(audio.back().data, Payload(160, static_cast<uint8_t>(2999))) << "the newest is kept";
    // The audio kept is a contiguous tail. If 100 units remain, the first is unit 2900 and the
    // last is 2999, so older units were dropped and newer ones never were.
    EXPECT_EQ(audio.front().data, Payload(160, static_cast<uint8_t>(3000 - audio.size())));
}

TEST(HzxmMedia, ChunkNotStartingAUnitIsDroppedBeforeTheStreamStarts) {
    MediaFixture f;
    // Dropping the unit's first 8 bytes leaves a packet body that starts mid-unit; the next
    // packet, which starts a unit, is then read normally.
    std::vector<uint8_t> unit = Unit(0xFD, Payload(300, 1));
    // A whole packet whose body continues a unit.
    f.Feed(Packet(std::vector<uint8_t>(unit.begin() + 8, unit.end())));
    EXPECT_TRUE(Frames(f.p).empty());
    f.Feed(Packet(Unit(0xFD, Payload(40, 2))));
    EXPECT_EQ(Frames(f.p).size(), 1u);
}

TEST(HzxmMedia, PausedStatusIsKept) {
    MediaFixture f;
    // Status is set to pause before any frame arrives; the frame is still queued, but reassembly
    // leaves the status as it was.
    f.p.SetStatus(Statue_PAUSE);
    f.Feed(Packet(Unit(0xFC, Payload(50, 1), 0)));
    EXPECT_EQ(Frames(f.p).size(), 1u);
    EXPECT_EQ(f.p.GetStatus(), Statue_PAUSE);
}

// A damaged head in the middle of a busy stream: the next packet in the same
// receive is found by scanning, not only when a receive happens to start with
// a head.
TEST(HzxmMedia, ResynchronisesInsideAReceiveAfterADamagedHead) {
    MediaFixture f;
    std::vector<uint8_t> stream;
    Append(stream, Packet(Unit(0xFD, Payload(50, 1))));
    // Thirty-seven bytes of 0xAB separate the first packet from the second, so the second head is
    // not where the first packet's length points.
    Append(stream, Bytes(37, 0xAB));   // garbage between packets
    for (int i = 0; i < 4; ++i) Append(stream, Packet(Unit(0xFD, Payload(60, static_cast<uint8_t>(10 + i)))));
    // Every receive starts mid-packet, as on a busy connection.
    std::vector<uint8_t> shifted(stream.begin(), stream.end());
    // Receives of 97 bytes never line up with packet starts, so after the garbage the parser has
    // to find the next head inside a receive; all five units come out, the last being Payload(60,
    // 13).
    f.Feed(shifted, 97);
    std::vector<FrameCopy> frames = Frames(f.p);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[4].data, Payload(60, 13));
}

TEST(HzxmMedia, LengthsThatDoNotFitAreDroppedNotCopied) {
    MediaFixture f;
    std::vector<uint8_t> stream = Packet(Unit(0xFD, Payload(20, 1)));
    std::vector<uint8_t> huge = Packet(Unit(0xFD, Payload(20, 2)));
    PutLe32(huge, 16, 0xFFFFFFF0u);   // packet length that wraps in 32-bit arithmetic
    Append(stream, huge);
    std::vector<uint8_t> bigUnit = Unit(0xFC, Payload(16, 3));
    PutLe32(bigUnit, 12, 0xFFFFFFFFu);   // unit far larger than the unit buffer
    Append(stream, Packet(bigUnit));
    Append(stream, Packet(Unit(0xFD, Payload(25, 4))));
    // Receives of 501 bytes cut the two bad packets across receive boundaries, so the oversized
    // lengths are met part-way through buffered data.
    f.Feed(stream, 501);
    std::vector<FrameCopy> frames = Frames(f.p);
    // Only the first and last frames are pinned. What the parser makes of the two bad packets
    // between them may vary, but it must keep the good frame before them and find the one after.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames.front().data, Payload(20, 1));
    EXPECT_EQ(frames.back().data, Payload(25, 4));
}

// Units and packets at the edge of the 512 KiB buffers: a unit that fills
// the unit buffer exactly is still queued; one byte more is dropped and the
// next unit is read.
TEST(HzxmMedia, UnitsAtTheBufferLimit) {
    const struct {
        size_t payload;
        bool queued;
    } cases[] = {{kHzxmStreamBufferSize - 16, true}, {kHzxmStreamBufferSize - 15, false}};
    for (const auto &c : cases) {
        MediaFixture f;
        std::vector<uint8_t> unit = Unit(0xFC, Payload(c.payload, 7), 0x38DEA7AD);
        // The unit goes out in packets of at most 60000 bytes, each sent in 3072-byte receives; a
        // 524288-byte unit takes nine packets, the last one holding 44288 bytes.
        for (size_t off = 0; off < unit.size(); off += 60000)
            f.Feed(Packet(std::vector<uint8_t>(unit.begin() + off, unit.begin() + std::min(unit.size(), off + 60000))),
                   3072);
        // A small unit after the big one shows that the parser recovered; it is always the last
        // frame, whether the big one was queued or not.
        f.Feed(Packet(Unit(0xFD, Payload(33, 1))));
        std::vector<FrameCopy> frames = Frames(f.p);
        ASSERT_EQ(frames.size(), c.queued ? 2u : 1u) << c.payload;
        if (c.queued) EXPECT_EQ(frames[0].data.size(), c.payload);
        EXPECT_EQ(frames.back().data, Payload(33, 1));
    }
    // A whole packet as large as the media buffer holds.
    MediaFixture f;
    // body is the media buffer less one head. The 0xFD unit adds 8 bytes to its payload, so a
    // payload of body - 8 makes the packet exactly fill the buffer.
    size_t body = kHzxmStreamBufferSize - kHzxmHeadSize;
    f.Feed(Packet(Unit(0xFD, Payload(body - 8, 3))), 3072);
    std::vector<FrameCopy> frames = Frames(f.p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data.size(), body - 8);
}

TEST(HzxmMedia, UnitWithoutStartCodeEmptiesTheUnitBuffer) {
    MediaFixture f;
    std::vector<uint8_t> body = Unit(0xFD, Payload(20, 1));
    body[3] = 0x41;   // unknown kind
    f.Feed(Packet(body));
    // The damaged unit yields no frame and leaves nothing behind in the unit buffer, so the next
    // unit comes out alone and whole.
    f.Feed(Packet(Unit(0xFD, Payload(21, 2))));
    std::vector<FrameCopy> frames = Frames(f.p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, Payload(21, 2));
}

TEST(HzxmMedia, AfterClearListsTheFirstChunkIsDroppedAndTheStreamPickedUpMidReceive) {
    MediaFixture f;
    f.Feed(Packet(Unit(0xFD, Payload(20, 1))));
    // ClearLists empties the queues and also makes the media side wait for a claim reply again,
    // which the next feed relies on.
    f.p.ClearLists();
    EXPECT_TRUE(Frames(f.p).empty());
    std::vector<uint8_t> late = Packet(Unit(0xFD, Payload(20, 2)));
    f.Feed(late);   // taken as the claim reply
    // Eleven zero bytes ahead of the head mean this receive does not start with a packet; the
    // packet is found by scanning inside it, and only its frame is queued.
    std::vector<uint8_t> stream(Bytes(11, 0x00));
    Append(stream, Packet(Unit(0xFC, Payload(40, 3), 0x38DEA7AD)));
    f.Feed(stream);
    std::vector<FrameCopy> frames = Frames(f.p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, Payload(40, 3));
}

// ---------------------------------------------------------------- command stream

std::string FileList(int n) {
    // Builds a file query reply with n entries that differ only in file name, f0 to f(n-1), so
    // each entry is distinct.
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
        if (i) list += ",";
        list += "{\"BeginTime\":\"2014-03-15 10:00:00\",\"DiskNo\":0,\"EndTime\":\"2014-03-15 10:05:00\","
                "\"FileLength\":\"0x10\",\"FileName\":\"/idea0/2014-03-15/001/f" +
                std::to_string(i) + ".h264\",\"SerialNo\":0}";
    }
    return "{\"Name\":\"OPFileQuery\",\"OPFileQuery\":" + list + "],\"Ret\":100,\"SessionID\":\"0x1b\"}";
}

std::string AlarmBody() {
    return "{\"AlarmInfo\":{\"Channel\":1,\"Event\":\"VideoLoss\",\"StartTime\":\"2014-03-15 10:30:45\","
           "\"Status\":\"Start\"},\"Name\":\"AlarmInfo\",\"SessionID\":\"0x1b\"}";
}

// Counts alarms by draining the alarm queue through copies; calling it a second time right after
// returns 0.
int AlarmCount(HzxmParser &p) {
    int n = 0;
    _AlarmInfo a;
    while (p.AlarmsForTest().GetNextAlarmCopy(a)) ++n;
    return n;
}

TEST(HzxmCommandStream, SplitAndJoinedMessages) {
    // Command bytes are cut into receives of 1, 7, 20 and 64 bytes, and also sent whole, so
    // messages get split mid-head and mid-body and also joined within one receive.
    for (size_t piece : {1u, 7u, 20u, 64u, 0u}) {
        HzxmParser p;
        std::vector<uint8_t> stream;
        Append(stream, Message(HZXM_KEEPALIVE_RSP, "{\"Name\":\"\",\"Ret\":100,\"SessionID\":\"0x1b\"}"));
        Append(stream, Message(HZXM_ALARM, AlarmBody()));
        Append(stream, Message(HZXM_FILEQUERY_RSP, FileList(3)));
        Append(stream, Message(HZXM_ALARM, AlarmBody()));
        if (!piece) piece = stream.size();
        for (size_t off = 0; off < stream.size(); off += piece)
            p.HandleCommandReply(stream.data() + off, std::min(piece, stream.size() - off));
        // The keep-alive reply adds nothing, the file list gives 3 entries and both alarms queue.
        // A fill of 0 shows that no bytes of the last message stayed buffered.
        EXPECT_EQ(p.SearchCount(), 3) << piece;
        EXPECT_EQ(AlarmCount(p), 2) << piece;
        EXPECT_EQ(p.CommandBufferFill(), 0u);
    }
}

TEST(HzxmCommandStream, LargeReplyOf150Recordings) {
    HzxmParser p;
    std::vector<uint8_t> m = Message(HZXM_FILEQUERY_RSP, FileList(150));
    // Receives of 2048 bytes; the 150-entry reply is much larger than one receive, so all its
    // pieces must be joined before it is parsed.
    for (size_t off = 0; off < m.size(); off += 2048) p.HandleCommandReply(m.data() + off, std::min<size_t>(2048, m.size() - off));
    EXPECT_EQ(p.SearchCount(), 150);
    VideoFileCopy c;
    int n = 0;
    while (p.GetNextVideoFile(c)) ++n;
    EXPECT_EQ(n, 150);
}

// Lengths that overflow 32-bit arithmetic (n + 20) or exceed the buffer are
// stepped over; what follows them is still read.
TEST(HzxmCommandStream, HugeLengthsAreSkippedNotCopied) {
    // With n + 20, 0xFFFFFFEC wraps to 0 and 0xFFFFFFF0 wraps to 4 in 32-bit arithmetic; 524288
    // equals the whole buffer and 600000 is larger than it.
    const uint32_t lengths[] = {0xFFFFFFFFu, 0xFFFFFFECu, 0xFFFFFFF0u, 524288u, 600000u};
    for (uint32_t n : lengths) {
        HzxmParser p;
        std::vector<uint8_t> bad = Message(HZXM_FILEQUERY_RSP, "xxxx");
        PutLe32(bad, 16, n);
        p.HandleCommandReply(bad.data(), bad.size());
        // Only 524288 and 600000 are below 0xFFFF0000, so only those two are followed by real body
        // bytes; the wrapping lengths could never be.
        if (n < 0xFFFF0000u) {
            // A long message really sent: its body passes by and is dropped.
            std::vector<uint8_t> filler(4096, 'z');
            // The four "xxxx" bytes already count toward the body, so n - 4 more bytes follow, for
            // example 524284 when n is 524288.
            size_t left = n - 4;
            while (left > 0) {
                size_t k = std::min(left, filler.size());
                p.HandleCommandReply(filler.data(), k);
                left -= k;
            }
            std::vector<uint8_t> next = Message(HZXM_ALARM, AlarmBody());
            p.HandleCommandReply(next.data(), next.size());
            EXPECT_EQ(AlarmCount(p), 1) << n;
        }
        EXPECT_LE(p.CommandBufferFill(), kHzxmStreamBufferSize);
        // No file list is ever accepted here, so the search count is expected to stay at -1.
        EXPECT_EQ(p.SearchCount(), -1);
    }
}

TEST(HzxmCommandStream, ClearListsDropsAHalfMessage) {
    HzxmParser p;
    std::vector<uint8_t> m = Message(HZXM_ALARM, AlarmBody());
    // The 30 bytes are a 20-byte head plus 10 body bytes, all held while the parser waits for the
    // rest of the message.
    p.HandleCommandReply(m.data(), 30);
    EXPECT_EQ(p.CommandBufferFill(), 30u);
    p.ClearLists();
    EXPECT_EQ(p.CommandBufferFill(), 0u);
}

// ---------------------------------------------------------------- fuzz-style pass

std::vector<std::vector<uint8_t>> Corpus() {
    std::vector<std::vector<uint8_t>> c;
    // The corpus mixes valid replies, a list reply with no entries, a failing Ret, deep nesting,
    // extreme numbers and a media stream, so the mutations start from varied well-formed inputs.
    c.push_back(Message(HZXM_LOGIN_RSP, "{\"AliveInterval\":20,\"ChannelNum\":4,\"DeviceType \":\"D\",\"ExtraChannel\":0,"
                                        "\"Ret\":100,\"SessionID\":\"0x1b\"}"));
    c.push_back(Message(HZXM_FILEQUERY_RSP, FileList(4)));
    c.push_back(Message(HZXM_FILEQUERY_RSP, "{\"Name\":\"OPFileQuery\",\"Ret\":100,\"SessionID\":\"0x1b\"}"));
    c.push_back(Message(HZXM_ALARM, AlarmBody()));
    c.push_back(Message(HZXM_PLAYBACK_RSP, "{\"Name\":\"OPPlayBack\",\"Ret\":107,\"SessionID\":\"0x1b\"}"));
    c.push_back(Message(HZXM_MONITOR_START_RSP, "{\"Name\":\"OPMonitor\",\"Ret\":100}"));
    c.push_back(Message(HZXM_ALARM, std::string(3000, '[')));
    c.push_back(Message(HZXM_FILEQUERY_RSP, std::string(100000, '[')));   // nesting the JSON library refuses
    c.push_back(Message(HZXM_ALARM, "{\"a\":{\"b\":{\"c\":[1,2,{\"d\":null}]}},\"e\":1e999,\"f\":-0.5}"));
    std::vector<uint8_t> media;
    Append(media, Packet(Unit(0xFC, Payload(300, 1), 0x38DEA7AD)));
    Append(media, Packet(Unit(0xFA, Payload(100, 2))));
    c.push_back(media);
    return c;
}

TEST(HzxmFuzz, ReadersAndReassemblySurviveDamagedInput) {
    std::mt19937 rng(12345);
    std::vector<std::vector<uint8_t>> corpus = Corpus();
    std::unique_ptr<HzxmParser> parser;
    for (int iter = 0; iter < 1500; ++iter) {
        // A fresh parser now and then; in between, state carries over as on a
        // long connection.
        if (iter % 100 == 0) parser.reset(new HzxmParser);
        HzxmParser &p = *parser;
        std::vector<uint8_t> m = corpus[rng() % corpus.size()];
        switch (rng() % 6) {
        case 0: m.resize(rng() % (m.size() + 1)); break;   // truncated
        case 1:
            // Eight bytes are overwritten at random positions; corpus entries are never empty, so
            // the modulo always has a nonzero divisor.
            for (int k = 0; k < 8; ++k) m[rng() % m.size()] = static_cast<uint8_t>(rng());
            break;
        case 2:
            // Setting the top bit makes the length field at least 2^31.
            if (m.size() >= 20) PutLe32(m, 16, static_cast<uint32_t>(rng()) | 0x80000000u);   // oversized
            break;
        case 3: {
            std::vector<uint8_t> r(rng() % 3000);
            for (auto &b : r) b = static_cast<uint8_t>(rng());
            m = r;
            break;
        }
        case 4: Append(m, corpus[rng() % corpus.size()]); break;   // joined
        default: break;
        }
        p.ParseLoginReply(m.data(), m.size());
        // The text readers get the bytes after the 20-byte head, or an empty string when m is
        // shorter than that.
        std::string body(m.begin() + std::min<size_t>(20, m.size()), m.end());
        p.ParseFileList(body);
        p.ParseAlarm(body);
        p.CheckActionReply(body);
        // The same random pieces of 1 to 700 bytes go to both the command side and the media side.
        for (size_t off = 0; off < m.size();) {
            size_t k = 1 + rng() % 700;
            k = std::min(k, m.size() - off);
            p.HandleCommandReply(m.data() + off, k);
            p.ReassembleMediaPackets(m.data() + off, k);
            off += k;
        }
        Frames(p);
        Audio(p);
        VideoFileCopy c;
        while (p.GetNextVideoFile(c)) ASSERT_LT(std::strlen(c.info.VideoFileName), 128u);
        EXPECT_LE(p.CommandBufferFill(), kHzxmStreamBufferSize);
    }
}

// A valid media stream of every unit kind, units running across packets.
std::vector<uint8_t> MediaStream(std::mt19937 &rng, int frames, std::vector<std::vector<uint8_t>> *video = nullptr) {
    std::vector<uint8_t> units;
    for (int i = 0; i < frames; ++i) {
        if (i % 10 == 0) Append(units, Unit(0xFE, Payload(rng() % 40, 1)));
        // At least 8 bytes: a unit shorter than 16 waits for the next one.
        std::vector<uint8_t> pay = Payload(8 + rng() % 3000, static_cast<uint8_t>(rng()));
        if (video) video->push_back(pay);
        // The time stamp rises by one with each frame.
        Append(units, Unit(i % 10 == 0 ? 0xFC : 0xFD, pay, 0x38DEA7AD + static_cast<uint32_t>(i)));
        if (i % 3 == 0) Append(units, Unit(0xFA, Payload(rng() % 400, 2)));
    }
    std::vector<uint8_t> stream;
    for (size_t off = 0; off < units.size();) {
        // Units are cut into packet bodies of 1 to 1500 bytes with no regard to unit edges, so
        // most units span two or more packets.
        size_t n = std::min<size_t>(units.size() - off, 1 + rng() % 1500);
        Append(stream, Packet(std::vector<uint8_t>(units.begin() + off, units.begin() + off + n)));
        off += n;
    }
    return stream;
}

// Checks that each queued frame's length matches its data and that it carries the media type and
// frame type seen in the valid-stream tests.
void CheckFrames(HzxmParser &p) {
    for (const FrameCopy &c : Frames(p)) {
        ASSERT_EQ(c.info.nLength, c.data.size());
        ASSERT_EQ(c.info.nMediaType, 0);
        ASSERT_TRUE(c.info.nFrameType == 0 || c.info.nFrameType == 1);
    }
    for (const FrameCopy &c : Audio(p)) {
        ASSERT_EQ(c.info.nLength, c.data.size());
        ASSERT_EQ(c.info.nMediaType, 11);
    }
}

// Damaged media streams (flipped bytes, lengths from the device set to
// anything, cut and joined pieces, stray bytes, random splits) never make the
// reassembly read or write out of bounds; afterwards the media side, once
// cleared, reads a clean stream exactly.
TEST(HzxmFuzz, MediaReassemblyAndDemuxSurviveDamagedStreams) {
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 300; ++iter) {
        MediaFixture f;
        std::vector<uint8_t> s = MediaStream(rng, 1 + rng() % 30);
        int damage = 1 + rng() % 6;
        for (int k = 0; k < damage; ++k) {
            size_t at = rng() % s.size();
            switch (rng() % 6) {
            case 0: s[at] = static_cast<uint8_t>(rng()); break;
            case 1:   // a length field (packet or unit) anywhere: small, large or wrapping
                if (at + 4 <= s.size()) {
                    // The twelve choices include 524268 and 524269, which are 524288 less 20 and
                    // one past it, and 0xFFFFFFEC, which wraps to 0 when 20 is added.
                    const uint32_t lengths[] = {0, 1, 3, 15, 16, 524268, 524269, 524288, 0x7FFFFFFF, 0xFFFFFFEC,
                                                0xFFFFFFFF, static_cast<uint32_t>(rng())};
                    PutLe32(s, at, lengths[rng() % 12]);
                }
                break;
            // Removes up to 199 bytes starting at the chosen place, clipped at the end of the
            // stream.
            case 2: s.erase(s.begin() + at, s.begin() + std::min(s.size(), at + rng() % 200)); break;
            case 3: {
                std::vector<uint8_t> junk(rng() % 100);
                for (auto &b : junk) b = static_cast<uint8_t>(rng());
                s.insert(s.begin() + at, junk.begin(), junk.end());
                break;
            }
            case 4: {   // a forged head at a random place
                // Builds a packet holding an empty unit of a kind from 0xFA to 0xFE, keeps its
                // first 24 bytes and writes a random length at offset 16.
                std::vector<uint8_t> head = Packet(Unit(static_cast<uint8_t>(0xFA + rng() % 5), {}));
                head.resize(24);
                PutLe32(head, 16, static_cast<uint32_t>(rng()));
                s.insert(s.begin() + at, head.begin(), head.end());
                break;
            }
            default: s.resize(at); break;
            }
            // Keeps s non-empty so that the next rng() % s.size() never divides by zero.
            if (s.empty()) s.push_back(0xFF);
        }
        for (size_t off = 0; off < s.size();) {
            size_t k = std::min<size_t>(s.size() - off, 1 + rng() % 3072);
            f.p.ReassembleMediaPackets(s.data() + off, k);
            off += k;
        }
        CheckFrames(f.p);
        // Unit bodies straight into the demultiplexer.
        std::vector<uint8_t> body(rng() % 2000);
        // One byte in four is 0 or 1, so runs of zeros and ones show up far more often than in
        // uniform random bytes.
        for (auto &b : body) b = static_cast<uint8_t>(rng() % 4 ? rng() : (rng() % 2 ? 0 : 1));
        f.p.DemuxMediaStream(body.data(), body.size());
        CheckFrames(f.p);

        // ClearLists makes the media side drop its next chunk as a claim reply, so the claim
        // message is fed first to use up that drop.
        f.p.ClearLists();
        std::vector<uint8_t> claim = Message(HZXM_PLAYBACK_CLAIM_RSP, "{}");
        f.Feed(claim);
        std::vector<std::vector<uint8_t>> video;
        std::vector<uint8_t> clean = MediaStream(rng, 8, &video);
        f.Feed(clean, 1 + rng() % 3072);
        std::vector<FrameCopy> frames = Frames(f.p);
        // Every video payload of the clean stream must come out exactly once and in order;
        // information and audio units are not counted.
        ASSERT_EQ(frames.size(), video.size()) << "iteration " << iter;
        for (size_t i = 0; i < video.size(); ++i) ASSERT_EQ(frames[i].data, video[i]) << iter << " " << i;
    }
}

}  // namespace
