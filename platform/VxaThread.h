// Threads and synchronisation objects of the platform client library:
// mutexes, manual- and auto-reset events, counting semaphores with a maximum,
// wait groups over up to 64 events, and threads stopped with a bounded wait.
//
// Every object lives on the heap behind a handle. A NULL handle is ignored by
// lock, unlock and the destroy functions and makes every other call fail.
// Time-outs are milliseconds measured on CLOCK_MONOTONIC, so a change of the
// wall clock neither shortens nor stretches a wait.
#pragma once

#include <cstdint>

struct VXA_S_THREAD_MUTEX;
struct VXA_S_THREAD_EVENT;
struct VXA_S_THREAD_SEM;
struct VXA_S_THREAD_MULTI_EVENT;
struct VXA_S_THREAD;

typedef VXA_S_THREAD_MUTEX *VXA_H_MUTEX;
typedef VXA_S_THREAD_EVENT *VXA_H_EVENT;
typedef VXA_S_THREAD_SEM *VXA_H_SEM;
typedef VXA_S_THREAD_MULTI_EVENT *VXA_H_MULTI_EVENT;
typedef VXA_S_THREAD *VXA_H_THREAD;

typedef void (*VXA_F_THREAD_BODY)(void *in_pUser);

enum { VXA_THREAD_MAX_WAIT_EVENTS = 64 };

VXA_H_MUTEX VXA_F_THREAD_Mutex_Create();
void VXA_F_THREAD_Mutex_Lock(VXA_H_MUTEX in_hMutex);
void VXA_F_THREAD_Mutex_Unlock(VXA_H_MUTEX in_hMutex);
void VXA_F_THREAD_Mutex_Destroy(VXA_H_MUTEX in_hMutex);

// Manual-reset events stay set until reset and wake every waiter; auto-reset
// events are cleared by the one wait they let through.
VXA_H_EVENT VXA_F_THREAD_Event_Create(int in_iManualReset, int in_iInitState);
int VXA_F_THREAD_Event_Set(VXA_H_EVENT in_hEvent);
int VXA_F_THREAD_Event_Reset(VXA_H_EVENT in_hEvent);
// 1 when the event is (or becomes) set within the time-out, else 0.
int VXA_F_THREAD_Event_Wait(VXA_H_EVENT in_hEvent, int in_iTimeoutMs);
void VXA_F_THREAD_Event_Destroy(VXA_H_EVENT in_hEvent);

VXA_H_SEM VXA_F_THREAD_Sem_Create(int in_iInitCount, int in_iMaxCount);
int VXA_F_THREAD_Sem_Wait(VXA_H_SEM in_hSem, int in_iTimeoutMs);
// Raises the count by n (at most to the maximum); 0 for n below 1.
int VXA_F_THREAD_Sem_Release(VXA_H_SEM in_hSem, int in_iCount);
void VXA_F_THREAD_Sem_Destroy(VXA_H_SEM in_hSem);

VXA_H_MULTI_EVENT VXA_F_THREAD_MultiEvent_Create();
int VXA_F_THREAD_MultiEvent_AddEvent(VXA_H_MULTI_EVENT in_hGroup, VXA_H_EVENT in_hEvent);
int VXA_F_THREAD_MultiEvent_DelEvent(VXA_H_MULTI_EVENT in_hGroup, VXA_H_EVENT in_hEvent);
int VXA_F_THREAD_MultiEvent_Clear(VXA_H_MULTI_EVENT in_hGroup);
void VXA_F_THREAD_MultiEvent_Destroy(VXA_H_MULTI_EVENT in_hGroup);
// Any: the index of a set event. All: the number of entries once every entry
// has been set. -1 when the time-out passed, -2 for a NULL or empty group.
int VXA_F_THREAD_WaitForMultiEvents(VXA_H_MULTI_EVENT in_hGroup, int in_iWaitAll, int in_iTimeoutMs);

// Runs the body once on a new thread. The record is freed by the caller's
// VXA_F_THREAD_StopThread, which waits for the body (0 ms means 5000 ms).
// StopThread returns 1 when the body ended (the thread is then joined) and 0
// when it is still running; the thread then frees its own record when its body
// returns, so nothing the body uses is freed under it.
VXA_H_THREAD VXA_F_THREAD_CreateThread(VXA_F_THREAD_BODY in_pBody, void *in_pUser);
int VXA_F_THREAD_StopThread(VXA_H_THREAD in_hThread, int in_iWaitMs);
// 1 while the body has not returned.
int VXA_F_THREAD_IsRunning(VXA_H_THREAD in_hThread);

// Test hooks: how many threads wait on an object right now, how many times a
// waiter came back from its condition wait, and a wake-up without a state
// change (what a spurious wake-up looks like to the waiters).
int VXA_F_THREAD_Test_Waiters(VXA_H_EVENT in_hEvent);
int VXA_F_THREAD_Test_Wakeups(VXA_H_EVENT in_hEvent);
void VXA_F_THREAD_Test_SpuriousWake(VXA_H_EVENT in_hEvent);
int VXA_F_THREAD_Test_SemWaiters(VXA_H_SEM in_hSem);
int VXA_F_THREAD_Test_GroupWaiters(VXA_H_MULTI_EVENT in_hGroup);
void VXA_F_THREAD_Test_GroupSpuriousWake(VXA_H_MULTI_EVENT in_hGroup);

// Monotonic milliseconds, the clock every timed wait above uses.
int64_t VXA_F_THREAD_NowMs();
