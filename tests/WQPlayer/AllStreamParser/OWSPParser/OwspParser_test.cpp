// The live protocol client against the fake device on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "H264Clip.h"
#include "NetUtils.h"
#include "OwspFakeDevice.h"
#include "OwspParser.h"
#include "TestEnv.h"
#include "ThreadStart.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 15000) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

Bytes Payload(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes FramePacket(const Bytes &data, bool key, uint32_t ts) {
    return OwspFakeDevice::Packet(
        {OwspFakeDevice::FrameInfoItem(ts), OwspFakeDevice::FrameDataItem(data.data(), data.size(), key)});
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class OwspTest : public ::testing::Test {
protected:
    void SetUp() override {
        OwspParser::SetTimings(OwspTimings());
        OwspParser::SetDdnsSettings(OwspDdnsSettings());
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
    }
    void TearDown() override {
        parser.reset();
        if (device) device->Stop();
        OwspParser::SetTimings(OwspTimings());
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
    }

    // A device with the given options, and a parser logged into it.
    void Connect(OwspFakeDeviceOptions o, const char *user = "admin", const char *password = "pw", int channel = 0) {
        device = std::make_unique<OwspFakeDevice>(o);
        ASSERT_TRUE(device->Start());
        parser = std::make_unique<OwspParser>();
        ASSERT_EQ(parser->Prepare("127.0.0.1", device->Port(), user, password, channel, 0), 1);
        ASSERT_EQ(parser->GetStatus(), Statue_CONNECTING);
        ASSERT_EQ(parser->StartStream(), 1);
        ASSERT_TRUE(device->WaitForLogins(1, 20000));
    }

    static OwspFakeDeviceOptions NoVideo(int channels = 4) {
        OwspFakeDeviceOptions o;
        o.password = "pw";
        o.channels = channels;
        return o;
    }

    bool NextFrame(FrameCopy &out, int timeoutMs = 10000) {
        return WaitUntil([&] { return parser->GetNextFrame(out) != nullptr; }, timeoutMs);
    }

    std::unique_ptr<OwspFakeDevice> device;
    std::unique_ptr<OwspParser> parser;
};

}  // namespace

TEST_F(OwspTest, LoginRequestIsByteExact) {
    struct Case {
        const char *user, *password;
        int channel;
        std::string sentUser, sentPassword;
    } cases[] = {
        {"admin", "pw", 3, "admin", "pw"},
        {"", "", 0, "", ""},
        // At most 31 characters of the name and 16 of the password (no NUL then).
        {"abcdefghijklmnopqrstuvwxyz0123456789", "0123456789abcdefXYZ", 200, "abcdefghijklmnopqrstuvwxyz01234",
         "0123456789abcdef"},
    };
    for (const auto &c : cases) {
        OwspFakeDevice dev(NoVideo());
        ASSERT_TRUE(dev.Start());
        OwspParser p;
        ASSERT_EQ(p.Prepare("127.0.0.1", dev.Port(), c.user, c.password, c.channel, 1), 1);
        ASSERT_EQ(p.StartStream(), 1);
        ASSERT_TRUE(dev.WaitForLogins(1, 20000));
        Bytes expected(76, 0);
        const uint8_t head[] = {0, 0, 0, 0x48, 1, 0, 0, 0, 40, 0, 4, 0, 4, 0, 4, 0, 41, 0, 56, 0};
        std::memcpy(expected.data(), head, sizeof head);
        std::memcpy(expected.data() + 20, c.sentUser.data(), c.sentUser.size());
        std::memcpy(expected.data() + 52, c.sentPassword.data(), c.sentPassword.size());
        expected[73] = static_cast<uint8_t>(c.channel);
        auto login = dev.Logins().at(0);
        EXPECT_EQ(login.bytes, expected) << c.user;
        EXPECT_EQ(login.user, c.sentUser);
        EXPECT_EQ(login.channel, c.channel);
        p.Stop();
        EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    }
}

TEST_F(OwspTest, ClipArrivesFrameByFrameWithTypesAndTimeStamps) {
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());
    for (bool alternate : {false, true}) {
        OwspFakeDeviceOptions o = NoVideo();
        o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.fps = 200;  // time stamps step by 5 ms
        o.loop = false;
        o.alternateItemTypes = alternate;
        Connect(o);
        for (size_t i = 0; i < clip.size(); ++i) {
            FrameCopy f;
            ASSERT_TRUE(NextFrame(f)) << "frame " << i;
            EXPECT_EQ(f.data, clip[i].bytes) << "frame " << i;
            EXPECT_EQ(f.info.nFrameType, clip[i].keyFrame ? 1 : 0) << "frame " << i;
            EXPECT_EQ(f.info.nTimeStamp, i * 5u) << "frame " << i;
            EXPECT_EQ(f.info.nMediaType, 0);
            EXPECT_EQ(f.info.nFrameRate, 0u);
            EXPECT_EQ(f.info.nWidth, 0);
        }
        EXPECT_EQ(parser->GetStatus(), Statue_PLAYING);
        EXPECT_EQ(clip.keyFrameCount(), 2u);
        parser.reset();
        device.reset();
    }
}

