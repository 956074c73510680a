// The threads of a player's one-shot work, each one cancellable and waited for.
#include "WQOneShotRunner.h"

#include "ThreadStart.h"
#include "WQLog.h"

// The task's lock is taken because cancel sets the flag from another thread.
bool WQOneShotRunner::Task::cancelled() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_cancelled;
}

// A cancellable sleep for a body: it wakes early on cancel and returns true only when no cancel
// came.
bool WQOneShotRunner::Task::wait(std::chrono::nanoseconds duration) const {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait_for(lock, duration, [this] { return m_cancelled; });
    return !m_cancelled;
}

// Finished threads are reaped on every start. A closed runner, or a thread that failed to start,
// gives a null job.
WQOneShotRunner::Job WQOneShotRunner::start(Body body) {
    std::list<Entry> finished;
    Job job;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        reapLocked(finished);
        if (!m_closed) {
            job = std::make_shared<Task>();
            std::thread thread;
            // The thread holds its own reference: its task outlives any handle.
            if (TryStartThread(thread, [body = std::move(body), job] {
                    body(*job);
                    // m_done is set after the body returns and waiters are woken; running and join
                    // read only this flag.
                    std::lock_guard<std::mutex> taskLock(job->m_lock);
                    job->m_done = true;
                    job->m_changed.notify_all();
                })) {
                m_entries.push_back(Entry{std::move(thread), job});
            } else {
                WQLog("one-shot thread could not be started");
                job.reset();
            }
        }
    }
    // Joined outside the lock: a finished thread only has its return left.
    for (Entry &entry : finished) entry.thread.join();
    return job;
}

// Called with m_lock held, so the order is the runner lock, then a task lock. splice moves
// finished entries without copying their threads.
void WQOneShotRunner::reapLocked(std::list<Entry> &finished) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (!running(it->job)) {
            finished.splice(finished.end(), m_entries, it++);
        } else {
            ++it;
        }
    }
}

bool WQOneShotRunner::running(const Job &job) {
    if (!job) return false;
    std::lock_guard<std::mutex> lock(job->m_lock);
    return !job->m_done;
}

// Only sets the flag; a body sees it through cancelled or wait.
void WQOneShotRunner::cancel(const Job &job) {
    if (!job) return;
    std::lock_guard<std::mutex> lock(job->m_lock);
    job->m_cancelled = true;
    job->m_changed.notify_all();
}

// Waits for the body to finish; the thread object itself is joined by start's reaping or by close.
void WQOneShotRunner::join(const Job &job) {
    if (!job) return;
    std::unique_lock<std::mutex> lock(job->m_lock);
    job->m_changed.wait(lock, [&job] { return job->m_done; });
}

// Returns whether any job was still running to cancel.
bool WQOneShotRunner::cancelAll() {
    std::lock_guard<std::mutex> lock(m_lock);
    bool any = false;
    for (Entry &entry : m_entries) {
        if (!running(entry.job)) continue;
        cancel(entry.job);
        any = true;
    }
    return any;
}

// Once closed, start refuses new jobs. Every thread is joined outside the lock, so a body that
// calls back into the runner cannot deadlock on it.
void WQOneShotRunner::close() {
    std::list<Entry> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_closed = true;
        for (Entry &entry : m_entries) cancel(entry.job);
        all.swap(m_entries);
    }
    for (Entry &entry : all) entry.thread.join();
}

bool WQOneShotRunner::closed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_closed;
}

bool WQOneShotRunner::idle() const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Entry &entry : m_entries)
        if (running(entry.job)) return false;
    return true;
}
