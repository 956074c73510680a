/*
 * Client for a monitoring platform server. Each handle keeps one VP_COM connection, the session id
 * that login returns, the last error, and a message queue that the process-wide log pushes every
 * line into. Every request builds a zero-filled, fixed-size, little-endian payload with PutU32 and
 * PutText and sends it through Call, which turns transport and result failures into last errors 10
 * and 11. ShortReply then checks the reply length before fields are read at fixed offsets. The
 * calls must come in this order: CreateClient, ConnectServer, Login (which stores the session id
 * that most later payloads start with), then requests. DestroyClient disconnects and detaches the
 * queue from the log before freeing it.
 */
#include "VxaMonClient.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "../WQPlayer/AllStreamParser/Secrets.h"
#include "VxaLog.h"
#include "VxaSocket.h"
#include "VxaVpCom.h"

// Per-client state. It is created by CreateClient, freed only by DestroyClient, and read and
// written by every request without any locking of its own.
struct VXA_S_MPI_MON_CLIENT {
    // Connection handle. It is null until ConnectServer succeeds and again after DisconnectServer;
    // GetClientState treats null as not connected.
    VXA_H_VP_SERVER server = nullptr;
    // The address text exactly as CreateClient received it. QueryDevConnParam sends it again in
    // its payload, together with usPort.
    char szServerAddr[128] = "";
    // The text handed to VXA_F_VP_COM_StartServer when connecting.
    char szServerIp[40] = "";
    uint16_t usPort = 0;
    // Only what later requests send: the password is never kept.
    char szUserName[32] = "";
    // Kept from a successful login and resent at offset 4 of every UpdateClientInfo payload.
    char szClientFlag[128] = "";
    // Set by ConnectServer, Login and Logout. GetClientState lowers it to NOT_CONNECTED when the
    // connection is gone.
    int iState = VXA_MON_STATE_NOT_CONNECTED;
    // 0 means no session. Logout and AddNode return early on 0, and DisconnectServer and a
    // successful Logout reset it to 0.
    uint32_t dwSessionId = 0;
    // Code and text of the latest failure, both written only through SetLastError and read by
    // GetLastError.
    int iLastError = 0;
    char szLastError[512] = "";
    // Created in CreateClient and attached to the process-wide log, so it fills with log records
    // that GetMsg pops.
    VXA_H_QUEUE hMsgQueue = nullptr;
    int iInfoToFile = 0;
};

