/*
 * Drives one camera through a request-and-reply transport. Connect prepares the frame and alarm
 * lists, starts the transport client (trying the second address if the first fails), adds a timer
 * and sends the connect request. Its reply gives the session id that every later request carries
 * in its first four bytes. Each request is a zero-filled byte packet sent through Call, which
 * turns failures into SetError codes. Pushed packets enter at OnNotify and go to DoMedia or
 * DoAlarm, which hand them to the callback or queue them for GetFrame and GetAlarm. Play calls,
 * DoMedia and OnTimer share m_iLastMediaMs, the clock of the 60 s silence rule.
 */
#include "VxaNspbCamera.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "VxaLog.h"

namespace {

// One value for every camera object, used by each request except Connect, which takes its own
// timeoutMs. SetRequestTimeout changes it for all cameras at once.
std::atomic<int> g_requestTimeoutMs{10000};

typedef std::vector<unsigned char> Bytes;

// Copies at most width-1 bytes and writes no terminator. The last byte of the field stays zero
// only because every packet starts zero-filled. Example: a 40-character id in a 32-byte field
// gives 31 bytes, and byte 31 keeps its zero. A null text leaves the whole field zero. width must
// be at least 1.
void PutText(Bytes &b, size_t at, size_t width, const char *text) {
    if (!text) return;
    size_t n = std::strlen(text);
    if (n > width - 1) n = width - 1;
    std::memcpy(&b[at], text, n);
}

// Millisecond clock for m_iLastMediaMs. It is compared with the 60000 ms limit in OnTimer.
int64_t Now() { return VXA_F_MPI_MON_Camera_NowMs(); }

// Holds the reply buffer that Call fills through &buf, &cap and &len. The destructor frees it on
// every return path, so the early returns in Connect, StartBack and SearchRecordFile need no free
// of their own.
struct Reply {
    char *buf = nullptr;
    int cap = 0;
    int len = 0;
    ~Reply() { VXA_F_SMP_COM_TRANS_FreeData(buf); }
};

}  // namespace

// A null ip or ip2 becomes an empty string, and snprintf cuts a long one to the field size. An
// empty m_szIp2 or a zero port2 turns off Connect's fallback to the second address.
VXA_C_VPI_NSPB_Camera::VXA_C_VPI_NSPB_Camera(const char *ip, uint16_t port, const char *ip2, uint16_t port2) {
    std::snprintf(m_szIp, sizeof m_szIp, "%s", ip ? ip : "");
    m_usPort = port;
    std::snprintf(m_szIp2, sizeof m_szIp2, "%s", ip2 ? ip2 : "");
    m_usPort2 = port2;
    m_hCallbackLock = VXA_F_THREAD_Mutex_Create();
}

// Disconnect stops the transport before the callback mutex goes away, because DoMedia and DoAlarm
// lock that mutex.
VXA_C_VPI_NSPB_Camera::~VXA_C_VPI_NSPB_Camera() {
    Disconnect();
    VXA_F_THREAD_Mutex_Destroy(m_hCallbackLock);
}

// Zero or negative values restore the 10000 ms default rather than being stored.
void VXA_C_VPI_NSPB_Camera::SetRequestTimeout(int ms) { g_requestTimeoutMs.store(ms > 0 ? ms : 10000); }

// Stores the formatted text (cut to m_szLastError's size) and the code, logs both, and returns the
// code. Callers can therefore write return SetError(...) or code = SetError(...).
int VXA_C_VPI_NSPB_Camera::SetError(int code, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(m_szLastError, sizeof m_szLastError, format, ap);
    va_end(ap);
    m_iLastError = code;
    VXA_F_LOG_Error("[%d]%s", code, m_szLastError);
    return code;
}

// Returns the code even when buf is null or size is not positive, in which case no text is copied.
int VXA_C_VPI_NSPB_Camera::GetLastError(int size, char *buf) {
    if (buf && size > 0) std::snprintf(buf, static_cast<size_t>(size), "%s", m_szLastError);
    return m_iLastError;
}

