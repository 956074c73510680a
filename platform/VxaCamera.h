// Platform cameras: the abstract camera a monitoring-platform device is played
// through, the factory that picks its class from the platform's connection
// parameters, and the bounded frame and alarm lists that hold what a
// receiving thread got until the user takes it.
#pragma once

#include <atomic>
#include <cstdint>

#include "VxaMonClient.h"
#include "VxaThread.h"
#include "VxaTools.h"
#include "VxaVpCom.h"

// Frame head as the stream server delivers it (60 bytes on the wire, every
// field little-endian, read field by field).
struct VXA_S_VPI_FRAME_HEAD {
    int32_t iMediaType;       // 0 video, 1 audio
    uint32_t dwTimeStamp;     // as delivered by the stream server
    int32_t iVideoEncode;     // 10 for frames of the channel protocol
    int32_t iRes1[4];         // further values from the stream server
    int32_t iVideoFrameType;  // 1 or 2 for frames of the channel protocol
    int32_t iAudioEncode;     // 20 for frames of the channel protocol
    int32_t iRes2[2];
    int32_t iAudioValue;      // 1 for frames of the channel protocol
    int32_t iRes3[3];
};
static_assert(sizeof(VXA_S_VPI_FRAME_HEAD) == 60, "frame head is 60 bytes");

struct VXA_S_VPI_FRAME {
    VXA_S_VPI_FRAME_HEAD head;
    char *pData;  // NULL for a frame without data
    int iDataLen;
};

struct VXA_S_VPI_ALARM_HEAD {
    char szDevId[32];
    int32_t iAlarmType;
    uint16_t usYear;
    uint16_t usMonth;
    uint8_t ucDay;
    uint8_t ucHour;
    uint8_t ucMinute;
    uint8_t ucSecond;
    uint32_t dwValue;
    uint8_t ucRes[8];
};
static_assert(sizeof(VXA_S_VPI_ALARM_HEAD) == 56, "alarm head is 56 bytes");

struct VXA_S_VPI_ALARM {
    VXA_S_VPI_ALARM_HEAD head;
    char *pData;   // the alarm text, zero-terminated
    int iDataLen;  // text length including its zero
};

// A time as the stream server defines it, passed through unread.
struct VXA_S_VPI_RECORD_TIME {
    uint8_t ucBytes[12];
};

// One record file of a search, as handed to the user.
struct VXA_S_VPI_RECORD_FILE {
    char szFileName[128];
    int32_t iValue2;
    int32_t iValue3;
    VXA_S_VPI_RECORD_TIME stStartTime;
    VXA_S_VPI_RECORD_TIME stEndTime;
    int32_t iValue1;
    int32_t iValue4;
    int32_t iValue5;
};
static_assert(sizeof(VXA_S_VPI_RECORD_FILE) == 172, "record-file entry is 172 bytes");

// Both callbacks run on the thread that received the data; head and data are
// valid only during the call.
typedef void (*VXA_F_VPI_MEDIA_CALLBACK)(void *in_pUser, const VXA_S_VPI_FRAME_HEAD *in_pHead, const char *in_pData,
                                         int in_iDataLen);
typedef void (*VXA_F_VPI_ALARM_CALLBACK)(void *in_pUser, const VXA_S_VPI_ALARM_HEAD *in_pHead, const char *in_pText,
                                         int in_iTextLen);

enum {
    VXA_CAMERA_NOT_CONNECTED = 0,
    VXA_CAMERA_CONNECTING = 1,
    VXA_CAMERA_CONNECTED = 2,
    VXA_CAMERA_LIST_CAPACITY = 1024,
};

class VXA_I_MPI_MON_Camera {
public:
    virtual ~VXA_I_MPI_MON_Camera() = default;
    virtual int Connect(int in_iTimeoutMs) = 0;
    virtual void Disconnect() = 0;
    virtual int GetConnectState() = 0;
    virtual int GetPlayType() = 0;
    virtual int GetPlayState() = 0;
    virtual int GetLastError(int in_iBufSize, char *out_szBuf) = 0;
    virtual VXA_H_LIST SearchRecordFile(const VXA_S_VPI_RECORD_TIME *in_pStart, const VXA_S_VPI_RECORD_TIME *in_pEnd,
                                        int in_iFileType) = 0;
    virtual void FreeRecordFileList(VXA_H_LIST in_hList) = 0;
    virtual int RecordFileListMoveFirst(VXA_H_LIST in_hList) = 0;
    virtual int RecordFileListGetNext(VXA_H_LIST in_hList, VXA_S_VPI_RECORD_FILE *out_pEntry) = 0;
    virtual int StartRealplay(int in_iStreamNo) = 0;
    virtual int StartRealplayEx(int in_iStreamNo, VXA_F_VPI_MEDIA_CALLBACK in_pCallback, void *in_pUser) = 0;
    virtual int StartBackplay(const char *in_szFileName) = 0;
    virtual int StartBackplayEx(const char *in_szFileName, VXA_F_VPI_MEDIA_CALLBACK in_pCallback,
                                void *in_pUser) = 0;
    virtual int StopPlay() = 0;
    virtual int PlayControl(int in_iCommand, int in_iValue) = 0;
    virtual VXA_S_VPI_FRAME *GetFrame(int in_iTimeoutMs) = 0;
    virtual void FreeFrame(VXA_S_VPI_FRAME *in_pFrame) = 0;
    virtual int GetFrameNum() = 0;
    virtual int PtzControl(int in_iCommand, int in_iParam1, int in_iParam2, int in_iParam3) = 0;
    virtual int StartRecord() = 0;
    virtual int StopRecord() = 0;
    virtual int GetRecordState() = 0;
    virtual int StartAlarm() = 0;
    virtual int StopAlarm() = 0;
    virtual int GetAlarmState() = 0;
    virtual VXA_S_VPI_ALARM *GetAlarm(int in_iTimeoutMs) = 0;
    virtual int SetAlarmCallback(VXA_F_VPI_ALARM_CALLBACK in_pCallback, void *in_pUser) = 0;
    virtual void FreeAlarm(VXA_S_VPI_ALARM *in_pAlarm) = 0;
};

