/*
 * Implements a client that logs in with a challenge-and-digest handshake, then keeps that control
 * connection open under a control thread. The thread sends heartbeats and splits incoming bytes
 * into SDVR messages: alarm tables become queued alarm records, and any other message can answer
 * the one pending Exchange. Each stream request opens a separate media connection, read by a
 * receive thread that cuts HBMS units and queues video frames for the player. Open, Prepare and
 * StartStream serialize on the life lock, and Stop takes it too; socket writes and closes
 * serialize on the send lock. Request heads are cloned from the head stored from the latest login
 * answer, and Open and Prepare begin with Stop, so a new session never overlaps the old threads.
 */
#include "HbParser.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ByteOrder.h"
#include "HbIo.h"
#include "NetUtils.h"
#include "Secrets.h"
#include "ThreadStart.h"

namespace {

using Clock = std::chrono::steady_clock;

// Process-wide lock over the timings and digest key below, which every parser instance shares;
// readers copy the values out under it.
std::mutex g_settingsLock;
HbTimings g_timings;
uint8_t g_digestKey[16] = {0};

// The length rule of control messages: a 16-byte "SDVR" head and its body.
StreamAssembler::Length SdvrLength(const uint8_t *front, size_t held) {
    // The magic is compared only over the bytes already held, so a matching partial prefix such as
    // "SD" asks for more, while any mismatching byte rejects the front at once.
    static const char kMagic[] = "SDVR";
    for (size_t i = 0; i < 4 && i < held; ++i)
        if (front[i] != static_cast<uint8_t>(kMagic[i])) return StreamAssembler::Length::Bad();
    if (held < hb::kHeadSize) return StreamAssembler::Length::NeedMore();
    // Total length is the 16-byte head plus the little-endian 16-bit body length at offset 10; for
    // example 0x20 0x00 there gives 48 bytes. The largest value, 65535, matches the control
    // assembler's capacity.
    return StreamAssembler::Length::Whole(hb::kHeadSize + ReadLE16(front + 10));
}

// The length rule of media units: "HBMS", a header of at least 16 bytes and
// the payload.
StreamAssembler::Length HbmsLength(const uint8_t *front, size_t held) {
    // Same prefix check as the SDVR rule, so a mismatch is reported before any header field is
    // trusted.
    static const char kMagic[] = "HBMS";
    for (size_t i = 0; i < 4 && i < held; ++i)
        if (front[i] != static_cast<uint8_t>(kMagic[i])) return StreamAssembler::Length::Bad();
    hb::UnitHead unit;
    // A unit head that cannot be read yet from the held bytes means more input is needed, not bad
    // data.
    if (!hb::ReadUnitHead(front, held, &unit)) return StreamAssembler::Length::NeedMore();
    // A declared header shorter than the minimum would place the payload inside the header fields,
    // so it is rejected.
    if (unit.headerLength < hb::kMinUnitHeaderLength) return StreamAssembler::Length::Bad();
    return StreamAssembler::Length::Whole(unit.total());
}

}  // namespace

