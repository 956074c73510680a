#pragma once
// Client of the ZSLB device family (protocol type 1), media port side: every
// request opens a connection of its own and sends one 500-byte request (login,
// live stream, alarm subscription, PTZ, channel count, record search,
// playback); the live or playback connection then carries stream chunks that
// the receive thread cuts into H.264 frames, and the alarm subscription
// carries 96-byte alarm-state records.
//
// Threads of a parser: the receive thread (live or playback), the alarm
// thread and the PTZ worker. Stop and destruction end and join all three; no
// thread closes a descriptor another may still use.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include "DeviceIo.h"
#include "IUSParser.h"
#include "ZslbMctp.h"
#include "PtzWorker.h"
#include "RecordQueues.h"
#include "StreamAssembler.h"

// Waits of the parser; tests shorten them. Read when a thread or request
// starts.
struct ZslbTimings {
    int recvPollMs = 20;          // receive thread: longest wait for data in one poll
    int noDataTimeoutMs = 8000;   // live silence after which the stream counts as lost (-10)
    int backPressureWaitMs = 20;  // playback: wait while the frame queue is full
    int alarmPollMs = 800;        // alarm thread: period of its polls
    int ptzStopDelayMs = 500;     // a movement runs this long before its stop
    int alarmCancelWaitMs = 500;  // Stop: connecting and answering the alarm cancellation, in all
    int networkSettleMs = 1000;   // after a saved basic network: the device's time to take its new address
};

class ZslbParser : public IUSParser {
public:
    static constexpr size_t kStreamBufferSize = 10485760;  // 10 MB reassembly buffer
    static constexpr int kReceiveChunk = 51200;
    static constexpr int kPlaybackQueueLimit = 96;
    static constexpr uint32_t kMaxAnswerLength = 1 << 20;  // live and playback answers
    static constexpr size_t kSearchBufferSize = 4194304;    // 4 MB search answer

    static void SetTimings(const ZslbTimings &timings);
    static ZslbTimings Timings();

    ZslbParser();
    ~ZslbParser() override;
    ZslbParser(const ZslbParser &) = delete;
    ZslbParser &operator=(const ZslbParser &) = delete;

    int Open(const char *address, int port) override;
    int Prepare(const char *address, int port, const char *user, const char *password, int channel,
                int streamType) override;
    int StartStream() override;
    int InitSetupPort(int port) override;
    int GetChannelNum() override;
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
    int DoLogin() override;

    // ---- configuration over the setup port: one operation at a time per
    // parser; each returns 1 (or its value) on success and 0 on failure.
    int GetNetwork(int type) override;
    int SetNetwork(_NetworkSetting setting, int type) override;
    int SetDeviceChannelInfoEx(_ChannelInfoSetting *sixteen) override;
    int GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S *out, hiCFG_ALARM_IN_ATTR_S *in, _WQ_ZSLB_MOTION *motion) override;
    int SetDeviceAlarm(int channels, hiCFG_ALARM_OUT_ATTR_S out, hiCFG_ALARM_IN_ATTR_S in,
                       _WQ_ZSLB_MOTION motion) override;
    int GetRecordSet(_RecordSet_ *out) override;
    int SetRecordSet(_RecordSet_ set) override;
    int GetUserInfo(_UserManage_ *out) override;
    int SetUserInfo(_UserManage_ users) override;
    int AddUserInfo(_AddUser_ user) override;
    int DelUserInfo(_DelUser_ user) override;
    int GetUserPrewPri(_USERPREWPRI_ *out) override;
    int SetUserPrewPri(_USERPREWPRI_ rights) override;
    int GetSystemInfo(_SystemInfo_ *out) override;
    int GetDeviceType() override;
    int GetTVMode() override;
    int GetHDDInfo(hiCFG_HDD_INFO_S *out) override;
    // Reads the user list; sets the login flag from it. 1 when it was read.
    int QueryUserList() { return QueryUserList(Cancel(m_stop)); }
    bool LoginPasswordFlag() const { return m_loginPassword.load(); }
    // Reads attribute groups into the caches: 0 main video, 1 sub video,
    // 2 motion and alarms, 3 PTZ, 255 main, sub and PTZ. True when the last
    // group read succeeded.
    bool GetChannelAttr(int port, int selector);
    int SetupPort() const { return m_setupPort.load(); }
    std::string DeviceAddress() const { return Address(); }

    // ---- internal steps, public for the tests that drive them directly
    // Splitter: takes received stream bytes, queues every whole video frame.
    void ParseStreamData(const uint8_t *bytes, size_t count);
    // Alarm connection bytes: every whole 96-byte record goes to
    // CheckAlarmState. Returns the number of records taken.
    int OnAlarmData(const uint8_t *bytes, size_t count);
    // Compares an 88-byte alarm state with the stored one and queues a record
    // for every newly raised alarm. 1 when the state changed.
    int CheckAlarmState(const uint8_t *state);
    // 1 to 3 the user level, 0 refused or failed.
    int LoginDevice(const char *user, const char *password) { return LoginDevice(user, password, Cancel(m_stop)); }
    // Marks the parser as in playback (the receive thread's rules differ).
    void SetPlaybackForTest(bool on) { m_playback = on; }
    int SpeedWord() const { return m_speed.load(); }
    size_t StreamBytesHeld();