namespace {

typedef VXA_S_MPI_MON_CLIENT Client;

// Default timeouts in milliseconds. They are atomic so SetTimeouts may change them while requests
// run on other threads; Call reads the request timeout when given none.
std::atomic<int> g_requestMs{6000};
std::atomic<int> g_loginMs{12000};

void SetLastError(Client *c, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The text is cut to 511 characters by vsnprintf. The line is also logged as "[code]text", so it
// reaches whichever queue the log currently has attached.
void SetLastError(Client *c, int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(c->szLastError, sizeof c->szLastError, fmt, ap);
    va_end(ap);
    c->iLastError = code;
    VXA_F_LOG_Error("[%d]%s", code, c->szLastError);
}

// A null handle cannot hold a last error, so the failure is only logged under the caller's name
// and the caller returns its failure value.
bool NullClient(const Client *c, const char *op) {
    if (c) return false;
    VXA_F_LOG_Error("%s in_hMonClient error.", op);
    return true;
}

// A text into a zeroed field of `width` bytes: at most width - 1 characters.
void PutText(std::vector<unsigned char> &p, size_t offset, size_t width, const char *text) {
    // A null text leaves the field all zero. The caller's vector must already be zeroed and offset
    // + width must lie inside it; for example, a 40-character name in a 32-byte field writes 31
    // characters and byte 31 stays 0.
    if (!text) return;
    size_t n = std::strlen(text);
    if (n > width - 1) n = width - 1;
    std::memcpy(&p[offset], text, n);
}

// Little-endian whatever the host order: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::vector<unsigned char> &p, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Byte-wise read, so reply fields need no alignment and the host's byte order does not matter.
uint32_t GetU32(const char *p) {
    auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
           (static_cast<uint32_t>(u[3]) << 24);
}
// The bits are reinterpreted, so 0xFFFFFFFF reads as -1; the count checks below clamp such
// negatives to 0.
int32_t GetI32(const char *p) { return static_cast<int32_t>(GetU32(p)); }

// A zero-terminated text of a fixed-width reply field: never read past the
// field, always terminated in the destination.
void GetText(const char *field, size_t width, char *out, size_t outSize) {
    // Null or zero-size outputs are skipped, which lets callers pass optional text outputs
    // straight through.
    if (!out || outSize == 0) return;
    size_t n = 0;
    while (n < width && n < outSize - 1 && field[n]) ++n;
    std::memcpy(out, field, n);
    out[n] = 0;
}

// A text argument that must fit its field whole: a cut device id would name
// another device.
bool Fits(const char *text, size_t width) { return text && std::strlen(text) < width; }

// The buffer is allocated by VXA_F_VP_COM_CallRemote. The destructor hands it back to
// VXA_F_VP_COM_FreeData, so every early return in the requests frees it. len is the reply's byte
// count and result the server's result code.
struct Reply {
    char *buf = nullptr;
    int cap = 0;
    int len = 0;
    int result = 0;
    ~Reply() { VXA_F_VP_COM_FreeData(buf); }
};

// The request pattern: the call, a transport failure to last error 10, a
// reply result other than 0 to last error 11 (unless the caller maps
// results). 1 when the reply can be used.
int Call(Client *c, const char *phrase, uint32_t funcId, const std::vector<unsigned char> &payload, Reply &r,
         bool mapResults = false, int timeoutMs = 0) {
    // Non-positive means the current request timeout. Login passes the separate login timeout
    // instead.
    if (timeoutMs <= 0) timeoutMs = g_requestMs.load();
    int code = VXA_F_VP_COM_CallRemote(c->server, funcId, reinterpret_cast<const char *>(payload.data()),
                                       static_cast<int>(payload.size()), &r.result, &r.buf, &r.cap, &r.len,
                                       timeoutMs);
    // Non-zero here is a transport code (-1 to -6 have texts); the server's result is only trusted
    // when the call itself succeeded.
    if (code != 0) {
        char text[512];
        VXA_F_MPI_MON_CLT_GetTransErrorText(phrase, code, text);
        SetLastError(c, 10, "%s", text);
        return 0;
    }
    // Login and QueryDevConnParam pass mapResults so they can turn specific result codes into
    // their own last errors.
    if (r.result != 0 && !mapResults) {
        SetLastError(c, 11, "%s fail, ret is %d.", phrase, r.result);
        return 0;
    }
    return 1;
}

// True, with last error 11 set, when the reply is too short for the highest offset its caller
// reads. For example, QueryDevState reads four bytes at 36, so it needs 40.
bool ShortReply(Client *c, const char *phrase, const Reply &r, int need) {
    if (r.len >= need) return false;
    SetLastError(c, 11, "%s fail, reply of %d bytes is too short.", phrase, r.len);
    return true;
}

}  // namespace

// Zero or negative leaves that timeout as it was, so either value can be changed alone.
void VXA_F_MPI_MON_CLT_SetTimeouts(int requestMs, int loginMs) {
    if (requestMs > 0) g_requestMs = requestMs;
    if (loginMs > 0) g_loginMs = loginMs;
}

// out must hold 512 bytes. Phrase "Client login" with code -5 gives "Client login call fail,
// [-5]Wait timeout."; any code outside -1 to -6 reads "Other error."
void VXA_F_MPI_MON_CLT_GetTransErrorText(const char *phrase, int code, char *out) {
    if (!out) return;
    const char *what;
    switch (code) {
    case -1: what = "System error."; break;
    case -2: what = "No connect."; break;
    case -3: what = "Create trans fail."; break;
    case -4: what = "Send request fail."; break;
    case -5: what = "Wait timeout."; break;
    case -6: what = "Alloc memory fail."; break;
    default: what = "Other error."; break;
    }
    std::snprintf(out, 512, "%s call fail, [%d]%s", phrase ? phrase : "", code, what);
}

// ---------------------------------------------------------------- session

VXA_H_MON_CLIENT VXA_F_MPI_MON_CLT_CreateClient(const char *addr, uint16_t port) {
    // No client exists yet, so failures before the allocation are only logged.
    if (!addr) {
        VXA_F_LOG_Error("\xC3\xBB\xD3\xD0\xC8\xB1\xCA\xA1\xB5\xC4IP\xB5\xD8\xD6\xB7.");  // no default IP address
        return nullptr;
    }
    // The text must fit szServerAddr whole (at most 127 characters) and be accepted by
    // VXA_F_SYS_SOCKET_IsIpText.
    if (std::strlen(addr) >= 128 || !VXA_F_SYS_SOCKET_IsIpText(addr)) {
        // resolving the server IP address failed
        VXA_F_LOG_Error("\xBD\xE2\xCE\xF6\xB7\xFE\xCE\xF1\xC6\xF7IP\xB5\xD8\xD6\xB7\xCA\xA7\xB0\xDC.");
        return nullptr;
    }
    // nothrow turns allocation failure into a null return instead of an exception crossing this
    // C-style API.
    auto *c = new (std::nothrow) Client;
    if (!c) {
        VXA_F_LOG_Error("VXA_F_MPI_MON_CLT_CreateClient malloc fail.");
        return nullptr;
    }
    std::snprintf(c->szServerAddr, sizeof c->szServerAddr, "%s", addr);
    VXA_F_SYS_SOCKET_GetHostIp(addr, c->szServerIp);
    std::snprintf(c->szServerIp, sizeof c->szServerIp, "%s", addr);
    c->usPort = port;
    // The error set here only reaches the log, since the client is deleted right after.
    if (!VXA_F_TOOLS_QUEUE_InitQueue(&c->hMsgQueue)) {
        SetLastError(c, 12, "Init queue fail.");
        delete c;
        return nullptr;
    }
    // Attaching replaces any queue the log had. With several clients, log lines go to the one
    // created or attached last.
    VXA_F_LOG_SetMsgQueue(c->hMsgQueue);
    c->iState = VXA_MON_STATE_NOT_CONNECTED;
    VXA_F_LOG_Info("Create client success!");
    return c;
}

// Null both for a null handle and for a client that is not connected.
VXA_H_VP_SERVER VXA_F_MPI_MON_CLT_GetServerConn(VXA_H_MON_CLIENT c) { return c ? c->server : nullptr; }

// The session belongs to the connection, so it is cleared together with it. iState is left alone;
// GetClientState reports not connected once server is null.
void VXA_F_MPI_MON_CLT_DisconnectServer(VXA_H_MON_CLIENT c) {
    if (!c || !c->server) return;
    VXA_F_VP_COM_StopServer(c->server);
    c->server = nullptr;
    c->dwSessionId = 0;
}

// The order matters: the connection stops first, then the queue leaves the log, and only then is
// the queue freed. DetachMsgQueue leaves another client's attached queue in place.
void VXA_F_MPI_MON_CLT_DestroyClient(VXA_H_MON_CLIENT c) {
    if (!c) return;
    VXA_F_MPI_MON_CLT_DisconnectServer(c);
    // The log must not push into the queue once it is gone.
    VXA_F_LOG_DetachMsgQueue(c->hMsgQueue);
    VXA_F_TOOLS_QUEUE_UninitQueue(&c->hMsgQueue);
    delete c;
}

int VXA_F_MPI_MON_CLT_ConnectServer(VXA_H_MON_CLIENT c, int timeoutMs) {
    if (!c) return 0;
    // A new connection replaces the old one, which is stopped first; it
    // starts without a session.
    VXA_F_MPI_MON_CLT_DisconnectServer(c);
    c->iState = VXA_MON_STATE_CONNECTING;
    // The data callback ignores everything pushed to it and returns 0. The client is passed as its
    // context, and timeoutMs bounds the connect.
    VXA_H_VP_SERVER s = VXA_F_VP_COM_StartServer(
        c->szServerIp, c->usPort, [](void *, const unsigned char *, int) { return 0; }, c, timeoutMs);
    // iState stays CONNECTING here; GetClientState turns it into NOT_CONNECTED because server is
    // still null.
    if (!s) {
        SetLastError(c, 2, "Connect server fail.");
        return 0;
    }
    c->server = s;
    c->iState = VXA_MON_STATE_CONNECTED;
    VXA_F_LOG_Info("Connect Server success!");
    return 1;
}

// Payload layout: user at 0 (32 bytes), password at 32 (32), flag at 64 (128), four zero bytes at
// 192. The reply must be 196 bytes, with the session id at 192.
int VXA_F_MPI_MON_CLT_Login(VXA_H_MON_CLIENT c, const char *user, const char *pwd, const char *flag) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_Login")) return 0;
    std::vector<unsigned char> p(196, 0);
    PutText(p, 0, 32, user);
    PutText(p, 32, 32, pwd);
    PutText(p, 64, 128, flag);
    Reply r;
    const int called = Call(c, "Client login", VXA_MON_FUNC_Login, p, r, true, g_loginMs.load());
    // This runs before the result is checked, so the payload is wiped on failure as well as on
    // success.
    WipeSecret(p.data(), p.size());  // held the password
    if (!called) return 0;
    int ret = r.result;
    if (ret != 0) {
        // Server results become client codes: 3, 4 and 5 keep their values, 34 to 36 become 21 to
        // 23, and anything else becomes 11.
        switch (ret) {
        case 3: SetLastError(c, 3, "Client login fail, [%d]User name error.", ret); break;
        case 4: SetLastError(c, 4, "Client login fail, [%d]Pwd error.", ret); break;
        case 5: SetLastError(c, 5, "Client login fail, [%d]User or pwd error.", ret); break;
        case 34: SetLastError(c, 21, "Client login fail, [%d]Account have expired.", ret); break;
        case 35: SetLastError(c, 22, "Client login fail, [%d]User account is not activated.", ret); break;
        case 36: SetLastError(c, 23, "Client login fail, [%d]User account has been delinquent downtime.", ret); break;
        default: SetLastError(c, 11, "Client login fail, [%d]Other error.", ret); break;
        }
        return 0;
    }
    if (ShortReply(c, "Client login", r, 196)) return 0;
    // The name is kept only after the reply has been checked, cut to 31 characters so it fits
    // szUserName.
    std::snprintf(c->szUserName, sizeof c->szUserName, "%.31s", user ? user : "");
    std::snprintf(c->szClientFlag, sizeof c->szClientFlag, "%.31s", flag ? flag : "");
    // The session id sent by every later session request; iState only reaches LOGGED_IN here.
    c->dwSessionId = GetU32(r.buf + 192);
    c->iState = VXA_MON_STATE_LOGGED_IN;
    VXA_F_LOG_Info("Client login success!");
    return 1;
}

