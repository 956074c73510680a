#pragma once
// Client of the 500-byte request protocol family (protocol type 3). Every
// request is a 500-byte message sent on a TCP connection to the device's one
// port. One connection carries the login and then the live stream (or a
// playback); a second, the message channel, carries alarms, heartbeats and
// device status; every other request (PTZ, search, playback control, channel
// count, configuration) opens a connection of its own.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include <thread>

#include "DeviceIo.h"
#include "IUSParser.h"
#include "PtzWorker.h"
#include "RecordQueues.h"
#include "RmWire.h"
#include "StreamAssembler.h"

// Waits and sleeps of the client; tests shorten them.
struct RmTimings {
    int pollMs = 30;                    // receive and message threads: longest wait for data
    int liveNoDataMs = 10000;           // live silence read as "no data" (-10)
    int playbackNoDataMs = 201 * 15000; // playback silence read as "no data": 201 waits of a receive time-out
    int messageSilenceMs = 60000;       // message channel: silence after which it is given up
    int ptzStopDelayMs = 500;           // the stop this long after a PTZ command
    int settingsPauseMs = 50;           // configuration exchanges: pause before an answer is read
    int configChunkPauseMs = 30;        // configuration block: pause around each 1,024-byte piece
};

class RmParser : public IUSParser {
public:
    static constexpr size_t kBufferSize = 524288;   // stream and message buffers
    static constexpr int kReadChunk = 10240;
    static constexpr size_t kMaxSearchAnswer = 4u << 20;

    static void SetTimings(const RmTimings &timings);
    static RmTimings Timings();

    RmParser();
    ~RmParser() override;
    RmParser(const RmParser &) = delete;
    RmParser &operator=(const RmParser &) = delete;

    int Open(const char *address, int port) override;
    int Prepare(const char *address, int port, const char *user, const char *password, int channel,
                int streamType) override;
    int StartStream() override;
    void Stop() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    void ClearLists() override;
    int DoPtzControl(int command, int parameter, int channel) override;
    int SetDeviceChannelInfo(_ChannelInfoSetting info) override;
    int GetDeviceChanelInfo() override;
    int PlayVideoFile(_VideoFileInfo file) override;
    int Seek(_DateTime time) override;
    int Pause() override;
    int Resume() override;
    int SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) override;

    _FrameInfo *GetNextFrame(FrameCopy &out) override;
    _FrameInfo *GetNextKeyFrame(FrameCopy &out) override { return GetNextFrame(out); }
    int GetVideoFrameLeft() override;
    CFrameList *GetVideoFrameList() override { return &m_video; }
    _FrameInfo *GetNextAudioFrame(FrameCopy &out) override;
    _VideoFileInfo *GetNextVideoFile(VideoFileCopy &out) override;
    _AlarmInfo *GetNextAlarm(_AlarmInfo &out) override;
    _ChannelInfoSetting *GetNextChanelInfo(_ChannelInfoSetting &out) override;
    _NetworkSetting *GetNextNetwork(_NetworkSetting &out) override;

    // Internal steps, public for tests.
    // 0 registered (message thread running) or refused (no message channel);
    // -1 no connection, failed send or no answer.
    int OpenMessageChannel() { return OpenMessageChannel(Cancel(m_stop)); }
    // 1 accepted; -1 refused (status -1); 0 or less: a failed send or an
    // answer head that did not arrive whole.
    int Login() { return Login(Cancel(m_stop)); }
    // Takes stream bytes (live or playback) and queues every whole chunk of
    // this parser's channel.
    void ParseStreamData(const uint8_t *bytes, int count);
    // Takes message-channel bytes: alarms queued, heartbeats echoed.
    void OnMessageData(const uint8_t *bytes, int count);
    // Channel count from the device type, or -1 (status -9).
    int QueryChannelCount() { return QueryChannelCount(Cancel(m_stop)); }
    int SearchRecord(int channel, const _DateTime &start, const _DateTime &end, int fileType);
    int StartPlayback(const _VideoFileInfo &file) { return StartPlayback(file, Cancel(m_stop)); }

    // The next request's sequence number, without taking it.
    uint32_t Sequence() const { return m_sequence.load(); }
    const uint8_t *ClientBlock() const { return m_clientBlock; }
    size_t BufferedStreamBytes();
    size_t BufferedMessageBytes();
    bool MessageChannelOpen() const { return m_messageRunning.load(); }
    // Sets the socket the message channel answers heartbeats on (tests
    // feeding OnMessageData by hand); -1 for none.
    void SetMessageSocketForTest(int fd);

