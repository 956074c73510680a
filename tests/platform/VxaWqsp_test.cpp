// The WQSP channel and camera against the fake WQSP stream server on
// loopback: the login and channel request checked byte by byte against
// layouts built here, hostile packets fed to the channel's reader, and the
// time rules on the settable clock.
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "CameraTestSupport.h"
#include "H264Clip.h"
#include "VxaParam.h"
#include "VxaWqsp.h"
#include "VxaWqspCamera.h"
#include "WqspStreamServer.h"

using namespace camtest;

namespace {

// Big-endian length, then the body.
std::vector<uint8_t> Packet(const std::vector<uint8_t> &body) {
    std::vector<uint8_t> b(4 + body.size(), 0);
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(body.size() >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), b.begin() + 4);
    return b;
}

std::vector<uint8_t> Payload(size_t n, uint8_t seed) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(seed + i * 7);
    return d;
}

struct Chunk {
    int mediaType;
    int frameFlag;
    uint32_t timeStamp;
    std::vector<uint8_t> head;  // the record's 16-byte head
    std::vector<uint8_t> data;
};

struct Received {
    std::mutex lock;
    std::vector<Chunk> chunks;
    static void Callback(int type, int flag, uint32_t ts, const char *record, int len, void *user) {
        auto *self = static_cast<Received *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        const auto *r = reinterpret_cast<const uint8_t *>(record);
        self->chunks.push_back({type, flag, ts, std::vector<uint8_t>(r, r + 16), std::vector<uint8_t>(r + 16, r + len)});
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return chunks.size();
    }
};

const std::vector<uint8_t> kVideoA = Payload(300, 1);
const std::vector<uint8_t> kVideoB = Payload(17, 50);
const std::vector<uint8_t> kAudio = Payload(40, 99);

// A media value, a key video chunk, an audio chunk and another video chunk,
// built from the layout by hand.
std::vector<uint8_t> GoodStream() {
    std::vector<uint8_t> s;
    auto add = [&](const std::vector<uint8_t> &p) { s.insert(s.end(), p.begin(), p.end()); };
    add(Layout(28).u32(0, 0x18000000).u8(4, 4).u8(5, 1).u8(7, 0x61).u8(27, 5).b);
    Layout v1(24 + kVideoA.size());
    v1.u32(0, static_cast<uint32_t>(__builtin_bswap32(20 + kVideoA.size()))).u8(4, 4).u8(5, 1).u8(7, 0x63);
    v1.u32(18, 1000).u16(22, static_cast<uint16_t>(kVideoA.size()));
    std::copy(kVideoA.begin(), kVideoA.end(), v1.b.begin() + 24);
    add(v1.b);
    Layout a(14 + kAudio.size());
    a.u32(0, static_cast<uint32_t>(__builtin_bswap32(10 + kAudio.size()))).u8(4, 4).u8(5, 1).u8(7, 0x62);
    a.u32(8, 1010).u16(12, static_cast<uint16_t>(kAudio.size()));
    std::copy(kAudio.begin(), kAudio.end(), a.b.begin() + 14);
    add(a.b);
    Layout v2(24 + kVideoB.size());
    v2.u32(0, static_cast<uint32_t>(__builtin_bswap32(20 + kVideoB.size()))).u8(4, 4).u8(5, 1).u8(7, 0x66);
    v2.u32(18, 1040).u16(22, static_cast<uint16_t>(kVideoB.size()));
    std::copy(kVideoB.begin(), kVideoB.end(), v2.b.begin() + 24);
    add(v2.b);
    return s;
}

void ExpectGoodStream(const std::vector<Chunk> &got, int acqId) {
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].mediaType, 0);
    EXPECT_EQ(got[0].frameFlag, 0);
    EXPECT_EQ(got[0].timeStamp, 1000u);
    EXPECT_EQ(got[0].data, kVideoA);
    EXPECT_EQ(got[0].head, Layout(16).u32(0, static_cast<uint32_t>(acqId)).u32(8, 5).u32(12, 300).b);
    EXPECT_EQ(got[1].mediaType, 1);
    EXPECT_EQ(got[1].timeStamp, 1010u);
    EXPECT_EQ(got[1].data, kAudio);
    EXPECT_EQ(got[2].mediaType, 0);
    EXPECT_EQ(got[2].frameFlag, 1);
    EXPECT_EQ(got[2].timeStamp, 1040u);
    EXPECT_EQ(got[2].data, kVideoB);
}

