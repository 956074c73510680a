#pragma once
// Four tiles of one device (127.0.0.1:5000, fake parsers) live and recording
// into `folder`, each fed the clip until its fake device has sent all of it:
// what the exit tests leave with.
#include <gtest/gtest.h>

#include <string>

#include "AppTestEnv.h"
#include "DeviceParams.h"
#include "FakeParser.h"
#include "H264Clip.h"
#include "LiveView/LivePlayer.h"
#include "LiveView/LiveViewController.h"
#include "NotificationCenter.h"
#include "Notifications.h"

namespace apptest {

// Fatal failures end it early: callers check HasFatalFailure().
inline void RecordOnFourTiles(LiveViewController *live, const wqtest::H264Clip &clip, const std::string &folder) {
    DeviceParams device{{kName, std::string("A")},        {kAddress, std::string("127.0.0.1")},
                        {kPort, int64_t(5000)},            {kUserName, std::string("admin")},
                        {kPassword, std::string("secret")}, {kMaxChannelNumber, int64_t(4)}};
    WQNotificationCenter::defaultCenter().post(WQNotificationName::NewDeviceStartLive, {}, device);
    for (int slot = 0; slot < 4; ++slot) {
        ASSERT_TRUE(WaitFor([&] {
            int status = -100;
            live->withPlayer(slot, [&](LivePlayer &p) { status = p.status(); });
            return status == 1;
        }));
        live->withPlayer(slot, [&](LivePlayer &p) { p.startRecordToPath(folder); });
    }
    for (int slot = 0; slot < 4; ++slot) {
        bool drained = false;
        live->withPlayer(slot, [&](LivePlayer &p) {
            auto *fake = static_cast<wqtest::FakeParser *>(p.parser());
            fake->QueueClip(clip, 25);
            drained = fake->WaitUntilDrained(30000);
        });
        ASSERT_TRUE(drained);
    }
}

}  // namespace apptest