private:
    // Each operation runs under the cancel it took when it began: Stop gives
    // up what runs, never what comes after.
    int LoginDevice(const char *user, const char *password, const Cancel &cancel);
    int QueryUserList(const Cancel &cancel);
    int LoginIfNeeded(const Cancel &cancel);
    // One get exchange over `link`: the reply accepted by `rule`, its data
    // copied into dest (at most `size` bytes) only when all of them arrived.
    // The announced length, or -1.
    long GetExchange(mctp::Link &link, const char *function, int cseq, const std::vector<mctp::Segment> &segments,
                     void *dest, size_t size, mctp::AcceptRule rule = mctp::AcceptRule::kStatusAndCode);
    // One set exchange: accepted by `rule`, completed by `marker`.
    bool SetExchange(mctp::Link &link, const char *function, int cseq, const std::vector<mctp::Segment> &segments,
                     const char *marker, mctp::AcceptRule rule = mctp::AcceptRule::kStatusAndCode);
    // The save after a network group: a reply without the status line (the
    // device may be restarting its network) is let pass.
    bool SaveAfterNetwork(mctp::Link &link);
    bool OpenSetup(mctp::Link &link);
    int RecordPlanChannels();
    int RequestRealStream(const Cancel &cancel);
    // A receive thread that ended by itself is collected, its socket closed.
    void EndReceive();
    int StartAlarm(const Cancel &cancel);
    int StopAlarm();
    void StopLocked();
    int SendPlaybackRequest(int sock, const _VideoFileInfo &file, const Cancel &cancel);
    int StartPlayback(const _VideoFileInfo &file, bool seek, const Cancel &cancel);
    int StartReceiveThread(const char *failureLine);

    void DoSocketDataThread_ZSLB();
    void DoAlarmThread_ZSLB();
    bool OnStreamChunk(const uint8_t *chunk, size_t length);
    void QueueAlarm(int kind, int channel, const struct tm &when);

    // A new connection to the device's media port, or -1.
    int ConnectMedia(const Cancel &cancel);
    std::string Address() const;
    int MediaPort() const { return m_port.load(); }

    std::mutex m_lifeLock;   // Prepare, StartStream, Stop, playback, seek run one at a time
    StopSignal m_stop;                     // Stop gives up the operations in progress
    std::atomic<bool> m_quit{false};       // set to end the receive thread (and the splitter)
    std::atomic<bool> m_playback{false};
    std::thread m_receiveThread;
    std::atomic<int> m_mediaSocket{-1};

    std::atomic<bool> m_alarmQuit{false};
    std::thread m_alarmThread;
    std::atomic<int> m_alarmSocket{-1};
    std::mutex m_alarmWakeLock;
    std::condition_variable m_alarmWake;
    uint8_t m_alarmState[88] = {0};
    StreamAssembler m_alarmBuffer;

    std::atomic<int> m_status{0};
    mutable std::mutex m_textLock;
    char m_openAddress[256] = {0};
    char m_deviceAddress[256] = {0};
    char m_user[256] = {0};
    char m_password[256] = {0};
    std::atomic<int> m_port{80};
    int m_openPort = 0;
    std::atomic<int> m_channel{0};
    int m_streamType = 0;
    std::atomic<int> m_setupPort{8000};
    std::atomic<bool> m_loginPassword{false};   // the setup port's user list asks for a login
    std::atomic<int> m_speed{100};
    _VideoFileInfo m_kept{};
    bool m_hasKept = false;

    CFrameList m_video;
    CFrameList m_audio;
    CVideoFileList m_recordings;
    CAlarmList m_alarms;
    CDeviceInfoList m_channelSettings;
    CNetworkList m_networks;

    // The receive thread feeds the stream buffer; ClearLists empties it.
    std::mutex m_streamLock;
    StreamAssembler m_stream;
    int64_t m_timeBase = 0;
    uint64_t m_keyDeviceTime = 0;
    uint32_t m_frameRate = 0;
    int16_t m_width = 0, m_height = 0;

    PtzWorker m_ptz;

    // Configuration: one operation at a time (operations call each other, so
    // the lock is recursive). Destruction cuts a wait short; Stop does not,
    // except for the user-list probe of a live start, which Stop gives up
    // also while it waits for the lock.
    std::recursive_timed_mutex m_configLock;
    std::atomic<bool> m_configAbort{false};
    struct Cache {
        std::vector<uint8_t> bytes;
        int count = 0;   // bytes the device announced, at most the cache's size
        explicit Cache(size_t size) : bytes(size, 0) {}
        void Clear() {
            std::fill(bytes.begin(), bytes.end(), 0);
            count = 0;
        }
        // Whole entries held, at most 16.
        int Entries(size_t entrySize) const { return std::min<int>(16, int(size_t(count) / entrySize)); }
    };
    Cache m_mainCache{4096}, m_subCache{4096}, m_alarmInCache{128}, m_alarmOutCache{256}, m_motionCache{4096},
        m_ptzCache{1024};
    std::atomic<int> m_recordPlanChannels{0};   // channel count of the record plans; Prepare forgets it
    _SYSTEM_ m_systemAttr{};
};