TEST_F(OwspTest, PacketSplitAtEveryOffsetIsReassembled) {
    Connect(NoVideo());
    const Bytes data = Payload(37, 3);
    OwspFakeAlarm alarm;
    alarm.channel = 1;
    Bytes packet = OwspFakeDevice::Packet({OwspFakeDevice::FrameInfoItem(1234),
                                           OwspFakeDevice::FrameDataItem(data.data(), data.size(), true),
                                           OwspFakeDevice::AlarmItem(alarm)});
    for (size_t cut = 1; cut < packet.size(); ++cut) {
        device->SendRawInPieces(packet, {cut}, 1);
        FrameCopy f;
        ASSERT_TRUE(NextFrame(f)) << "cut at " << cut;
        EXPECT_EQ(f.data, data) << "cut at " << cut;
        EXPECT_EQ(f.info.nTimeStamp, 1234u);
        _AlarmInfo a;
        EXPECT_TRUE(WaitUntil([&] { return parser->GetNextAlarm(a) != nullptr; })) << "cut at " << cut;
        EXPECT_EQ(parser->GetVideoFrameLeft(), 0);
    }
    // Byte by byte.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i < packet.size(); ++i) everyByte.push_back(i);
    device->SendRawInPieces(packet, everyByte, 0);
    FrameCopy f;
    ASSERT_TRUE(NextFrame(f));
    EXPECT_EQ(f.data, data);
    EXPECT_EQ(parser->GetStatus(), Statue_PLAYING);
}

TEST_F(OwspTest, SeveralPacketsInOneReadAreHandledInOrder) {
    Connect(NoVideo());
    OwspFakeAlarm alarm;
    alarm.kind = 3;
    // The time stamp belongs to one packet: the last frame has none before it.
    Bytes noInfo = OwspFakeDevice::Packet({OwspFakeDevice::FrameDataItem(Payload(5, 9).data(), 5, false)});
    Bytes twoFrames = OwspFakeDevice::Packet({OwspFakeDevice::FrameInfoItem(80, true),
                                              OwspFakeDevice::FrameDataItem(Payload(6, 1).data(), 6, false, true),
                                              OwspFakeDevice::FrameDataItem(Payload(7, 2).data(), 7, true, true)});
    Bytes skipped = OwspFakeDevice::Packet({OwspFakeDevice::Item(52, Payload(10, 0)), OwspFakeDevice::Item(199, {}),
                                            OwspFakeDevice::Item(65, Payload(3, 0))});
    device->SendRaw(Join({FramePacket(Payload(4, 0), true, 40), skipped, twoFrames,
                          OwspFakeDevice::Packet({OwspFakeDevice::AlarmItem(alarm)}), noInfo}));
    struct Want {
        size_t size;
        int type;
        uint32_t ts;
    } want[] = {{4, 1, 40}, {6, 0, 80}, {7, 1, 80}, {5, 0, 0}};
    for (const auto &w : want) {
        FrameCopy f;
        ASSERT_TRUE(NextFrame(f));
        EXPECT_EQ(f.data.size(), w.size);
        EXPECT_EQ(f.info.nFrameType, w.type);
        EXPECT_EQ(f.info.nTimeStamp, w.ts);
    }
    _AlarmInfo a;
    ASSERT_TRUE(WaitUntil([&] { return parser->GetNextAlarm(a) != nullptr; }));
    EXPECT_EQ(a.nAlarmType, 3);
}

TEST_F(OwspTest, DeviceInformationChannelCounts) {
    struct Case {
        int count, channel, channelNum;
        bool refused;
    } cases[] = {
        {1, 0, 16, false}, {2, 5, 16, false}, {40, 35, 16, false},  // outside 4..32: ignored
        {5, 4, 5, false},  {5, 5, 5, true},                         // the channel must be below the count
        {9, 8, 9, false},  {9, 9, 9, true},   {20, 19, 20, false}, {20, 25, 20, true},
        {32, 31, 32, false}, {4, 0, 4, false},
    };
    for (const auto &c : cases) {
        OwspFakeDeviceOptions o = NoVideo(c.count);
        o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.fps = 200;
        Connect(o, "admin", "pw", c.channel);
        EXPECT_TRUE(WaitUntil([&] { return device->FramesSent() >= 5; }));
        EXPECT_TRUE(WaitUntil([&] { return parser->GetChannelNum() == c.channelNum; }, 1000)) << c.count;
        if (c.refused) {
            EXPECT_EQ(parser->GetStatus(), Statue_CHANNEL_OVER) << c.count << "/" << c.channel;
            EXPECT_EQ(parser->GetVideoFrameLeft(), 0) << "frames are dropped for a channel the device lacks";
        } else {
            EXPECT_TRUE(WaitUntil([&] { return parser->GetStatus() == Statue_PLAYING; })) << c.count;
            EXPECT_GT(parser->GetVideoFrameLeft(), 0);
        }
        parser.reset();
        device.reset();
    }
}

