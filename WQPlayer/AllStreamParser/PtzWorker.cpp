/*
 * Post queues a request under m_lock and starts the worker thread when none is running. Run then
 * sends, outside the lock, first any stop that is due and then the oldest command, filing that
 * command's stop by its due time. Stop sets m_hurry, so every stop counts as due and the loop ends
 * once both queues are empty; it waits up to the grace time for that, then joins the thread.
 */
#include "PtzWorker.h"

#include <iterator>
#include <utility>

#include "ThreadStart.h"

namespace {
// One grace time is shared by every worker and read again at each Stop.
std::atomic<int> g_stopGraceMs{PtzWorker::kDefaultStopGraceMs};
}

void PtzWorker::SetStopGraceMs(int ms) { g_stopGraceMs = ms > 0 ? ms : kDefaultStopGraceMs; }
int PtzWorker::StopGraceMs() { return g_stopGraceMs.load(); }

PtzWorker::~PtzWorker() { Stop(); }

bool PtzWorker::Post(Send command, Send release, int releaseDelayMs) {
    // A Stop in progress finishes first, so a request is never left behind
    // by a thread that has already decided to end.
    std::lock_guard<std::mutex> stopping(m_stopLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A delay of 0 or less is stored as 0, so the stop is due right after its command.
        m_requests.push_back(Request{std::move(command), std::move(release), releaseDelayMs > 0 ? releaseDelayMs : 0});
        if (!m_running) {
            if (!TryStartThread(m_thread, [this] { Run(); })) {
                // The request is taken back out, since no thread would ever send it.
                m_requests.pop_back();
                return false;
            }
            m_running = true;
            m_ended = false;
        }
    }
    m_wake.notify_all();
    return true;
}

void PtzWorker::Stop() {
    std::lock_guard<std::mutex> stopping(m_stopLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_running) return;
        m_hurry = true;
    }
    m_wake.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id()) {
        m_thread.detach();   // a callable that stops its own worker: it ends when the callable returns
    } else {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // Run sets m_ended under m_lock, so this wait cannot miss it. On timeout m_givingUp
            // cancels sends that took SendCancel().
            if (!m_endedWake.wait_for(lock, std::chrono::milliseconds(g_stopGraceMs.load()), [this] { return m_ended; }))
                m_givingUp = true;   // what is still owed goes as far as it gets at once
        }
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_givingUp = false;
    m_hurry = false;
    m_running = false;
}

void PtzWorker::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (!m_releases.empty() && (m_hurry || Clock::now() >= m_releases.front().due)) {
            Send send = std::move(m_releases.front().send);
            m_releases.pop_front();
            // Sends run unlocked, so Post and Stop never wait on the network.
            lock.unlock();
            send();
            lock.lock();
            continue;
        }
        if (!m_requests.empty()) {
            Request request = std::move(m_requests.front());
            m_requests.pop_front();
            lock.unlock();
            if (request.command) request.command();
            lock.lock();
            if (request.release) {
                const auto due = Clock::now() + std::chrono::milliseconds(request.releaseDelayMs);
                auto at = m_releases.end();
                while (at != m_releases.begin() && std::prev(at)->due > due) --at;
                m_releases.insert(at, Release{std::move(request.release), due});
            }
            continue;
        }
        if (!m_releases.empty()) {
            const auto due = m_releases.front().due;
            m_wake.wait_until(lock, due);
            continue;
        }
        // The loop ends only when Stop's hurry is set and both queues are empty.
        if (m_hurry) break;
        m_wake.wait(lock);
    }
    m_ended = true;
    m_endedWake.notify_all();
}