// Returns 1 on success and 0 on failure, and always writes *code, so code must not be null. A
// transport failure gives code 10 with text from GetTransErrorText. A nonzero remote result gives
// code 11, but only when result is null; a caller that passes result reads it itself. Example:
// Connect passes &result, so a result of 3 reaches its switch, while StartLive passes none, so 3
// becomes "Realplay fail, ret is 3." with code 11.
int VXA_C_VPI_NSPB_Camera::Call(const char *phrase, uint32_t funcId, const unsigned char *data, int len,
                                int timeoutMs, int *code, char **reply, int *cap, int *replyLen, int *result) {
    int res = 0;
    char *localBuf = nullptr;
    int localCap = 0, localLen = 0;
    int rc = VXA_F_SMP_COM_TRANS_CallRemoteProcess(m_hTransClient, funcId, reinterpret_cast<const char *>(data), len,
                                                   &res, reply ? reply : &localBuf, cap ? cap : &localCap,
                                                   replyLen ? replyLen : &localLen, timeoutMs);
    // When the caller gave no reply pointers, the reply went into localBuf and is dropped here.
    // Otherwise the caller's Reply owns it.
    VXA_F_SMP_COM_TRANS_FreeData(localBuf);
    if (result) *result = res;
    if (rc != 0) {
        char text[512];
        VXA_F_MPI_MON_CLT_GetTransErrorText(phrase, rc, text);
        *code = SetError(10, "%s", text);
        return 0;
    }
    if (res != 0 && !result) {
        *code = SetError(11, "%s fail, ret is %ld.", phrase, static_cast<long>(res));
        return 0;
    }
    *code = 0;
    return 1;
}

// ---------------------------------------------------------------- connection

void VXA_C_VPI_NSPB_Camera::OnState(void *user, int state) {
    // Only state 0 does anything; every other state value is ignored. This callback is registered
    // in Connect once the transport is up.
    if (state != 0) return;
    auto *self = static_cast<VXA_C_VPI_NSPB_Camera *>(user);
    self->ResetStates();
    VXA_F_LOG_Error("Disconnected!");
}

// A last value of 0 means no media is expected, so the rule stays quiet. Example: last media at
// 10000 ms and Now at 70000 ms gives 60000, which is at least 60000, so the states reset. Storing
// 0 keeps the rule from firing again on the next tick.
void VXA_C_VPI_NSPB_Camera::OnTimer(int, void *user) {
    auto *self = static_cast<VXA_C_VPI_NSPB_Camera *>(user);
    int64_t last = self->m_iLastMediaMs.load();
    if (last != 0 && Now() - last >= 60000) {
        self->ResetStates();
        self->m_iLastMediaMs.store(0);
        VXA_F_LOG_Error("Long time did not receive the media data!");
    }
    ++self->m_iMediaChecks;
}

