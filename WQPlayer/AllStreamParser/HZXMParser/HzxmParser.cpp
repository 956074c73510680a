// Command side of the JSON device protocol client: session, login, keep-alive,
// replies and alarms, live stream start, PTZ, stop.
#include "HzxmParser.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "ByteOrder.h"
#include "NetUtils.h"
#include "Secrets.h"
#include "ThreadStart.h"
#include "WQLog.h"

namespace {

std::mutex g_lookupDefaultsLock;
std::string g_lookupHost = "127.0.0.1";
int g_lookupPort = kHzxmDefaultLookupPort;

}  // namespace

void HzxmParser::SetDefaultLookupService(const std::string &host, int port) {
    std::lock_guard<std::mutex> lock(g_lookupDefaultsLock);
    g_lookupHost = host;
    g_lookupPort = port > 0 ? port : kHzxmDefaultLookupPort;
}

void HzxmParser::SetLookupService(const std::string &host, int port) {
    m_lookupHost = host;
    m_lookupPort = port > 0 ? port : kHzxmDefaultLookupPort;
}

HzxmParser::HzxmParser()
    : m_commands(kHzxmStreamBufferSize, CommandLength, StreamAssembler::Resync::kSkipMessage),
      m_mediaPackets(kHzxmStreamBufferSize,
                     [this](const uint8_t *front, size_t held) { return MediaPacketLength(front, held); },
                     StreamAssembler::Resync::kSkipByte),
      m_units(kHzxmStreamBufferSize, UnitLength, StreamAssembler::Resync::kDropAll) {
    std::lock_guard<std::mutex> lock(g_lookupDefaultsLock);
    m_lookupHost = g_lookupHost;
    m_lookupPort = g_lookupPort;
}

HzxmParser::~HzxmParser() {
    m_abortConnect.store(true);
    {
        std::lock_guard<std::recursive_mutex> op(m_opLock);
        // A PTZ move still owes its stop message; it goes out before the
        // command connection closes.
        m_ptz.Stop();
        StopCommandThread();
        StopLocked();
    }
    WipeSecret(m_password, sizeof m_password);
}

std::string HzxmParser::DeviceAddress() const {
    std::lock_guard<std::mutex> lock(m_addressLock);
    return m_deviceAddress;
}

size_t HzxmParser::CommandBufferFill() {
    std::lock_guard<std::mutex> lock(m_cmdBufLock);
    return m_commands.Held();
}

// ---------------------------------------------------------------- sending

int HzxmParser::SendMessage(int sock, uint16_t messageId, const char *body, int bodyLength) {
    if (sock < 0 || bodyLength < 0 || static_cast<size_t>(bodyLength) > kHzxmMaxRequestBody) return 0;
    uint8_t message[kHzxmRequestBufferSize];
    MakeCommandHeader(messageId, message);
    uint32_t n = static_cast<uint32_t>(bodyLength);
    WriteLE32(message + 16, n);
    std::memcpy(message + kHzxmHeadSize, body, n);
    int sent = 0;
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        // The socket may have been closed (and its number reused by another
        // connection) since the caller read it: send only on a connection that
        // is still ours. Closing the command socket takes this lock too.
        if (sock == m_cmdSocket.load() || sock == m_mediaSocket.load())
            sent = SendData(sock, message, static_cast<int>(kHzxmHeadSize + n));
    }
    WipeSecret(message, sizeof message);   // a login request holds the password digest
    return sent;
}

int HzxmParser::Login(const char *user, const char *password) {
    m_status.store(Statue_CONNECTING);
    int sock = m_cmdSocket.load();
    if (sock < 0) return 0;
    std::string address = DeviceAddress();
    if (ConnectWithTimeout(sock, address.c_str(), m_port.load(), &m_abortConnect) != 0) {
        m_cmdSocket.store(-1);   // closed by the failed connect
        return 0;
    }
    char body[kHzxmRequestBufferSize];
    int n = MakeLoginJson(user, password, body);
    int sent = n > 0 ? SendMessage(sock, HZXM_LOGIN_REQ, body, n) : 0;
    WipeSecret(body, sizeof body);   // held the password digest
    return sent;
}