class DetachedChannel {
public:
    DetachedChannel() { ch = VXA_F_VPI_WQSP_PR_Test_CreateDetached(7, Received::Callback, &received); }
    ~DetachedChannel() { VXA_F_VPI_WQSP_PR_DisconnectWqsServer(ch); }
    int Feed(const std::vector<uint8_t> &b) {
        return VXA_F_VPI_WQSP_PR_Test_Feed(ch, reinterpret_cast<const char *>(b.data()), static_cast<int>(b.size()));
    }
    VXA_H_WQSP ch;
    Received received;
};

}  // namespace

class VxaWqspReader : public ::testing::Test {
protected:
    void SetUp() override {
        VXA_F_LOG_SetLogDir(logDir.path.c_str());
        VXA_F_LOG_SetPrintEnable(0);
    }
    wqtest::TempDir logDir;
};

TEST_F(VxaWqspReader, PacketsSplitAtEveryOffsetArriveWhole) {
    const std::vector<uint8_t> stream = GoodStream();
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        DetachedChannel c;
        ASSERT_NE(c.ch, nullptr);
        std::vector<uint8_t> first(stream.begin(), stream.begin() + static_cast<long>(cut));
        std::vector<uint8_t> rest(stream.begin() + static_cast<long>(cut), stream.end());
        ASSERT_EQ(c.Feed(first), 1) << "cut " << cut;
        ASSERT_EQ(c.Feed(rest), 1) << "cut " << cut;
        ExpectGoodStream(c.received.chunks, 7);
        if (HasFailure()) FAIL() << "cut at " << cut;
    }
    // Byte by byte.
    DetachedChannel c;
    for (uint8_t byte : stream) ASSERT_EQ(c.Feed({byte}), 1);
    ExpectGoodStream(c.received.chunks, 7);
}

TEST_F(VxaWqspReader, HostilePacketsGiveAClearResult) {
    // Each case: bytes before the good stream; whether the link survives
    // (then the good stream still arrives whole) or is dropped for a
    // reconnect (the reader cannot know where the next packet starts).
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool linkKept;
    } cases[] = {
        {"length 0", Bytes({0, 0, 0, 0, 4, 1, 0, 0x63}), false},
        {"length 0x500000", Bytes({0, 0x50, 0, 0, 4, 1, 0, 0x63}), false},
        {"negative length", Bytes({0x80, 0, 0, 1, 4, 1, 0, 0x63}), false},
        {"length 1, type only", Packet({4}), true},
        {"length 2, no chunk kind", Packet({4, 1}), true},
        {"length 3, kind missing", Packet({4, 1, 0}), true},
        {"media value without its byte", Packet(Layout(23).u8(0, 4).u8(1, 1).u8(3, 0x61).b), true},
        {"audio without its size", Packet(Layout(9).u8(0, 4).u8(1, 1).u8(3, 0x62).b), true},
        {"video without its size", Packet(Layout(19).u8(0, 4).u8(1, 1).u8(3, 0x63).b), true},
        {"video size above the length", Packet(Layout(30).u8(0, 4).u8(1, 1).u8(3, 0x63).u16(18, 27).b), true},
        {"video size below the length", Packet(Layout(30).u8(0, 4).u8(1, 1).u8(3, 0x65).u16(18, 5).b), true},
        {"audio size above the length", Packet(Layout(20).u8(0, 4).u8(1, 1).u8(3, 0x62).u16(8, 400).b), true},
        {"audio size 0xFFFF", Packet(Layout(20).u8(0, 4).u8(1, 1).u8(3, 0x62).u16(8, 0xFFFF).b), true},
        {"unknown chunk kind", Packet(Layout(30).u8(0, 4).u8(1, 1).u8(3, 0x70).b), true},
        {"other packet type", Packet(Layout(30).u8(0, 9).b), true},
        {"channel refused", Packet(Layout(30).u8(0, 4).u8(1, 2).u8(3, 0x63).b), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DetachedChannel ch;
        std::vector<uint8_t> all = c.bytes;
        std::vector<uint8_t> good = GoodStream();
        all.insert(all.end(), good.begin(), good.end());
        EXPECT_EQ(ch.Feed(all), c.linkKept ? 1 : 0);
        if (c.linkKept) {
            // The media value of the good stream wins over nothing before it.
            ExpectGoodStream(ch.received.chunks, 7);
        } else {
            EXPECT_EQ(ch.received.Count(), 0u);
        }
    }
}

