// The stream-server camera against the fake NSPB stream server on loopback:
// every request's payload checked against a layout built here by hand, the
// replies' results, pushed media and alarms (hostile ones too), and the 60 s
// rule on the settable clock.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "CameraTestSupport.h"
#include "NspbStreamServer.h"
#include "VxaNspbCamera.h"

using namespace camtest;

namespace {

const uint32_t kSession = 0x5E551;

// A port on 127.0.0.1 that refuses connections while the object lives.
struct RefusingPort {
    // Socket bound to a loopback port but never put into listening, so while it stays open any
    // connect to that port is refused; port stays 0 if the bind fails, which the test checks
    // before using it.
    int fd = -1;
    uint16_t port = 0;
    RefusingPort() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            socklen_t len = sizeof a;
            // The bind asked for port 0, so the kernel picked a free port; reading the address
            // back is the only way to learn it.
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin_port);
        }
    }
    ~RefusingPort() { close(fd); }
};

// Collects a copy of each frame handed to the play callback; the lock is needed because the
// callback runs on the camera's thread while the test polls Count from its own.
struct Frames {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> data;
    static void Callback(void *user, const VXA_S_VPI_FRAME_HEAD *, const char *d, int len) {
        auto *self = static_cast<Frames *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        // Copies the bytes into the vector so they can still be compared after the callback
        // returns.
        self->data.emplace_back(d, d + len);
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(lock);
        return data.size();
    }
};

// Records what the alarm callback receives; texts keeps the text up to its first zero while
// lengths keeps the reported length, which the tests expect to count the terminating zero ("cut"
// arrives with length 4).
struct Alarms {
    std::mutex lock;
    std::vector<std::string> texts;
    std::vector<int> lengths;
    static void Callback(void *user, const VXA_S_VPI_ALARM_HEAD *, const char *text, int len) {
        auto *self = static_cast<Alarms *>(user);
        std::lock_guard<std::mutex> g(self->lock);
        self->texts.emplace_back(text);
        self->lengths.push_back(len);
    }
};

// Two record entries for the fake server: the first with distinct values in every field so each
// can be checked on the way back, the second with a name that fills its whole field.
NspbServerOptions DefaultOptions() {
    NspbServerOptions o;
    NspbRecordEntry a;
    a.fileName = "rec/0001.dav";
    a.e1 = 1, a.e2 = 2, a.e3 = 3, a.e4 = 4, a.e5 = 5;
    // The start and end times differ in their first and last bytes, so a swapped or shifted copy
    // shows in the search test.
    a.start = {20, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    a.end = {30, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11};
    NspbRecordEntry b;
    // Read back as 127 characters: the camera cuts the name to leave room for its terminating
    // zero.
    b.fileName = std::string(128, 'n');  // a name filling its field, no zero
    o.records = {a, b};
    return o;
}

}  // namespace

