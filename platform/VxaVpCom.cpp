/*
 * Wraps one transport client per server address as a server connection, and offers a synchronous
 * direct TCP client that owns one non-blocking socket. The server functions check for NULL and
 * then pass their arguments straight to the transport. A direct client comes back from
 * TcpClient_Connect already connected. SendData and RecvData then use its socket from the caller's
 * thread and close it on a hard error, after which IsDisconnected reports 1. With SetRecvWatch on,
 * a second thread polls the socket, and the recvAllowed/dataArrived event pair passes the turn
 * between that watcher and the reader.
 */
#include "VxaVpCom.h"

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "VxaLog.h"
#include "VxaSocket.h"

// ---------------------------------------------------------------- server connection

VXA_H_VP_SERVER VXA_F_VP_COM_StartServer(const char *ip, uint16_t port, VXA_F_SMP_COM_TRANS_NOTIFY notify, void *user,
                                         int timeoutMs) {
    auto *s = static_cast<VXA_S_VP_COM_SERVER *>(std::calloc(1, sizeof(VXA_S_VP_COM_SERVER)));
    if (!s) {
        VXA_F_LOG_Error("VXA_F_VP_COM_StartServer malloc fail.");
        return nullptr;
    }
    // The "%s" copy cuts an over-long address to fit the 128-byte field and always ends it with a
    // terminator; a NULL address becomes an empty string.
    std::snprintf(s->szServerIp, sizeof s->szServerIp, "%s", ip ? ip : "");
    s->iPort = port;
    // The transport gets the stored copy of the address, not the caller's pointer.
    s->hTransClient = VXA_F_SMP_COM_TRANS_StartClient(s->szServerIp, port, notify, user, timeoutMs);
    if (!s->hTransClient) {
        VXA_F_LOG_Error("VXA_F_VP_COM_StartServer VXA_F_SMP_COM_TRANS_StartClient fail.");
        // Nothing else was created yet, so freeing the struct is the whole cleanup.
        std::free(s);
        return nullptr;
    }
    return s;
}

void VXA_F_VP_COM_StopServer(VXA_H_VP_SERVER s) {
    if (!s) return;
    // The struct holds only the handle, so it is freed here whether or not the transport frees its
    // client at once.
    VXA_F_SMP_COM_TRANS_StopClient(s->hTransClient);
    std::free(s);
}

int VXA_F_VP_COM_CallRemote(VXA_H_VP_SERVER s, uint32_t funcId, const char *data, int len, int *result, char **reply,
                            int *cap, int *replyLen, int timeoutMs) {
    // -9 lies outside the transport's 0 to -6 range, so a NULL connection can be told apart from a
    // transport failure.
    if (!s) return -9;
    return VXA_F_SMP_COM_TRANS_CallRemoteProcess(s->hTransClient, funcId, data, len, result, reply, cap, replyLen,
                                                 timeoutMs);
}

int VXA_F_VP_COM_SendRequest(VXA_H_VP_SERVER s, uint32_t funcId, const char *data, int len, uint32_t *transId,
                             uint32_t *seq, int timeoutMs) {
    if (!s) return 0;
    return VXA_F_SMP_COM_TRANS_SendRequData(s->hTransClient, funcId, data, len, transId, seq, timeoutMs);
}

int VXA_F_VP_COM_IsConnected(VXA_H_VP_SERVER s) {
    // Counts as connected only when the handle and its transport client both exist and the
    // transport reports a connection.
    return s && s->hTransClient && VXA_F_SMP_COM_TRANS_IsConnected(s->hTransClient) ? 1 : 0;
}

void VXA_F_VP_COM_FreeData(char *data) { VXA_F_SMP_COM_TRANS_FreeData(data); }

// ---------------------------------------------------------------- direct TCP client

