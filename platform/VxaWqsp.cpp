/*
 * Runs one stream-server channel: a direct TCP connection that logs in, asks for one acquisition
 * id's stream, and turns the server's length-prefixed packets into media records for the owner's
 * callback. ConnectWqsServer connects once on the caller's thread and then starts a thread. Each
 * turn checks the link, receives one chunk, frames whole packets out of recvBuf and drops the link
 * after a media silence; a dropped link is connected again on a later turn, at most once every
 * 4000 ms. States go to the state callback and media to the media callback, each under its own
 * lock. DisconnectWqsServer stops the thread and frees the channel, or leaves the freeing to a
 * thread that outlives the stop wait.
 */
#include "VxaWqsp.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "VxaCamera.h"
#include "VxaLog.h"
#include "VxaSocket.h"
#include "VxaThread.h"
#include "VxaTools.h"

namespace {

// GBK texts of the stream-server channel's log lines.
#define TEXT_CONNECT_FAIL                                                                                           \
    "\xC1\xAC\xBD\xD3\xC1\xF7\xC3\xBD\xCC\xE5\xB7\xFE\xCE\xF1\xC6\xF7\xCA\xA7\xB0\xDC\xA3\xAC\xB7\xFE\xCE\xF1\xC6" \
    "\xF7IP\xB5\xD8\xD6\xB7\xA3\xBA%s\xA3\xAC\xB6\xCB\xBF\xDA\xBA\xC5\xA3\xBA%d\xA3\xAC"                             \
    "ACQID\xA3\xBA%d."
#define TEXT_LOGIN_TIMEOUT                                                                                          \
    "\xB5\xC8\xB4\xFD\xC1\xF7\xC3\xBD\xCC\xE5\xB7\xFE\xCE\xF1\xC6\xF7\xB5\xC7\xC2\xBC\xD3\xA6\xB4\xF0\xCF\xFB\xCF" \
    "\xA2\xB3\xAC\xCA\xB1\xA3\xAC\xB7\xFE\xCE\xF1\xC6\xF7IP\xB5\xD8\xD6\xB7\xA3\xBA%s\xA3\xAC\xB6\xCB\xBF\xDA\xBA" \
    "\xC5\xA3\xBA%d\xA3\xAC"                                                                                        \
    "ACQID\xA3\xBA%d."
#define TEXT_SILENCE                                                                                                \
    "%d\xC3\xEB\xCE\xB4\xBD\xD3\xCA\xD5\xB5\xBD\xC3\xBD\xCC\xE5\xCA\xFD\xBE\xDD\xA3\xAC\xD4\xF2\xB6\xCF\xBF\xAA" \
    "\xC1\xAC\xBD\xD3\xA3\xAC\xD6\xD8\xD0\xC2\xBD\xA8\xC1\xA2\xC1\xAC\xBD\xD3\xA3\xAC"                             \
    "ACQID\xA3\xBA%d."
#define TEXT_CHANNEL_FAIL                                                                                           \
    "ACQID: %d, \xCD\xA8\xB5\xC0\xC7\xEB\xC7\xF3\xCA\xA7\xB0\xDC\xA3\xAC\xB7\xB5\xBB\xD8\xCA\xFD\xBE\xDD\xBD\xE1" \
    "\xB9\xFB\xD6\xB5\xCE\xAA\xA3\xBB%d"

// Each receive reads at most this many bytes; larger packets are assembled in recvBuf over several
// turns.
const int kChunkBufSize = 4096;
// How long ConnectServer waits for the login reply before giving up.
const int kLoginWaitMs = 30000;
// CheckConnect tries again only after more than this many milliseconds have passed since the last
// attempt.
const int kReconnectEveryMs = 4000;
const int kSilenceSec = 5;

// Connect time-out of reconnects made by the thread; the first connect uses the caller's time-out
// instead.
std::atomic<int> g_reconnectTimeoutMs{4000};
// How long DisconnectWqsServer waits for the thread before leaving the channel for the thread to
// free.
std::atomic<int> g_stopWaitMs{5000};

// The login account: settings with fixed 5-letter defaults.
std::mutex g_accountLock;
// SetLoginAccount keeps room for a terminator in both arrays, so SendLogin's strlen copies stay
// inside their fields of the login packet.
char g_accountName[30] = "guest";
char g_accountPassword[20] = "watch";

// Only the stream server's 4-byte length prefix is big-endian; the fields after it are read and
// written with the little-endian helpers.
uint32_t GetBe32(const unsigned char *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
void PutBe32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Login waits, reconnect spacing and media silence all read this millisecond clock.
int64_t Now() { return VXA_F_MPI_MON_Camera_NowMs(); }

}  // namespace

struct VXA_S_VPI_WQSP_CHANNEL {
    // Cleared together with stop by DisconnectWqsServer; the thread loops only while run is 1 and
    // stop is 0.
    std::atomic<int> run{0};
    // Set only by DisconnectWqsServer: a reconnect inside the thread never
    // clears it, so a disconnect always ends the thread and any login wait.
    std::atomic<int> stop{0};
    VXA_H_THREAD thread = nullptr;
    VXA_H_VP_SERVER server = nullptr;
    VXA_H_VP_TCP_CLIENT tcp = nullptr;  // the channel's thread's once it runs
    VXA_H_QUEUE queue = nullptr;
    char ip[40] = "";
    uint16_t port = 0;
    char user[64] = "";
    char password[64] = "";
    int acqId = 0;
    // Read by the thread under stateLock; cleared there by a disconnect, so
    // no report reaches the owner once the disconnect has returned.
    VXA_H_MUTEX stateLock = nullptr;
    VXA_F_VPI_WQSP_STATE_CALLBACK stateCallback = nullptr;
    void *stateUser = nullptr;
    VXA_H_MUTEX mediaLock = nullptr;  // media callback and its user value
    VXA_F_VPI_WQSP_MEDIA_CALLBACK mediaCallback = nullptr;
    void *mediaUser = nullptr;
    // Last value from a media-value chunk; each media record carries it at offset 8.
    int mediaValue = 0;
    int silenceSec = kSilenceSec;
    // Time of the last connect attempt made by the thread; it spaces reconnects kReconnectEveryMs
    // apart.
    int64_t lastAttempt = 0;
    std::atomic<int64_t> lastMedia{0};  // 0 until the first chunk
    // Receives land in this kChunkBufSize buffer first and are then appended to recvBuf.
    char *chunk = nullptr;
    int chunkSize = 0;
    // Bytes received but not yet framed; the buffer grows through AddDataToBuf and is emptied
    // whenever the link is dropped.
    char *recvBuf = nullptr;
    int recvCap = 0;
    int recvLen = 0;
    bool detached = false;  // fed by hand, no connection
    // DropLink clears it and ConnectServer sets it; DoTcpRecvData checks it after each packet and
    // stops framing once the link is gone.
    bool linkUp = true;
    // endLock guards ended and abandoned, which decide whether DisconnectWqsServer or the thread
    // frees the channel.
    VXA_H_MUTEX endLock = nullptr;
    bool ended = false;
    bool abandoned = false;
    std::atomic<int64_t> turns{0};
};

namespace {

typedef VXA_S_VPI_WQSP_CHANNEL Channel;

// Called for half-built channels, after the thread has ended, or by the thread itself once it is
// abandoned; in each case nothing else uses the channel.
void FreeChannel(Channel *ch) {
    VXA_F_VP_COM_TcpClient_Destroy(ch->tcp);
    std::free(ch->chunk);
    VXA_F_MEM_MG_FreeBuf(&ch->recvBuf, &ch->recvCap);
    VXA_F_TOOLS_QUEUE_UninitQueue(&ch->queue);
    VXA_F_THREAD_Mutex_Destroy(ch->mediaLock);
    VXA_F_THREAD_Mutex_Destroy(ch->stateLock);
    VXA_F_THREAD_Mutex_Destroy(ch->endLock);
    delete ch;
}

// The callback runs with stateLock held, so DisconnectWqsServer's clearing of it waits for a
// report that is still running. The arguments are acqId, 0, the state and the user value.
void ReportState(Channel *ch, int state) {
    if (!ch->stateLock) return;
    VXA_F_THREAD_Mutex_Lock(ch->stateLock);
    if (ch->stateCallback) ch->stateCallback(ch->acqId, 0, state, ch->stateUser);
    VXA_F_THREAD_Mutex_Unlock(ch->stateLock);
}

// The link is gone (or must go): the next turn connects again.
void DropLink(Channel *ch) {
    if (ch->tcp) {
        VXA_F_VP_COM_TcpClient_Destroy(ch->tcp);
        ch->tcp = nullptr;
    }
    // linkUp false stops DoTcpRecvData from framing more bytes, and the owner is told the state is
    // 0.
    ch->linkUp = false;
    ReportState(ch, 0);
}

// On failure, the objects already created stay in the channel for FreeChannel to release.
bool InitData(Channel *ch) {
    ch->chunk = static_cast<char *>(std::malloc(kChunkBufSize));
    ch->mediaLock = VXA_F_THREAD_Mutex_Create();
    ch->stateLock = VXA_F_THREAD_Mutex_Create();
    ch->endLock = VXA_F_THREAD_Mutex_Create();
    if (!ch->chunk || !ch->mediaLock || !ch->stateLock || !ch->endLock) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_InitData malloc fail.");
        return false;
    }
    ch->chunkSize = kChunkBufSize;
    if (!VXA_F_TOOLS_QUEUE_InitQueue(&ch->queue)) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_InitData VXA_F_TOOLS_QUEUE_InitQueue fail.");
        return false;
    }
    return true;
}

