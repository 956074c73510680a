// A platform camera of vendor 1005, played through the WQSP stream-server
// channel: connect, live play, stop and frames. The stream server offers no
// playback, PTZ, recording or alarms; those operations fail with code 9.
#pragma once

#include "VxaCamera.h"
#include "VxaWqsp.h"

class VXA_C_VPI_WQSP_Camera : public VXA_C_MPI_MON_CameraCommon {
public:
    VXA_C_VPI_WQSP_Camera();
    ~VXA_C_VPI_WQSP_Camera() override;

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

    // Test hook: the channel (NULL when there is none).
    VXA_H_WQSP Test_Channel() const { return m_hTcpConnect; }

private:
    static void OnState(int in_iAcqId, int in_iZero, int in_iState, void *in_pUser);
    static void OnMedia(int in_iMediaType, int in_iFrameFlag, uint32_t in_dwTimeStamp, const char *in_pRecord,
                        int in_iRecordLen, void *in_pUser);
    int SetError(int in_iCode, const char *in_szText);
    int NotSupported();
    int StartLive(int in_iStreamNo, VXA_F_VPI_MEDIA_CALLBACK in_pCallback, void *in_pUser, bool in_bStore);

    int m_iLastError = 0;
    char m_szLastError[512] = "";
    VXA_H_FRAME_LIST m_hFrameList = nullptr;
    VXA_H_WQSP m_hTcpConnect = nullptr;
    // Read by the channel's thread, written by the user's: under the
    // channel's media lock (open and close of live play swap them there).
    VXA_F_VPI_MEDIA_CALLBACK m_pMediaCallback = nullptr;
    void *m_pMediaUser = nullptr;
};
