/*
 * Adapts the WQSP stream-server channel to the camera interface. Connect parses m_szConnParam,
 * creates the frame list and opens the channel with OnState as its state handler. StartLive opens
 * live play with OnMedia, which strips each record's 16-byte head and hands the frame either to
 * the user's callback or to the frame list that GetFrame drains. Disconnect must stop the channel
 * before destroying the frame list, because the channel's thread feeds that list. Operations the
 * server lacks record error 9 through NotSupported.
 */
#include "VxaWqspCamera.h"

#include <cstdio>
#include <cstring>

#include "VxaLog.h"
#include "VxaParam.h"

VXA_C_VPI_WQSP_Camera::VXA_C_VPI_WQSP_Camera() = default;

VXA_C_VPI_WQSP_Camera::~VXA_C_VPI_WQSP_Camera() { Disconnect(); }

// Keeps the code and text for GetLastError (text cut to 511 bytes), logs them, and returns the
// code so callers can write return SetError(...).
int VXA_C_VPI_WQSP_Camera::SetError(int code, const char *text) {
    m_iLastError = code;
    std::snprintf(m_szLastError, sizeof m_szLastError, "%s", text);
    VXA_F_LOG_Error("[%d]%s", code, m_szLastError);
    return code;
}

int VXA_C_VPI_WQSP_Camera::NotSupported() { return SetError(9, "Not supported."); }

// The text is copied only when a buffer is given, cut to size-1 bytes; the code comes back either
// way and is 0 before any error.
int VXA_C_VPI_WQSP_Camera::GetLastError(int size, char *buf) {
    if (buf && size > 0) std::snprintf(buf, static_cast<size_t>(size), "%s", m_szLastError);
    return m_iLastError;
}

// Runs on the channel's thread. State 0 clears the camera's states through ResetStates, play state
// included; any value other than 0 or 1 is ignored.
void VXA_C_VPI_WQSP_Camera::OnState(int, int, int state, void *user) {
    auto *self = static_cast<VXA_C_VPI_WQSP_Camera *>(user);
    if (state == 0) {
        self->ResetStates();
        VXA_F_LOG_Error("Disconnect!");
    } else if (state == 1) {
        // Connected again: media flows, the camera must not read 0.
        self->m_iConnectState.store(VXA_CAMERA_CONNECTED);
    }
}

// Turns one channel record into a frame. The 16-byte head is skipped, so a record of 16 + N bytes
// gives N data bytes. For video, flag 0 gives frame type 1 and flag 1 gives type 2. Audio gets
// fixed encode 20 and value 1.
void VXA_C_VPI_WQSP_Camera::OnMedia(int mediaType, int frameFlag, uint32_t timeStamp, const char *record, int len,
                                    void *user) {
    auto *self = static_cast<VXA_C_VPI_WQSP_Camera *>(user);
    // A record shorter than its head, or one arriving with no frame list, is dropped.
    if (!self->m_hFrameList || len < VXA_WQSP_MEDIA_HEAD_LEN) return;
    VXA_S_VPI_FRAME_HEAD head;
    std::memset(&head, 0, sizeof head);
    head.iMediaType = mediaType;
    head.dwTimeStamp = timeStamp;
    if (mediaType == 0) {
        head.iVideoEncode = 10;
        head.iVideoFrameType = frameFlag == 0 ? 1 : 2;
    } else {
        head.iAudioEncode = 20;
        head.iAudioValue = 1;
    }
    const char *data = record + VXA_WQSP_MEDIA_HEAD_LEN;
    int dataLen = len - VXA_WQSP_MEDIA_HEAD_LEN;
    // A callback stored by StartRealplayEx takes the frame instead of the list, so GetFrame then
    // sees nothing.
    if (self->m_pMediaCallback)
        self->m_pMediaCallback(self->m_pMediaUser, &head, data, dataLen);
    else
        VXA_F_VPI_TOOLS_MFL_AddFrameData(self->m_hFrameList, &head, data, dataLen);
}

