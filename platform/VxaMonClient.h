// The monitoring platform's client interface: one client object per account,
// its server connection, login and logout, the device tree level by level,
// node information, last errors, the message queue of log lines, and the
// administration requests. Every request blocks until its reply or its
// time-out; a client is used by one thread at a time.
#pragma once

#include <cstdint>

#include "VxaThread.h"
#include "VxaTools.h"
#include "VxaVpCom.h"

// One node of the platform's device tree, copied field by field from the
// device-list reply.
struct _WQ_VXA_S_MPI_MON_DEV_NODE {
    uint32_t dwNodeId;
    uint32_t dwParentNodeId;
    int32_t iNodeType;      // 0 directory, 1 recorder, other values cameras
    char szNodeName[32];    // GB 18030 text
    char szDevId[32];       // empty for directories
    uint8_t ucRes[3];
    int32_t iRes[3];
};
// The fields take 4+4+4+32+32 = 76 bytes and ucRes brings that to 79. One padding byte moves iRes
// to 80, and its 12 bytes end at 92. Adding or resizing a field makes the build fail here.
static_assert(sizeof(_WQ_VXA_S_MPI_MON_DEV_NODE) == 92, "device node is 92 bytes");

// QueryDevNodeInfo fills this for the node passed to it. It takes 1604 bytes (32+4+4+1024+512+28)
// with no padding, because every field after szDevId starts on a multiple of four.
struct VXA_S_MPI_MON_DEV_NODE_INFO {
    char szDevId[32];  // the caller's; not written
    int32_t iValue1;
    int32_t iValue2;
    char szText1[1024];
    char szText2[512];
    int32_t iValues[7];  // [1] a number, [2] longitude, [3] latitude
};

// One entry of a PTZ-name list.
struct VXA_S_MPI_MON_PTZ_NAME {
    int32_t iValue1;
    int32_t iValue2;
    char szName[32];
};
// 4+4+32 bytes with no padding. PtzNameList_GetNextNode hands out entries of this type.
static_assert(sizeof(VXA_S_MPI_MON_PTZ_NAME) == 40, "PTZ-name entry is 40 bytes");

struct VXA_S_MPI_MON_CLIENT;
// The struct is only declared, so callers keep the handle from CreateClient opaque. Every function
// below takes it except the log-server functions, GetTransErrorText and SetTimeouts.
typedef VXA_S_MPI_MON_CLIENT *VXA_H_MON_CLIENT;

// The connection states rise in the order a session goes through them: connecting, connected, then
// logged in.
enum {
    VXA_MON_STATE_NOT_CONNECTED = 0,
    VXA_MON_STATE_CONNECTING = 1,
    VXA_MON_STATE_CONNECTED = 2,
    VXA_MON_STATE_LOGGED_IN = 3,
    // This is not a state. It is the number of ints QueryUserGlobalPopedom may write to
    // out_piRights, the same 128 its comment gives.
    VXA_MON_RIGHTS_MAX = 128,
};

// Request ids.
enum : uint32_t {
    // The middle byte groups the ids. 0x01 covers the account and rights requests up to 0x30108,
    // 0x02 the node and device requests from 0x30201 to 0x3020C, and 0x03 the connection-parameter
    // query.
    VXA_MON_FUNC_Register = 0x30101,
    VXA_MON_FUNC_Unregister = 0x30102,
    VXA_MON_FUNC_Login = 0x30103,
    VXA_MON_FUNC_Logout = 0x30104,
    VXA_MON_FUNC_UpdateClientInfo = 0x30105,
    VXA_MON_FUNC_ModifyUserPwd = 0x30106,
    VXA_MON_FUNC_QueryUserGlobalPopedom = 0x30107,
    VXA_MON_FUNC_QueryUserDevPopedom = 0x30108,
    VXA_MON_FUNC_AddNode = 0x30201,
    VXA_MON_FUNC_DelNode = 0x30202,
    VXA_MON_FUNC_QueryNodeInfo = 0x30203,
    VXA_MON_FUNC_AddDev = 0x30204,
    VXA_MON_FUNC_DelDev = 0x30205,
    VXA_MON_FUNC_ModifyDevConnParam = 0x30206,
    VXA_MON_FUNC_ModifyNodeName = 0x30207,
    VXA_MON_FUNC_QueryDevNodeInfo = 0x30208,
    VXA_MON_FUNC_QueryDevState = 0x30209,
    VXA_MON_FUNC_DevListQuery = 0x3020A,
    VXA_MON_FUNC_SetPtzName = 0x3020B,
    VXA_MON_FUNC_PtzNameListQuery = 0x3020C,
    VXA_MON_FUNC_QueryDevConnParam = 0x30301,
};