class VxaNspbCameraTest : public PlatformSession {
protected:
    void SetUp() override {
        PlatformSession::SetUp();
        // Every test starts with a 5 s request timeout; TearDown sets it back to 0 so a shorter
        // value set by one test does not carry into the next.
        VXA_C_VPI_NSPB_Camera::SetRequestTimeout(5000);
        StartServer(DefaultOptions());
    }
    void StartServer(const NspbServerOptions &o) {
        // The old server is stopped before it is replaced, so only one fake server serves the
        // camera at a time.
        if (nspb) nspb->Stop();
        nspb.reset(new NspbStreamServer(o));
        ASSERT_TRUE(nspb->Start());
        // Points the platform's device entry at the new server's port, with no second server.
        Describe(static_cast<uint16_t>(nspb->Port()), 0);
    }
    void Describe(uint16_t port, uint16_t port2) {
        PlatformDevConnParam p;
        p.streamServer = 1;
        p.vendorId = 1004;
        p.connParam = "VendorId=1004";
        p.streamIp = "127.0.0.1";
        p.streamPort = port;
        // A zero second port leaves the second address empty, so the camera has no server to fall
        // back on.
        p.streamIp2 = port2 ? "127.0.0.1" : "";
        p.streamPort2 = port2;
        // The vendor id and connection text set here are what the camera sends at connect, at
        // offsets 32 and 36 of the connect payload.
        platform->SetDevConnParam("CAM-NSPB", p);
    }
    void TearDown() override {
        // The camera is deleted before the server stops, so its connection closes against a live
        // peer.
        if (camera) VXA_F_MPI_MON_DeleteCamera(client, camera);
        nspb->Stop();
        VXA_C_VPI_NSPB_Camera::SetRequestTimeout(0);
        PlatformSession::TearDown();
    }
    VXA_C_VPI_NSPB_Camera *Create() {
        // Deletes any earlier camera first, so the fixture holds at most one camera and TearDown
        // frees the last one.
        if (camera) VXA_F_MPI_MON_DeleteCamera(client, camera);
        camera = VXA_F_MPI_MON_CreateCamera(client, "CAM-NSPB");
        // The cast checks that the platform built the stream-server camera class for this entry;
        // on a mismatch the test fails and null is returned.
        auto *c = dynamic_cast<VXA_C_VPI_NSPB_Camera *>(camera);
        EXPECT_NE(c, nullptr);
        return c;
    }
    VXA_C_VPI_NSPB_Camera *Connected() {
        VXA_C_VPI_NSPB_Camera *c = Create();
        if (!c) return nullptr;
        EXPECT_EQ(c->Connect(5000), 0);
        // State 2 is the connected state; 0 is the disconnected one in the tests below.
        EXPECT_EQ(c->GetConnectState(), 2);
        return c;
    }
    std::vector<uint8_t> LastRequest(uint32_t funcId) {
        auto r = nspb->Transport().Requests(funcId);
        // An empty vector when the function was never requested, so a compare against an expected
        // payload fails instead of reading past the end.
        return r.empty() ? std::vector<uint8_t>() : r.back().payload;
    }
    // Waits until the once-a-second media check has run again.
    void MediaCheck(VXA_C_VPI_NSPB_Camera *c) {
        int64_t before = c->Test_MediaChecks();
        ClockMs() += 1000;
        ASSERT_TRUE(Eventually([&] { return c->Test_MediaChecks() > before; }));
    }
    std::unique_ptr<NspbStreamServer> nspb;
    VXA_I_MPI_MON_Camera *camera = nullptr;
};

TEST_F(VxaNspbCameraTest, RequestPayloadsFollowTheLayout) {
    VXA_C_VPI_NSPB_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    // Connect request of 1064 bytes: device id text at 0, vendor id at 32, connection text at 36,
    // the rest zero.
    Layout connect(1064);
    connect.text(0, "CAM-NSPB").u32(32, 1004).text(36, "VendorId=1004");
    EXPECT_EQ(LastRequest(0x40001), connect.b);

    VXA_S_VPI_RECORD_TIME from{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    VXA_S_VPI_RECORD_TIME to{{21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}};
    struct Case {
        const char *name;
        uint32_t funcId;
        std::function<int()> call;
        int result;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"live play", 0x40005, [&] { return c->StartRealplay(3); }, 0, Layout(168).u32(0, kSession).u32(4, 3).b},
        {"stop live", 0x40007, [&] { return c->StopPlay(); }, 0, Layout(20).u32(0, kSession).u32(4, 1).b},
        {"PTZ", 0x40008, [&] { return c->PtzControl(21, -1, 2, 3); }, 0,
         Layout(52).u32(0, kSession).u32(4, 21).u32(8, 0xFFFFFFFF).u32(12, 2).u32(16, 3).b},
        {"start recording", 0x40009, [&] { return c->StartRecord(); }, 0, Layout(8).u32(0, kSession).b},
        {"stop recording", 0x4000A, [&] { return c->StopRecord(); }, 0, Layout(4).u32(0, kSession).b},
        {"record search", 0x4000B,
         [&] {
             // The list is freed before the pointer is tested; only whether a list came back is
             // compared, not its contents.
             VXA_H_LIST l = c->SearchRecordFile(&from, &to, 6);
             c->FreeRecordFileList(l);
             return l ? 0 : 1;
         },
         0,
         Layout(36)
             .u32(0, kSession)
             .text(4, std::string(reinterpret_cast<char *>(from.ucBytes), 12))
             .text(16, std::string(reinterpret_cast<char *>(to.ucBytes), 12))
             .u32(28, 6)
             .b},
        {"playback", 0x4000C, [&] { return c->StartBackplay("rec/0001.dav"); }, 0,
         Layout(296).u32(0, kSession).text(4, "rec/0001.dav").b},
        {"pause", 0x4000E, [&] { return c->PlayControl(1, 9); }, 0,
         Layout(16).u32(0, kSession).u32(4, 0x77).u32(8, 1).u32(12, 9).b},
        {"stop playback", 0x4000D, [&] { return c->StopPlay(); }, 0, Layout(8).u32(0, kSession).u32(4, 0x77).b},
        {"alarms on", 0x4000F, [&] { return c->StartAlarm(); }, 1, Layout(8).u32(0, kSession).u32(4, 1).b},
        {"alarms off", 0x4000F, [&] { return c->StopAlarm(); }, 1, Layout(8).u32(0, kSession).b},
    };
    // The cases run in order and share one camera: the first StopPlay stops live play and sends
    // the stop-live request, the later one stops the playback started just before and sends the
    // stop-playback request with the value the playback request returned; the alarm cases expect
    // 1, not 0.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.call(), k.result);
        EXPECT_EQ(LastRequest(k.funcId), k.payload);
    }
    // Zero means the fake server could parse every request it was sent.
    EXPECT_EQ(nspb->BadRequests(), 0);
}