// Refuses with code 6 while connecting and code 7 when already connected. Every failure breaks out
// of the block to Disconnect, which stops the transport and destroys both lists. No half-opened
// state is left, and the first error code is returned.
int VXA_C_VPI_NSPB_Camera::Connect(int timeoutMs) {
    int state = m_iConnectState.load();
    if (state == VXA_CAMERA_CONNECTING) return SetError(6, "Connecting.");
    if (state == VXA_CAMERA_CONNECTED) return SetError(7, "Connected.");
    int code = 0;
    do {
        // Lists left from an earlier session are cleared instead of created again, so no stale
        // frame or alarm survives a reconnect.
        if (m_hFrameList) {
            VXA_F_VPI_TOOLS_MFL_ClearFrameList(m_hFrameList);
        } else if (!(m_hFrameList = VXA_F_VPI_TOOLS_MFL_CreateFrameList(VXA_CAMERA_LIST_CAPACITY))) {
            code = SetError(12, "Create frame list fail.");
            break;
        }
        if (m_hAlarmList) {
            VXA_F_VPI_TOOLS_MAL_ClearAlarmList(m_hAlarmList);
        } else if (!(m_hAlarmList = VXA_F_VPI_TOOLS_MAL_CreateAlarmList(VXA_CAMERA_LIST_CAPACITY))) {
            code = SetError(12, "Create alarm list fail.");
            break;
        }
        // Set before the transport starts, so a Connect call made meanwhile gets code 6.
        m_iConnectState.store(VXA_CAMERA_CONNECTING);
        if (m_hTransClient) {
            VXA_F_SMP_COM_TRANS_StopClient(m_hTransClient);
            m_hTransClient = nullptr;
        }
        m_hTransClient = VXA_F_SMP_COM_TRANS_StartClient(m_szIp, m_usPort, OnNotify, this, timeoutMs);
        // The second address is tried only after the first fails, and only when it has both a name
        // and a nonzero port.
        if (!m_hTransClient && m_szIp2[0] && m_usPort2 != 0)
            m_hTransClient = VXA_F_SMP_COM_TRANS_StartClient(m_szIp2, m_usPort2, OnNotify, this, timeoutMs);
        if (!m_hTransClient) {
            code = SetError(2, "Connect camera fail.");
            break;
        }
        VXA_F_SMP_COM_TRANS_SetStateCallback(m_hTransClient, OnState, this);
        // A timer that fails to start counts as a failed connect with code 2, because the 60 s
        // media rule depends on it.
        if (!VXA_F_SMP_COM_TRANS_AddTimer(m_hTransClient, 1, 1, OnTimer, this)) {
            code = SetError(2, "Start timer fail.");
            break;
        }
        // Request layout: device id at 0..31, vendor id at 32..35, connection parameter at
        // 36..1059, and 1060..1063 left zero. 32+4+1024+4 gives 1064.
        Bytes p(1064, 0);
        PutText(p, 0, 32, m_szDevId);
        VxaPutU32(&p[32], static_cast<uint32_t>(m_iVendorId));
        PutText(p, 36, 1024, m_szConnParam);
        Reply r;
        int result = 0;
        if (!Call("Connect camera", VXA_NSPB_FUNC_Connect, p.data(), static_cast<int>(p.size()), timeoutMs, &code,
                  &r.buf, &r.cap, &r.len, &result))
            break;
        // Remote results 3, 4 and 5 keep their numbers as codes, 33 becomes code 20, and any other
        // value becomes code 11 with the value in the text.
        if (result != 0) {
            switch (result) {
            case 3: code = SetError(3, "Connect camera fail, userid error."); break;
            case 4: code = SetError(4, "Connect camera fail, pwd error."); break;
            case 5: code = SetError(5, "Connect camera fail, user or pwd error."); break;
            case 33: code = SetError(20, "Connect camera fail, Account has been logged."); break;
            default: code = SetError(11, "Connect camera fail, ret is %ld.", static_cast<long>(result)); break;
            }
            break;
        }
        // The session id is read from bytes 1060..1063, so a reply shorter than 1064 bytes cannot
        // carry it.
        if (r.len < 1064) {
            code = SetError(11, "Connect camera fail, reply of %d bytes is too short.", r.len);
            break;
        }
        m_dwSessionId = VxaGetU32(reinterpret_cast<unsigned char *>(r.buf) + 1060);
        m_iConnectState.store(VXA_CAMERA_CONNECTED);
        VXA_F_LOG_Info("Connect camera success!");
        return 0;
    } while (false);
    Disconnect();
    return code;
}

// Logs only when the camera was not already disconnected. The check comes before ResetStates so
// that it sees the old state. Clearing m_iLastMediaMs disarms the 60 s rule.
void VXA_C_VPI_NSPB_Camera::Disconnect() {
    if (m_hTransClient) {
        VXA_F_SMP_COM_TRANS_StopClient(m_hTransClient);
        m_hTransClient = nullptr;
    }
    VXA_F_VPI_TOOLS_MFL_DestroyFrameList(m_hFrameList);
    m_hFrameList = nullptr;
    VXA_F_VPI_TOOLS_MAL_DestroyAlarmList(m_hAlarmList);
    m_hAlarmList = nullptr;
    if (m_iConnectState.load() != VXA_CAMERA_NOT_CONNECTED) VXA_F_LOG_Info("Disconnect camera over!");
    ResetStates();
    m_iLastMediaMs.store(0);
}

// ---------------------------------------------------------------- play

void VXA_C_VPI_NSPB_Camera::SetMediaCallback(VXA_F_VPI_MEDIA_CALLBACK callback, void *user) {
    // The callback and its user pointer change together under the lock, so DoMedia never pairs one
    // callback with another's user pointer.
    VXA_F_THREAD_Mutex_Lock(m_hCallbackLock);
    m_pMediaCallback = callback;
    m_pMediaUser = user;
    VXA_F_THREAD_Mutex_Unlock(m_hCallbackLock);
}

