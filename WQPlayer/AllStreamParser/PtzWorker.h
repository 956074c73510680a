#pragma once
// One PTZ worker per parser: sends pan-tilt-zoom requests on a thread of its
// own, so the caller (the GUI) never waits for the network.
//
// A request is a command and, optionally, its stop ("release") a delay later.
// Both are callables that build and send their message; they capture their own
// arguments when the request is made, so a quick second request never changes
// what an earlier one sends.
//
//     m_ptz.Post([=] { SendPtz(command); }, [=] { SendPtz(0); }, delayMs);
//     m_ptz.Post([=] { SendPtz(command); });            // no stop
//
// Order: commands go out in the order they were posted, each as soon as the
// worker gets to it (a command never waits for an earlier request's stop);
// each stop goes out its own delay after its command. So a press and its
// release posted together reach the device in that order.
//
// Stop: everything still owed is sent at once, without waiting for delays
// (pending stops first, then queued commands each with its stop), and the
// thread is joined. A device that does not answer never holds Stop long:
// once the stop grace (StopGraceMs) has passed, the sends still running or
// owed are given up. Callables that connect or wait take SendCancel() for
// that, so an owed stop still reaches a device that answers. The owner calls Stop before it closes the connection the
// callables send on; destruction calls Stop too. After Stop the worker can be
// used again: the next Post starts a new thread. Never call Stop or Post from
// inside a callable.
//
// Post returns false, and the request is dropped, when the worker's thread
// cannot be started: a failure of that request, not of the process.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "DeviceIo.h"

class PtzWorker {
public:
    using Send = std::function<void()>;

    PtzWorker() = default;
    ~PtzWorker();
    PtzWorker(const PtzWorker &) = delete;
    PtzWorker &operator=(const PtzWorker &) = delete;

    bool Post(Send command, Send release = Send(), int releaseDelayMs = 0);
    void Stop();
    // What gives a callable's connect or wait up when Stop's grace is over.
    Cancel SendCancel() const { return Cancel().Also(m_givingUp); }

    static constexpr int kDefaultStopGraceMs = 300;
    // Tests lengthen or shorten it; 0 or less restores the default.
    static void SetStopGraceMs(int milliseconds);
    static int StopGraceMs();

private:
    using Clock = std::chrono::steady_clock;
    struct Request {
        Send command;
        Send release;
        int releaseDelayMs;
    };
    struct Release {
        Send send;
        Clock::time_point due;
    };
    void Run();

    std::mutex m_stopLock;   // one Stop at a time; Post waits for a Stop in progress
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Request> m_requests;
    std::deque<Release> m_releases;   // in due order
    bool m_hurry = false;
    bool m_running = false;
    bool m_ended = false;   // the thread has left its loop
    std::condition_variable m_endedWake;
    std::atomic<bool> m_givingUp{false};
    std::thread m_thread;
};
