/*
 * Client for a device that uses two TCP connections per session. The message connection is opened
 * first with a registration request and carries alarms and heartbeats, and each heartbeat is
 * echoed back. The media connection logs in and then carries chunks tagged per channel, which
 * become video frames. Each connection has its own thread and its own StreamAssembler that cuts
 * whole chunks or messages out of the byte stream. Prepare runs before StartStream, and Stop ends
 * both threads, closes both sockets and empties the queues. Each PTZ request opens a short
 * connection of its own from the PtzWorker thread.
 */
#include "RmParser.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "ByteOrder.h"
#include "NetUtils.h"
#include "Secrets.h"
#include "ThreadStart.h"

namespace {

using Clock = std::chrono::steady_clock;

// Process-wide timings. Each loop copies them once when it starts, so SetTimings affects only
// loops started later.
std::mutex g_timingsLock;
RmTimings g_timings;

// Leaves fd at -1 either way, so a second call closes nothing.
void CloseIfOpen(int &fd) {
    if (fd >= 0) CloseSocket(fd);
    fd = -1;
}

}  // namespace

void RmParser::SetTimings(const RmTimings &timings) {
    std::lock_guard<std::mutex> lock(g_timingsLock);
    g_timings = timings;
}

RmTimings RmParser::Timings() {
    std::lock_guard<std::mutex> lock(g_timingsLock);
    return g_timings;
}

// The generator is seeded from random_device mixed with the clock and supplies the client block's
// random word. The stream assembler reads m_tag0dc/m_tag1dc, which start as channel 0 and are
// remade by Prepare under m_streamLock.
RmParser::RmParser()
    : m_random(static_cast<std::mt19937::result_type>(std::random_device{}() ^ static_cast<unsigned>(time(nullptr)))),
      m_streamIn(kBufferSize,
                 [this](const uint8_t *front, size_t held) {
                     // Only chunks of this parser's channel: anything else is
                     // skipped up to the next tag of ours.
                     const size_t n = held < rm::kTagSize ? held : rm::kTagSize;
                     // Comparing only the bytes held lets a tag split across two reads wait for
                     // more rather than be taken as bad.
                     if (std::memcmp(front, m_tag0dc, n) != 0 && std::memcmp(front, m_tag1dc, n) != 0)
                         return StreamAssembler::Length::Bad();
                     if (held < rm::kChunkHeadSize) return StreamAssembler::Length::NeedMore();
                     // The length is the chunk head's total, so a chunk is handed on only once all
                     // of it is held.
                     return StreamAssembler::Length::Whole(rm::ReadChunkHead(front).total());
                 },
                 StreamAssembler::Resync::kSkipByte),
      m_messageIn(kBufferSize,
                  [](const uint8_t *front, size_t held) {
                      bool partial = false;
                      const rm::MessageKind kind = rm::MessageTagAt(front, held, &partial);
                      // A tag cut short by the end of the held bytes waits for more; no tag at all
                      // is bad.
                      if (kind == rm::MessageKind::kNone)
                          return partial ? StreamAssembler::Length::NeedMore() : StreamAssembler::Length::Bad();
                      if (held < rm::kMessageMinimum) return StreamAssembler::Length::NeedMore();
                      switch (kind) {
                      case rm::MessageKind::kAlarm:
                          // Fixed head plus the 32-bit data length at byte 36, summed in 64 bits
                          // so a large value cannot wrap.
                          return StreamAssembler::Length::Whole(rm::kAlarmHeadSize + uint64_t(ReadLE32(front + 36)));
                      case rm::MessageKind::kHeartbeat:
                          return StreamAssembler::Length::Whole(rm::kHeartbeatSize);
                      default:
                          // Any other recognised tag is the fixed-size device status message.
                          return StreamAssembler::Length::Whole(rm::kDevStatusSize);
                      }
                  },
                  StreamAssembler::Resync::kSkipByte) {
    // The block holds bytes 0-3 = 1, 4-5 = 2, 6-7 = 3 and 8-11 a random word. Prepare later zeroes
    // bytes 0-7 and writes 49 into bytes 8-9, over half of that word.
    WriteLE32(m_clientBlock, 1);
    WriteLE16(m_clientBlock + 4, 2);
    WriteLE16(m_clientBlock + 6, 3);
    WriteLE32(m_clientBlock + 8, static_cast<uint32_t>(m_random()));
    // bytes 12-15: nothing sets them; they stay zero
    rm::MakeTags(0, m_tag0dc, m_tag1dc);
}