int HzxmParser::SendKeepAlive() {
    char body[kHzxmRequestBufferSize];
    int n = MakeKeepAliveJson(body);
    return n > 0 ? SendMessage(m_cmdSocket.load(), HZXM_KEEPALIVE_REQ, body, n) : 0;
}

int HzxmParser::SendMonitorRequest(int channel, int streamType, int action) {
    char body[kHzxmRequestBufferSize];
    int n = MakeMonitorJson(channel, streamType, action, body);
    if (n <= 0) return 0;
    if (action != HZXM_MONITOR_CLAIM) return SendMessage(m_cmdSocket.load(), HZXM_MONITOR_START_REQ, body, n);

    return ClaimMediaConnection(HZXM_MONITOR_CLAIM_REQ, body, n);
}

// Opens the media connection and sends the claim for live video or playback
// on it; a failed connect is status 3.
int HzxmParser::ClaimMediaConnection(uint16_t claimId, const char *body, int bodyLength) {
    int sock = CreateTcpSocket();
    if (sock < 0) return 0;
    std::string address = DeviceAddress();
    if (ConnectWithTimeout(sock, address.c_str(), m_port.load(), &m_abortConnect) != 0) {
        m_status.store(Statue_CONNECT_FAIL);
        return 0;
    }
    m_mediaSocket.store(sock);
    return SendMessage(sock, claimId, body, bodyLength);
}

// ---------------------------------------------------------------- session

int HzxmParser::Open(const char *address, int port) {
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    CopyText(m_openAddress, address);
    m_openPort = port;
    StopLocked();
    m_abortConnect.store(false);
    m_mediaQuit.store(false);
    int sock = CreateTcpSocket();
    m_cmdSocket.store(sock);
    m_status.store(Statue_CONNECTING);
    return sock >= 0 ? 1 : 0;
}

// Reads one whole login reply from the command connection: the first
// receive, completed to the length its head announces. Bytes after it go to
// the command buffer. >0 bytes of the reply, 0 nothing came, <0 receive error.
int HzxmParser::ReceiveLoginReply(int polls) {
    int sock = m_cmdSocket.load();
    std::vector<uint8_t> reply;
    uint8_t chunk[1024];
    size_t want = 0;   // whole message once the head is there
    for (int i = 0; i < polls && !m_abortConnect.load(); ++i) {
        int got = RecvIfReady(sock, chunk, sizeof chunk);
        if (got < 0) return got;
        if (got == 0) {
            SleepMs(m_timings.pollMs);
            continue;
        }
        reply.insert(reply.end(), chunk, chunk + got);
        if (reply.size() >= kHzxmHeadSize) {
            uint64_t n = ReadLE32(&reply[16]);
            want = n + kHzxmHeadSize > kHzxmStreamBufferSize ? reply.size() : static_cast<size_t>(n) + kHzxmHeadSize;
            if (reply.size() >= want) break;
        }
    }
    if (reply.empty()) return 0;
    if (want == 0 || reply.size() < want) want = reply.size();   // take what came
    int accepted = ParseLoginReply(reply.data(), want);
    if (accepted > 0 && reply.size() > want) HandleCommandReply(reply.data() + want, reply.size() - want);
    return accepted > 0 ? static_cast<int>(want) : -1000;
}