namespace hbio {

// Reads exactly count bytes in 50 ms slices, so a cancel is noticed within one slice. The timeout
// counts only unbroken silence, because waited resets after every byte received. With timeoutMs
// 5000, 100 empty slices in a row end the read, but a slow trickle never does. Returns count on
// success, 0 on cancel, close or timeout, and -1 on a socket error.
int RecvExact(int fd, uint8_t *buffer, size_t count, int timeoutMs, const std::atomic<bool> &cancel) {
    size_t got = 0;
    constexpr int kSlice = 50;   // how soon a cancel is seen
    int waited = 0;
    while (got < count) {
        if (cancel.load()) return 0;
        bool closed = false;
        int n = RecvWait(fd, buffer + got, static_cast<int>(count - got), kSlice, &closed);
        if (n < 0) return -1;
        if (closed) return 0;
        if (n == 0) {
            waited += kSlice;
            if (waited >= timeoutMs) return 0;
            continue;
        }
        got += static_cast<size_t>(n);
        waited = 0;
    }
    return static_cast<int>(count);
}

int RecvMessage(int fd, hb::Head *head, std::vector<uint8_t> *body, const std::atomic<bool> &cancel) {
    uint8_t bytes[hb::kHeadSize];
    // The head is read on its own first, so its length decides how many body bytes to take and
    // nothing past this message is consumed.
    int r = RecvExact(fd, bytes, sizeof bytes, GetRecvTimeoutMs(), cancel);
    if (r <= 0) return r;
    // A head that does not parse is treated as a failure (-1), unlike a timeout, which returns 0.
    if (!hb::ReadHead(bytes, sizeof bytes, head)) return -1;
    body->assign(head->length, 0);
    if (head->length) {
        r = RecvExact(fd, body->data(), body->size(), GetRecvTimeoutMs(), cancel);
        if (r <= 0) return r;
    }
    // Example: a head announcing 32 body bytes returns 16 + 32 = 48.
    return static_cast<int>(hb::kHeadSize + head->length);
}

void CloseIfOpen(int &fd) {
    CloseSocketGracefully(fd);
    // Resetting to -1 lets the owners' `>= 0` checks see the descriptor as closed.
    fd = -1;
}

}  // namespace hbio

using hbio::CloseIfOpen;
using hbio::RecvMessage;

void HbParser::SetTimings(const HbTimings &timings) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_timings = timings;
}

HbTimings HbParser::Timings() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_timings;
}

void HbParser::SetDigestKey(const uint8_t key[16]) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    std::memcpy(g_digestKey, key, sizeof g_digestKey);
}

// The control assembler holds a head plus the largest 16-bit body, so any SDVR message fits. The
// media assembler uses the large receive buffer, and the two use different resync modes.
HbParser::HbParser()
    : m_controlIn(hb::kHeadSize + 65535, SdvrLength, StreamAssembler::Resync::kSkipByte),
      m_mediaIn(kReceiveBufferSize, HbmsLength, StreamAssembler::Resync::kSkipMessage) {}

HbParser::~HbParser() {
    // Stop joins both threads first, so neither can still touch the kept record when its file name
    // is freed.
    Stop();
    std::free(m_kept.pFileName);
}

// ---------------------------------------------------------------- life

int HbParser::Open(const char *address, int port) {
    // Only creates a socket and stores it as the control descriptor; nothing is connected. The
    // result is 1 when the socket exists and 0 otherwise.
    Stop();
    std::lock_guard<std::mutex> life(m_lifeLock);
    CopyText(m_openAddress, address);
    m_openPort = port;
    // Stop set the abort and quit flags; they are cleared here so later connects and receive loops
    // are not given up at once.
    m_abortConnect = false;
    m_receiveQuit = false;
    int fd = CreateTcpSocket();
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        CloseIfOpen(m_control);
        m_control = fd;
    }
    m_status = Statue_READY;
    return fd >= 0 ? 1 : 0;
}

int HbParser::Prepare(const char *address, int port, const char *user, const char *password, int channel,
                      int streamType) {
    // A previous login ends first: its control thread and connections go.
    Stop();
    std::lock_guard<std::mutex> life(m_lifeLock);
    m_abortConnect = false;
    CopyText(m_address, address);
    m_port = port;
    CopyText(m_user, user);
    CopyText(m_password, password);
    m_channel = channel;
    m_streamType = streamType;
    m_receiveQuit = false;
    m_status = Statue_CONNECTING;
    // Login uses the credentials just copied into members.
    int r = Login(m_user, m_password);
    if (r > 0) {
        m_loggedIn = true;
        return 1;
    }
    m_loggedIn = false;
    // This overwrites any refusal status Login set, such as a full user list.
    m_status = Statue_CONNECT_FAIL;
    return -1;
}