TEST_F(VxaWqspReader, LoginReplyIsReadOnlyInsideItsLength) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int verdict;
    } cases[] = {
        {"accepted, no ACQID", WqspStreamServer::LoginReply(1, {}), 1},
        {"accepted, three ACQIDs", WqspStreamServer::LoginReply(1, {1, 2, 3}), 1},
        {"refused", WqspStreamServer::LoginReply(2, {1}), -1},
        {"length 0", Bytes({0, 0, 0, 0, 2, 1, 0, 0, 0, 0}), -1},
        {"length 1024", Packet(std::vector<uint8_t>(1024, 0)), -1},
        {"length too short for the count", Packet({2, 1}), -1},
        {"count beyond 100000", Packet(Layout(6).u8(0, 2).u8(1, 1).u32(2, 100001).b), -1},
        {"negative count", Packet(Layout(6).u8(0, 2).u8(1, 1).u32(2, 0xFFFFFFFF).b), -1},
        {"count running past the packet", Packet(Layout(11).u8(0, 2).u8(1, 1).u32(2, 3).b), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int used = 0;
        EXPECT_EQ(VXA_F_VPI_WQSP_PR_Test_CheckLoginReply(reinterpret_cast<const char *>(c.bytes.data()),
                                                         static_cast<int>(c.bytes.size()), &used),
                  c.verdict);
        if (c.verdict == 1) {
            EXPECT_EQ(used, static_cast<int>(c.bytes.size()));
        }
    }
    // Three ACQIDs make 25 bytes: every shorter prefix waits for more.
    std::vector<uint8_t> three = WqspStreamServer::LoginReply(1, {1, 2, 3});
    ASSERT_EQ(three.size(), 25u);
    for (size_t n = 0; n < three.size(); ++n) {
        int used = 0;
        EXPECT_EQ(VXA_F_VPI_WQSP_PR_Test_CheckLoginReply(reinterpret_cast<const char *>(three.data()),
                                                         static_cast<int>(n), &used),
                  0)
            << n;
    }
}

// ---------------------------------------------------------------- camera on loopback

class VxaWqspCameraTest : public PlatformSession {
protected:
    void SetUp() override {
        PlatformSession::SetUp();
        VXA_F_VPI_WQSP_PR_Test_SetReconnectTimeout(3000);
        wqsp.reset(new WqspStreamServer());
        ASSERT_TRUE(wqsp->Start());
        char conn[1024];
        ASSERT_EQ(VXA_F_MPI_MON_VCP_WQSP_SetConnParam(conn, "127.0.0.1", static_cast<uint16_t>(wqsp->Port()), "devuser",
                                                      "devsecret", 7),
                  1);
        PlatformDevConnParam p;
        p.vendorId = 1005;
        p.connParam = conn;
        platform->SetDevConnParam("CAM-WQ", p);
    }
    void TearDown() override {
        if (camera) VXA_F_MPI_MON_DeleteCamera(client, camera);
        wqsp->Stop();
        VXA_F_VPI_WQSP_SetLoginAccount("guest", "watch");
        VXA_F_VPI_WQSP_PR_Test_SetReconnectTimeout(0);
        VXA_F_VPI_WQSP_PR_Test_SetStopWait(0);
        PlatformSession::TearDown();
    }
    VXA_C_VPI_WQSP_Camera *Create() {
        camera = VXA_F_MPI_MON_CreateCamera(client, "CAM-WQ");
        auto *c = dynamic_cast<VXA_C_VPI_WQSP_Camera *>(camera);
        EXPECT_NE(c, nullptr);
        return c;
    }
    VXA_C_VPI_WQSP_Camera *Connected() {
        VXA_C_VPI_WQSP_Camera *c = Create();
        if (!c) return nullptr;
        EXPECT_EQ(c->Connect(5000), 0);
        EXPECT_EQ(c->GetConnectState(), 2);
        return c;
    }
    // At least n whole turns of the channel's thread from now.
    void Turns(VXA_C_VPI_WQSP_Camera *c, int n) {
        int64_t start = VXA_F_VPI_WQSP_PR_Test_Turns(c->Test_Channel());
        ASSERT_TRUE(Eventually([&] { return VXA_F_VPI_WQSP_PR_Test_Turns(c->Test_Channel()) >= start + n; }));
    }
    std::unique_ptr<WqspStreamServer> wqsp;
    VXA_I_MPI_MON_Camera *camera = nullptr;
};

