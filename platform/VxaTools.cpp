/*
 * Provides caller-owned byte buffers described by a pointer, a capacity and a length, a singly
 * linked list of zero-filled blocks walked with one cursor, and a FIFO queue of copied byte
 * blocks. The queue uses two counting semaphores: producers wait on spaces and consumers on items
 * before taking the mutex, so a full or empty queue blocks without holding the mutex, which then
 * guards the node chain and the count. Two manual-reset events reflect the data and space state
 * for callers that wait on them. An optional maxNum drops the oldest block instead of letting the
 * queue grow past it.
 */
#include "VxaTools.h"

#include <cstdlib>
#include <cstring>
#include <new>

// ---------------------------------------------------------------- buffers

int VXA_F_MEM_MG_AddDataToBuf(char **buf, int *cap, int *len, const char *data, int n) {
    // The invariant 0 <= len <= cap is checked before use, and data may not be NULL even when n is
    // 0.
    if (!buf || !cap || !len || !data || n < 0 || *len < 0 || *cap < 0 || *len > *cap) return 0;
    // Overflow guard: len + n must stay within INT_MAX.
    if (n > 0x7FFFFFFF - *len) return 0;
    int need = *len + n;
    // Grows to exactly the new length with no slack. Example: len 10, cap 16 and n 10 give need
    // 20, a fresh 20-byte block with the old 10 bytes copied, so every append that grows the
    // buffer copies all of it.
    if (!*buf || *cap < need) {
        // malloc(1) keeps the buffer non-NULL even when need is 0.
        char *grown = static_cast<char *>(std::malloc(need > 0 ? static_cast<size_t>(need) : 1));
        if (!grown) return 0;
        if (*buf && *len > 0) std::memcpy(grown, *buf, static_cast<size_t>(*len));
        std::free(*buf);
        *buf = grown;
        *cap = need;
    }
    if (n > 0) std::memcpy(*buf + *len, data, static_cast<size_t>(n));
    *len = need;
    return 1;
}

int VXA_F_MEM_MG_SetDataToBuf(char **buf, int *cap, int *out_len, const char *data, int n) {
    if (!buf || !cap || !out_len || n < 0 || (!data && n > 0) || *cap < 0) return 0;
    // Replaces the contents: when the buffer grows, the old bytes are dropped, not copied. data
    // may be NULL only when n is 0.
    if (!*buf || *cap < n) {
        char *grown = static_cast<char *>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
        if (!grown) return 0;
        std::free(*buf);
        *buf = grown;
        *cap = n;
    }
    if (n > 0) std::memcpy(*buf, data, static_cast<size_t>(n));
    *out_len = n;
    return 1;
}

// Ensures a capacity of size bytes without keeping the contents. A new block is zero-filled and
// the old one freed, while a buffer that is already large enough is left untouched, bytes
// included.
int VXA_F_MEM_MG_CheckBufSize(char **buf, int *cap, int size) {
    if (!buf || !cap || size < 0 || *cap < 0) return 0;
    if (*buf && *cap >= size) return 1;
    char *grown = static_cast<char *>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1));
    if (!grown) return 0;
    std::free(*buf);
    *buf = grown;
    *cap = size;
    return 1;
}

// Works like CheckBufSize but keeps the first min(len, size) bytes and sets len to that count.
// Capacity never shrinks, because an existing buffer of at least size bytes is returned unchanged.
int VXA_F_MEM_MG_ReserveBufSize(char **buf, int *cap, int *len, int size) {
    if (!buf || !cap || !len || size < 0 || *cap < 0 || *len < 0 || *len > *cap) return 0;
    if (*buf && *cap >= size) return 1;
    char *grown = static_cast<char *>(std::calloc(size > 0 ? static_cast<size_t>(size) : 1, 1));
    if (!grown) return 0;
    int keep = *len < size ? *len : size;
    if (*buf && keep > 0) std::memcpy(grown, *buf, static_cast<size_t>(keep));
    std::free(*buf);
    *buf = grown;
    *cap = size;
    *len = keep;
    return 1;
}

// Leaves NULL and 0, so the pair can be reused or freed again.
void VXA_F_MEM_MG_FreeBuf(char **buf, int *cap) {
    if (buf) {
        std::free(*buf);
        *buf = nullptr;
    }
    if (cap) *cap = 0;
}

