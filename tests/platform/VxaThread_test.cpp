// Events, semaphores, wait groups and threads: every wait here either ends on
// the event it waits for or on a short deadline; "has not happened yet" is
// read from the objects' waiter and wake-up counters, never from a sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "VxaThread.h"

namespace {

// Spins (yielding) until the condition holds; fails the test after 10 s.
bool Eventually(const std::function<bool()> &cond) {
    // The deadline comes from VXA_F_THREAD_NowMs, the same clock the code under test uses. The
    // helper returns false instead of failing by itself, so each caller wraps it in ASSERT_TRUE
    // and stops at the first stuck condition.
    int64_t deadline = VXA_F_THREAD_NowMs() + 10000;
    while (!cond()) {
        if (VXA_F_THREAD_NowMs() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The test runs once per reset mode. The test waits until the event's waiter counter reads 1, so
// the forced spurious wake-up surely finds a thread inside the wait. It then checks that the wait
// has not returned until the real Set, which must end it with 1.
TEST(VxaEvent, SpuriousWakeUpDoesNotEndTheWait) {
    for (int manual : {0, 1}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        VXA_H_EVENT e = VXA_F_THREAD_Event_Create(manual, 0);
        // -1 means "not returned yet", because Event_Wait only gives 0 or 1 here.
        std::atomic<int> result{-1};
        std::thread waiter([&] { result = VXA_F_THREAD_Event_Wait(e, 20000); });
        ASSERT_TRUE(Eventually([&] { return VXA_F_THREAD_Test_Waiters(e) == 1; }));
        // The wake-up counter is read before the forced wake. A rise in it, together with one
        // waiter again, shows the thread woke and re-entered the wait rather than never waking.
        int before = VXA_F_THREAD_Test_Wakeups(e);
        VXA_F_THREAD_Test_SpuriousWake(e);
        // The waiter came back from its condition wait and went to wait again.
        ASSERT_TRUE(Eventually(
            [&] { return VXA_F_THREAD_Test_Wakeups(e) > before && VXA_F_THREAD_Test_Waiters(e) == 1; }));
        EXPECT_EQ(result.load(), -1);
        VXA_F_THREAD_Event_Set(e);
        waiter.join();
        EXPECT_EQ(result.load(), 1);
        VXA_F_THREAD_Event_Destroy(e);
    }
}

// A wait on an unset event with an 80 ms limit must return 0, and only once at least 80 ms have
// passed on the same clock. A zero limit is a poll that returns 0 at once.
TEST(VxaEvent, ShortDeadlineEndsWithZeroAfterItsTime) {
    VXA_H_EVENT e = VXA_F_THREAD_Event_Create(1, 0);
    int64_t start = VXA_F_THREAD_NowMs();
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(e, 80), 0);
    EXPECT_GE(VXA_F_THREAD_NowMs() - start, 80);
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(e, 0), 0);
    VXA_F_THREAD_Event_Destroy(e);
}

// Both events start set. The manual one can be passed any number of times until Reset. The
// auto-reset one lets exactly one zero-time wait through and is clear for the next.
TEST(VxaEvent, ManualStaysSetAutoClearsAfterOneWait) {
    VXA_H_EVENT manual = VXA_F_THREAD_Event_Create(1, 1);
    VXA_H_EVENT autoReset = VXA_F_THREAD_Event_Create(0, 1);
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(manual, 0), 1);
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(manual, 0), 1);
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(autoReset, 0), 1);
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(autoReset, 0), 0);
    VXA_F_THREAD_Event_Reset(manual);
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(manual, 0), 0);
    VXA_F_THREAD_Event_Destroy(manual);
    VXA_F_THREAD_Event_Destroy(autoReset);
}

// Each waiter adds its return value, so a total of 4 means every one of the four waits ended with
// 1 from a single Set. Waiting for the counter to reach 4 first makes sure none arrives after the
// Set.
TEST(VxaEvent, OneSetWakesEveryWaiterOfAManualResetEvent) {
    VXA_H_EVENT e = VXA_F_THREAD_Event_Create(1, 0);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { through += VXA_F_THREAD_Event_Wait(e, 20000); });
    ASSERT_TRUE(Eventually([&] { return VXA_F_THREAD_Test_Waiters(e) == 4; }));
    VXA_F_THREAD_Event_Set(e);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(through.load(), 4);
    VXA_F_THREAD_Event_Destroy(e);
}

// The 300 ms limit lets the two waiters that are not released time out with 0, so the sum counts
// the waits that got through. One Set of an auto-reset event must make it exactly 1.
TEST(VxaEvent, AutoResetSetLetsExactlyOneWaiterThrough) {
    VXA_H_EVENT e = VXA_F_THREAD_Event_Create(0, 0);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { through += VXA_F_THREAD_Event_Wait(e, 300); });
    ASSERT_TRUE(Eventually([&] { return VXA_F_THREAD_Test_Waiters(e) == 3; }));
    VXA_F_THREAD_Event_Set(e);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(through.load(), 1);
    VXA_F_THREAD_Event_Destroy(e);
}

