#pragma once
// The shared sync's interval for one test, put back to the default when the
// test ends however it ends (a failed ASSERT returns early).
//
// A test that walks a recording step by step wants the same steps every
// time: with an interval no walk reaches (kOnlyWhenAsked), the only rounds
// are those the recording's own finishes and stop ask for, at once, so no
// step waits for an interval to pass and none depends on how fast a busy
// machine ran the frames. A test that wants rounds going on all the time
// gives a few milliseconds instead.
#include <cstdint>

#include "MP4DiskSync.h"

namespace wqtest {

class SyncInterval {
public:
    static constexpr int64_t kOnlyWhenAsked = 3600 * 1000;

    explicit SyncInterval(int64_t ms) { MP4DiskSync::SetIntervalMs(ms); }
    ~SyncInterval() { MP4DiskSync::SetIntervalMs(0); }
    SyncInterval(const SyncInterval &) = delete;
    SyncInterval &operator=(const SyncInterval &) = delete;
};

}  // namespace wqtest
