// Channel settings through the player against a fake recorder: read, change
// one field, write, read back; the device keeps every other byte.
#include <gtest/gtest.h>

#include <cstring>

#include "HBParser/HbParser.h"
#include "HbFakeDevice.h"
#include "NetUtils.h"
#include "WQPlayerTestKit.h"

namespace {

class PlayerChannelSettings : public ::testing::Test {
protected:
    void SetUp() override {
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
        HbTimings t;
        t.heartbeatMs = 200;
        t.settingsDelayMs = 0;
        HbParser::SetTimings(t);
    }
    void TearDown() override {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        HbParser::SetTimings(HbTimings());
    }
};

TEST_F(PlayerChannelSettings, ReadChangeOneFieldWriteReadBack) {
    HbFakeDeviceOptions o;
    o.password = "1234";
    o.channels = 4;
    HbFakeDevice device(o);
    ASSERT_TRUE(device.Start());

    wqtest::SettingsReports reports;
    WQPlayer player(2);
    WQPlayerTimings timings = wqtest::FastTimings();
    timings.settingsSettle = std::chrono::milliseconds(1);
    player.setTimings(timings);
    player.setDelegate(&reports);
    WQParams dict = wqtest::LiveParams(0);
    dict.set(kPort, device.Port());
    dict.set(kPassword, "1234");

    ASSERT_EQ(player.getDeviceChanelInfo(dict), 1);
    ASSERT_TRUE(reports.Wait(2));
    std::vector<_ChannelInfoSetting> first;
    {
        std::lock_guard<std::mutex> l(reports.m);
        ASSERT_EQ(reports.statuses, (std::vector<int>{-1111, 4}));
        for (const WQSettingValue &v : reports.records[1]) first.push_back(std::get<_ChannelInfoSetting>(v));
    }
    ASSERT_EQ(first.size(), 4u);
    std::vector<std::vector<uint8_t>> blocksBefore, recordsBefore;
    for (int c = 0; c < 4; ++c) {
        blocksBefore.push_back(device.VideoBlocks(c));
        recordsBefore.push_back(device.ChannelRecord(c));
    }
    const uint16_t maskBefore = device.AlarmMask();

    _ChannelInfoSetting changed = first[1];
    ASSERT_NE(changed.subStream.frameRate, 15);
    changed.subStream.frameRate = 15;
    ASSERT_EQ(player.setDeviceChannelInfo(changed), 1);
    ASSERT_TRUE(reports.Wait(3));
    {
        std::lock_guard<std::mutex> l(reports.m);
        EXPECT_EQ(reports.statuses[2], -111);
    }

    // At the device: the sub stream's frame-rate word of channel 1 and the
    // rate word the write always carries (rate 4 for code 3), and nothing
    // else. The device does not answer the write: wait for it to arrive.
    std::vector<uint8_t> want = blocksBefore[1];
    want[12 + 4] = 4, want[12 + 5] = 0, want[12 + 6] = 0, want[12 + 7] = 0;
    want[12 + 8] = 15, want[12 + 9] = 0, want[12 + 10] = 0, want[12 + 11] = 0;
    EXPECT_TRUE(device.WaitFor([&] { return device.VideoBlocks(1) == want; }, 10000));
    EXPECT_EQ(device.VideoBlocks(1), want);
    for (int c = 0; c < 4; ++c) {
        if (c != 1) {
            EXPECT_EQ(device.VideoBlocks(c), blocksBefore[c]) << c;
        }
        EXPECT_EQ(device.ChannelRecord(c), recordsBefore[c]) << c;
    }
    EXPECT_EQ(device.AlarmMask(), maskBefore);

    // Read back: the change, and every other byte as first read.
    ASSERT_EQ(player.getDeviceChanelInfo(dict), 1);
    ASSERT_TRUE(reports.Wait(5));
    std::lock_guard<std::mutex> l(reports.m);
    ASSERT_EQ(reports.statuses[3], -1111);
    ASSERT_EQ(reports.statuses[4], 4);
    ASSERT_EQ(reports.records[4].size(), 4u);
    for (int c = 0; c < 4; ++c) {
        const _ChannelInfoSetting back = std::get<_ChannelInfoSetting>(reports.records[4][c]);
        EXPECT_EQ(wqtest::Bytes(back), wqtest::Bytes(c == 1 ? changed : first[c])) << c;
    }
    EXPECT_EQ(device.ProtocolErrors(), 0);
}

}  // namespace
