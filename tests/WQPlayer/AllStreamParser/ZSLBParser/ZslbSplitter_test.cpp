// The splitter: stream chunks, however the bytes arrive, become frame records
// with the device's clock; damaged or hostile chunks are skipped and the
// stream picks up again at the next tag.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZslbFakeDevice.h"
#include "ZslbTestUtil.h"

using zslbtest::Bytes;

namespace {

using Clock = ZslbFakeDevice::ChunkClock;

// Compared field by field, so a frame matches only if its payload, stamp, type, rate and size are
// all equal.
struct Seen {
    Bytes payload;
    uint32_t stamp;
    int type;
    uint32_t rate;
    int width, height;
    bool operator==(const Seen &o) const {
        return payload == o.payload && stamp == o.stamp && type == o.type && rate == o.rate && width == o.width &&
               height == o.height;
    }
};

// Copies each frame's bytes out into a Seen before the next GetNextFrame call reuses `copy`.
std::vector<Seen> Drain(ZslbParser &p) {
    std::vector<Seen> out;
    FrameCopy copy;
    while (_FrameInfo *f = p.GetNextFrame(copy))
        out.push_back(Seen{Bytes(f->pContent, f->pContent + f->nLength), f->nTimeStamp, f->nFrameType, f->nFrameRate,
                           f->nWidth, f->nHeight});
    return out;
}

// Bytes that differ between seeds and positions and wrap at 256; seed 1 gives 1, 8, 15, and so on.
Bytes Payload(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
    return b;
}

// Wall clock 10:00:01 at 25 frames per second and 704 by 576, with the device time in microseconds
// as given.
Clock KeyClock(uint64_t deviceTimeUs) {
    Clock c;
    c.deviceTimeUs = deviceTimeUs;
    c.hour = 10;
    c.minute = 0;
    c.second = 1;
    c.frameRate = 25;
    c.width = 704;
    c.height = 576;
    return c;
}

Bytes Video(int channel, bool key, uint64_t deviceTimeUs, const Bytes &payload) {
    return ZslbFakeDevice::VideoChunk(channel, key, KeyClock(deviceTimeUs), payload.data(), payload.size());
}

void Append(Bytes &to, const Bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

// A stream of key and other frames with audio between them, followed by 41
// filler bytes so that the last chunk's tag is looked at too.
struct Sample {
    Bytes stream;
    std::vector<Seen> expected;
};

Sample MakeSample() {
    Sample s;
    const uint64_t t0 = 5005123;
    Bytes audio = Payload(160, 9);
    // Six video frames 40 ms apart, key frames at 0 and 3, each followed by a 160-byte audio chunk
    // that must not appear among the frames.
    for (int i = 0; i < 6; ++i) {
        bool key = i % 3 == 0;
        Bytes payload = Payload(30 + 11 * size_t(i), uint8_t(i));
        uint64_t t = t0 + uint64_t(i) * 40000;
        Append(s.stream, Video(2, key, t, payload));
        Append(s.stream, ZslbFakeDevice::AudioChunk(2, '3', audio.data(), uint16_t(audio.size())));
        // The device time of the last key frame at or before frame i.
        uint64_t keyTime = t0 + uint64_t(i / 3 * 3) * 40000;
        // 10:00:01 in ms, plus the key frame's milliseconds within its second, plus the frame's
        // offset from it. For i = 4 the key time is 5125123, giving 36001000 + 125 + 40 =
        // 36001165.
        uint32_t stamp = uint32_t(36001000 + keyTime % 1000000 / 1000 + (t - keyTime) / 1000);
        s.expected.push_back(Seen{payload, stamp, key ? 1 : 0, 25, 704, 576});
    }
    // A tag is taken only with 40 bytes behind it, so without this filler the last chunk would
    // stay held.
    s.stream.insert(s.stream.end(), 41, 0xEE);
    return s;
}

}  // namespace

TEST(ZslbSplitter, ChunksCutAtEveryOffset) {
    const Sample s = MakeSample();
    ZslbParser p;
    // Every split point, from all of it in the second call to all of it in the first.
    for (size_t cut = 0; cut <= s.stream.size(); ++cut) {
        p.ClearLists();  // forgets held bytes: every cut starts afresh
        p.ParseStreamData(s.stream.data(), cut);
        p.ParseStreamData(s.stream.data() + cut, s.stream.size() - cut);
        ASSERT_EQ(Drain(p), s.expected) << "cut at " << cut;
    }
}

TEST(ZslbSplitter, OneByteAtATimeAndSeveralChunksPerRead) {
    const Sample s = MakeSample();
    {
        ZslbParser p;
        for (uint8_t b : s.stream) p.ParseStreamData(&b, 1);
        EXPECT_EQ(Drain(p), s.expected);
    }
    {
        ZslbParser p;
        p.ParseStreamData(s.stream.data(), s.stream.size());
        EXPECT_EQ(Drain(p), s.expected);
    }
    {
        // Reads of the receive thread's size, out of a longer stream.
        Bytes longer;
        // Forty copies of the stream without its filler, then 41 zero bytes so that the last chunk
        // is taken; reads are 977 bytes, so chunks straddle reads.
        for (int i = 0; i < 40; ++i) Append(longer, Bytes(s.stream.begin(), s.stream.end() - 41));
        longer.insert(longer.end(), 41, 0);
        ZslbParser p;
        std::vector<Seen> all;
        for (size_t at = 0; at < longer.size(); at += 977) {
            p.ParseStreamData(longer.data() + at, std::min<size_t>(977, longer.size() - at));
            auto some = Drain(p);  // as the player does, before the queue's own trimming
            all.insert(all.end(), some.begin(), some.end());
        }
        ASSERT_EQ(all.size(), 40 * s.expected.size());
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].payload, s.expected[i % s.expected.size()].payload);
    }
}