// Without a session nothing is sent. The session id is cleared only when the call succeeds, so a
// failed logout keeps it for a retry.
void VXA_F_MPI_MON_CLT_Logout(VXA_H_MON_CLIENT c) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_Logout")) return;
    if (c->dwSessionId == 0) return;
    std::vector<unsigned char> p(4, 0);
    PutU32(p, 0, c->dwSessionId);
    Reply r;
    if (!Call(c, "Client logout", VXA_MON_FUNC_Logout, p, r)) return;
    c->dwSessionId = 0;
    // The state is only lowered from LOGGED_IN, so a client already marked not connected stays
    // that way.
    if (c->iState == VXA_MON_STATE_LOGGED_IN) c->iState = VXA_MON_STATE_CONNECTED;
    VXA_F_LOG_Info("Client logout success!");
}

// The connection is checked on every call, so a dropped link shows even though nothing else
// updated iState. A null handle gives 0.
int VXA_F_MPI_MON_CLT_GetClientState(VXA_H_MON_CLIENT c) {
    if (!c) return 0;
    if (!c->server || !VXA_F_VP_COM_IsConnected(c->server)) c->iState = VXA_MON_STATE_NOT_CONNECTED;
    return c->iState;
}

// Payload: session, parent id, four zero bytes. Reply: entry count at 8, then 92-byte entries from
// offset 12.
VXA_H_LIST VXA_F_MPI_MON_CLT_DevList_Query(VXA_H_MON_CLIENT c, uint32_t parent) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_DevList_Query")) return nullptr;
    std::vector<unsigned char> p(12, 0);
    PutU32(p, 0, c->dwSessionId);
    PutU32(p, 4, parent);
    Reply r;
    const char *phrase = "Download dev list";
    if (!Call(c, phrase, VXA_MON_FUNC_DevListQuery, p, r)) return nullptr;
    if (ShortReply(c, phrase, r, 12)) return nullptr;
    VXA_H_LIST list = VXA_F_TOOLS_LIST_Create();
    if (!list) {
        SetLastError(c, 12, "Create list fail.");
        return nullptr;
    }
    // Whole entries only: the count never reaches past the reply.
    int count = GetI32(r.buf + 8);
    // A reply of 200 bytes holds (200 - 12) / 92 = 2 whole entries, so a count of 5 becomes 2, and
    // -1 becomes 0.
    int fit = (r.len - 12) / 92;
    if (count < 0) count = 0;
    if (count > fit) count = fit;
    for (int i = 0; i < count; ++i) {
        // Entry layout: id 0, parent 4, type 8, name 12 (32 bytes), device id 44 (32 bytes), three
        // bytes at 76, three ints at 80 to 91.
        const char *e = r.buf + 12 + 92 * i;
        auto *node = static_cast<_WQ_VXA_S_MPI_MON_DEV_NODE *>(
            VXA_F_TOOLS_LIST_AddNode(list, sizeof(_WQ_VXA_S_MPI_MON_DEV_NODE)));
        // The partly filled list is destroyed, so the caller never gets a list that holds only
        // some of the entries.
        if (!node) {
            SetLastError(c, 1, "Add data to list fail.");
            VXA_F_TOOLS_LIST_Destroy(list);
            return nullptr;
        }
        node->dwNodeId = GetU32(e);
        node->dwParentNodeId = GetU32(e + 4);
        node->iNodeType = GetI32(e + 8);
        GetText(e + 12, 32, node->szNodeName, sizeof node->szNodeName);
        GetText(e + 44, 32, node->szDevId, sizeof node->szDevId);
        std::memcpy(node->ucRes, e + 76, 3);
        for (int k = 0; k < 3; ++k) node->iRes[k] = GetI32(e + 80 + 4 * k);
    }
    // Rewound so the first GetNextNode returns the first entry.
    VXA_F_TOOLS_LIST_MoveFirst(list);
    VXA_F_LOG_Info("Download dev list success!");
    return list;
}