void HbParser::Stop() {
    // Set before taking the lock, so a connect in progress gives up at once.
    m_abortConnect = true;
    // The life lock is taken after the abort flag is set, so a Prepare or StartStream that holds
    // it and is blocked in a connect can return.
    std::lock_guard<std::mutex> life(m_lifeLock);
    StopLocked();
}

void HbParser::StopLocked() {
    // Pending PTZ stops go out before the session ends.
    m_ptz.Stop();
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        // The stop messages are only sent on a logged-in control connection; the channel byte goes
        // at offset 16, right after the head.
        if (m_control >= 0 && m_loggedIn.load()) {
            uint8_t message[hb::kHeadSize + 4];
            hb::WriteHead(message, RequestHead(hb::kCmdStopStream, 4));
            message[16] = static_cast<uint8_t>(m_channel);
            message[17] = 1;
            message[18] = 0;
            message[19] = 0;
            SendData(m_control, message, sizeof message);
            uint8_t end[hb::kHeadSize];
            hb::WriteHead(end, RequestHead(hb::kCmdStream, 0));
            SendData(m_control, end, sizeof end);
        }
    }
    // Both quit flags are set before the join, because each loop checks its own flag between
    // waits.
    m_controlQuit = true;
    m_receiveQuit = true;
    {
        // The notify happens under the answer lock, so it cannot slip between an Exchange checking
        // its predicate and starting to wait. That predicate also tests m_controlQuit, so the
        // waiter wakes.
        std::lock_guard<std::mutex> lock(m_answerLock);
        m_answerReady.notify_all();
    }
    // Threads are joined before the sockets close, since each loop reads its own copy of the
    // descriptor.
    if (m_receiveThread.joinable()) m_receiveThread.join();
    if (m_controlThread.joinable()) m_controlThread.join();
    m_controlRunning = false;
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        CloseIfOpen(m_media);
        CloseIfOpen(m_control);
    }
    m_status = Statue_STOPPED;
    ClearLists();
    m_playing = false;
    m_streaming = false;
    m_loggedIn = false;
    m_controlIn.Clear();
}

void HbParser::ClearLists() {
    m_video.ResetList();
    m_audio.ResetList();
    m_recordings.ResetList();
    m_alarms.ResetList();
    // The media assembler is cleared under the buffer lock because ParseFrames feeds it under the
    // same lock.
    std::lock_guard<std::mutex> lock(m_bufferLock);
    m_mediaIn.Clear();
}

size_t HbParser::BufferedBytes() {
    std::lock_guard<std::mutex> lock(m_bufferLock);
    return m_mediaIn.Held();
}

uint32_t HbParser::SessionId() const {
    // The cast is needed only to lock from a const method.
    std::lock_guard<std::mutex> lock(const_cast<std::mutex &>(m_headLock));
    return m_storedHead.session;
}

// ---------------------------------------------------------------- login

void HbParser::MakeLoginDigest(uint8_t out[16], uint8_t challenge, const char *password, int passwordLength) {
    // The key is copied under the settings lock and wiped after use, so only the shared copy stays
    // in memory.
    uint8_t key[16];
    {
        std::lock_guard<std::mutex> lock(g_settingsLock);
        std::memcpy(key, g_digestKey, sizeof key);
    }
    // The length is taken modulo 256, so a 300-character password contributes its first 44
    // characters. A null password becomes empty text.
    std::string text(password ? password : "", password ? static_cast<size_t>(passwordLength % 256) : 0);
    hb::LoginDigest(out, challenge, text.c_str(), key);
    WipeSecret(key, sizeof key);
}