// ---------------------------------------------------------------- lists

namespace {
struct ListNode {
    void *block;
    int size;
    ListNode *next;
};
}  // namespace

// lock is 1 only for lists made by CreateEx. The mutex is taken by AddNode alone; MoveFirst,
// GetNext and Destroy run without it.
struct VXA_S_TOOLS_LIST {
    ListNode *first = nullptr;
    ListNode *last = nullptr;
    ListNode *cursor = nullptr;
    int lock = 0;
    VXA_H_MUTEX mutex = nullptr;
};

VXA_H_LIST VXA_F_TOOLS_LIST_Create() { return new (std::nothrow) VXA_S_TOOLS_LIST; }

VXA_H_LIST VXA_F_TOOLS_LIST_CreateEx() {
    auto *l = new (std::nothrow) VXA_S_TOOLS_LIST;
    if (!l) return nullptr;
    l->mutex = VXA_F_THREAD_Mutex_Create();
    if (!l->mutex) {
        delete l;
        return nullptr;
    }
    l->lock = 1;
    return l;
}

// Appends a zero-filled block of 1..VXA_LIST_MAX_NODE_SIZE bytes and returns it for the caller to
// fill; the list owns the block and frees it in Destroy. Allocation happens before locking, so the
// lock is held only while the node is linked.
void *VXA_F_TOOLS_LIST_AddNode(VXA_H_LIST l, int size) {
    if (!l || size < 1 || size > VXA_LIST_MAX_NODE_SIZE) return nullptr;
    void *block = std::calloc(static_cast<size_t>(size), 1);
    if (!block) return nullptr;
    auto *node = new (std::nothrow) ListNode{block, size, nullptr};
    if (!node) {
        std::free(block);
        return nullptr;
    }
    if (l->lock) VXA_F_THREAD_Mutex_Lock(l->mutex);
    if (l->last)
        l->last->next = node;
    else
        l->first = node;
    l->last = node;
    if (l->lock) VXA_F_THREAD_Mutex_Unlock(l->mutex);
    return block;
}

int VXA_F_TOOLS_LIST_AddData(VXA_H_LIST l, const void *data, int size) {
    if (!data) return 0;
    void *block = VXA_F_TOOLS_LIST_AddNode(l, size);
    if (!block) return 0;
    std::memcpy(block, data, static_cast<size_t>(size));
    return 1;
}

void VXA_F_TOOLS_LIST_MoveFirst(VXA_H_LIST l) {
    if (l) l->cursor = l->first;
}

// Returns the cursor's block and advances; returns NULL at the end. Once the cursor is NULL,
// blocks appended later are seen only after another MoveFirst.
void *VXA_F_TOOLS_LIST_GetNext(VXA_H_LIST l) {
    if (!l || !l->cursor) return nullptr;
    void *block = l->cursor->block;
    l->cursor = l->cursor->next;
    return block;
}

void VXA_F_TOOLS_LIST_Destroy(VXA_H_LIST l) {
    if (!l) return;
    for (ListNode *n = l->first; n;) {
        ListNode *next = n->next;
        std::free(n->block);
        delete n;
        n = next;
    }
    // A plain list has a NULL mutex, which Mutex_Destroy ignores.
    VXA_F_THREAD_Mutex_Destroy(l->mutex);
    delete l;
}

// ---------------------------------------------------------------- queues

namespace {
struct QueueNode {
    char *data;
    int len;
    QueueNode *next;
};
}  // namespace

// count mirrors the nodes in the chain. maxNum 0 means no limit; otherwise a push at maxNum first
// drops the oldest block.
struct VXA_S_TOOLS_QUEUE {
    QueueNode *first = nullptr;
    QueueNode *last = nullptr;
    VXA_H_MUTEX mutex = nullptr;
    VXA_H_SEM items = nullptr;
    VXA_H_SEM spaces = nullptr;
    VXA_H_EVENT hasData = nullptr;
    VXA_H_EVENT hasSpace = nullptr;
    int capacity = VXA_QUEUE_CAPACITY;
    int count = 0;
    int maxNum = 0;
};