TEST_F(OwspTest, LoginResultsAndNoFramesAfterARefusal) {
    struct Case {
        int result, status;
        bool endsConnection;
    } cases[] = {
        {1, Statue_PLAYING, false},  {2, Statue_USER_ERROR, false},   {5, Statue_MAX_USER, false},
        {9, Statue_CHANNEL_OVER, false}, {20, Statue_CHANNEL_OVER, false}, {3, Statue_NET_ERROR, true},
        {0, Statue_NET_ERROR, true},  {77, Statue_NET_ERROR, true},
    };
    for (const auto &c : cases) {
        OwspFakeDeviceOptions o = NoVideo();
        o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.fps = 200;
        o.streamAfterRefusal = true;  // the device keeps sending video anyway
        auto dev = std::make_unique<OwspFakeDevice>(o);
        dev->SetLoginResult(c.result);
        ASSERT_TRUE(dev->Start());
        device = std::move(dev);
        parser = std::make_unique<OwspParser>();
        ASSERT_EQ(parser->Prepare("127.0.0.1", device->Port(), "admin", "pw", 0, 0), 1);
        ASSERT_EQ(parser->StartStream(), 1);
        EXPECT_TRUE(WaitUntil([&] { return parser->GetStatus() == c.status; })) << "result " << c.result;
        if (c.endsConnection) {
            // The receive thread closes the connection; the device sees it go.
            EXPECT_TRUE(WaitUntil([&] { return device->ConnectionCount() == 0; })) << "result " << c.result;
        } else {
            EXPECT_TRUE(WaitUntil([&] { return device->FramesSent() >= 10; }));
        }
        if (c.result == 1) {
            EXPECT_GT(parser->GetVideoFrameLeft(), 0);
        } else {
            if (!c.endsConnection) {
                // Fence: an alarm sent behind the frames is queued whatever
                // the status, so once it is there every frame before it was
                // walked. (A refusal that ends the connection has already
                // walked its last byte: the device saw the close.)
                device->SendAlarm(OwspFakeAlarm());
                _AlarmInfo a;
                EXPECT_TRUE(WaitUntil([&] { return parser->GetNextAlarm(a) != nullptr; })) << "result " << c.result;
            }
            EXPECT_EQ(parser->GetVideoFrameLeft(), 0) << "result " << c.result;
            EXPECT_EQ(parser->GetStatus(), c.status) << "a refusal never reads as playing";
        }
        parser.reset();
        device.reset();
    }
}

TEST_F(OwspTest, WrongCredentialsAreRefusedByTheDevice) {
    Connect(NoVideo(), "intruder", "pw");
    EXPECT_TRUE(WaitUntil([&] { return parser->GetStatus() == Statue_USER_ERROR; }));
    EXPECT_EQ(device->Logins().at(0).result, 2);
}

TEST_F(OwspTest, AlarmItems) {
    Connect(NoVideo());
    OwspFakeAlarm raised{3, 7, 1, 2014, 12, 31, 23, 59, 58};
    OwspFakeAlarm cleared = raised;
    cleared.state = 0;
    device->SendAlarm(cleared);
    device->SendAlarm(raised);
    // A short alarm value: what is missing reads as zero (state 0: nothing).
    Bytes shortValue(7, 0);
    device->SendRaw(OwspFakeDevice::Packet({OwspFakeDevice::Item(60, shortValue)}));
    _AlarmInfo a;
    ASSERT_TRUE(WaitUntil([&] { return parser->GetNextAlarm(a) != nullptr; }));
    EXPECT_EQ(a.nAlarmType, 7);
    EXPECT_EQ(a.Channel, 3);
    EXPECT_EQ(a.AlarmTime.year, 2014);
    EXPECT_EQ(a.AlarmTime.month, 12);
    EXPECT_EQ(a.AlarmTime.day, 31);
    EXPECT_EQ(a.AlarmTime.hour, 23);
    EXPECT_EQ(a.AlarmTime.minute, 59);
    EXPECT_EQ(a.AlarmTime.second, 58);
    EXPECT_EQ(a.AlarmTime.minsecond, 0);
    // Nothing else: fence with a frame so everything before it was handled.
    device->SendRaw(FramePacket(Payload(3, 0), true, 0));
    FrameCopy f;
    ASSERT_TRUE(NextFrame(f));
    EXPECT_EQ(parser->GetNextAlarm(a), nullptr);
}