bool SendLogin(VXA_H_VP_TCP_CLIENT tcp) {
    if (!tcp) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_SendRequest_Login no connect.");
        return false;
    }
    unsigned char b[VXA_WQSP_LOGIN_LEN] = {};
    // The prefix counts only the bytes after itself; the type byte 1 follows, the name goes at
    // offset 5 and the password at offset 35, and the zeroed buffer pads both.
    PutBe32(b, VXA_WQSP_LOGIN_LEN - 4);
    b[4] = 1;
    {
        std::lock_guard<std::mutex> lock(g_accountLock);
        // Copied without a terminator; the zeroed packet ends each field.
        std::memcpy(b + 5, g_accountName, std::strlen(g_accountName));
        std::memcpy(b + 35, g_accountPassword, std::strlen(g_accountPassword));
    }
    b[56] = 'P';
    b[57] = 'C';
    if (VXA_F_VP_COM_TcpClient_SendData(tcp, reinterpret_cast<const char *>(b), sizeof b, 500) != 0) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_SendRequest_Login VXA_F_VP_COM_TcpClient_SendData fail.");
        return false;
    }
    return true;
}

bool SendChannelRequest(VXA_H_VP_TCP_CLIENT tcp, int acqId) {
    if (!tcp) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_SendRequest_ChRequest no connect.");
        return false;
    }
    unsigned char b[VXA_WQSP_CH_REQUEST_LEN] = {};
    // The channel request has type 3, with the acquisition id as a little-endian value at offset
    // 5.
    PutBe32(b, VXA_WQSP_CH_REQUEST_LEN - 4);
    b[4] = 3;
    VxaPutU32(b + 5, static_cast<uint32_t>(acqId));
    if (VXA_F_VP_COM_TcpClient_SendData(tcp, reinterpret_cast<const char *>(b), sizeof b, 500) != 0) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_SendRequest_ChRequest VXA_F_VP_COM_TcpClient_SendData fail.");
        return false;
    }
    return true;
}

