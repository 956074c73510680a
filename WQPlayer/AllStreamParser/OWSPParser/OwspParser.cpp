#include "OwspParser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "NetUtils.h"
#include "OwspWire.h"
#include "Secrets.h"
#include "ThreadStart.h"
#include "WQLog.h"

namespace {
std::mutex g_settingsLock;
OwspDdnsSettings g_ddns;
OwspTimings g_timings;

}  // namespace

void OwspParser::SetDdnsSettings(const OwspDdnsSettings &settings) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_ddns = settings;
}

OwspDdnsSettings OwspParser::DdnsSettings() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_ddns;
}

void OwspParser::SetTimings(const OwspTimings &timings) {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    g_timings = timings;
}

OwspTimings OwspParser::Timings() {
    std::lock_guard<std::mutex> lock(g_settingsLock);
    return g_timings;
}

OwspParser::OwspParser() : m_packets(kReceiveBufferSize, PacketLength, StreamAssembler::Resync::kFail) {}

OwspParser::~OwspParser() {
    Stop();
    WipeSecret(m_password, sizeof m_password);
}

// ---------------------------------------------------------------- life cycle

int OwspParser::NewSocketLocked() {
    std::lock_guard<std::mutex> lock(m_sockLock);
    m_socket = CreateTcpSocket();
    return m_socket;
}

void OwspParser::CloseSocketLocked(bool letQueuedSendsOut) {
    int sock;
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        sock = m_socket;
        m_socket = -1;
    }
    if (sock < 0) return;
    if (letQueuedSendsOut)
        CloseSocketGracefully(sock);
    else
        CloseSocket(sock);
}

int OwspParser::Open(const char *address, int port) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        CopyText(m_openAddress, address);
    }
    m_openPort = port;
    StopLocked();
    m_quit = false;
    m_abortConnect = false;
    int s = NewSocketLocked();
    SetStatus(Statue_CONNECTING);
    return s >= 0 ? 1 : 0;
}

int OwspParser::Prepare(const char *address, int port, const char *user, const char *password, int channel,
                        int /*streamType*/) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        const char *a = address ? address : "";
        if (std::strncmp(a, "http://", 7) == 0) a += 7;
        CopyText(m_deviceAddress, a);
        m_resolvedAddress[0] = 0;
    }
    CopyText(m_user, user);
    CopyText(m_password, password);
    m_port = port;
    m_channel = channel;
    m_previousChannel = channel;
    StopLocked();
    m_quit = false;
    m_abortConnect = false;
    int s = NewSocketLocked();
    SetStatus(Statue_CONNECTING);
    return s >= 0 ? 1 : 0;
}

int OwspParser::StartStream() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (m_receiveThread.joinable()) {  // started twice without a Stop in between
        m_quit = true;
        m_receiveThread.join();
    }
    SetStatus(Statue_CONNECTING);
    m_timings = Timings();

    char address[256];
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        CopyText(address, m_deviceAddress);
    }
    const OwspDdnsSettings ddns = DdnsSettings();
    const char *target = address;
    int lookup = 0;
    if (!ddns.httpDomain.empty() && std::strstr(address, ddns.httpDomain.c_str()))
        lookup = ResolveDdnsHttp(address);
    else if (!ddns.tcpDomain.empty() && std::strstr(address, ddns.tcpDomain.c_str()))
        lookup = ResolveDdnsTcp(address);
    char resolved[256];
    if (lookup < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (lookup > 0) {
        std::lock_guard<std::mutex> lock(m_textLock);
        CopyText(resolved, m_resolvedAddress);
        target = resolved;
    }

    // The descriptor is kept out of reach of PTZ threads while it connects: a
    // failed connect closes it, and its number may be reused at once.
    int sock;
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        sock = m_socket;
        m_socket = -1;
    }
    if (sock < 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    if (ConnectWithTimeout(sock, target, m_port, &m_abortConnect) != 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        m_socket = sock;
    }

    uint8_t login[owsp::kLoginRequestSize];
    owsp::BuildLoginRequest(login, m_user, m_password, m_channel.load());
    int sent = SendData(sock, login, sizeof login);
    WipeSecret(login, sizeof login);
    if (sent <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }

    SetStatus(Statue_CONNECTED);
    m_quit = false;
    // Marked running before the thread exists, so a Stop right after this
    // never mistakes a thread that has not started yet for one that ended.
    m_receiveEnded = false;
    if (!TryStartThread(m_receiveThread, [this] { ReceiveLoop(); })) {
        m_receiveEnded = true;
        m_quit = true;
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }
    return 1;
}

void OwspParser::Stop() {
    // StartStream holds the lock while it connects; without this a Stop on the
    // GUI thread would wait out the whole connect time-out.
    m_abortConnect = true;
    std::lock_guard<std::mutex> life(m_lifeLock);
    StopLocked();
}