TEST_F(OwspTest, BadLengthsStallTheStreamSafely) {
    for (uint32_t length : {0u, 3u, 524285u, 600000u, 0xFFFFFFFFu}) {
        Connect(NoVideo());
        device->SendRaw(FramePacket(Payload(8, 1), true, 1));
        FrameCopy f;
        ASSERT_TRUE(NextFrame(f)) << length;
        // A bad length word followed by what would be a good packet.
        device->SendRaw(Join({OwspFakeDevice::PacketWithLength(length, Bytes(4, 0)), FramePacket(Payload(9, 2), true, 2)}));
        EXPECT_TRUE(WaitUntil([&] { return parser->GetStatus() == Statue_PACKET_ERROR; })) << length;
        device->SendRaw(FramePacket(Payload(10, 3), true, 3));
        // Everything the device sent has been taken in.
        EXPECT_TRUE(WaitUntil([&] { return parser->BytesReceived() == device->BytesSent(); })) << length;
        EXPECT_EQ(parser->GetVideoFrameLeft(), 0) << "nothing behind a bad length is parsed: " << length;
        EXPECT_EQ(parser->GetStatus(), Statue_PACKET_ERROR);
        parser->Stop();
        EXPECT_EQ(parser->GetStatus(), Statue_STOPPED);
        parser.reset();
        device.reset();
    }
}

TEST_F(OwspTest, LargestPacketThatFitsTheBufferIsWalked) {
    Connect(NoVideo());
    // Length word 524,284: the packet fills the 512 KB buffer exactly.
    const size_t n = 65531;
    std::vector<Bytes> items;
    for (int i = 0; i < 8; ++i) {
        Bytes d = Payload(n, static_cast<uint8_t>(i));
        items.push_back(OwspFakeDevice::FrameDataItem(d.data(), d.size(), i == 0));
    }
    Bytes big = OwspFakeDevice::Packet(items);
    ASSERT_EQ(big.size(), 524288u);
    // Behind it a packet that arrives in the same reads: it must survive too.
    device->SendRaw(Join({FramePacket(Payload(100, 5), false, 7), big, FramePacket(Payload(11, 5), false, 9)}));
    FrameCopy f;
    ASSERT_TRUE(NextFrame(f));
    EXPECT_EQ(f.data.size(), 100u);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(NextFrame(f)) << i;
        EXPECT_EQ(f.data, Payload(n, static_cast<uint8_t>(i)));
    }
    ASSERT_TRUE(NextFrame(f));
    EXPECT_EQ(f.data, Payload(11, 5));
    EXPECT_EQ(f.info.nTimeStamp, 9u);
    EXPECT_EQ(parser->GetStatus(), Statue_PLAYING);
}

TEST_F(OwspTest, ItemRunningPastItsPacketEndsTheWalk) {
    Connect(NoVideo());
    // An item claiming 100 bytes in a packet that holds 10, then a good packet.
    Bytes bad = OwspFakeDevice::Packet({OwspFakeDevice::FrameDataItem(Payload(10, 0).data(), 10, true)});
    bad[8 + 2] = 100;  // the item's length
    device->SendRaw(Join({bad, FramePacket(Payload(6, 0), true, 5)}));
    FrameCopy f;
    ASSERT_TRUE(NextFrame(f));
    EXPECT_EQ(f.data.size(), 6u);
    EXPECT_EQ(f.info.nTimeStamp, 5u);
    EXPECT_EQ(parser->GetVideoFrameLeft(), 0);
}

TEST_F(OwspTest, SilenceReadsAsNoResponse) {
    OwspTimings t;
    // Long enough that a busy machine does not read a live login as silence.
    t.noDataTimeoutMs = 1000;
    OwspParser::SetTimings(t);
    // Quiet during the login (status 5), quiet after the clip ended (status 1),
    // and a dropped connection.
    for (int round = 0; round < 3; ++round) {
        OwspFakeDeviceOptions o = NoVideo();
        if (round > 0) {
            o.clipPath = wqtest::FixturePath("cif_25.h264");
            o.fps = 200;
            o.loop = round == 2;
        }
        Connect(o);
        if (round == 0) {
            EXPECT_EQ(parser->GetStatus(), Statue_CONNECTED);
        } else {
            EXPECT_TRUE(WaitUntil([&] { return parser->GetStatus() == Statue_PLAYING; }));
        }
        if (round == 2) device->DropConnections();
        EXPECT_TRUE(WaitUntil([&] { return parser->GetStatus() == Statue_NODATA_ERROR; }, 20000)) << round;
        parser->Stop();
        EXPECT_EQ(parser->GetStatus(), Statue_STOPPED);
        parser.reset();
        device.reset();
    }
}

