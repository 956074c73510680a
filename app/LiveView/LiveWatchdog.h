#pragma once
// The live view's reconnect watchdog, without the players: one failure
// counter per tile. Every poll of a tile's status feeds it; a tile whose polls
// keep reading a failure that a new connection can mend is restarted after a
// number of polls (21 by default: at least 10.5 s at the 0.5 s period).
#include <array>

#include "LiveView/DisplayLayout.h"

class LiveWatchdog {
public:
    static constexpr int kDefaultThreshold = 21;

    explicit LiveWatchdog(int threshold = kDefaultThreshold);

    // Statuses that count as failing: connect failed (3), network error
    // (-9), no data (-10) and a broken stream (-11). Login refusals and the
    // channel, user and authority limits do not count: a new connection
    // would be refused the same way.
    static bool IsRestartable(int status);

    // One poll of a tile. Playing clears its counter; a failing status counts;
    // any other status leaves the counter alone. Returns true when the tile is
    // to be restarted now (its counter is then cleared).
    bool poll(int slot, int status);

    // The user stopped or started the tile: its failures so far no longer count.
    void clear(int slot);
    int count(int slot) const;

    int threshold() const { return m_threshold; }
    void setThreshold(int threshold) { m_threshold = threshold > 0 ? threshold : 1; }

private:
    int m_threshold;
    std::array<int, kWQMaxDisplays> m_reconnectTime{};
};