void OwspParser::StopLocked() {
    m_quit = true;
    if (m_receiveThread.joinable()) {
        if (m_receiveThread.get_id() == std::this_thread::get_id())
            m_receiveThread.detach();  // never happens: the receive thread does not call Stop
        else
            m_receiveThread.join();
    }
    m_receiveEnded = true;
    // A PTZ release still pending goes out now, on the connection that is
    // still open; the close then lets it reach the device even though the
    // device's unread video is still queued here.
    m_ptz.Stop();
    CloseSocketLocked(true);
    ClearLists();
    SetStatus(Statue_STOPPED);
}

int OwspParser::GetChannelNum() {
    int count = m_channelCount.load();
    return count > 3 ? count : 16;
}

void OwspParser::ClearLists() {
    m_video.ResetList();
    m_audio.ResetList();
    m_alarms.ResetList();
    std::lock_guard<std::mutex> lock(m_bufferLock);
    m_packets.Clear();
}

std::string OwspParser::ResolvedAddress() const {
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_resolvedAddress;
}

std::string OwspParser::DeviceAddress() const {
    std::lock_guard<std::mutex> lock(m_textLock);
    return m_deviceAddress;
}

// ---------------------------------------------------------------- consumers

_FrameInfo *OwspParser::GetNextFrame(FrameCopy &out) {
    return m_video.GetNextFrameCopy(out) ? &out.info : nullptr;
}

int OwspParser::GetVideoFrameLeft() { return m_video.GetLeftSize(); }

_FrameInfo *OwspParser::GetNextAudioFrame(FrameCopy &out) {
    return m_audio.GetNextFrameCopy(out) ? &out.info : nullptr;
}

_VideoFileInfo *OwspParser::GetNextVideoFile(VideoFileCopy &out) {
    return m_recordings.GetNextVideoFileCopy(out) ? &out.info : nullptr;
}

_AlarmInfo *OwspParser::GetNextAlarm(_AlarmInfo &out) {
    return m_alarms.GetNextAlarmCopy(out) ? &out : nullptr;
}

// ---------------------------------------------------------------- receiving

void OwspParser::ReceiveLoop() {
    int sock;
    {
        std::lock_guard<std::mutex> lock(m_sockLock);
        sock = m_socket;
    }
    using Clock = std::chrono::steady_clock;
    const auto noData = std::chrono::milliseconds(m_timings.noDataTimeoutMs);
    std::vector<uint8_t> chunk(kReadChunk);
    auto lastData = Clock::now();

    while (!m_quit) {
        // Waits for data up to the idle wait; a device that closed reads as
        // silence, so the no-data rule ends the stream.
        int n = RecvWait(sock, chunk.data(), kReadChunk, m_timings.idleWaitMs);
        if (n < 0) {
            SetStatus(Statue_NET_ERROR);
            CloseSocketLocked();
            break;
        }
        if (n > 0) {
            m_bytesReceived += static_cast<uint64_t>(n);
            Reassemble(chunk.data(), static_cast<size_t>(n));
            lastData = Clock::now();
            if (GetStatus() == Statue_NET_ERROR) {  // refused by the login result
                CloseSocketLocked();
                break;
            }
            continue;  // more may be ready: read again at once
        }
        if (Clock::now() - lastData > noData) {
            int st = GetStatus();
            if (st == Statue_PLAYING || st == Statue_CONNECTED) SetStatus(Statue_NODATA_ERROR);
            m_quit = true;
            break;  // the socket stays open for Stop
        }
        if (GetStatus() == Statue_NET_ERROR) {
            CloseSocketLocked();
            break;
        }
    }
    m_receiveEnded = true;
}

// The length word counts the packet word and the items; a packet must fit the
// buffer whole. Anything else is a broken stream: nothing behind it is trusted.
StreamAssembler::Length OwspParser::PacketLength(const uint8_t *front, size_t held) {
    if (held < 4) return StreamAssembler::Length::NeedMore();
    uint32_t length = ReadBE32(front);
    if (length < 4) return StreamAssembler::Length::Bad();
    return StreamAssembler::Length::Whole(static_cast<uint64_t>(length) + 4);
}

void OwspParser::Reassemble(const uint8_t *bytes, size_t count) {
    std::lock_guard<std::mutex> lock(m_bufferLock);
    if (m_packets.Failed() || m_quit) return;
    m_packets.Feed(bytes, count, [this](const uint8_t *packet, size_t length) {
        WalkPacket(packet + 8, length - 8);
        return !m_quit;
    });
    if (m_packets.Failed()) SetStatus(Statue_PACKET_ERROR);
}

