// Settings of a ZSLB device through the player: the media-port fake gives
// the channel count, the configuration fake holds the settings. Read, change
// one field, write, read back; two requests at once reach the device one
// after the other.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "NetUtils.h"
#include "WQPlayerTestKit.h"
#include "ZslbFakeDevice.h"
#include "ZslbMctpFake.h"
#include "ZslbMctp.h"

namespace {

class ZslbPlayerSettings : public ::testing::Test {
protected:
    void SetUp() override {
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
        ASSERT_TRUE(media.Start());
        ASSERT_TRUE(config.Start());
        config.SetMediaPort(media.Port());
        dict = wqtest::LiveParams(0);
        dict.set(kPort, media.Port());
        dict.set(kPassword, "");
        dict.set(kSettingPort, config.Port());
        WQPlayerTimings t = wqtest::FastTimings();
        t.settingsSettle = std::chrono::milliseconds(1);
        player.setTimings(t);
        player.setDelegate(&reports);
    }
    void TearDown() override {
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
        EXPECT_EQ(config.LayoutErrors(), std::vector<std::string>());
    }
    ZslbFakeDevice media;   // 8 channels
    ZslbMctpFake config;
    wqtest::SettingsReports reports;
    WQPlayer player{1};
    WQParams dict;
};

}  // namespace

TEST_F(ZslbPlayerSettings, ChannelsReadChangeWriteReadBack) {
    ASSERT_EQ(player.getDeviceChanelInfo(dict), 1);
    ASSERT_TRUE(reports.Wait(2));
    std::vector<_ChannelInfoSetting> first;
    {
        std::lock_guard<std::mutex> l(reports.m);
        ASSERT_EQ(reports.statuses, (std::vector<int>{-1111, 8}));
        // The video system and the device type "9612".
        ASSERT_EQ(reports.records[0].size(), 2u);
        EXPECT_EQ(std::get<long long>(reports.records[0][0]), 1);
        EXPECT_EQ(std::get<long long>(reports.records[0][1]), 9612);
        for (const WQSettingValue &v : reports.records[1]) first.push_back(std::get<_ChannelInfoSetting>(v));
    }
    ASSERT_EQ(first.size(), 8u);
    const std::vector<uint8_t> subBefore = config.Record("sub");

    _ChannelInfoSetting changed = first[1];
    ASSERT_NE(changed.subStream.frameRate, 15);
    changed.subStream.frameRate = 15;
    ASSERT_EQ(player.setDeviceChannelInfo(changed), 1);
    ASSERT_TRUE(reports.Wait(3));
    {
        std::lock_guard<std::mutex> l(reports.m);
        EXPECT_EQ(reports.statuses[2], -111);
    }
    // At the device: the frame-rate word of channel 1's sub-stream entry.
    std::vector<uint8_t> want = subBefore;
    want[72 + 12] = 15, want[72 + 13] = 0, want[72 + 14] = 0, want[72 + 15] = 0;
    EXPECT_EQ(config.Record("sub"), want);

    ASSERT_EQ(player.getDeviceChanelInfo(dict), 1);
    ASSERT_TRUE(reports.Wait(5));
    std::lock_guard<std::mutex> l(reports.m);
    ASSERT_EQ(reports.statuses[4], 8);
    for (int c = 0; c < 8; ++c) {
        const _ChannelInfoSetting back = std::get<_ChannelInfoSetting>(reports.records[4][size_t(c)]);
        EXPECT_EQ(wqtest::Bytes(back), wqtest::Bytes(c == 1 ? changed : first[size_t(c)])) << c;
    }
}

TEST_F(ZslbPlayerSettings, TwoRequestsAtOnceDoNotInterleave) {
    ASSERT_EQ(player.getNetworkInfo(dict, 0), 1);
    ASSERT_EQ(player.getDeviceChanelInfo(dict), 1);
    ASSERT_TRUE(reports.Wait(2, 1));
    {
        std::lock_guard<std::mutex> l(reports.m);
        EXPECT_EQ(reports.networkCounts, (std::vector<int>{1}));
    }
    // Each operation's requests arrive together: the nine of the network
    // read, and the three of the channel read after its video-system query.
    const auto all = config.Requests();
    std::vector<int> owners;
    for (const auto &r : all) owners.push_back(r.connection);
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].function == "HI_SRDK_NET_Network_DHCP_Client_GetAttr") {
            ASSERT_GE(i, 1u);
            ASSERT_LE(i + 8, all.size());
            for (size_t k = i - 1; k < i + 8; ++k) EXPECT_EQ(all[k].connection, all[i].connection) << k;
        }
        if (all[i].function == "HI_SRDK_MEDIA_GetVideoAttr" && all[i].cseq == 1) {
            ASSERT_LE(i + 3, all.size());
            for (size_t k = i; k < i + 3; ++k) EXPECT_EQ(all[k].connection, all[i].connection) << k;
        }
    }
}
