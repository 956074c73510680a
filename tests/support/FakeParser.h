#pragma once
// A scripted device parser for tests of the player and of anything built on
// it. It speaks no protocol: the test decides what each IUSParser operation
// returns, which status word the player polls, which frames and alarms are
// queued, and reads back what the player asked of it.
//
// Frames go through a real CFrameList, the queue every device parser uses, so
// the player consumes them exactly as it consumes a device's frames.
//
//   auto *fake = new wqtest::FakeParser;        // the player will own it
//   WQPlayer player(0, fake);
//   wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
//   fake->QueueClip(clip, 25);                  // 50 frames at 25 fps, 40 ms apart
//   player.start(params, 0);                    // Prepare 1, StartStream 1, status 5
//   ... fake->WaitUntilDrained(...) ...
//   player.stop();                              // Stop sets status 2
//
// Default script: Prepare and StartStream return 1; Prepare sets status 4
// (connecting), a successful StartStream sets the "after start" status (5);
// Stop sets status 2 and releases a held connection. Every operation is
// thread-safe; call counts and arguments can be read at any time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "H264Clip.h"
#include "IUSParser.h"
#include "RecordQueues.h"

namespace wqtest {

// Makes Stop slow. While the gate is shut, Stop of every parser given the
// gate waits until the gate opens (at most 60 s; one that gave up is counted):
// a device that takes long to let go. The gate is shared, so a test still
// reaches it once the parsers have gone to other threads and been destroyed;
// it also counts the parsers destroyed.
class StopGate {
public:
    void Shut();
    void Open();
    // Blocks until at least `count` Stops wait at the gate (false on timeout).
    bool WaitUntilHeld(int count, int timeoutMs = 30000);
    int Held() const;
    int GaveUp() const;
    // Blocks until at least `count` parsers holding the gate were destroyed.
    bool WaitUntilDestroyed(int count, int timeoutMs = 30000);
    int Destroyed() const;

    // Parser side.
    void Pass();
    void ParserDestroyed();

private:
    // Blocks until `counter` (guarded by m_lock) reaches `count`.
    bool WaitUntilCount(const int &counter, int count, int timeoutMs);

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_shut = false;
    int m_held = 0;
    int m_gaveUp = 0;
    int m_destroyed = 0;
};

class FakeParser : public IUSParser {
public:
    // What Prepare received. A null text pointer is recorded as nullText[i]
    // (address, user, password) so tests can tell it from "".
    struct PrepareCall {
        std::string address;
        int port = 0;
        std::string user;
        std::string password;
        int channel = 0;
        int streamType = 0;
        bool nullText[3] = {false, false, false};
    };
    struct PtzCall {
        bool extended;
        int command;
        int parameter;
        int channel;
    };

    FakeParser();
    ~FakeParser() override;

    // ------------------------------------------------------------ script
    void SetPrepareResult(int result) { m_prepareResult = result; }
    void SetStartStreamResult(int result) { m_startResult = result; }
    // Status set by a successful StartStream (default 5, connected).
    void SetStatusAfterStart(int status) { m_statusAfterStart = status; }
    // While held, Prepare (or StartStream) stays in status 4 and does not
    // return until ReleaseHold() or Stop(): a device that is slow to answer.
    void HoldPrepare(bool hold) { m_holdPrepare = hold; }
    void HoldStartStream(bool hold) { m_holdStart = hold; }
    void ReleaseHold();
    // A held call that Stop ends normally returns 0. With this set it
    // returns its scripted result instead: a device that finishes connecting
    // just as it is being stopped.
    void SetHeldCallSucceedsOnStop(bool succeeds) { m_succeedOnStop = succeeds; }
    // Blocks until Prepare/StartStream is being held (or the timeout ends).
    bool WaitUntilHeld(int timeoutMs = 5000);

    // Queues one frame (payload copied). Key frames are nFrameType 1.
    void QueueFrame(const uint8_t *data, size_t length, bool keyFrame, uint32_t timeStamp, uint32_t frameRate = 25,
                    int width = 0, int height = 0);
    // Queues frames [first, first + count) of a clip (count 0: to the end),
    // time stamps `firstTimeStamp` then 1000 / fps apart; each frame carries
    // `frameRate` (pass 0 for a device that reports none).
    void QueueClip(const H264Clip &clip, uint32_t fps, size_t first = 0, size_t count = 0, uint32_t frameRate = 25,
                   uint32_t firstTimeStamp = 1000, int width = 0, int height = 0);
    void QueueAlarm(const _AlarmInfo &alarm);
    // Queues a recording description for SearchVideoFile to report.
    void QueueVideoFile(const _VideoFileInfo &file, const std::string &name);
    // What SearchVideoFile returns; by default the number of files queued.
    void SetSearchResult(int result) { m_searchResult = result; }
    // Overrides GetVideoFrameLeft (the backlog smooth pacing reads); -1 (the
    // default) reports the real queue length.
    void SetFrameLeftOverride(int left) { m_frameLeftOverride = left; }
    // What PlayVideoFile returns (default 1) and the status a successful one
    // sets (default 1, playing).
    void SetPlayResult(int result) { m_playResult = result; }
    void SetStatusAfterPlay(int status) { m_statusAfterPlay = status; }
    // Runs inside Seek, on the caller's thread, before it returns.
    void SetSeekHook(std::function<void(const _DateTime &)> hook);
    // Stop passes this gate first (see StopGate). Set before the player starts.
    void SetStopGate(std::shared_ptr<StopGate> gate) { m_stopGate = std::move(gate); }

