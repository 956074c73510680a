#pragma once
// Runs a player's one-shot work (a record search, a playback start, a
// download, each settings operation) on threads of its own, and keeps hold of
// every one of them: any piece of work can be cancelled and waited for, and
// close() (the player's release) cancels all of them and returns only when
// every thread has ended. Nothing is started after close().
//
//     WQOneShotRunner::Job job = runner.start([this](const WQOneShotRunner::Task &task) {
//         if (!task.wait(std::chrono::seconds(1))) return;   // cancelled meanwhile
//         ...
//         if (!task.cancelled()) report(...);
//     });
//     ...
//     runner.cancel(job);   // its waits end at once
//     runner.join(job);     // returns when its body has returned
//
// Pieces of work run side by side; the runner does not serialise them.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class WQOneShotRunner {
public:
    // What a body sees of its own piece of work.
    class Task {
    public:
        // Cancelled by cancel(job), cancelAll() or close().
        bool cancelled() const;
        // Waits `duration` unless cancelled first; true when not cancelled.
        bool wait(std::chrono::nanoseconds duration) const;

    private:
        friend class WQOneShotRunner;
        mutable std::mutex m_lock;
        mutable std::condition_variable m_changed;
        bool m_cancelled = false;
        bool m_done = false;
    };
    // A handle on one piece of work; null when it could not be started.
    using Job = std::shared_ptr<Task>;
    using Body = std::function<void(const Task &)>;

    WQOneShotRunner() = default;
    ~WQOneShotRunner() { close(); }
    WQOneShotRunner(const WQOneShotRunner &) = delete;
    WQOneShotRunner &operator=(const WQOneShotRunner &) = delete;

    // Starts `body` on a thread of its own; null when the runner is closed or
    // no thread could be started (nothing runs then).
    Job start(Body body);
    // True from start() until the body has returned.
    static bool running(const Job &job);
    static void cancel(const Job &job);
    // Returns when the body has returned (at once for null or a finished job).
    // Never from inside that job's own body.
    static void join(const Job &job);
    // Cancels every piece of work still running; true when there was one.
    bool cancelAll();
    // From here on nothing starts; cancels what runs and returns when every
    // thread has ended.
    void close();
    bool closed() const;
    // No body is running.
    bool idle() const;

private:
    struct Entry {
        std::thread thread;
        Job job;
    };
    // Joins the threads whose bodies have returned; caller holds m_lock.
    void reapLocked(std::list<Entry> &finished);

    mutable std::mutex m_lock;   // guards m_entries and m_closed; held only briefly
    std::list<Entry> m_entries;
    bool m_closed = false;
};