// 1 accepted, 0 more bytes needed, -1 refused or malformed. Nothing is read
// that the reply's own length does not cover.
int CheckLoginReply(const unsigned char *p, int len, int *used) {
    // With fewer than 4 bytes, the length prefix itself is not complete yet.
    if (len < 4) return 0;
    // Cast through int32_t, a prefix with its top bit set becomes negative and fails the first
    // test.
    int64_t packetLen = static_cast<int32_t>(GetBe32(p));
    if (packetLen <= 0 || packetLen >= 1024) {
        VXA_F_LOG_Error("ERROR: VXA_F_VPI_WQSP_PR_CHS_SendRequest_Login iPacketLen error, iPacketLen: %d | %8.8X, "
                        "iTcpHisDataLen: %d.",
                        static_cast<int>(packetLen), static_cast<unsigned>(packetLen), len);
        return -1;
    }
    // Type, response code and the count must lie inside the reply.
    if (packetLen < 6) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_ConnectServer login reply of %d bytes too short.",
                        static_cast<int>(packetLen));
        return -1;
    }
    // The whole reply must be buffered: a prefix of 16 needs 20 bytes.
    if (len < packetLen + 4) return 0;
    int32_t count = VxaGetI32(p + 6);
    // The reply holds a type at 4, a response code at 5, a count at 6, and then 5 bytes per id.
    if (count < 0 || count > 100000) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_ConnectServer iAcqIdNum error, iAcqIdNum: %d.", count);
        return -1;
    }
    // A count of 2 needs 10 + 10 = 20 bytes: a prefix of 15 covers only 19, so it is refused,
    // while 16 is accepted.
    if (10 + 5 * static_cast<int64_t>(count) > packetLen + 4) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_ConnectServer iAcqIdNum error, iAcqIdNum: %d, iPacketLen: %d.", count,
                        static_cast<int>(packetLen));
        return -1;
    }
    // The response code is judged only after the reply is known to be well formed.
    if (p[5] != 1) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_ConnectServer login fail, ucRespCode: %d, iAcqIdNum: %d.", p[5], count);
        return -1;
    }
    *used = static_cast<int>(packetLen + 4);
    return 1;
}

