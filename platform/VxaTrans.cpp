/*
 * A TCP client for a framed request/reply protocol, with one worker thread per client. StartClient
 * connects before starting the thread; StartClientEx leaves the first connect to the thread and
 * reports state changes through a callback. The thread sends heartbeats, closes a silent
 * connection, runs timers, reconnects when allowed, and polls the socket to read packets and drain
 * the send backlog. Callers' sends write what the socket takes and leave the rest in a backlog
 * that only the thread drains; sendDrained tells them when it is empty. CallRemoteProcess reserves
 * a slot and waits on its event until the thread matches a reply by transaction id and sequence.
 * stateLock guards the socket, backlog, slots and timers.
 */
#include "VxaTrans.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>

#include "../WQPlayer/AllStreamParser/Secrets.h"
#include "VxaLog.h"
#include "VxaSocket.h"
#include "VxaThread.h"
#include "VxaTools.h"

namespace {

// Largest single write. SendData and Flush both split their bytes into writes of this size.
const int kChunk = 1460;
// Bytes read from the socket on each readable poll.
const int kRecvChunk = 4096;

// Process-wide defaults. InitData copies them into each new client, so later changes only reach
// clients created afterwards.
std::atomic<int> g_heartbeatMs{30000};
// With the 30000 ms default heartbeat, 0 gives a client 90000 ms of allowed silence.
std::atomic<int> g_silenceMs{0};
std::atomic<int> g_reconnectMs{3000};
std::atomic<int> g_reconnectTimeoutMs{6000};
std::atomic<int> g_stopWaitMs{5000};
// Optional clock hook; while null, NowMs uses the thread library's clock.
std::atomic<int64_t (*)()> g_clock{nullptr};

int64_t NowMs() {
    auto clock = g_clock.load();
    return clock ? clock() : VXA_F_THREAD_NowMs();
}

// One outstanding CallRemoteProcess. The reply is matched on transId and seq, its result and
// payload are copied here, and event wakes the waiting caller.
struct Slot {
    int used = 0;
    VXA_H_EVENT event = nullptr;
    uint32_t transId = 0;
    uint32_t seq = 0;
    int result = 0;
    char *buf = nullptr;
    int cap = 0;
    int len = 0;
};

// A periodic callback. Both intervalSec and lastRunSec are counted in whole seconds of NowMs.
struct Timer {
    int used = 0;
    int key = 0;
    void *user = nullptr;
    VXA_F_SMP_COM_TRANS_TIMER callback = nullptr;
    int intervalSec = 0;
    int64_t lastRunSec = 0;
};

}  // namespace

// Per-client state shared by the caller's threads and the client's own thread; the field comments
// name which lock covers what.
struct VXA_S_SMP_COM_TRANS_CLIENT {
    // Cleared by StopClient; the thread loop, the connect wait and packet framing all stop when it
    // is 0.
    std::atomic<int> run{0};
    VXA_H_THREAD thread = nullptr;
    char ip[40] = "";
    uint16_t port = 0;
    VXA_F_SMP_COM_TRANS_NOTIFY notify = nullptr;
    void *notifyUser = nullptr;
    // Set only by StartClientEx: the thread then reports the result of its first connect attempt.
    int stateReport = 0;
    std::atomic<VXA_F_SMP_COM_TRANS_STATE> stateCallback{nullptr};
    std::atomic<void *> stateUser{nullptr};
    std::atomic<int> autoReconnect{0};
    int heartbeatMs = 30000;
    int silenceMs = 90000;
    int reconnectMs = 3000;
    int reconnectTimeoutMs = 6000;
    int stopWaitMs = 5000;
    int socket = -1;  // under stateLock; -1: no connection
    char localIp[40] = "";
    uint16_t localPort = 0;
    VXA_H_MUTEX stateLock = nullptr;
    VXA_H_EVENT sendDrained = nullptr;
    VXA_H_MUTEX senderLock = nullptr;
    // Supplies the low 24 bits of each transaction id; read and incremented under stateLock.
    uint32_t transCounter = 0;
    // Next sequence number, also used to seed the transaction-id generator.
    uint32_t seqCounter = 0;
    Slot slots[VXA_TRANS_SLOTS];
    Timer timers[VXA_TRANS_TIMERS];
    // Time of the last heartbeat check; the first heartbeat goes out one full interval after the
    // thread starts.
    int64_t lastHeartbeat = 0;
    int64_t lastRecv = 0;  // 0 until the first packet
    // 0 means no attempt yet, so the first Reconnect is not throttled.
    int64_t lastReconnect = 0;
    // Second of the last timer pass, so timers are scanned at most once per second.
    int64_t lastTimerSec = 0;
    // Receive buffer: touched by the client's thread only.
    char *recvBuf = nullptr;
    int recvCap = 0;
    int recvLen = 0;
    // Send backlog: under stateLock.
    char *backlog = nullptr;
    int backlogCap = 0;
    int backlogLen = 0;
    // Ending: a thread that outlives StopClient frees the client.
    VXA_H_MUTEX endLock = nullptr;
    // Set by the thread as it exits, under endLock.
    bool ended = false;
    // Set by StopClient when the thread did not stop in time; the thread then frees the client
    // itself.
    bool abandoned = false;
    // Count of loop passes, read through the test hook.
    std::atomic<int64_t> turns{0};
};

