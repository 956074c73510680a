/*
 * Provides a replaceable millisecond clock for the cameras, bounded thread-safe frame and alarm
 * lists, and the factory that builds a camera from the platform's connection parameters. Producers
 * call the Add*Data functions, which copy the head and payload into new records. Takers get whole
 * records from the Get* functions and must release each one with the matching Free function. Each
 * list pairs a mutex with an event that stays set while records are held, so a taker can wait with
 * a timeout. DeleteCamera frees only cameras of the two kinds the factory makes.
 */
#include "VxaCamera.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "VxaLog.h"
#include "VxaNspbCamera.h"
#include "VxaWqspCamera.h"

// ---------------------------------------------------------------- clock

namespace {
// Null means no override; atomic so the clock can be swapped while receiving threads read it.
std::atomic<int64_t (*)()> g_cameraClock{nullptr};
}

void VXA_F_MPI_MON_Camera_SetClock(int64_t (*clock)()) { g_cameraClock.store(clock); }

int64_t VXA_F_MPI_MON_Camera_NowMs() {
    auto clock = g_cameraClock.load();
    // With no clock installed, time comes from VXA_F_THREAD_NowMs.
    return clock ? clock() : VXA_F_THREAD_NowMs();
}

// ---------------------------------------------------------------- lists

namespace {

// One bounded list of records, oldest first. Records are unlinked whole and
// handed to the taker, who frees them.
template <typename Record>
struct Node {
    Record *record;
    Node *next;
};

// A FIFO capped at capacity. Add appends at last and Take removes from first. count mirrors the
// node count, and hasItems is set whenever at least one node is held.
template <typename Record>
struct BoundedList {
    Node<Record> *first = nullptr;
    Node<Record> *last = nullptr;
    int count = 0;
    int capacity = 0;
    VXA_H_MUTEX mutex = nullptr;
    VXA_H_EVENT hasItems = nullptr;  // manual reset, clear while empty

    bool Init(int cap) {
        capacity = cap;
        mutex = VXA_F_THREAD_Mutex_Create();
        hasItems = VXA_F_THREAD_Event_Create(1, 0);
        return mutex && hasItems;
    }
    void Uninit(void (*freeRecord)(Record *)) {
        Clear(freeRecord);
        VXA_F_THREAD_Mutex_Destroy(mutex);
        VXA_F_THREAD_Event_Destroy(hasItems);
    }
    // Takes ownership of the record on success.
    bool Add(Record *r) {
        VXA_F_THREAD_Mutex_Lock(mutex);
        bool ok = false;
        // A full list refuses the record, and ownership stays with the caller. For example, with
        // capacity 2 and two records queued, a third Add returns false.
        if (count < capacity) {
            auto *n = new (std::nothrow) Node<Record>{r, nullptr};
            if (n) {
                if (last)
                    last->next = n;
                else
                    first = n;
                last = n;
                ++count;
                // Wakes any taker blocked in Take; the event stays set until a Take or Clear
                // empties the list.
                VXA_F_THREAD_Event_Set(hasItems);
                ok = true;
            }
        }
        VXA_F_THREAD_Mutex_Unlock(mutex);
        return ok;
    }
    Record *Take(int timeoutMs) {
        VXA_F_THREAD_Mutex_Lock(mutex);
        bool empty = first == nullptr;
        VXA_F_THREAD_Mutex_Unlock(mutex);
        // The wait happens outside the mutex so producers can still Add. A timeout of zero or less
        // is passed as 0, which only polls. A timeout or a record taken by another thread leaves r
        // null.
        if (empty) VXA_F_THREAD_Event_Wait(hasItems, timeoutMs > 0 ? timeoutMs : 0);
        VXA_F_THREAD_Mutex_Lock(mutex);
        Record *r = nullptr;
        if (first) {
            Node<Record> *n = first;
            first = n->next;
            if (!first) last = nullptr;
            --count;
            r = n->record;
            delete n;
        }
        // Once the list is empty the event is reset, so the next Take blocks instead of returning
        // at once.
        if (!first) {
            count = 0;
            VXA_F_THREAD_Event_Reset(hasItems);
        }
        VXA_F_THREAD_Mutex_Unlock(mutex);
        return r;
    }
    int Count() {
        VXA_F_THREAD_Mutex_Lock(mutex);
        int n = count;
        VXA_F_THREAD_Mutex_Unlock(mutex);
        return n;
    }
    // The chain is detached under the lock and freed after unlocking, so freeing many records does
    // not hold up Add or Take.
    void Clear(void (*freeRecord)(Record *)) {
        VXA_F_THREAD_Mutex_Lock(mutex);
        Node<Record> *n = first;
        first = last = nullptr;
        count = 0;
        VXA_F_THREAD_Event_Reset(hasItems);
        VXA_F_THREAD_Mutex_Unlock(mutex);
        while (n) {
            Node<Record> *next = n->next;
            freeRecord(n->record);
            delete n;
            n = next;
        }
    }
};

// A copy of the data with a zero after it, so a text stays terminated.
char *CopyData(const char *data, int len) {
    // Allocates len + 1 bytes. For len 0 the result is a one-byte buffer holding just the
    // terminating zero. Release it with std::free, as the Free functions do.
    auto *p = static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
    if (!p) return nullptr;
    if (len > 0) std::memcpy(p, data, static_cast<size_t>(len));
    p[len] = 0;
    return p;
}

}  // namespace

