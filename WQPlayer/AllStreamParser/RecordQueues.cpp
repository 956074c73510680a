/*
 * Implements the pooled record queues. CMirelStack is the sentinel-headed linked list under both
 * the filled list and the free pool of each CRecordQueue, and the public queue methods take m_lock
 * before touching either list. A producer takes a record from GetFreeNote, fills it
 * (SetFramePayload and SetVideoFileName replace a record's malloc'd payload) and appends it with
 * AddDataNote. The consumer either pops it with GetDataNote and hands it back with AddFreeNote, or
 * uses a Copy method, which copies and recycles in one locked step. Derived destructors release
 * payloads before the base destructor frees the records.
 */
#include "RecordQueues.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// ---------------------------------------------------------------- CMirelStack

CMirelStack::CMirelStack(bool owns, FreeFunc freeFunc)
    : m_head(new Node{nullptr, nullptr, nullptr}), m_count(0), m_owns(owns), m_free(freeFunc) {
    // While the list is empty m_tail is the sentinel, so push_back can always link after m_tail
    // without a null check.
    m_tail = m_head;
}

CMirelStack::~CMirelStack() {
    // Owned elements are disposed of while the nodes are still linked; the sentinel goes last.
    clear();
    delete m_head;
}

void CMirelStack::Dispose(void *element) {
    // Non-owning lists leave elements to their caller. Without a FreeFunc an owned element is
    // released with ::operator delete, so it must have come from ::operator new.
    if (!m_owns || !element) return;
    if (m_free)
        m_free(element);
    else
        ::operator delete(element);
}

void CMirelStack::push_back(void *element) {
    Node *node = new Node{element, nullptr, m_tail};
    m_tail->next = node;
    m_tail = node;
    ++m_count;
}

void *CMirelStack::front() const { return m_head->next ? m_head->next->element : nullptr; }

void *CMirelStack::pop_front() {
    Node *node = m_head->next;
    if (!node) return nullptr;
    m_head->next = node->next;
    // When the removed node was the last one the tail falls back to the sentinel; otherwise the
    // next push_back would link onto a deleted node.
    if (node->next)
        node->next->prev = m_head;
    else
        m_tail = m_head;
    void *element = node->element;
    delete node;
    --m_count;
    // On an owning list a null return does not mean empty. The queues below build their lists
    // non-owning, so pop_front hands back each record.
    if (m_owns) {
        Dispose(element);
        return nullptr;
    }
    return element;
}

void CMirelStack::clear() {
    Node *node = m_head->next;
    while (node) {
        Node *next = node->next;
        Dispose(node->element);
        delete node;
        node = next;
    }
    m_head->next = nullptr;
    m_tail = m_head;
    m_count = 0;
}

// ---------------------------------------------------------------- payload helpers

bool SetFramePayload(_FrameInfo *frame, const void *bytes, uint32_t length) {
    std::free(frame->pContent);
    frame->pContent = nullptr;
    frame->nLength = 0;
    // A zero length still allocates one byte, so success always leaves a non-null pContent: length
    // 0 gives a 1-byte block with nLength 0. On failure the frame is left empty rather than
    // holding its old payload.
    uint8_t *block = static_cast<uint8_t *>(std::malloc(length ? length : 1));
    if (!block) return false;
    if (length) std::memcpy(block, bytes, length);
    frame->pContent = block;
    frame->nLength = length;
    return true;
}

bool SetVideoFileName(_VideoFileInfo *file, const char *name, uint32_t length) {
    std::free(file->pFileName);
    file->pFileName = nullptr;
    file->nFileNameLength = 0;
    // The name need not be terminated: length 5 allocates 6 bytes and block[5] gets the NUL.
    char *block = static_cast<char *>(std::malloc(length + 1));
    if (!block) return false;
    std::memcpy(block, name, length);
    block[length] = '\0';
    file->pFileName = block;
    file->nFileNameLength = length;
    return true;
}

// ---------------------------------------------------------------- CRecordQueue

template <typename T>
CRecordQueue<T>::CRecordQueue(int preallocated, int minPoolForReuse, bool clearOnReuse)
    : m_data(false, nullptr), m_free(false, nullptr), m_minPoolForReuse(minPoolForReuse),
      m_clearOnReuse(clearOnReuse) {
    // calloc zeroes each record, so its payload pointers start null and the first free in
    // SetFramePayload is harmless. A failed calloc leaves the pool one record shorter.
    for (int i = 0; i < preallocated; ++i) {
        T *record = static_cast<T *>(std::calloc(1, sizeof(T)));
        if (record) m_free.push_back(record);
    }
}