// The semaphore starts at 0 with a maximum of 3. A release of 3 must let all three parked waiters
// through.
TEST(VxaSem, ReleaseOfNWakesNWaitersAndStopsAtTheMaximum) {
    VXA_H_SEM s = VXA_F_THREAD_Sem_Create(0, 3);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { through += VXA_F_THREAD_Sem_Wait(s, 20000); });
    ASSERT_TRUE(Eventually([&] { return VXA_F_THREAD_Test_SemWaiters(s) == 3; }));
    VXA_F_THREAD_Sem_Release(s, 3);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(through.load(), 3);

    // Releasing 5 on an empty count must stop at the maximum, so the zero-time drain loop below
    // takes exactly 3 before a wait fails.
    VXA_F_THREAD_Sem_Release(s, 5);  // at most 3
    int taken = 0;
    while (VXA_F_THREAD_Sem_Wait(s, 0)) ++taken;
    EXPECT_EQ(taken, 3);
    VXA_F_THREAD_Sem_Destroy(s);
}

// The test expects each of these cases to be refused: a negative start count, a start above the
// maximum, a zero maximum, and releases of zero or fewer. A wait on an empty or null semaphore and
// a wait on a null event return 0. A null wait group gives -2. A null mutex is expected to be a
// no-op for lock and destroy, and the test passes only if they return.
TEST(VxaSem, BadArgumentsFail) {
    EXPECT_EQ(VXA_F_THREAD_Sem_Create(-1, 3), nullptr);
    EXPECT_EQ(VXA_F_THREAD_Sem_Create(4, 3), nullptr);
    EXPECT_EQ(VXA_F_THREAD_Sem_Create(0, 0), nullptr);
    VXA_H_SEM s = VXA_F_THREAD_Sem_Create(0, 3);
    EXPECT_EQ(VXA_F_THREAD_Sem_Release(s, 0), 0);
    EXPECT_EQ(VXA_F_THREAD_Sem_Release(s, -2), 0);
    EXPECT_EQ(VXA_F_THREAD_Sem_Wait(s, 0), 0);
    EXPECT_EQ(VXA_F_THREAD_Sem_Wait(nullptr, 0), 0);
    EXPECT_EQ(VXA_F_THREAD_Event_Wait(nullptr, 0), 0);
    EXPECT_EQ(VXA_F_THREAD_WaitForMultiEvents(nullptr, 0, 0), -2);
    VXA_F_THREAD_Mutex_Lock(nullptr);
    VXA_F_THREAD_Mutex_Destroy(nullptr);
    VXA_F_THREAD_Sem_Destroy(s);
}

// Owns one wait group and n events, each created unset with the given reset mode and added to the
// group in index order. Index i in events is the index the group reports.
struct Group {
    VXA_H_MULTI_EVENT group = VXA_F_THREAD_MultiEvent_Create();
    std::vector<VXA_H_EVENT> events;
    explicit Group(int n, int manual = 1) {
        for (int i = 0; i < n; ++i) {
            events.push_back(VXA_F_THREAD_Event_Create(manual, 0));
            VXA_F_THREAD_MultiEvent_AddEvent(group, events.back());
        }
    }
    // The group is destroyed first, while the events it was listening to still exist.
    ~Group() {
        VXA_F_THREAD_MultiEvent_Destroy(group);
        for (auto e : events) VXA_F_THREAD_Event_Destroy(e);
    }
};

// Mode 1 waits for all events. The waiter must stay blocked after each of the first two Sets and
// return only after the third, with the count 3.
TEST(VxaWaitGroup, WaitAllOnThreeEventsSetOneByOneReturnsThree) {
    Group g(3);
    std::atomic<int> result{-100};
    std::thread waiter([&] { result = VXA_F_THREAD_WaitForMultiEvents(g.group, 1, 20000); });
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Eventually([&] { return VXA_F_THREAD_Test_GroupWaiters(g.group) == 1; }));
        // -100 is the "not returned yet" mark.
        EXPECT_EQ(result.load(), -100) << "ended before event " << i;
        VXA_F_THREAD_Event_Set(g.events[i]);
        // After the third Set the waiter returns and the group's waiter count falls to 0, so the
        // re-wait check applies only to the first two events.
        if (i < 2) {
            // The waiter woke for this event and went back to waiting.
            ASSERT_TRUE(Eventually([&] { return VXA_F_THREAD_Test_GroupWaiters(g.group) == 1; }));
        }
    }
    waiter.join();
    EXPECT_EQ(result.load(), 3);
}