TEST_F(VxaWqspCameraTest, LoginAndChannelRequestBytes) {
    ASSERT_EQ(VXA_F_VPI_WQSP_SetLoginAccount("guest", "watch"), 1);
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 10000));
    Layout login(68);
    login.u32(0, 0x40000000).u8(4, 1).text(5, "guest").text(35, "watch").text(56, "PC");
    ASSERT_EQ(wqsp->Logins().size(), 1u);
    EXPECT_EQ(wqsp->Logins()[0], login.b);
    EXPECT_EQ(wqsp->ChannelRequests()[0], Bytes({0, 0, 0, 6, 3, 7, 0, 0, 0, 0}));
    EXPECT_EQ(wqsp->BadRequests(), 0);

    // The account is a setting; the device's own user and password are
    // never sent.
    c->Disconnect();
    EXPECT_EQ(VXA_F_VPI_WQSP_SetLoginAccount("name-of-thirty-characters-long", "x"), 0);
    ASSERT_EQ(VXA_F_VPI_WQSP_SetLoginAccount("other", "words"), 1);
    EXPECT_EQ(c->Connect(5000), 2);
    ASSERT_EQ(wqsp->Logins().size(), 2u);
    Layout other(68);
    other.u32(0, 0x40000000).u8(4, 1).text(5, "other").text(35, "words").text(56, "PC");
    EXPECT_EQ(wqsp->Logins()[1], other.b);
    EXPECT_EQ(c->GetConnectState(), 0);
    EXPECT_EQ(LastError(c), "Connect server fail.");
}

TEST_F(VxaWqspCameraTest, ConnectOutcomes) {
    struct Case {
        const char *name;
        std::vector<uint8_t> reply;  // empty: the server's own
        uint8_t loginCode;
        int result;
    } cases[] = {
        {"accepted", {}, 1, 0},
        {"response code 2", {}, 2, 2},
        {"reply length 1024", Packet(std::vector<uint8_t>(1024, 1)), 1, 2},
        {"count past the reply", Packet(Layout(11).u8(0, 2).u8(1, 1).u32(2, 3).b), 1, 2},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        wqsp->SetLoginCode(k.loginCode);
        wqsp->SetLoginReply(k.reply);
        VXA_C_VPI_WQSP_Camera *c = Create();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Connect(5000), k.result);
        // A failed connect leaves the camera disconnected, not connecting.
        EXPECT_EQ(c->GetConnectState(), k.result == 0 ? 2 : 0);
        VXA_F_MPI_MON_DeleteCamera(client, camera);
        camera = nullptr;
    }
}

TEST_F(VxaWqspCameraTest, OperationsTheServerDoesNotOffer) {
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    struct Case {
        const char *name;
        std::function<int()> call;
        int result;
    } cases[] = {
        {"StartBackplay", [&] { return c->StartBackplay("f"); }, 9},
        {"StartBackplayEx", [&] { return c->StartBackplayEx("f", nullptr, nullptr); }, 9},
        {"PlayControl", [&] { return c->PlayControl(1, 0); }, 9},
        {"PtzControl", [&] { return c->PtzControl(1, 2, 3, 4); }, 9},
        {"StartRecord", [&] { return c->StartRecord(); }, 9},
        {"StopRecord", [&] { return c->StopRecord(); }, 9},
        {"StartAlarm", [&] { return c->StartAlarm(); }, 0},
        {"StopAlarm", [&] { return c->StopAlarm(); }, 0},
        {"SetAlarmCallback", [&] { return c->SetAlarmCallback(nullptr, nullptr); }, 0},
        {"SearchRecordFile", [&] { return c->SearchRecordFile(nullptr, nullptr, 0) ? 1 : 0; }, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.call(), k.result);
        int code = 0;
        EXPECT_EQ(LastError(c, &code), "Not supported.");
        EXPECT_EQ(code, 9);
    }
    EXPECT_EQ(c->GetRecordState(), 0);
    EXPECT_EQ(c->GetAlarmState(), 0);
    EXPECT_EQ(c->GetAlarm(0), nullptr);
    VXA_S_VPI_RECORD_FILE entry;
    EXPECT_EQ(c->RecordFileListMoveFirst(nullptr), 1);
    EXPECT_EQ(c->RecordFileListGetNext(nullptr, &entry), 0);
}

