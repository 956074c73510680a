#pragma once
// Shared set-up of the SDVR client tests: short waits, a fake device and
// helpers to wait on the parser.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "HBParser/HbParser.h"
#include "HbFakeDevice.h"
#include "NetUtils.h"
#include "TestEnv.h"

namespace hbtest {

// Polls `pred` until it holds or `timeoutMs` passes; for state of the client
// that offers nothing to wait on.
inline bool Eventually(const std::function<bool()> &pred, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Short waits for every test; each test may shorten more.
class HbTest : public ::testing::Test {
protected:
    void SetUp() override {
        HbTimings t;
        t.heartbeatMs = 60000;     // out of the way unless a test wants them
        t.controlPollMs = 10;
        t.receiveWaitMs = 20;
        t.noDataTimeoutMs = 5000;
        t.ptzReleaseDelayMs = 300;
        t.searchLoginSettleMs = 0;
        t.searchQueryGapMs = 0;
        t.settingsDelayMs = 0;
        HbParser::SetTimings(t);
        SetRecvTimeoutMs(3000);
        SetConnectTimeoutMs(3000);
        uint8_t zero[16] = {0};
        HbParser::SetDigestKey(zero);
    }
    void TearDown() override {
        HbParser::SetTimings(HbTimings());
        SetRecvTimeoutMs(0);
        SetConnectTimeoutMs(0);
    }
};

}  // namespace hbtest