struct VXA_S_VPI_TOOLS_FRAME_LIST : BoundedList<VXA_S_VPI_FRAME> {};
struct VXA_S_VPI_TOOLS_ALARM_LIST : BoundedList<VXA_S_VPI_ALARM> {};

// A capacity of zero or less yields null. If mutex or event creation fails, the partly built list
// is torn down and null is returned.
VXA_H_FRAME_LIST VXA_F_VPI_TOOLS_MFL_CreateFrameList(int capacity) {
    if (capacity <= 0) return nullptr;
    auto *l = new (std::nothrow) VXA_S_VPI_TOOLS_FRAME_LIST;
    if (!l) return nullptr;
    if (!l->Init(capacity)) {
        l->Uninit(VXA_F_VPI_TOOLS_MFL_FreeFrame);
        delete l;
        return nullptr;
    }
    return l;
}

int VXA_F_VPI_TOOLS_MFL_AddFrameData(VXA_H_FRAME_LIST l, const VXA_S_VPI_FRAME_HEAD *head, const char *data,
                                     int len) {
    // A frame may carry no data: with len 0, data may be null and pData stays null. A negative
    // len, or a positive len with null data, is refused.
    if (!l || !head || len < 0 || (len > 0 && !data)) return 0;
    // Checked before copying so a full list costs no allocation; Add checks again under the lock.
    if (l->Count() >= l->capacity) return 0;
    auto *f = new (std::nothrow) VXA_S_VPI_FRAME;
    if (!f) return 0;
    f->head = *head;
    f->iDataLen = len;
    f->pData = nullptr;
    if (len > 0) {
        f->pData = CopyData(data, len);
        if (!f->pData) {
            delete f;
            return 0;
        }
    }
    // If Add refuses the record, ownership stays here, so the copy is freed before returning 0.
    if (!l->Add(f)) {
        VXA_F_VPI_TOOLS_MFL_FreeFrame(f);
        return 0;
    }
    return 1;
}

// Returns null on a null list or when nothing arrives within the timeout. The caller frees the
// result with VXA_F_VPI_TOOLS_MFL_FreeFrame.
VXA_S_VPI_FRAME *VXA_F_VPI_TOOLS_MFL_GetFrameData(VXA_H_FRAME_LIST l, int timeoutMs) {
    return l ? l->Take(timeoutMs) : nullptr;
}

int VXA_F_VPI_TOOLS_MFL_GetFrameNum(VXA_H_FRAME_LIST l) { return l ? l->Count() : 0; }

void VXA_F_VPI_TOOLS_MFL_ClearFrameList(VXA_H_FRAME_LIST l) {
    if (l) l->Clear(VXA_F_VPI_TOOLS_MFL_FreeFrame);
}

void VXA_F_VPI_TOOLS_MFL_DestroyFrameList(VXA_H_FRAME_LIST l) {
    if (!l) return;
    l->Uninit(VXA_F_VPI_TOOLS_MFL_FreeFrame);
    delete l;
}

void VXA_F_VPI_TOOLS_MFL_FreeFrame(VXA_S_VPI_FRAME *f) {
    if (!f) return;
    std::free(f->pData);
    delete f;
}

VXA_H_ALARM_LIST VXA_F_VPI_TOOLS_MAL_CreateAlarmList(int capacity) {
    if (capacity <= 0) return nullptr;
    auto *l = new (std::nothrow) VXA_S_VPI_TOOLS_ALARM_LIST;
    if (!l) return nullptr;
    if (!l->Init(capacity)) {
        l->Uninit(VXA_F_VPI_TOOLS_MAL_FreeAlarm);
        delete l;
        return nullptr;
    }
    return l;
}