RmParser::~RmParser() { Stop(); }

// ---------------------------------------------------------------- life

int RmParser::Open(const char *address, int port) {
    // Open only makes an unconnected media socket. StartStream later replaces it with a connected
    // one built from m_address, not m_openAddress.
    CopyText(m_openAddress, address);
    m_openPort = port;
    Stop();
    std::lock_guard<std::mutex> life(m_lifeLock);
    // The flags Stop has just set are cleared under m_lifeLock, so no thread of the old session is
    // still reading them.
    m_abortConnect = false;
    m_receiveQuit = false;
    m_messageQuit = false;
    const int fd = CreateTcpSocket();
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        CloseIfOpen(m_media);
        m_media = fd;
    }
    // READY even when the socket could not be made; only the return value (1 or 0) tells.
    m_status = Statue_READY;
    return fd >= 0 ? 1 : 0;
}

int RmParser::Prepare(const char *address, int port, const char *user, const char *password, int channel,
                      int streamType) {
    // What runs for an earlier session ends first; that also sets the
    // sequence number to 25 (ClearLists).
    Stop();
    std::lock_guard<std::mutex> life(m_lifeLock);
    m_abortConnect = false;
    {
        std::lock_guard<std::mutex> lock(m_addressLock);
        CopyText(m_address, address);
        m_port = port;
    }
    CopyText(m_user, user);
    CopyText(m_password, password);
    // Built once from the copied user and password, then reused by the registration and the login
    // request.
    rm::BuildCredentials(m_credentials, m_user, m_password);
    m_channel = channel;
    m_streamType = streamType;
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        // Changed under m_streamLock, so the receive thread's length function never sees
        // half-written tags.
        rm::MakeTags(channel, m_tag0dc, m_tag1dc);
    }
    std::memset(m_clientBlock, 0, 8);
    WriteLE16(m_clientBlock + 8, 49);
    m_status = Statue_CONNECTING;
    return 1;
}

void RmParser::Stop() {
    // A connect or read in progress gives up at once.
    m_abortConnect = true;
    m_receiveQuit = true;
    m_messageQuit = true;
    // PTZ stops still owed go out before the session ends.
    m_ptz.Stop();
    std::lock_guard<std::mutex> life(m_lifeLock);
    // The threads are joined before the sockets are closed, so no loop reads a closed descriptor.
    StopThreads();
    ClearLists();
    m_status = Statue_STOPPED;
}

void RmParser::StopThreads() {
    m_receiveQuit = true;
    m_messageQuit = true;
    if (m_receiveThread.joinable()) m_receiveThread.join();
    if (m_messageThread.joinable()) m_messageThread.join();
    m_messageRunning = false;
    std::lock_guard<std::mutex> lock(m_socketLock);
    CloseIfOpen(m_media);
    CloseIfOpen(m_message);
    // Only the echo target is forgotten here; it is not closed. A descriptor set by
    // SetMessageSocketForTest stays open.
    m_messageEcho = -1;
}

void RmParser::ClearLists() {
    m_video.ResetList();
    m_audio.ResetList();
    m_playbackMode = 0;
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        m_streamIn.Clear();
    }
    m_sequence = 25;
}

size_t RmParser::BufferedStreamBytes() {
    std::lock_guard<std::mutex> lock(m_streamLock);
    return m_streamIn.Held();
}

size_t RmParser::BufferedMessageBytes() {
    std::lock_guard<std::mutex> lock(m_messageLock);
    return m_messageIn.Held();
}

// Heartbeats are then answered on fd without a message thread. m_message does not own fd, so
// StopThreads never closes it.
void RmParser::SetMessageSocketForTest(int fd) {
    std::lock_guard<std::mutex> lock(m_socketLock);
    m_messageEcho = fd;
}

// ---------------------------------------------------------------- connections

int RmParser::Connect() {
    // Copied under the lock so the connect runs without holding it.
    std::string address;
    int port;
    {
        std::lock_guard<std::mutex> lock(m_addressLock);
        address = m_address;
        port = m_port;
    }
    const int fd = CreateTcpSocket();
    if (fd < 0) return -1;
    // A failed connect has closed the socket already.
    if (ConnectWithTimeout(fd, address.c_str(), port, &m_abortConnect) != 0) return -1;
    return fd;
}