// Session and device tree.
VXA_H_MON_CLIENT VXA_F_MPI_MON_CLT_CreateClient(const char *in_szServerAddr, uint16_t in_usPort);
void VXA_F_MPI_MON_CLT_DestroyClient(VXA_H_MON_CLIENT in_hMonClient);
int VXA_F_MPI_MON_CLT_ConnectServer(VXA_H_MON_CLIENT in_hMonClient, int in_iTimeoutMs);
void VXA_F_MPI_MON_CLT_DisconnectServer(VXA_H_MON_CLIENT in_hMonClient);
// Login waits on the login time-out, 12000 ms by default, which is twice the 6000 ms of the other
// requests. SetTimeouts can change both.
int VXA_F_MPI_MON_CLT_Login(VXA_H_MON_CLIENT in_hMonClient, const char *in_szUserName, const char *in_szPassword,
                            const char *in_szClientFlag);
void VXA_F_MPI_MON_CLT_Logout(VXA_H_MON_CLIENT in_hMonClient);
int VXA_F_MPI_MON_CLT_GetClientState(VXA_H_MON_CLIENT in_hMonClient);
// The client's server connection (NULL before ConnectServer), which the
// cameras made for this client hold on to.
VXA_H_VP_SERVER VXA_F_MPI_MON_CLT_GetServerConn(VXA_H_MON_CLIENT in_hMonClient);
// Returns a single level, the nodes whose parent is in_dwParentNodeId. Going deeper takes another
// Query with a child's dwNodeId, and each list returned goes back through DevList_Release.
VXA_H_LIST VXA_F_MPI_MON_CLT_DevList_Query(VXA_H_MON_CLIENT in_hMonClient, uint32_t in_dwParentNodeId);
void VXA_F_MPI_MON_CLT_DevList_MoveFirst(VXA_H_MON_CLIENT in_hMonClient, VXA_H_LIST in_hList);
// A list is walked with MoveFirst and then GetNextNode, the same pattern the PTZ-name list uses.
_WQ_VXA_S_MPI_MON_DEV_NODE *VXA_F_MPI_MON_CLT_DevList_GetNextNode(VXA_H_MON_CLIENT in_hMonClient,
                                                                  VXA_H_LIST in_hList);
void VXA_F_MPI_MON_CLT_DevList_Release(VXA_H_MON_CLIENT in_hMonClient, VXA_H_LIST in_hList);
// Takes a node from a device-list walk and fills out_pInfo, leaving out_pInfo->szDevId as the
// caller set it.
int VXA_F_MPI_MON_CLT_QueryDevNodeInfo(VXA_H_MON_CLIENT in_hMonClient, const _WQ_VXA_S_MPI_MON_DEV_NODE *in_pNode,
                                       VXA_S_MPI_MON_DEV_NODE_INFO *out_pInfo);
int VXA_F_MPI_MON_CLT_GetLastError(VXA_H_MON_CLIENT in_hMonClient, int in_iBufSize, char *out_szBuf);
int VXA_F_MPI_MON_CLT_SetInfoToFile(VXA_H_MON_CLIENT in_hMonClient, int in_iFlag);
int VXA_F_MPI_MON_CLT_SetMsgMaxNum(VXA_H_MON_CLIENT in_hMonClient, int in_iMaxNum);
VXA_H_EVENT VXA_F_MPI_MON_CLT_GetMsgEvent(VXA_H_MON_CLIENT in_hMonClient);
// Hands out one line of the client's message queue, with its level in *out_piLevel, into a buffer
// of in_iBufSize bytes. It waits at most in_iTimeoutMs.
int VXA_F_MPI_MON_CLT_GetMsg(VXA_H_MON_CLIENT in_hMonClient, int in_iBufSize, int *out_piLevel, char *out_szBuf,
                             int in_iTimeoutMs);
// Takes no client handle, so the log server is started and stopped once for the process, not once
// per client.
int VXA_F_MPI_MON_CLT_StartLogServer(uint16_t in_usPort);
void VXA_F_MPI_MON_CLT_StopLogServer();
// out_szBuf needs 512 bytes.
void VXA_F_MPI_MON_CLT_GetTransErrorText(const char *in_szPhrase, int in_iCode, char *out_szBuf);

// Administration requests.
int VXA_F_MPI_MON_CLT_Register(VXA_H_MON_CLIENT in_hMonClient, const char *in_szUserName,
                               const char *in_szPassword, const char *in_szText);
int VXA_F_MPI_MON_CLT_Unregister(VXA_H_MON_CLIENT in_hMonClient, const char *in_szUserName,
                                 const char *in_szPassword);
int VXA_F_MPI_MON_CLT_UpdateClientInfo(VXA_H_MON_CLIENT in_hMonClient, int in_iA, const char *in_szText1,
                                       const char *in_szText2, const char *in_szText3, const char *in_szText4,
                                       const char *in_szText5, int in_iB, int in_iC, const char *in_szText6,
                                       const char *in_szText7, const char *in_szText8, const char *in_szText9,
                                       const char *in_szLongText);
int VXA_F_MPI_MON_CLT_ModifyUserPwd(VXA_H_MON_CLIENT in_hMonClient, const char *in_szUserName,
                                    const char *in_szPassword, const char *in_szNewPassword);