    // ------------------------------------------------------------ settings script
    // Every configuration operation answers with its scripted result; until
    // one is set, the interface's default (0 for most, 16 channels). A get
    // fills its record(s) from SetSettingsRecords whatever its result;
    // GetNetwork and GetDeviceChanelInfo queue the scripted records on real
    // queues, so their result (the count) may differ from what is queued.
    enum class Op {
        InitSetupPort, GetChannelNum, SetDeviceChannelInfo, SetDeviceChannelInfoEx, GetDeviceChanelInfo,
        SetNetwork, GetNetwork, GetRecordSet, SetRecordSet, GetSystemInfo, GetUserInfo, SetUserInfo,
        AddUserInfo, DelUserInfo, GetUserPrewPri, SetUserPrewPri, GetHDDInfo, GetDeviceAlarm, SetDeviceAlarm,
        GetTVMode, GetDeviceType, DoLogin,
    };
    struct SettingsRecords {
        _RecordSet_ recordSet{};
        _SystemInfo_ systemInfo{};
        _UserManage_ users{};
        _USERPREWPRI_ rights{};
        hiCFG_HDD_INFO_S hdd{};
        hiCFG_ALARM_OUT_ATTR_S alarmOut{};
        hiCFG_ALARM_IN_ATTR_S alarmIn{};
        _WQ_ZSLB_MOTION motion{};
        std::vector<_ChannelInfoSetting> channels;   // queued by GetDeviceChanelInfo
        std::vector<_NetworkSetting> networks;       // queued by GetNetwork
    };
    // What one configuration call received.
    struct SettingsCall {
        SettingsCall(Op o) : op(o) {}   // NOLINT: calls are made as {Op::...}
        Op op;
        int setupPort = 0;          // the setup port in effect (the last InitSetupPort; 0 before any)
        int number = 0;             // InitSetupPort's port, the network type, SetDeviceAlarm's number
        bool recordZeroed = true;   // a get: the record(s) it was given arrived all zero
        std::vector<uint8_t> sent;  // a set: the bytes of the record(s) it was given, in argument order
        std::thread::id thread;
    };
    void SetSettingsResult(Op op, int result);
    void SetSettingsRecords(const SettingsRecords &records);
    // While held, every configuration call except InitSetupPort waits until
    // ReleaseHold() or Stop(); one that Stop ends returns 0.
    void HoldSettings(bool hold) { m_holdSettings = hold; }
    // Blocks until at least `count` configuration calls are being held.
    bool WaitUntilSettingsHeld(int count = 1, int timeoutMs = 5000);
    std::vector<SettingsCall> SettingsCalls() const;
    // Calls of one operation so far.
    int SettingsCallCount(Op op) const;

    // ------------------------------------------------------------ observe
    int PrepareCount() const { return m_prepareCount; }
    int StartStreamCount() const { return m_startCount; }
    int StopCount() const { return m_stopCount; }
    int GetNextFrameCount() const { return m_getFrameCount; }
    std::vector<PrepareCall> PrepareCalls() const;
    std::vector<PtzCall> PtzCalls() const;
    struct SearchCall {
        _DateTime start;
        _DateTime end;
        int channel;
        int fileType;
    };
    std::vector<SearchCall> SearchCalls() const;
    // Recordings PlayVideoFile was asked for, in order.
    std::vector<_VideoFileInfo> PlayCalls() const;
    std::vector<_DateTime> SeekCalls() const;
    int PauseCount() const { return m_pauseCount; }
    int ResumeCount() const { return m_resumeCount; }
    // Frames still queued.
    int FramesLeft() { return m_frames.GetLeftSize(); }
    // Waits until the queue is empty and the consumer has asked again (so the
    // last frame has been handled); false on timeout.
    bool WaitUntilDrained(int timeoutMs = 30000);
    CFrameList &Frames() { return m_frames; }