TEST_F(OwspTest, PtzPressThenReleaseAfterTheDelay) {
    OwspTimings t;
    t.ptzReleaseDelayMs = 1000;
    OwspParser::SetTimings(t);
    Connect(NoVideo(), "admin", "pw", 6);
    ASSERT_EQ(parser->DoPtzControl(0x1234, 9, 2), 1);
    ASSERT_TRUE(device->WaitForPtzRequests(2, 20000));
    auto ptz = device->PtzRequests();
    const Bytes expected = {0, 0, 0, 0x10, 0, 0, 0, 0, 51, 0, 8, 0, 1, 0, 0, 0, 6, 0x34, 0, 0};
    EXPECT_EQ(ptz[0].bytes, expected) << "the login channel and the command's low byte";
    EXPECT_EQ(ptz[1].command, 0);
    EXPECT_EQ(ptz[1].channel, 6);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(ptz[1].when - ptz[0].when).count();
    // Measured where the device reads them: a late read of the press can
    // only shorten the gap, so only a lower bound is sound.
    EXPECT_GE(gap, 500);

    ASSERT_EQ(parser->DoPtzControlEx(7, 0, 0), 1);
    ASSERT_TRUE(device->WaitForPtzRequests(3, 20000));
    // Stop sends whatever is still owed before it closes; once the device has
    // seen the close, it has seen every request.
    parser->Stop();
    ASSERT_TRUE(WaitUntil([&] { return device->ConnectionCount() == 0; }));
    ptz = device->PtzRequests();
    ASSERT_EQ(ptz.size(), 3u) << "DoPtzControlEx sends once";
    EXPECT_EQ(ptz[2].command, 7);
}

TEST_F(OwspTest, QuickPressAndReleaseKeepTheirOrderAndCommands) {
    Connect(NoVideo());
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(parser->DoPtzControlEx(i, 0, 0), 1);
        ASSERT_EQ(parser->DoPtzControlEx(0, 0, 0), 1);
    }
    ASSERT_TRUE(device->WaitForPtzRequests(40, 20000));
    auto ptz = device->PtzRequests();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(ptz[2 * i].command, i + 1);
        EXPECT_EQ(ptz[2 * i + 1].command, 0);
    }
}

TEST_F(OwspTest, StopAndDestructionWaitForPtzThreads) {
    OwspTimings t;
    t.ptzReleaseDelayMs = 600000;  // a release still pending when Stop comes
    OwspParser::SetTimings(t);
    Connect(NoVideo());
    ASSERT_EQ(parser->DoPtzControl(4, 0, 0), 1);
    ASSERT_TRUE(device->WaitForPtzRequests(1, 20000));
    auto t0 = Clock::now();
    parser->Stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(60)) << "Stop does not sit out the ten-minute delay";
    // The release went out before the connection closed.
    ASSERT_TRUE(device->WaitForPtzRequests(2, 20000));
    EXPECT_EQ(device->PtzRequests()[1].command, 0);

    // Deleting a parser right after a request is safe too.
    for (int i = 0; i < 5; ++i) {
        OwspParser *p = new OwspParser();
        ASSERT_EQ(p->Prepare("127.0.0.1", device->Port(), "admin", "pw", 0, 0), 1);
        ASSERT_EQ(p->StartStream(), 1);
        p->DoPtzControl(1, 0, 0);
        p->DoPtzControlEx(2, 0, 0);
        delete static_cast<IUSParser *>(p);
    }
    // PTZ without a connection: the thread finds no socket and sends nothing.
    OwspParser idle;
    EXPECT_EQ(idle.DoPtzControlEx(1, 0, 0), 1);
    idle.Stop();
}

TEST_F(OwspTest, StopRightAfterStartAndRestart) {
    OwspFakeDeviceOptions o = NoVideo();
    o.clipPath = wqtest::FixturePath("cif_25.h264");
    o.fps = 100;
    Connect(o);
    parser->Stop();
    EXPECT_EQ(parser->GetStatus(), Statue_STOPPED);
    EXPECT_EQ(parser->GetVideoFrameLeft(), 0);
    EXPECT_TRUE(WaitUntil([&] { return device->ConnectionCount() == 0; }));
    // The same parser prepared and started again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(parser->Prepare("http://127.0.0.1", device->Port(), "admin", "pw", 1, 0), 1);
        EXPECT_EQ(parser->DeviceAddress(), "127.0.0.1");
        ASSERT_EQ(parser->StartStream(), 1);
        if (i == 2) break;  // destroyed while streaming
        FrameCopy f;
        ASSERT_TRUE(NextFrame(f));
        parser->Stop();
    }
    EXPECT_TRUE(device->WaitForLogins(4, 20000));
    EXPECT_EQ(device->Logins().back().channel, 1);
}