// Requires a connection and a play state of 0, so a paused stream (state 2) also gets code 15. The
// 168-byte request holds the session id and the stream number, with the rest zero. A stored
// callback is replaced only after the request succeeds, and only through StartRealplayEx.
// StartRealplay keeps whatever callback is already set.
int VXA_C_VPI_NSPB_Camera::StartLive(int streamNo, VXA_F_VPI_MEDIA_CALLBACK callback, void *user, bool store) {
    if (!Connected()) return SetError(13, "Realplay no connect camera.");
    if (m_iPlayState.load() != 0) return SetError(15, "Realplay fail, playing.");
    Bytes p(168, 0);
    VxaPutU32(&p[0], m_dwSessionId);
    VxaPutU32(&p[4], static_cast<uint32_t>(streamNo));
    int code = 0;
    if (!Call("Realplay", VXA_NSPB_FUNC_Realplay, p.data(), static_cast<int>(p.size()), g_requestTimeoutMs.load(),
              &code))
        return code;
    if (store) SetMediaCallback(callback, user);
    m_iPlayType.store(0);
    m_iPlayState.store(1);
    // Arms the 60 s rule from the start of play, so a stream that never sends media is also
    // caught.
    m_iLastMediaMs.store(Now());
    VXA_F_LOG_Info("Realplay success!");
    return 0;
}

int VXA_C_VPI_NSPB_Camera::StartRealplay(int streamNo) { return StartLive(streamNo, nullptr, nullptr, false); }

int VXA_C_VPI_NSPB_Camera::StartRealplayEx(int streamNo, VXA_F_VPI_MEDIA_CALLBACK callback, void *user) {
    return StartLive(streamNo, callback, user, true);
}

// The file name takes bytes 4..131 of the 296-byte request, at most 127 characters. The play
// handle is read from reply bytes 132..135, so the reply needs 136 bytes. Play type 1 marks
// playback, which StopPlay and PlayControl use to pick their handle.
int VXA_C_VPI_NSPB_Camera::StartBack(const char *name, VXA_F_VPI_MEDIA_CALLBACK callback, void *user, bool store) {
    if (!Connected()) return SetError(13, "Backplay no connect camera.");
    if (m_iPlayState.load() != 0) return SetError(15, "Backplay fail, playing.");
    Bytes p(296, 0);
    VxaPutU32(&p[0], m_dwSessionId);
    PutText(p, 4, 128, name);
    Reply r;
    int code = 0;
    if (!Call("Backplay", VXA_NSPB_FUNC_Backplay, p.data(), static_cast<int>(p.size()), g_requestTimeoutMs.load(),
              &code, &r.buf, &r.cap, &r.len))
        return code;
    if (r.len < 136) return SetError(11, "Backplay fail, reply of %d bytes is too short.", r.len);
    m_dwPlayHandle = VxaGetU32(reinterpret_cast<unsigned char *>(r.buf) + 132);
    if (store) SetMediaCallback(callback, user);
    m_iPlayType.store(1);
    m_iPlayState.store(1);
    m_iLastMediaMs.store(Now());
    VXA_F_LOG_Info("Backplay success!");
    return 0;
}

int VXA_C_VPI_NSPB_Camera::StartBackplay(const char *name) { return StartBack(name, nullptr, nullptr, false); }

int VXA_C_VPI_NSPB_Camera::StartBackplayEx(const char *name, VXA_F_VPI_MEDIA_CALLBACK callback, void *user) {
    return StartBack(name, callback, user, true);
}

// Playback is stopped with the session id and the play handle in 8 bytes. Live play is stopped
// with the session id and a 1 in a 20-byte request. If the request fails, the play state is kept
// and the code from Call is returned.
int VXA_C_VPI_NSPB_Camera::StopPlay() {
    if (!Connected()) return SetError(13, "Stop play no connect camera.");
    if (m_iPlayState.load() == 0) return SetError(16, "Stop play fail, no play.");
    int code = 0;
    bool ok;
    if (m_iPlayType.load() == 1) {
        Bytes p(8, 0);
        VxaPutU32(&p[0], m_dwSessionId);
        VxaPutU32(&p[4], m_dwPlayHandle);
        ok = Call("Stop play", VXA_NSPB_FUNC_StopBackplay, p.data(), 8, g_requestTimeoutMs.load(), &code);
    } else {
        Bytes p(20, 0);
        VxaPutU32(&p[0], m_dwSessionId);
        VxaPutU32(&p[4], 1);
        ok = Call("Stop play", VXA_NSPB_FUNC_StopRealplay, p.data(), 20, g_requestTimeoutMs.load(), &code);
    }
    if (ok) {
        m_iPlayType.store(0);
        m_iPlayState.store(0);
        // No media is due any more: the 60 s rule must not fire on a
        // stopped camera.
        m_iLastMediaMs.store(0);
        VXA_F_LOG_Info("Stop play success!");
    }
    // A lost link stays visible: only a live transport means connected.
    if (m_hTransClient && VXA_F_SMP_COM_TRANS_IsConnected(m_hTransClient)) {
        m_iConnectState.store(VXA_CAMERA_CONNECTED);
        m_iPlayType.store(0);
    }
    return code;
}

