#pragma once
// Client of the SDVR/HBMS device family (protocol type 2): two TCP connections
// to one address and port. The control connection carries the challenge login,
// heartbeats, PTZ, alarm tables, record search, playback control and channel
// settings as 16-byte "SDVR" heads with bodies; the media connection carries
// the live or recorded stream as "HBMS" units.
//
// Only the control thread reads the control connection. It cuts the bytes
// into whole messages, reports alarm tables, and hands the answer an exchange
// (search, seek, settings, PTZ) waits for to that exchange; every exchange
// builds its own head from the session's stored head.
#include <atomic>
#include <deque>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceIo.h"
#include "HbWire.h"
#include "IUSParser.h"
#include "PtzWorker.h"
#include "RecordQueues.h"
#include "StreamAssembler.h"

// Waits and sleeps of the client; tests shorten them.
struct HbTimings {
    int heartbeatMs = 6000;        // control connection: a heartbeat when this much has passed
    int controlPollMs = 30;        // control thread: longest wait for data
    int receiveWaitMs = 125;       // receive thread: longest wait for data
    int noDataTimeoutMs = 12500;   // media silence read as "no data" (-10); pauses are not counted
    int ptzReleaseDelayMs = 300;   // DoPtzControl: the stop code this long after the command
    int searchLoginSettleMs = 1000;  // search: pause after a login of its own
    int searchQueryGapMs = 100;    // between the two queries of file types 1 and 2
    int settingsDelayMs = 1000;    // settings operations: pause before the first request
};

class HbParser : public IUSParser {
public:
    static constexpr int kReceiveBufferSize = 524288;
    static constexpr int kReadChunk = 20480;
    static constexpr int kControlChunk = 10240;

    // Process-wide settings, read when an operation starts.
    static void SetTimings(const HbTimings &timings);
    static HbTimings Timings();
    // The 16-byte constant of the login digest, fed to MD5 as it stands.
    // Devices refuse the login unless it holds their value; the default is
    // 16 zero bytes. Never logged.
    static void SetDigestKey(const uint8_t key[16]);

    HbParser();
    ~HbParser() override;
    HbParser(const HbParser &) = delete;
    HbParser &operator=(const HbParser &) = delete;

    int Open(const char *address, int port) override;
    int Prepare(const char *address, int port, const char *user, const char *password, int channel,
                int streamType) override;
    int StartStream() override;
    void Stop() override;
    int GetStatus() override { return m_status.load(); }
    void SetStatus(int status) override { m_status.store(status); }
    void ClearLists() override;
    int DoPtzControl(int command, int parameter, int channel) override;
    int DoPtzControlEx(int command, int parameter, int channel) override;
    int SetDeviceChannelInfo(_ChannelInfoSetting info) override;
    int GetDeviceChanelInfo() override;
    int SetNetwork(_NetworkSetting, int) override { return 0; }
    int GetNetwork(int) override { return 0; }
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
    // 1 logged in (control thread running); -1 refused or no connection;
    // 0 or less: the failed send or read.
    int Login(const char *user, const char *password) { return Login(user, password, Cancel(m_stop)); }
    void MakeLoginDigest(uint8_t out[16], uint8_t challenge, const char *password, int passwordLength);
    // >0 accepted; 0 refused by the device; -1 no connection or no answer.
    int RequestStream(int channel, int streamType) { return RequestStream(channel, streamType, Cancel(m_stop)); }
    // Takes bytes of the media connection; queues every whole video unit.
    int ParseFrames(const uint8_t *bytes, int count);
    // Takes bytes of the control connection as the control thread does:
    // alarm tables are reported, the awaited answer handed over.
    void FeedControl(const uint8_t *bytes, int count);
    // Queues the recordings of one search answer body (total, then entries)
    // for page `page`; the number of entries queued. *total receives the
    // total when the body holds one.
    int QueueSearchPage(const uint8_t *body, size_t length, int channel, int page, uint32_t *total);
    // Query types 1 to 7 (mask by type); the number of recordings queued, or
    // 0 or less on failure.
    int SearchRecord(_DateTime start, _DateTime end, int channel, int queryType);

    int ChannelCount() const { return m_channelCount.load(); }
    bool LoggedIn() const { return m_loggedIn.load(); }
    uint32_t SessionId() const;
    // Bytes held in the receive buffer.
    size_t BufferedBytes();

private:
    int Login(const char *user, const char *password, const Cancel &cancel);
    int RequestStream(int channel, int streamType, const Cancel &cancel);
    struct Answer {
        hb::Head head;
        std::vector<uint8_t> body;
    };