TEST(ZslbSplitter, TimeStampsFollowTheKeyFrameClock) {
    ZslbParser p;
    Bytes stream;
    Append(stream, Video(0, true, 5005123, Payload(50, 1)));    // 10:00:01 and 5.005123 s
    Append(stream, Video(0, false, 5045123, Payload(50, 2)));   // 40 ms later
    // A device time before the key frame's gives no negative offset; the stamp stays at the key
    // frame's own.
    Append(stream, Video(0, false, 4000000, Payload(50, 3)));   // earlier than the key frame
    stream.insert(stream.end(), 41, 0);
    p.ParseStreamData(stream.data(), stream.size());
    auto frames = Drain(p);
    ASSERT_EQ(frames.size(), 3u);
    // 36001000 plus the 5 ms of 5.005123 s.
    EXPECT_EQ(frames[0].stamp, 36001005u);
    EXPECT_EQ(frames[0].type, 1);
    EXPECT_EQ(frames[1].stamp, 36001045u);
    EXPECT_EQ(frames[1].type, 0);
    EXPECT_EQ(frames[2].stamp, 36001005u);
    // Rate and size of the key frame go with every frame after it.
    EXPECT_EQ(frames[2].rate, 25u);
    EXPECT_EQ(frames[2].width, 704);
    EXPECT_EQ(frames[2].height, 576);
}

TEST(ZslbSplitter, AudioIsSkippedWhole) {
    // 03wb with 160 bytes is 168 bytes long; its payload holds what looks
    // like a video tag, which must not be taken.
    Bytes audio(160, 0);
    // A video tag placed at offset 20 of the audio payload.
    const std::string fake = "01dcH264";
    std::copy(fake.begin(), fake.end(), audio.begin() + 20);
    Bytes stream = ZslbFakeDevice::AudioChunk(0, '3', audio.data(), 160);
    // Head and payload: 8 + 160.
    ASSERT_EQ(stream.size(), 168u);
    Append(stream, Video(0, true, 1000, Payload(20, 4)));
    stream.insert(stream.end(), 41, 0);
    ZslbParser p;
    p.ParseStreamData(stream.data(), stream.size());
    auto frames = Drain(p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Payload(20, 4));
    // Nothing is queued as audio either.
    EXPECT_EQ(p.GetNextAudioFrame(*std::make_unique<FrameCopy>()), nullptr);
}

