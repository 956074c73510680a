#pragma once
// Client of the JSON device protocol (protocol type 4): 20-byte message heads
// with JSON bodies over a command connection (login, keep-alive, requests,
// replies, alarms) and a media connection (live or recorded video cut into
// frame records). Devices given by a device ID instead of an address are first
// resolved through the device-ID lookup service.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IUSParser.h"
#include "PtzWorker.h"
#include "RecordQueues.h"
#include "StreamAssembler.h"

namespace Json {
class Value;
}

// Message ids of the protocol.
enum : uint16_t {
    HZXM_LOGIN_REQ = 1000,
    HZXM_LOGIN_RSP = 1001,
    HZXM_KEEPALIVE_REQ = 1006,
    HZXM_KEEPALIVE_RSP = 1007,
    HZXM_PTZ_REQ = 1400,
    HZXM_MONITOR_START_REQ = 1410,
    HZXM_MONITOR_START_RSP = 1411,
    HZXM_MONITOR_CLAIM_REQ = 1413,
    HZXM_MONITOR_CLAIM_RSP = 1414,
    HZXM_PLAYBACK_REQ = 1420,
    HZXM_PLAYBACK_RSP = 1421,
    HZXM_PLAYBACK_CLAIM_REQ = 1424,
    HZXM_PLAYBACK_CLAIM_RSP = 1425,
    HZXM_FILEQUERY_REQ = 1440,
    HZXM_FILEQUERY_RSP = 1441,
    HZXM_ALARM = 1504,
};

// Playback actions (the "Action" text of a playback request).
enum {
    HZXM_PB_CLAIM = 0,
    HZXM_PB_START = 1,
    HZXM_PB_STOP = 2,
    HZXM_PB_PAUSE = 3,
    HZXM_PB_FAST = 4,
    HZXM_PB_CONTINUE = 5,
    HZXM_PB_LOCATE = 6,
};

// Monitor actions.
enum { HZXM_MONITOR_CLAIM = 0, HZXM_MONITOR_START = 1 };

constexpr size_t kHzxmHeadSize = 20;
constexpr size_t kHzxmRequestBufferSize = 1024;                               // head + body of one request
constexpr size_t kHzxmMaxRequestBody = kHzxmRequestBufferSize - kHzxmHeadSize;  // 1004
constexpr size_t kHzxmStreamBufferSize = 524288;                               // command, media and unit buffers
constexpr int kHzxmDefaultLookupPort = 15000;

// Waits and clocks of the client. The defaults are the device's timing; tests
// shorten them.
struct HzxmTimings {
    int pollMs = 30;                // one pass of the command and media threads; login and search polls
    int loginPolls = 170;           // polls for the login reply
    int searchPolls = 401;          // polls for a file-query reply
    int mediaIdlePasses = 300;      // media passes without bytes before "no data"
    int lookupPolls = 100;          // polls for the device-ID lookup reply
    int lookupPollMs = 50;
    int ptzStopDelayMs = 100;       // between a PTZ command and its stop message
    int actionGapMs = 30;           // between Fast and Continue, Pause and Locate
    int channelProbePolls = 400;    // GetChannelNum's wait for a login reply
    int keepAliveUnitMs = 1000;     // one second of the device's keep-alive interval
};

// 19-character time text "YYYY-MM-DD HH:MM:SS" plus a terminating zero.
void FormatDeviceTime(const _DateTime &time, char out[20]);
// Reads a time text by fixed character positions (missing digits read as 0).
_DateTime ParseDeviceTime(const std::string &text);
// Unpacks the device's 32-bit packed time (seconds in the low bits, years
// since 2000 in the high six); minsecond is left as it is.
void UnpackDeviceTime(uint32_t packed, _DateTime *out);

// Writes a JSON value in the device's compact layout: "{ " members ", " " }",
// keys in byte order, "key" " : " value, arrays "[ " ... " ]", texts quoted and
// escaped as JSON requires. No trailing line feed.
std::string CompactJsonWriter(const Json::Value &value);

class HzxmParser : public IUSParser {
public:
    HzxmParser();
    ~HzxmParser() override;
    HzxmParser(const HzxmParser &) = delete;
    HzxmParser &operator=(const HzxmParser &) = delete;

    // Process-wide device-ID lookup service (host and port); new parsers take
    // it when they are created.
    static void SetDefaultLookupService(const std::string &host, int port);
    void SetLookupService(const std::string &host, int port);
    void SetTimings(const HzxmTimings &timings) { m_timings = timings; }
    const HzxmTimings &Timings() const { return m_timings; }