    void StopLocked();
    void EndMedia();
    void ControlLoop();
    void ReceiveLoop();
    void OnControlMessage(const uint8_t *message, size_t length);
    void OnAlarmTable(const uint8_t *table);
    bool QueueUnit(const uint8_t *unit, size_t length);

    // A head for a request from the stored head: its session word and bytes
    // 12-15, this command and length.
    hb::Head RequestHead(uint16_t command, uint16_t length);
    int SendControl(uint16_t command, const uint8_t *body, size_t length, uint16_t headLength);
    // Sends a request on the control connection and waits for the answer of
    // `answerCommand` (kAnyAnswer: the next message that is not an alarm);
    // `cancel` gives the wait up. >0 answered; 0 no answer in time; -1 not sent.
    static constexpr uint16_t kAnyAnswer = 0xFFFF;
    int Exchange(uint16_t command, const uint8_t *body, size_t length, uint16_t answerCommand, Answer *answer,
                 const Cancel &cancel = Cancel());
    int EnsureLoggedIn(const Cancel &cancel);
    int EnsureLoggedIn() { return EnsureLoggedIn(Cancel(m_stop)); }
    void SendPtz(uint32_t code, uint32_t preset);
    int ReadVideoBlocks(int channel, const uint8_t *request, Answer *answer);

    std::mutex m_lifeLock;   // Open/Prepare/StartStream/PlayVideoFile/Stop one at a time
    StopSignal m_stop;       // Stop gives up the operations in progress

    // connections
    std::mutex m_sendLock;   // one writer per connection at a time; guards closing
    int m_control = -1;
    int m_media = -1;

    std::atomic<int> m_status{0};
    std::atomic<bool> m_loggedIn{false};
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_streaming{false};

    char m_openAddress[256] = {0};
    char m_address[256] = {0};
    int m_port = 80;
    int m_openPort = 0;
    std::atomic<int> m_channel{0};
    int m_streamType = 0;
    char m_user[256] = {0};
    char m_password[256] = {0};

    std::mutex m_headLock;
    hb::Head m_storedHead;
    uint8_t m_challenge = 0;
    uint8_t m_loginBody[hb::kLoginBodySize] = {0};
    uint8_t m_deviceInfo[hb::kDeviceInfoSize] = {0};
    std::atomic<int> m_channelCount{0};

    // control thread
    std::atomic<bool> m_controlQuit{false};
    std::atomic<bool> m_controlRunning{false};   // a control thread was started and not yet collected
    std::thread m_controlThread;
    StreamAssembler m_controlIn;
    uint8_t m_alarmTable[hb::kAlarmTableSize] = {0};

    // the one exchange waiting for an answer
    std::mutex m_exchangeLock;   // one exchange at a time
    std::mutex m_answerLock;
    std::condition_variable m_answerReady;
    bool m_waiting = false;
    uint16_t m_waitCommand = 0;
    bool m_answered = false;
    Answer m_answer;
    // Answers still owed to exchanges that gave up, by command: the device
    // answers in order, so the next answer of such a command belongs to the
    // exchange that asked, not to the one waiting now. Forgotten when the
    // session ends; bounded, for a device that never answers a command.
    static constexpr size_t kMostOwed = 64;
    std::deque<uint16_t> m_owed;

    // receive thread
    std::atomic<bool> m_receiveQuit{false};
    std::thread m_receiveThread;
    std::mutex m_bufferLock;
    StreamAssembler m_mediaIn;

    PtzWorker m_ptz;

    CFrameList m_video;
    CFrameList m_audio;
    CVideoFileList m_recordings;
    CDeviceInfoList m_channelSettings;
    CAlarmList m_alarms;
    CNetworkList m_network;

    // playback and settings
    std::atomic<uint32_t> m_playbackId{0};
    std::mutex m_keptLock;
    _VideoFileInfo m_kept{};
    std::mutex m_settingsLock;
    uint8_t m_mainBlocks[hb::kSettingsChannels][hb::kBlockSize] = {};
    uint8_t m_subBlocks[hb::kSettingsChannels][hb::kBlockSize] = {};
    bool m_blocksRead[hb::kSettingsChannels] = {};
    uint16_t m_alarmMask = 0;
};