void RemoveFront(Channel *ch, int n) {
    if (n >= ch->recvLen) {
        ch->recvLen = 0;
        return;
    }
    std::memmove(ch->recvBuf, ch->recvBuf + n, static_cast<size_t>(ch->recvLen - n));
    ch->recvLen -= n;
}

// Connects, logs in and asks for the channel, unless a connection exists.
bool ConnectServer(Channel *ch, int timeoutMs) {
    // An existing connection counts as success without sending anything.
    if (ch->tcp) return true;
    VXA_H_VP_TCP_CLIENT tcp = VXA_F_VP_COM_TcpClient_Connect(ch->server, 0, ch->ip, ch->port, timeoutMs);
    if (!tcp) {
        VXA_F_LOG_Error(TEXT_CONNECT_FAIL, ch->ip, ch->port, ch->acqId);
        return false;
    }
    if (!SendLogin(tcp)) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_ConnectServer VXA_F_VPI_WQSP_PR_CHS_SendRequest_Login fail.");
        VXA_F_VP_COM_TcpClient_Destroy(tcp);
        return false;
    }
    int64_t start = Now();
    // Leftovers from an earlier link must not be read as the login reply.
    ch->recvLen = 0;
    bool ok = false;
    // stop is checked after each 200 ms receive, so a disconnect cancels the wait within about
    // that time.
    while (!ch->stop.load()) {
        // A receive error ends the wait; 0 bytes only loops on until kLoginWaitMs runs out.
        int n = VXA_F_VP_COM_TcpClient_RecvData(tcp, ch->chunk, ch->chunkSize, 200);
        if (n < 0) break;
        if (n > 0 && !VXA_F_MEM_MG_AddDataToBuf(&ch->recvBuf, &ch->recvCap, &ch->recvLen, ch->chunk, n)) {
            VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_ConnectServer VXA_F_MEM_MG_AddDataToBuf fail.");
            break;
        }
        int used = 0;
        // The reply is parsed only after new bytes arrive.
        int verdict = n > 0 ? CheckLoginReply(reinterpret_cast<unsigned char *>(ch->recvBuf), ch->recvLen, &used) : 0;
        if (verdict < 0) break;
        if (verdict > 0) {
            // Bytes after the reply stay in recvBuf and are framed together with the next bytes
            // received.
            RemoveFront(ch, used);
            if (!SendChannelRequest(tcp, ch->acqId)) break;
            // lastMedia set to 0 keeps the silence check off until the first media chunk on this
            // link.
            ch->lastMedia.store(0);
            ok = true;
            break;
        }
        if (Now() - start >= kLoginWaitMs) {
            VXA_F_LOG_Error(TEXT_LOGIN_TIMEOUT, ch->ip, ch->port, ch->acqId);
            break;
        }
    }
    // A wait cancelled by a disconnect is a failure, never a success.
    if (!ok) {
        VXA_F_VP_COM_TcpClient_Destroy(tcp);
        ch->recvLen = 0;
        return false;
    }
    // linkUp true lets DoTcpRecvData frame packets again after an earlier drop.
    ch->tcp = tcp;
    ch->linkUp = true;
    return true;
}