// The fields every camera class begins with. The states are read by the
// user's thread and written by the receiving thread as well.
class VXA_C_MPI_MON_CameraCommon : public VXA_I_MPI_MON_Camera {
public:
    int m_iStreamServer = 0;
    int m_iVendorId = 0;
    VXA_H_MON_CLIENT m_hMonClient = nullptr;
    VXA_H_VP_SERVER m_hVpComSrv = nullptr;
    char m_szDevId[32] = "";
    char m_szConnParam[1024] = "";  // holds the device password: never logged
    std::atomic<int> m_iConnectState{VXA_CAMERA_NOT_CONNECTED};
    std::atomic<int> m_iPlayType{0};
    std::atomic<int> m_iPlayState{0};

    int GetConnectState() override { return m_iConnectState.load(); }
    int GetPlayType() override { return m_iPlayType.load(); }
    int GetPlayState() override { return m_iPlayState.load(); }

protected:
    // Connect, play type and play state back to 0.
    void ResetStates() {
        m_iConnectState.store(VXA_CAMERA_NOT_CONNECTED);
        m_iPlayType.store(0);
        m_iPlayState.store(0);
    }
};

VXA_I_MPI_MON_Camera *VXA_F_MPI_MON_CreateCamera(VXA_H_MON_CLIENT in_hMonClient, const char *in_szDevId);
void VXA_F_MPI_MON_DeleteCamera(VXA_H_MON_CLIENT in_hMonClient, VXA_I_MPI_MON_Camera *in_pCamera);

// The clock (milliseconds) the cameras' time rules read: 60 s without media,
// the channel's 5 s silence, 4 s between reconnects and 30 s login wait.
// NULL for the monotonic clock.
void VXA_F_MPI_MON_Camera_SetClock(int64_t (*in_pClockMs)());
int64_t VXA_F_MPI_MON_Camera_NowMs();

// Frame and alarm lists.
struct VXA_S_VPI_TOOLS_FRAME_LIST;
struct VXA_S_VPI_TOOLS_ALARM_LIST;
typedef VXA_S_VPI_TOOLS_FRAME_LIST *VXA_H_FRAME_LIST;
typedef VXA_S_VPI_TOOLS_ALARM_LIST *VXA_H_ALARM_LIST;

VXA_H_FRAME_LIST VXA_F_VPI_TOOLS_MFL_CreateFrameList(int in_iCapacity);
int VXA_F_VPI_TOOLS_MFL_AddFrameData(VXA_H_FRAME_LIST in_hList, const VXA_S_VPI_FRAME_HEAD *in_pHead,
                                     const char *in_pData, int in_iLen);
VXA_S_VPI_FRAME *VXA_F_VPI_TOOLS_MFL_GetFrameData(VXA_H_FRAME_LIST in_hList, int in_iTimeoutMs);
int VXA_F_VPI_TOOLS_MFL_GetFrameNum(VXA_H_FRAME_LIST in_hList);
void VXA_F_VPI_TOOLS_MFL_ClearFrameList(VXA_H_FRAME_LIST in_hList);
void VXA_F_VPI_TOOLS_MFL_DestroyFrameList(VXA_H_FRAME_LIST in_hList);
// Frees a record taken from a frame list, data and record.
void VXA_F_VPI_TOOLS_MFL_FreeFrame(VXA_S_VPI_FRAME *in_pFrame);

VXA_H_ALARM_LIST VXA_F_VPI_TOOLS_MAL_CreateAlarmList(int in_iCapacity);
int VXA_F_VPI_TOOLS_MAL_AddAlarmData(VXA_H_ALARM_LIST in_hList, const VXA_S_VPI_ALARM_HEAD *in_pHead,
                                     const char *in_pData, int in_iLen);
VXA_S_VPI_ALARM *VXA_F_VPI_TOOLS_MAL_GetAlarmData(VXA_H_ALARM_LIST in_hList, int in_iTimeoutMs);
void VXA_F_VPI_TOOLS_MAL_ClearAlarmList(VXA_H_ALARM_LIST in_hList);
void VXA_F_VPI_TOOLS_MAL_DestroyAlarmList(VXA_H_ALARM_LIST in_hList);
void VXA_F_VPI_TOOLS_MAL_FreeAlarm(VXA_S_VPI_ALARM *in_pAlarm);
