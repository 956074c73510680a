// The player's one-shot runner: work runs side by side, a cancel ends a
// waiting body at once, join and close return only after bodies have
// returned, and nothing starts once the runner is closed or has no thread.
#include "WQOneShotRunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ThreadStart.h"

namespace {

using Task = WQOneShotRunner::Task;
using namespace std::chrono_literals;

// A latch the test opens; bodies wait on it (bounded, so a broken runner
// fails the test instead of hanging it).
class Latch {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 60s, [this] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Counts arrivals; Await blocks until `count` have arrived.
class Arrivals {
public:
    void Arrive() {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_count;
        m_changed.notify_all();
    }
    bool Await(int count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, 60s, [&] { return m_count >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_count = 0;
};

TEST(WQOneShotRunner, CancelEndsAWaitAtOnceAndJoinWaitsForTheBody) {
    WQOneShotRunner runner;
    Arrivals waiting;
    Latch leave;
    std::atomic<int> waitResult{-1};
    std::atomic<bool> bodyReturned{false};
    WQOneShotRunner::Job job = runner.start([&](const Task &task) {
        waiting.Arrive();
        waitResult = task.wait(10min) ? 1 : 0;   // only a cancel ends it in time
        leave.Wait();
        bodyReturned = true;
    });
    ASSERT_NE(nullptr, job);
    ASSERT_TRUE(waiting.Await(1));
    EXPECT_TRUE(WQOneShotRunner::running(job));
    EXPECT_FALSE(job->cancelled());

    WQOneShotRunner::cancel(job);
    EXPECT_TRUE(job->cancelled());
    // join returns only after the body did, whenever that is.
    std::atomic<bool> returnedAtJoin{false};
    std::thread joiner([&] {
        WQOneShotRunner::join(job);
        returnedAtJoin = bodyReturned.load();
    });
    leave.Open();
    joiner.join();
    EXPECT_TRUE(returnedAtJoin);
    EXPECT_EQ(0, waitResult.load());
    EXPECT_FALSE(WQOneShotRunner::running(job));
    EXPECT_TRUE(runner.idle());
}

TEST(WQOneShotRunner, AWaitNotCancelledRunsItsTime) {
    WQOneShotRunner runner;
    std::atomic<int> waitResult{-1};
    WQOneShotRunner::Job job = runner.start([&](const Task &task) { waitResult = task.wait(1ms) ? 1 : 0; });
    ASSERT_NE(nullptr, job);
    WQOneShotRunner::join(job);
    EXPECT_EQ(1, waitResult.load());
    // Joining again, or a null job, returns at once.
    WQOneShotRunner::join(job);
    WQOneShotRunner::join(nullptr);
    EXPECT_FALSE(WQOneShotRunner::running(nullptr));
}

// Settings operations run together: a runner that ran one body at a time
// would never let all of them arrive.
TEST(WQOneShotRunner, BodiesRunSideBySide) {
    WQOneShotRunner runner;
    constexpr int kBodies = 8;
    Arrivals arrived;
    Latch leave;
    std::vector<WQOneShotRunner::Job> jobs;
    for (int i = 0; i < kBodies; ++i) {
        jobs.push_back(runner.start([&](const Task &) {
            arrived.Arrive();
            leave.Wait();
        }));
        ASSERT_NE(nullptr, jobs.back());
    }
    EXPECT_TRUE(arrived.Await(kBodies));
    EXPECT_FALSE(runner.idle());
    leave.Open();
    for (const auto &job : jobs) WQOneShotRunner::join(job);
    EXPECT_TRUE(runner.idle());
}

TEST(WQOneShotRunner, CloseCancelsWaitsForEveryBodyAndRefusesMore) {
    auto runner = std::make_unique<WQOneShotRunner>();
    EXPECT_FALSE(runner->cancelAll());   // nothing runs
    Arrivals waiting;
    std::atomic<int> ended{0};
    std::atomic<int> cancelledSeen{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(nullptr, runner->start([&](const Task &task) {
            waiting.Arrive();
            if (!task.wait(10min)) ++cancelledSeen;
            ++ended;
        }));
    }
    ASSERT_TRUE(waiting.Await(3));
    runner->close();
    // Every body has returned when close does, each through a cancel.
    EXPECT_EQ(3, ended.load());
    EXPECT_EQ(3, cancelledSeen.load());
    EXPECT_TRUE(runner->closed());

    std::atomic<bool> ran{false};
    EXPECT_EQ(nullptr, runner->start([&](const Task &) { ran = true; }));
    runner.reset();   // the destructor closes again: nothing left to wait for
    EXPECT_FALSE(ran);
}

TEST(WQOneShotRunner, CancelAllReachesOnlyWhatRuns) {
    WQOneShotRunner runner;
    WQOneShotRunner::Job finished = runner.start([](const Task &) {});
    ASSERT_NE(nullptr, finished);
    WQOneShotRunner::join(finished);
    Arrivals waiting;
    WQOneShotRunner::Job waiter = runner.start([&](const Task &task) {
        waiting.Arrive();
        task.wait(10min);
    });
    ASSERT_TRUE(waiting.Await(1));
    EXPECT_TRUE(runner.cancelAll());
    WQOneShotRunner::join(waiter);
    EXPECT_TRUE(waiter->cancelled());
    EXPECT_FALSE(finished->cancelled());
    // The runner stays open: new work starts.
    WQOneShotRunner::Job next = runner.start([](const Task &) {});
    EXPECT_NE(nullptr, next);
    WQOneShotRunner::join(next);
}

TEST(WQOneShotRunner, NoThreadMeansNothingRuns) {
    WQOneShotRunner runner;
    std::atomic<bool> ran{false};
    FailNextThreadStartsForTest(1);
    EXPECT_EQ(nullptr, runner.start([&](const Task &) { ran = true; }));
    FailNextThreadStartsForTest(0);
    EXPECT_TRUE(runner.idle());
    WQOneShotRunner::Job job = runner.start([&](const Task &) { ran = true; });
    ASSERT_NE(nullptr, job);
    WQOneShotRunner::join(job);
    EXPECT_TRUE(ran);
}

}  // namespace