void OwspParser::WalkPacket(const uint8_t *body, size_t length) {
    uint32_t timeStamp = 0;  // frame information applies within one packet
    size_t pos = 0;
    while (length - pos > 4 && !m_quit) {
        uint16_t type = ReadLE16(body + pos);
        size_t n = ReadLE16(body + pos + 2);
        pos += 4;
        if (n > length - pos) break;
        const uint8_t *value = body + pos;
        switch (type) {
        case owsp::kItemLoginResult:
            HandleLoginResult(value, n);
            break;
        case owsp::kItemAlarm:
            HandleAlarm(value, n);
            break;
        case owsp::kItemDeviceInfo:
            HandleDeviceInfo(value, n);
            break;
        case owsp::kItemFrameInfo:
        case owsp::kItemFrameInfoAlt: {
            uint8_t record[16] = {0};
            std::memcpy(record, value, std::min(n, sizeof record));
            timeStamp = ReadLE32(record + 8);
            break;
        }
        case owsp::kItemKeyFrame:
        case owsp::kItemKeyFrameAlt:
            QueueFrame(value, n, timeStamp, true);
            break;
        case owsp::kItemFrame:
        case owsp::kItemFrameAlt:
            QueueFrame(value, n, timeStamp, false);
            break;
        default:
            break;
        }
        pos += n;
    }
}

void OwspParser::HandleLoginResult(const uint8_t *value, size_t n) {
    uint8_t record[4] = {0};
    std::memcpy(record, value, std::min(n, sizeof record));
    switch (ReadLE16(record)) {
    case 1:
        break;
    case 2:
        SetStatus(Statue_USER_ERROR);
        break;
    case 5:
        SetStatus(Statue_MAX_USER);
        break;
    case 9:
    case 20:
        SetStatus(Statue_CHANNEL_OVER);
        break;
    default:
        SetStatus(Statue_NET_ERROR);
        break;
    }
}

void OwspParser::HandleAlarm(const uint8_t *value, size_t n) {
    uint8_t record[24] = {0};
    std::memcpy(record, value, std::min(n, sizeof record));
    if (record[7] != 1) return;
    _AlarmInfo *alarm = m_alarms.GetFreeNote();
    if (!alarm) return;
    alarm->nAlarmType = record[5];
    alarm->Channel = record[4];
    alarm->AlarmTime.year = static_cast<int16_t>(ReadLE16(record + 8));
    alarm->AlarmTime.month = static_cast<int16_t>(ReadLE16(record + 10));
    alarm->AlarmTime.day = record[12];
    alarm->AlarmTime.hour = record[13];
    alarm->AlarmTime.minute = record[14];
    alarm->AlarmTime.second = record[15];
    alarm->AlarmTime.minsecond = 0;
    alarm->nReserved1 = 0;
    alarm->nReserved2 = 0;
    m_alarms.AddDataNote(alarm);
}

void OwspParser::HandleDeviceInfo(const uint8_t *value, size_t n) {
    uint8_t record[72] = {0};
    std::memcpy(record, value, std::min(n, sizeof record));
    int count = record[68];
    if (count < 4 || count > 32) return;
    m_channelCount = count;
    if (m_channel.load() + 1 > count) SetStatus(Statue_CHANNEL_OVER);
}

void OwspParser::QueueFrame(const uint8_t *value, size_t n, uint32_t timeStamp, bool keyFrame) {
    // Nothing is queued once the device refused the login, the channel or the
    // stream: a refusal must never read as "Playing".
    if (GetStatus() < 0) return;
    _FrameInfo *frame = m_video.GetFreeNote();
    if (!frame) return;
    if (!SetFramePayload(frame, value, static_cast<uint32_t>(n))) {
        m_video.AddFreeNote(frame);
        return;
    }
    frame->nTimeStamp = timeStamp;
    frame->nFrameType = keyFrame ? 1 : 0;
    m_video.AddDataNote(frame);
    // Only now: whoever reads "Playing" finds the frame queued.
    SetStatus(Statue_PLAYING);
}

// ---------------------------------------------------------------- PTZ

int OwspParser::DoPtzControl(int command, int parameter, int /*channel*/) {
    m_ptzParameter = parameter;
    return PostPtz(command, true);
}

int OwspParser::DoPtzControlEx(int command, int parameter, int /*channel*/) {
    m_ptzParameter = parameter;
    return PostPtz(command, false);
}

int OwspParser::PostPtz(int command, bool sendRelease) {
    m_ptzCommand = command;
    // The command is taken now, not when the worker sends it: two quick
    // requests (a press and its release) each send their own command.
    const uint8_t byte = static_cast<uint8_t>(command & 0xFF);
    PtzWorker::Send release;
    if (sendRelease) release = [this] { SendPtz(0); };
    return m_ptz.Post([this, byte] { SendPtz(byte); }, release, Timings().ptzReleaseDelayMs) ? 1 : 0;
}

void OwspParser::SendPtz(uint8_t command) {
    uint8_t request[owsp::kPtzRequestSize];
    owsp::BuildPtzRequest(request, m_channel.load(), command);
    std::lock_guard<std::mutex> lock(m_sockLock);
    if (m_socket >= 0) SendData(m_socket, request, sizeof request);
}