// Mode 0 waits for any event. A forced spurious wake-up on the group must not end the wait; the
// later Set of the second event must end it with that event's index, 1.
TEST(VxaWaitGroup, SpuriousWakeUpDoesNotEndTheWait) {
    Group g(2);
    std::atomic<int> result{-100};
    std::thread waiter([&] { result = VXA_F_THREAD_WaitForMultiEvents(g.group, 0, 20000); });
    ASSERT_TRUE(Eventually([&] { return VXA_F_THREAD_Test_GroupWaiters(g.group) == 1; }));
    VXA_F_THREAD_Test_GroupSpuriousWake(g.group);
    VXA_F_THREAD_Event_Set(g.events[1]);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

// The test expects these results. In any-mode, with only the second event set, the wait returns
// index 1 at once. In all-mode it times out with -1 after 30 ms. Once both are set, all-mode
// returns the count 2.
TEST(VxaWaitGroup, ImmediateResultsAndLimits) {
    Group g(2);
    VXA_F_THREAD_Event_Set(g.events[1]);
    EXPECT_EQ(VXA_F_THREAD_WaitForMultiEvents(g.group, 0, 0), 1);
    EXPECT_EQ(VXA_F_THREAD_WaitForMultiEvents(g.group, 1, 30), -1);
    VXA_F_THREAD_Event_Set(g.events[0]);
    EXPECT_EQ(VXA_F_THREAD_WaitForMultiEvents(g.group, 1, 0), 2);

    // A group of 64 events refuses a 65th with 0. After Clear, the empty group is treated like a
    // null one and a wait gives -2.
    Group full(64);
    VXA_H_EVENT extra = VXA_F_THREAD_Event_Create(1, 0);
    EXPECT_EQ(VXA_F_THREAD_MultiEvent_AddEvent(full.group, extra), 0);
    VXA_F_THREAD_Event_Destroy(extra);
    VXA_F_THREAD_MultiEvent_Clear(full.group);
    EXPECT_EQ(VXA_F_THREAD_WaitForMultiEvents(full.group, 0, 0), -2);
}

TEST(VxaWaitGroup, GroupDestroyedWhileItsEventsAreSetElsewhere) {
    // A group leaves its events' listener lists on every way out, so events
    // set from other threads never reach a freed group.
    VXA_H_EVENT e = VXA_F_THREAD_Event_Create(0, 0);
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        while (!stop) VXA_F_THREAD_Event_Set(e);
    });
    // Each round creates a group on the same auto-reset event, waits 5 ms and destroys the group
    // while the setter keeps calling Set. The wait result is ignored, since set or timed out are
    // both fine; the round exists to destroy a group during concurrent Sets.
    for (int i = 0; i < 200; ++i) {
        VXA_H_MULTI_EVENT g = VXA_F_THREAD_MultiEvent_Create();
        VXA_F_THREAD_MultiEvent_AddEvent(g, e);
        VXA_F_THREAD_WaitForMultiEvents(g, 0, 5);
        VXA_F_THREAD_MultiEvent_Destroy(g);
    }
    stop = true;
    setter.join();
    VXA_F_THREAD_Event_Destroy(e);
}

// Each body only increments the counter, so it may finish before StopThread is even called. Every
// stop must still report 1, and 50 runs prove each body ran exactly once.
TEST(VxaThread, ABodyThatEndsAtOnceStopsAtOnce) {
    std::atomic<int> runs{0};
    for (int i = 0; i < 50; ++i) {
        VXA_H_THREAD t = VXA_F_THREAD_CreateThread([](void *u) { ++*static_cast<std::atomic<int> *>(u); }, &runs);
        ASSERT_NE(t, nullptr);
        // Ended bodies report 1; a running flag set after the body already
        // ended would make this wait its whole time and report 0.
        EXPECT_EQ(VXA_F_THREAD_StopThread(t, 20000), 1);
    }
    EXPECT_EQ(runs.load(), 50);
}

// Shared by the test and the thread body. started tells the test the body is running, release
// holds the body inside its wait, and finished counts bodies that got past the wait.
struct Blocked {
    VXA_H_EVENT release = VXA_F_THREAD_Event_Create(1, 0);
    VXA_H_EVENT started = VXA_F_THREAD_Event_Create(1, 0);
    std::atomic<int> *finished = nullptr;
};

TEST(VxaThread, ABodyStillRunningAfterTheStopWaitIsNotFreedUnderIt) {
    // Static: the abandoned thread may still be between its body and its
    // exit when the test ends.
    static std::atomic<int> finished{0};
    static Blocked blocked;
    // The record is passed by address as the thread's user pointer, which is why it lives in
    // static storage.
    Blocked *b = &blocked;
    b->finished = &finished;
    VXA_H_THREAD t = VXA_F_THREAD_CreateThread(
        [](void *u) {
            auto *b = static_cast<Blocked *>(u);
            VXA_F_THREAD_Event_Set(b->started);
            VXA_F_THREAD_Event_Wait(b->release, 20000);
            ++*b->finished;
        },
        b);
    ASSERT_NE(t, nullptr);
    // Waiting for started ensures the 30 ms stop below runs while the body is surely blocked on
    // release, so it must give up and return 0.
    ASSERT_EQ(VXA_F_THREAD_Event_Wait(b->started, 10000), 1);
    EXPECT_EQ(VXA_F_THREAD_StopThread(t, 30), 0);
    // The record now belongs to the thread; the body goes on and the thread
    // frees the record when it returns (ASan reports any use after free).
    VXA_F_THREAD_Event_Set(b->release);
    ASSERT_TRUE(Eventually([&] { return finished.load() == 1; }));
}

}  // namespace