// The client argument is ignored by all three list helpers; they act on the list alone.
void VXA_F_MPI_MON_CLT_DevList_MoveFirst(VXA_H_MON_CLIENT, VXA_H_LIST list) { VXA_F_TOOLS_LIST_MoveFirst(list); }

_WQ_VXA_S_MPI_MON_DEV_NODE *VXA_F_MPI_MON_CLT_DevList_GetNextNode(VXA_H_MON_CLIENT, VXA_H_LIST list) {
    return static_cast<_WQ_VXA_S_MPI_MON_DEV_NODE *>(VXA_F_TOOLS_LIST_GetNext(list));
}

void VXA_F_MPI_MON_CLT_DevList_Release(VXA_H_MON_CLIENT, VXA_H_LIST list) { VXA_F_TOOLS_LIST_Destroy(list); }

// The request carries the session and the device id. The reply must be 1612 bytes: ints at 40 and
// 44, a 1024-byte text at 48, a 512-byte text at 1072, and seven ints at 1584 to 1611.
int VXA_F_MPI_MON_CLT_QueryDevNodeInfo(VXA_H_MON_CLIENT c, const _WQ_VXA_S_MPI_MON_DEV_NODE *node,
                                       VXA_S_MPI_MON_DEV_NODE_INFO *info) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_QueryDevNodeInfo")) return 0;
    const char *phrase = "Query dev node info";
    // A device id that does not fit 32 bytes is refused rather than cut, so it cannot name another
    // device.
    if (!node || !info || !Fits(node->szDevId, 32)) {
        SetLastError(c, 11, "%s fail, bad argument.", phrase);
        return 0;
    }
    std::vector<unsigned char> p(1612, 0);
    PutU32(p, 0, c->dwSessionId);
    PutText(p, 4, 32, node->szDevId);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_QueryDevNodeInfo, p, r)) return 0;
    if (ShortReply(c, phrase, r, 1612)) return 0;
    info->iValue1 = GetI32(r.buf + 40);
    info->iValue2 = GetI32(r.buf + 44);
    GetText(r.buf + 48, 1024, info->szText1, sizeof info->szText1);
    GetText(r.buf + 1072, 512, info->szText2, sizeof info->szText2);
    for (int k = 0; k < 7; ++k) info->iValues[k] = GetI32(r.buf + 1584 + 4 * k);
    VXA_F_LOG_Info("Query dev info success!");
    return 1;
}

// Returns -1 for a null handle, otherwise the code. The text is cut to size - 1 characters and is
// skipped for a null buffer or non-positive size.
int VXA_F_MPI_MON_CLT_GetLastError(VXA_H_MON_CLIENT c, int size, char *buf) {
    if (!c) return -1;
    if (buf && size > 0) std::snprintf(buf, static_cast<size_t>(size), "%s", c->szLastError);
    return c->iLastError;
}

int VXA_F_MPI_MON_CLT_SetInfoToFile(VXA_H_MON_CLIENT c, int flag) {
    if (!c) return 0;
    c->iInfoToFile = flag;
    // The flag goes to the process-wide log, so it affects lines from every client, not only this
    // one.
    VXA_F_LOG_SetInfoToFile(flag);
    return 1;
}

// 0 for a null handle or missing queue; otherwise the queue's own result.
int VXA_F_MPI_MON_CLT_SetMsgMaxNum(VXA_H_MON_CLIENT c, int maxNum) {
    if (!c || !c->hMsgQueue) return 0;
    return VXA_F_TOOLS_QUEUE_SetMaxNum(c->hMsgQueue, maxNum);
}

VXA_H_EVENT VXA_F_MPI_MON_CLT_GetMsgEvent(VXA_H_MON_CLIENT c) {
    return c && c->hMsgQueue ? VXA_F_TOOLS_QUEUE_GetDataEvent(c->hMsgQueue) : nullptr;
}