// A second call while a channel exists only reports connected again, since the channel reconnects
// by itself.
int VXA_C_VPI_WQSP_Camera::Connect(int timeoutMs) {
    if (m_hTcpConnect) {
        // The channel keeps itself connected; report what it is.
        m_iConnectState.store(VXA_CAMERA_CONNECTED);
        return 0;
    }
    if (!m_hMonClient || !m_hVpComSrv) return SetError(1, "m_hMonClient or m_hVpComSrv is NULL.");
    // The list is created once and is kept across failed connect attempts.
    if (!m_hFrameList) {
        m_hFrameList = VXA_F_VPI_TOOLS_MFL_CreateFrameList(VXA_CAMERA_LIST_CAPACITY);
        if (!m_hFrameList) return SetError(1, "VXA_F_VPI_TOOLS_MFL_CreateFrameList fail.");
    }
    char ip[40] = "", user[64] = "", password[64] = "";
    uint16_t port = 0;
    int channelNo = 0;
    // Fills address, port, account and the channel number that the stream server receives as its
    // ACQID.
    if (!VXA_F_MPI_MON_VCP_WQSP_GetConnParam(m_szConnParam, ip, &port, user, password, &channelNo))
        return SetError(1, "VXA_F_MPI_MON_VCP_WQSP_GetConnParam fail.");
    m_iConnectState.store(VXA_CAMERA_CONNECTING);
    m_hTcpConnect = VXA_F_VPI_WQSP_PR_ConnectWqsServer(m_hVpComSrv, ip, port, user, password, channelNo, OnState,
                                                       this, timeoutMs);
    // Clears the local password copy as soon as the connect call no longer needs it.
    std::memset(password, 0, sizeof password);
    if (!m_hTcpConnect) {
        m_iConnectState.store(VXA_CAMERA_NOT_CONNECTED);
        return SetError(2, "Connect server fail.");
    }
    m_iConnectState.store(VXA_CAMERA_CONNECTED);
    VXA_F_LOG_Info("Connect camera success!");
    return 0;
}

// The channel goes first: its disconnect returns only once neither callback can run, so OnMedia
// cannot reach the list destroyed next.
void VXA_C_VPI_WQSP_Camera::Disconnect() {
    if (m_hTcpConnect) {
        VXA_F_VPI_WQSP_PR_DisconnectWqsServer(m_hTcpConnect);
        m_hTcpConnect = nullptr;
    }
    VXA_F_VPI_TOOLS_MFL_DestroyFrameList(m_hFrameList);
    m_hFrameList = nullptr;
    m_pMediaCallback = nullptr;
    m_pMediaUser = nullptr;
    // Logs only when some state other than not-connected was set.
    if (m_iConnectState.load() != VXA_CAMERA_NOT_CONNECTED) VXA_F_LOG_Info("Disconnect camera over!");
    ResetStates();
}

// Shared by both realplay entry points. With store false the user callback stays null, so frames
// queue in the list. Returns 15 while the play state is nonzero.
int VXA_C_VPI_WQSP_Camera::StartLive(int streamNo, VXA_F_VPI_MEDIA_CALLBACK callback, void *user, bool store) {
    if (!m_hTcpConnect) return SetError(1, "m_hTcpConnect is NULL.");
    if (m_iPlayState.load() != 0) return SetError(15, "Playing.");
    // Set before the channel can call the media handler, which reads them.
    m_pMediaCallback = store ? callback : nullptr;
    m_pMediaUser = store ? user : nullptr;
    if (!VXA_F_VPI_WQSP_PR_OpenRealplay(m_hTcpConnect, streamNo, OnMedia, this)) {
        // A failed open leaves no user callback behind for a later StartRealplay.
        m_pMediaCallback = nullptr;
        m_pMediaUser = nullptr;
        return SetError(8, "Play fail.");
    }
    m_iPlayType.store(0);
    m_iPlayState.store(1);
    VXA_F_LOG_Info("Realplay success!");
    return 0;
}

int VXA_C_VPI_WQSP_Camera::StartRealplay(int streamNo) { return StartLive(streamNo, nullptr, nullptr, false); }

int VXA_C_VPI_WQSP_Camera::StartRealplayEx(int streamNo, VXA_F_VPI_MEDIA_CALLBACK callback, void *user) {
    return StartLive(streamNo, callback, user, true);
}