// Builds a record of acqId, 0, mediaValue and the payload length, followed by the payload, and
// frees it when the callback returns, so the callback must copy anything it keeps. Holding
// mediaLock makes CloseRealplay wait for a callback that is still running.
void SendMediaData(Channel *ch, int mediaType, int frameFlag, uint32_t timeStamp, const unsigned char *data,
                   int len) {
    VXA_F_THREAD_Mutex_Lock(ch->mediaLock);
    if (ch->mediaCallback) {
        auto *record = static_cast<char *>(std::malloc(static_cast<size_t>(len) + VXA_WQSP_MEDIA_HEAD_LEN));
        if (!record) {
            VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_SendMediaData malloc fail.");
        } else {
            auto *h = reinterpret_cast<unsigned char *>(record);
            VxaPutU32(h, static_cast<uint32_t>(ch->acqId));
            VxaPutU32(h + 4, 0);
            VxaPutU32(h + 8, static_cast<uint32_t>(ch->mediaValue));
            VxaPutU32(h + 12, static_cast<uint32_t>(len));
            if (len > 0) std::memcpy(record + VXA_WQSP_MEDIA_HEAD_LEN, data, static_cast<size_t>(len));
            ch->mediaCallback(mediaType, frameFlag, timeStamp, record, len + VXA_WQSP_MEDIA_HEAD_LEN, ch->mediaUser);
            std::free(record);
        }
    }
    VXA_F_THREAD_Mutex_Unlock(ch->mediaLock);
}

// kind -1 marks a packet too short to hold its kind byte.
void ShortPacket(int kind, int len) {
    VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_DoSingleTcpPacket packet of %d bytes too short for chunk kind %d.", len,
                    kind);
}

// One whole packet, its length included; every field is read only after the
// packet is known to hold it.
void DoSingleTcpPacket(Channel *ch, const unsigned char *p, int len) {
    // len includes the 4-byte prefix; only packets of type 4 are handled, and other types are
    // skipped silently.
    if (len < 5 || p[4] != 4) return;
    if (len < 6) {
        ShortPacket(-1, len);
        return;
    }
    // A response code other than 1 drops the link, and DoTcpRecvData then discards the bytes that
    // follow.
    if (p[5] != 1) {
        VXA_F_LOG_Info(TEXT_CHANNEL_FAIL, ch->acqId, p[5]);
        DropLink(ch);
        return;
    }
    if (len < 8) {
        ShortPacket(-1, len);
        return;
    }
    int kind = p[7];
    switch (kind) {
    case VXA_WQSP_CHUNK_MEDIA_VALUE:
        if (len < 28) {
            ShortPacket(kind, len);
            return;
        }
        // The media value is the byte at offset 27, so the packet needs at least 28 bytes.
        ch->mediaValue = p[27];
        return;
    case VXA_WQSP_CHUNK_AUDIO: {
        if (len < 14) {
            ShortPacket(kind, len);
            return;
        }
        // Audio has its timestamp at 8, a 16-bit size at 12 and the payload from 14; the size must
        // match the rest exactly, so a 114-byte packet needs a size of 100.
        int size = VxaGetU16(p + 12);
        if (len - 14 != size) {
            VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_DoSingleTcpPacket Audio iMediaDataLen != "
                            "(VXA_INT)(pRecAudio->usChunkSize).");
            return;
        }
        // Only a well-formed media chunk restarts the silence timer.
        ch->lastMedia.store(Now());
        SendMediaData(ch, 1, 0, VxaGetU32(p + 8), p + 14, size);
        return;
    }
    case VXA_WQSP_CHUNK_VIDEO_0:
    case VXA_WQSP_CHUNK_VIDEO_0B:
    case VXA_WQSP_CHUNK_VIDEO_1:
    case VXA_WQSP_CHUNK_VIDEO_1B: {
        if (len < 24) {
            ShortPacket(kind, len);
            return;
        }
        // Video has its timestamp at 18, a 16-bit size at 22 and the payload from 24; as with
        // audio, the size must match the rest exactly.
        int size = VxaGetU16(p + 22);
        if (len - 24 != size) {
            VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_DoSingleTcpPacket Vedio iMediaDataLen != "
                            "(VXA_INT)(pRecAudio->usChunkSize).");
            return;
        }
        ch->lastMedia.store(Now());
        // The frame flag is 1 for any kind whose value is at or above VXA_WQSP_CHUNK_VIDEO_1's.
        int flag = kind >= VXA_WQSP_CHUNK_VIDEO_1 ? 1 : 0;
        SendMediaData(ch, 0, flag, VxaGetU32(p + 18), p + 24, size);
        return;
    }
    default:
        return;
    }
}