TEST_F(VxaNspbCameraTest, ConnectResults) {
    struct Case {
        int serverResult;
        int result;
        std::string text;
    } cases[] = {
        {3, 3, "Connect camera fail, userid error."},
        {4, 4, "Connect camera fail, pwd error."},
        {5, 5, "Connect camera fail, user or pwd error."},
        {33, 20, "Connect camera fail, Account has been logged."},
        {9, 11, "Connect camera fail, ret is 9."},
    };
    // Each server result maps to the camera's own code: 3, 4 and 5 pass through, 33 becomes 20,
    // any other becomes 11 with the raw value in the text; the code stored with the error text is
    // the same as the returned one.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.serverResult);
        nspb->Transport().SetResult(0x40001, k.serverResult);
        VXA_C_VPI_NSPB_Camera *c = Create();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->Connect(5000), k.result);
        int code = 0;
        EXPECT_EQ(LastError(c, &code), k.text);
        EXPECT_EQ(code, k.result);
        EXPECT_EQ(c->GetConnectState(), 0);
        // A failed connect leaves the camera disconnected, so play is refused with 13.
        EXPECT_EQ(c->StartRealplay(0), 13);
    }
    // A connected camera keeps its connection.
    NspbServerOptions o = DefaultOptions();
    StartServer(o);
    VXA_C_VPI_NSPB_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    // Connecting a camera that is already connected returns 7 and sends no second connect request,
    // as the request count just below shows.
    EXPECT_EQ(c->Connect(5000), 7);
    EXPECT_EQ(c->GetConnectState(), 2);
    EXPECT_EQ(nspb->Transport().Requests(0x40001).size(), 1u);
    // The server checks the device it is asked for.
    o.devId = "OTHER";
    // A server that expects another device id answers the connect with failure 5 and counts it as
    // a bad request.
    StartServer(o);
    c = Create();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Connect(5000), 5);
    EXPECT_EQ(nspb->BadRequests(), 1);
}

