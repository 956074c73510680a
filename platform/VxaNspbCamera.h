// A platform camera behind an NSPB stream server: its own transport client to
// the stream server, requests for live and recorded play, PTZ, recording,
// record search and alarms, and media and alarms pushed by the server into
// the frame and alarm lists or the user's callbacks.
#pragma once

#include <atomic>
#include <cstdint>

#include "VxaCamera.h"
#include "VxaTrans.h"

enum : uint32_t {
    VXA_NSPB_FUNC_Connect = 0x40001,
    VXA_NSPB_FUNC_Realplay = 0x40005,
    VXA_NSPB_FUNC_StopRealplay = 0x40007,
    VXA_NSPB_FUNC_Ptz = 0x40008,
    VXA_NSPB_FUNC_StartRecord = 0x40009,
    VXA_NSPB_FUNC_StopRecord = 0x4000A,
    VXA_NSPB_FUNC_SearchRecord = 0x4000B,
    VXA_NSPB_FUNC_Backplay = 0x4000C,
    VXA_NSPB_FUNC_StopBackplay = 0x4000D,
    VXA_NSPB_FUNC_PlayControl = 0x4000E,
    VXA_NSPB_FUNC_Alarm = 0x4000F,
    VXA_NSPB_NOTIFY_Alarm = 0x40101,
    VXA_NSPB_NOTIFY_Media = 0x40102,
};

enum {
    VXA_NSPB_MEDIA_MIN_LEN = 96,   // transaction head, 8 bytes, frame head, 4 bytes
    VXA_NSPB_ALARM_MIN_LEN = 44,   // transaction head and the alarm's fixed fields
    VXA_NSPB_MAX_UNREAD = 200,     // frames waiting before new ones are dropped
    VXA_NSPB_RECORD_ENTRY_LEN = 172,
};

class VXA_C_VPI_NSPB_Camera : public VXA_C_MPI_MON_CameraCommon {
public:
    VXA_C_VPI_NSPB_Camera(const char *in_szIp, uint16_t in_usPort, const char *in_szIp2, uint16_t in_usPort2);
    ~VXA_C_VPI_NSPB_Camera() override;

    int Connect(int in_iTimeoutMs) override;
    void Disconnect() override;
    int GetLastError(int in_iBufSize, char *out_szBuf) override;
    VXA_H_LIST SearchRecordFile(const VXA_S_VPI_RECORD_TIME *in_pStart, const VXA_S_VPI_RECORD_TIME *in_pEnd,
                                int in_iFileType) override;
    void FreeRecordFileList(VXA_H_LIST in_hList) override;
    int RecordFileListMoveFirst(VXA_H_LIST in_hList) override;
    int RecordFileListGetNext(VXA_H_LIST in_hList, VXA_S_VPI_RECORD_FILE *out_pEntry) override;
    int StartRealplay(int in_iStreamNo) override;
    int StartRealplayEx(int in_iStreamNo, VXA_F_VPI_MEDIA_CALLBACK in_pCallback, void *in_pUser) override;
    int StartBackplay(const char *in_szFileName) override;
    int StartBackplayEx(const char *in_szFileName, VXA_F_VPI_MEDIA_CALLBACK in_pCallback, void *in_pUser) override;
    int StopPlay() override;
    int PlayControl(int in_iCommand, int in_iValue) override;
    VXA_S_VPI_FRAME *GetFrame(int in_iTimeoutMs) override;
    void FreeFrame(VXA_S_VPI_FRAME *in_pFrame) override;
    int GetFrameNum() override;
    int PtzControl(int in_iCommand, int in_iParam1, int in_iParam2, int in_iParam3) override;
    int StartRecord() override;
    int StopRecord() override;
    int GetRecordState() override;
    int StartAlarm() override;
    int StopAlarm() override;
    int GetAlarmState() override;
    VXA_S_VPI_ALARM *GetAlarm(int in_iTimeoutMs) override;
    int SetAlarmCallback(VXA_F_VPI_ALARM_CALLBACK in_pCallback, void *in_pUser) override;
    void FreeAlarm(VXA_S_VPI_ALARM *in_pAlarm) override;

    // The time-out of every request but the connect (10000 ms; 0 restores it).
    static void SetRequestTimeout(int in_iMs);
    // Reads one packet the stream server pushed (from its transaction head
    // on), as the transport's thread does.
    static int OnNotify(void *in_pUser, const unsigned char *in_pTransHead, int in_iLen);
    // Test hook: how many times the once-a-second media check has run.
    int64_t Test_MediaChecks() const { return m_iMediaChecks.load(); }

private:
    static void OnState(void *in_pUser, int in_iState);
    static void OnTimer(int in_iKey, void *in_pUser);
    int SetError(int in_iCode, const char *in_szFormat, ...) __attribute__((format(printf, 3, 4)));
    // 1 when the request went through with result 0; otherwise the last
    // error is set (10 transport, 11 refusal) and *out_piCode holds it.
    int Call(const char *in_szPhrase, uint32_t in_dwFuncId, const unsigned char *in_pData, int in_iLen,
             int in_iTimeoutMs, int *out_piCode, char **inout_ppReply = nullptr, int *inout_piCap = nullptr,
             int *out_piReplyLen = nullptr, int *out_piResult = nullptr);
    bool Connected() const { return m_iConnectState.load() == VXA_CAMERA_CONNECTED; }
    int StartLive(int in_iStreamNo, VXA_F_VPI_MEDIA_CALLBACK in_pCallback, void *in_pUser, bool in_bStore);
    int StartBack(const char *in_szFileName, VXA_F_VPI_MEDIA_CALLBACK in_pCallback, void *in_pUser, bool in_bStore);
    int SwitchAlarm(int in_iOn);
    void SetMediaCallback(VXA_F_VPI_MEDIA_CALLBACK in_pCallback, void *in_pUser);
    void DoMedia(const unsigned char *in_pPacket, int in_iLen);
    void DoAlarm(const unsigned char *in_pPacket, int in_iLen);

    int m_iLastError = 0;
    char m_szLastError[512] = "";
    char m_szIp[128] = "";
    uint16_t m_usPort = 0;
    char m_szIp2[128] = "";
    uint16_t m_usPort2 = 0;
    VXA_H_FRAME_LIST m_hFrameList = nullptr;
    VXA_H_ALARM_LIST m_hAlarmList = nullptr;
    VXA_H_TRANS_CLIENT m_hTransClient = nullptr;
    uint32_t m_dwSessionId = 0;
    int m_iRecording = 0;
    int m_iAlarmOn = 0;
    uint32_t m_dwPlayHandle = 0;
    // Shared with the transport's thread.
    VXA_H_MUTEX m_hCallbackLock = nullptr;
    VXA_F_VPI_MEDIA_CALLBACK m_pMediaCallback = nullptr;
    void *m_pMediaUser = nullptr;
    VXA_F_VPI_ALARM_CALLBACK m_pAlarmCallback = nullptr;
    void *m_pAlarmUser = nullptr;
    std::atomic<int64_t> m_iLastMediaMs{0};  // 0: none, the 60 s rule is off
    std::atomic<int64_t> m_iMediaChecks{0};
};
