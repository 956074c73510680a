#pragma once
// What the camera tests share: the settable clock, a bounded wait on a
// condition, and a platform client logged in to a fake platform server that
// knows the devices' connection parameters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlatformFakeServer.h"
#include "TestFiles.h"
#include "VxaCamera.h"
#include "VxaLog.h"
#include "VxaMonClient.h"
#include "VxaTrans.h"

namespace camtest {

inline std::atomic<int64_t> &ClockMs() {
    static std::atomic<int64_t> ms{1000000000};
    return ms;
}
inline int64_t FakeClock() { return ClockMs().load(); }

// Returns as soon as the condition holds; false after about `ms` without it.
inline bool Eventually(const std::function<bool()> &cond, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> b;
    for (int v : list) b.push_back(static_cast<uint8_t>(v));
    return b;
}

// A little-endian layout built by hand.
struct Layout {
    std::vector<uint8_t> b;
    explicit Layout(size_t n) : b(n, 0) {}
    Layout &u32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Layout &u16(size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    Layout &u8(size_t at, uint8_t v) {
        b[at] = v;
        return *this;
    }
    Layout &text(size_t at, const std::string &s) {
        std::copy(s.begin(), s.end(), b.begin() + static_cast<long>(at));
        return *this;
    }
};

// A platform client logged in to its fake server, with the camera clock and
// the transport clock on the settable clock.
class PlatformSession : public ::testing::Test {
protected:
    void SetUp() override {
        VXA_F_LOG_SetLogDir(logDir.path.c_str());
        VXA_F_LOG_SetPrintEnable(getenv("CAM_LOG") ? 1 : 0);
        VXA_F_MPI_MON_CLT_SetTimeouts(5000, 5000);
        VXA_F_MPI_MON_Camera_SetClock(FakeClock);
        VXA_F_SMP_COM_TRANS_SetClock(FakeClock);
        // Jumps of the settable clock must not trip the transport's own
        // heartbeat and silence rules.
        VXA_F_SMP_COM_TRANS_GetTimings(&savedTimings);
        VXA_S_SMP_COM_TRANS_TIMINGS t{};
        t.iHeartbeatMs = 100000000;
        t.iSilenceMs = 0;  // three heartbeat intervals
        VXA_F_SMP_COM_TRANS_SetTimings(&t);
        platform.reset(new PlatformFakeServer());
        ASSERT_TRUE(platform->Start());
        client = VXA_F_MPI_MON_CLT_CreateClient("127.0.0.1", static_cast<uint16_t>(platform->Port()));
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(VXA_F_MPI_MON_CLT_ConnectServer(client, 5000), 1);
        ASSERT_EQ(VXA_F_MPI_MON_CLT_Login(client, "admin", "admin", "flag"), 1);
    }
    void TearDown() override {
        VXA_F_MPI_MON_CLT_DestroyClient(client);
        platform->Stop();
        VXA_F_MPI_MON_Camera_SetClock(nullptr);
        VXA_F_SMP_COM_TRANS_SetClock(nullptr);
        VXA_F_SMP_COM_TRANS_SetTimings(&savedTimings);
    }
    std::string LastError(VXA_I_MPI_MON_Camera *camera, int *code = nullptr) {
        char text[512];
        int c = camera->GetLastError(sizeof text, text);
        if (code) *code = c;
        return text;
    }
    wqtest::TempDir logDir;
    VXA_S_SMP_COM_TRANS_TIMINGS savedTimings{};
    std::unique_ptr<PlatformFakeServer> platform;
    VXA_H_MON_CLIENT client = nullptr;
};

}  // namespace camtest