TEST_F(VxaNspbCameraTest, SecondServerWhenTheFirstRefuses) {
    RefusingPort refusing;
    ASSERT_NE(refusing.port, 0);
    struct Case {
        const char *name;
        uint16_t first, second;
        int result;
    } cases[] = {
        {"first refuses, second answers", refusing.port, static_cast<uint16_t>(nspb->Port()), 0},
        {"first refuses, no second", refusing.port, 0, 2},
        {"both refuse", refusing.port, refusing.port, 2},
    };
    // Each case deletes the previous camera and re-describes the device; a refused first server is
    // only survived when a second one is given and answers.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Describe(k.first, k.second);
        VXA_C_VPI_NSPB_Camera *c = Create();
        ASSERT_NE(c, nullptr);
        // Connect returns 2 when no server could be reached, with the generic error text checked
        // below.
        EXPECT_EQ(c->Connect(3000), k.result);
        EXPECT_EQ(c->GetConnectState(), k.result == 0 ? 2 : 0);
        if (k.result) {
            EXPECT_EQ(LastError(c), "Connect camera fail.");
        }
    }
}

TEST_F(VxaNspbCameraTest, HostilePushedPacketsGiveAClearResult) {
    VXA_C_VPI_NSPB_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->StartRealplay(0), 0);
    StreamFrame frame{{0, 0, 0, 1, 0x65, 1, 2, 3}, true, 1234};
    std::vector<uint8_t> media = NspbStreamServer::MediaPayload(frame);
    // 95 bytes from the transaction head: one short of the frame head's end.
    ASSERT_TRUE(nspb->Push(0x40102, std::vector<uint8_t>(media.begin(), media.begin() + 71)));
    // 96: the head whole, no data.
    ASSERT_TRUE(nspb->Push(0x40102, std::vector<uint8_t>(media.begin(), media.begin() + 72)));
    ASSERT_TRUE(nspb->Push(0x40102, media));
    // Alarms: too short, without its zero, and a good one.
    ASSERT_TRUE(nspb->Push(0x40101, std::vector<uint8_t>(19, 0)));
    // Text sent without its terminating zero: the camera still yields "motion" and counts 7 bytes,
    // the added zero included.
    ASSERT_TRUE(nspb->Push(0x40101, NspbStreamServer::AlarmPayload(7, 2024, 5, 6, 7, 8, 9, 42, "motion", false)));
    // An empty text is reported with length 1, the zero alone.
    ASSERT_TRUE(nspb->Push(0x40101, NspbStreamServer::AlarmPayload(8, 2024, 5, 6, 7, 8, 10, 43, "")));

    VXA_S_VPI_FRAME *f = c->GetFrame(15000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->iDataLen, 0);
    EXPECT_EQ(f->head.dwTimeStamp, 1234u);
    c->FreeFrame(f);
    f = c->GetFrame(15000);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(f->pData, f->pData + f->iDataLen), frame.data);
    // The full frame arrives with encode value 10 and frame type 1, the key-frame flag having been
    // set in the pushed frame.
    EXPECT_EQ(f->head.iVideoEncode, 10);
    EXPECT_EQ(f->head.iVideoFrameType, 1);
    c->FreeFrame(f);

    VXA_S_VPI_ALARM *a = c->GetAlarm(15000);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->pData, "motion");
    EXPECT_EQ(a->iDataLen, 7);
    EXPECT_STREQ(a->head.szDevId, "CAM-NSPB");
    EXPECT_EQ(a->head.iAlarmType, 7);
    EXPECT_EQ(a->head.usYear, 2024);
    EXPECT_EQ(a->head.usMonth, 5);
    EXPECT_EQ(a->head.ucDay, 6);
    EXPECT_EQ(a->head.ucHour, 7);
    EXPECT_EQ(a->head.ucMinute, 8);
    EXPECT_EQ(a->head.ucSecond, 9);
    EXPECT_EQ(a->head.dwValue, 42u);
    c->FreeAlarm(a);
    a = c->GetAlarm(15000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->head.iAlarmType, 8);
    EXPECT_STREQ(a->pData, "");
    EXPECT_EQ(a->iDataLen, 1);
    c->FreeAlarm(a);
    // After both frames are read nothing is left queued, so the 71-byte packet never became a
    // frame.
    EXPECT_EQ(c->GetFrameNum(), 0);

    // Alarms to the callback once it is set.
    Alarms alarms;
    // Returns 1 on success; from then on alarms go to the callback and are not queued.
    EXPECT_EQ(c->SetAlarmCallback(Alarms::Callback, &alarms), 1);
    ASSERT_TRUE(nspb->Push(0x40101, NspbStreamServer::AlarmPayload(1, 2024, 1, 1, 0, 0, 0, 0, "cut", false)));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> g(alarms.lock);
        return alarms.texts.size() == 1;
    }));
    EXPECT_EQ(alarms.texts[0], "cut");
    EXPECT_EQ(alarms.lengths[0], 4);
}