int HzxmParser::Prepare(const char *address, int port, const char *user, const char *password, int channel,
                        int streamType) {
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    // A second Prepare ends the earlier session first.
    if (m_cmdSocket.load() >= 0 || m_mediaSocket.load() >= 0 || !m_cmdEnded.load() || !m_mediaEnded.load() ||
        m_loggedIn.load())
        StopLocked();
    m_abortConnect.store(false);
    m_status.store(Statue_CONNECTING);
    if (!address) return 0;
    if (IsDeviceId(address)) {
        if (!QueryDeviceAddress(address) || !ReadDeviceAddressReply()) return 0;
    } else {
        std::lock_guard<std::mutex> lock(m_addressLock);
        CopyText(m_deviceAddress, address);
        m_port.store(port);
    }
    CopyText(m_userName, user);
    CopyText(m_password, password);
    m_channel.store(channel);
    m_streamType.store(streamType);

    int sock = CreateTcpSocket();
    if (sock < 0) return 0;
    m_cmdSocket.store(sock);
    m_cmdQuit.store(false);
    if (Login(m_userName, m_password) <= 0) {
        m_status.store(Statue_CONNECT_FAIL);
        CloseCommandSocket();
        return -1;
    }
    int got = ReceiveLoginReply(m_timings.loginPolls);
    if (got == 0 || (got < 0 && got != -1000)) {
        m_status.store(Statue_CONNECT_FAIL);
        CloseCommandSocket();
        return got == 0 ? -2 : -3;
    }
    if (got == -1000) {   // rejected; the reply set the status
        CloseCommandSocket();
        return -3;
    }
    int count = m_channelCount.load();
    if (count > 0 && channel >= count) {
        m_status.store(Statue_CHANNEL_OVER);
        CloseCommandSocket();
        return -3;
    }
    m_cmdQuit.store(false);
    m_cmdEnded.store(false);
    if (!TryStartThread(m_cmdThread, [this] { DoCommandThread_HZXM(); })) {
        m_cmdEnded.store(true);
        m_status.store(Statue_CONNECT_FAIL);
        CloseCommandSocket();
        return 0;
    }
    return 1;
}

void HzxmParser::CloseCommandSocket(bool letQueuedSendsOut) {
    int sock;
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        sock = m_cmdSocket.exchange(-1);
    }
    // No send reaches it any more (SendMessage checks under the send lock),
    // so the close may take its time outside the lock.
    if (sock >= 0) {
        if (letQueuedSendsOut)
            CloseSocketGracefully(sock);
        else
            CloseSocket(sock);
    }
    {
        std::lock_guard<std::mutex> lock(m_cmdBufLock);
        m_commands.Clear();
    }
    m_loggedIn.store(false);
}

void HzxmParser::DoCommandThread_HZXM() {
    using Clock = std::chrono::steady_clock;
    std::vector<uint8_t> buffer(2048);
    auto lastKeepAlive = Clock::now();
    while (!m_cmdQuit.load()) {
        // Waits up to one pass for a reply instead of sleeping first. Receive
        // errors and an orderly close are not acted on; the pass still takes
        // its time.
        int got = RecvWait(m_cmdSocket.load(), buffer.data(), static_cast<int>(buffer.size()), m_timings.pollMs);
        if (got > 0)
            HandleCommandReply(buffer.data(), static_cast<size_t>(got));
        else if (got < 0)
            SleepMs(m_timings.pollMs);
        // A keep-alive once per interval (every pass when the device asks
        // for none).
        const auto interval = std::chrono::milliseconds(std::max(m_keepAliveMs.load(), m_timings.pollMs));
        if (Clock::now() - lastKeepAlive >= interval) {
            lastKeepAlive = Clock::now();
            SendKeepAlive();
        }
    }
    m_cmdEnded.store(true);
}

// A message is a 20-byte head whose last word is the body length. A length
// too long for the buffer is still trusted: that message is dropped as it
// passes, and the one behind it is read.
StreamAssembler::Length HzxmParser::CommandLength(const uint8_t *front, size_t held) {
    if (held < kHzxmHeadSize) return StreamAssembler::Length::NeedMore();
    const uint64_t n = ReadLE32(front + 16);
    const uint64_t total = n + kHzxmHeadSize;
    if (total > kHzxmStreamBufferSize)
        WQLog("command message %u announces %llu bytes; dropped", ReadLE16(front + 14),
              static_cast<unsigned long long>(n));
    return StreamAssembler::Length::Whole(total);
}