int VXA_C_VPI_WQSP_Camera::StopPlay() {
    // Without a channel this returns 1, not the stored error code 8.
    if (!m_hTcpConnect) {
        SetError(8, "m_hTcpConnect is NULL.");
        return 1;
    }
    // A lost link resets the play state, but live play stays open on the
    // channel, whose reconnect brings the media back: close it whatever the
    // state reads. Returns once the handler is no longer running.
    VXA_F_VPI_WQSP_PR_CloseRealplay(m_hTcpConnect, 0);
    // Cleared only after the close has returned, once OnMedia can no longer read them.
    m_pMediaCallback = nullptr;
    m_pMediaUser = nullptr;
    if (m_iPlayState.load() != 0) {
        m_iPlayState.store(0);
        VXA_F_LOG_Info("Stop play success!");
    }
    return 0;
}

// Waits up to timeoutMs for a queued frame from the list.
VXA_S_VPI_FRAME *VXA_C_VPI_WQSP_Camera::GetFrame(int timeoutMs) {
    return VXA_F_VPI_TOOLS_MFL_GetFrameData(m_hFrameList, timeoutMs);
}

void VXA_C_VPI_WQSP_Camera::FreeFrame(VXA_S_VPI_FRAME *frame) { VXA_F_VPI_TOOLS_MFL_FreeFrame(frame); }

int VXA_C_VPI_WQSP_Camera::GetFrameNum() { return VXA_F_VPI_TOOLS_MFL_GetFrameNum(m_hFrameList); }

// What the stream server does not offer fails plainly instead of claiming
// success.
VXA_H_LIST VXA_C_VPI_WQSP_Camera::SearchRecordFile(const VXA_S_VPI_RECORD_TIME *, const VXA_S_VPI_RECORD_TIME *,
                                                   int) {
    NotSupported();
    return nullptr;
}
void VXA_C_VPI_WQSP_Camera::FreeRecordFileList(VXA_H_LIST) {}
// Returns 1 for any list; the walk that follows still yields no entry.
int VXA_C_VPI_WQSP_Camera::RecordFileListMoveFirst(VXA_H_LIST) { return 1; }
// The camera keeps no record files: a walk ends at once.
int VXA_C_VPI_WQSP_Camera::RecordFileListGetNext(VXA_H_LIST, VXA_S_VPI_RECORD_FILE *) { return 0; }
int VXA_C_VPI_WQSP_Camera::StartBackplay(const char *) { return NotSupported(); }
int VXA_C_VPI_WQSP_Camera::StartBackplayEx(const char *, VXA_F_VPI_MEDIA_CALLBACK, void *) { return NotSupported(); }
int VXA_C_VPI_WQSP_Camera::PlayControl(int, int) { return NotSupported(); }
int VXA_C_VPI_WQSP_Camera::PtzControl(int, int, int, int) { return NotSupported(); }
int VXA_C_VPI_WQSP_Camera::StartRecord() { return NotSupported(); }
int VXA_C_VPI_WQSP_Camera::StopRecord() { return NotSupported(); }
int VXA_C_VPI_WQSP_Camera::GetRecordState() { return 0; }
// Records error 9 but returns 0, unlike the other unsupported operations; SetAlarmCallback and
// StopAlarm do the same.
int VXA_C_VPI_WQSP_Camera::StartAlarm() {
    NotSupported();
    return 0;
}
int VXA_C_VPI_WQSP_Camera::StopAlarm() {
    NotSupported();
    return 0;
}
int VXA_C_VPI_WQSP_Camera::GetAlarmState() { return 0; }
VXA_S_VPI_ALARM *VXA_C_VPI_WQSP_Camera::GetAlarm(int) { return nullptr; }
int VXA_C_VPI_WQSP_Camera::SetAlarmCallback(VXA_F_VPI_ALARM_CALLBACK, void *) {
    NotSupported();
    return 0;
}
void VXA_C_VPI_WQSP_Camera::FreeAlarm(VXA_S_VPI_ALARM *alarm) { VXA_F_VPI_TOOLS_MAL_FreeAlarm(alarm); }