int RmParser::ConnectAndSend(const uint8_t *request) {
    int fd = Connect();
    if (fd < 0) return -1;
    // Fewer than 1 byte sent is a failure. The socket is closed here because the caller sees only
    // -1.
    if (SendData(fd, request, static_cast<int>(rm::kRequestSize)) < 1) {
        CloseIfOpen(fd);
        return -1;
    }
    return fd;
}

bool RmParser::RecvExact(int fd, uint8_t *buffer, size_t count) {
    // Waits in short slices so that Stop is seen within one of them.
    constexpr int kSlice = 50;
    // The deadline is fixed at the start and checked only after an empty slice, so data arriving
    // does not extend it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(GetRecvTimeoutMs());
    size_t got = 0;
    while (got < count) {
        if (m_abortConnect.load()) return false;
        bool closed = false;
        // Each read asks for at most 2^30 bytes, so the count fits the int RecvWait takes.
        const size_t want = count - got < size_t(1) << 30 ? count - got : size_t(1) << 30;
        const int n = RecvWait(fd, buffer + got, static_cast<int>(want), kSlice, &closed);
        // A read error or a peer that closed ends the read as failed, whatever was already got.
        if (n < 0 || closed) return false;
        if (n == 0) {
            if (Clock::now() >= deadline) return false;
            continue;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------- live session

int RmParser::StartStream() {
    // m_lifeLock stays held through connect and login, so a Stop waits for this. m_abortConnect,
    // set by Stop before it takes the lock, cuts the waits short.
    std::lock_guard<std::mutex> life(m_lifeLock);
    m_status = Statue_CONNECTING;
    // Only a negative result fails the stream. 0 comes both on success and when the answer refuses
    // the alarm channel.
    if (OpenMessageChannel() < 0) {
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    const int fd = Connect();
    if (fd < 0) {
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        CloseIfOpen(m_media);
        m_media = fd;
    }
    // Login gives 1 when accepted, 0 or less otherwise. The exchange turns only a status still
    // CONNECTING into CONNECT_FAIL, so the PASSWORD_ERROR that Login set stays.
    if (Login() < 1) {
        int expected = Statue_CONNECTING;
        m_status.compare_exchange_strong(expected, Statue_CONNECT_FAIL);
        return 0;
    }
    m_status = Statue_CONNECTED;
    {
        std::lock_guard<std::mutex> lock(m_streamLock);
        // Bytes left from an earlier session are dropped before the new loop feeds the assembler.
        m_streamIn.Clear();
    }
    m_receiveQuit = false;
    // fd is captured by value, so the loop later closes m_media only while it is still this
    // socket.
    if (!TryStartThread(m_receiveThread, [this, fd] { ReceiveLoop(fd, false); })) {
        m_receiveQuit = true;
        std::printf("Create pthread error: %s\n", "receive thread");
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    return 1;
}

int RmParser::OpenMessageChannel() {
    // An earlier message thread ends before its socket is closed and replaced.
    if (m_messageThread.joinable()) {
        m_messageQuit = true;
        m_messageThread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        CloseIfOpen(m_message);
        m_messageEcho = -1;
    }
    rm::Request request;
    rm::BuildRegistration(request, NextSequence(), m_credentials, m_clientBlock);
    int fd = ConnectAndSend(request);
    WipeSecret(request, sizeof request);   // it carries the password
    if (fd < 0) {
        m_status = Statue_NET_ERROR;
        return -1;
    }
    uint8_t head[rm::kAnswerHeadSize];
    if (!RecvExact(fd, head, sizeof head)) {
        CloseIfOpen(fd);
        return -1;
    }
    const rm::AnswerHead answer = rm::ReadAnswerHead(head);
    // Only b from 9 to 11 opens the alarm channel. b = 12, for example, closes the socket and
    // returns 0, which StartStream treats like success.
    if (answer.b < 9 || answer.b > 11) {
        // The session goes on without alarms.
        CloseIfOpen(fd);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_messageLock);
        m_messageIn.Clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        // m_message is owned and closed by StopThreads; m_messageEcho is where heartbeats are
        // answered.
        m_message = fd;
        m_messageEcho = fd;
    }
    m_messageQuit = false;
    // Set before the thread starts; MessageLoop clears it as its last step.
    m_messageRunning = true;
    if (!TryStartThread(m_messageThread, [this, fd] { MessageLoop(fd); })) {
        m_messageRunning = false;
        m_messageQuit = true;
        std::lock_guard<std::mutex> lock(m_socketLock);
        CloseIfOpen(m_message);
        m_messageEcho = -1;
        return -1;
    }
    return 0;
}

int RmParser::Login() {
    rm::Request request;
    rm::BuildLogin(request, NextSequence(), m_channel.load(), m_streamType, m_credentials);
    int fd;
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        fd = m_media;
    }
    const int sent = SendData(fd, request, static_cast<int>(rm::kRequestSize));
    WipeSecret(request, sizeof request);   // it carries the password
    // A failed send returns its own result (0 or less), leaving the status to the caller.
    if (sent <= 0) return sent;
    // A head cut short is no answer: it never logs in.
    uint8_t head[rm::kAnswerHeadSize];
    if (!RecvExact(fd, head, sizeof head)) return 0;
    const rm::AnswerHead answer = rm::ReadAnswerHead(head);
    // Acceptance needs both a == kLoginAccepted and b == 0; anything else is a refusal.
    if (answer.a == rm::kLoginAccepted && answer.b == 0) return 1;
    m_status = Statue_PASSWORD_ERROR;
    return -1;
}

void RmParser::ReceiveLoop(int fd, bool playback) {
    const RmTimings t = Timings();
    const int noDataMs = playback ? t.playbackNoDataMs : t.liveNoDataMs;
    std::vector<uint8_t> buffer(kReadChunk);
    auto lastData = Clock::now();
    while (!m_receiveQuit.load()) {
        // Reads again at once while data is ready; waits only when there is none.
        const int n = RecvWait(fd, buffer.data(), static_cast<int>(buffer.size()), t.pollMs);
        // Negative is a network error; 0 means nothing arrived within pollMs.
        if (n < 0) {
            m_status = Statue_NET_ERROR;
            break;
        }
        const auto now = Clock::now();
        if (n > 0) {
            ParseStreamData(buffer.data(), n);
            lastData = now;
            continue;
        }
        if (m_status.load() == Statue_PAUSE) lastData = now;   // a pause is not silence
        // For example, with a no-data time of 10000 ms, ten seconds without a byte ends the loop
        // with NODATA_ERROR.
        if (now - lastData > std::chrono::milliseconds(noDataMs)) {
            m_status = Statue_NODATA_ERROR;
            break;
        }
    }
    // Marked ended whatever stopped the loop, error or Stop.
    m_receiveQuit = true;
    // Only a live loop closes the media socket and empties the frame queues; a playback loop
    // leaves them alone.
    if (!playback) {
        {
            std::lock_guard<std::mutex> lock(m_socketLock);
            // Compared with fd so that a newer session's socket is never closed.
            if (m_media == fd) CloseIfOpen(m_media);
        }
        m_video.ResetList();
        m_audio.ResetList();
    }
}

void RmParser::ParseStreamData(const uint8_t *bytes, int count) {
    if (!bytes || count <= 0) return;
    // The same lock guards the tags the length function compares.
    std::lock_guard<std::mutex> lock(m_streamLock);
    m_streamIn.Feed(bytes, static_cast<size_t>(count), [this](const uint8_t *chunk, size_t length) {
        return QueueChunk(chunk, length);
    });
}

bool RmParser::QueueChunk(const uint8_t *chunk, size_t /*length*/) {
    const rm::ChunkHead head = rm::ReadChunkHead(chunk);
    const uint8_t *extra = chunk + rm::kChunkHeadSize;
    // 10000 units of 100 ns make 1 ms: deviceTime 25000000 gives 2500 ms.
    const uint64_t deviceMs = head.deviceTime / 10000;   // 100-ns units
    uint32_t stamp;
    // Live streams of nonzero stream type use device time. Otherwise the stamp is time of day plus
    // the millisecond part: 10:05:30 with deviceMs 2500 gives 36000000 + 300000 + 30000 + 500 =
    // 36330500.
    if (m_playbackMode.load() <= 0 && m_streamType != 0) {
        stamp = static_cast<uint32_t>(deviceMs);
    } else {
        // Only an extra header long enough to hold the time carries one.
        if (head.extraLength >= 6) {
            // Kept in members, so a chunk without a time reuses the last one seen.
            m_hour = static_cast<int8_t>(extra[3]);
            m_minute = static_cast<int8_t>(extra[4]);
            m_second = static_cast<int8_t>(extra[5]);
        }
        const int64_t ms = int64_t(m_hour) * 3600000 + int64_t(m_minute) * 60000 + int64_t(m_second) * 1000 +
                           int64_t(deviceMs % 1000);
        stamp = static_cast<uint32_t>(ms);
    }
    _FrameInfo *frame = m_video.GetFreeNote();
    // With no free slot the chunk is dropped, and true is returned as on success.
    if (!frame) return true;
    if (!SetFramePayload(frame, extra + head.extraLength, head.payloadSize)) {
        // A payload that cannot be set gives the slot back unused.
        m_video.AddFreeNote(frame);
        return true;
    }
    frame->nMediaType = 0;
    frame->nTimeStamp = stamp;
    frame->nFrameRate = 0;
    frame->nWidth = 0;
    frame->nHeight = 0;
    // A chunk with '1' at byte 1 of its tag gets frame type 1; all others get 0.
    frame->nFrameType = chunk[1] == '1' ? 1 : 0;
    m_video.AddDataNote(frame);
    // A paused playback stays paused while the frames still on their way arrive.
    int current = m_status.load();
    // Moves any status other than PAUSE or PLAYING to PLAYING. A failed exchange reloads current,
    // and the loop checks it again.
    while (current != Statue_PAUSE && current != Statue_PLAYING &&
           !m_status.compare_exchange_weak(current, Statue_PLAYING)) {
    }
    return true;
}

// ---------------------------------------------------------------- message channel

void RmParser::MessageLoop(int fd) {
    std::printf("Enter\n");
    const RmTimings t = Timings();
    std::vector<uint8_t> buffer(kReadChunk);
    auto lastData = Clock::now();
    while (!m_messageQuit.load()) {
        bool closed = false;
        const int n = RecvWait(fd, buffer.data(), static_cast<int>(buffer.size()), t.pollMs, &closed);
        // Trouble on this channel ends the channel only: the stream it
        // accompanies goes on without alarms.
        if (n < 0 || closed) break;
        const auto now = Clock::now();
        if (n > 0) {
            OnMessageData(buffer.data(), n);
            lastData = now;
            continue;
        }
        // Silence longer than messageSilenceMs ends this channel as an error would.
        if (now - lastData > std::chrono::milliseconds(t.messageSilenceMs)) break;
    }
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        // Only a socket still recorded as this loop's is closed or forgotten; a newer channel's
        // stays.
        if (m_message == fd) CloseIfOpen(m_message);
        if (m_messageEcho == fd) m_messageEcho = -1;
    }
    std::printf("Exit\n");
    // Cleared last, after the socket is handled.
    m_messageRunning = false;
}

void RmParser::OnMessageData(const uint8_t *bytes, int count) {
    if (!bytes || count <= 0) return;
    std::lock_guard<std::mutex> lock(m_messageLock);
    m_messageIn.Feed(bytes, static_cast<size_t>(count), [this](const uint8_t *message, size_t length) {
        bool partial = false;
        switch (rm::MessageTagAt(message, length, &partial)) {
        case rm::MessageKind::kAlarm:
            QueueAlarms(message, length);
            break;
        case rm::MessageKind::kHeartbeat: {
            std::lock_guard<std::mutex> sockets(m_socketLock);
            // The heartbeat goes back verbatim, kHeartbeatSize bytes, under m_socketLock, so
            // StopThreads cannot close the socket mid-send.
            if (m_messageEcho >= 0) SendData(m_messageEcho, message, static_cast<int>(rm::kHeartbeatSize));
            std::printf("Heart Beat\n");
            break;
        }
        default:
            break;   // device status: not used
        }
        return true;
    });
}

void RmParser::QueueAlarms(const uint8_t *message, size_t length) {
    const uint32_t dataLength = ReadLE32(message + 36);
    // Uses the smaller of the bytes after the head and the stated data length, and reads whole
    // items only; a partial last item is skipped.
    const size_t items = (length - rm::kAlarmHeadSize < dataLength ? length - rm::kAlarmHeadSize : dataLength) /
                         rm::kAlarmItemSize;
    for (size_t k = 0; k < items; ++k) {
        const uint8_t *item = message + rm::kAlarmHeadSize + k * rm::kAlarmItemSize;
        const int kind = rm::AlarmKind(ReadLE32(item));
        // A channel alarms only when its bit is set in both masks. Bits 0 to 30 become one alarm
        // each; bit 31 is never read.
        const uint32_t channels = ReadLE32(item + 32) & ReadLE32(item + 36);
        for (int bit = 0; bit < 31; ++bit) {
            if (!(channels & (1u << bit))) continue;
            _AlarmInfo *alarm = m_alarms.GetFreeNote();
            // With no free slot this channel's alarm is dropped and the rest still go.
            if (!alarm) continue;
            std::memset(alarm, 0, sizeof *alarm);
            alarm->nAlarmType = static_cast<int16_t>(kind);
            alarm->Channel = static_cast<int16_t>(bit);
            std::printf("m_Alarm->Channel %d\n", bit);
            // The device sends the year without its century.
            alarm->AlarmTime.year = static_cast<int16_t>(2000 + static_cast<int8_t>(item[20]));
            alarm->AlarmTime.month = item[21];
            alarm->AlarmTime.day = item[22];
            alarm->AlarmTime.hour = item[24];
            alarm->AlarmTime.minute = item[25];
            alarm->AlarmTime.second = item[26];
            m_alarms.AddDataNote(alarm);
        }
    }
}

// ---------------------------------------------------------------- PTZ

void RmParser::SendPtz(const std::string &address, int port, int command, int parameter, int channel) {
    rm::Request request;
    // Each PTZ request takes its own sequence number.
    rm::BuildPtz(request, NextSequence(), command, parameter, channel);
    if (command != 0) std::printf("PTZ CMD %d\n", command);
    // Not cut short by Stop: a stop still owed must reach the camera.
    int fd = CreateTcpSocket();
    // No cancel flag is passed, so Stop cannot cut this connect short.
    if (fd < 0 || ConnectWithTimeout(fd, address.c_str(), port) != 0) return;
    if (SendData(fd, request, static_cast<int>(rm::kRequestSize)) > 0) {
        uint8_t answer[rm::kRequestSize];
        // The answer is read only as far as it has already arrived and is never checked.
        RecvIfReady(fd, answer, static_cast<int>(rm::kAnswerHeadSize));
        RecvIfReady(fd, answer, static_cast<int>(rm::kRequestSize));
    }
    // The device reads the whole request before the connection goes.
    CloseSocketGracefully(fd);
}

int RmParser::DoPtzControl(int command, int parameter, int channel) {
    // Each request carries its own arguments; the stop goes to the camera
    // the command moved.
    const int delay = Timings().ptzStopDelayMs;
    std::string address;
    int port;
    {
        std::lock_guard<std::mutex> lock(m_addressLock);
        address = m_address;
        port = m_port;
    }
    bool posted;
    // A positive command posts its stop (command 0, parameter 0) after the delay. A command of 0
    // or less sends only that stop.
    if (command > 0)
        posted = m_ptz.Post(
            [this, address, port, command, parameter, channel] { SendPtz(address, port, command, parameter, channel); },
            [this, address, port, channel] { SendPtz(address, port, 0, 0, channel); }, delay);
    else
        posted = m_ptz.Post([this, address, port, channel] { SendPtz(address, port, 0, 0, channel); });
    // 0 when the worker thread could not be started and the request was dropped.
    return posted ? 1 : 0;
}

// ---------------------------------------------------------------- queues

_FrameInfo *RmParser::GetNextFrame(FrameCopy &out) { return m_video.GetNextFrameCopy(out) ? &out.info : nullptr; }

int RmParser::GetVideoFrameLeft() { return m_video.GetLeftSize(); }

_FrameInfo *RmParser::GetNextAudioFrame(FrameCopy &out) {
    return m_audio.GetNextFrameCopy(out) ? &out.info : nullptr;
}

_VideoFileInfo *RmParser::GetNextVideoFile(VideoFileCopy &out) {
    return m_recordings.GetNextVideoFileCopy(out) ? &out.info : nullptr;
}

_AlarmInfo *RmParser::GetNextAlarm(_AlarmInfo &out) { return m_alarms.GetNextAlarmCopy(out) ? &out : nullptr; }

_ChannelInfoSetting *RmParser::GetNextChanelInfo(_ChannelInfoSetting &out) {
    return m_channelSettings.GetNextChannelInfoCopy(out) ? &out : nullptr;
}

_NetworkSetting *RmParser::GetNextNetwork(_NetworkSetting &out) {
    return m_network.GetNextNetworkCopy(out) ? &out : nullptr;
}