TEST_F(VxaWqspCameraTest, LiveFramesWithTheirHeads) {
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 10000));
    EXPECT_EQ(c->StopPlay(), 0);  // not playing: nothing to stop
    ASSERT_EQ(c->StartRealplay(0), 0);
    EXPECT_EQ(c->StartRealplay(0), 15);
    EXPECT_EQ(c->GetPlayState(), 1);
    StreamFrame key{Payload(1200, 3), true, 40};
    StreamFrame other{Payload(70, 9), false, 80};
    ASSERT_TRUE(wqsp->Relay({key, other}));
    ASSERT_TRUE(wqsp->Send(WqspStreamServer::AudioChunk(90, kAudio)));
    struct Want {
        int mediaType, videoEncode, frameType, audioEncode, audioValue;
        uint32_t ts;
        std::vector<uint8_t> data;
    } wants[] = {{0, 10, 1, 0, 0, 40, key.data}, {0, 10, 2, 0, 0, 80, other.data}, {1, 0, 0, 20, 1, 90, kAudio}};
    for (const auto &w : wants) {
        VXA_S_VPI_FRAME *f = c->GetFrame(15000);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->head.iMediaType, w.mediaType);
        EXPECT_EQ(f->head.dwTimeStamp, w.ts);
        EXPECT_EQ(f->head.iVideoEncode, w.videoEncode);
        EXPECT_EQ(f->head.iVideoFrameType, w.frameType);
        EXPECT_EQ(f->head.iAudioEncode, w.audioEncode);
        EXPECT_EQ(f->head.iAudioValue, w.audioValue);
        EXPECT_EQ(std::vector<uint8_t>(f->pData, f->pData + f->iDataLen), w.data);
        c->FreeFrame(f);
    }
    EXPECT_EQ(c->StopPlay(), 0);
    EXPECT_EQ(c->GetPlayState(), 0);
}

TEST_F(VxaWqspCameraTest, SilenceReconnectsOnlyOnceMediaBegan) {
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 10000));
    // No media yet: no silence rule, however long.
    ClockMs() += 60000;
    Turns(c, 3);
    EXPECT_EQ(wqsp->Logins().size(), 1u);
    EXPECT_EQ(c->GetConnectState(), 2);

    ASSERT_EQ(c->StartRealplay(0), 0);
    ASSERT_TRUE(wqsp->Relay({StreamFrame{Payload(100, 1), true, 0}}));
    VXA_S_VPI_FRAME *f = c->GetFrame(15000);
    ASSERT_NE(f, nullptr);
    c->FreeFrame(f);
    ClockMs() += 4999;
    Turns(c, 3);
    EXPECT_EQ(wqsp->Logins().size(), 1u);
    ClockMs() += 1;
    ASSERT_TRUE(wqsp->WaitForChannelRequests(2, 15000));
    EXPECT_EQ(wqsp->Logins().size(), 2u);
    // Connected again, and reported so.
    ASSERT_TRUE(Eventually([&] { return c->GetConnectState() == 2; }));
}

