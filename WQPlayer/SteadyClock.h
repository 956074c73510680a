#pragma once
// The steady clock in milliseconds: what the recorder and its writer measure
// durations by (a file's running time, the pace of syncs and checks), unmoved
// by changes of the wall clock.
#include <chrono>
#include <cstdint>

inline int64_t SteadyClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