    // ------------------------------------------------------------ IUSParser
    int Open(const char *address, int port) override;
    int Prepare(const char *address, int port, const char *user, const char *password, int channel,
                int streamType) override;
    int StartStream() override;
    void Stop() override;
    int GetStatus() override { return m_status; }
    void SetStatus(int status) override { m_status = status; }
    void ClearLists() override;
    int DoPtzControl(int command, int parameter, int channel) override;
    int DoPtzControlEx(int command, int parameter, int channel) override;
    int InitSetupPort(int port) override;
    int GetChannelNum() override;
    int SetDeviceChannelInfo(_ChannelInfoSetting info) override;
    int SetDeviceChannelInfoEx(_ChannelInfoSetting *sixteen) override;
    int GetDeviceChanelInfo() override;
    int SetNetwork(_NetworkSetting setting, int type) override;
    int GetNetwork(int type) override;
    int PlayVideoFile(_VideoFileInfo file) override;
    int Seek(_DateTime time) override;
    int Pause() override;
    int Resume() override;
    int SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) override;
    _FrameInfo *GetNextFrame(FrameCopy &out) override;
    int GetVideoFrameLeft() override;
    CFrameList *GetVideoFrameList() override { return &m_frames; }
    _VideoFileInfo *GetNextVideoFile(VideoFileCopy &out) override;
    _AlarmInfo *GetNextAlarm(_AlarmInfo &out) override;
    _ChannelInfoSetting *GetNextChanelInfo(_ChannelInfoSetting &out) override;
    _NetworkSetting *GetNextNetwork(_NetworkSetting &out) override;
    int GetRecordSet(_RecordSet_ *out) override;
    int SetRecordSet(_RecordSet_ set) override;
    int GetSystemInfo(_SystemInfo_ *out) override;
    int GetUserInfo(_UserManage_ *out) override;
    int SetUserInfo(_UserManage_ users) override;
    int AddUserInfo(_AddUser_ user) override;
    int DelUserInfo(_DelUser_ user) override;
    int GetUserPrewPri(_USERPREWPRI_ *out) override;
    int SetUserPrewPri(_USERPREWPRI_ rights) override;
    int GetHDDInfo(hiCFG_HDD_INFO_S *out) override;
    int GetDeviceAlarm(hiCFG_ALARM_OUT_ATTR_S *out, hiCFG_ALARM_IN_ATTR_S *in, _WQ_ZSLB_MOTION *motion) override;
    int SetDeviceAlarm(int number, hiCFG_ALARM_OUT_ATTR_S out, hiCFG_ALARM_IN_ATTR_S in,
                       _WQ_ZSLB_MOTION motion) override;
    int GetTVMode() override;
    int GetDeviceType() override;
    int DoLogin() override;

private:
    int WaitWhileHeld(const std::atomic<bool> &hold);
    // Settings: logs the call, waits while settings are held, and returns the
    // scripted result (0 when Stop ended a hold).
    int SettingsCallMade(SettingsCall call);
    void WakeSettings(bool stopped);
    template <typename T>
    static std::vector<uint8_t> Bytes(const T &record);

    std::shared_ptr<StopGate> m_stopGate;
    std::atomic<int> m_status{0};
    std::atomic<int> m_prepareResult{1};
    std::atomic<int> m_startResult{1};
    std::atomic<int> m_statusAfterStart{5};
    std::atomic<int> m_searchResult{INT32_MIN};   // INT32_MIN: the number queued
    std::atomic<int> m_frameLeftOverride{-1};
    std::atomic<bool> m_holdPrepare{false};
    std::atomic<bool> m_holdStart{false};
    std::atomic<bool> m_succeedOnStop{false};
    std::atomic<int> m_prepareCount{0};
    std::atomic<int> m_startCount{0};
    std::atomic<int> m_stopCount{0};
    std::atomic<int> m_getFrameCount{0};

    mutable std::mutex m_lock;          // guards calls, hold state
    std::condition_variable m_changed;
    bool m_held = false;                // a call is waiting in a hold
    bool m_released = false;            // ReleaseHold/Stop since the hold began
    uint64_t m_emptyPolls = 0;          // GetNextFrame calls that found nothing
    uint64_t m_takes = 0;               // GetNextFrame calls that took a frame
    uint64_t m_takesAtLastEmptyPoll = 0;
    std::vector<PrepareCall> m_prepareCalls;
    std::vector<PtzCall> m_ptzCalls;
    std::vector<SearchCall> m_searchCalls;
    std::vector<_VideoFileInfo> m_playCalls;
    std::vector<_DateTime> m_seekCalls;
    std::function<void(const _DateTime &)> m_seekHook;
    std::atomic<int> m_playResult{1};
    std::atomic<int> m_statusAfterPlay{1};
    std::atomic<int> m_pauseCount{0};
    std::atomic<int> m_resumeCount{0};

    CFrameList m_frames;
    CAlarmList m_alarms;
    CVideoFileList m_videoFiles;

    // Settings (m_settingsLock guards everything below but the queues)
    mutable std::mutex m_settingsLock;
    std::condition_variable m_settingsChanged;
    std::atomic<bool> m_holdSettings{false};
    int m_settingsHeld = 0;
    uint64_t m_settingsReleases = 0;   // ReleaseHold calls; each ends every settings hold
    uint64_t m_settingsStops = 0;      // Stop calls; each ends every settings hold with 0
    int m_setupPort = 0;
    std::map<Op, int> m_settingsResults;
    SettingsRecords m_records;
    std::vector<SettingsCall> m_settingsCalls;
    CDeviceInfoList m_channelInfos;
    CNetworkList m_networks;
};

}  // namespace wqtest