// Works while playing or paused. Command 1 pauses (state 2) and command 2 resumes (state 1). Any
// other command is sent without changing the state.
int VXA_C_VPI_NSPB_Camera::PlayControl(int command, int value) {
    if (!Connected()) return SetError(13, "Play control no connect camera.");
    if (m_iPlayState.load() == 0) return SetError(15, "Play control no play.");
    Bytes p(16, 0);
    VxaPutU32(&p[0], m_dwSessionId);
    VxaPutU32(&p[4], m_dwPlayHandle);
    VxaPutU32(&p[8], static_cast<uint32_t>(command));
    VxaPutU32(&p[12], static_cast<uint32_t>(value));
    int code = 0;
    if (!Call("Play control", VXA_NSPB_FUNC_PlayControl, p.data(), 16, g_requestTimeoutMs.load(), &code))
        return code;
    if (command == 1) {
        m_iPlayState.store(2);
        // A paused stream sends nothing: the 60 s rule waits for the resume.
        m_iLastMediaMs.store(0);
    } else if (command == 2) {
        m_iPlayState.store(1);
        m_iLastMediaMs.store(Now());
    }
    VXA_F_LOG_Info("Play control success!");
    return 0;
}

// Frames reach this list only while no media callback is set. Each frame taken here goes back
// through FreeFrame.
VXA_S_VPI_FRAME *VXA_C_VPI_NSPB_Camera::GetFrame(int timeoutMs) {
    return VXA_F_VPI_TOOLS_MFL_GetFrameData(m_hFrameList, timeoutMs);
}

void VXA_C_VPI_NSPB_Camera::FreeFrame(VXA_S_VPI_FRAME *frame) { VXA_F_VPI_TOOLS_MFL_FreeFrame(frame); }

int VXA_C_VPI_NSPB_Camera::GetFrameNum() { return VXA_F_VPI_TOOLS_MFL_GetFrameNum(m_hFrameList); }

// ---------------------------------------------------------------- PTZ, recording, alarms

int VXA_C_VPI_NSPB_Camera::PtzControl(int command, int p1, int p2, int p3) {
    if (!Connected()) return SetError(13, "Ptz control no connect camera.");
    Bytes p(52, 0);
    VxaPutU32(&p[0], m_dwSessionId);
    VxaPutU32(&p[4], static_cast<uint32_t>(command));
    VxaPutU32(&p[8], static_cast<uint32_t>(p1));
    VxaPutU32(&p[12], static_cast<uint32_t>(p2));
    VxaPutU32(&p[16], static_cast<uint32_t>(p3));
    int code = 0;
    if (!Call("Ptz control", VXA_NSPB_FUNC_Ptz, p.data(), 52, g_requestTimeoutMs.load(), &code)) return code;
    VXA_F_LOG_Info("Ptz control success!");
    return 0;
}

// When the camera is already recording, returns 0 without a request. m_iRecording changes only
// after the request succeeds, as it does in StopRecord.
int VXA_C_VPI_NSPB_Camera::StartRecord() {
    if (!Connected()) return SetError(13, "Start record no connect camera.");
    if (m_iRecording) {
        VXA_F_LOG_Info("Current recording!");
        return 0;
    }
    Bytes p(8, 0);
    VxaPutU32(&p[0], m_dwSessionId);
    int code = 0;
    if (!Call("Start record", VXA_NSPB_FUNC_StartRecord, p.data(), 8, g_requestTimeoutMs.load(), &code)) return code;
    m_iRecording = 1;
    VXA_F_LOG_Info("Start record success!");
    return 0;
}

int VXA_C_VPI_NSPB_Camera::StopRecord() {
    if (!Connected()) return SetError(13, "Stop record no connect camera.");
    if (!m_iRecording) {
        VXA_F_LOG_Info("Current no record!");
        return 0;
    }
    Bytes p(4, 0);
    VxaPutU32(&p[0], m_dwSessionId);
    int code = 0;
    if (!Call("Stop record", VXA_NSPB_FUNC_StopRecord, p.data(), 4, g_requestTimeoutMs.load(), &code)) return code;
    m_iRecording = 0;
    VXA_F_LOG_Info("Stop record success!");
    return 0;
}