// Pops one log record, waiting up to timeoutMs. Anything that is not exactly one 536-byte
// VXA_S_LOG_MSG counts as failure.
int VXA_F_MPI_MON_CLT_GetMsg(VXA_H_MON_CLIENT c, int size, int *level, char *buf, int timeoutMs) {
    if (!c || !c->hMsgQueue) return 0;
    VXA_S_LOG_MSG rec;
    int len = sizeof rec;
    if (!VXA_F_TOOLS_QUEUE_PopDataToBuf(c->hMsgQueue, &rec, &len, timeoutMs) || len != sizeof rec) return 0;
    // The record arrives as raw bytes, so the text is forced to end inside its field before it is
    // copied out with its time prefix.
    rec.szText[sizeof rec.szText - 1] = 0;
    if (level) *level = rec.iLevel;
    if (buf && size > 0) std::snprintf(buf, static_cast<size_t>(size), "%s", rec.szText);
    return 1;
}

// The log server belongs to the whole process, so no client handle is involved.
int VXA_F_MPI_MON_CLT_StartLogServer(uint16_t port) { return VXA_F_LOG_StartLogServer(port); }

void VXA_F_MPI_MON_CLT_StopLogServer() { VXA_F_LOG_StopLogServer(); }

// ---------------------------------------------------------------- administration

int VXA_F_MPI_MON_CLT_Register(VXA_H_MON_CLIENT c, const char *user, const char *pwd, const char *text) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_Register")) return 0;
    std::vector<unsigned char> p(192, 0);
    PutText(p, 0, 32, user);
    PutText(p, 32, 32, pwd);
    PutText(p, 64, 128, text);
    Reply r;
    if (!Call(c, "Register account", VXA_MON_FUNC_Register, p, r)) return 0;
    VXA_F_LOG_Info("Register account success!");
    return 1;
}

// Payload: user and password, 32 bytes each, no session id.
int VXA_F_MPI_MON_CLT_Unregister(VXA_H_MON_CLIENT c, const char *user, const char *pwd) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_Unregister")) return 0;
    std::vector<unsigned char> p(64, 0);
    PutText(p, 0, 32, user);
    PutText(p, 32, 32, pwd);
    Reply r;
    if (!Call(c, "Unregister account", VXA_MON_FUNC_Unregister, p, r)) return 0;
    VXA_F_LOG_Info("Logoff account success!");
    return 1;
}

// Layout: session 0, stored flag 4 (128 bytes), a at 132, five 32-byte texts from 136, b at 296,
// cc at 300, four 32-byte texts from 304, longText at 432 (512 bytes), 944 bytes in all.
int VXA_F_MPI_MON_CLT_UpdateClientInfo(VXA_H_MON_CLIENT c, int a, const char *t1, const char *t2, const char *t3,
                                       const char *t4, const char *t5, int b, int cc, const char *t6, const char *t7,
                                       const char *t8, const char *t9, const char *longText) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_UpdateClientInfo")) return 0;
    std::vector<unsigned char> p(944, 0);
    PutU32(p, 0, c->dwSessionId);
    PutText(p, 4, 128, c->szClientFlag);
    PutU32(p, 132, static_cast<uint32_t>(a));
    const char *five[] = {t1, t2, t3, t4, t5};
    for (int i = 0; i < 5; ++i) PutText(p, 136 + 32 * i, 32, five[i]);
    PutU32(p, 296, static_cast<uint32_t>(b));
    PutU32(p, 300, static_cast<uint32_t>(cc));
    const char *four[] = {t6, t7, t8, t9};
    for (int i = 0; i < 4; ++i) PutText(p, 304 + 32 * i, 32, four[i]);
    PutText(p, 432, 512, longText);
    Reply r;
    if (!Call(c, "Update client info", VXA_MON_FUNC_UpdateClientInfo, p, r)) return 0;
    VXA_F_LOG_Info("Update client info success!");
    return 1;
}

// Payload: user, current password and new password, 32 bytes each, no session id.
int VXA_F_MPI_MON_CLT_ModifyUserPwd(VXA_H_MON_CLIENT c, const char *user, const char *pwd, const char *newPwd) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_ModifyUserPwd")) return 0;
    std::vector<unsigned char> p(96, 0);
    PutText(p, 0, 32, user);
    PutText(p, 32, 32, pwd);
    PutText(p, 64, 32, newPwd);
    Reply r;
    if (!Call(c, "Modify user pwd", VXA_MON_FUNC_ModifyUserPwd, p, r)) return 0;
    VXA_F_LOG_Info("Modify pwd success!");
    return 1;
}

namespace {
// Rights: a count from the reply, 0 to 128 and never past the reply.
int ReadRights(const Reply &r, int countAt, int *out_count, int *out_rights) {
    // Clamped first to 0 and VXA_MON_RIGHTS_MAX, then to the ints present. With countAt 68 and a
    // reply of 80 bytes, (80 - 68 - 4) / 4 = 2 rights are read. out_rights must hold as many ints
    // as the returned count.
    int count = GetI32(r.buf + countAt);
    if (count < 0) count = 0;
    if (count > VXA_MON_RIGHTS_MAX) count = VXA_MON_RIGHTS_MAX;
    int fit = (r.len - countAt - 4) / 4;
    if (count > fit) count = fit;
    for (int i = 0; i < count; ++i)
        if (out_rights) out_rights[i] = GetI32(r.buf + countAt + 4 + 4 * i);
    if (out_count) *out_count = count;
    return count;
}
}  // namespace

