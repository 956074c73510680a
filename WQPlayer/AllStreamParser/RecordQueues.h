#pragma once
// Record queues: a parser (producer) takes a record from the free pool, fills
// it and appends it to the filled queue; one player thread (consumer) takes the
// oldest filled record and gives it back to the pool. Records are recycled, so
// a steady stream allocates only payloads.
#include <cstdint>
#include <mutex>

#include "DeviceSettings.h"
#include "MediaRecords.h"

// Doubly linked FIFO list of untyped pointers with a sentinel node. Not
// thread-safe: its owner serialises access.
class CMirelStack {
public:
    typedef void (*FreeFunc)(void *);
    explicit CMirelStack(bool owns = false, FreeFunc freeFunc = nullptr);
    ~CMirelStack();
    CMirelStack(const CMirelStack &) = delete;
    CMirelStack &operator=(const CMirelStack &) = delete;

    void push_back(void *element);
    void *front() const;
    // Unlinks the head. A non-owning list returns its element; an owning list
    // disposes of it and returns null. Null on an empty list.
    void *pop_front();
    int32_t GetSize() const { return m_count; }
    bool empty() const { return m_count == 0; }
    void clear();

private:
    struct Node {
        void *element;
        Node *next;
        Node *prev;
    };
    void Dispose(void *element);

    Node *m_head;   // sentinel
    Node *m_tail;   // the sentinel while empty
    int32_t m_count;
    bool m_owns;
    FreeFunc m_free;
};

// Common body of the five queues. Policy hooks: how a pooled record is made
// ready for reuse and how its payload is released.
template <typename T>
class CRecordQueue {
public:
    virtual ~CRecordQueue();
    CRecordQueue(const CRecordQueue &) = delete;
    CRecordQueue &operator=(const CRecordQueue &) = delete;

    T *GetFreeNote();
    void AddDataNote(T *record);
    T *GetDataNote();
    void AddFreeNote(T *record);
    void ResetList();
    int32_t GetLeftSize();
    int32_t GetFreeSize();

    // Consumer side done safely: takes the oldest filled record, copies it
    // with copyOut while the lock is held, and returns it to the pool.
    template <typename Fn>
    bool TakeOldest(Fn copyOut) {
        std::lock_guard<std::mutex> lock(m_lock);
        T *record = static_cast<T *>(m_data.pop_front());
        if (!record) return false;
        copyOut(*record);
        m_free.push_back(record);
        return true;
    }

protected:
    CRecordQueue(int preallocated, int minPoolForReuse, bool clearOnReuse);
    virtual void ReleasePayload(T * /*record*/) {}
    // Called under the lock before a filled record is appended.
    virtual void BeforeAppend(T * /*record*/) {}
    void ResetLocked();

    std::mutex m_lock;
    CMirelStack m_data;
    CMirelStack m_free;

private:
    int m_minPoolForReuse;  // the pool must hold at least this many to reuse
    bool m_clearOnReuse;    // release payload and zero a reused record
};

// Sees every frame a producer appends to a frame queue, in order, on the
// producer's thread, before the queue may drop it: what must keep every
// frame (a recording) takes it here, whatever the queue's consumer does.
class CFrameTap {
public:
    virtual ~CFrameTap() = default;
    // The frame and its payload are the producer's: valid during the call only.
    virtual void FrameQueued(const _FrameInfo &frame) = 0;
};

class CFrameList : public CRecordQueue<_FrameInfo> {
public:
    CFrameList();
    ~CFrameList() override;
    // Hands a non-empty frame to the tap, then appends it as the base does
    // (with the reset rule unless the backlog is kept).
    void AddDataNote(_FrameInfo *record);
    // Copies the oldest frame and its payload into out; false when none.
    bool GetNextFrameCopy(FrameCopy &out);
    // Null removes the tap; once this returns, no call of the old tap runs.
    void SetTap(CFrameTap *tap);
    // A consumer that must have every frame (a download into a file) keeps
    // the backlog: the reset rule is off while set.
    void SetKeepBacklog(bool keep);

protected:
    void ReleasePayload(_FrameInfo *record) override;
    void BeforeAppend(_FrameInfo *record) override;

private:
    // Held around each call of the tap, apart from the queue's own lock: the
    // consumer is never held up by the tap's work.
    std::mutex m_tapLock;
    CFrameTap *m_tap = nullptr;
    bool m_keepBacklog = false;   // under m_lock
};

class CAlarmList : public CRecordQueue<_AlarmInfo> {
public:
    CAlarmList();
    ~CAlarmList() override;
    bool GetNextAlarmCopy(_AlarmInfo &out);
};

class CVideoFileList : public CRecordQueue<_VideoFileInfo> {
public:
    CVideoFileList();
    ~CVideoFileList() override;
    bool GetNextVideoFileCopy(VideoFileCopy &out);

protected:
    void ReleasePayload(_VideoFileInfo *record) override;
};

class CNetworkList : public CRecordQueue<_NetworkSetting> {
public:
    CNetworkList();
    ~CNetworkList() override;
    bool GetNextNetworkCopy(_NetworkSetting &out);
};

class CDeviceInfoList : public CRecordQueue<_ChannelInfoSetting> {
public:
    CDeviceInfoList();
    ~CDeviceInfoList() override;
    bool GetNextChannelInfoCopy(_ChannelInfoSetting &out);
};
