#include "OwspParser.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <system_error>

#include "NetUtils.h"
#include "OwspWire.h"
#include "WQLog.h"

namespace {
std::mutex g_settingsLock;
OwspDdnsSettings g_ddns;
OwspTimings g_timings;

void CopyText(char (&to)[256], const char *from) {
    std::snprintf(to, sizeof to, "%s", from ? from : "");
}

// Wipes a secret so it does not linger in freed memory.
void Wipe(char *p, size_t n) {
    volatile char *v = p;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}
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

OwspParser::OwspParser() : m_buffer(new uint8_t[kReceiveBufferSize]) {}

OwspParser::~OwspParser() {
    Stop();
    Wipe(m_password, sizeof m_password);
}

// ---------------------------------------------------------------- life cycle

int OwspParser::NewSocketLocked() {
    std::lock_guard<std::mutex> lock(m_sockLock);
    m_socket = CreateTcpSocket();
    return m_socket;
}

void OwspParser::CloseSocketLocked() {
    std::lock_guard<std::mutex> lock(m_sockLock);
    if (m_socket >= 0) CloseSocket(m_socket);
    m_socket = -1;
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
    Wipe(reinterpret_cast<char *>(login), sizeof login);
    if (sent <= 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return 0;
    }

    SetStatus(Statue_CONNECTED);
    m_quit = false;
    // Marked running before the thread exists, so a Stop right after this
    // never mistakes a thread that has not started yet for one that ended.
    m_receiveEnded = false;
    try {
        m_receiveThread = std::thread(&OwspParser::ReceiveLoop, this);
    } catch (const std::system_error &) {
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
    // PTZ threads still waiting to release their command do so now, on the
    // connection that is still open, and are waited for before it closes.
    {
        std::lock_guard<std::mutex> lock(m_ptzLock);
        m_ptzHurry = true;
    }
    m_ptzWake.notify_all();
    JoinPtzThreads(false);
    {
        std::lock_guard<std::mutex> lock(m_ptzLock);
        m_ptzHurry = false;
    }
    CloseSocketLocked();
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
    m_fill = 0;
    m_stalled = false;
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
    bool readableButEmpty = false;

    while (!m_quit) {
        int n = RecvIfReady(sock, chunk.data(), kReadChunk);
        if (n < 0) {
            SetStatus(Statue_NET_ERROR);
            CloseSocketLocked();
            break;
        }
        if (n > 0) {
            Reassemble(chunk.data(), static_cast<size_t>(n));
            lastData = Clock::now();
            readableButEmpty = false;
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
        // Nothing was read: wait for data (or the wait's end) before polling
        // again. A peer that closed keeps the socket readable with nothing to
        // read, so that case sleeps instead of spinning.
        if (readableButEmpty) {
            SleepMs(m_timings.idleWaitMs);
            readableButEmpty = false;
            continue;
        }
        struct pollfd p;
        p.fd = sock;
        p.events = POLLIN;
        p.revents = 0;
        int r = poll(&p, 1, m_timings.idleWaitMs);
        if (r > 0) readableButEmpty = true;  // cleared again when data is read
        else if (r < 0 && errno != EINTR) SleepMs(m_timings.idleWaitMs);
    }
    m_receiveEnded = true;
}

void OwspParser::Reassemble(const uint8_t *bytes, size_t count) {
    std::lock_guard<std::mutex> lock(m_bufferLock);
    uint8_t *buf = m_buffer.get();
    size_t offset = 0;
    while (offset < count && !m_stalled && !m_quit) {
        // Take what fits; complete packets are walked and dropped from the
        // front, which makes room for the rest of this read.
        size_t space = kReceiveBufferSize - m_fill;
        if (space == 0) {
            SetStatus(Statue_PACKET_ERROR);
            m_stalled = true;
            break;
        }
        size_t take = std::min(space, count - offset);
        std::memcpy(buf + m_fill, bytes + offset, take);
        m_fill += take;
        offset += take;

        size_t pos = 0;
        while (m_fill - pos > 3 && !m_quit) {
            uint32_t length = owsp::ReadBE32(buf + pos);
            // The packet word is part of the length; a packet must also fit
            // the buffer whole. Anything else is a broken stream: nothing
            // behind it is trusted.
            if (length < 4 || length > static_cast<uint32_t>(kReceiveBufferSize - 4)) {
                SetStatus(Statue_PACKET_ERROR);
                m_stalled = true;
                break;
            }
            if (m_fill - pos < length + 4u) break;
            WalkPacket(buf + pos + 8, length - 4);
            pos += length + 4u;
        }
        if (pos > 0) {
            std::memmove(buf, buf + pos, m_fill - pos);
            m_fill -= pos;
        }
    }
}

void OwspParser::WalkPacket(const uint8_t *body, size_t length) {
    uint32_t timeStamp = 0;  // frame information applies within one packet
    size_t pos = 0;
    while (length - pos > 4 && !m_quit) {
        uint16_t type = owsp::ReadLE16(body + pos);
        size_t n = owsp::ReadLE16(body + pos + 2);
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
            timeStamp = owsp::ReadLE32(record + 8);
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
    switch (owsp::ReadLE16(record)) {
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
    alarm->AlarmTime.year = static_cast<int16_t>(owsp::ReadLE16(record + 8));
    alarm->AlarmTime.month = static_cast<int16_t>(owsp::ReadLE16(record + 10));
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
    SetStatus(Statue_PLAYING);
    _FrameInfo *frame = m_video.GetFreeNote();
    if (!frame) return;
    if (!SetFramePayload(frame, value, static_cast<uint32_t>(n))) {
        m_video.AddFreeNote(frame);
        return;
    }
    frame->nTimeStamp = timeStamp;
    frame->nFrameType = keyFrame ? 1 : 0;
    m_video.AddDataNote(frame);
}

// ---------------------------------------------------------------- PTZ

int OwspParser::DoPtzControl(int command, int parameter, int /*channel*/) {
    m_ptzParameter = parameter;
    return StartPtzThread(command, true);
}

int OwspParser::DoPtzControlEx(int command, int parameter, int /*channel*/) {
    m_ptzParameter = parameter;
    return StartPtzThread(command, false);
}

int OwspParser::StartPtzThread(int command, bool sendRelease) {
    m_ptzCommand = command;
    JoinPtzThreads(true);
    std::lock_guard<std::mutex> lock(m_ptzLock);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The command is taken now, not when the thread runs: two quick requests
    // (a press and its release) must each send their own command, in order.
    uint64_t ticket = m_ptzNextTicket;
    try {
        std::thread t(&OwspParser::PtzThread, this, static_cast<uint8_t>(command & 0xFF), sendRelease,
                      Timings().ptzReleaseDelayMs, ticket, done);
        m_ptzThreads.push_back(PtzWorker{std::move(t), done});
    } catch (const std::system_error &) {
        return 0;
    }
    ++m_ptzNextTicket;
    return 1;
}

void OwspParser::PtzThread(uint8_t command, bool sendRelease, int releaseDelayMs, uint64_t ticket,
                           std::shared_ptr<std::atomic<bool>> done) {
    {
        std::unique_lock<std::mutex> lock(m_ptzLock);
        m_ptzWake.wait(lock, [&] { return m_ptzTurn == ticket; });
    }
    SendPtz(command);
    {
        std::lock_guard<std::mutex> lock(m_ptzLock);
        ++m_ptzTurn;
    }
    m_ptzWake.notify_all();
    if (sendRelease) {
        {
            std::unique_lock<std::mutex> lock(m_ptzLock);
            m_ptzWake.wait_for(lock, std::chrono::milliseconds(releaseDelayMs),
                               [&] { return m_ptzHurry; });
        }
        SendPtz(0);
    }
    done->store(true);
}

void OwspParser::SendPtz(uint8_t command) {
    uint8_t request[owsp::kPtzRequestSize];
    owsp::BuildPtzRequest(request, m_channel.load(), command);
    std::lock_guard<std::mutex> lock(m_sockLock);
    if (m_socket >= 0) SendData(m_socket, request, sizeof request);
}

void OwspParser::JoinPtzThreads(bool onlyFinished) {
    std::vector<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> lock(m_ptzLock);
        for (auto it = m_ptzThreads.begin(); it != m_ptzThreads.end();) {
            if (!onlyFinished || it->done->load()) {
                toJoin.push_back(std::move(it->thread));
                it = m_ptzThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &t : toJoin) t.join();
}