TEST(ZslbSplitter, ATagInTheLast40BytesWaits) {
    // A whole 34-byte chunk: its tag has fewer than 40 bytes behind it.
    Bytes chunk = Video(1, false, 1000, Payload(10, 5));
    // 34 bytes from the tag's start is fewer than 40, so the frame is held.
    ASSERT_EQ(chunk.size(), 34u);
    ZslbParser p;
    p.ParseStreamData(chunk.data(), chunk.size());
    EXPECT_EQ(p.GetVideoFrameLeft(), 0);
    Bytes more(7, 0);
    // Seven more bytes make 41 behind the tag's start, and the frame is taken.
    p.ParseStreamData(more.data(), more.size());
    EXPECT_EQ(p.GetVideoFrameLeft(), 1);
}

TEST(ZslbSplitter, HostileLengthsAreSkippedAndTheStreamGoesOn) {
    const struct {
        const char *name;
        uint32_t length;
    } cases[] = {{"zero", 0}, {"10 MB", 10485760}, {"largest", 0xFFFFFFFF}, {"just beyond the buffer", 10485721}};
    for (const auto &c : cases) {
        ZslbParser p;
        Bytes stream;
        Append(stream, Video(0, true, 1000, Payload(40, 1)));
        Bytes junk = Payload(64, 3);
        Append(stream, ZslbFakeDevice::VideoChunkWithLength(0, true, KeyClock(2000), c.length, junk.data(), junk.size()));
        for (int i = 0; i < 3; ++i) Append(stream, Video(0, i == 0, 3000 + uint64_t(i), Payload(40, uint8_t(10 + i))));
        stream.insert(stream.end(), 41, 0);
        p.ParseStreamData(stream.data(), stream.size());
        auto frames = Drain(p);
        // Only the good frames come out; the chunk with the bad length yields none, and parsing
        // picks up at the next tag.
        ASSERT_EQ(frames.size(), 4u) << c.name;
        EXPECT_EQ(frames[0].payload, Payload(40, 1)) << c.name;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[size_t(i) + 1].payload, Payload(40, uint8_t(10 + i))) << c.name;
        // Later blocks still flow.
        Bytes later = Video(0, true, 9000, Payload(40, 20));
        later.insert(later.end(), 41, 0);
        p.ParseStreamData(later.data(), later.size());
        // The parser is still usable after the bad chunk.
        EXPECT_EQ(p.GetVideoFrameLeft(), 1) << c.name;
    }
}

TEST(ZslbSplitter, BytesWithoutATagNeverFillTheBuffer) {
    ZslbParser p;
    Bytes junk(51200, 0x11);
    // 300 reads of 51200 bytes, with no tag in any of them.
    for (int i = 0; i < 300; ++i) p.ParseStreamData(junk.data(), junk.size());  // 15 MB without a tag
    // Only a tail short enough to hold the start of a tag is kept.
    EXPECT_LE(p.StreamBytesHeld(), 40u);
    Bytes stream = Video(0, true, 1000, Payload(40, 1));
    stream.insert(stream.end(), 41, 0);
    p.ParseStreamData(stream.data(), stream.size());
    EXPECT_EQ(p.GetVideoFrameLeft(), 1);
}

TEST(ZslbSplitter, ALargeFrameUnderTheBufferSizeCompletes) {
    ZslbParser p;
    Bytes big = Payload(3 * 1024 * 1024, 7);
    Bytes stream = Video(0, true, 1000, big);
    stream.insert(stream.end(), 41, 0);
    // A payload of 3 MiB fed in 51200-byte reads, as the receive thread does, must come out whole
    // as one frame.
    for (size_t at = 0; at < stream.size(); at += 51200)
        p.ParseStreamData(stream.data() + at, std::min<size_t>(51200, stream.size() - at));
    auto frames = Drain(p);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, big);
}
