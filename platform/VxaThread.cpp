/*
 * Implements the thread library on POSIX threads. Every event, semaphore, wait group and thread
 * record pairs a mutex with a condition variable on CLOCK_MONOTONIC. Each timed wait turns its
 * milliseconds into one absolute deadline, then loops on the condition until its state holds or
 * the deadline passes. WaitForMultiEvents registers the group with its events for the length of
 * one wait, and Event_Set then flags the group's matching entries and wakes it. Locks nest event
 * first and group second, never the reverse. A thread record is freed by StopThread after a join,
 * or by the thread itself once StopThread has given up and detached it.
 */
#include "VxaThread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace {

// Mutex plus condition variable shared by every waitable object; Init builds both or neither.
struct Cond {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    bool Init() {
        if (pthread_mutex_init(&mutex, nullptr) != 0) return false;
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        // The condition must use the monotonic clock because DeadlineAfter computes its deadlines
        // on that clock; with the default realtime clock a wall-clock change would move every
        // deadline.
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        int rc = pthread_cond_init(&cond, &attr);
        pthread_condattr_destroy(&attr);
        // The mutex already built is destroyed here, so a caller that sees false can simply delete
        // the object.
        if (rc != 0) {
            pthread_mutex_destroy(&mutex);
            return false;
        }
        return true;
    }
    void Destroy() {
        pthread_cond_destroy(&cond);
        pthread_mutex_destroy(&mutex);
    }
};

// Absolute monotonic deadline ms from now; a negative value counts as 0, so such a wait times out
// at once and returns the current state.
timespec DeadlineAfter(int ms) {
    if (ms < 0) ms = 0;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // Carry: ms 1500 at tv_nsec 800000000 gives tv_sec+1 and tv_nsec 1300000000, which becomes
    // tv_sec+2 and tv_nsec 300000000. One carry is enough because both added parts were below one
    // second.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Waits once on the condition until the deadline; false when the deadline
// has passed (the caller re-checks its state either way).
bool WaitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec &deadline) {
    // Any return other than ETIMEDOUT, including a spurious wake-up, counts as in time.
    return pthread_cond_timedwait(cond, mutex, &deadline) != ETIMEDOUT;
}

}  // namespace

struct VXA_S_THREAD_MUTEX {
    pthread_mutex_t mutex;
};

// state is 1 while set. groups lists the wait groups that a running WaitForMultiEvents registered,
// with NULL marking a free slot. waiters and wakeups feed only the test hooks.
struct VXA_S_THREAD_EVENT {
    Cond c;
    int state = 0;
    int manualReset = 0;
    VXA_S_THREAD_MULTI_EVENT *groups[VXA_THREAD_MAX_WAIT_EVENTS] = {};
    int waiters = 0;
    int wakeups = 0;
};

// count stays within 0..max: Sem_Create checks the start value and Sem_Release clamps.
struct VXA_S_THREAD_SEM {
    Cond c;
    int count = 0;
    int max = 0;
    int waiters = 0;
};

// num counts the slots used so far, including ones DelEvent emptied. flags[i] becomes 1 once
// events[i] is set after the current wait began.
struct VXA_S_THREAD_MULTI_EVENT {
    Cond c;
    int num = 0;
    VXA_S_THREAD_EVENT *events[VXA_THREAD_MAX_WAIT_EVENTS] = {};
    int flags[VXA_THREAD_MAX_WAIT_EVENTS] = {};
    int waiters = 0;
};

// running is 1 from creation until the body returns, and abandoned hands the record to the thread.
// These fields and stopRequest change only under c.mutex.
struct VXA_S_THREAD {
    pthread_t thread;
    Cond c;
    int stopRequest = 1;
    int running = 0;
    int abandoned = 0;  // StopThread gave up: the thread frees the record
    VXA_F_THREAD_BODY body = nullptr;
    void *user = nullptr;
};

int64_t VXA_F_THREAD_NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 12 s and 345678901 ns give 12345 ms; the nanoseconds are truncated, not rounded.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// ---------------------------------------------------------------- mutex

