/*
 * Per-tile failure counting: a playing status resets a tile's counter, a restartable failure
 * raises it, and only a counter that reaches the threshold asks for a restart and starts over.
 */
#include "LiveView/LiveWatchdog.h"

#include "StatusCodes.h"

LiveWatchdog::LiveWatchdog(int threshold) { setThreshold(threshold); }

bool LiveWatchdog::IsRestartable(int status)
{
    return status == Statue_CONNECT_FAIL || status == Statue_NET_ERROR || status == Statue_NODATA_ERROR ||
           status == Statue_PACKET_ERROR;
}

bool LiveWatchdog::poll(int slot, int status)
{
    if (slot < 0 || slot >= kWQMaxDisplays) return false;
    if (status == Statue_PLAYING) {
        m_reconnectTime[slot] = 0;
        return false;
    }
    if (!IsRestartable(status)) return false;
    // With threshold 21, polls 1 to 20 return false; the 21st brings the counter to 21, clears it
    // and returns true.
    if (++m_reconnectTime[slot] < m_threshold) return false;
    m_reconnectTime[slot] = 0;
    return true;
}

void LiveWatchdog::clear(int slot)
{
    if (slot >= 0 && slot < kWQMaxDisplays) m_reconnectTime[slot] = 0;
}

int LiveWatchdog::count(int slot) const
{
    return slot >= 0 && slot < kWQMaxDisplays ? m_reconnectTime[slot] : 0;
}
