// The platform's request/response transport: one client per TCP connection
// with its own thread that frames packets, answers and sends heartbeats,
// drops a silent link, runs timers and (optionally) reconnects.
//
// Packet: 16-byte net head, then for requests, replies, heartbeats and
// notifications a 24-byte transaction head and the payload; every integer is
// little-endian.
#pragma once

#include <cstdint>

// Net head, byte offsets.
enum {
    VXA_NET_HEAD_LEN = 16,
    VXA_TRANS_HEAD_LEN = 24,
    VXA_PACKET_HEAD_LEN = 40,
    VXA_NET_HEAD_FLAG = -1,  // 0xFFFFFFFF
    VXA_TRANS_VERSION = 0x0100,
    VXA_FUNC_HEARTBEAT = 1,
    VXA_TRANS_SLOTS = 512,
    VXA_TRANS_TIMERS = 256,
    VXA_TRANS_MAX_PACKET = 0x1400000,  // receive buffer limit, also the largest packet
    VXA_TRANS_MAX_BACKLOG = 0x400000,
};

// Transaction head as the notify callback sees it (the bytes from offset 16).
struct VXA_S_SMP_COM_TRANS_HEAD {
    uint16_t usVersion;
    uint16_t usRespFlag;
    uint32_t dwFuncId;
    uint32_t dwTransId;
    uint32_t dwSeq;
    int32_t iResult;
    int32_t iDataLen;
};
static_assert(sizeof(VXA_S_SMP_COM_TRANS_HEAD) == 24, "transaction head is 24 bytes");

struct VXA_S_SMP_COM_TRANS_CLIENT;
typedef VXA_S_SMP_COM_TRANS_CLIENT *VXA_H_TRANS_CLIENT;

// in_pTransHead points at the received packet's transaction head (valid only
// during the call), in_iLen is the packet's length less its 16-byte net head.
typedef int (*VXA_F_SMP_COM_TRANS_NOTIFY)(void *in_pUser, const unsigned char *in_pTransHead, int in_iLen);
// in_iState: 1 connected, 0 connection lost.
typedef void (*VXA_F_SMP_COM_TRANS_STATE)(void *in_pUser, int in_iState);
typedef void (*VXA_F_SMP_COM_TRANS_TIMER)(int in_iKey, void *in_pUser);

VXA_H_TRANS_CLIENT VXA_F_SMP_COM_TRANS_StartClient(const char *in_szIp, uint16_t in_usPort,
                                                   VXA_F_SMP_COM_TRANS_NOTIFY in_pNotify, void *in_pNotifyUser,
                                                   int in_iTimeoutMs);
VXA_H_TRANS_CLIENT VXA_F_SMP_COM_TRANS_StartClientEx(const char *in_szIp, uint16_t in_usPort,
                                                     VXA_F_SMP_COM_TRANS_NOTIFY in_pNotify, void *in_pNotifyUser,
                                                     VXA_F_SMP_COM_TRANS_STATE in_pState, void *in_pStateUser,
                                                     int in_iAutoReconnect);
// Stops the thread, closes the connection and frees the client. A thread
// that does not end within the stop wait frees the client itself when it
// does; nothing is freed under it.
void VXA_F_SMP_COM_TRANS_StopClient(VXA_H_TRANS_CLIENT in_hClient);
void VXA_F_SMP_COM_TRANS_SetStateCallback(VXA_H_TRANS_CLIENT in_hClient, VXA_F_SMP_COM_TRANS_STATE in_pState,
                                          void *in_pUser);
void VXA_F_SMP_COM_TRANS_SetAutoReconnect(VXA_H_TRANS_CLIENT in_hClient, int in_iFlag);
int VXA_F_SMP_COM_TRANS_IsConnected(VXA_H_TRANS_CLIENT in_hClient);
int VXA_F_SMP_COM_TRANS_AddTimer(VXA_H_TRANS_CLIENT in_hClient, int in_iIntervalSec, int in_iKey,
                                 VXA_F_SMP_COM_TRANS_TIMER in_pTimer, void *in_pUser);
void VXA_F_SMP_COM_TRANS_DelTimer(VXA_H_TRANS_CLIENT in_hClient, int in_iKey);
// 0 success; -1 NULL client; -2 not connected; -3 no free transaction slot;
// -4 sending failed; -5 no reply within the time-out; -6 reply buffer not
// allocated. The reply buffer follows VXA_F_MEM_MG_SetDataToBuf (NULL and 0
// for none) and is freed with VXA_F_SMP_COM_TRANS_FreeData.
int VXA_F_SMP_COM_TRANS_CallRemoteProcess(VXA_H_TRANS_CLIENT in_hClient, uint32_t in_dwFuncId, const char *in_pData,
                                          int in_iDataLen, int *out_piResult, char **inout_ppReply,
                                          int *inout_piReplyCap, int *out_piReplyLen, int in_iTimeoutMs);
int VXA_F_SMP_COM_TRANS_SendRequData(VXA_H_TRANS_CLIENT in_hClient, uint32_t in_dwFuncId, const char *in_pData,
                                     int in_iDataLen, uint32_t *out_pdwTransId, uint32_t *out_pdwSeq,
                                     int in_iTimeoutMs);
int VXA_F_SMP_COM_TRANS_SendPacketData(VXA_H_TRANS_CLIENT in_hClient, const char *in_pData, int in_iDataLen,
                                       int in_iTimeoutMs);
void VXA_F_SMP_COM_TRANS_FreeData(char *in_pData);

// Timings of clients started from now on: heartbeat interval (30000 ms),
// silence after which a link that has sent at least one packet is dropped
// (0: three heartbeat intervals), wait between reconnect attempts (3000 ms),
// a reconnect's connect time-out (6000 ms), StopClient's wait for the thread
// (5000 ms). A value of 0 (below 0 for the silence) keeps the current one.
struct VXA_S_SMP_COM_TRANS_TIMINGS {
    int iHeartbeatMs;
    int iSilenceMs;
    int iReconnectMs;
    int iReconnectTimeoutMs;
    int iStopWaitMs;
};
void VXA_F_SMP_COM_TRANS_SetTimings(const VXA_S_SMP_COM_TRANS_TIMINGS *in_pTimings);
void VXA_F_SMP_COM_TRANS_GetTimings(VXA_S_SMP_COM_TRANS_TIMINGS *out_pTimings);
// The clock (milliseconds) heartbeats, silence, timers and reconnects read;
// NULL for the monotonic clock.
void VXA_F_SMP_COM_TRANS_SetClock(int64_t (*in_pClockMs)());
// Test hook: how many turns the client's thread has completed.
int64_t VXA_F_SMP_COM_TRANS_Test_Turns(VXA_H_TRANS_CLIENT in_hClient);
// Test hook: the client's socket (-1 without a connection).
int VXA_F_SMP_COM_TRANS_Test_Socket(VXA_H_TRANS_CLIENT in_hClient);

// Little-endian helpers shared by the platform modules.
inline void VxaPutU16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void VxaPutU32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t VxaGetU16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t VxaGetU32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline int32_t VxaGetI32(const unsigned char *p) { return static_cast<int32_t>(VxaGetU32(p)); }