VXA_H_MUTEX VXA_F_THREAD_Mutex_Create() {
    // Default attributes, so one thread must not lock the same mutex twice.
    auto *m = new (std::nothrow) VXA_S_THREAD_MUTEX;
    if (!m) return nullptr;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

void VXA_F_THREAD_Mutex_Lock(VXA_H_MUTEX m) {
    if (m) pthread_mutex_lock(&m->mutex);
}

void VXA_F_THREAD_Mutex_Unlock(VXA_H_MUTEX m) {
    if (m) pthread_mutex_unlock(&m->mutex);
}

void VXA_F_THREAD_Mutex_Destroy(VXA_H_MUTEX m) {
    if (!m) return;
    pthread_mutex_destroy(&m->mutex);
    delete m;
}

// ---------------------------------------------------------------- events

VXA_H_EVENT VXA_F_THREAD_Event_Create(int in_iManualReset, int in_iInitState) {
    auto *e = new (std::nothrow) VXA_S_THREAD_EVENT;
    if (!e) return nullptr;
    if (!e->c.Init()) {
        delete e;
        return nullptr;
    }
    // Non-zero arguments are normalised to 1, so the fields can be returned directly.
    e->manualReset = in_iManualReset ? 1 : 0;
    e->state = in_iInitState ? 1 : 0;
    return e;
}

int VXA_F_THREAD_Event_Set(VXA_H_EVENT e) {
    if (!e) return 0;
    pthread_mutex_lock(&e->c.mutex);
    e->state = 1;
    // A manual-reset event lets every waiter through; an auto-reset one only
    // the first, so waking one is enough.
    if (e->manualReset)
        pthread_cond_broadcast(&e->c.cond);
    else
        pthread_cond_signal(&e->c.cond);
    // The groups are told while the event's lock is held, so a group that
    // unregisters (under this lock) and is then destroyed is never touched.
    // Nobody takes a group's lock and then an event's, so this order is safe.
    for (auto *g : e->groups) {
        if (!g) continue;
        pthread_mutex_lock(&g->c.mutex);
        // Every entry equal to e is flagged, because AddEvent accepts the same event more than
        // once.
        for (int i = 0; i < g->num; ++i)
            if (g->events[i] == e) g->flags[i] = 1;
        pthread_cond_broadcast(&g->c.cond);
        pthread_mutex_unlock(&g->c.mutex);
    }
    pthread_mutex_unlock(&e->c.mutex);
    return 1;
}

int VXA_F_THREAD_Event_Reset(VXA_H_EVENT e) {
    if (!e) return 0;
    pthread_mutex_lock(&e->c.mutex);
    e->state = 0;
    pthread_mutex_unlock(&e->c.mutex);
    return 1;
}

int VXA_F_THREAD_Event_Wait(VXA_H_EVENT e, int in_iTimeoutMs) {
    if (!e) return 0;
    timespec deadline = DeadlineAfter(in_iTimeoutMs);
    pthread_mutex_lock(&e->c.mutex);
    // A wake-up without the state set (spurious, or another waiter took an
    // auto-reset event first) goes back to waiting until the deadline.
    while (!e->state) {
        ++e->waiters;
        bool inTime = WaitUntil(&e->c.cond, &e->c.mutex, deadline);
        --e->waiters;
        // Counts every return from the condition wait, time-outs included.
        ++e->wakeups;
        if (!inTime) break;
    }
    // After a time-out the state is read once more, so a Set that races the deadline still
    // succeeds. Only a successful wait clears an auto-reset event, so at most one waiter takes
    // each set state.
    int ok = e->state;
    if (ok && !e->manualReset) e->state = 0;
    pthread_mutex_unlock(&e->c.mutex);
    return ok;
}

void VXA_F_THREAD_Event_Destroy(VXA_H_EVENT e) {
    if (!e) return;
    e->c.Destroy();
    delete e;
}

int VXA_F_THREAD_Test_Waiters(VXA_H_EVENT e) {
    if (!e) return 0;
    pthread_mutex_lock(&e->c.mutex);
    int n = e->waiters;
    pthread_mutex_unlock(&e->c.mutex);
    return n;
}

int VXA_F_THREAD_Test_Wakeups(VXA_H_EVENT e) {
    if (!e) return 0;
    pthread_mutex_lock(&e->c.mutex);
    int n = e->wakeups;
    pthread_mutex_unlock(&e->c.mutex);
    return n;
}

void VXA_F_THREAD_Test_SpuriousWake(VXA_H_EVENT e) {
    if (!e) return;
    pthread_mutex_lock(&e->c.mutex);
    pthread_cond_broadcast(&e->c.cond);
    pthread_mutex_unlock(&e->c.mutex);
}

// ---------------------------------------------------------------- semaphores

VXA_H_SEM VXA_F_THREAD_Sem_Create(int in_iInitCount, int in_iMaxCount) {
    // Rejects a maximum below 1 or a start count outside 0..max, for example (3, 2) or (-1, 5).
    if (in_iMaxCount < 1 || in_iInitCount < 0 || in_iInitCount > in_iMaxCount) return nullptr;
    auto *s = new (std::nothrow) VXA_S_THREAD_SEM;
    if (!s) return nullptr;
    if (!s->c.Init()) {
        delete s;
        return nullptr;
    }
    s->count = in_iInitCount;
    s->max = in_iMaxCount;
    return s;
}

int VXA_F_THREAD_Sem_Wait(VXA_H_SEM s, int in_iTimeoutMs) {
    if (!s) return 0;
    timespec deadline = DeadlineAfter(in_iTimeoutMs);
    pthread_mutex_lock(&s->c.mutex);
    // Release broadcasts, so every waiter wakes; one that finds the count taken by others loops
    // back.
    while (s->count <= 0) {
        ++s->waiters;
        bool inTime = WaitUntil(&s->c.cond, &s->c.mutex, deadline);
        --s->waiters;
        if (!inTime) break;
    }
    int ok = 0;
    // Checked once more after a time-out, so a release arriving right at the deadline is still
    // taken.
    if (s->count > 0) {
        --s->count;
        ok = 1;
    }
    pthread_mutex_unlock(&s->c.mutex);
    return ok;
}

int VXA_F_THREAD_Sem_Release(VXA_H_SEM s, int in_iCount) {
    if (!s || in_iCount < 1) return 0;
    pthread_mutex_lock(&s->c.mutex);
    // A 64-bit sum avoids int overflow for a large n. Example: count 3, max 5 and n 4 give 7,
    // which is clamped to 5, so the surplus is lost.
    int64_t count = static_cast<int64_t>(s->count) + in_iCount;
    s->count = count > s->max ? s->max : static_cast<int>(count);
    // Up to n waiters can go on now; each re-checks the count.
    pthread_cond_broadcast(&s->c.cond);
    pthread_mutex_unlock(&s->c.mutex);
    return 1;
}

void VXA_F_THREAD_Sem_Destroy(VXA_H_SEM s) {
    if (!s) return;
    s->c.Destroy();
    delete s;
}

int VXA_F_THREAD_Test_SemWaiters(VXA_H_SEM s) {
    if (!s) return 0;
    pthread_mutex_lock(&s->c.mutex);
    int n = s->waiters;
    pthread_mutex_unlock(&s->c.mutex);
    return n;
}

// ---------------------------------------------------------------- wait groups

VXA_H_MULTI_EVENT VXA_F_THREAD_MultiEvent_Create() {
    auto *g = new (std::nothrow) VXA_S_THREAD_MULTI_EVENT;
    if (!g) return nullptr;
    if (!g->c.Init()) {
        delete g;
        return nullptr;
    }
    return g;
}

int VXA_F_THREAD_MultiEvent_AddEvent(VXA_H_MULTI_EVENT g, VXA_H_EVENT e) {
    if (!g || !e) return 0;
    pthread_mutex_lock(&g->c.mutex);
    int ok = 0;
    // Slots emptied by DelEvent are not reused, because num only grows until Clear; after 64 adds
    // every further add fails.
    if (g->num < VXA_THREAD_MAX_WAIT_EVENTS) {
        g->events[g->num] = e;
        g->flags[g->num] = 0;
        ++g->num;
        ok = 1;
    }
    pthread_mutex_unlock(&g->c.mutex);
    return ok;
}

int VXA_F_THREAD_MultiEvent_DelEvent(VXA_H_MULTI_EVENT g, VXA_H_EVENT e) {
    if (!g || !e) return 0;
    pthread_mutex_lock(&g->c.mutex);
    for (int i = 0; i < g->num; ++i)
        if (g->events[i] == e) {
            // The slot is emptied rather than removed, so the indices of the other entries, which
            // WaitForMultiEvents returns, stay the same; GroupResult skips empty slots.
            g->events[i] = nullptr;
            g->flags[i] = 0;
        }
    pthread_mutex_unlock(&g->c.mutex);
    return 1;
}

int VXA_F_THREAD_MultiEvent_Clear(VXA_H_MULTI_EVENT g) {
    if (!g) return 0;
    pthread_mutex_lock(&g->c.mutex);
    // All 64 slots are cleared, not only the first num, and indexing restarts at 0.
    for (int i = 0; i < VXA_THREAD_MAX_WAIT_EVENTS; ++i) {
        g->events[i] = nullptr;
        g->flags[i] = 0;
    }
    g->num = 0;
    pthread_mutex_unlock(&g->c.mutex);
    return 1;
}

void VXA_F_THREAD_MultiEvent_Destroy(VXA_H_MULTI_EVENT g) {
    if (!g) return;
    g->c.Destroy();
    delete g;
}

namespace {

// Result of the group's flags: the index (any) or the entry count (all), or
// -1 when the wait must go on. Called under the group's lock.
int GroupResult(VXA_S_THREAD_MULTI_EVENT *g, int waitAll) {
    int used = 0;
    int flagged = 0;
    for (int i = 0; i < g->num; ++i) {
        if (!g->events[i]) continue;
        ++used;
        if (g->flags[i]) {
            // Any: the lowest flagged index is returned.
            if (!waitAll) return i;
            ++flagged;
        }
    }
    // All: the wait finishes only when every non-empty entry is flagged. The result is num, not
    // the number of live entries, and a group whose entries were all deleted never finishes.
    if (waitAll && used > 0 && flagged == used) return g->num;
    return -1;
}

// Drops g from every slot of e's group list, so a later Event_Set no longer touches g.
void Unregister(VXA_S_THREAD_EVENT *e, VXA_S_THREAD_MULTI_EVENT *g) {
    pthread_mutex_lock(&e->c.mutex);
    for (auto &slot : e->groups)
        if (slot == g) slot = nullptr;
    pthread_mutex_unlock(&e->c.mutex);
}

}  // namespace

int VXA_F_THREAD_WaitForMultiEvents(VXA_H_MULTI_EVENT g, int in_iWaitAll, int in_iTimeoutMs) {
    if (!g) return -2;
    timespec deadline = DeadlineAfter(in_iTimeoutMs);

    // The entries are copied under the group lock, so the registration below can lock each event
    // before the group.
    VXA_S_THREAD_EVENT *events[VXA_THREAD_MAX_WAIT_EVENTS];
    int num;
    pthread_mutex_lock(&g->c.mutex);
    num = g->num;
    for (int i = 0; i < num; ++i) {
        events[i] = g->events[i];
        // Flags left by an earlier wait are cleared, so only sets seen from this call on count.
        g->flags[i] = 0;
    }
    pthread_mutex_unlock(&g->c.mutex);
    // A group holding only deleted entries has num above 0, so it gets past this check and waits
    // until the time-out.
    if (num == 0) return -2;

    // Register with every event; one already set is flagged at once. Locks
    // are taken event first, then group, as Event_Set does.
    for (int i = 0; i < num; ++i) {
        VXA_S_THREAD_EVENT *e = events[i];
        if (!e) continue;
        pthread_mutex_lock(&e->c.mutex);
        if (e->state) {
            pthread_mutex_lock(&g->c.mutex);
            g->flags[i] = 1;
            pthread_mutex_unlock(&g->c.mutex);
        }
        bool registered = false;
        // The group takes one slot per event even when the event fills several entries; Event_Set
        // flags all of those entries anyway.
        for (auto *slot : e->groups)
            if (slot == g) registered = true;
        if (!registered)
            for (auto &slot : e->groups)
                if (!slot) {
                    slot = g;
                    break;
                }
        pthread_mutex_unlock(&e->c.mutex);
    }

    int result;
    pthread_mutex_lock(&g->c.mutex);
    for (;;) {
        result = GroupResult(g, in_iWaitAll);
        if (result >= 0) break;
        ++g->waiters;
        bool inTime = WaitUntil(&g->c.cond, &g->c.mutex, deadline);
        --g->waiters;
        // The flags get a last look after a time-out, so a set that arrives with the deadline
        // still counts; otherwise the result is -1.
        if (!inTime) {
            result = GroupResult(g, in_iWaitAll);
            break;
        }
    }
    pthread_mutex_unlock(&g->c.mutex);

    // Unregistering happens after the group lock is released, which keeps the event-then-group
    // order.
    for (int i = 0; i < num; ++i)
        if (events[i]) Unregister(events[i], g);
    return result;
}

int VXA_F_THREAD_Test_GroupWaiters(VXA_H_MULTI_EVENT g) {
    if (!g) return 0;
    pthread_mutex_lock(&g->c.mutex);
    int n = g->waiters;
    pthread_mutex_unlock(&g->c.mutex);
    return n;
}

void VXA_F_THREAD_Test_GroupSpuriousWake(VXA_H_MULTI_EVENT g) {
    if (!g) return;
    pthread_mutex_lock(&g->c.mutex);
    pthread_cond_broadcast(&g->c.cond);
    pthread_mutex_unlock(&g->c.mutex);
}

// ---------------------------------------------------------------- threads

namespace {

void FreeRecord(VXA_S_THREAD *t) {
    t->c.Destroy();
    delete t;
}

// Thread entry: runs the body once, then marks the end under the lock and wakes any StopThread
// waiting on the record.
void *ThreadMain(void *arg) {
    auto *t = static_cast<VXA_S_THREAD *>(arg);
    t->body(t->user);
    pthread_mutex_lock(&t->c.mutex);
    t->running = 0;
    // abandoned is copied while the lock is held. Once the lock is released a waiting StopThread
    // may free the record, so t is read afterwards only when it was abandoned.
    bool abandoned = t->abandoned != 0;
    pthread_cond_broadcast(&t->c.cond);
    pthread_mutex_unlock(&t->c.mutex);
    // The owner gave up waiting and detached this thread: nobody else will
    // ever touch the record again.
    if (abandoned) FreeRecord(t);
    return nullptr;
}

}  // namespace

VXA_H_THREAD VXA_F_THREAD_CreateThread(VXA_F_THREAD_BODY in_pBody, void *in_pUser) {
    if (!in_pBody) return nullptr;
    auto *t = new (std::nothrow) VXA_S_THREAD;
    if (!t) return nullptr;
    if (!t->c.Init()) {
        delete t;
        return nullptr;
    }
    t->body = in_pBody;
    t->user = in_pUser;
    // Running before the thread exists: a body that ends at once clears it
    // and StopThread sees the end instead of waiting its whole time.
    t->running = 1;
    // On failure no thread exists, so the record is freed here and NULL is returned.
    if (pthread_create(&t->thread, nullptr, ThreadMain, t) != 0) {
        FreeRecord(t);
        return nullptr;
    }
    return t;
}

int VXA_F_THREAD_StopThread(VXA_H_THREAD t, int in_iWaitMs) {
    if (!t) return 0;
    if (in_iWaitMs <= 0) in_iWaitMs = 5000;
    timespec deadline = DeadlineAfter(in_iWaitMs);
    pthread_mutex_lock(&t->c.mutex);
    t->stopRequest = 0;
    // Spurious wake-ups loop back. running is read again after the loop, so a body that ends right
    // at the deadline still counts as stopped.
    while (t->running)
        if (!WaitUntil(&t->c.cond, &t->c.mutex, deadline)) break;
    if (t->running) {
        // The body still runs: hand the record over to the thread, which
        // frees it when the body returns.
        t->abandoned = 1;
        // The handle is copied before unlocking, because from then on the thread may free the
        // record at any time.
        pthread_t th = t->thread;
        pthread_mutex_unlock(&t->c.mutex);
        pthread_detach(th);
        return 0;
    }
    pthread_mutex_unlock(&t->c.mutex);
    // running is 0, but ThreadMain may still be returning; the join waits for that before the
    // record is freed.
    pthread_join(t->thread, nullptr);
    FreeRecord(t);
    return 1;
}

int VXA_F_THREAD_IsRunning(VXA_H_THREAD t) {
    if (!t) return 0;
    pthread_mutex_lock(&t->c.mutex);
    int r = t->running;
    pthread_mutex_unlock(&t->c.mutex);
    return r;
}