TEST_F(VxaWqspCameraTest, ReconnectsAtMostEveryFourSeconds) {
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 10000));
    wqsp->SetLoginCode(2);
    wqsp->DropConnections();
    // The loss reaches the camera, and the first attempt follows at once.
    ASSERT_TRUE(wqsp->WaitForLogins(2, 15000));
    ASSERT_TRUE(Eventually([&] { return c->GetConnectState() == 0; }));
    Turns(c, 3);
    EXPECT_EQ(wqsp->Logins().size(), 2u);
    ClockMs() += 4000;
    Turns(c, 3);
    EXPECT_EQ(wqsp->Logins().size(), 2u);
    wqsp->SetLoginCode(1);
    ClockMs() += 1;
    ASSERT_TRUE(wqsp->WaitForChannelRequests(2, 15000));
    EXPECT_EQ(wqsp->Logins().size(), 3u);
    // The channel's "connected" puts the camera back to 2.
    ASSERT_TRUE(Eventually([&] { return c->GetConnectState() == 2; }));
    // Connect on the existing channel reports it connected.
    EXPECT_EQ(c->Connect(5000), 0);
    EXPECT_EQ(c->GetConnectState(), 2);
}

TEST_F(VxaWqspCameraTest, BadLengthDropsTheLinkAndReconnects) {
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 10000));
    ASSERT_EQ(c->StartRealplay(0), 0);
    ASSERT_TRUE(wqsp->Send(Bytes({0, 0x50, 0, 0, 4, 1, 0, 0x63})));
    ASSERT_TRUE(wqsp->WaitForChannelRequests(2, 15000));
    ASSERT_TRUE(Eventually([&] { return c->GetConnectState() == 2; }));
    // Media on the new link arrives.
    ASSERT_TRUE(wqsp->Relay({StreamFrame{Payload(64, 4), true, 7}}));
    VXA_S_VPI_FRAME *f = c->GetFrame(15000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iDataLen, 64);
    c->FreeFrame(f);
}

TEST_F(VxaWqspCameraTest, LoginWaitEndsAfterThirtySeconds) {
    wqsp->SetAnswerLogin(false);
    VXA_C_VPI_WQSP_Camera *c = Create();
    ASSERT_NE(c, nullptr);
    auto result = std::async(std::launch::async, [&] { return c->Connect(5000); });
    ASSERT_TRUE(wqsp->WaitForLogins(1, 15000));
    EXPECT_EQ(c->GetConnectState(), 1);
    // The wait notes its start on the clock some time after the login left:
    // move the clock a second at a time until the wait gives up.
    int64_t from = ClockMs().load();
    for (int i = 0; i < 600 && result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        ClockMs() += 1000;
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GE(ClockMs().load() - from, 30000);
    EXPECT_EQ(result.get(), 2);
    EXPECT_EQ(c->GetConnectState(), 0);
}

TEST_F(VxaWqspCameraTest, DisconnectDuringAReconnectEndsItsWait) {
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 10000));
    wqsp->SetAnswerLogin(false);
    wqsp->DropConnections();
    // The channel's thread now waits for a login reply that never comes.
    ASSERT_TRUE(wqsp->WaitForLogins(2, 15000));
    c->Disconnect();
    EXPECT_EQ(c->GetConnectState(), 0);
    EXPECT_EQ(c->Test_Channel(), nullptr);
    // The cancelled wait did not go on as if logged in.
    EXPECT_EQ(wqsp->ChannelRequests().size(), 1u);
    ASSERT_TRUE(wqsp->WaitForOpenConnections(0, 15000));
}

TEST_F(VxaWqspCameraTest, TheDevicePasswordNeverReachesTheLog) {
    VXA_F_LOG_SetInfoToFile(1);
    wqsp->SetLoginCode(2);
    VXA_C_VPI_WQSP_Camera *c = Create();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Connect(5000), 2);
    wqsp->SetLoginCode(1);
    EXPECT_EQ(c->Connect(5000), 0);
    ASSERT_EQ(c->StartRealplay(0), 0);
    // The first link asks for its channel before it is dropped, so the
    // second request can only come from the reconnect.
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 15000));
    wqsp->DropConnections();
    ASSERT_TRUE(wqsp->WaitForChannelRequests(2, 15000));
    c->Disconnect();
    VXA_F_LOG_SetInfoToFile(0);
    std::string all;
    for (const auto &name : wqtest::ListFolder(logDir.path))
        for (uint8_t b : wqtest::ReadFileBytes(logDir.path + "/" + name)) all += static_cast<char>(b);
    EXPECT_NE(all.find("Connect camera success!"), std::string::npos);
    EXPECT_EQ(all.find("devsecret"), std::string::npos);
}

