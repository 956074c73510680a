// The platform client's server connection (one transport client for one
// server address) and the plain synchronous direct TCP client with its
// optional receive-watch thread. -1 is "no socket" throughout.
#pragma once

#include <cstdint>

#include "VxaThread.h"
#include "VxaTrans.h"

struct VXA_S_VP_COM_SERVER {
    char szServerIp[128];
    int iPort;
    VXA_H_TRANS_CLIENT hTransClient;
};
typedef VXA_S_VP_COM_SERVER *VXA_H_VP_SERVER;

struct VXA_S_VP_COM_TCP_CLIENT;
typedef VXA_S_VP_COM_TCP_CLIENT *VXA_H_VP_TCP_CLIENT;

VXA_H_VP_SERVER VXA_F_VP_COM_StartServer(const char *in_szServerIp, uint16_t in_usPort,
                                         VXA_F_SMP_COM_TRANS_NOTIFY in_pNotify, void *in_pUser, int in_iTimeoutMs);
void VXA_F_VP_COM_StopServer(VXA_H_VP_SERVER in_hServer);
// -9 for a NULL connection, else the transport's result (0, -1 to -6).
int VXA_F_VP_COM_CallRemote(VXA_H_VP_SERVER in_hServer, uint32_t in_dwFuncId, const char *in_pData, int in_iDataLen,
                            int *out_piResult, char **inout_ppReply, int *inout_piReplyCap, int *out_piReplyLen,
                            int in_iTimeoutMs);
int VXA_F_VP_COM_SendRequest(VXA_H_VP_SERVER in_hServer, uint32_t in_dwFuncId, const char *in_pData, int in_iDataLen,
                             uint32_t *out_pdwTransId, uint32_t *out_pdwSeq, int in_iTimeoutMs);
int VXA_F_VP_COM_IsConnected(VXA_H_VP_SERVER in_hServer);
void VXA_F_VP_COM_FreeData(char *in_pData);

VXA_H_VP_TCP_CLIENT VXA_F_VP_COM_TcpClient_Connect(VXA_H_VP_SERVER in_hOwner, int in_iMode, const char *in_szIp,
                                                   uint16_t in_usPort, int in_iTimeoutMs);
// 0 sent; -1 not sent now; -2 not connected or connection lost; -10 NULL
// client, -11 no owner, -12 mode not 0.
int VXA_F_VP_COM_TcpClient_SendData(VXA_H_VP_TCP_CLIENT in_hClient, const char *in_pData, int in_iDataLen,
                                    int in_iTimeoutMs);
// Bytes received; 0 nothing within the time-out; -1 not connected or peer
// closed; -2 buffer size 0 or less, or a receive error; -10, -11, -12.
int VXA_F_VP_COM_TcpClient_RecvData(VXA_H_VP_TCP_CLIENT in_hClient, char *out_pBuf, int in_iBufSize,
                                    int in_iTimeoutMs);
int VXA_F_VP_COM_TcpClient_SetRecvWatch(VXA_H_VP_TCP_CLIENT in_hClient, int in_iFlag);
VXA_H_EVENT VXA_F_VP_COM_TcpClient_GetDataEvent(VXA_H_VP_TCP_CLIENT in_hClient);
int VXA_F_VP_COM_TcpClient_IsDisconnected(VXA_H_VP_TCP_CLIENT in_hClient);
void VXA_F_VP_COM_TcpClient_Destroy(VXA_H_VP_TCP_CLIENT in_hClient);