int HbParser::Login(const char *user, const char *password) {
    m_status = Statue_CONNECTING;
    // The first connection only fetches the challenge; its head carries session 0.
    int fd = CreateTcpSocket();
    if (fd < 0 || ConnectWithTimeout(fd, m_address, m_port, &m_abortConnect) != 0) {
        m_status = Statue_CONNECT_FAIL;
        return -1;
    }
    // Challenge.
    uint8_t head[hb::kHeadSize];
    hb::WriteHead(head, hb::Head{0, hb::kCmdChallenge, 0, 0});
    int r = SendData(fd, head, sizeof head);
    hb::Head answer;
    std::vector<uint8_t> body;
    if (r > 0) r = RecvMessage(fd, &answer, &body, m_abortConnect);
    // An answer with no body has no challenge byte, so it counts as no answer (0).
    if (r > 0 && body.empty()) r = 0;
    if (r <= 0) {
        CloseIfOpen(fd);
        return r;
    }
    {
        std::lock_guard<std::mutex> lock(m_headLock);
        // The challenge answer is stored so the login request's head inherits its session fields
        // through RequestHead.
        m_storedHead = answer;
    }
    // The body was checked non-empty above, so the first byte is present.
    m_challenge = body[0];
    uint8_t digest[16];
    const int passwordLength = password ? static_cast<int>(std::strlen(password)) : 0;
    MakeLoginDigest(digest, m_challenge, password, passwordLength);
    hb::BuildLoginBody(m_loginBody, user, digest);
    WipeSecret(digest, sizeof digest);

    // The login goes out on a new connection.
    CloseIfOpen(fd);
    // The login request travels on a fresh connection, which becomes the control connection when
    // the login succeeds.
    fd = CreateTcpSocket();
    if (fd < 0 || ConnectWithTimeout(fd, m_address, m_port, &m_abortConnect) != 0) return -1;
    // Head and body travel in one zero-padded buffer of 1,024 bytes.
    uint8_t request[hb::kLoginBufferSize] = {0};
    hb::WriteHead(request, RequestHead(hb::kCmdLogin, hb::kLoginBodySize));
    std::memcpy(request + hb::kHeadSize, m_loginBody, hb::kLoginBodySize);
    // The login body, the padded request and the digest are each wiped right after use.
    WipeSecret(m_loginBody, sizeof m_loginBody);
    r = SendData(fd, request, sizeof request);
    WipeSecret(request, sizeof request);
    if (r > 0) r = RecvMessage(fd, &answer, &body, m_abortConnect);
    if (r <= 0) {
        CloseIfOpen(fd);
        return r;
    }
    {
        std::lock_guard<std::mutex> lock(m_headLock);
        m_storedHead = answer;
    }
    // Result 0 is a refusal. The first body byte gives the reason, and RefusalStatus maps it to a
    // status when it yields a non-zero value.
    if (answer.result() == 0) {
        const uint8_t reason = body.empty() ? 0 : body[0];
        if (reason == 1) std::printf("ip not match\n");
        if (reason == 2) std::printf("mac is not match\n");
        if (reason == 5) std::printf("user is full\n");
        if (int status = hb::RefusalStatus(reason)) m_status = status;
        CloseIfOpen(fd);
        return -1;
    }
    std::memset(m_deviceInfo, 0, sizeof m_deviceInfo);
    // The device info is zero-filled and then filled from the body, truncated to the buffer; a
    // shorter body leaves the tail zero.
    std::memcpy(m_deviceInfo, body.data(), body.size() < sizeof m_deviceInfo ? body.size() : sizeof m_deviceInfo);
    m_channelCount = m_deviceInfo[hb::kDeviceInfoChannelCount];
    // The alarm table is reset so the first table received is compared against all zeros.
    std::memset(m_alarmTable, 0, sizeof m_alarmTable);
    m_controlIn.Clear();
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        CloseIfOpen(m_control);
        m_control = fd;
    }
    m_controlQuit = false;
    // A control thread from an earlier session is collected before the new one starts.
    if (m_controlThread.joinable()) m_controlThread.join();
    if (!TryStartThread(m_controlThread, [this] { ControlLoop(); })) {
        m_controlQuit = true;
        std::printf("Create pthread error: %s\n", "control thread");
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    m_controlRunning = true;
    return 1;
}