    // ---- IUSParser
    int Open(const char *address, int port) override;
    int Prepare(const char *address, int port, const char *user, const char *password, int channel,
                int streamType) override;
    int StartStream() override;
    int GetChannelNum() override;
    void Stop() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    void ClearLists() override;
    int DoPtzControl(int command, int parameter, int channel) override;
    int DoPtzControlEx(int command, int parameter, int channel) override;
    int SetDeviceChannelInfo(_ChannelInfoSetting info) override;
    int GetDeviceChanelInfo() override;
    int SetNetwork(_NetworkSetting setting, int type) override;
    int GetNetwork(int type) override;
    int PlayVideoFile(_VideoFileInfo file) override;
    int Seek(_DateTime time) override;
    int Pause() override;
    int Resume() override;
    int SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) override;
    _FrameInfo *GetNextFrame(FrameCopy &out) override;
    _FrameInfo *GetNextKeyFrame(FrameCopy &out) override;
    int GetVideoFrameLeft() override;
    CFrameList *GetVideoFrameList() override { return &m_videoFrames; }
    _FrameInfo *GetNextAudioFrame(FrameCopy &out) override;
    _VideoFileInfo *GetNextVideoFile(VideoFileCopy &out) override;
    _AlarmInfo *GetNextAlarm(_AlarmInfo &out) override;
    _ChannelInfoSetting *GetNextChanelInfo(_ChannelInfoSetting &out) override;
    _NetworkSetting *GetNextNetwork(_NetworkSetting &out) override;

    // ---- messages: each builder writes the body text (with its line feed and
    // a terminating zero) into a 1024-byte buffer and returns its length, or
    // -1 when the body would not fit one request.
    void MakeCommandHeader(uint16_t messageId, uint8_t head[16]) const;
    int MakeLoginJson(const char *user, const char *password, char *out) const;
    int MakeKeepAliveJson(char *out) const;
    int MakeMonitorJson(int channel, int streamType, int action, char *out) const;
    int MakePlayBackJson(const _VideoFileInfo &file, int action, char *out) const;
    int MakeFileQueryJson(const _DateTime &start, const _DateTime &end, int channel, int fileType, char *out) const;
    int MakePtzJson(int command, int parameter, int channel, uint32_t sessionId, int start, char *out) const;

    // ---- readers
    int ParseLoginReply(const uint8_t *bytes, size_t count);
    void ParseFileList(const std::string &body);
    void ParseAlarm(const std::string &body);
    // Result check of a monitor start or playback action reply.
    void CheckActionReply(const std::string &body);

    // ---- client
    int Login(const char *user, const char *password);
    int SendMonitorRequest(int channel, int streamType, int action);
    int ClaimMediaConnection(uint16_t claimId, const char *body, int bodyLength);
    int SendKeepAlive();
    int SendPlayBackRequest(const _VideoFileInfo &file, int action);
    int StopCommandThread();
    int HandleCommandReply(const uint8_t *bytes, size_t count);
    void ReassembleMediaPackets(const uint8_t *bytes, size_t count);
    // The body of one media packet; called with the media buffers' lock held
    // (from ReassembleMediaPackets), or by a single thread.
    void DemuxMediaStream(const uint8_t *bytes, size_t count);

    // ---- device-ID lookup
    int QueryDeviceAddress(const char *deviceId);
    int ReadDeviceAddressReply();
    // Builds the lookup request (16-byte head and XML) for a device ID.
    static std::vector<uint8_t> MakeDeviceAddressRequest(const char *deviceId);
    // True when an address names a device ID rather than a host.
    static bool IsDeviceId(const char *address);

    // ---- state, for the player and for tests
    bool IsLoggedIn() const { return m_loggedIn.load(); }
    uint32_t SessionId() const { return m_sessionId.load(); }
    int ChannelCount() const { return m_channelCount.load(); }
    int KeepAliveIntervalMs() const { return m_keepAliveMs.load(); }
    int SearchCount() const { return m_searchCount.load(); }
    bool MonitorActive() const { return m_monitorActive.load() != 0; }
    bool PlaybackActive() const { return m_playbackActive.load() != 0; }
    std::string DeviceAddress() const;
    int DevicePort() const { return m_port.load(); }
    size_t CommandBufferFill();
    // Passes of the media thread that brought no bytes, since construction.
    uint64_t EmptyMediaPasses() const { return m_emptyMediaPasses.load(); }
    void SetSessionIdForTest(uint32_t id) { m_sessionId.store(id); }
    void SetChannelForTest(int channel) { m_channel.store(channel); }
    void SetStreamTypeForTest(int type) { m_streamType.store(type); }
    // The alarm queue whatever the stream state (GetNextAlarm answers only
    // while live).
    CAlarmList &AlarmsForTest() { return m_alarms; }
    // Makes `fd` the lookup connection, as QueryDeviceAddress leaves it, so
    // the reply reader can be given any bytes; ReadDeviceAddressReply closes it.
    void SetLookupSocketForTest(int fd) { m_lookupSocket.store(fd); }