namespace {

// Also frees a partly built queue, since every destroy function ignores NULL handles.
void DestroyQueue(VXA_S_TOOLS_QUEUE *q) {
    for (QueueNode *n = q->first; n;) {
        QueueNode *next = n->next;
        std::free(n->data);
        delete n;
        n = next;
    }
    VXA_F_THREAD_Mutex_Destroy(q->mutex);
    VXA_F_THREAD_Sem_Destroy(q->items);
    VXA_F_THREAD_Sem_Destroy(q->spaces);
    VXA_F_THREAD_Event_Destroy(q->hasData);
    VXA_F_THREAD_Event_Destroy(q->hasSpace);
    delete q;
}

// Under the queue's mutex.
void RemoveOldest(VXA_S_TOOLS_QUEUE *q) {
    QueueNode *n = q->first;
    if (!n) return;
    q->first = n->next;
    if (!q->first) q->last = nullptr;
    std::free(n->data);
    delete n;
    --q->count;
    // Each removal gives a place back to producers and sets hasSpace; hasData is cleared only when
    // the chain becomes empty.
    VXA_F_THREAD_Sem_Release(q->spaces, 1);
    VXA_F_THREAD_Event_Set(q->hasSpace);
    if (!q->first) {
        q->count = 0;
        VXA_F_THREAD_Event_Reset(q->hasData);
    }
}

}  // namespace

int VXA_F_TOOLS_QUEUE_InitQueue(VXA_H_QUEUE *out) {
    if (!out) return 0;
    *out = nullptr;
    auto *q = new (std::nothrow) VXA_S_TOOLS_QUEUE;
    if (!q) return 0;
    q->mutex = VXA_F_THREAD_Mutex_Create();
    q->items = VXA_F_THREAD_Sem_Create(0, VXA_QUEUE_CAPACITY);
    q->spaces = VXA_F_THREAD_Sem_Create(VXA_QUEUE_CAPACITY, VXA_QUEUE_CAPACITY);
    q->hasData = VXA_F_THREAD_Event_Create(1, 0);
    q->hasSpace = VXA_F_THREAD_Event_Create(1, 0);
    if (!q->mutex || !q->items || !q->spaces || !q->hasData || !q->hasSpace) {
        DestroyQueue(q);
        return 0;
    }
    *out = q;
    return 1;
}

void VXA_F_TOOLS_QUEUE_UninitQueue(VXA_H_QUEUE *inout) {
    if (!inout || !*inout) return;
    DestroyQueue(*inout);
    *inout = nullptr;
}

int VXA_F_TOOLS_QUEUE_PushData(VXA_H_QUEUE q, const void *data, int len, int timeoutMs) {
    if (!q || !data || len < 0) return 0;
    // The place is reserved before the mutex is taken, so a push to a full queue blocks only on
    // spaces; with a time-out of 0 it fails at once.
    if (!VXA_F_THREAD_Sem_Wait(q->spaces, timeoutMs)) return 0;
    // The copy is made outside the mutex, and a length of 0 still allocates one byte.
    char *copy = static_cast<char *>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1));
    auto *node = copy ? new (std::nothrow) QueueNode{copy, len, nullptr} : nullptr;
    if (!node) {
        // Out of memory fails this push only; the place is given back.
        std::free(copy);
        VXA_F_THREAD_Sem_Release(q->spaces, 1);
        return 0;
    }
    if (len > 0) std::memcpy(copy, data, static_cast<size_t>(len));
    VXA_F_THREAD_Mutex_Lock(q->mutex);
    // Eviction example: with maxNum 3 and count 3, the oldest block is dropped (count 2) and the
    // new one brings the count back to 3. The item token taken here matches the dropped block, and
    // RemoveOldest gives back the place this push reserved.
    if (q->maxNum > 0 && q->count >= q->maxNum) {
        VXA_F_THREAD_Sem_Wait(q->items, 0);
        RemoveOldest(q);
    }
    if (q->last)
        q->last->next = node;
    else
        q->first = node;
    q->last = node;
    ++q->count;
    VXA_F_THREAD_Sem_Release(q->items, 1);
    VXA_F_THREAD_Event_Set(q->hasData);
    // hasSpace is cleared only when the chain reaches capacity.
    if (q->count >= q->capacity) VXA_F_THREAD_Event_Reset(q->hasSpace);
    VXA_F_THREAD_Mutex_Unlock(q->mutex);
    return 1;
}