// Copies the stored head under its lock and replaces only the command and length, keeping the
// session word and the other fields.
hb::Head HbParser::RequestHead(uint16_t command, uint16_t length) {
    std::lock_guard<std::mutex> lock(m_headLock);
    hb::Head head = m_storedHead;
    head.command = command;
    head.length = length;
    return head;
}

// ---------------------------------------------------------------- live stream

int HbParser::StartStream() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    m_status = Statue_CONNECTING;
    // A session from Prepare is reused; otherwise this logs in with the stored credentials.
    if (!m_loggedIn.load()) {
        int r = Login(m_user, m_password);
        if (r <= 0) {
            if (m_status.load() == Statue_CONNECTING) m_status = Statue_CONNECT_FAIL;
            // Beyond the channel count only when a login told the count.
            const int count = m_channelCount.load();
            // Example: with a count of 4, channel 4 gives CHANNEL_OVER and -1, while channel 3
            // keeps CONNECT_FAIL or a refusal status and returns 0.
            if (count > 0 && m_channel >= count) {
                m_status = Statue_CHANNEL_OVER;
                return -1;
            }
            return 0;
        }
        m_loggedIn = true;
    }
    m_status = Statue_CONNECTED;
    // Any previous stream or playback is ended before the new media connection is made.
    EndMedia();
    int r = RequestStream(m_channel, m_streamType);
    if (r <= 0) {
        // A refusal (0) maps to CHANNEL_OVER and a connection failure to CONNECT_FAIL. The media
        // socket that RequestStream stored is closed in both cases.
        m_status = r == 0 ? Statue_CHANNEL_OVER : Statue_CONNECT_FAIL;
        std::lock_guard<std::mutex> lock(m_sendLock);
        CloseIfOpen(m_media);
        return r == 0 ? 0 : -1;
    }
    m_receiveQuit = false;
    if (!TryStartThread(m_receiveThread, [this] { ReceiveLoop(); })) {
        m_receiveQuit = true;
        std::printf("Create pthread error: %s\n", "receive thread");
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    m_streaming = true;
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        uint8_t message[hb::kHeadSize + 1];
        // The head declares length 0 and one channel byte follows it on the media connection.
        hb::WriteHead(message, RequestHead(hb::kCmdStreamChannel, 0));
        message[16] = static_cast<uint8_t>(m_channel);
        SendData(m_media, message, sizeof message);
    }
    return 1;
}

int HbParser::RequestStream(int channel, int streamType) {
    int fd = CreateTcpSocket();
    if (fd < 0 || ConnectWithTimeout(fd, m_address, m_port, &m_abortConnect) != 0) return -1;
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        // The socket is stored before the request goes out, so the caller can close it on any
        // failure below.
        m_media = fd;
    }
    uint8_t request[hb::kHeadSize + hb::kStreamRequestBodySize];
    hb::WriteHead(request, RequestHead(hb::kCmdStream, hb::kStreamRequestBodySize));
    hb::BuildStreamRequestBody(request + hb::kHeadSize, channel, streamType);
    if (SendData(fd, request, sizeof request) <= 0) return -1;
    hb::Head answer;
    std::vector<uint8_t> body;
    // Exactly the answer is read: units that follow it belong to the stream.
    if (RecvMessage(fd, &answer, &body, m_abortConnect) <= 0) return -1;
    // The device's result value is returned unchanged; StartStream reads 0 as a refusal.
    return answer.result();
}

// Ends a running stream or playback of the media connection.
void HbParser::EndMedia() {
    // Quit is raised and the thread joined before the socket closes, so the receive loop never
    // reads a closed descriptor.
    m_receiveQuit = true;
    if (m_receiveThread.joinable()) m_receiveThread.join();
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        CloseIfOpen(m_media);
    }
    m_playing = false;
    m_streaming = false;
    std::lock_guard<std::mutex> lock(m_bufferLock);
    m_mediaIn.Clear();
}

