// The channel to a WQSP stream server: a direct TCP connection that logs in,
// asks for one acquisition channel (ACQID) and then receives audio and video
// chunks, with a thread of its own that frames them, reconnects and drops a
// connection whose media went silent.
//
// Every packet is a 4-byte big-endian length L and L bytes; the integers
// inside are little-endian.
#pragma once

#include <cstdint>

#include "VxaVpCom.h"

struct VXA_S_VPI_WQSP_CHANNEL;
typedef VXA_S_VPI_WQSP_CHANNEL *VXA_H_WQSP;

// in_iState: 1 connected again, 0 connection lost.
typedef void (*VXA_F_VPI_WQSP_STATE_CALLBACK)(int in_iAcqId, int in_iZero, int in_iState, void *in_pUser);
// in_iMediaType 0 video, 1 audio; in_iFrameFlag 0 for chunks 0x63/0x64, 1 for
// 0x65/0x66. The record is a 16-byte head (ACQID, 0, media value, data
// length, each an int) and the data; in_iRecordLen counts both.
typedef void (*VXA_F_VPI_WQSP_MEDIA_CALLBACK)(int in_iMediaType, int in_iFrameFlag, uint32_t in_dwTimeStamp,
                                              const char *in_pRecord, int in_iRecordLen, void *in_pUser);

enum {
    VXA_WQSP_LOGIN_LEN = 68,
    VXA_WQSP_CH_REQUEST_LEN = 10,
    VXA_WQSP_MAX_PACKET = 0x4FFFFF,
    VXA_WQSP_MEDIA_HEAD_LEN = 16,
    VXA_WQSP_CHUNK_MEDIA_VALUE = 0x61,
    VXA_WQSP_CHUNK_AUDIO = 0x62,
    VXA_WQSP_CHUNK_VIDEO_0 = 0x63,
    VXA_WQSP_CHUNK_VIDEO_0B = 0x64,
    VXA_WQSP_CHUNK_VIDEO_1 = 0x65,
    VXA_WQSP_CHUNK_VIDEO_1B = 0x66,
};

VXA_H_WQSP VXA_F_VPI_WQSP_PR_ConnectWqsServer(VXA_H_VP_SERVER in_hServer, const char *in_szIp, uint16_t in_usPort,
                                              const char *in_szUserName, const char *in_szPassword, int in_iAcqId,
                                              VXA_F_VPI_WQSP_STATE_CALLBACK in_pState, void *in_pUser,
                                              int in_iTimeoutMs);
// Media goes to the callback from now on (1; 0 for a NULL channel). Closing
// returns once no call of the old callback is running. Disconnecting closes
// live play and takes the state callback away first, so neither callback
// runs once it has returned, even when the thread outlives its stop wait.
int VXA_F_VPI_WQSP_PR_OpenRealplay(VXA_H_WQSP in_hChannel, int in_iStreamNo, VXA_F_VPI_WQSP_MEDIA_CALLBACK in_pMedia,
                                   void *in_pUser);
void VXA_F_VPI_WQSP_PR_CloseRealplay(VXA_H_WQSP in_hChannel, int in_iStreamNo);
void VXA_F_VPI_WQSP_PR_DisconnectWqsServer(VXA_H_WQSP in_hChannel);

// The login's account name and password, process-wide settings: at most 29
// and 19 characters (the fields are 30 and 20 bytes).
int VXA_F_VPI_WQSP_SetLoginAccount(const char *in_szName, const char *in_szPassword);

// Test hooks: turns the channel's thread has completed; the reconnect
// connect time-out (0 for 4000 ms); a channel with no connection or thread
// whose framing is fed by hand (1 while it would still hold a connection);
// the login reply check over a buffer (1 accepted, 0 more bytes needed, -1
// refused or malformed; *out_piUsed the bytes of the reply).
int64_t VXA_F_VPI_WQSP_PR_Test_Turns(VXA_H_WQSP in_hChannel);
void VXA_F_VPI_WQSP_PR_Test_SetReconnectTimeout(int in_iMs);
// Test hook: how long a disconnect waits for the thread (0 for 5000 ms).
void VXA_F_VPI_WQSP_PR_Test_SetStopWait(int in_iMs);
VXA_H_WQSP VXA_F_VPI_WQSP_PR_Test_CreateDetached(int in_iAcqId, VXA_F_VPI_WQSP_MEDIA_CALLBACK in_pMedia,
                                                 void *in_pUser);
int VXA_F_VPI_WQSP_PR_Test_Feed(VXA_H_WQSP in_hChannel, const char *in_pData, int in_iLen);
int VXA_F_VPI_WQSP_PR_Test_CheckLoginReply(const char *in_pData, int in_iLen, int *out_piUsed);