// The records came from calloc, so they go back with std::free.
template <typename T>
CRecordQueue<T>::~CRecordQueue() {
    // Derived queues have already released payloads; free the records.
    while (void *p = m_free.pop_front()) std::free(p);
    while (void *p = m_data.pop_front()) std::free(p);
}

template <typename T>
T *CRecordQueue<T>::GetFreeNote() {
    std::lock_guard<std::mutex> lock(m_lock);
    // The pool is reused only while it holds at least m_minPoolForReuse records. With the frame
    // queue's 2, a pool of one frame is left alone and a fresh zeroed record is allocated, which
    // may be null.
    if (m_free.GetSize() >= m_minPoolForReuse) {
        T *record = static_cast<T *>(m_free.pop_front());
        // The payload is freed before the memset, which would otherwise lose the pointer. Queues
        // built with clearOnReuse false (alarms) hand the record back with its previous contents.
        if (m_clearOnReuse) {
            ReleasePayload(record);
            std::memset(static_cast<void *>(record), 0, sizeof(T));
        }
        return record;
    }
    return static_cast<T *>(std::calloc(1, sizeof(T)));
}

template <typename T>
void CRecordQueue<T>::AddDataNote(T *record) {
    if (!record) return;
    std::lock_guard<std::mutex> lock(m_lock);
    // BeforeAppend runs under the same lock, so to the consumer a backlog reset and the append are
    // one step.
    BeforeAppend(record);
    m_data.push_back(record);
}

template <typename T>
T *CRecordQueue<T>::GetDataNote() {
    std::lock_guard<std::mutex> lock(m_lock);
    // Null when nothing is queued. Otherwise the caller holds the record until AddFreeNote.
    return static_cast<T *>(m_data.pop_front());
}

template <typename T>
void CRecordQueue<T>::AddFreeNote(T *record) {
    if (!record) return;
    std::lock_guard<std::mutex> lock(m_lock);
    m_free.push_back(record);
}

template <typename T>
void CRecordQueue<T>::ResetLocked() {
    while (void *p = m_data.pop_front()) m_free.push_back(p);
}

template <typename T>
void CRecordQueue<T>::ResetList() {
    std::lock_guard<std::mutex> lock(m_lock);
    ResetLocked();
}

template <typename T>
int32_t CRecordQueue<T>::GetLeftSize() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_data.GetSize();
}

template <typename T>
int32_t CRecordQueue<T>::GetFreeSize() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_free.GetSize();
}

// The template's member definitions live only in this file, so only these five record types link.
template class CRecordQueue<_FrameInfo>;
template class CRecordQueue<_AlarmInfo>;
template class CRecordQueue<_VideoFileInfo>;
template class CRecordQueue<_NetworkSetting>;
template class CRecordQueue<_ChannelInfoSetting>;

// Frees the payloads of every record in both lists (pool first); the base
// destructor then frees the records.
template <typename T, typename Q>
static void ReleaseAllPayloads(CMirelStack &pool, CMirelStack &data, Q release) {
    // Popping n records and pushing each back visits every one once and leaves the order
    // unchanged.
    for (CMirelStack *list : {&pool, &data}) {
        int n = list->GetSize();
        for (int i = 0; i < n; ++i) {
            T *record = static_cast<T *>(list->pop_front());
            release(record);
            list->push_back(record);
        }
    }
}

// ---------------------------------------------------------------- CFrameList

// The frame pool never hands out its last record: the consumer may still be
// reading the one it gave back most recently.
CFrameList::CFrameList() : CRecordQueue<_FrameInfo>(25, 2, true) {}

CFrameList::~CFrameList() {
    std::lock_guard<std::mutex> lock(m_lock);
    // ReleasePayload is called here because the base destructor's virtual calls would no longer
    // reach this override.
    ReleaseAllPayloads<_FrameInfo>(m_free, m_data, [this](_FrameInfo *r) { ReleasePayload(r); });
}

void CFrameList::ReleasePayload(_FrameInfo *record) {
    std::free(record->pContent);
    record->pContent = nullptr;
    record->nLength = 0;
}

