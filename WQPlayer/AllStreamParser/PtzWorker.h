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
// thread is joined. The owner calls Stop before it closes the connection the
// callables send on; destruction calls Stop too. After Stop the worker can be
// used again: the next Post starts a new thread. Never call Stop or Post from
// inside a callable.
//
// Post returns false, and the request is dropped, when the worker's thread
// cannot be started: a failure of that request, not of the process.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class PtzWorker {
public:
    using Send = std::function<void()>;

    PtzWorker() = default;
    ~PtzWorker();
    PtzWorker(const PtzWorker &) = delete;
    PtzWorker &operator=(const PtzWorker &) = delete;

    bool Post(Send command, Send release = Send(), int releaseDelayMs = 0);
    void Stop();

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
    std::thread m_thread;
};
