#pragma once
// Helpers of the ZSLB client tests: bounded waits, requests laid out by hand,
// short timings.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NetUtils.h"
#include "ZslbParser.h"

namespace zslbtest {

using Bytes = std::vector<uint8_t>;

// Polls `done` every 2 ms for at most `timeoutMs`.
inline bool WaitFor(const std::function<bool()> &done, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A 500-byte request: zeros with the given runs of bytes placed at their offsets.
inline Bytes Layout(std::initializer_list<std::pair<size_t, Bytes>> runs) {
    Bytes r(500, 0);
    for (const auto &run : runs) std::memcpy(r.data() + run.first, run.second.data(), run.second.size());
    return r;
}

inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline std::string Hex(const Bytes &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i && i % 20 == 0) s += '\n';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
        s += ' ';
    }
    return s;
}

// Short waits for every test; the defaults come back afterwards.
struct FastTimings {
    FastTimings(int noDataMs = 8000) {
        ZslbTimings t;
        t.recvPollMs = 5;
        t.noDataTimeoutMs = noDataMs;
        t.backPressureWaitMs = 2;
        t.alarmPollMs = 10;
        t.ptzStopDelayMs = 500;
        t.alarmCancelWaitMs = 300;
        ZslbParser::SetTimings(t);
        SetConnectTimeoutMs(3000);
        SetRecvTimeoutMs(3000);
    }
    ~FastTimings() {
        ZslbParser::SetTimings(ZslbTimings());
        SetConnectTimeoutMs(0);
        SetRecvTimeoutMs(0);
    }
};

}  // namespace zslbtest