int VXA_C_VPI_NSPB_Camera::GetRecordState() { return m_iRecording; }

// Unlike the other requests, returns 1 for success and 0 for failure, not a code. Asking for the
// state it already has returns 1 without sending anything.
int VXA_C_VPI_NSPB_Camera::SwitchAlarm(int on) {
    const char *phrase = on ? "Start get alarm info" : "Stop get alarm info";
    if (!Connected()) {
        SetError(13, "%s no connect camera.", phrase);
        return 0;
    }
    if (m_iAlarmOn == on) {
        VXA_F_LOG_Info(on ? "Current alarm is opened!" : "Current alarm is closed!");
        return 1;
    }
    Bytes p(8, 0);
    VxaPutU32(&p[0], m_dwSessionId);
    VxaPutU32(&p[4], static_cast<uint32_t>(on));
    int code = 0;
    if (!Call(phrase, VXA_NSPB_FUNC_Alarm, p.data(), 8, g_requestTimeoutMs.load(), &code)) return 0;
    m_iAlarmOn = on;
    VXA_F_LOG_Info("%s success!", phrase);
    return 1;
}

int VXA_C_VPI_NSPB_Camera::StartAlarm() { return SwitchAlarm(1); }
int VXA_C_VPI_NSPB_Camera::StopAlarm() { return SwitchAlarm(0); }
int VXA_C_VPI_NSPB_Camera::GetAlarmState() { return m_iAlarmOn; }

// Alarms reach this list only while no alarm callback is set. Each one taken here goes back
// through FreeAlarm.
VXA_S_VPI_ALARM *VXA_C_VPI_NSPB_Camera::GetAlarm(int timeoutMs) {
    return VXA_F_VPI_TOOLS_MAL_GetAlarmData(m_hAlarmList, timeoutMs);
}

int VXA_C_VPI_NSPB_Camera::SetAlarmCallback(VXA_F_VPI_ALARM_CALLBACK callback, void *user) {
    VXA_F_THREAD_Mutex_Lock(m_hCallbackLock);
    m_pAlarmCallback = callback;
    m_pAlarmUser = user;
    VXA_F_THREAD_Mutex_Unlock(m_hCallbackLock);
    return 1;
}

void VXA_C_VPI_NSPB_Camera::FreeAlarm(VXA_S_VPI_ALARM *alarm) { VXA_F_VPI_TOOLS_MAL_FreeAlarm(alarm); }

// ---------------------------------------------------------------- record search

VXA_H_LIST VXA_C_VPI_NSPB_Camera::SearchRecordFile(const VXA_S_VPI_RECORD_TIME *start,
                                                   const VXA_S_VPI_RECORD_TIME *end, int type) {
    const char *phrase = "Search record file";
    if (!Connected()) {
        SetError(13, "Search record file no connect camera.");
        return nullptr;
    }
    Bytes p(36, 0);
    VxaPutU32(&p[0], m_dwSessionId);
    if (start) std::memcpy(&p[4], start->ucBytes, 12);
    if (end) std::memcpy(&p[16], end->ucBytes, 12);
    VxaPutU32(&p[28], static_cast<uint32_t>(type));
    Reply r;
    int code = 0;
    if (!Call(phrase, VXA_NSPB_FUNC_SearchRecord, p.data(), 36, g_requestTimeoutMs.load(), &code, &r.buf, &r.cap,
              &r.len))
        return nullptr;
    if (r.len < 36) {
        SetError(11, "Search record file fail, reply of %d bytes is too short.", r.len);
        return nullptr;
    }
    const auto *reply = reinterpret_cast<const unsigned char *>(r.buf);
    int32_t announced = VxaGetI32(reply + 32);
    // Only the entries the reply holds, whatever its count says.
    int present = (r.len - 36) / VXA_NSPB_RECORD_ENTRY_LEN;
    // Example: a reply of 36 bytes plus two entries that announces 5 yields 2 entries and a log
    // line. An announced -1 yields 0.
    int count = announced < 0 ? 0 : (announced > present ? present : announced);
    if (count != announced)
        VXA_F_LOG_Error("Search record file reply announces %d entries and holds %d.", announced, present);
    VXA_H_LIST list = VXA_F_TOOLS_LIST_Create();
    if (!list) {
        SetError(12, "Search record file create list fail.");
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        // Each entry is read at offsets up to 171: a name at 0..127 (copied up to 127 bytes, so
        // the memset keeps it terminated), three ints at 128..139, start and end times at
        // 140..163, and two ints at 164..171.
        const unsigned char *e = reply + 36 + i * VXA_NSPB_RECORD_ENTRY_LEN;
        VXA_S_VPI_RECORD_FILE entry;
        std::memset(&entry, 0, sizeof entry);
        size_t n = strnlen(reinterpret_cast<const char *>(e), 127);
        std::memcpy(entry.szFileName, e, n);
        entry.iValue1 = VxaGetI32(e + 128);
        entry.iValue2 = VxaGetI32(e + 132);
        entry.iValue3 = VxaGetI32(e + 136);
        std::memcpy(entry.stStartTime.ucBytes, e + 140, 12);
        std::memcpy(entry.stEndTime.ucBytes, e + 152, 12);
        entry.iValue4 = VxaGetI32(e + 164);
        entry.iValue5 = VxaGetI32(e + 168);
        // A failed add destroys the whole list and returns null, so the caller never gets a
        // partial result.
        if (!VXA_F_TOOLS_LIST_AddData(list, &entry, sizeof entry)) {
            SetError(14, "Search record file add data to list fail.");
            VXA_F_TOOLS_LIST_Destroy(list);
            return nullptr;
        }
    }
    // The caller owns the list and walks it with RecordFileListMoveFirst and RecordFileListGetNext
    // before freeing it with FreeRecordFileList.
    return list;
}

