/*
 * Hands each player to a detached thread of its own that stops it, runs the optional finish and
 * then releases it; a shared counter, raised before that thread starts and lowered after the
 * release, is what waitUntilIdle and pending report.
 */
#include "LiveView/PlayerStopper.h"

#include <thread>

#include "LiveView/LivePlayer.h"
#include "ThreadStart.h"
#include "WQLog.h"

PlayerStopper &PlayerStopper::shared()
{
    static PlayerStopper *stopper = new PlayerStopper;   // never destroyed, see the header
    return *stopper;
}

namespace {

void StopAndRelease(std::unique_ptr<LivePlayer> player, const PlayerStopper::Finish &finish)
{
    player->stop();
    if (finish) finish(*player);
    player.reset();
}

}  // namespace

void PlayerStopper::stopAndRelease(std::unique_ptr<LivePlayer> player, Finish finish)
{
    if (!player) return;
    std::shared_ptr<State> state = m_state;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        // Counting before the thread starts means a waitUntilIdle called just after this returns
        // cannot see zero while this stop is still outstanding.
        ++state->pending;
    }
    auto done = [state] {
        std::lock_guard<std::mutex> guard(state->lock);
        // Waiters are woken only when the last outstanding stop has released its player.
        if (--state->pending == 0) state->idle.notify_all();
    };
    // The player moves into the thread only once the thread exists; a refused
    // start leaves it here.
    auto shared = std::make_shared<std::unique_ptr<LivePlayer>>(std::move(player));
    std::thread thread;
    if (TryStartThread(thread, [shared, finish, done] {
            StopAndRelease(std::move(*shared), finish);
            done();
        })) {
        thread.detach();
        return;
    }
    WQLog("no thread to stop a player on; stopping it here");
    StopAndRelease(std::move(*shared), finish);
    done();
}

bool PlayerStopper::waitUntilIdle(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> guard(m_state->lock);
    // A false result means stops were still pending when the bound ran out.
    return m_state->idle.wait_for(guard, bound, [this] { return m_state->pending == 0; });
}

int PlayerStopper::pending() const
{
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->pending;
}
