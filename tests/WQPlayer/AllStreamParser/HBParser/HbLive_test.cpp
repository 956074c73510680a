// The SDVR client against the fake recorder on loopback: login, live stream,
// heartbeats, alarms, PTZ and the end of a session.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "H264Clip.h"
#include "HbTestUtil.h"

namespace {

using hbtest::Eventually;
using Clock = std::chrono::steady_clock;

class HbLiveTest : public hbtest::HbTest {
protected:
    std::unique_ptr<HbFakeDevice> MakeDevice(HbFakeDeviceOptions o = HbFakeDeviceOptions()) {
        if (o.clipPath.empty() && withClip) o.clipPath = wqtest::FixturePath("cif_25.h264");
        o.password = o.password.empty() ? "1234" : o.password;
        auto d = std::make_unique<HbFakeDevice>(o);
        EXPECT_TRUE(d->Start());
        return d;
    }
    bool withClip = true;
};

TEST_F(HbLiveTest, LoginAndLiveStreamQueueEveryUnitOfTheClip) {
    auto device = MakeDevice();
    HbParser parser;
    ASSERT_EQ(parser.Prepare("127.0.0.1", device->Port(), "admin", "1234", 1, 1), 1);
    EXPECT_EQ(parser.ChannelCount(), 4);
    EXPECT_EQ(device->Challenges(), 1);
    EXPECT_EQ(device->Logins(), 1);
    ASSERT_EQ(parser.StartStream(), 1);
    wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
    ASSERT_TRUE(clip.ok());

    // The frames arrive whole, in order, key frames marked.
    std::vector<FrameCopy> frames;
    ASSERT_TRUE(Eventually([&] {
        FrameCopy f;
        while (parser.GetNextFrame(f)) frames.push_back(f);
        return frames.size() >= 30;
    }));
    EXPECT_EQ(parser.GetStatus(), Statue_PLAYING);
    ASSERT_EQ(device->StreamRequests().size(), 1u);
    const std::vector<uint8_t> request = device->StreamRequests()[0];
    ASSERT_EQ(request.size(), 38u);
    EXPECT_EQ(request[16], 1);   // channel
    EXPECT_EQ(request[17], 1);   // stream type
    EXPECT_EQ(device->StreamChannelMessages(), 1);
    for (size_t i = 0; i < 30; ++i) {
        // The fake and the tests' reader cut the clip the same way.
        EXPECT_EQ(frames[i].data, clip[i].bytes) << i;
        EXPECT_EQ(frames[i].info.nFrameType == 1, clip[i].keyFrame) << i;
        EXPECT_EQ(frames[i].info.nTimeStamp, 36000u * 1000 + i * 40) << i;
    }
    parser.Stop();
    EXPECT_EQ(parser.GetStatus(), Statue_STOPPED);
    EXPECT_TRUE(device->WaitFor([&] { return device->ControlMessages().size() >= 2; }, 2000));
    auto controls = device->ControlMessages();
    ASSERT_GE(controls.size(), 2u);
    EXPECT_EQ(controls[controls.size() - 2].command, 3);
    EXPECT_EQ(controls.back().command, 2);
    EXPECT_EQ(device->ProtocolErrors(), 0);
}

}  // namespace