bool HzxmParser::HandleCommandMessage(const uint8_t *message, size_t length) {
    const uint16_t id = ReadLE16(message + 14);
    const uint8_t *body = message + kHzxmHeadSize;
    const size_t n = length - kHzxmHeadSize;
    const void *zero = std::memchr(body, 0, n);
    const size_t len = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - body) : n;
    switch (id) {
    case HZXM_ALARM: ParseAlarm(std::string(reinterpret_cast<const char *>(body), len)); break;
    case HZXM_FILEQUERY_RSP: ParseFileList(std::string(reinterpret_cast<const char *>(body), len)); break;
    case HZXM_MONITOR_START_RSP:
    case HZXM_PLAYBACK_RSP: CheckActionReply(std::string(reinterpret_cast<const char *>(body), len)); break;
    default: break;   // keep-alive replies and everything else
    }
    return !m_cmdQuit.load();
}

int HzxmParser::HandleCommandReply(const uint8_t *bytes, size_t count) {
    if (!bytes) return 1;
    std::lock_guard<std::mutex> lock(m_cmdBufLock);
    if (m_cmdQuit.load()) return 1;
    m_commands.Feed(bytes, count,
                    [this](const uint8_t *message, size_t length) { return HandleCommandMessage(message, length); });
    return 1;
}

int HzxmParser::StopCommandThread() {
    m_cmdQuit.store(true);
    if (m_cmdThread.joinable()) m_cmdThread.join();
    m_cmdEnded.store(true);
    CloseCommandSocket(true);
    return 1;
}

// ---------------------------------------------------------------- live stream

int HzxmParser::StartStream() {
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    if (!m_loggedIn.load() || m_monitorActive.load()) return 0;
    // A playback on this parser gives way to the live stream.
    if (m_playbackActive.load() || m_mediaThread.joinable() || m_mediaSocket.load() >= 0) StopMediaSide(true);
    ResetMediaIntake();
    if (SendMonitorRequest(m_channel.load(), m_streamType.load(), HZXM_MONITOR_CLAIM) <= 0) return 0;
    m_mediaQuit.store(false);
    m_mediaEnded.store(false);
    if (!TryStartThread(m_mediaThread, [this] { DoSocketDataThread_HZXM(); })) {
        StopMediaSide(false);
        return 0;
    }
    m_playbackActive.store(0);
    m_monitorActive.store(1);
    return 1;
}

// Ends the media thread and closes the media connection; the command session
// stays.
void HzxmParser::StopMediaSide(bool sendStop) {
    if (sendStop && m_playbackActive.load()) {
        _VideoFileInfo file;
        {
            std::lock_guard<std::mutex> lock(m_fileLock);
            file = m_currentFile;
        }
        SendPlayBackRequest(file, HZXM_PB_STOP);
    }
    m_playbackActive.store(0);
    m_monitorActive.store(0);
    m_mediaQuit.store(true);
    if (m_mediaThread.joinable()) m_mediaThread.join();
    m_mediaEnded.store(true);
    int sock = m_mediaSocket.exchange(-1);
    if (sock >= 0) CloseSocket(sock);
    ClearMediaSide();
}

int HzxmParser::GetChannelNum() {
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    int count = m_channelCount.load();
    if (count >= 1 && count <= 32) return count;
    // A running session is never torn down for the count.
    if (m_loggedIn.load() || DeviceAddress().empty()) return 0;
    int sock = CreateTcpSocket();
    if (sock < 0) return 0;
    m_cmdSocket.store(sock);
    m_cmdQuit.store(false);
    m_abortConnect.store(false);
    count = 0;
    if (Login(m_userName, m_password) > 0 && ReceiveLoginReply(m_timings.channelProbePolls) > 0)
        count = m_channelCount.load();
    StopLocked();
    return count >= 1 && count <= 32 ? count : 0;
}

// ---------------------------------------------------------------- PTZ

int HzxmParser::DoPtzControl(int command, int parameter, int channel) {
    return DoPtzControlEx(command, parameter, channel);
}