// The user goes at offset 4 of a 556-byte payload. Reply: value at 36, rights count at 40, so 44
// bytes are needed before the count can be read.
int VXA_F_MPI_MON_CLT_QueryUserGlobalPopedom(VXA_H_MON_CLIENT c, const char *user, int *value, int *count,
                                             int *rights) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_QueryUserGlobalPopedom")) return 0;
    const char *phrase = "Query user global popedom";
    std::vector<unsigned char> p(556, 0);
    PutText(p, 4, 32, user);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_QueryUserGlobalPopedom, p, r)) return 0;
    if (ShortReply(c, phrase, r, 44)) return 0;
    if (value) *value = GetI32(r.buf + 36);
    ReadRights(r, 40, count, rights);
    VXA_F_LOG_Info("Query user global popedom success!");
    return 1;
}

// The two texts go at 4 and 36. Reply: rights count at 68, rights from 72.
int VXA_F_MPI_MON_CLT_QueryUserDevPopedom(VXA_H_MON_CLIENT c, const char *t1, const char *t2, int *count,
                                          int *rights) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_QueryUserDevPopedom")) return 0;
    const char *phrase = "Query user dev popedom";
    std::vector<unsigned char> p(584, 0);
    PutText(p, 4, 32, t1);
    PutText(p, 36, 32, t2);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_QueryUserDevPopedom, p, r)) return 0;
    if (ShortReply(c, phrase, r, 72)) return 0;
    ReadRights(r, 68, count, rights);
    VXA_F_LOG_Info("Query user dev popedom success!");
    return 1;
}

// Returns the new node's id from reply offset 76, or 0 on any failure; without a session it
// returns 0 and sets no last error.
uint32_t VXA_F_MPI_MON_CLT_AddNode(VXA_H_MON_CLIENT c, int type, uint32_t parent, const char *name, const char *devId) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_AddNode")) return 0;
    const char *phrase = "Add node";
    if (c->dwSessionId == 0) return 0;
    // A null device id is allowed and leaves the field empty; a non-null one must fit whole.
    if (devId && !Fits(devId, 32)) {
        SetLastError(c, 11, "%s fail, device id too long.", phrase);
        return 0;
    }
    std::vector<unsigned char> p(80, 0);
    PutU32(p, 0, c->dwSessionId);
    PutU32(p, 4, static_cast<uint32_t>(type));
    PutU32(p, 8, parent);
    PutText(p, 12, 32, name);
    PutText(p, 44, 32, devId);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_AddNode, p, r)) return 0;
    if (ShortReply(c, phrase, r, 80)) return 0;
    return GetU32(r.buf + 76);
}

// Returns Call's 1 or 0 directly; nothing is read from the reply.
int VXA_F_MPI_MON_CLT_DelNode(VXA_H_MON_CLIENT c, uint32_t nodeId) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_DelNode")) return 0;
    std::vector<unsigned char> p(8, 0);
    PutU32(p, 0, c->dwSessionId);
    PutU32(p, 4, nodeId);
    Reply r;
    return Call(c, "Delete node", VXA_MON_FUNC_DelNode, p, r);
}

// name and devId, when not null, must hold 32 bytes each. Reply: ints at 8 and 12, name at 16,
// device id at 48.
int VXA_F_MPI_MON_CLT_QueryNodeInfo(VXA_H_MON_CLIENT c, uint32_t nodeId, int *v1, int *v2, char *name, char *devId) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_QueryNodeInfo")) return 0;
    const char *phrase = "Query node info";
    std::vector<unsigned char> p(80, 0);
    PutU32(p, 0, c->dwSessionId);
    PutU32(p, 4, nodeId);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_QueryNodeInfo, p, r)) return 0;
    if (ShortReply(c, phrase, r, 80)) return 0;
    if (v1) *v1 = GetI32(r.buf + 8);
    if (v2) *v2 = GetI32(r.buf + 12);
    GetText(r.buf + 16, 32, name, 32);
    GetText(r.buf + 48, 32, devId, 32);
    return 1;
}

// Payload: session, cameraFlag, cc, the connection text at 12 (1024 bytes), b at 1036. The reply
// must be 1072 bytes, and the new device id at 1040 goes to out_devId, which needs 32 bytes.
int VXA_F_MPI_MON_CLT_AddDev(VXA_H_MON_CLIENT c, int cameraFlag, int cc, int b, const char *conn, char *out_devId) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_AddDev")) return 0;
    const char *phrase = "Add dev";
    std::vector<unsigned char> p(1072, 0);
    PutU32(p, 0, c->dwSessionId);
    PutU32(p, 4, static_cast<uint32_t>(cameraFlag));
    PutU32(p, 8, static_cast<uint32_t>(cc));
    PutText(p, 12, 1024, conn);
    PutU32(p, 1036, static_cast<uint32_t>(b));
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_AddDev, p, r)) return 0;
    if (ShortReply(c, phrase, r, 1072)) return 0;
    GetText(r.buf + 1040, 32, out_devId, 32);
    return 1;
}

// A null device id fails Fits, so it is refused with last error 11.
int VXA_F_MPI_MON_CLT_DelDev(VXA_H_MON_CLIENT c, const char *devId) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_DelDev")) return 0;
    const char *phrase = "Delete dev";
    if (!Fits(devId, 32)) {
        SetLastError(c, 11, "%s fail, device id too long.", phrase);
        return 0;
    }
    std::vector<unsigned char> p(36, 0);
    PutU32(p, 0, c->dwSessionId);
    PutText(p, 4, 32, devId);
    Reply r;
    return Call(c, phrase, VXA_MON_FUNC_DelDev, p, r);
}

// Payload: session, the node's device id at 4, the connection text at 36 (1024 bytes).
int VXA_F_MPI_MON_CLT_ModifyDevConnParam(VXA_H_MON_CLIENT c, const _WQ_VXA_S_MPI_MON_DEV_NODE *node,
                                         const char *conn) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_ModifyDevConnParam")) return 0;
    const char *phrase = "Modify dev connect param";
    if (!node || !Fits(node->szDevId, 32)) {
        SetLastError(c, 11, "%s fail, bad argument.", phrase);
        return 0;
    }
    std::vector<unsigned char> p(1060, 0);
    PutU32(p, 0, c->dwSessionId);
    PutText(p, 4, 32, node->szDevId);
    PutText(p, 36, 1024, conn);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_ModifyDevConnParam, p, r)) return 0;
    VXA_F_LOG_Info("Modify dev connect param success!");
    return 1;
}