namespace {

// Counts live frames handed to the user's callback; the first one can be
// held until the test lets it go.
struct FrameSink {
    std::mutex m;
    std::condition_variable cv;
    int frames = 0;
    bool holdFirst = false;
    bool entered = false;
    bool released = false;
    std::atomic<bool> returned{false};

    static void Callback(void *user, const VXA_S_VPI_FRAME_HEAD *, const char *, int) {
        auto *self = static_cast<FrameSink *>(user);
        std::unique_lock<std::mutex> lock(self->m);
        ++self->frames;
        self->entered = true;
        self->cv.notify_all();
        if (self->holdFirst && self->frames == 1) {
            self->cv.wait(lock, [&] { return self->released; });
            self->returned = true;
        }
    }
    int Frames() {
        std::lock_guard<std::mutex> lock(m);
        return frames;
    }
    bool WaitFrames(int n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(15), [&] { return frames >= n; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
};

}  // namespace

// The link drops and the channel makes it again by itself: the lost link set
// the camera to "not playing", yet live play stayed open on the channel and
// media flows again. StopPlay must still end it.
TEST_F(VxaWqspCameraTest, StopPlayAfterTheChannelReconnectedEndsTheMedia) {
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 10000));
    FrameSink sink;
    ASSERT_EQ(c->StartRealplayEx(0, FrameSink::Callback, &sink), 0);
    wqsp->DropConnections();
    ClockMs() += 5000;  // whichever way the loss is noticed, the next attempt is due
    ASSERT_TRUE(wqsp->WaitForChannelRequests(2, 15000));
    ASSERT_TRUE(Eventually([&] { return c->GetConnectState() == 2; }));
    ASSERT_TRUE(wqsp->Relay({StreamFrame{Payload(100, 1), true, 0}}));
    ASSERT_TRUE(sink.WaitFrames(1)) << "media flows again after the reconnect";

    EXPECT_EQ(c->StopPlay(), 0);
    EXPECT_EQ(c->GetPlayState(), 0);
    const int seen = sink.Frames();
    ASSERT_TRUE(wqsp->Relay({StreamFrame{Payload(100, 2), true, 40}, StreamFrame{Payload(60, 3), false, 80}}));
    // A failed-channel packet after the frames drops the link: once the
    // camera hears of that, the frames before it have been handled.
    ASSERT_TRUE(wqsp->Send(WqspStreamServer::MediaValueChunk(9, 2)));
    ASSERT_TRUE(Eventually([&] { return c->GetConnectState() == 0; }));
    EXPECT_EQ(sink.Frames(), seen);
    EXPECT_EQ(c->GetFrameNum(), 0);
}

// A user callback that blocks longer than the disconnect's wait for the
// channel's thread: deleting the camera returns only once the callback has,
// and the thread left behind calls nothing of the freed camera (ASan).
TEST_F(VxaWqspCameraTest, DeletingWhileACallbackBlocksWaitsForIt) {
    VXA_F_VPI_WQSP_PR_Test_SetStopWait(100);
    VXA_C_VPI_WQSP_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wqsp->WaitForChannelRequests(1, 10000));
    FrameSink sink;
    sink.holdFirst = true;
    ASSERT_EQ(c->StartRealplayEx(0, FrameSink::Callback, &sink), 0);
    ASSERT_TRUE(wqsp->Relay({StreamFrame{Payload(100, 1), true, 0}}));
    ASSERT_TRUE(sink.WaitFrames(1));
    // Silence long enough that the thread, once free, would drop the link and
    // report it to its owner.
    ClockMs() += 6000;
    VXA_I_MPI_MON_Camera *doomed = camera;
    camera = nullptr;
    auto deleted = std::async(std::launch::async, [&] {
        VXA_F_MPI_MON_DeleteCamera(client, doomed);
        return sink.returned.load();
    });
    // Gives a wrong delete the time to return early; proves nothing by itself.
    deleted.wait_for(std::chrono::milliseconds(1000));
    sink.Release();
    EXPECT_TRUE(deleted.get()) << "the camera was deleted while its callback still ran";
    EXPECT_EQ(sink.Frames(), 1);
    ASSERT_TRUE(wqsp->WaitForOpenConnections(0, 15000));
}