void HbParser::ReceiveLoop() {
    // Timings are copied once, so changes made while the loop runs take effect only on the next
    // stream.
    const HbTimings t = Timings();
    std::vector<uint8_t> buffer(kReadChunk);
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        fd = m_media;
    }
    auto lastData = Clock::now();
    while (!m_receiveQuit.load()) {
        // A closed connection reads as silence: RecvWait waits out its time.
        const int n = RecvWait(fd, buffer.data(), static_cast<int>(buffer.size()), t.receiveWaitMs);
        if (n < 0) {
            m_status = Statue_NET_ERROR;
            break;
        }
        const auto now = Clock::now();
        if (n > 0) {
            ParseFrames(buffer.data(), n);
            lastData = now;
            continue;   // read again at once while data keeps coming
        }
        // While paused, the silence timer keeps restarting, so a pause never ends the stream.
        if (m_status.load() == Statue_PAUSE) lastData = now;   // pauses are not silence
        // With the defaults, 12500 ms of silence is about 100 empty 125 ms waits before
        // NODATA_ERROR.
        if (now - lastData > std::chrono::milliseconds(t.noDataTimeoutMs)) {
            m_status = Statue_NODATA_ERROR;
            break;
        }
    }
    // Only the flags are cleared on exit; the error status set above is kept for GetStatus.
    m_streaming = false;
    m_playing = false;
}

int HbParser::ParseFrames(const uint8_t *bytes, int count) {
    if (count < 0) return -1;
    std::lock_guard<std::mutex> lock(m_bufferLock);
    m_mediaIn.Feed(bytes, static_cast<size_t>(count), [this](const uint8_t *unit, size_t length) {
        // Returning false stops the feed, so no more units are queued once quit is raised.
        if (m_receiveQuit.load()) return false;
        return QueueUnit(unit, length);
    });
    // Returns -1 when fewer than five bytes remain held after feeding, including when none remain;
    // otherwise 0.
    return m_mediaIn.Held() < 5 ? -1 : 0;
}

bool HbParser::QueueUnit(const uint8_t *bytes, size_t length) {
    hb::UnitHead unit;
    // Unreadable and non-video units are dropped, but true keeps the feed going.
    if (!hb::ReadUnitHead(bytes, length, &unit) || !unit.video) return true;
    _FrameInfo *frame = m_video.GetFreeNote();
    if (!frame) return true;
    if (!SetFramePayload(frame, bytes + unit.headerLength, unit.payloadLength)) {
        // A note whose payload could not be set goes back to the free list rather than being lost.
        m_video.AddFreeNote(frame);
        return true;
    }
    frame->nTimeStamp = hb::UnitTimeStamp(unit);
    frame->nFrameType = unit.frameType;
    m_video.AddDataNote(frame);
    // The frame is queued before anyone can read "playing".
    if (m_status.load() != Statue_PAUSE) m_status = Statue_PLAYING;
    return true;
}

// ---------------------------------------------------------------- control connection

void HbParser::ControlLoop() {
    const HbTimings t = Timings();
    std::vector<uint8_t> buffer(kControlChunk);
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        fd = m_control;
    }
    auto lastBeat = Clock::now();
    while (!m_controlQuit.load()) {
        const auto now = Clock::now();
        // The head lock is taken inside the send lock here, as in StopLocked, while SendControl
        // takes them one after the other. The order stays send, then head.
        if (now - lastBeat >= std::chrono::milliseconds(t.heartbeatMs)) {
            std::lock_guard<std::mutex> lock(m_sendLock);
            uint8_t beat[hb::kHeadSize];
            // Heartbeats use only the session id, not the other stored head fields.
            hb::WriteHead(beat, hb::Head{SessionId(), hb::kCmdHeartbeat, 0, 0});
            SendData(m_control, beat, sizeof beat);
            lastBeat = now;
        }
        // A closed connection reads as silence, as a quiet one does.
        const int n = RecvWait(fd, buffer.data(), static_cast<int>(buffer.size()), t.controlPollMs);
        // After an error the loop sleeps for the poll time instead of spinning on the failing
        // descriptor.
        if (n < 0) SleepMs(t.controlPollMs);   // a broken connection: heartbeats fail, exchanges time out
        if (n > 0) FeedControl(buffer.data(), n);
    }
}