// A null nodeId pointer sends id 0.
int VXA_F_MPI_MON_CLT_ModifyNodeName(VXA_H_MON_CLIENT c, const uint32_t *nodeId, const char *name) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_ModifyNodeName")) return 0;
    std::vector<unsigned char> p(40, 0);
    PutU32(p, 0, c->dwSessionId);
    PutU32(p, 4, nodeId ? *nodeId : 0);
    PutText(p, 8, 32, name);
    Reply r;
    if (!Call(c, "Modify node name", VXA_MON_FUNC_ModifyNodeName, p, r)) return 0;
    VXA_F_LOG_Info("Modify node name success!");
    return 1;
}

// The state is the int at reply offset 36.
int VXA_F_MPI_MON_CLT_QueryDevState(VXA_H_MON_CLIENT c, const _WQ_VXA_S_MPI_MON_DEV_NODE *node, int *state) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_QueryDevState")) return 0;
    const char *phrase = "Query dev state";
    if (!node || !Fits(node->szDevId, 32)) {
        SetLastError(c, 11, "%s fail, bad argument.", phrase);
        return 0;
    }
    std::vector<unsigned char> p(40, 0);
    PutU32(p, 0, c->dwSessionId);
    PutText(p, 4, 32, node->szDevId);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_QueryDevState, p, r)) return 0;
    if (ShortReply(c, phrase, r, 40)) return 0;
    if (state) *state = GetI32(r.buf + 36);
    VXA_F_LOG_Info("Query dev state success!");
    return 1;
}

// Layout: session, device id at 4, a, b and cc at 36, 40 and 44, name at 48 (32 bytes).
int VXA_F_MPI_MON_CLT_SetPtzName(VXA_H_MON_CLIENT c, const char *devId, int a, int b, int cc, const char *name) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_SetPtzName")) return 0;
    const char *phrase = "Set ptz name";
    if (!Fits(devId, 32)) {
        SetLastError(c, 11, "%s fail, device id too long.", phrase);
        return 0;
    }
    std::vector<unsigned char> p(80, 0);
    PutU32(p, 0, c->dwSessionId);
    PutText(p, 4, 32, devId);
    PutU32(p, 36, static_cast<uint32_t>(a));
    PutU32(p, 40, static_cast<uint32_t>(b));
    PutU32(p, 44, static_cast<uint32_t>(cc));
    PutText(p, 48, 32, name);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_SetPtzName, p, r)) return 0;
    VXA_F_LOG_Info("Set ptz name success!");
    return 1;
}

// Reply: count at 36, then 40-byte entries from offset 40, each with two ints and a 32-byte name.
// A reply of 120 bytes holds (120 - 40) / 40 = 2 entries.
VXA_H_LIST VXA_F_MPI_MON_CLT_PtzNameList_Query(VXA_H_MON_CLIENT c, const char *devId) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_PtzNameList_Query")) return nullptr;
    const char *phrase = "Query ptz name list";
    if (!Fits(devId, 32)) {
        SetLastError(c, 11, "%s fail, device id too long.", phrase);
        return nullptr;
    }
    std::vector<unsigned char> p(40, 0);
    PutU32(p, 0, c->dwSessionId);
    PutText(p, 4, 32, devId);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_PtzNameListQuery, p, r)) return nullptr;
    if (ShortReply(c, phrase, r, 40)) return nullptr;
    VXA_H_LIST list = VXA_F_TOOLS_LIST_Create();
    if (!list) {
        SetLastError(c, 12, "Create list fail.");
        return nullptr;
    }
    int count = GetI32(r.buf + 36);
    int fit = (r.len - 40) / 40;
    if (count < 0) count = 0;
    if (count > fit) count = fit;
    for (int i = 0; i < count; ++i) {
        const char *e = r.buf + 40 + 40 * i;
        auto *entry =
            static_cast<VXA_S_MPI_MON_PTZ_NAME *>(VXA_F_TOOLS_LIST_AddNode(list, sizeof(VXA_S_MPI_MON_PTZ_NAME)));
        if (!entry) {
            SetLastError(c, 1, "Add data to list fail.");
            VXA_F_TOOLS_LIST_Destroy(list);
            return nullptr;
        }
        entry->iValue1 = GetI32(e);
        entry->iValue2 = GetI32(e + 4);
        GetText(e + 8, 32, entry->szName, sizeof entry->szName);
    }
    VXA_F_TOOLS_LIST_MoveFirst(list);
    VXA_F_LOG_Info("Query ptz name list success!");
    return list;
}

void VXA_F_MPI_MON_CLT_PtzNameList_MoveFirst(VXA_H_MON_CLIENT, VXA_H_LIST list) { VXA_F_TOOLS_LIST_MoveFirst(list); }

VXA_S_MPI_MON_PTZ_NAME *VXA_F_MPI_MON_CLT_PtzNameList_GetNextNode(VXA_H_MON_CLIENT, VXA_H_LIST list) {
    return static_cast<VXA_S_MPI_MON_PTZ_NAME *>(VXA_F_TOOLS_LIST_GetNext(list));
}

void VXA_F_MPI_MON_CLT_PtzNameList_Release(VXA_H_MON_CLIENT, VXA_H_LIST list) { VXA_F_TOOLS_LIST_Destroy(list); }