// Frames packets from the start of recvBuf: with 30 bytes buffered and a first prefix of 10, a
// 14-byte packet is handled; if the next prefix asks for 20 more bytes while only 16 remain, those
// 16 are kept for a later call.
void DoTcpRecvData(Channel *ch) {
    int pos = 0;
    while (!ch->stop.load() && ch->recvLen - pos > 3) {
        const auto *p = reinterpret_cast<const unsigned char *>(ch->recvBuf + pos);
        int64_t packetLen = static_cast<int32_t>(GetBe32(p));
        // A prefix of 0 or less, or one above VXA_WQSP_MAX_PACKET, means framing is lost.
        if (packetLen <= 0 || packetLen > VXA_WQSP_MAX_PACKET) {
            VXA_F_LOG_Error("ERROR: VXA_F_VPI_WQSP_PR_CHS_DoTcpRecvData iPacketLen error, iPacketLen: %8.8X | %d, "
                            "iTcpHisDataLen: %d",
                            static_cast<unsigned>(packetLen), static_cast<int>(packetLen), ch->recvLen);
            // What follows cannot be framed any more: start over on a new
            // connection rather than read from the middle of a packet.
            ch->recvLen = 0;
            DropLink(ch);
            return;
        }
        // An incomplete packet waits for more bytes.
        if (ch->recvLen - pos < packetLen + 4) break;
        DoSingleTcpPacket(ch, p, static_cast<int>(packetLen + 4));
        pos += static_cast<int>(packetLen + 4);
        // A packet that dropped the link makes the remaining bytes belong to a dead connection, so
        // they are discarded.
        if (!ch->linkUp) {
            ch->recvLen = 0;
            return;
        }
    }
    // Consumed bytes are removed once, after the loop, with a single memmove.
    RemoveFront(ch, pos);
}

void DoTcpRecvEvent(Channel *ch) {
    // The 100 ms receive time-out bounds how long each turn waits.
    int n = VXA_F_VP_COM_TcpClient_RecvData(ch->tcp, ch->chunk, ch->chunkSize, 100);
    if (n == 0) return;
    // A closed peer or a receive error drops the link, and a later turn reconnects.
    if (n < 0) {
        ch->recvLen = 0;
        DropLink(ch);
        return;
    }
    if (!VXA_F_MEM_MG_AddDataToBuf(&ch->recvBuf, &ch->recvCap, &ch->recvLen, ch->chunk, n)) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_DoTcpRecvEvent VXA_F_MEM_MG_AddDataToBuf fail.");
        return;
    }
    DoTcpRecvData(ch);
}

// True when the turn has a connection to receive from.
bool CheckConnect(Channel *ch) {
    int64_t now = Now();
    if (!ch->tcp) {
        // After an attempt at 10000 ms, the next one comes on the first turn past 14000 ms. The
        // first connect happens in ConnectWqsServer, so the thread starts with a link.
        if (now - ch->lastAttempt <= kReconnectEveryMs) return false;
        ch->lastAttempt = now;
        if (!ConnectServer(ch, g_reconnectTimeoutMs.load())) return false;
        // Only reconnects made by the thread report 1; the first connect runs before the state
        // callback is set.
        ReportState(ch, 1);
        return true;
    }
    // Sees a socket that the direct client closed after a send or receive failure.
    if (VXA_F_VP_COM_TcpClient_IsDisconnected(ch->tcp)) {
        ch->recvLen = 0;
        DropLink(ch);
        // Setting lastAttempt here makes the first reconnect wait a full interval after the loss.
        ch->lastAttempt = now;
        return false;
    }
    return true;
}

void CheckMedia(Channel *ch) {
    int64_t last = ch->lastMedia.load();
    // With silenceSec 5 and the last chunk at 20000 ms, the link drops on the first turn at or
    // after 25000 ms; before the first chunk, lastMedia is 0 and nothing is checked.
    if (!ch->tcp || last == 0 || Now() - last < ch->silenceSec * 1000LL) return;
    VXA_F_LOG_Error(TEXT_SILENCE, ch->silenceSec, ch->acqId);
    // Resetting lastMedia stops the message from repeating until media arrives again.
    ch->lastMedia.store(0);
    ch->recvLen = 0;
    DropLink(ch);
}