void VXA_C_VPI_NSPB_Camera::FreeRecordFileList(VXA_H_LIST list) { VXA_F_TOOLS_LIST_Destroy(list); }

int VXA_C_VPI_NSPB_Camera::RecordFileListMoveFirst(VXA_H_LIST list) {
    VXA_F_TOOLS_LIST_MoveFirst(list);
    return 1;
}

int VXA_C_VPI_NSPB_Camera::RecordFileListGetNext(VXA_H_LIST list, VXA_S_VPI_RECORD_FILE *out) {
    auto *entry = static_cast<VXA_S_VPI_RECORD_FILE *>(VXA_F_TOOLS_LIST_GetNext(list));
    // Returns 0 at the end of the list or when out is null. A null out still moves the walk one
    // entry on.
    if (!entry || !out) return 0;
    std::memcpy(out, entry, sizeof *out);
    return 1;
}

// ---------------------------------------------------------------- pushed packets

int VXA_C_VPI_NSPB_Camera::OnNotify(void *user, const unsigned char *packet, int len) {
    auto *self = static_cast<VXA_C_VPI_NSPB_Camera *>(user);
    // Registered with the transport in Connect. The packet's function id at offset 4 selects the
    // handler, unknown ids are ignored, and the return value is 0 in every case.
    if (!self || !packet || len < VXA_TRANS_HEAD_LEN) return 0;
    uint32_t funcId = VxaGetU32(packet + 4);
    if (funcId == VXA_NSPB_NOTIFY_Media)
        self->DoMedia(packet, len);
    else if (funcId == VXA_NSPB_NOTIFY_Alarm)
        self->DoAlarm(packet, len);
    return 0;
}