struct VXA_S_VP_COM_TCP_CLIENT {
    // Every call that uses the socket requires a non-NULL owner; Check returns -11 without one.
    VXA_H_VP_SERVER owner = nullptr;
    // Only mode 0 is built by Connect; Check returns -12 for any other mode.
    int mode = 0;
    char ip[40] = "";
    uint16_t port = 0;
    // 1 while a watch thread runs; only SetRecvWatch and Destroy change it, from the caller's
    // side.
    int watch = 0;
    VXA_H_MUTEX mutex = nullptr;
    // Set by the watch thread when the socket has input; the caller waits on it through
    // GetDataEvent.
    VXA_H_EVENT dataArrived = nullptr;
    // While set, the watch thread polls the socket; it is cleared once input is signalled and set
    // again by Rearm.
    VXA_H_EVENT recvAllowed = nullptr;
    std::atomic<int> watchRun{0};
    VXA_H_THREAD watchThread = nullptr;
    int socket = -1;  // under mutex where the watch thread may read it
};

namespace {

typedef VXA_S_VP_COM_TCP_CLIENT TcpClient;

// Used for half-built clients from Connect and by Destroy once any watch thread has stopped, so
// nothing else touches the client.
void FreeTcp(TcpClient *c) {
    if (c->socket >= 0) VXA_F_SYS_SOCKET_Close(c->socket);
    VXA_F_THREAD_Mutex_Destroy(c->mutex);
    VXA_F_THREAD_Event_Destroy(c->dataArrived);
    VXA_F_THREAD_Event_Destroy(c->recvAllowed);
    delete c;
}

int Check(TcpClient *c) {
    if (!c) return -10;
    if (!c->owner) return -11;
    if (c->mode != 0) return -12;
    return 0;
}

// The lock pairs with the watch thread's read of the socket: after this the watcher sees -1 and
// sleeps instead of polling a closed descriptor.
void CloseSocket(TcpClient *c) {
    VXA_F_THREAD_Mutex_Lock(c->mutex);
    if (c->socket >= 0) VXA_F_SYS_SOCKET_Close(c->socket);
    c->socket = -1;
    VXA_F_THREAD_Mutex_Unlock(c->mutex);
}

// Hands the socket back to the watcher: clearing dataArrived stops the caller's wait from firing
// again for data already read, and setting recvAllowed lets polling resume.
void Rearm(TcpClient *c) {
    if (!c->watch) return;
    VXA_F_THREAD_Mutex_Lock(c->mutex);
    VXA_F_THREAD_Event_Reset(c->dataArrived);
    VXA_F_THREAD_Event_Set(c->recvAllowed);
    VXA_F_THREAD_Mutex_Unlock(c->mutex);
}

// Each poll is bounded at 100 ms, so a cleared watchRun ends the loop soon after it is stored.
void WatchBody(void *user) {
    auto *c = static_cast<TcpClient *>(user);
    while (c->watchRun.load()) {
        if (!VXA_F_THREAD_Event_Wait(c->recvAllowed, 100)) continue;
        VXA_F_THREAD_Mutex_Lock(c->mutex);
        // The socket is copied under the lock and the copy is polled, so CloseSocket never waits
        // for a poll to finish.
        int s = c->socket;
        VXA_F_THREAD_Mutex_Unlock(c->mutex);
        if (s < 0) {
            VXA_F_SYS_SOCKET_Sleep(100);
            continue;
        }
        pollfd p{s, POLLIN, 0};
        int rc = poll(&p, 1, 100);
        // poll also counts POLLHUP and POLLERR in rc, so a closed peer signals dataArrived too,
        // and the next RecvData reports the loss.
        if (rc > 0) {
            VXA_F_THREAD_Mutex_Lock(c->mutex);
            VXA_F_THREAD_Event_Set(c->dataArrived);
            // Clearing recvAllowed pauses polling until the reader rearms; without it the watcher
            // would keep setting dataArrived for the same unread bytes.
            VXA_F_THREAD_Event_Reset(c->recvAllowed);
            VXA_F_THREAD_Mutex_Unlock(c->mutex);
        } else if (rc < 0) {
            // A poll error sleeps briefly so the loop does not spin.
            VXA_F_SYS_SOCKET_Sleep(20);
        }
    }
}

}  // namespace

