// Growable byte buffers, lists of owned blocks with a read cursor, and a
// bounded blocking queue of byte blocks (at most 10000).
#pragma once

#include "VxaThread.h"

// Growable buffers: caller-owned pointer, capacity and used length, passed by
// address. Buffers grow to exactly the size needed. Results 1 or 0; a NULL
// argument, a negative length or a failed allocation changes nothing.
int VXA_F_MEM_MG_AddDataToBuf(char **inout_ppBuf, int *inout_piCap, int *inout_piLen, const char *in_pData,
                              int in_iLen);
int VXA_F_MEM_MG_SetDataToBuf(char **inout_ppBuf, int *inout_piCap, int *out_piLen, const char *in_pData,
                              int in_iLen);
int VXA_F_MEM_MG_CheckBufSize(char **inout_ppBuf, int *inout_piCap, int in_iSize);
int VXA_F_MEM_MG_ReserveBufSize(char **inout_ppBuf, int *inout_piCap, int *inout_piLen, int in_iSize);
// Frees a buffer grown by the calls above and clears pointer and capacity.
void VXA_F_MEM_MG_FreeBuf(char **inout_ppBuf, int *inout_piCap);

struct VXA_S_TOOLS_LIST;
typedef VXA_S_TOOLS_LIST *VXA_H_LIST;

enum { VXA_LIST_MAX_NODE_SIZE = 0x63FFFFF };

VXA_H_LIST VXA_F_TOOLS_LIST_Create();
// Additions to this list are made under its own mutex.
VXA_H_LIST VXA_F_TOOLS_LIST_CreateEx();
// A zeroed block of 1 to 0x63FFFFF bytes appended to the list, or NULL.
void *VXA_F_TOOLS_LIST_AddNode(VXA_H_LIST in_hList, int in_iSize);
int VXA_F_TOOLS_LIST_AddData(VXA_H_LIST in_hList, const void *in_pData, int in_iSize);
void VXA_F_TOOLS_LIST_MoveFirst(VXA_H_LIST in_hList);
void *VXA_F_TOOLS_LIST_GetNext(VXA_H_LIST in_hList);
void VXA_F_TOOLS_LIST_Destroy(VXA_H_LIST in_hList);

struct VXA_S_TOOLS_QUEUE;
typedef VXA_S_TOOLS_QUEUE *VXA_H_QUEUE;

enum { VXA_QUEUE_CAPACITY = 10000 };

int VXA_F_TOOLS_QUEUE_InitQueue(VXA_H_QUEUE *out_phQueue);
void VXA_F_TOOLS_QUEUE_UninitQueue(VXA_H_QUEUE *inout_phQueue);
// 1 when a copy was appended within the time-out. With a maximum count set
// and reached, the oldest block makes room.
int VXA_F_TOOLS_QUEUE_PushData(VXA_H_QUEUE in_hQueue, const void *in_pData, int in_iLen, int in_iTimeoutMs);
// 1 with the oldest block in the caller's buffer, grown (and its capacity
// updated) when too small; free it with VXA_F_TOOLS_QUEUE_FreeBuf.
int VXA_F_TOOLS_QUEUE_PopData(VXA_H_QUEUE in_hQueue, char **inout_ppBuf, int *inout_piCap, int *out_piLen,
                              int in_iTimeoutMs);
// 1 with the oldest block when it fits into *inout_piLen bytes; a block that
// does not fit is removed all the same and the result is 0.
int VXA_F_TOOLS_QUEUE_PopDataToBuf(VXA_H_QUEUE in_hQueue, void *out_pBuf, int *inout_piLen, int in_iTimeoutMs);
int VXA_F_TOOLS_QUEUE_DelData(VXA_H_QUEUE in_hQueue);
void VXA_F_TOOLS_QUEUE_FreeBuf(char **inout_ppBuf);
int VXA_F_TOOLS_QUEUE_SetMaxNum(VXA_H_QUEUE in_hQueue, int in_iMaxNum);
int VXA_F_TOOLS_QUEUE_GetDataNum(VXA_H_QUEUE in_hQueue);
VXA_H_EVENT VXA_F_TOOLS_QUEUE_GetDataEvent(VXA_H_QUEUE in_hQueue);
VXA_H_EVENT VXA_F_TOOLS_QUEUE_GetSpaceEvent(VXA_H_QUEUE in_hQueue);
