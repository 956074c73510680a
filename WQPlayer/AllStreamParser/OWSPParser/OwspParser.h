#pragma once
// Client of the type-length-value live protocol (protocol type 0): one TCP
// connection per player, a login message, then length-prefixed packets whose
// items carry the login result, device information, alarms and H.264 frames.
// Device names under a DDNS service are looked up first (HTTP, or the
// fixed-layout request on port 6060).
#include <atomic>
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

// Where DDNS names are looked up. Empty domains (the default) match no
// address, so nothing is looked up until they are set.
struct OwspDdnsSettings {
    std::string httpDomain;   // addresses containing it use the HTTP lookup
    std::string httpWebHost;  // that service's web host
    int httpPort = 80;
    std::string tcpDomain;    // addresses containing it use the port-6060 lookup
    int tcpPort = 6060;
    // Host of the port-6060 service; empty means "ddns" followed by the device
    // address from its first '.' (name.domain.tld -> ddns.domain.tld).
    std::string tcpHost;
};

// Waits the receive and PTZ threads use; tests shorten them.
struct OwspTimings {
    int idleWaitMs = 25;          // longest wait for data when none was ready
    int noDataTimeoutMs = 10000;  // silence that reads as "No response" (-10)
    int ptzReleaseDelayMs = 200;  // DoPtzControl: command, then command 0 after this
};

class OwspParser : public IUSParser {
public:
    static constexpr int kReceiveBufferSize = 524288;
    static constexpr int kReadChunk = 10240;

    // Process-wide settings: the receive timings are read when a stream
    // starts, the PTZ delay when a request is made, the DDNS settings when a
    // lookup runs.
    static void SetDdnsSettings(const OwspDdnsSettings &settings);
    static OwspDdnsSettings DdnsSettings();
    static void SetTimings(const OwspTimings &timings);
    static OwspTimings Timings();

    OwspParser();
    ~OwspParser() override;
    OwspParser(const OwspParser &) = delete;
    OwspParser &operator=(const OwspParser &) = delete;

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
    int SetDeviceChannelInfo(_ChannelInfoSetting) override { return 0; }   // none: nothing sent
    int GetDeviceChanelInfo() override { return 0; }
    int PlayVideoFile(_VideoFileInfo) override { return 0; }
    int Seek(_DateTime) override { return 0; }
    int Pause() override { return 0; }
    int Resume() override { return 0; }
    int SearchVideoFile(_DateTime, _DateTime, int, int) override { return 0; }

    _FrameInfo *GetNextFrame(FrameCopy &out) override;
    _FrameInfo *GetNextKeyFrame(FrameCopy &out) override { return GetNextFrame(out); }
    int GetVideoFrameLeft() override;
    CFrameList *GetVideoFrameList() override { return &m_video; }
    _FrameInfo *GetNextAudioFrame(FrameCopy &out) override;
    _VideoFileInfo *GetNextVideoFile(VideoFileCopy &out) override;
    _AlarmInfo *GetNextAlarm(_AlarmInfo &out) override;
    _ChannelInfoSetting *GetNextChanelInfo(_ChannelInfoSetting &) override { return nullptr; }

    // DDNS lookups: 1 with the dotted address stored (ResolvedAddress), -1 on
    // any failure (status 3 when the service cannot be reached).
    int ResolveDdnsHttp(const char *address);
    int ResolveDdnsTcp(const char *address);

    std::string ResolvedAddress() const;
    std::string DeviceAddress() const;
    // Bytes read from the device connection since construction (tests use it
    // to know that everything a device sent has been taken in).
    uint64_t BytesReceived() const { return m_bytesReceived.load(); }
    // Takes bytes as the receive thread does with what the device sent.
    void TakeBytesForTest(const uint8_t *bytes, size_t count) { Reassemble(bytes, count); }

private:
    void ReceiveLoop();
    void Reassemble(const uint8_t *bytes, size_t count);
    static StreamAssembler::Length PacketLength(const uint8_t *front, size_t held);
    void WalkPacket(const uint8_t *body, size_t length);
    void HandleLoginResult(const uint8_t *value, size_t n);
    void HandleAlarm(const uint8_t *value, size_t n);
    void HandleDeviceInfo(const uint8_t *value, size_t n);
    void QueueFrame(const uint8_t *value, size_t n, uint32_t timeStamp, bool keyFrame);

    int PostPtz(int command, bool sendRelease);
    void SendPtz(uint8_t command);
    void CloseSocketLocked(bool letQueuedSendsOut = false);
    void StopLocked();
    int NewSocketLocked();

    std::mutex m_lifeLock;  // Open/Prepare/StartStream/Stop run one at a time

    std::atomic<bool> m_quit{false};
    // Set by Stop without waiting for the parser's lock, so a StartStream that
    // is still looking up or connecting gives up at once; cleared by the next
    // Prepare.
    std::atomic<bool> m_abortConnect{false};
    std::atomic<bool> m_receiveEnded{true};
    std::thread m_receiveThread;

    std::mutex m_sockLock;  // guards m_socket against close while a PTZ thread sends
    int m_socket = -1;

    std::atomic<int> m_status{0};
    mutable std::mutex m_textLock;
    char m_openAddress[256] = {0};
    char m_deviceAddress[256] = {0};
    char m_resolvedAddress[256] = {0};
    int m_port = 80;
    int m_openPort = 0;
    std::atomic<int> m_channel{0};
    int m_previousChannel = 0;
    std::atomic<int> m_ptzCommand{0};
    std::atomic<int> m_ptzParameter{0};
    char m_user[256] = {0};
    char m_password[256] = {0};

    CFrameList m_video;
    CFrameList m_audio;
    CAlarmList m_alarms;
    CVideoFileList m_recordings;

    std::mutex m_bufferLock;  // the receive buffer: receive thread and ClearLists
    // Packets are cut out of the stream here; a bad length stalls it (status
    // -11) until Stop empties it.
    StreamAssembler m_packets;
    std::atomic<uint64_t> m_bytesReceived{0};
    std::atomic<int> m_channelCount{0};

    OwspTimings m_timings;

    // PTZ requests are sent in order by one worker; Stop sends what is still
    // owed (a pending release at once) before the connection closes.
    PtzWorker m_ptz;
};