void HbParser::FeedControl(const uint8_t *bytes, int count) {
    if (count <= 0) return;
    m_controlIn.Feed(bytes, static_cast<size_t>(count), [this](const uint8_t *m, size_t len) {
        OnControlMessage(m, len);
        // Returning false stops cutting messages once the control thread must quit.
        return !m_controlQuit.load();
    });
}

void HbParser::OnControlMessage(const uint8_t *message, size_t length) {
    hb::Head head;
    if (!hb::ReadHead(message, length, &head)) return;
    // Alarm tables never count as answers, even for an exchange waiting for any answer.
    if (hb::IsAlarmMessage(head)) {
        OnAlarmTable(message + hb::kHeadSize);
        return;
    }
    std::lock_guard<std::mutex> lock(m_answerLock);
    // Only the first matching message after the request is kept; later ones are dropped until the
    // next exchange.
    if (!m_waiting || m_answered || (head.command != m_waitCommand && m_waitCommand != kAnyAnswer)) return;
    m_answer.head = head;
    m_answer.body.assign(message + hb::kHeadSize, message + length);
    m_answered = true;
    m_answerReady.notify_all();
}

void HbParser::OnAlarmTable(const uint8_t *table) {
    // NewAlarms compares the previous table with the new one; only the differences become events.
    const std::vector<hb::AlarmEvent> events = hb::NewAlarms(m_alarmTable, table, m_channelCount.load());
    if (!events.empty()) {
        // Events are stamped with local receipt time, since the table carries no time.
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        for (const hb::AlarmEvent &e : events) {
            _AlarmInfo *alarm = m_alarms.GetFreeNote();
            // When no free note remains, that event is dropped.
            if (!alarm) continue;
            std::memset(alarm, 0, sizeof *alarm);
            alarm->nAlarmType = static_cast<int16_t>(e.kind);
            alarm->Channel = static_cast<int16_t>(e.channel);
            alarm->AlarmTime.year = static_cast<int16_t>(local.tm_year + 1900);
            alarm->AlarmTime.month = static_cast<int16_t>(local.tm_mon + 1);
            alarm->AlarmTime.day = static_cast<uint8_t>(local.tm_mday);
            alarm->AlarmTime.hour = static_cast<uint8_t>(local.tm_hour);
            alarm->AlarmTime.minute = static_cast<uint8_t>(local.tm_min);
            alarm->AlarmTime.second = static_cast<uint8_t>(local.tm_sec);
            m_alarms.AddDataNote(alarm);
        }
    }
    // The new table is stored after the comparison, so it becomes the baseline for the next one.
    std::memcpy(m_alarmTable, table, sizeof m_alarmTable);
}

int HbParser::SendControl(uint16_t command, const uint8_t *body, size_t length, uint16_t headLength) {
    // The head's length field is passed separately from the body size. The message is built before
    // taking the send lock, so the lock is held only while sending.
    std::vector<uint8_t> message(hb::kHeadSize + length);
    hb::WriteHead(message.data(), RequestHead(command, headLength));
    if (length) std::memcpy(message.data() + hb::kHeadSize, body, length);
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_control < 0) return -1;
    return SendData(m_control, message.data(), static_cast<int>(message.size()));
}