void CFrameList::AddDataNote(_FrameInfo *record) {
    if (!record) return;
    // Frames without payload skip the tap but are still queued.
    if (record->pContent && record->nLength > 0) {
        // The tap runs before m_lock is taken, so it sees the frame even if BeforeAppend then
        // drops the backlog.
        std::lock_guard<std::mutex> lock(m_tapLock);
        if (m_tap) m_tap->FrameQueued(*record);
    }
    CRecordQueue<_FrameInfo>::AddDataNote(record);
}

void CFrameList::SetTap(CFrameTap *tap) {
    std::lock_guard<std::mutex> lock(m_tapLock);
    m_tap = tap;
}

void CFrameList::SetKeepBacklog(bool keep) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_keepBacklog = keep;
}

void CFrameList::BeforeAppend(_FrameInfo *record) {
    // A long backlog is dropped at a key frame so decoding resumes cleanly
    // there; the tap has had every dropped frame already.
    if (record->nFrameType == 1 && m_data.GetSize() > 100 && !m_keepBacklog) {
        ResetLocked();
        std::printf("reset frame list\n");
        std::fflush(stdout);
    }
}

bool CFrameList::GetNextFrameCopy(FrameCopy &out) {
    return TakeOldest([&out](const _FrameInfo &r) {
        out.info = r;
        if (r.pContent && r.nLength)
            out.data.assign(r.pContent, r.pContent + r.nLength);
        else
            out.data.clear();
        // The copy points pContent at out.data's own buffer, so it stays valid after the record is
        // recycled, until out.data changes. A null source payload gives length 0 and a null
        // pointer.
        out.info.nLength = static_cast<uint32_t>(out.data.size());
        out.info.pContent = out.data.empty() ? nullptr : out.data.data();
    });
}

// ---------------------------------------------------------------- the others

CAlarmList::CAlarmList() : CRecordQueue<_AlarmInfo>(100, 1, false) {}
CAlarmList::~CAlarmList() = default;
bool CAlarmList::GetNextAlarmCopy(_AlarmInfo &out) {
    // Alarm records carry no payload of their own, so a plain copy is enough.
    return TakeOldest([&out](const _AlarmInfo &r) { out = r; });
}

CVideoFileList::CVideoFileList() : CRecordQueue<_VideoFileInfo>(100, 1, true) {}
CVideoFileList::~CVideoFileList() {
    std::lock_guard<std::mutex> lock(m_lock);
    // As in CFrameList, the payloads are released here while this override is still reachable.
    ReleaseAllPayloads<_VideoFileInfo>(m_free, m_data, [this](_VideoFileInfo *r) { ReleasePayload(r); });
}
void CVideoFileList::ReleasePayload(_VideoFileInfo *record) {
    std::free(record->pFileName);
    record->pFileName = nullptr;
    record->nFileNameLength = 0;
}
bool CVideoFileList::GetNextVideoFileCopy(VideoFileCopy &out) {
    return TakeOldest([&out](const _VideoFileInfo &r) {
        out.info = r;
        if (r.pFileName)
            out.name.assign(r.pFileName, r.nFileNameLength);
        else
            out.name.clear();
        // &out.name[0] is NUL-terminated, since std::string keeps a NUL after its contents.
        out.info.pFileName = r.pFileName ? &out.name[0] : nullptr;
    });
}

// Settings records are zeroed on reuse: a producer that fills only some
// fields must not hand out an earlier read's bytes (a DDNS password among them).
CNetworkList::CNetworkList() : CRecordQueue<_NetworkSetting>(32, 1, true) {}
CNetworkList::~CNetworkList() = default;
bool CNetworkList::GetNextNetworkCopy(_NetworkSetting &out) {
    return TakeOldest([&out](const _NetworkSetting &r) { out = r; });
}

// Reuse here only zeroes the record, since this type keeps the base's empty ReleasePayload.
CDeviceInfoList::CDeviceInfoList() : CRecordQueue<_ChannelInfoSetting>(32, 1, true) {}
CDeviceInfoList::~CDeviceInfoList() = default;
bool CDeviceInfoList::GetNextChannelInfoCopy(_ChannelInfoSetting &out) {
    return TakeOldest([&out](const _ChannelInfoSetting &r) { out = r; });
}