VXA_H_VP_TCP_CLIENT VXA_F_VP_COM_TcpClient_Connect(VXA_H_VP_SERVER owner, int mode, const char *ip, uint16_t port,
                                                   int timeoutMs) {
    if (!owner) return nullptr;
    auto *c = new (std::nothrow) TcpClient;
    if (!c) return nullptr;
    c->owner = owner;
    c->mode = mode;
    std::snprintf(c->ip, sizeof c->ip, "%s", ip ? ip : "");
    c->port = port;
    c->mutex = VXA_F_THREAD_Mutex_Create();
    c->dataArrived = VXA_F_THREAD_Event_Create(1, 0);
    c->recvAllowed = VXA_F_THREAD_Event_Create(1, 1);
    // A mode other than 0 is refused only after the events exist, so every failure takes the same
    // FreeTcp path.
    if (!c->mutex || !c->dataArrived || !c->recvAllowed || mode != 0) {
        FreeTcp(c);
        return nullptr;
    }
    int s = VXA_F_SYS_SOCKET_Create(0);
    if (s < 0) {
        VXA_F_LOG_Error("VXA_F_VP_COM_PrDirect_Syn_Connect VXA_F_SYS_SOCKET_Create fail.");
    } else if (!VXA_F_SYS_SOCKET_SetBlockMode(s, 0)) {
        VXA_F_LOG_Error("VXA_F_VP_COM_PrDirect_Syn_Connect VXA_F_SYS_SOCKET_SetBlockMode fail.");
        VXA_F_SYS_SOCKET_Close(s);
        s = -1;
    } else if (!VXA_F_SYS_SOCKET_SetNoDelay(s) ||
               !VXA_F_SYS_SOCKET_Connect(s, c->ip, port, timeoutMs > 0 ? timeoutMs : 1)) {
        VXA_F_LOG_Error("VXA_F_VP_COM_PrDirect_Syn_Connect VXA_F_SYS_SOCKET_Connect fail.");
        VXA_F_SYS_SOCKET_Close(s);
        s = -1;
    }
    if (s < 0) {
        FreeTcp(c);
        return nullptr;
    }
    // No watch thread exists yet, so the socket is stored without the lock.
    c->socket = s;
    return c;
}

int VXA_F_VP_COM_TcpClient_SendData(VXA_H_VP_TCP_CLIENT c, const char *data, int len, int timeoutMs) {
    int bad = Check(c);
    if (bad) return bad;
    if (c->socket < 0) {
        VXA_F_LOG_Error("VXA_F_VP_COM_PrDirect_Syn_SendData iConnSocketId < 0.");
        return -2;
    }
    if (!data || len < 0) return -2;
    // The whole buffer goes out, or the call fails: a partial write is
    // continued until the time-out.
    int64_t deadline = VXA_F_THREAD_NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    int done = 0;
    // A zero length still makes one WaitSend call, and the break below then ends the loop.
    while (done < len || len == 0) {
        int left = static_cast<int>(deadline - VXA_F_THREAD_NowMs());
        int code = 0, sent = 0;
        char err[256];
        if (!VXA_F_SYS_SOCKET_WaitSend(c->socket, data + done, len - done, &code, err, sizeof err,
                                       timeoutMs > 0 ? (left > 0 ? left : 1) : 0, &sent)) {
            VXA_F_LOG_Error("VXA_F_VP_COM_PrDirect_Syn_SendData VXA_F_SYS_SOCKET_WaitSend fail [%d]%s.", code, err);
            // Codes 1 and -1 keep the socket open; any other code closes it, so IsDisconnected
            // reports the loss.
            if (code == 1 || code == -1) return -1;
            CloseSocket(c);
            return -2;
        }
        done += sent;
        if (len == 0) break;
        if (done < len && timeoutMs > 0 && VXA_F_THREAD_NowMs() >= deadline) return -1;
    }
    return 0;
}