// The fake server announces 500 entries but sends two; the camera builds its list from the entries
// actually present.
TEST_F(VxaNspbCameraTest, SearchTakesOnlyTheEntriesPresent) {
    NspbServerOptions o = DefaultOptions();
    o.announcedRecords = 500;
    StartServer(o);
    VXA_C_VPI_NSPB_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    VXA_S_VPI_RECORD_TIME t{};
    VXA_H_LIST list = c->SearchRecordFile(&t, &t, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(c->RecordFileListMoveFirst(list), 1);
    VXA_S_VPI_RECORD_FILE e;
    ASSERT_EQ(c->RecordFileListGetNext(list, &e), 1);
    EXPECT_STREQ(e.szFileName, "rec/0001.dav");
    EXPECT_EQ(e.iValue1, 1);
    EXPECT_EQ(e.iValue2, 2);
    EXPECT_EQ(e.iValue3, 3);
    EXPECT_EQ(e.iValue4, 4);
    EXPECT_EQ(e.iValue5, 5);
    EXPECT_EQ(std::vector<uint8_t>(e.stStartTime.ucBytes, e.stStartTime.ucBytes + 12),
              Bytes({20, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(std::vector<uint8_t>(e.stEndTime.ucBytes, e.stEndTime.ucBytes + 12),
              Bytes({30, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11}));
    ASSERT_EQ(c->RecordFileListGetNext(list, &e), 1);
    EXPECT_EQ(std::string(e.szFileName), std::string(127, 'n'));
    // A third read returns 0: the list holds exactly the two entries sent.
    EXPECT_EQ(c->RecordFileListGetNext(list, &e), 0);
    c->FreeRecordFileList(list);
}

TEST_F(VxaNspbCameraTest, UnreadFramesStopAtTwoHundredButTheCallbackGetsAll) {
    VXA_C_VPI_NSPB_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->StartRealplay(0), 0);
    // One frame more than the queue keeps.
    for (uint32_t i = 0; i < 201; ++i)
        ASSERT_TRUE(nspb->Push(0x40102, NspbStreamServer::MediaPayload(StreamFrame{{1, 2, 3}, false, i})));
    // The alarm comes after the frames on the same connection: once it is
    // in, every frame was handled.
    ASSERT_TRUE(nspb->Push(0x40101, NspbStreamServer::AlarmPayload(1, 2024, 1, 1, 0, 0, 0, 0, "mark")));
    // Alarms and frames share the connection and are handled in arrival order, so once this alarm
    // is read all 201 frames have been handled.
    VXA_S_VPI_ALARM *a = c->GetAlarm(15000);
    ASSERT_NE(a, nullptr);
    c->FreeAlarm(a);
    EXPECT_EQ(c->GetFrameNum(), 200);
    VXA_S_VPI_FRAME *f = c->GetFrame(0);
    ASSERT_NE(f, nullptr);
    // The head of the queue is still the frame with time stamp 0, so it was the 201st frame that
    // was dropped, not the oldest one.
    EXPECT_EQ(f->head.dwTimeStamp, 0u);
    c->FreeFrame(f);

    ASSERT_EQ(c->StopPlay(), 0);
    Frames frames;
    // With a callback set, every frame goes to the callback and none is queued; the 199 frames
    // left from live play stay in the queue across StopPlay.
    ASSERT_EQ(c->StartRealplayEx(0, Frames::Callback, &frames), 0);
    for (uint32_t i = 0; i < 250; ++i)
        ASSERT_TRUE(nspb->Push(0x40102, NspbStreamServer::MediaPayload(StreamFrame{{9}, false, i})));
    ASSERT_TRUE(Eventually([&] { return frames.Count() == 250; }));
    EXPECT_EQ(c->GetFrameNum(), 199);
}

TEST_F(VxaNspbCameraTest, SixtySecondsWithoutMediaDisconnect) {
    VXA_C_VPI_NSPB_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->StartRealplay(0), 0);
    // 58 s with no media, and each MediaCheck adds one more second: at 59 s the camera is still
    // connected, at 60 s it disconnects and stops play.
    ClockMs() += 58000;
    MediaCheck(c);  // 59 s
    EXPECT_EQ(c->GetConnectState(), 2);
    MediaCheck(c);  // 60 s
    EXPECT_EQ(c->GetConnectState(), 0);
    EXPECT_EQ(c->GetPlayState(), 0);
    int code = 0;
    // Once the no-media rule has disconnected the camera, StopPlay is refused with 13 and leaves
    // the state disconnected.
    EXPECT_EQ(c->StopPlay(), 13);
    EXPECT_EQ(LastError(c, &code), "Stop play no connect camera.");
    EXPECT_EQ(c->GetConnectState(), 0);
}

TEST_F(VxaNspbCameraTest, NoMediaRuleAfterStopOrPause) {
    VXA_C_VPI_NSPB_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    // Stopped live play.
    ASSERT_EQ(c->StartRealplay(0), 0);
    ASSERT_EQ(c->StopPlay(), 0);
    // A frame still on its way after the stop does not arm the rule again.
    ASSERT_TRUE(nspb->Push(0x40102, NspbStreamServer::MediaPayload(StreamFrame{{1}, true, 1})));
    VXA_S_VPI_FRAME *f = c->GetFrame(15000);
    ASSERT_NE(f, nullptr);
    c->FreeFrame(f);
    ClockMs() += 120000;
    MediaCheck(c);
    EXPECT_EQ(c->GetConnectState(), 2);
    // A request still succeeds, showing the connection is really alive and not only reported as
    // such.
    EXPECT_EQ(c->StartRecord(), 0);

    // Paused playback, then resumed: the rule counts from the resume.
    ASSERT_EQ(c->StartBackplay("rec/0001.dav"), 0);
    // PlayControl 1 pauses (play state 2) and 2 resumes (play state 1); while paused, 121 s
    // without media keep the connection.
    ASSERT_EQ(c->PlayControl(1, 0), 0);
    EXPECT_EQ(c->GetPlayState(), 2);
    ClockMs() += 120000;
    MediaCheck(c);
    EXPECT_EQ(c->GetConnectState(), 2);
    ASSERT_EQ(c->PlayControl(2, 0), 0);
    EXPECT_EQ(c->GetPlayState(), 1);
    // After the resume, 59 s keep the connection and the 60th second drops it, so the count starts
    // at the resume and not at the pause.
    ClockMs() += 58000;
    MediaCheck(c);
    EXPECT_EQ(c->GetConnectState(), 2);
    MediaCheck(c);
    EXPECT_EQ(c->GetConnectState(), 0);
}

TEST_F(VxaNspbCameraTest, StopPlayDoesNotHideALostLink) {
    // A short request timeout so the stop request can fail within the 30 s wait below.
    VXA_C_VPI_NSPB_Camera::SetRequestTimeout(1500);
    VXA_C_VPI_NSPB_Camera *c = Connected();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->StartRealplay(0), 0);
    // The server receives the stop request but never answers, so StopPlay is still waiting when
    // the connections are dropped.
    nspb->Transport().SetMode(0x40007, PlatformReplyMode::Silent);
    auto stopped = std::async(std::launch::async, [&] { return c->StopPlay(); });
    ASSERT_TRUE(nspb->Transport().WaitForRequests(0x40007, 1, 15000));
    nspb->Transport().DropConnections();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // StopPlay reports 10 for the lost link instead of a plain success.
    EXPECT_EQ(stopped.get(), 10);
    // The loss stays visible (the transport's thread may report it late).
    ASSERT_TRUE(Eventually([&] { return c->GetConnectState() == 0; }));
    EXPECT_EQ(c->StartRealplay(0), 13);
}