void ThreadBody(void *user) {
    auto *ch = static_cast<Channel *>(user);
    while (ch->run.load() && !ch->stop.load()) {
        if (CheckConnect(ch)) {
            DoTcpRecvEvent(ch);
            CheckMedia(ch);
        } else {
            // Without a link, each turn sleeps 100 ms instead of receiving.
            VXA_F_SYS_SOCKET_Sleep(100);
        }
        ++ch->turns;
    }
    // Setting ended under endLock means that either DisconnectWqsServer sees the thread ended and
    // frees the channel, or it marks the channel abandoned and the thread frees it here, never
    // both.
    VXA_F_THREAD_Mutex_Lock(ch->endLock);
    ch->ended = true;
    bool orphan = ch->abandoned;
    VXA_F_THREAD_Mutex_Unlock(ch->endLock);
    if (orphan) FreeChannel(ch);
}

const char *kConnectOp = "VXA_F_VPI_WQSP_PR_ConnectWqsServer";

}  // namespace

VXA_H_WQSP VXA_F_VPI_WQSP_PR_ConnectWqsServer(VXA_H_VP_SERVER server, const char *ip, uint16_t port,
                                              const char *user, const char *password, int acqId,
                                              VXA_F_VPI_WQSP_STATE_CALLBACK state, void *stateUser,
                                              int timeoutMs) {
    auto *ch = new (std::nothrow) Channel;
    if (!ch) {
        VXA_F_LOG_Error("%s malloc fail.", kConnectOp);
        return nullptr;
    }
    // "%.39s" cuts the address to fit the 40-byte field; a NULL argument becomes an empty string.
    std::snprintf(ch->ip, sizeof ch->ip, "%.39s", ip ? ip : "");
    ch->port = port;
    std::snprintf(ch->user, sizeof ch->user, "%.63s", user ? user : "");
    std::snprintf(ch->password, sizeof ch->password, "%.63s", password ? password : "");
    ch->acqId = acqId;
    ch->server = server;
    // InitData must come first, since ConnectServer receives into the chunk and recvBuf.
    if (!InitData(ch)) {
        VXA_F_LOG_Error("%s VXA_F_VPI_WQSP_PR_CHS_InitData fail.", kConnectOp);
        FreeChannel(ch);
        return nullptr;
    }
    // The first connect uses the caller's time-out on the caller's thread; a failure returns NULL
    // and is not retried.
    if (!ConnectServer(ch, timeoutMs)) {
        VXA_F_LOG_Error("%s VXA_F_VPI_WQSP_PR_CHS_ConnectServer fail.", kConnectOp);
        FreeChannel(ch);
        return nullptr;
    }
    // The thread reports through the state callback: it is set before the
    // thread can read it.
    ch->stateCallback = state;
    ch->stateUser = stateUser;
    // run is stored before the thread starts, so its first loop test passes.
    ch->run.store(1);
    ch->thread = VXA_F_THREAD_CreateThread(ThreadBody, ch);
    if (!ch->thread) {
        VXA_F_LOG_Error("VXA_F_VPI_WQSP_PR_CHS_StartChServer VXA_F_VPI_WQSP_PR_CHS_StartThread fail.");
        VXA_F_LOG_Error("%s VXA_F_VPI_WQSP_PR_CHS_StartChServer fail.", kConnectOp);
        FreeChannel(ch);
        return nullptr;
    }
    return ch;
}

// The int argument is ignored. The new callback is stored under mediaLock, so it replaces the old
// one only after any running call of it has returned.
int VXA_F_VPI_WQSP_PR_OpenRealplay(VXA_H_WQSP ch, int, VXA_F_VPI_WQSP_MEDIA_CALLBACK media, void *user) {
    if (!ch) return 0;
    VXA_F_THREAD_Mutex_Lock(ch->mediaLock);
    ch->mediaCallback = media;
    ch->mediaUser = user;
    VXA_F_THREAD_Mutex_Unlock(ch->mediaLock);
    return 1;
}

void VXA_F_VPI_WQSP_PR_CloseRealplay(VXA_H_WQSP ch, int) {
    if (!ch) return;
    VXA_F_THREAD_Mutex_Lock(ch->mediaLock);
    ch->mediaCallback = nullptr;
    ch->mediaUser = nullptr;
    VXA_F_THREAD_Mutex_Unlock(ch->mediaLock);
}

