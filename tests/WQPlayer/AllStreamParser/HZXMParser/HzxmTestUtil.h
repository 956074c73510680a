#pragma once
// Shared pieces of the JSON-protocol client tests.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "HzxmParser.h"
#include "TestFiles.h"

namespace hzxmtest {

// Timings short enough for tests; the logic (counts of passes) is unchanged.
inline HzxmTimings FastTimings() {
    HzxmTimings t;
    t.pollMs = 2;
    t.loginPolls = 5000;   // 10 s: a login answered late on a busy machine still counts
    t.searchPolls = 1000;
    t.mediaIdlePasses = 2500;   // 5 s: a device starved for a moment (a late claim answer) is not silence
    t.lookupPolls = 500;
    t.lookupPollMs = 2;
    t.ptzStopDelayMs = 20;
    t.actionGapMs = 5;
    t.channelProbePolls = 1000;
    t.keepAliveUnitMs = 1000;
    return t;
}

inline std::vector<uint8_t> Message(uint16_t id, const std::string &body, uint32_t session = 0x1b,
                                    uint8_t flag = 0xFF, uint8_t version = 1) {
    std::vector<uint8_t> m(20 + body.size(), 0);
    m[0] = flag;
    m[1] = version;
    for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<uint8_t>(session >> (8 * i));
    m[14] = static_cast<uint8_t>(id);
    m[15] = static_cast<uint8_t>(id >> 8);
    uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) m[16 + i] = static_cast<uint8_t>(n >> (8 * i));
    std::memcpy(m.data() + 20, body.data(), body.size());
    return m;
}

inline void Append(std::vector<uint8_t> &to, const std::vector<uint8_t> &more) {
    to.insert(to.end(), more.begin(), more.end());
}

inline void PutLe32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// A media unit: kind FC (time word), FD, FA or FE with its payload.
inline std::vector<uint8_t> Unit(uint8_t kind, const std::vector<uint8_t> &payload, uint32_t timeWord = 0) {
    size_t head = (kind == 0xFC || kind == 0xFE) ? 16 : 8;
    std::vector<uint8_t> u(head, 0);
    u[2] = 1;
    u[3] = kind;
    uint32_t n = static_cast<uint32_t>(payload.size());
    if (head == 16) {
        PutLe32(u, 8, timeWord);
        PutLe32(u, 12, n);
    } else if (kind == 0xFA) {
        u[6] = static_cast<uint8_t>(n);
        u[7] = static_cast<uint8_t>(n >> 8);
    } else {
        PutLe32(u, 4, n);
    }
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}

inline std::vector<uint8_t> Packet(const std::vector<uint8_t> &body) {
    return Message(1426, std::string(body.begin(), body.end()));
}

inline std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// Runs python3 on a script with one argument; returns its standard output.
inline std::string RunPython(const std::string &script, const std::string &arg, int *status = nullptr) {
    char path[] = "/tmp/hzxmpyXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE *f = fdopen(fd, "w");
    std::fputs(script.c_str(), f);
    std::fclose(f);
    std::string cmd = "python3 " + std::string(path) + " '" + arg + "'";
    std::string out = wqtest::RunCommand(cmd, status);
    std::remove(path);
    return out;
}

}  // namespace hzxmtest