int VXA_F_VP_COM_TcpClient_RecvData(VXA_H_VP_TCP_CLIENT c, char *buf, int size, int timeoutMs) {
    int bad = Check(c);
    if (bad) return bad;
    if (c->socket < 0) {
        VXA_F_LOG_Error("VXA_F_VP_COM_PrDirect_Syn_RecvData iConnSocketId < 0.");
        return -1;
    }
    if (size <= 0 || !buf) {
        VXA_F_LOG_Error("VXA_F_VP_COM_PrDirect_Syn_RecvData in_iRecvDataBufSize < 0.");
        return -2;
    }
    int n = size, code = 0;
    char err[256];
    if (VXA_F_SYS_SOCKET_WaitRecv(c->socket, buf, &n, &code, err, sizeof err, timeoutMs)) {
        // A read that filled the whole buffer may leave bytes queued, so the watcher stays paused
        // and the caller reads again; a shorter read rearms it.
        if (n < size) Rearm(c);
        return n;
    }
    // Codes 2 and 1 mean nothing arrived: the socket stays open and the watcher is rearmed.
    if (code == 2 || code == 1) {
        Rearm(c);
        return 0;
    }
    VXA_F_LOG_Error("VXA_F_VP_COM_PrDirect_Syn_RecvData VXA_F_SYS_SOCKET_WaitRecv fail [%d]%s.", code, err);
    // Any other code closes the socket; code 0 gives -1 and the rest give -2, as the header lists.
    CloseSocket(c);
    return code == 0 ? -1 : -2;
}

// Returns 0 for a client that fails Check or a thread that cannot start, and 1 otherwise,
// including when the flag matches the current state.
int VXA_F_VP_COM_TcpClient_SetRecvWatch(VXA_H_VP_TCP_CLIENT c, int flag) {
    if (Check(c)) return 0;
    if (flag && !c->watch) {
        // watchRun is stored before the thread starts so the thread's first loop test sees 1.
        c->watchRun.store(1);
        c->watchThread = VXA_F_THREAD_CreateThread(WatchBody, c);
        if (!c->watchThread) {
            c->watchRun.store(0);
            return 0;
        }
        c->watch = 1;
    } else if (!flag && c->watch) {
        c->watchRun.store(0);
        VXA_F_THREAD_StopThread(c->watchThread, 5000);
        c->watchThread = nullptr;
        c->watch = 0;
    }
    return 1;
}

// A NULL client gives a NULL event.
VXA_H_EVENT VXA_F_VP_COM_TcpClient_GetDataEvent(VXA_H_VP_TCP_CLIENT c) { return c ? c->dataArrived : nullptr; }

int VXA_F_VP_COM_TcpClient_IsDisconnected(VXA_H_VP_TCP_CLIENT c) {
    if (!c || !c->owner) return 1;
    // A client whose mode is not 0 is reported as connected.
    if (c->mode != 0) return 0;
    VXA_F_THREAD_Mutex_Lock(c->mutex);
    int s = c->socket;
    VXA_F_THREAD_Mutex_Unlock(c->mutex);
    return s < 0 ? 1 : 0;
}

void VXA_F_VP_COM_TcpClient_Destroy(VXA_H_VP_TCP_CLIENT c) {
    if (!c) return;
    // The watch thread reads the mutex, events and socket, so it must stop before FreeTcp destroys
    // them.
    if (c->watch) {
        c->watchRun.store(0);
        if (!VXA_F_THREAD_StopThread(c->watchThread, 5000)) {
            // The watch thread still reads the client: leave it to it.
            VXA_F_LOG_Error("VXA_F_VP_COM_TcpClient_Destroy VXA_F_THREAD_StopThread fail.");
            return;
        }
    }
    FreeTcp(c);
}