void VXA_C_VPI_NSPB_Camera::DoMedia(const unsigned char *packet, int len) {
    // The frame head ends at 92 and the data begin at 96: a shorter packet
    // is no frame.
    if (len < VXA_NSPB_MEDIA_MIN_LEN) {
        VXA_F_LOG_Error("VXA_F_MPI_MON_Camera_PR_DoNTData_NSPB_MEDIA_DATA packet of %d bytes too short.", len);
        return;
    }
    const unsigned char *h = packet + VXA_TRANS_HEAD_LEN + 8;
    VXA_S_VPI_FRAME_HEAD head;
    head.iMediaType = VxaGetI32(h);
    head.dwTimeStamp = VxaGetU32(h + 4);
    head.iVideoEncode = VxaGetI32(h + 8);
    for (int i = 0; i < 4; ++i) head.iRes1[i] = VxaGetI32(h + 12 + 4 * i);
    head.iVideoFrameType = VxaGetI32(h + 28);
    head.iAudioEncode = VxaGetI32(h + 32);
    for (int i = 0; i < 2; ++i) head.iRes2[i] = VxaGetI32(h + 36 + 4 * i);
    head.iAudioValue = VxaGetI32(h + 44);
    for (int i = 0; i < 3; ++i) head.iRes3[i] = VxaGetI32(h + 48 + 4 * i);
    const char *data = reinterpret_cast<const char *>(packet) + VXA_NSPB_MEDIA_MIN_LEN;
    int dataLen = len - VXA_NSPB_MEDIA_MIN_LEN;
    // The callback runs with m_hCallbackLock held, so SetMediaCallback waits until a running
    // callback has returned.
    VXA_F_THREAD_Mutex_Lock(m_hCallbackLock);
    VXA_F_VPI_MEDIA_CALLBACK callback = m_pMediaCallback;
    if (callback) callback(m_pMediaUser, &head, data, dataLen);
    VXA_F_THREAD_Mutex_Unlock(m_hCallbackLock);
    if (!callback) {
        // Past VXA_NSPB_MAX_UNREAD unread frames, new frames are dropped with a log line rather
        // than growing the list.
        if (VXA_F_VPI_TOOLS_MFL_GetFrameNum(m_hFrameList) >= VXA_NSPB_MAX_UNREAD) {
            VXA_F_LOG_Error("VXA_F_MPI_MON_Camera_PR_DoNTData_NSPB_MEDIA_DATA VXA_F_VPI_TOOLS_MFL_GetFrameNum > 200.");
        } else if (!VXA_F_VPI_TOOLS_MFL_AddFrameData(m_hFrameList, &head, data, dataLen)) {
            VXA_F_LOG_Error("VXA_F_MPI_MON_Camera_PR_DoNTData_NSPB_MEDIA_DATA VXA_F_VPI_TOOLS_MFL_AddFrameData fail.");
        }
    }
    // Only a playing camera waits for media; a late packet after a stop or
    // pause must not arm the 60 s rule again.
    if (m_iPlayState.load() == 1) m_iLastMediaMs.store(Now());
}

void VXA_C_VPI_NSPB_Camera::DoAlarm(const unsigned char *packet, int len) {
    if (len < VXA_NSPB_ALARM_MIN_LEN) {
        VXA_F_LOG_Error("VXA_F_MPI_MON_Camera_PR_DoNTData_NSPB_ALARM_INFO packet of %d bytes too short.", len);
        return;
    }
    // Bytes 0..3 after the transport head are not read. The device id comes from the camera
    // itself, not from the packet.
    const unsigned char *a = packet + VXA_TRANS_HEAD_LEN;
    VXA_S_VPI_ALARM_HEAD head;
    std::memset(&head, 0, sizeof head);
    std::memcpy(head.szDevId, m_szDevId, sizeof head.szDevId);
    head.iAlarmType = VxaGetI32(a + 4);
    head.usYear = VxaGetU16(a + 8);
    head.usMonth = VxaGetU16(a + 10);
    head.ucDay = a[12];
    head.ucHour = a[13];
    head.ucMinute = a[14];
    head.ucSecond = a[15];
    head.dwValue = VxaGetU32(a + 16);
    // The text ends at its zero or at the end of the packet, whichever
    // comes first; the copy is always terminated.
    const char *text = reinterpret_cast<const char *>(a + 20);
    // Example: with 10 bytes of room and no zero among them, textLen is 10, the copy holds 11
    // bytes with the added zero, and the handler receives a length of 11.
    int room = len - VXA_NSPB_ALARM_MIN_LEN;
    int textLen = static_cast<int>(strnlen(text, static_cast<size_t>(room)));
    std::vector<char> copy(text, text + textLen);
    copy.push_back(0);
    VXA_F_THREAD_Mutex_Lock(m_hCallbackLock);
    VXA_F_VPI_ALARM_CALLBACK callback = m_pAlarmCallback;
    if (callback) callback(m_pAlarmUser, &head, copy.data(), textLen + 1);
    VXA_F_THREAD_Mutex_Unlock(m_hCallbackLock);
    // As with media, an alarm is queued only when no callback took it. A failed add is logged and
    // the alarm is dropped.
    if (!callback && !VXA_F_VPI_TOOLS_MAL_AddAlarmData(m_hAlarmList, &head, copy.data(), textLen + 1))
        VXA_F_LOG_Error("VXA_F_MPI_MON_Camera_PR_DoNTData_NSPB_ALARM_INFO VXA_F_VPI_TOOLS_MAL_AddAlarmData fail.");
}