int HbParser::Exchange(uint16_t command, const uint8_t *body, size_t length, uint16_t answerCommand,
                       Answer *answer) {
    // Only one exchange runs at a time, because there is a single answer slot.
    std::lock_guard<std::mutex> one(m_exchangeLock);
    if (!m_controlRunning.load() || m_controlQuit.load()) return -1;
    {
        std::lock_guard<std::mutex> lock(m_answerLock);
        // Waiting is set before the request is sent, so an answer that arrives before the wait
        // starts is still captured.
        m_waiting = true;
        m_waitCommand = answerCommand;
        m_answered = false;
    }
    int r = SendControl(command, body, length, static_cast<uint16_t>(length));
    std::unique_lock<std::mutex> lock(m_answerLock);
    if (r > 0) {
        // The wait ends on an answer, on a quit from StopLocked, or after the receive timeout.
        m_answerReady.wait_for(lock, std::chrono::milliseconds(GetRecvTimeoutMs()),
                               [this] { return m_answered || m_controlQuit.load(); });
        if (m_answered) {
            *answer = std::move(m_answer);
            // Returns the head size plus the body size, for example 16 + 40 = 56.
            r = static_cast<int>(hb::kHeadSize + answer->body.size());
        } else {
            r = 0;
        }
    } else {
        r = -1;
    }
    // The slot is reset on every path, so an answer arriving after a timeout is ignored.
    m_waiting = false;
    m_answered = false;
    return r;
}

// ---------------------------------------------------------------- PTZ

void HbParser::SendPtz(uint32_t code, uint32_t preset) {
    uint8_t body[hb::kPtzBodySize];
    // The channel comes from the member, so the channel argument of the PTZ calls is unused.
    hb::BuildPtzBody(body, m_channel, code, preset);
    Answer answer;
    // The answer is awaited (so requests do not pile up) but not looked at.
    Exchange(hb::kCmdPtz, body, sizeof body, hb::kCmdPtz, &answer);
}

int HbParser::DoPtzControl(int command, int parameter, int /*channel*/) {
    const uint32_t code = hb::PtzCode(command, false);
    const uint32_t preset = static_cast<uint32_t>(parameter);
    // This posts the command, then the stop code after the release delay (300 ms by default). The
    // result is 1 when the worker accepted the post.
    return m_ptz.Post([this, code, preset] { SendPtz(code, preset); },
                      [this, preset] { SendPtz(hb::kPtzStopCode, preset); }, Timings().ptzReleaseDelayMs)
               ? 1
               : 0;
}

int HbParser::DoPtzControlEx(int command, int parameter, int /*channel*/) {
    const uint32_t code = hb::PtzCode(command, true);
    const uint32_t preset = static_cast<uint32_t>(parameter);
    // The extended form posts only the command, with no automatic stop.
    return m_ptz.Post([this, code, preset] { SendPtz(code, preset); }) ? 1 : 0;
}

// ---------------------------------------------------------------- queues

_FrameInfo *HbParser::GetNextFrame(FrameCopy &out) { return m_video.GetNextFrameCopy(out) ? &out.info : nullptr; }

// The count comes straight from the video list; the audio list is never filled by the receive path
// here.
int HbParser::GetVideoFrameLeft() { return m_video.GetLeftSize(); }

// Each getter copies the next item into the caller's storage and returns a pointer into that
// storage, or nullptr when the list's copy call reports false.
_FrameInfo *HbParser::GetNextAudioFrame(FrameCopy &out) {
    return m_audio.GetNextFrameCopy(out) ? &out.info : nullptr;
}

_VideoFileInfo *HbParser::GetNextVideoFile(VideoFileCopy &out) {
    return m_recordings.GetNextVideoFileCopy(out) ? &out.info : nullptr;
}

_AlarmInfo *HbParser::GetNextAlarm(_AlarmInfo &out) { return m_alarms.GetNextAlarmCopy(out) ? &out : nullptr; }

_ChannelInfoSetting *HbParser::GetNextChanelInfo(_ChannelInfoSetting &out) {
    return m_channelSettings.GetNextChannelInfoCopy(out) ? &out : nullptr;
}

_NetworkSetting *HbParser::GetNextNetwork(_NetworkSetting &out) {
    return m_network.GetNextNetworkCopy(out) ? &out : nullptr;
}