private:
    void DoCommandThread_HZXM();
    void DoSocketDataThread_HZXM();
    void StopLocked();
    void StopMediaSide(bool sendStop);
    void ClearMediaSide();
    // Empties the media buffers for a new claim (media lock taken here).
    void ResetMediaIntake();
    // letQueuedSendsOut: the last requests (a PTZ stop) still reach the device
    // although its unread replies are pending here.
    void CloseCommandSocket(bool letQueuedSendsOut = false);
    static StreamAssembler::Length CommandLength(const uint8_t *front, size_t held);
    StreamAssembler::Length MediaPacketLength(const uint8_t *front, size_t held);
    static StreamAssembler::Length UnitLength(const uint8_t *front, size_t held);
    bool HandleCommandMessage(const uint8_t *message, size_t length);
    bool HandleMediaUnit(const uint8_t *unit, size_t length);
    int SendMessage(int sock, uint16_t messageId, const char *body, int bodyLength);
    int ReceiveLoginReply(int polls);
    void QueueFrame(CFrameList &list, const uint8_t *payload, uint32_t length, int mediaType, int frameType,
                    uint32_t timeStamp);
    std::string SessionText() const;

    HzxmTimings m_timings;
    std::string m_lookupHost;
    int m_lookupPort;

    std::atomic<int> m_status{0};
    std::atomic<int> m_cmdSocket{-1};
    std::atomic<int> m_mediaSocket{-1};
    std::atomic<int> m_lookupSocket{-1};

    mutable std::mutex m_addressLock;   // device address text
    char m_deviceAddress[256] = {0};
    std::atomic<int> m_port{80};
    char m_openAddress[256] = {0};
    int m_openPort = 0;
    char m_userName[256] = {0};
    char m_password[256] = {0};
    std::atomic<int> m_channel{0};
    std::atomic<int> m_streamType{0};
    std::atomic<uint32_t> m_sessionId{0};
    std::atomic<int> m_channelCount{0};
    std::atomic<int> m_keepAliveMs{0};
    std::atomic<bool> m_loggedIn{false};
    std::atomic<int> m_monitorActive{0};
    std::atomic<int> m_playbackActive{0};

    std::atomic<bool> m_cmdQuit{false};
    // Set by Stop before it waits for the operation lock, so that a connect or
    // a login wait in progress gives up at once; cleared by the next session.
    std::atomic<bool> m_abortConnect{false};
    std::atomic<bool> m_cmdEnded{true};
    std::atomic<bool> m_mediaQuit{false};
    std::atomic<bool> m_mediaEnded{true};
    std::atomic<uint64_t> m_emptyMediaPasses{0};
    std::thread m_cmdThread;
    std::thread m_mediaThread;

    std::atomic<int> m_ptzCommand{0};
    std::atomic<int> m_ptzParameter{0};

    std::recursive_mutex m_opLock;   // serialises the public control operations
    std::mutex m_sendLock;           // one whole message at a time on a socket

    // Command reassembly (command thread; emptied by Stop). A message too long
    // for the buffer is dropped as it passes.
    std::mutex m_cmdBufLock;
    StreamAssembler m_commands;

    // Media reassembly (media thread; emptied by ClearLists from Seek): media
    // packets, searched for again after a damaged head, and the media units
    // their bodies carry, dropped whole when one is damaged.
    std::mutex m_mediaBufLock;
    StreamAssembler m_mediaPackets;
    StreamAssembler m_units;
    uint8_t m_claimReply[kHzxmHeadSize] = {0};   // head of the device's answer to the claim
    size_t m_claimFill = 0;
    bool m_firstPacket = false;
    bool m_streamStarted = false;
    _DateTime m_lastIFrameTime{};

    std::mutex m_fileLock;   // current recording
    _VideoFileInfo m_currentFile{};
    std::atomic<int> m_searchCount{-1};

    CFrameList m_videoFrames;
    CFrameList m_audioFrames;
    CAlarmList m_alarms;
    CVideoFileList m_videoFiles;
    CNetworkList m_networks;

    // PTZ requests in order on one worker; Stop sends a pending stop message
    // at once, before the command connection closes.
    PtzWorker m_ptz;
};