namespace {

typedef VXA_S_SMP_COM_TRANS_CLIENT Client;

// Releases everything the client owns, including one socket-library reference for the one InitData
// took. The client must not be used afterwards.
void FreeClient(Client *c) {
    if (c->socket >= 0) VXA_F_SYS_SOCKET_Close(c->socket);
    for (auto &s : c->slots) {
        VXA_F_THREAD_Event_Destroy(s.event);
        std::free(s.buf);
    }
    std::free(c->recvBuf);
    std::free(c->backlog);
    VXA_F_THREAD_Mutex_Destroy(c->stateLock);
    VXA_F_THREAD_Mutex_Destroy(c->senderLock);
    VXA_F_THREAD_Mutex_Destroy(c->endLock);
    VXA_F_THREAD_Event_Destroy(c->sendDrained);
    VXA_F_SYS_SOCKET_UninitSocketLib();
    delete c;
}

// Under stateLock.
void CloseLocked(Client *c) {
    if (c->socket >= 0) VXA_F_SYS_SOCKET_Close(c->socket);
    c->socket = -1;
    c->backlogLen = 0;
    // Nobody can wait for bytes that will never go out.
    VXA_F_THREAD_Event_Set(c->sendDrained);
}

void CloseConnection(Client *c) {
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    CloseLocked(c);
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
}

// Copies the current default timings and creates the locks and the drained event. It returns false
// if any handle failed, and the caller then frees the client.
bool InitData(Client *c) {
    c->heartbeatMs = g_heartbeatMs.load();
    int silence = g_silenceMs.load();
    c->silenceMs = silence > 0 ? silence : 3 * c->heartbeatMs;
    c->reconnectMs = g_reconnectMs.load();
    c->reconnectTimeoutMs = g_reconnectTimeoutMs.load();
    c->stopWaitMs = g_stopWaitMs.load();
    VXA_F_SYS_SOCKET_InitSocketLib();
    c->stateLock = VXA_F_THREAD_Mutex_Create();
    c->sendDrained = VXA_F_THREAD_Event_Create(1, 1);
    c->senderLock = VXA_F_THREAD_Mutex_Create();
    c->endLock = VXA_F_THREAD_Mutex_Create();
    return c->stateLock && c->sendDrained && c->senderLock && c->endLock;
}

// Connects to the stored address. Direct mode waits the whole time-out at
// once; thread-driven mode waits in 200 ms steps while the run flag is set.
// Only a socket that became writable with no pending error is a connection.
bool ConnectServer(Client *c, bool threadDriven, int timeoutMs) {
    // An existing connection counts as success; no new socket is made.
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    bool have = c->socket >= 0;
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    if (have) return true;

    int s = VXA_F_SYS_SOCKET_Create(0);
    if (s < 0) {
        VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_ConnectServer VXA_F_SYS_SOCKET_Create fail.");
        return false;
    }
    // Non-blocking, so neither connecting nor sending stalls the thread.
    if (!VXA_F_SYS_SOCKET_SetBlockMode(s, 0)) {
        VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_ConnectServer VXA_F_SYS_SOCKET_SetBlockMode fail.");
        VXA_F_SYS_SOCKET_Close(s);
        return false;
    }
    // Packets go out in 1460-byte writes: with Nagle's algorithm the second
    // write of a request waits for the acknowledgement of the first.
    VXA_F_SYS_SOCKET_SetNoDelay(s);
    bool ok;
    if (!threadDriven) {
        // A time-out of 0 or less becomes 1 ms.
        ok = VXA_F_SYS_SOCKET_Connect(s, c->ip, c->port, timeoutMs > 0 ? timeoutMs : 1) == 1;
    } else {
        // WaitConnect result 0 means writable and 2 means failed; any other result keeps waiting.
        // With 6100 ms that is 30 waits of 200 ms and one of 100 ms. It stops early once
        // StopClient clears the run flag.
        ok = VXA_F_SYS_SOCKET_BlockConnect(s, c->ip, c->port) == 1;
        bool writable = false;
        int left = timeoutMs;
        while (ok && c->run.load() && left > 0) {
            int rc = VXA_F_SYS_SOCKET_WaitConnect(s, left < 200 ? left : 200);
            if (rc == 0) {
                writable = true;
                break;
            }
            if (rc == 2) break;
            left -= 200;
        }
        ok = ok && writable;
        if (ok) {
            int err = 0;
            socklen_t len = sizeof err;
            // Writable alone can also mean a failed connect; SO_ERROR tells the two apart.
            ok = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    char localIp[40] = "";
    uint16_t localPort = 0;
    // The local address is fetched before the socket is published, so a failure here leaves no
    // half-made connection.
    if (ok && !VXA_F_SYS_SOCKET_GetSocketLocalAddr(s, localIp, &localPort)) {
        VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_ConnectServer VXA_F_SYS_SOCKET_GetSocketLocalAddr fail.");
        ok = false;
    }
    if (!ok) {
        VXA_F_SYS_SOCKET_Close(s);
        return false;
    }
    // Only now do other threads see the connection, starting with an empty backlog.
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    c->socket = s;
    std::memcpy(c->localIp, localIp, sizeof localIp);
    c->localPort = localPort;
    c->backlogLen = 0;
    VXA_F_THREAD_Event_Set(c->sendDrained);
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    return true;
}

// Writes under stateLock: straight to the socket while nothing waits in the
// backlog, else behind the backlog. Returns 0 without a connection or when
// the connection broke; *allWritten 0 when bytes wait in the backlog.
int SendData(Client *c, const char *data, int len, int *allWritten) {
    *allWritten = 1;
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    if (c->socket < 0) {
        VXA_F_THREAD_Mutex_Unlock(c->stateLock);
        return 0;
    }
    bool close = false;
    int ok = 1;
    // Empty backlog: write straight away in chunks, moving on by the bytes the socket actually
    // took. A failed send with code -1 keeps the connection, and the unsent rest goes to the
    // backlog. Any other code closes it.
    if (c->backlogLen == 0) {
        int done = 0;
        while (done < len) {
            int chunk = len - done < kChunk ? len - done : kChunk;
            int code = 0, sent = 0;
            char err[128];
            if (!VXA_F_SYS_SOCKET_Send(c->socket, data + done, chunk, &code, err, sizeof err, &sent)) {
                if (code != -1) close = true;
                break;
            }
            done += sent;
        }
        if (!close && done < len &&
            !VXA_F_MEM_MG_AddDataToBuf(&c->backlog, &c->backlogCap, &c->backlogLen, data + done, len - done))
            close = true;
    } else if (c->backlogLen < VXA_TRANS_MAX_BACKLOG) {
        if (!VXA_F_MEM_MG_AddDataToBuf(&c->backlog, &c->backlogCap, &c->backlogLen, data, len)) close = true;
    } else {
        close = true;
    }
    if (close) {
        CloseLocked(c);
        ok = 0;
    } else if (c->backlogLen > 0) {
        // Flush sets the event again once the backlog is empty.
        VXA_F_THREAD_Event_Reset(c->sendDrained);
        *allWritten = 0;
    }
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    return ok;
}

// Callers' sends: one whole send at a time, waiting for the backlog to drain.
int OutsideSendData(Client *c, const char *data, int len, int timeoutMs) {
    // senderLock holds one caller through its send and its drain wait, so the next caller does not
    // start until the previous one's bytes have gone out or the wait failed.
    VXA_F_THREAD_Mutex_Lock(c->senderLock);
    int all = 1;
    int ok = SendData(c, data, len, &all);
    if (ok && !all) {
        // Closing the connection also sets the event: drained only counts
        // while the connection still stands.
        ok = VXA_F_THREAD_Event_Wait(c->sendDrained, timeoutMs);
        VXA_F_THREAD_Mutex_Lock(c->stateLock);
        if (c->socket < 0) ok = 0;
        VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    }
    VXA_F_THREAD_Mutex_Unlock(c->senderLock);
    return ok;
}

// Writes the 40-byte packet head. The first 16 bytes form the framing head: a marker word, the
// whole packet length, the value 1 and four zero bytes. After them come version, reply flag,
// function id, transaction id, sequence, result and payload length.
void PutHeads(unsigned char *p, uint32_t packetLen, uint16_t resp, uint32_t funcId, uint32_t transId, uint32_t seq,
              int32_t result, int32_t dataLen) {
    VxaPutU32(p, 0xFFFFFFFFu);
    VxaPutU32(p + 4, packetLen);
    VxaPutU32(p + 8, 1);
    std::memset(p + 12, 0, 4);
    VxaPutU16(p + 16, VXA_TRANS_VERSION);
    VxaPutU16(p + 18, resp);
    VxaPutU32(p + 20, funcId);
    VxaPutU32(p + 24, transId);
    VxaPutU32(p + 28, seq);
    VxaPutU32(p + 32, static_cast<uint32_t>(result));
    VxaPutU32(p + 36, static_cast<uint32_t>(dataLen));
}

// A null data pointer sends an empty payload. For 100 payload bytes the packet is 140 bytes, with
// 140 in the length field and 100 in the payload length.
int SendRequest(Client *c, uint32_t funcId, uint32_t transId, uint32_t seq, const char *data, int len,
                int timeoutMs) {
    if (!data) len = 0;
    if (len < 0 || len > VXA_TRANS_MAX_PACKET - VXA_PACKET_HEAD_LEN) return 0;
    char *packet = static_cast<char *>(std::malloc(static_cast<size_t>(len) + VXA_PACKET_HEAD_LEN));
    if (!packet) return 0;
    PutHeads(reinterpret_cast<unsigned char *>(packet), static_cast<uint32_t>(len + VXA_PACKET_HEAD_LEN), 0, funcId,
             transId, seq, 0, len);
    if (len > 0) std::memcpy(packet + VXA_PACKET_HEAD_LEN, data, static_cast<size_t>(len));
    // The same time-out bounds the wait for the backlog to drain.
    int ok = OutsideSendData(c, packet, len + VXA_PACKET_HEAD_LEN, timeoutMs);
    // A request may carry a password (login, registration, password change).
    WipeSecret(packet, static_cast<size_t>(len) + VXA_PACKET_HEAD_LEN);
    std::free(packet);
    return ok;
}

// The thread's own sends never take the sender lock: a caller waiting for
// the backlog holds it, and only this thread drains the backlog.
void SendHeartbeat(Client *c) {
    unsigned char packet[VXA_PACKET_HEAD_LEN];
    PutHeads(packet, VXA_PACKET_HEAD_LEN, 0, VXA_FUNC_HEARTBEAT, 0, 0, 0, 0);
    int all;
    if (!SendData(c, reinterpret_cast<char *>(packet), VXA_PACKET_HEAD_LEN, &all))
        VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_SendBeartMessage VXA_F_NET_COM_SV_SendData fail.");
}

// Called under stateLock. The low 8 bits of the draw become the top byte, and the counter fills
// the low 24 bits. The top bit then marks whether a caller waits. Counter 5 and low byte 0x12 give
// 0x12000005; waited gives 0x92000005.
uint32_t NewTransId(Client *c, bool waited) {
    // One draw from a generator seeded as the ids always were: seconds plus
    // the low bits of the sequence counter. Unsigned, so the shift is defined.
    std::minstd_rand gen(static_cast<uint32_t>(time(nullptr)) + (c->seqCounter & 0xFFFF));
    uint32_t r = static_cast<uint32_t>(gen());
    uint32_t id = (r << 24) | (c->transCounter & 0xFFFFFF);
    id = waited ? (id | 0x80000000u) : (id & 0x7FFFFFFFu);
    ++c->transCounter;
    return id;
}

// Reply matching, under stateLock. The payload is what the packet really
// holds: min(iDataLen, packet length - 40).
void DoRecvTrans(Client *c, const unsigned char *packet, int len) {
    uint32_t transId = VxaGetU32(packet + 24);
    uint32_t seq = VxaGetU32(packet + 28);
    int32_t result = VxaGetI32(packet + 32);
    int32_t dataLen = VxaGetI32(packet + 36);
    int avail = len - VXA_PACKET_HEAD_LEN;
    // dataLen 500 in a 300-byte packet gives avail 260, so 260 bytes are copied. A negative
    // dataLen gives 0.
    int payload = dataLen < 0 ? 0 : (dataLen < avail ? dataLen : avail);
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    Slot *found = nullptr;
    for (auto &s : c->slots)
        if (s.used && s.transId == transId && s.seq == seq) {
            found = &s;
            break;
        }
    if (found) {
        // If the copy fails the slot keeps its length of 0 from reservation, and the caller still
        // wakes with the result. A duplicate reply overwrites the first.
        if (!VXA_F_MEM_MG_SetDataToBuf(&found->buf, &found->cap, &found->len,
                                       reinterpret_cast<const char *>(packet) + VXA_PACKET_HEAD_LEN, payload))
            VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_DoRecvTrans VXA_F_MEM_MG_SetDataToBuf fail.");
        found->result = result;
        VXA_F_THREAD_Event_Set(found->event);
    }
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    if (!found) VXA_F_LOG_Info("VXA_F_SMP_COM_TRANS_PR_DoRecvTrans no find.");
}

// Handles one framed packet on the client thread. Any framed packet, even one too short to use,
// refreshes the silence timer.
void DoSinglePacket(Client *c, unsigned char *packet, int len) {
    c->lastRecv = NowMs();
    // Framing accepts 16 bytes and up, but the fields read below need the full 40-byte head.
    if (len < VXA_PACKET_HEAD_LEN) {
        VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_DoSinglePacket dwPacketLen %d too short, dropped.", len);
        return;
    }
    uint16_t resp = VxaGetU16(packet + 18);
    uint32_t funcId = VxaGetU32(packet + 20);
    uint32_t transId = VxaGetU32(packet + 24);
    if (funcId == VXA_FUNC_HEARTBEAT) {
        // A heartbeat request is sent back in place with the reply flag set, through SendData so
        // the thread never waits for senderLock. Heartbeat replies only refresh lastRecv.
        if (resp == 0) {
            VxaPutU16(packet + 18, 1);
            int all;
            SendData(c, reinterpret_cast<char *>(packet), len, &all);
        }
        return;
    }
    // Only replies whose transaction id has the top bit go to slots. Replies to SendRequData
    // requests fall through to notify.
    if (resp == 1 && (transId & 0x80000000u)) {
        DoRecvTrans(c, packet, len);
        return;
    }
    // notify gets everything after the 16-byte framing head: the remaining 24 head bytes and the
    // payload. It runs on the client thread with no lock held.
    if (c->notify) c->notify(c->notifyUser, packet + VXA_NET_HEAD_LEN, len - VXA_NET_HEAD_LEN);
}

// Framing of the receive buffer. A packet length below 16 or above the
// buffer limit cannot be framed: the connection is closed.
void DoTcpHisRecvData(Client *c) {
    int pos = 0;
    const char *error = nullptr;
    // Dispatch stops once the run flag clears, so no callbacks run after StopClient begins.
    while (c->run.load() && c->recvLen - pos >= VXA_NET_HEAD_LEN) {
        unsigned char *p = reinterpret_cast<unsigned char *>(c->recvBuf + pos);
        if (VxaGetU32(p) != 0xFFFFFFFFu) {
            error = "VXA_F_SMP_COM_TRANS_PR_DoTcpHisRecvData dwNetHeadFlag error.";
            break;
        }
        uint32_t packetLen = VxaGetU32(p + 4);
        if (packetLen < VXA_NET_HEAD_LEN || packetLen > static_cast<uint32_t>(VXA_TRANS_MAX_PACKET)) {
            error = "VXA_F_SMP_COM_TRANS_PR_DoTcpHisRecvData dwPacketLen error.";
            break;
        }
        if (static_cast<uint32_t>(c->recvLen - pos) < packetLen) {
            // Room for the whole packet at once, so a large one is not
            // copied again with every chunk that arrives.
            if (pos == 0)
                VXA_F_MEM_MG_ReserveBufSize(&c->recvBuf, &c->recvCap, &c->recvLen, static_cast<int>(packetLen));
            break;
        }
        DoSinglePacket(c, p, static_cast<int>(packetLen));
        pos += static_cast<int>(packetLen);
    }
    // Unframed bytes filling a maximum packet cannot become a valid packet.
    if (!error && c->recvLen - pos >= VXA_TRANS_MAX_PACKET)
        error = "VXA_F_SMP_COM_TRANS_PR_DoTcpHisRecvData iHisRecvDataLen error.";
    if (error) {
        // Cleared before closing so stale bytes are never framed against the next connection.
        c->recvLen = 0;
        CloseConnection(c);
        VXA_F_LOG_Error("%s", error);
        return;
    }
    if (pos > 0) {
        std::memmove(c->recvBuf, c->recvBuf + pos, static_cast<size_t>(c->recvLen - pos));
        c->recvLen -= pos;
    }
}

// Drains the backlog for the thread when poll reports the socket writable. Send codes are treated
// as in SendData.
void Flush(Client *c) {
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    bool close = false;
    // The rest is moved to the front once, after the socket took what it
    // could, not after every chunk.
    int done = 0;
    while (c->socket >= 0 && done < c->backlogLen) {
        int left = c->backlogLen - done;
        int chunk = left < kChunk ? left : kChunk;
        int code = 0, sent = 0;
        char err[128];
        if (!VXA_F_SYS_SOCKET_Send(c->socket, c->backlog + done, chunk, &code, err, sizeof err, &sent)) {
            if (code != -1) close = true;
            break;
        }
        done += sent;
    }
    if (done > 0 && c->backlogLen > 0) {
        std::memmove(c->backlog, c->backlog + done, static_cast<size_t>(c->backlogLen - done));
        c->backlogLen -= done;
    }
    if (close) CloseLocked(c);
    // Wakes OutsideSendData once everything went out; CloseLocked sets the event on a close as
    // well.
    if (c->backlogLen == 0) VXA_F_THREAD_Event_Set(c->sendDrained);
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
}

// Waits up to timeoutMs for socket activity. Socket and backlog state are read under the lock, but
// poll runs without it, so callers can send meanwhile. POLLOUT is asked for only while bytes wait,
// so an idle writable socket does not wake the loop.
void DoEvent(Client *c, int timeoutMs) {
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    int s = c->socket;
    bool pending = c->backlogLen > 0;
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    // With no connection the call still takes about timeoutMs, keeping the loop's pace.
    if (s < 0) {
        VXA_F_SYS_SOCKET_Sleep(timeoutMs);
        return;
    }
    pollfd p{s, static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc < 0) {
        // An interrupted poll is not an error; any other failure drops the connection.
        if (errno != EINTR) CloseConnection(c);
        return;
    }
    if (rc == 0) return;
    if (p.revents & POLLOUT) Flush(c);
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[kRecvChunk];
        int n = sizeof chunk;
        int code = 0;
        char err[128];
        VXA_F_THREAD_Mutex_Lock(c->stateLock);
        // The socket may have been closed or replaced since poll. Reading only when it is
        // unchanged avoids reading a different connection. A failed receive with code 1 keeps the
        // connection.
        bool same = c->socket == s;
        int got = same ? VXA_F_SYS_SOCKET_Recv(s, chunk, &n, &code, err, sizeof err) : 0;
        if (same && !got && code != 1) CloseLocked(c);
        VXA_F_THREAD_Mutex_Unlock(c->stateLock);
        if (!got) return;
        // The receive buffer is touched by this thread only, so it is filled outside the lock.
        if (!VXA_F_MEM_MG_AddDataToBuf(&c->recvBuf, &c->recvCap, &c->recvLen, chunk, n)) {
            VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_DoEvent VXA_F_MEM_MG_AddDataToBuf fail.");
            c->recvLen = 0;
            CloseConnection(c);
            return;
        }
        DoTcpHisRecvData(c);
    }
}

// Opens a new connection at most once per reconnectMs. With 3000 ms and a last attempt at 10000,
// calls at 12000 and 13000 return false, and 13001 tries again.
bool Reconnect(Client *c) {
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    bool have = c->socket >= 0;
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    if (have) return true;
    int64_t now = NowMs();
    if (c->lastReconnect != 0 && now - c->lastReconnect <= c->reconnectMs) return false;
    c->lastReconnect = now;
    // A new connection starts with empty framing, and the silence check waits for its first
    // packet.
    c->recvLen = 0;
    c->lastRecv = 0;
    return ConnectServer(c, true, c->reconnectTimeoutMs);
}

// Runs on the client thread.
void ReportState(Client *c, int state) {
    VXA_F_SMP_COM_TRANS_STATE cb = c->stateCallback.load();
    if (cb) cb(c->stateUser.load(), state);
}

bool Connected(Client *c) {
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    bool have = c->socket >= 0;
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    return have;
}

// A timer is due when whole seconds since its last run reach its interval. Interval 5, added at
// second 100, runs at 105, 110 and so on; interval 0 runs every second.
void RunTimers(Client *c, int64_t nowMs) {
    int64_t nowSec = nowMs / 1000;
    if (nowSec == c->lastTimerSec) return;
    c->lastTimerSec = nowSec;
    struct Due {
        VXA_F_SMP_COM_TRANS_TIMER cb;
        int key;
        void *user;
    };
    Due due[VXA_TRANS_TIMERS];
    int n = 0;
    // Collected under the lock, called outside it: a callback may add or
    // delete timers.
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    for (auto &t : c->timers) {
        if (!t.used || nowSec - t.lastRunSec < t.intervalSec) continue;
        t.lastRunSec = nowSec;
        due[n++] = {t.callback, t.key, t.user};
    }
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    for (int i = 0; i < n; ++i)
        if (due[i].cb) due[i].cb(due[i].key, due[i].user);
}

// The client thread. With stateReport it first tries one connect through Reconnect, whatever
// autoReconnect says, and reports 1 or 0.
void ThreadBody(void *user) {
    auto *c = static_cast<Client *>(user);
    if (c->stateReport) ReportState(c, Reconnect(c) ? 1 : 0);
    bool had = Connected(c);
    bool first = true;
    while (c->run.load()) {
        int64_t now = NowMs();
        // The first pass only starts the heartbeat interval.
        if (first) {
            c->lastHeartbeat = now;
            first = false;
        } else {
            if (now - c->lastHeartbeat >= c->heartbeatMs) {
                c->lastHeartbeat = now;
                if (Connected(c)) SendHeartbeat(c);
            }
            // Applies only after a packet has arrived on this connection (lastRecv not 0).
            if (c->lastRecv != 0 && now - c->lastRecv >= c->silenceMs && Connected(c)) {
                VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_ThreadBody no data, connection closed.");
                c->lastRecv = 0;
                CloseConnection(c);
            }
        }
        RunTimers(c, now);
        // A drop is reported once. Without autoReconnect the thread idles in 100 ms sleeps until
        // stopped.
        if (!Connected(c)) {
            c->recvLen = 0;
            if (had) {
                had = false;
                ReportState(c, 0);
            }
            if (!c->autoReconnect.load() || !Reconnect(c)) {
                VXA_F_SYS_SOCKET_Sleep(100);
                ++c->turns;
                continue;
            }
            had = true;
            ReportState(c, 1);
        }
        had = true;
        DoEvent(c, 20);
        ++c->turns;
    }
    // The thread and StopClient decide under endLock which one frees the client, so it is freed
    // exactly once.
    VXA_F_THREAD_Mutex_Lock(c->endLock);
    c->ended = true;
    bool orphan = c->abandoned;
    VXA_F_THREAD_Mutex_Unlock(c->endLock);
    if (orphan) FreeClient(c);
}

// Checks the address text and builds a fully initialised client without a thread or connection.
// The address copy is cut to 39 characters.
Client *NewClient(const char *ip, uint16_t port, VXA_F_SMP_COM_TRANS_NOTIFY notify, void *notifyUser,
                  const char *op) {
    if (!ip || !VXA_F_SYS_SOCKET_IsIpText(ip)) {
        VXA_F_LOG_Error("%s in_pszServerIp error.", op);
        return nullptr;
    }
    auto *c = new (std::nothrow) Client;
    if (!c) {
        VXA_F_LOG_Error("%s malloc fail.", op);
        return nullptr;
    }
    std::snprintf(c->ip, sizeof c->ip, "%s", ip);
    c->port = port;
    c->notify = notify;
    c->notifyUser = notifyUser;
    if (!InitData(c)) {
        VXA_F_LOG_Error("%s VXA_F_SMP_COM_TRANS_PR_InitData fail.", op);
        FreeClient(c);
        return nullptr;
    }
    return c;
}

bool StartThread(Client *c, const char *op) {
    // Set before the thread exists, so its loop does not end at once.
    c->run.store(1);
    c->thread = VXA_F_THREAD_CreateThread(ThreadBody, c);
    if (!c->thread) {
        VXA_F_LOG_Error("%s VXA_F_SMP_COM_TRANS_PR_StartThread fail.", op);
        return false;
    }
    return true;
}

}  // namespace

// Fails, returning null, unless the server answers within timeoutMs. The thread starts with no
// state callback and no auto-reconnect until the setters change them.
VXA_H_TRANS_CLIENT VXA_F_SMP_COM_TRANS_StartClient(const char *ip, uint16_t port, VXA_F_SMP_COM_TRANS_NOTIFY notify,
                                                   void *notifyUser, int timeoutMs) {
    const char *op = "VXA_F_SMP_COM_TRANS_StartClient";
    Client *c = NewClient(ip, port, notify, notifyUser, op);
    if (!c) return nullptr;
    if (!ConnectServer(c, false, timeoutMs)) {
        VXA_F_LOG_Error("%s VXA_F_SMP_COM_TRANS_PR_ConnectServer fail.", op);
        FreeClient(c);
        return nullptr;
    }
    if (!StartThread(c, op)) {
        FreeClient(c);
        return nullptr;
    }
    return c;
}

// Returns before any connection exists; the thread connects and reports the outcome.
VXA_H_TRANS_CLIENT VXA_F_SMP_COM_TRANS_StartClientEx(const char *ip, uint16_t port, VXA_F_SMP_COM_TRANS_NOTIFY notify,
                                                     void *notifyUser, VXA_F_SMP_COM_TRANS_STATE state,
                                                     void *stateUser, int autoReconnect) {
    const char *op = "VXA_F_SMP_COM_TRANS_StartClientEx";
    Client *c = NewClient(ip, port, notify, notifyUser, op);
    if (!c) return nullptr;
    c->stateCallback.store(state);
    c->stateUser.store(stateUser);
    c->autoReconnect.store(autoReconnect ? 1 : 0);
    c->stateReport = 1;
    if (!StartThread(c, op)) {
        FreeClient(c);
        return nullptr;
    }
    return c;
}

// Clearing the run flag and closing the connection ends the thread's waits and wakes callers
// blocked on a send. If the thread did not stop in time, it is freed here only if it has already
// ended; otherwise it frees itself on exit. The handle is dead after this call.
void VXA_F_SMP_COM_TRANS_StopClient(VXA_H_TRANS_CLIENT c) {
    if (!c) return;
    c->run.store(0);
    CloseConnection(c);
    if (VXA_F_THREAD_StopThread(c->thread, c->stopWaitMs)) {
        FreeClient(c);
        return;
    }
    VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_StopClient VXA_F_THREAD_StopThread fail.");
    VXA_F_THREAD_Mutex_Lock(c->endLock);
    bool ended = c->ended;
    c->abandoned = !ended;
    VXA_F_THREAD_Mutex_Unlock(c->endLock);
    if (ended) FreeClient(c);
}

void VXA_F_SMP_COM_TRANS_SetStateCallback(VXA_H_TRANS_CLIENT c, VXA_F_SMP_COM_TRANS_STATE cb, void *user) {
    if (!c) return;
    // The user pointer is stored first, so a callback that is loaded after it gets this user.
    c->stateUser.store(user);
    c->stateCallback.store(cb);
}

void VXA_F_SMP_COM_TRANS_SetAutoReconnect(VXA_H_TRANS_CLIENT c, int flag) {
    if (c) c->autoReconnect.store(flag ? 1 : 0);
}

int VXA_F_SMP_COM_TRANS_IsConnected(VXA_H_TRANS_CLIENT c) { return c && Connected(c) ? 1 : 0; }

// Takes the first free timer entry, returning 0 when all VXA_TRANS_TIMERS are taken, cb is null or
// the interval is negative. Keys need not be unique. The first run comes one interval after
// adding.
int VXA_F_SMP_COM_TRANS_AddTimer(VXA_H_TRANS_CLIENT c, int intervalSec, int key, VXA_F_SMP_COM_TRANS_TIMER cb,
                                 void *user) {
    if (!c || !cb || intervalSec < 0) return 0;
    int ok = 0;
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    for (auto &t : c->timers)
        if (!t.used) {
            t.used = 1;
            t.key = key;
            t.user = user;
            t.callback = cb;
            t.intervalSec = intervalSec;
            t.lastRunSec = NowMs() / 1000;
            ok = 1;
            break;
        }
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    if (!ok) VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_AddTimer no free pos.");
    return ok;
}

// Removes only the first timer with this key. A callback that RunTimers has already collected may
// still run once.
void VXA_F_SMP_COM_TRANS_DelTimer(VXA_H_TRANS_CLIENT c, int key) {
    if (!c) return;
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    for (auto &t : c->timers)
        if (t.used && t.key == key) {
            t = Timer();
            break;
        }
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
}

// Returns 0 on success, -1 for a null client, -2 without a connection, -3 with no free slot or
// event, -4 when sending failed, -5 without a reply in time and -6 when the reply could not be
// copied. timeoutMs bounds the send drain and the reply wait separately.
int VXA_F_SMP_COM_TRANS_CallRemoteProcess(VXA_H_TRANS_CLIENT c, uint32_t funcId, const char *data, int len,
                                          int *out_result, char **inout_reply, int *inout_cap, int *out_len,
                                          int timeoutMs) {
    if (!c) {
        VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_CallRemoteProcess in_hTransClient is NULL.");
        return -1;
    }
    if (!Connected(c)) return -2;

    Slot *slot = nullptr;
    uint32_t transId = 0, seq = 0;
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    for (auto &s : c->slots)
        if (!s.used) {
            // Slot events are made on first use and kept for later calls; FreeClient destroys
            // them.
            if (!s.event) s.event = VXA_F_THREAD_Event_Create(1, 0);
            if (!s.event) break;
            VXA_F_THREAD_Event_Reset(s.event);
            s.transId = transId = NewTransId(c, true);
            s.seq = seq = c->seqCounter++;
            s.result = 0;
            s.len = 0;
            s.used = 1;
            slot = &s;
            break;
        }
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    if (!slot) {
        VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_PR_CreateTrans no free pos.");
        return -3;
    }

    int rc = 0;
    if (!SendRequest(c, funcId, transId, seq, data, len, timeoutMs)) {
        rc = -4;
    } else if (!VXA_F_THREAD_Event_Wait(slot->event, timeoutMs)) {
        rc = -5;
    }
    // The slot is released under the lock, so no reply can match it afterwards.
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    if (rc == 0) {
        // Copied under the lock: a duplicate reply cannot change the buffer
        // while it is read.
        if (out_result) *out_result = slot->result;
        int dummyLen = 0;
        // The reply is copied only when both a buffer and its capacity are given; otherwise only
        // the length is set to 0.
        if (inout_reply && inout_cap) {
            if (!VXA_F_MEM_MG_SetDataToBuf(inout_reply, inout_cap, out_len ? out_len : &dummyLen, slot->buf,
                                           slot->len))
                rc = -6;
        } else if (out_len) {
            *out_len = 0;
        }
    }
    slot->used = 0;
    slot->transId = 0;
    slot->seq = 0;
    std::free(slot->buf);
    slot->buf = nullptr;
    slot->cap = 0;
    slot->len = 0;
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    return rc;
}

// A request with the top id bit clear: no slot waits, so a reply goes to notify. The returned ids
// let the caller match it there.
int VXA_F_SMP_COM_TRANS_SendRequData(VXA_H_TRANS_CLIENT c, uint32_t funcId, const char *data, int len,
                                     uint32_t *out_transId, uint32_t *out_seq, int timeoutMs) {
    if (!c || !Connected(c)) return 0;
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    uint32_t transId = NewTransId(c, false);
    uint32_t seq = c->seqCounter++;
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    if (out_transId) *out_transId = transId;
    if (out_seq) *out_seq = seq;
    return SendRequest(c, funcId, transId, seq, data, len, timeoutMs) ? 1 : 0;
}

// Sends caller bytes behind only the 16-byte framing head, without the 40-byte packet head.
int VXA_F_SMP_COM_TRANS_SendPacketData(VXA_H_TRANS_CLIENT c, const char *data, int len, int timeoutMs) {
    if (!c || !data || len <= 0 || len > VXA_TRANS_MAX_PACKET - VXA_NET_HEAD_LEN || !Connected(c)) return 0;
    char *packet = static_cast<char *>(std::malloc(static_cast<size_t>(len) + VXA_NET_HEAD_LEN));
    if (!packet) return 0;
    auto *p = reinterpret_cast<unsigned char *>(packet);
    VxaPutU32(p, 0xFFFFFFFFu);
    VxaPutU32(p + 4, static_cast<uint32_t>(len + VXA_NET_HEAD_LEN));
    VxaPutU32(p + 8, 1);
    std::memset(p + 12, 0, 4);
    std::memcpy(packet + VXA_NET_HEAD_LEN, data, static_cast<size_t>(len));
    int ok = OutsideSendData(c, packet, len + VXA_NET_HEAD_LEN, timeoutMs);
    std::free(packet);
    if (!ok) VXA_F_LOG_Error("VXA_F_SMP_COM_TRANS_SendPacketData VXA_F_SMP_COM_TRANS_PR_OutsideSendData fail.");
    return ok;
}

void VXA_F_SMP_COM_TRANS_FreeData(char *data) { std::free(data); }

// Ignores non-positive fields except silence, which accepts 0. Only clients created afterwards use
// the new values.
void VXA_F_SMP_COM_TRANS_SetTimings(const VXA_S_SMP_COM_TRANS_TIMINGS *t) {
    if (!t) return;
    if (t->iHeartbeatMs > 0) g_heartbeatMs = t->iHeartbeatMs;
    if (t->iSilenceMs >= 0) g_silenceMs = t->iSilenceMs;  // 0: three heartbeat intervals
    if (t->iReconnectMs > 0) g_reconnectMs = t->iReconnectMs;
    if (t->iReconnectTimeoutMs > 0) g_reconnectTimeoutMs = t->iReconnectTimeoutMs;
    if (t->iStopWaitMs > 0) g_stopWaitMs = t->iStopWaitMs;
}

void VXA_F_SMP_COM_TRANS_GetTimings(VXA_S_SMP_COM_TRANS_TIMINGS *t) {
    if (!t) return;
    t->iHeartbeatMs = g_heartbeatMs;
    t->iSilenceMs = g_silenceMs;
    t->iReconnectMs = g_reconnectMs;
    t->iReconnectTimeoutMs = g_reconnectTimeoutMs;
    t->iStopWaitMs = g_stopWaitMs;
}

// Affects every client's heartbeats, silence checks, reconnect throttling and timers; null returns
// to the thread library's clock.
void VXA_F_SMP_COM_TRANS_SetClock(int64_t (*clock)()) { g_clock.store(clock); }

int64_t VXA_F_SMP_COM_TRANS_Test_Turns(VXA_H_TRANS_CLIENT c) { return c ? c->turns.load() : 0; }

// -1 means no client or no connection.
int VXA_F_SMP_COM_TRANS_Test_Socket(VXA_H_TRANS_CLIENT c) {
    if (!c) return -1;
    VXA_F_THREAD_Mutex_Lock(c->stateLock);
    int s = c->socket;
    VXA_F_THREAD_Mutex_Unlock(c->stateLock);
    return s;
}