// out_piRights needs room for 128 ints.
int VXA_F_MPI_MON_CLT_QueryUserGlobalPopedom(VXA_H_MON_CLIENT in_hMonClient, const char *in_szUser,
                                             int *out_piValue, int *out_piCount, int *out_piRights);
int VXA_F_MPI_MON_CLT_QueryUserDevPopedom(VXA_H_MON_CLIENT in_hMonClient, const char *in_szText1,
                                          const char *in_szText2, int *out_piCount, int *out_piRights);
// The new node id, 0 on failure.
uint32_t VXA_F_MPI_MON_CLT_AddNode(VXA_H_MON_CLIENT in_hMonClient, int in_iNodeType, uint32_t in_dwParentNodeId,
                                   const char *in_szName, const char *in_szDevId);
int VXA_F_MPI_MON_CLT_DelNode(VXA_H_MON_CLIENT in_hMonClient, uint32_t in_dwNodeId);
// out_szName and out_szDevId need 32 bytes each.
int VXA_F_MPI_MON_CLT_QueryNodeInfo(VXA_H_MON_CLIENT in_hMonClient, uint32_t in_dwNodeId, int *out_piValue1,
                                    int *out_piValue2, char *out_szName, char *out_szDevId);
// out_szDevId needs 32 bytes.
int VXA_F_MPI_MON_CLT_AddDev(VXA_H_MON_CLIENT in_hMonClient, int in_iCameraFlag, int in_iC, int in_iB,
                             const char *in_szConnParam, char *out_szDevId);
int VXA_F_MPI_MON_CLT_DelDev(VXA_H_MON_CLIENT in_hMonClient, const char *in_szDevId);
int VXA_F_MPI_MON_CLT_ModifyDevConnParam(VXA_H_MON_CLIENT in_hMonClient, const _WQ_VXA_S_MPI_MON_DEV_NODE *in_pNode,
                                         const char *in_szConnParam);
// The node id comes by pointer, as the parent id does in AddDevNode.
int VXA_F_MPI_MON_CLT_ModifyNodeName(VXA_H_MON_CLIENT in_hMonClient, const uint32_t *in_pdwNodeId,
                                     const char *in_szName);
int VXA_F_MPI_MON_CLT_QueryDevState(VXA_H_MON_CLIENT in_hMonClient, const _WQ_VXA_S_MPI_MON_DEV_NODE *in_pNode,
                                    int *out_piState);
int VXA_F_MPI_MON_CLT_SetPtzName(VXA_H_MON_CLIENT in_hMonClient, const char *in_szDevId, int in_iA, int in_iB,
                                 int in_iC, const char *in_szName);
// Lists the PTZ names of one device by its id. The list is walked and released in the same pattern
// as the device list.
VXA_H_LIST VXA_F_MPI_MON_CLT_PtzNameList_Query(VXA_H_MON_CLIENT in_hMonClient, const char *in_szDevId);
void VXA_F_MPI_MON_CLT_PtzNameList_MoveFirst(VXA_H_MON_CLIENT in_hMonClient, VXA_H_LIST in_hList);
VXA_S_MPI_MON_PTZ_NAME *VXA_F_MPI_MON_CLT_PtzNameList_GetNextNode(VXA_H_MON_CLIENT in_hMonClient,
                                                                  VXA_H_LIST in_hList);
void VXA_F_MPI_MON_CLT_PtzNameList_Release(VXA_H_MON_CLIENT in_hMonClient, VXA_H_LIST in_hList);
// out_szConnParam needs 1024 bytes, the two IP texts 128 each.
int VXA_F_MPI_MON_CLT_QueryDevConnParam(VXA_H_MON_CLIENT in_hMonClient, const char *in_szDevId, int *out_piDevType,
                                        int *out_piStreamServer, int *out_piVendorId, char *out_szConnParam,
                                        char *out_szStreamIp, uint16_t *out_pusStreamPort, char *out_szStreamIp2,
                                        uint16_t *out_pusStreamPort2);
// Fills *out_pNode with the node added under *in_pdwParentNodeId. Note that here in_iB comes
// before in_iC, while AddDev takes in_iC first.
int VXA_F_MPI_MON_CLT_AddDevNode(VXA_H_MON_CLIENT in_hMonClient, int in_iNodeType, const uint32_t *in_pdwParentNodeId,
                                 const char *in_szName, int in_iB, int in_iC, const char *in_szConnParam,
                                 _WQ_VXA_S_MPI_MON_DEV_NODE *out_pNode);
int VXA_F_MPI_MON_CLT_DelDevNode(VXA_H_MON_CLIENT in_hMonClient, const _WQ_VXA_S_MPI_MON_DEV_NODE *in_pNode);

// Request time-outs for tests: ordinary requests (6000 ms) and login
// (12000 ms); 0 keeps a value.
void VXA_F_MPI_MON_CLT_SetTimeouts(int in_iRequestMs, int in_iLoginMs);