private:
    // Each operation runs under the cancel it took when it began: Stop gives
    // up what runs, never what comes after.
    int OpenMessageChannel(const Cancel &cancel);
    int Login(const Cancel &cancel);
    int QueryChannelCount(const Cancel &cancel);
    int StartPlayback(const _VideoFileInfo &file, const Cancel &cancel);
    void StopThreads();
    void EndMedia();
    void ReceiveLoop(int fd, bool playback);
    void MessageLoop(int fd);
    bool QueueChunk(const uint8_t *chunk, size_t length);
    void QueueAlarms(const uint8_t *message, size_t length);
    uint32_t NextSequence() { return m_sequence.fetch_add(1); }
    // A new connection to the device: the descriptor, or -1.
    int Connect(const Cancel &cancel);
    // Sends one 500-byte request on a new connection: the descriptor, or -1.
    int ConnectAndSend(const uint8_t *request, const Cancel &cancel);
    void SendPtz(const std::string &address, int port, int command, int parameter, int channel);
    int PlaybackControl(rm::PlaybackOperation op, const _DateTime *seekTo);
    // Reads the configuration block: 1, or the negative step code of the
    // settings write (-10, -2, -3, -9, -4). On success *text holds the
    // answer's text area.
    int ReadConfig(std::vector<uint8_t> *block, uint8_t text[20], size_t needed, const Cancel &cancel);

    std::mutex m_lifeLock;   // Open/Prepare/StartStream/PlayVideoFile/Stop one at a time
    StopSignal m_stop;       // Stop gives up the operations in progress
    std::mutex m_addressLock;   // device address and port, read by every connection

    std::atomic<int> m_status{0};
    char m_openAddress[256] = {0};
    char m_address[256] = {0};
    int m_port = 80;
    int m_openPort = 0;
    std::atomic<int> m_channel{0};
    std::atomic<int> m_streamType{0};
    char m_user[256] = {0};
    char m_password[256] = {0};
    uint8_t m_credentials[rm::kCredentialsSize] = {0};
    uint8_t m_clientBlock[rm::kClientBlockSize] = {0};
    std::atomic<uint32_t> m_sequence{0};
    std::mt19937 m_random;   // the parser's own: never reseeds the process's generator

    // media connection and its thread (live or playback)
    std::mutex m_socketLock;   // guards the two descriptors against closing under a send
    int m_media = -1;
    int m_message = -1;
    std::atomic<bool> m_receiveQuit{true};
    std::thread m_receiveThread;
    std::mutex m_streamLock;
    StreamAssembler m_streamIn;
    uint8_t m_tag0dc[rm::kTagSize] = {0};
    uint8_t m_tag1dc[rm::kTagSize] = {0};
    // time of day of the last chunk that carried one
    int m_hour = 0, m_minute = 0, m_second = 0;
    std::atomic<int32_t> m_playbackMode{0};

    // message channel
    std::atomic<bool> m_messageQuit{true};
    std::atomic<bool> m_messageRunning{false};
    std::thread m_messageThread;
    std::mutex m_messageLock;
    StreamAssembler m_messageIn;
    int m_messageEcho = -1;   // where heartbeats go back

    PtzWorker m_ptz;

    CFrameList m_video;
    CFrameList m_audio;
    CVideoFileList m_recordings;
    CDeviceInfoList m_channelSettings;
    CAlarmList m_alarms;
    CNetworkList m_network;

    std::mutex m_keptLock;
    _VideoFileInfo m_kept{};   // pFileName never kept
};