int HzxmParser::DoPtzControlEx(int command, int parameter, int /*channel*/) {
    if (!m_monitorActive.load()) return 0;
    m_ptzCommand.store(command);
    m_ptzParameter.store(parameter);
    // The command and parameter travel with the request, so a quick second
    // request cannot replace them before they are sent; the stop message
    // repeats the channel and session its command was sent with.
    auto sentWith = std::make_shared<std::pair<int, uint32_t>>(0, 0);
    auto start = [this, command, parameter, sentWith] {
        sentWith->first = m_channel.load();
        sentWith->second = m_sessionId.load();
        char body[kHzxmRequestBufferSize];
        int n = MakePtzJson(command, parameter, sentWith->first, sentWith->second, 1, body);
        if (n > 0) SendMessage(m_cmdSocket.load(), HZXM_PTZ_REQ, body, n);
    };
    PtzWorker::Send stop;
    if (!(command == 15 || (command >= 25 && command <= 28))) {
        stop = [this, command, parameter, sentWith] {
            char body[kHzxmRequestBufferSize];
            int n = MakePtzJson(command, parameter, sentWith->first, sentWith->second, 0, body);
            if (n > 0) SendMessage(m_cmdSocket.load(), HZXM_PTZ_REQ, body, n);
        };
    }
    return m_ptz.Post(start, stop, m_timings.ptzStopDelayMs) ? 1 : 0;
}

// ---------------------------------------------------------------- stop

void HzxmParser::Stop() {
    m_abortConnect.store(true);
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    StopLocked();
}

void HzxmParser::StopLocked() {
    StopMediaSide(true);
    m_cmdQuit.store(true);
    // A pending PTZ stop message still goes out on the command connection.
    m_ptz.Stop();
    StopCommandThread();
    m_sessionId.store(0);
    m_channelCount.store(0);
    m_channel.store(0);
    m_keepAliveMs.store(0);
    m_loggedIn.store(false);
    m_monitorActive.store(0);
    m_playbackActive.store(0);
    ClearLists();
    m_status.store(Statue_STOPPED);
}

void HzxmParser::ClearMediaSide() {
    m_videoFrames.ResetList();
    m_audioFrames.ResetList();
    ResetMediaIntake();
}

void HzxmParser::ResetMediaIntake() {
    std::lock_guard<std::mutex> lock(m_mediaBufLock);
    m_mediaPackets.Clear();
    m_units.Clear();
    m_claimFill = 0;
    m_firstPacket = false;
    m_streamStarted = false;
}

void HzxmParser::ClearLists() {
    ClearMediaSide();
    m_alarms.ResetList();
    m_videoFiles.ResetList();
    std::lock_guard<std::mutex> lock(m_cmdBufLock);
    m_commands.Clear();
}

// ---------------------------------------------------------------- settings and consumers

// This family has no channel settings: nothing is sent, so nothing succeeded.
int HzxmParser::SetDeviceChannelInfo(_ChannelInfoSetting) { return 0; }
int HzxmParser::GetDeviceChanelInfo() { return 0; }
int HzxmParser::SetNetwork(_NetworkSetting, int) { return 0; }
int HzxmParser::GetNetwork(int) { return 0; }

_FrameInfo *HzxmParser::GetNextFrame(FrameCopy &out) {
    return m_videoFrames.GetNextFrameCopy(out) ? &out.info : nullptr;
}

_FrameInfo *HzxmParser::GetNextKeyFrame(FrameCopy &out) { return GetNextFrame(out); }

int HzxmParser::GetVideoFrameLeft() { return m_videoFrames.GetLeftSize(); }

_FrameInfo *HzxmParser::GetNextAudioFrame(FrameCopy &out) {
    return m_audioFrames.GetNextFrameCopy(out) ? &out.info : nullptr;
}

_VideoFileInfo *HzxmParser::GetNextVideoFile(VideoFileCopy &out) {
    return m_videoFiles.GetNextVideoFileCopy(out) ? &out.info : nullptr;
}

_AlarmInfo *HzxmParser::GetNextAlarm(_AlarmInfo &out) {
    if (!m_monitorActive.load()) return nullptr;
    return m_alarms.GetNextAlarmCopy(out) ? &out : nullptr;
}

_ChannelInfoSetting *HzxmParser::GetNextChanelInfo(_ChannelInfoSetting &) { return nullptr; }

_NetworkSetting *HzxmParser::GetNextNetwork(_NetworkSetting &out) {
    return m_networks.GetNextNetworkCopy(out) ? &out : nullptr;
}