int VXA_F_VPI_TOOLS_MAL_AddAlarmData(VXA_H_ALARM_LIST l, const VXA_S_VPI_ALARM_HEAD *head, const char *data,
                                     int len) {
    // Unlike frames, an alarm always needs text: null data or len of zero or less is refused.
    if (!l || !head || !data || len <= 0) return 0;
    if (l->Count() >= l->capacity) return 0;
    auto *a = new (std::nothrow) VXA_S_VPI_ALARM;
    if (!a) return 0;
    a->head = *head;
    a->iDataLen = len;
    a->pData = CopyData(data, len);
    if (!a->pData) {
        delete a;
        return 0;
    }
    if (!l->Add(a)) {
        VXA_F_VPI_TOOLS_MAL_FreeAlarm(a);
        return 0;
    }
    return 1;
}

// The caller frees the returned alarm with VXA_F_VPI_TOOLS_MAL_FreeAlarm.
VXA_S_VPI_ALARM *VXA_F_VPI_TOOLS_MAL_GetAlarmData(VXA_H_ALARM_LIST l, int timeoutMs) {
    return l ? l->Take(timeoutMs) : nullptr;
}

void VXA_F_VPI_TOOLS_MAL_ClearAlarmList(VXA_H_ALARM_LIST l) {
    if (l) l->Clear(VXA_F_VPI_TOOLS_MAL_FreeAlarm);
}

void VXA_F_VPI_TOOLS_MAL_DestroyAlarmList(VXA_H_ALARM_LIST l) {
    if (!l) return;
    l->Uninit(VXA_F_VPI_TOOLS_MAL_FreeAlarm);
    delete l;
}

void VXA_F_VPI_TOOLS_MAL_FreeAlarm(VXA_S_VPI_ALARM *a) {
    if (!a) return;
    std::free(a->pData);
    delete a;
}

// ---------------------------------------------------------------- factory

VXA_I_MPI_MON_Camera *VXA_F_MPI_MON_CreateCamera(VXA_H_MON_CLIENT client, const char *devId) {
    if (!client) {
        VXA_F_LOG_Error("VXA_F_MPI_MON_CreateCamera in_hMonClient error.");
        return nullptr;
    }
    int devType = 0, streamServer = 0, vendorId = 0;
    char conn[1024] = "";
    char ip[128] = "", ip2[128] = "";
    uint16_t port = 0, port2 = 0;
    // Fills type, stream-server flag, vendor id, connection text and two address/port pairs for
    // devId. If the query fails, no camera is made.
    if (!VXA_F_MPI_MON_CLT_QueryDevConnParam(client, devId, &devType, &streamServer, &vendorId, conn, ip, &port, ip2,
                                             &port2))
        return nullptr;
    if (devType != 1) {
        VXA_F_LOG_Error("VXA_F_MPI_MON_CreateCamera iDevType != 1.");
        return nullptr;
    }
    VXA_C_MPI_MON_CameraCommon *camera = nullptr;
    // The stream-server flag wins over the vendor id: with streamServer 1 an NSPB camera is built
    // from both address pairs whatever vendorId holds. Otherwise only vendor id 1005 is accepted.
    if (streamServer == 1) {
        camera = new (std::nothrow) VXA_C_VPI_NSPB_Camera(ip, port, ip2, port2);
    } else if (vendorId == 1005) {
        camera = new (std::nothrow) VXA_C_VPI_WQSP_Camera();
    } else {
        VXA_F_LOG_Error("VXA_F_MPI_MON_CreateCamera dwVendorId error.");
        return nullptr;
    }
    if (!camera) {
        VXA_F_LOG_Error("VXA_F_MPI_MON_CreateCamera new fail.");
        return nullptr;
    }
    camera->m_iStreamServer = streamServer;
    camera->m_iVendorId = vendorId;
    camera->m_hMonClient = client;
    camera->m_hVpComSrv = VXA_F_MPI_MON_CLT_GetServerConn(client);
    // Precision caps the copies to fit the fixed fields: at most 31 characters for the id and 1023
    // for the connection text, each leaving room for the zero.
    std::snprintf(camera->m_szDevId, sizeof camera->m_szDevId, "%.31s", devId ? devId : "");
    std::snprintf(camera->m_szConnParam, sizeof camera->m_szConnParam, "%.1023s", conn);
    VXA_F_LOG_Info("Create camera success!");
    return camera;
}

void VXA_F_MPI_MON_DeleteCamera(VXA_H_MON_CLIENT, VXA_I_MPI_MON_Camera *camera) {
    // A camera not derived from the common class is left alone.
    auto *common = dynamic_cast<VXA_C_MPI_MON_CameraCommon *>(camera);
    if (!common) return;
    // Only the two classes the factory makes; each disconnects as it goes.
    if (common->m_iStreamServer == 1 || common->m_iVendorId == 1005) delete common;
}