// conn needs 1024 bytes, and ip and ip2 need 128 each. The payload also carries this client's own
// server address at 36 and its port, little-endian, at 164 and 165.
int VXA_F_MPI_MON_CLT_QueryDevConnParam(VXA_H_MON_CLIENT c, const char *devId, int *devType, int *streamServer,
                                        int *vendorId, char *conn, char *ip, uint16_t *port, char *ip2,
                                        uint16_t *port2) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_QueryDevConnParam")) return 0;
    const char *phrase = "Query dev connect param";
    if (!Fits(devId, 32)) {
        SetLastError(c, 11, "%s fail, device id too long.", phrase);
        return 0;
    }
    std::vector<unsigned char> p(1464, 0);
    PutU32(p, 0, c->dwSessionId);
    PutText(p, 4, 32, devId);
    PutText(p, 36, 128, c->szServerAddr);
    p[164] = static_cast<unsigned char>(c->usPort);
    p[165] = static_cast<unsigned char>(c->usPort >> 8);
    Reply r;
    if (!Call(c, phrase, VXA_MON_FUNC_QueryDevConnParam, p, r, true)) return 0;
    // Result 31 gets its own message; any other non-zero result is reported with its number.
    if (r.result == 31) {
        SetLastError(c, 11, "Query dev connect param fail, no idle stream server.");
        return 0;
    }
    if (r.result != 0) {
        SetLastError(c, 11, "Query dev connect param fail, ret is %d.", r.result);
        return 0;
    }
    if (ShortReply(c, phrase, r, 1464)) return 0;
    // Reply layout: ints at 168, 172 and 176, connection text at 180, first address at 1204 with
    // its port at 1332, second address at 1334 with its port at 1462.
    if (devType) *devType = GetI32(r.buf + 168);
    if (streamServer) *streamServer = GetI32(r.buf + 172);
    if (vendorId) *vendorId = GetI32(r.buf + 176);
    GetText(r.buf + 180, 1024, conn, 1024);
    char first[128];
    GetText(r.buf + 1204, 128, first, sizeof first);
    VXA_F_SYS_SOCKET_GetHostIp(first, ip);
    // ip ends up with the first address text as it came in the reply, terminator included.
    if (ip) std::memcpy(ip, first, std::strlen(first) + 1);
    if (port) *port = static_cast<uint16_t>(static_cast<unsigned char>(r.buf[1332]) |
                                            (static_cast<unsigned char>(r.buf[1333]) << 8));
    char second[128];
    GetText(r.buf + 1334, 128, second, sizeof second);
    uint16_t secondPort = static_cast<uint16_t>(static_cast<unsigned char>(r.buf[1462]) |
                                                (static_cast<unsigned char>(r.buf[1463]) << 8));
    // The second address counts only when both its text and its port are non-zero; otherwise ip2
    // is emptied and port2 set to 0.
    bool haveSecond = second[0] && secondPort != 0;
    if (ip2) {
        if (haveSecond)
            std::memcpy(ip2, second, std::strlen(second) + 1);
        else
            ip2[0] = 0;
    }
    if (port2) *port2 = haveSecond ? secondPort : 0;
    return 1;
}

// Type 0 adds a node with no device. Any other type first adds a device (cameraFlag 0 for type 1,
// else 1) and then a node that carries the device id the server returned.
int VXA_F_MPI_MON_CLT_AddDevNode(VXA_H_MON_CLIENT c, int type, const uint32_t *parent, const char *name, int b, int cc,
                                 const char *conn, _WQ_VXA_S_MPI_MON_DEV_NODE *out) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_AddDevNode")) return 0;
    if (!out) return 0;
    uint32_t parentId = parent ? *parent : 0;
    if (type == 0) {
        out->szDevId[0] = 0;
    } else if (!VXA_F_MPI_MON_CLT_AddDev(c, type != 1 ? 1 : 0, cc, b, conn, out->szDevId)) {
        return 0;
    }
    // For type 0, szDevId was emptied above, so AddNode sends an empty device field.
    uint32_t nodeId = VXA_F_MPI_MON_CLT_AddNode(c, type, parentId, name, out->szDevId);
    if (nodeId != 0) {
        out->dwNodeId = nodeId;
        out->dwParentNodeId = parentId;
        out->iNodeType = type;
        std::snprintf(out->szNodeName, sizeof out->szNodeName, "%.31s", name ? name : "");
        VXA_F_LOG_Info("Add dev node success!");
        return 1;
    }
    // If the device delete succeeds, the last error stays AddNode's; if it fails, DelDev's error
    // replaces it.
    if (type != 0) {
        // The device must not stay on the platform without its node.
        VXA_F_MPI_MON_CLT_DelDev(c, out->szDevId);
        out->szDevId[0] = 0;
    }
    return 0;
}

// The node is deleted first. If that fails the device is left untouched, and a type 0 node has no
// device to delete.
int VXA_F_MPI_MON_CLT_DelDevNode(VXA_H_MON_CLIENT c, const _WQ_VXA_S_MPI_MON_DEV_NODE *node) {
    if (NullClient(c, "VXA_F_MPI_MON_CLT_DelDevNode")) return 0;
    if (!node) return 0;
    if (!VXA_F_MPI_MON_CLT_DelNode(c, node->dwNodeId)) {
        VXA_F_LOG_Error("VXA_F_MPI_MON_CLT_DelDevNode VXA_F_MPI_MON_CLT_DelNode fail.");
        return 0;
    }
    if (node->iNodeType != 0 && !VXA_F_MPI_MON_CLT_DelDev(c, node->szDevId)) {
        // The last error is DelDev's.
        VXA_F_LOG_Error("VXA_F_MPI_MON_CLT_DelDevNode VXA_F_MPI_MON_CLT_DelDev fail.");
        return 0;
    }
    VXA_F_LOG_Info("Del dev node success!");
    return 1;
}
