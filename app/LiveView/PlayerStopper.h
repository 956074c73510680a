#pragma once
// Stops and releases live players off the GUI thread. Stopping a player waits
// for its threads, and those wait for its device (a connect that has not
// given up yet, a silent device mid-exchange); the window must not. A tile
// whose player goes is cleared at once by the live view, and the player is
// handed over here: each one is stopped and released on a thread of its own
// (so sixteen slow stops overlap instead of adding up), and is kept alive
// until its threads have ended.
//
// The process-wide stopper is never destroyed: a stop may outlast every
// window. The application waits for it, with a bound, before it exits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class LivePlayer;

class PlayerStopper {
public:
    // Runs on the stopping thread after the player's stop, before its release.
    using Finish = std::function<void(LivePlayer &)>;

    static PlayerStopper &shared();

    PlayerStopper() = default;
    PlayerStopper(const PlayerStopper &) = delete;
    PlayerStopper &operator=(const PlayerStopper &) = delete;

    // Takes the player and returns at once. Without a thread to spare the
    // player is stopped here, on the caller's thread.
    void stopAndRelease(std::unique_ptr<LivePlayer> player, Finish finish = nullptr);
    // True when every player handed over has been stopped and released
    // (waiting at most `bound`).
    bool waitUntilIdle(std::chrono::milliseconds bound);
    // Players handed over and not yet released.
    int pending() const;

private:
    struct State {
        mutable std::mutex lock;
        std::condition_variable idle;
        int pending = 0;
    };
    // Shared with the stopping threads, which may outlive this object.
    std::shared_ptr<State> m_state = std::make_shared<State>();
};