int VXA_F_TOOLS_QUEUE_PopData(VXA_H_QUEUE q, char **buf, int *cap, int *out_len, int timeoutMs) {
    if (!q || !buf || !cap || !out_len) return 0;
    // Each item token matches one queued block, so the token is taken before the mutex.
    if (!VXA_F_THREAD_Sem_Wait(q->items, timeoutMs)) return 0;
    VXA_F_THREAD_Mutex_Lock(q->mutex);
    QueueNode *n = q->first;
    if (!n) {
        VXA_F_THREAD_Mutex_Unlock(q->mutex);
        return 0;
    }
    // Growing drops the old buffer contents, as SetDataToBuf does.
    if (!*buf || *cap < n->len) {
        char *grown = static_cast<char *>(std::malloc(static_cast<size_t>(n->len) + 10));
        if (!grown) {
            // The block stays for a later try.
            VXA_F_THREAD_Mutex_Unlock(q->mutex);
            VXA_F_THREAD_Sem_Release(q->items, 1);
            return 0;
        }
        std::free(*buf);
        *buf = grown;
        *cap = n->len;
    }
    if (n->len > 0) std::memcpy(*buf, n->data, static_cast<size_t>(n->len));
    *out_len = n->len;
    RemoveOldest(q);
    VXA_F_THREAD_Mutex_Unlock(q->mutex);
    return 1;
}

int VXA_F_TOOLS_QUEUE_PopDataToBuf(VXA_H_QUEUE q, void *out, int *inout_len, int timeoutMs) {
    if (!q || !out || !inout_len || *inout_len < 0) return 0;
    if (!VXA_F_THREAD_Sem_Wait(q->items, timeoutMs)) return 0;
    VXA_F_THREAD_Mutex_Lock(q->mutex);
    QueueNode *n = q->first;
    int ok = 0;
    if (n) {
        // A block longer than the caller's buffer is removed anyway, and 0 is returned with
        // *inout_len left unchanged.
        if (n->len <= *inout_len) {
            if (n->len > 0) std::memcpy(out, n->data, static_cast<size_t>(n->len));
            *inout_len = n->len;
            ok = 1;
        }
        RemoveOldest(q);
    }
    VXA_F_THREAD_Mutex_Unlock(q->mutex);
    return ok;
}

int VXA_F_TOOLS_QUEUE_DelData(VXA_H_QUEUE q) {
    if (!q) return 0;
    // Drops the oldest block without waiting; returns 0 when the queue is empty.
    if (!VXA_F_THREAD_Sem_Wait(q->items, 0)) return 0;
    VXA_F_THREAD_Mutex_Lock(q->mutex);
    int ok = q->first ? 1 : 0;
    RemoveOldest(q);
    VXA_F_THREAD_Mutex_Unlock(q->mutex);
    return ok;
}

void VXA_F_TOOLS_QUEUE_FreeBuf(char **buf) {
    if (!buf) return;
    std::free(*buf);
    *buf = nullptr;
}

int VXA_F_TOOLS_QUEUE_SetMaxNum(VXA_H_QUEUE q, int maxNum) {
    if (!q || maxNum < 0) return 0;
    VXA_F_THREAD_Mutex_Lock(q->mutex);
    // 0 removes the limit. A new limit below the current count takes effect one block per push,
    // not at once.
    q->maxNum = maxNum;
    VXA_F_THREAD_Mutex_Unlock(q->mutex);
    return 1;
}

int VXA_F_TOOLS_QUEUE_GetDataNum(VXA_H_QUEUE q) {
    if (!q) return 0;
    VXA_F_THREAD_Mutex_Lock(q->mutex);
    int n = q->count;
    VXA_F_THREAD_Mutex_Unlock(q->mutex);
    return n;
}

// Returns the queue's own manual-reset event, which is set while blocks are queued; UninitQueue
// destroys it, so callers must stop waiting on it first.
VXA_H_EVENT VXA_F_TOOLS_QUEUE_GetDataEvent(VXA_H_QUEUE q) { return q ? q->hasData : nullptr; }

VXA_H_EVENT VXA_F_TOOLS_QUEUE_GetSpaceEvent(VXA_H_QUEUE q) { return q ? q->hasSpace : nullptr; }