void VXA_F_VPI_WQSP_PR_DisconnectWqsServer(VXA_H_WQSP ch) {
    if (!ch) return;
    // stop also ends a login wait inside ConnectServer, which run alone does not.
    ch->stop.store(1);
    ch->run.store(0);
    // A thread that outlives the stop wait below must call nothing of the
    // owner's: both callbacks are taken away first, each once no call of it
    // is running.
    VXA_F_VPI_WQSP_PR_CloseRealplay(ch, 0);
    VXA_F_THREAD_Mutex_Lock(ch->stateLock);
    ch->stateCallback = nullptr;
    ch->stateUser = nullptr;
    VXA_F_THREAD_Mutex_Unlock(ch->stateLock);
    if (ch->thread && !VXA_F_THREAD_StopThread(ch->thread, g_stopWaitMs.load())) {
        // The thread still runs (a callback of the user's blocks it): it
        // frees the channel itself when it ends, nothing is freed under it.
        VXA_F_THREAD_Mutex_Lock(ch->endLock);
        bool ended = ch->ended;
        if (!ended) ch->abandoned = true;
        VXA_F_THREAD_Mutex_Unlock(ch->endLock);
        if (!ended) return;
    }
    // Reached when the thread stopped within the wait, ended just after it, or never existed, as
    // with a detached channel.
    FreeChannel(ch);
}

int VXA_F_VPI_WQSP_SetLoginAccount(const char *name, const char *password) {
    // A name of 30 or more characters or a password of 20 or more is refused, so a 29-character
    // name still leaves room for its terminator.
    if (!name || !password || std::strlen(name) >= sizeof g_accountName ||
        std::strlen(password) >= sizeof g_accountPassword)
        return 0;
    std::lock_guard<std::mutex> lock(g_accountLock);
    // The arrays are zeroed first so they hold only the new value and zeros. Every later login
    // uses it, reconnects of running channels included.
    std::memset(g_accountName, 0, sizeof g_accountName);
    std::memset(g_accountPassword, 0, sizeof g_accountPassword);
    std::memcpy(g_accountName, name, std::strlen(name));
    std::memcpy(g_accountPassword, password, std::strlen(password));
    return 1;
}

int64_t VXA_F_VPI_WQSP_PR_Test_Turns(VXA_H_WQSP ch) { return ch ? ch->turns.load() : 0; }

// 0 or a negative value restores the 4000 ms default; the same holds for the stop wait below with
// 5000 ms.
void VXA_F_VPI_WQSP_PR_Test_SetReconnectTimeout(int ms) { g_reconnectTimeoutMs.store(ms > 0 ? ms : 4000); }

void VXA_F_VPI_WQSP_PR_Test_SetStopWait(int ms) { g_stopWaitMs.store(ms > 0 ? ms : 5000); }

// Has no connection and no thread; Test_Feed drives the framing from the caller, and
// DisconnectWqsServer frees it at once because there is no thread.
VXA_H_WQSP VXA_F_VPI_WQSP_PR_Test_CreateDetached(int acqId, VXA_F_VPI_WQSP_MEDIA_CALLBACK media, void *user) {
    auto *ch = new (std::nothrow) Channel;
    if (!ch) return nullptr;
    ch->acqId = acqId;
    ch->detached = true;
    if (!InitData(ch)) {
        FreeChannel(ch);
        return nullptr;
    }
    ch->mediaCallback = media;
    ch->mediaUser = user;
    return ch;
}

int VXA_F_VPI_WQSP_PR_Test_Feed(VXA_H_WQSP ch, const char *data, int len) {
    if (!ch || !ch->detached) return 0;
    // Once a packet drops the link, linkUp stays false and later feeds are ignored, since a
    // detached channel never reconnects.
    if (len > 0 && ch->linkUp) {
        if (!VXA_F_MEM_MG_AddDataToBuf(&ch->recvBuf, &ch->recvCap, &ch->recvLen, data, len)) return 0;
        DoTcpRecvData(ch);
    }
    return ch->linkUp ? 1 : 0;
}

int VXA_F_VPI_WQSP_PR_Test_CheckLoginReply(const char *data, int len, int *used) {
    // dummy lets a caller pass NULL for used.
    int dummy = 0;
    return CheckLoginReply(reinterpret_cast<const unsigned char *>(data), len, used ? used : &dummy);
}