TEST_F(OwspTest, ConnectFailureIsStatusThree) {
    int port;
    {
        OwspFakeDevice gone(NoVideo());
        ASSERT_TRUE(gone.Start());
        port = gone.Port();
    }
    OwspParser p;
    EXPECT_EQ(p.GetStatus(), Statue_READY);
    EXPECT_EQ(p.GetChannelNum(), 16);
    ASSERT_EQ(p.Prepare("127.0.0.1", port, "admin", "pw", 0, 0), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.StartStream(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.GetStatus(), Statue_CONNECT_FAIL);
    // Without Prepare there is no socket to connect.
    OwspParser fresh;
    EXPECT_EQ(fresh.StartStream(), 0);
    EXPECT_EQ(fresh.GetStatus(), Statue_CONNECT_FAIL);
    EXPECT_EQ(p.Open("127.0.0.1", 80), 1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
}

// A device that never answers the connect (a listener whose queue is full)
// must not hold up Stop: the user stopping a tile on the GUI thread would
// otherwise wait out the whole connect time-out.
TEST_F(OwspTest, StopGivesUpAConnectThatHangs) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    // Fills the accept queue; the next connect is left unanswered.
    int filler = CreateTcpSocket();
    ASSERT_EQ(ConnectWithTimeout(filler, "127.0.0.1", port), 0);

    SetConnectTimeoutMs(20000);
    OwspParser p;
    ASSERT_EQ(p.Prepare("127.0.0.1", port, "admin", "pw", 0, 0), 1);
    std::atomic<int> started{-100};
    std::thread connecting([&] { started = p.StartStream(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(started.load(), -100) << "the connect should still be waiting";
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        p.Stop();
        stopped = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, 5000));
    stopper.join();
    connecting.join();
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    // A new Prepare makes the parser usable again.
    ASSERT_EQ(p.Prepare("127.0.0.1", port, "admin", "pw", 0, 0), 1);
    EXPECT_EQ(p.GetStatus(), Statue_CONNECTING);
    CloseSocket(filler);
    close(listener);
}

TEST_F(OwspTest, UnsupportedOperationsAnswerAsDocumented) {
    OwspParser p;
    _ChannelInfoSetting ch{};
    EXPECT_EQ(p.SetDeviceChannelInfo(ch), 0);
    EXPECT_EQ(p.GetDeviceChanelInfo(), 0);
    EXPECT_EQ(p.PlayVideoFile(_VideoFileInfo{}), 0);
    EXPECT_EQ(p.Seek(_DateTime{}), 0);
    EXPECT_EQ(p.Pause(), 0);
    EXPECT_EQ(p.Resume(), 0);
    EXPECT_EQ(p.SearchVideoFile(_DateTime{}, _DateTime{}, 0, 0), 0);
    FrameCopy f;
    VideoFileCopy v;
    EXPECT_EQ(p.GetNextFrame(f), nullptr);
    EXPECT_EQ(p.GetNextKeyFrame(f), nullptr);
    EXPECT_EQ(p.GetNextAudioFrame(f), nullptr);
    EXPECT_EQ(p.GetNextVideoFile(v), nullptr);
    EXPECT_EQ(p.GetNextChanelInfo(ch), nullptr);
    EXPECT_EQ(p.GetNetwork(0), 0);
    EXPECT_EQ(p.SetNetwork(_NetworkSetting{}, 0), 0);
}

// Each item value is read into a record of its own size: a short value reads
// as zeros beyond its end (never the next item's bytes), a long one is read
// no further than the record. The item behind each short value is chosen so
// that reading into it would show.
TEST_F(OwspTest, ItemValuesAreReadOnlyUpToTheirLengthAndRecord) {
    Connect(NoVideo());
    EXPECT_TRUE(WaitUntil([&] { return parser->GetChannelNum() == 4; }));
    auto counting = [](size_t n) {  // value bytes 1, 2, 3, ...
        Bytes v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i + 1);
        return v;
    };
    const Bytes frame = Payload(5, 4);
    // Frame information of every length up to past its 16-byte record; the
    // time stamp is bytes 8..11 of the value.
    for (size_t n = 0; n <= 20; ++n) {
        device->SendRaw(OwspFakeDevice::Packet(
            {OwspFakeDevice::Item(n % 2 ? 99 : 115, counting(n)), OwspFakeDevice::FrameDataItem(frame.data(), 5, true)}));
        uint8_t ts[4] = {0, 0, 0, 0};
        for (size_t i = 8; i < 12 && i < n; ++i) ts[i - 8] = static_cast<uint8_t>(i + 1);
        FrameCopy f;
        ASSERT_TRUE(NextFrame(f)) << n;
        EXPECT_EQ(f.info.nTimeStamp, ts[0] | ts[1] << 8 | ts[2] << 16 | static_cast<uint32_t>(ts[3]) << 24) << n;
        EXPECT_EQ(f.data, frame);
    }
    // A login result of one byte: 1 with a zero high byte (accepted), not
    // 0x0701 from the next item's type.
    device->SendRaw(OwspFakeDevice::Packet({OwspFakeDevice::Item(42, {1}), OwspFakeDevice::Item(7, {0, 0})}));
    // An alarm cut before its state byte: not raised, although the next
    // item's type (1) sits where the state would be.
    device->SendRaw(OwspFakeDevice::Packet({OwspFakeDevice::Item(60, {0, 0, 0, 0, 2, 3, 0}), OwspFakeDevice::Item(1, {})}));
    // An alarm cut after its state: kind and channel kept, the time zero.
    device->SendRaw(OwspFakeDevice::Packet({OwspFakeDevice::Item(60, {0, 0, 0, 0, 2, 3, 0, 1, 0xDE, 0x07})}));
    // Device information cut before its count (68 bytes): ignored, although
    // the next item's type (9) would read as a count.
    Bytes info68(68, 0), info100(100, 0);
    info100[68] = 12;
    device->SendRaw(OwspFakeDevice::Packet({OwspFakeDevice::Item(70, info68), OwspFakeDevice::Item(9, {})}));
    device->SendRaw(FramePacket(frame, true, 77));  // fence: everything before it was walked
    FrameCopy f;
    ASSERT_TRUE(NextFrame(f));
    EXPECT_EQ(f.info.nTimeStamp, 77u);
    EXPECT_EQ(parser->GetStatus(), Statue_PLAYING) << "a one-byte login result of 1 is accepted";
    EXPECT_EQ(parser->GetChannelNum(), 4);
    _AlarmInfo a;
    ASSERT_TRUE(WaitUntil([&] { return parser->GetNextAlarm(a) != nullptr; }));
    EXPECT_EQ(a.Channel, 2);
    EXPECT_EQ(a.nAlarmType, 3);
    EXPECT_EQ(a.AlarmTime.year, 2014);
    EXPECT_EQ(a.AlarmTime.month, 0);
    EXPECT_EQ(a.AlarmTime.second, 0);
    EXPECT_EQ(parser->GetNextAlarm(a), nullptr) << "the alarm without a state is not queued";
    // A longer device information value: the count at byte 68 still counts.
    device->SendRaw(OwspFakeDevice::Packet({OwspFakeDevice::Item(70, info100)}));
    EXPECT_TRUE(WaitUntil([&] { return parser->GetChannelNum() == 12; }));
}

// Random and mutated packets through reassembly and the item walk: whatever a
// device sends, the parser neither reads out of bounds (the sanitizer build
// runs this too) nor hangs, queues only frames a single item can carry, ends
// in a known status and stops at once.
TEST_F(OwspTest, RandomAndMutatedPacketsAreHandledSafely) {
    std::mt19937 rng(20141231);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    const uint16_t types[] = {40, 42, 52, 60, 65, 70, 97, 98, 99, 100, 101, 102, 115, 116, 118, 199, 200, 0, 0xFFFF};
    auto randomPacket = [&] {
        std::vector<Bytes> items;
        const uint32_t count = below(6);
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t type = types[below(sizeof types / sizeof types[0])];
            size_t n = below(4) == 0 ? below(3000) : below(90);
            Bytes value = randomBytes(n);
            if (type == 42 && below(2)) value.assign({1, 0, 0, 0});  // mostly accepted: the walk goes on
            if (type == 60 && n > 7 && below(2)) value[7] = 1;
            items.push_back(OwspFakeDevice::Item(type, value));
        }
        return OwspFakeDevice::Packet(items, rng());
    };
    auto mutate = [&](Bytes &p) {
        switch (below(6)) {
        case 0:  // flip a few bytes
            for (uint32_t k = below(4) + 1; k > 0; --k) p[below(static_cast<uint32_t>(p.size()))] ^= 1u << below(8);
            break;
        case 1:  // an item length that lies
            if (p.size() >= 12) {
                size_t at = 8 + 2;
                p[at] = static_cast<uint8_t>(rng());
                p[at + 1] = static_cast<uint8_t>(rng());
            }
            break;
        case 2: {  // a length word a little off, or too small for the packet word
            uint32_t length = (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
            length = below(2) ? length + below(9) - 4 : below(8);
            for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
            break;
        }
        case 3:  // a length word anywhere
            for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(rng());
            break;
        case 4:  // cut short
            p.resize(below(static_cast<uint32_t>(p.size())));
            break;
        default:  // raw noise instead
            p = randomBytes(below(200));
            break;
        }
    };
    const std::set<int> known = {Statue_CONNECTED, Statue_PLAYING,      Statue_USER_ERROR,   Statue_NET_ERROR,
                                 Statue_PACKET_ERROR, Statue_CHANNEL_OVER, Statue_MAX_USER, Statue_NODATA_ERROR};
    OwspTimings t;
    t.noDataTimeoutMs = 2000;
    OwspParser::SetTimings(t);
    device = std::make_unique<OwspFakeDevice>(NoVideo(32));
    ASSERT_TRUE(device->Start());
    size_t frames = 0;
    for (int round = 0; round < 40; ++round) {
        parser = std::make_unique<OwspParser>();
        ASSERT_EQ(parser->Prepare("127.0.0.1", device->Port(), "admin", "pw", 0, 0), 1);
        ASSERT_EQ(parser->StartStream(), 1);
        ASSERT_TRUE(device->WaitForLogins(static_cast<size_t>(round) + 1, 20000));
        Bytes stream;
        for (int k = 0; k < 30; ++k) {
            Bytes p = randomPacket();
            if (below(3) == 0) mutate(p);
            stream.insert(stream.end(), p.begin(), p.end());
        }
        std::vector<size_t> cuts;
        for (uint32_t k = below(6); k > 0; --k) cuts.push_back(below(static_cast<uint32_t>(stream.size()) + 1));
        std::sort(cuts.begin(), cuts.end());
        device->SendRawInPieces(stream, cuts, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        FrameCopy f;
        while (parser->GetNextFrame(f)) {
            ++frames;
            EXPECT_LE(f.info.nLength, 65535u);
            EXPECT_EQ(f.data.size(), f.info.nLength);
            EXPECT_TRUE(f.info.nFrameType == 0 || f.info.nFrameType == 1);
        }
        _AlarmInfo a;
        while (parser->GetNextAlarm(a)) EXPECT_LE(a.Channel, 255);
        EXPECT_TRUE(known.count(parser->GetStatus())) << "round " << round << ": " << parser->GetStatus();
        auto t0 = Clock::now();
        parser->Stop();
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(60)) << "round " << round;
        EXPECT_EQ(parser->GetStatus(), Statue_STOPPED);
        EXPECT_EQ(parser->GetVideoFrameLeft(), 0);
        parser.reset();
    }
    EXPECT_GT(frames, 0u) << "the walk should have got past some of the noise";
}

namespace {
std::atomic<bool> g_nameServiceAnswers{false};
std::atomic<int> g_lookupsRunning{0};
// A name service that does not answer until told to (a minute at the latest).
int HangingResolver(const char *, char *) {
    ++g_lookupsRunning;
    for (int i = 0; i < 6000 && !g_nameServiceAnswers; ++i) SleepMs(10);
    --g_lookupsRunning;
    return -1;
}
}  // namespace

// A device given by a host name whose name service hangs: stopping the tile
// returns while the lookup still hangs instead of waiting for it.
TEST_F(OwspTest, StopGivesUpAHostNameLookup) {
    g_nameServiceAnswers = false;
    SetHostResolver(HangingResolver);
    OwspParser p;
    ASSERT_EQ(p.Prepare("dvr.example", 8000, "admin", "pw", 0, 0), 1);
    std::atomic<int> started{-100};
    testing::internal::CaptureStderr();
    std::thread starting([&] { started = p.StartStream(); });
    ASSERT_TRUE(WaitUntil([&] { return g_lookupsRunning.load() > 0; }));
    EXPECT_EQ(started.load(), -100) << "the lookup should still be waiting";
    p.Stop();
    // Only the answer below ends the lookup: Stop did not wait for it.
    EXPECT_GT(g_lookupsRunning.load(), 0);
    starting.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(started.load(), 0);
    EXPECT_EQ(p.GetStatus(), Statue_STOPPED);
    g_nameServiceAnswers = true;
    EXPECT_TRUE(WaitUntil([&] { return g_lookupsRunning.load() == 0; }));  // the abandoned lookup ends
    SetHostResolver(nullptr);
}

// No thread left for the receive thread: that start fails (status 3), the
// process goes on, and the same parser starts once threads are there again.
TEST_F(OwspTest, AReceiveThreadThatCannotStartFailsThatStart) {
    device = std::make_unique<OwspFakeDevice>(NoVideo());
    ASSERT_TRUE(device->Start());
    parser = std::make_unique<OwspParser>();
    ASSERT_EQ(parser->Prepare("127.0.0.1", device->Port(), "admin", "pw", 0, 0), 1);
    FailNextThreadStartsForTest(1);
    EXPECT_EQ(parser->StartStream(), 0);
    EXPECT_EQ(parser->GetStatus(), Statue_CONNECT_FAIL);
    // A PTZ request whose worker cannot start fails alone too.
    FailNextThreadStartsForTest(1);
    EXPECT_EQ(parser->DoPtzControlEx(3, 0, 0), 0);
    parser->Stop();
    ASSERT_EQ(parser->Prepare("127.0.0.1", device->Port(), "admin", "pw", 0, 0), 1);
    ASSERT_EQ(parser->StartStream(), 1);
    EXPECT_TRUE(device->WaitForLogins(2, 20000));
}
