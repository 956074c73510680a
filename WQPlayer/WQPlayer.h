#pragma once
// WQPlayer: one per live tile, record search or playback pane. It owns one
// device parser, one H.264 decoder and the decoded picture, draws into one
// video tile through WQVideoDisplay and reports to its WQPlayerDelegate.
//
// A live connection runs two threads of the player: the protocol thread
// (prepares and starts the parser, then hands queued alarms to the delegate
// every alarm interval) and the decode thread (takes frames from the parser,
// decodes, draws and paces). A recording takes each frame on the parser's
// receive thread as the frame is queued (CFrameTap), so it never waits for
// the picture. stop() returns only when both threads have ended, and no
// thread of the player can start again until the next start().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "IUSParser.h"
#include "RecordQueues.h"
#include "VideoDisplay.h"
#include "WQImageSave.h"
#include "WQOneShotRunner.h"
#include "WQPlayerDelegate.h"

class FfmpegH264Decoder;
class MP4Maker;
class MP4RecordWriter;

// Keys of the parameter dictionary (the device description a player is
// started with; the device store writes the same keys).
inline constexpr const char *kName = "kName";
inline constexpr const char *kAddress = "kAddress";
inline constexpr const char *kPort = "kPort";
inline constexpr const char *kUserName = "kUserName";
inline constexpr const char *kPassword = "kPassword";
inline constexpr const char *kMaxChannelNumber = "kMaxChannelNumber";
inline constexpr const char *kSettingPort = "kSettingPort";
inline constexpr const char *kStreamType = "kStreamType";
inline constexpr const char *kChannelNumber = "kChannelNumber";   // 0-based channel of one tile

// The parameter dictionary: a string-keyed map whose values are integers or
// texts. A key whose value is unset is simply absent. It holds a password:
// never log it. The application keeps and passes the same map (its
// DeviceParams); WQParams wraps it with the player's typed reads.
using WQParamValue = std::variant<int64_t, std::string>;
using WQParamMap = std::map<std::string, WQParamValue>;

class WQParams {
public:
    using Value = WQParamValue;

    WQParams() = default;
    WQParams(std::initializer_list<std::pair<const std::string, Value>> items) : m_items(items) {}
    // The application's dictionary as it is: no conversion.
    WQParams(const WQParamMap &items) : m_items(items) {}  // NOLINT: implicit on purpose

    void set(const std::string &key, const std::string &text) { m_items[key] = text; }
    void set(const std::string &key, const char *text) { m_items[key] = std::string(text ? text : ""); }
    void set(const std::string &key, long long number) { m_items[key] = static_cast<int64_t>(number); }
    void set(const std::string &key, int number) { m_items[key] = static_cast<int64_t>(number); }
    void remove(const std::string &key) { m_items.erase(key); }

    bool has(const std::string &key) const { return m_items.count(key) != 0; }
    bool isNumber(const std::string &key) const {
        auto it = m_items.find(key);
        return it != m_items.end() && std::holds_alternative<int64_t>(it->second);
    }
    bool isText(const std::string &key) const {
        auto it = m_items.find(key);
        return it != m_items.end() && std::holds_alternative<std::string>(it->second);
    }
    // The text value; a number as its decimal text; "" when absent.
    std::string text(const std::string &key) const {
        auto it = m_items.find(key);
        if (it == m_items.end()) return std::string();
        if (const int64_t *n = std::get_if<int64_t>(&it->second)) return std::to_string(*n);
        return std::get<std::string>(it->second);
    }
    // The number value; a text is read like a leading decimal integer
    // (spaces, sign, digits; 0 when none); fallback when absent.
    long long number(const std::string &key, long long fallback = 0) const {
        auto it = m_items.find(key);
        if (it == m_items.end()) return fallback;
        if (const int64_t *n = std::get_if<int64_t>(&it->second)) return *n;
        const std::string &t = std::get<std::string>(it->second);
        size_t i = 0;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n')) ++i;
        bool negative = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
        long long value = 0;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
            if (value > (INT64_MAX - 9) / 10) break;   // far beyond any int: stop growing
            value = value * 10 + (t[i] - '0');
        }
        return negative ? -value : value;
    }
    // number() clamped to the int range.
    int intValue(const std::string &key, int fallback = 0) const {
        long long v = number(key, fallback);
        if (v > INT32_MAX) return INT32_MAX;
        if (v < INT32_MIN) return INT32_MIN;
        return static_cast<int>(v);
    }

    const WQParamMap &items() const { return m_items; }
    bool empty() const { return m_items.empty(); }
    size_t size() const { return m_items.size(); }
    bool operator==(const WQParams &other) const { return m_items == other.m_items; }
    bool operator!=(const WQParams &other) const { return !(*this == other); }

private:
    std::map<std::string, Value> m_items;
};

// Waits and sleeps of the player. The defaults are the system's; tests
// shorten them. Set them before start().
struct WQPlayerTimings {
    std::chrono::milliseconds alarmInterval{500};   // protocol thread's alarm drain period
    std::chrono::milliseconds threadExitPoll{20};   // how often stop checks a thread has ended
    std::chrono::milliseconds emptyQueueWait{20};   // decode thread, no frame queued
    std::chrono::milliseconds pauseWait{100};       // decode thread while playback is paused
    // Pacing sleeps (smooth ladder, playback interval) go through this when
    // set; otherwise the decode thread really sleeps.
    std::function<void(std::chrono::microseconds)> paceSleep;
    // The clock pacing measures a step's time with; steady_clock when unset.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // A record search waits this long between preparing the device and
    // asking it for the list.
    std::chrono::milliseconds searchWait{1000};
    // Settings reads wait this long after making sure the parser is prepared.
    std::chrono::milliseconds settingsSettle{1000};
};

// One rung of the smooth live-pacing ladder: how long a live frame waits and
// the adaptive rate the next step uses.
struct WQSmoothStep {
    int delayMs;
    int frameRate;
};
// Pure: given the adaptive rate (raised to 4 first when below) and the number
// of frames waiting in the queue, the delay and the new adaptive rate.
WQSmoothStep WQSmoothLadder(int frameRate, int backlog);

// Pure: how long a playback frame of rate `frameRate` waits when `workTime`
// has passed since the previous frame was paced; zero when the frame has no
// rate or the step already took a whole interval (or a second or more).
std::chrono::microseconds WQPlaybackWait(uint32_t frameRate, std::chrono::nanoseconds workTime);

// Pure: the frame rate a stream shows after `frame`, `current` before it and
// `lastPts` the time stamp of the frame before (0: none): the device's own
// when the frame reports one, else one over the time since the previous
// frame when that is positive, else `current`.
int WQStreamRate(int current, uint32_t lastPts, const _FrameInfo &frame);

class WQPlayer {
public:
    // Creates the parser of the protocol type (none for an unknown type) and
    // the decoder.
    explicit WQPlayer(int type);
    // Same, with a parser made by the caller (a fake in tests); the player
    // owns and deletes it.
    WQPlayer(int type, IUSParser *parser);
    // Stops nothing by design of its callers (they send stop() first), but
    // if a thread of the player still runs it is stopped here rather than
    // left using a freed player.
    ~WQPlayer();

    WQPlayer(const WQPlayer &) = delete;
    WQPlayer &operator=(const WQPlayer &) = delete;

    // ------------------------------------------------------------ setup
    // The tile to draw into; the caller keeps it alive while the player lives.
    void setOpenDisplay(WQVideoDisplay *display);
    WQVideoDisplay *openDisplay() const { return m_openDisplay.load(); }
    // Callback target, not owned.
    void setDelegate(WQPlayerDelegate *delegate);
    WQPlayerDelegate *delegate() const { return m_delegate.load(); }
    // Live pacing by queue backlog on or off.
    void setSmooth(bool smooth);
    void setTimings(const WQPlayerTimings &timings);

    // ------------------------------------------------------------ live
    // Starts a live connection only when the polled status is 0 or 2.
    void start(const WQParams &dict, int stream);
    void start(const WQParams &dict);
    // Ends recording, download, decode thread and protocol thread; returns
    // when they have ended.
    void stop();
    void stopProtocolThread();

    // Polls the parser's status word; shows a changed status as the tile title.
    int status();
    void setStatus(int status) { m_status = status; }
    // The parameter dictionary of the current connection (a copy).
    WQParams information() const;
    // "<address>/CH<channel + 1>"
    std::string getChannelName() const;
    // The parser's Prepare with the dictionary's address, port, user,
    // password and channel, and the stream number.
    int prepare();
    // Hands every queued alarm to the delegate in one call.
    void getNextAlarm();
    void startGetAlarm() { getNextAlarm(); }
    void ptzControlWithCmd(int command, int data);
    void ptzControlEXWithCmd(int command, int data);

    // ------------------------------------------------------------ decoding
    // Starts the decode thread unless one runs. Refused from the moment stop()
    // begins until the next start(), so a connection that completes during a
    // stop cannot leave a decode thread behind; whatever starts playback
    // must reopen it the same way start() does.
    void createDecodeThread();
    void stopDecodeThread();
    // One step of the decode thread.
    void DecodeAndDisplay();
    bool createContextWithWidth(int width, int height);
    void destroyContext();

    // ------------------------------------------------------------ recording and snapshots
    // Keeps the folder, turns recording on and shows the REC marker; returns
    // at once, touching no disk. The recorder itself starts at the next key
    // frame, and its writer makes the folder (with missing parents): a folder
    // that cannot be made or written fails the recording there, REC goes off
    // and takeRecordFailure() names the folder, once.
    void startRecordToPath(const std::string &folder);
    void startRecordToPath();
    // Finishes the recording into the kept folder; returns that folder ("" when
    // none was ever given).
    std::string stopRecordToPath();
    // Finishes the recording (when one runs) into `folder` as
    // "%02d-%@.mp4" (channel + 1, the time the file began) and clears the
    // REC marker.
    void stopRecordToPath(const std::string &folder);
    void setMaxRecordTime(int seconds) { m_maxRecordTime = seconds; }
    int maxRecordTime() const { return m_maxRecordTime; }
    bool bLocalRecing() const { return m_bLocalRecing; }
    // Path of the last finished recording file ("" when none).
    std::string lastRecordFile() const;
    // The folder of a recording that could not be written (its folder could
    // not be made, a write failed, or it could not be finished), once; ""
    // when none failed since the last call. A recording that fails mid-way
    // ends there (what was written is finished when it can be) and its REC
    // marker goes. A recording stopped before is told with the folder it was
    // stopped into. One whose disk went away is told as DiskGone below
    // instead.
    std::string takeRecordFailure();
    // What else a recording has to tell, once each:
    //   DiskTooSlow  the disk cannot keep up: frames are given up up to the
    //                next key frame, until it does (`path`: the record folder);
    //   FileMoved    a file was finished where its folder was moved (`path`:
    //                that file);
    //   FileLost     the file was taken away under the recording (its folder
    //                removed): what it held is gone, the recording goes on in
    //                a new file and keeps its REC marker (`path`: the folder);
    //   DiskGone     the disk of the record folder went away (unmounted, or
    //                another mounted there): the recording ended, told by
    //                this alone, its file kept unfinished on that disk for
    //                the next start there to recover (`path`: the folder
    //                the file was kept in).
    // Other notices of a stopped recording carry the folder it was stopped
    // into, a running one's the folder it was started with.
    struct RecordNotice {
        enum Kind { DiskTooSlow, FileMoved, FileLost, DiskGone } kind;
        std::string path;
    };
    std::vector<RecordNotice> takeRecordNotices();
    // Writes the last decoded picture as "Image-yyyyMMdd-HHmmss.jpeg" into
    // `folder` (created with missing parents); the full path, or "" when there
    // is no picture or the file could not be written.
    std::string savePhotosToPath(const std::string &folder);
    // The last decoded picture as 32-bit RGB; null when there is none.
    std::unique_ptr<WQImage> currentImage();

    // ------------------------------------------------------------ remote search, playback and download
    // Each of these returns at once; the work runs on a thread of the
    // player's one-shot runner, which stop() (playback start, download) or
    // the destructor (all of them) waits for.
    //
    // Asks the device (the dictionary's kChannelNumber) for its recordings
    // between start and end of the file type; the delegate gets
    // playerFeedbackStatusVideoFiles once. Refused while a search runs.
    void searchVideoFile(const WQParams &dict, const _DateTime &start, const _DateTime &end, int fileType);
    // Plays a recording on the device of the dictionary; ignored while the
    // status reads 4 (connecting).
    void play(const WQParams &dict, const _VideoFileInfo &file);
    // Plays a recording (playback mode from here on). Refused while a
    // download runs or a playback is still starting.
    void play(const _VideoFileInfo &file);
    // Pause when the last polled status is 1; resume when paused and the last
    // polled status is 6.
    void pause();
    void resume();
    // Moves the playback to a time of day inside the recording; no time
    // stamps reach the delegate meanwhile.
    void seek(const _DateTime &time);
    // Streams a recording into an MP4 file at `path` (kept byte for byte;
    // refused when empty or longer than 1,023 bytes). Refused while a
    // download runs, or while this player shows video: the two would share
    // one frame queue. The file is opened at the first key frame and
    // completed when the download is stopped or the device ends the stream.
    void onStartDownloadRemoteFile(const WQParams &dict, const _VideoFileInfo &file, const std::string &path);
    // Ends a running download, completing its file; returns its path, or ""
    // when no download runs.
    std::string onStopDownloadRemoteFile();
    bool isDownloading() const { return m_bDownloading; }
    _VideoFileInfo currentVideoFile() const;
    void setCurrentVideoFile(const _VideoFileInfo &file);
    bool isPlaybackMode() const { return m_bRecord; }
    bool isPaused() const { return m_pause; }
    bool isSearching() const;
    bool isStartingPlayback() const;
    // Text a playback pane shows when its playback could not be started.
    static std::string playbackFailureText();

    // ------------------------------------------------------------ device settings
    // Each get or set returns at once: 1 when its thread started on the
    // one-shot runner (0 when no thread could be started, and then nothing
    // is reported). The thread calls
    // the parser with its own copy of the arguments and of the parameter
    // dictionary, applies the dictionary's kSettingPort first (8000 when it is
    // absent, 0 or not a port) and reports exactly once. Reports stop when the
    // player is being destroyed; the destructor waits for these threads, stop()
    // does not.
    //
    // Through playerFeedbackSettingsTypeError: the record(s) read or null, the
    // settings type, and null or the error.
    int getSystemInfo();
    int getRecordSet();
    int setRecordSet(const _RecordSet_ &set);
    int getUserInfo();
    int setUserInfo(const _UserManage_ &users);
    int addUserInfo(const _AddUser_ &user);
    int delUserInfo(const _DelUser_ &user);
    int getUserPrePri();
    int setUserPrePri(const _USERPREWPRI_ &rights);
    // Reports the alarm-out, alarm-in and motion records, in that order.
    int getDeviceAlarm();
    // A number, then the alarm-out, alarm-in and motion records; anything else
    // is refused as a failed save with nothing sent.
    int setDeviceAlarm(const std::vector<WQSettingValue> &values);
    int getDeviceHDDInfo();

    // Through playerFeedbackStatusSettings: -111 when the parser accepted the
    // write, -222 when not. At most 16 records for the Ex form; more are refused.
    int setDeviceChannelInfo(const _ChannelInfoSetting &info);
    int setDeviceChannelInfoEx(const std::vector<_ChannelInfoSetting> &infos);
    int setNetworkInfo(const _NetworkSetting &setting, int type);
    // Reads take a dictionary naming the device. The parser is prepared for it
    // unless it already is; while a stream runs on this player the dictionary
    // must name that stream's device (preparing would stop the stream), else
    // the read fails.
    //
    // Through playerFeedbackStatusNetworkSettingsType: the number of records
    // read (-1 when the device could not be prepared) and the records.
    int getNetworkInfo(const WQParams &dict, int type);
    // Through playerFeedbackStatusSettings: -1 when the device could not be
    // prepared; else -1111 with the video system and device type, then the
    // number of channel records with the records; or the parser's count alone
    // when it read none.
    int getDeviceChanelInfo(const WQParams &dict);
    // Synchronous: -1 when the device could not be prepared (or there is no
    // parser), else the parser's channel count.
    int getChannelNumber(const WQParams &dict);
    // Synchronous: -1 when the device could not be prepared, 1 when the login
    // gave a user level, 0 when it did not.
    int login(const WQParams &dict);
    // The network type last given to setNetworkInfo.
    int networkType() const { return m_networkType; }

    // ------------------------------------------------------------ state
    int parserType() const { return m_parserType; }
    IUSParser *parser() const { return m_parser; }
    int streamType() const { return m_streamType; }
    bool protocolExit() const { return m_protocolExit; }
    bool exitDecodeThread() const { return m_exitDecodeThread; }
    bool playerConnecting() const { return m_bPlayerConnecting; }
    int videoFPS() const { return m_videoFPS; }
    int videoWidth() const;
    int videoHeight() const;
    // Bytes the picture buffer holds (0 when none).
    size_t pictureCapacity() const;

private:
    friend class WQPlayerTestAccess;   // tests reach playback mode and pacing state
    void init(int type, IUSParser *parser, bool injected);
    void startLocked(const WQParams &dict);
    void creatProtocolThread();
    void decodeMethod();
    void paceFrame(const _FrameInfo &frame, std::chrono::steady_clock::time_point t0);
    // The parser's receive thread, through m_recordTap: every video frame as
    // it is queued, before decoding and before the queue's reset can drop it.
    void recordFrame(const _FrameInfo &frame);
    void noteStreamLocked(const _FrameInfo &frame);
    // Forgets what the last stream told (before a new one starts).
    void resetStreamNotes();
    void releaseRecorder();   // caller holds m_recorderLock
    // Ends a recording whose recorder failed; caller holds m_recorderLock.
    // `told`: the user hears of it by a notice of its own.
    void failRecordingLocked(bool told = false);
    void setRecordFailureLocked(const std::string &folder);
    // Takes what a writer told since it was last asked; `folder` is the one
    // it records (running) or was stopped (not running) into. True when the
    // running recording failed now: the caller logs it once the lock is free.
    bool absorbRecordNoticesLocked(MP4RecordWriter &writer, bool running, const std::string &folder);
    std::string absorbWritersLocked();
    void stopWriterLocked(const std::string &folder, const std::string &channel);
    void waitOrWake(std::chrono::microseconds duration, const std::atomic<bool> &wake);
    std::shared_ptr<WQPicture> freePictureSlot();
    void paceSleep(std::chrono::microseconds duration);
    std::chrono::steady_clock::time_point paceNow() const;
    void joinProtocolThread();
    static std::string asciiText(const WQParams &dict, const std::string &key);
    int prepareWith(const WQParams &dict);

    // Device settings (WQPlayerSettings.cpp)
    int startSettingsThread(WQOneShotRunner::Body body);
    bool settingsSettle(const WQOneShotRunner::Task &task);
    bool streamRunning() const;
    int prepareForSettings(const WQParams &dict);
    void applySetupPort(const WQParams &dict);
    // Report unless the settings thread was cancelled (the player is going).
    void reportSettingsTypeError(const WQOneShotRunner::Task &task, const std::vector<WQSettingValue> *settings,
                                 int type, const WQError *error);
    void reportStatusSettings(const WQOneShotRunner::Task &task, int status,
                              const std::vector<WQSettingValue> *settings);
    template <typename T>
    int startGet(int (IUSParser::*get)(T *), int type, const char *failText, int failCode, int failType);
    template <typename T>
    int startSet(int (IUSParser::*set)(T), const T &record, int type, const char *failText, int failCode,
                 int failType);
    bool ptzChannel(int *channel) const;
    // Remote search, playback and download (WQPlayerRemote.cpp).
    void createVideoThread(const WQOneShotRunner::Task &task);
    void _startVideoFile(const WQOneShotRunner::Task &task);
    void _startDownloadVideoFile(_VideoFileInfo file, const WQOneShotRunner::Task &task);
    std::string stopDownloadLocked();      // caller holds m_lifeLock
    void cancelPlaybackStart();
    void joinPlaybackStartThread();        // after the parser was stopped
    void releaseOneShots();                // destructor
    void showPlaybackFailure();
    static bool playbackShowsStatus(int status);
    // Whether a playback's last picture lies at (or past) its recording's
    // end, so that the silence after it is the end and not a failure.
    bool playbackReachedEnd() const;

    // Lock order. A lock on the left may be held while one on its right is
    // taken, never the other way round:
    //   m_lifeLock -> m_oneShotLock -> m_threadLock -> m_wakeLock
    //   m_lifeLock -> m_recorderLock -> m_pictureLock
    //   a frame queue's tap lock -> m_recorderLock (the parser's receive
    //   thread records; nothing holding m_recorderLock calls into a queue)
    //   m_lifeLock, m_oneShotLock -> m_infoLock, m_videoFileLock, m_downloadLock
    //   m_settingsPrepareLock -> m_oneShotLock, m_infoLock, m_preparedLock
    //   m_statusLock -> the tile's own lock (through the display calls)
    // m_infoLock, m_wakeLock, m_pictureLock, m_videoFileLock, m_downloadLock
    // and m_preparedLock are leaves; the runner's locks come after all of
    // them. Only m_lifeLock (stop) and m_threadLock (the decode thread's
    // end) are held while waiting for a player thread to end, and no player
    // thread takes either of them. One-shot work is joined with no lock of
    // the player held but m_lifeLock.

    // Connection
    IUSParser *m_parser = nullptr;
    bool m_parserInjected = false;
    int m_parserType = -1;
    mutable std::mutex m_infoLock;   // guards m_information, m_hasInformation
    WQParams m_information;
    bool m_hasInformation = false;
    std::atomic<int> m_streamType{0};
    std::atomic<WQPlayerDelegate *> m_delegate{nullptr};
    std::atomic<WQVideoDisplay *> m_openDisplay{nullptr};
    WQPlayerTimings m_timings;

    std::mutex m_lifeLock;   // one start() or stop() at a time

    // Threads and flags. m_threadLock guards the thread objects, the decoder,
    // the picture buffer's lifetime and m_acceptDecodeThread.
    std::mutex m_threadLock;
    std::thread m_protocolThread;
    std::thread m_decodeThread;
    bool m_acceptDecodeThread = true;   // closed by stop(), reopened by start()
    std::atomic<bool> m_protocolExit{true};
    std::atomic<bool> m_protocolCancel{false};
    std::atomic<bool> m_protocolRunning{false};
    std::atomic<bool> m_exitDecodeThread{true};
    std::atomic<bool> m_decodeCancel{false};
    std::atomic<bool> m_decodeRunning{false};
    std::atomic<bool> m_bPlayerConnecting{false};
    std::atomic<bool> m_pause{false};
    std::atomic<bool> m_bSeeking{false};
    std::atomic<bool> m_bDownloading{false};
    std::mutex m_wakeLock;                 // wakes the protocol thread's alarm wait
    std::condition_variable m_wake;

    // Status
    std::mutex m_statusLock;
    std::atomic<int> m_status{0};

    // Mode
    std::atomic<bool> m_bRecord{false};   // playback mode

    // Decoding (decode thread; the picture under m_pictureLock)
    FfmpegH264Decoder *m_decoder = nullptr;
    mutable std::mutex m_pictureLock;
    std::shared_ptr<WQPicture> m_pDib;   // the newest picture; shared with the tile
    // Decode thread: the buffers pictures are decoded into, reused once
    // neither the player nor the tile holds them any more.
    std::vector<std::shared_ptr<WQPicture>> m_pictureSlots;
    int m_videoWidth = 0;
    int m_videoHeight = 0;
    bool m_isIFrame = false;
    int S_LAST_OUTDATA_SIZE = 0;
    int m_lastWidth = 0;      // size of the texture the tile was last told
    int m_lastHeight = 0;
    std::atomic<int> m_videoFPS{0};
    uint32_t m_last_pts = 0;
    // The time stamp of the last picture a playback showed (0: none yet);
    // read by status() to tell a recording's end from a silent device.
    std::atomic<uint32_t> m_playbackShownPts{0};
    std::chrono::steady_clock::time_point m_lastDecodeTime{};   // epoch until the first playback step
    int FrameRate = 0;
    std::atomic<bool> m_bSmooth{false};
    FrameCopy m_frame;        // reused for every frame: copying allocates only when a frame outgrows it
    std::atomic<bool> m_needsRestop{false};   // the parser connected after stop had stopped it

    // Recording (m_recorderLock guards the recorder and the paths)
    std::atomic<bool> m_bLocalRecing{false};
    mutable std::mutex m_recorderLock;
    // The running recording's writer, and the one stopped last (its finish
    // may still run): released by releaseRecorder().
    std::unique_ptr<MP4RecordWriter> m_recordWriter;
    std::unique_ptr<MP4RecordWriter> m_stoppedWriter;
    // The folder each of them was started with / stopped into: what they
    // tell is told with it, not with a later recording's.
    std::string m_recordWriterFolder;
    std::string m_stoppedWriterFolder;
    std::vector<RecordNotice> m_recordNotices;
    // What the stream told so far, as its frames arrive (under
    // m_recorderLock): the last SPS and PPS, for a recording that begins at a
    // key frame without them, and its rate, for one that begins before a
    // picture is decoded.
    std::vector<uint8_t> m_streamSps;
    std::vector<uint8_t> m_streamPps;
    int m_streamFps = 0;
    uint32_t m_streamLastPts = 0;
    // Hands each frame the parser queues to recordFrame.
    struct RecordTap : CFrameTap {
        explicit RecordTap(WQPlayer *owner) : player(owner) {}
        void FrameQueued(const _FrameInfo &frame) override { player->recordFrame(frame); }
        WQPlayer *player;
    };
    RecordTap m_recordTap{this};
    std::string m_localRecPath;
    std::string m_lastRecordFile;
    std::string m_recordFailure;
    std::atomic<bool> m_hasRecordFailure{false};
    std::atomic<int> m_maxRecordTime{120};

    // Remote playback
    mutable std::mutex m_videoFileLock;
    _VideoFileInfo m_currentVideoFile{};

    // One-shot work: record search, playback start, download and the
    // settings operations run on m_oneShots. m_oneShotLock guards the
    // handles below and the search request; at most one search, one
    // playback start and one download run at a time.
    mutable std::mutex m_oneShotLock;
    WQOneShotRunner::Job m_searchJob;
    WQOneShotRunner::Job m_playStartJob;
    WQOneShotRunner::Job m_downloadJob;
    _DateTime m_startTime{};
    _DateTime m_endTime{};
    int m_fileType = 0;
    std::mutex m_downloadLock;   // guards the download recorder and path
    MP4Maker *m_downloadMP4Maker = nullptr;
    std::string m_downloadPath;

    // Device settings. m_preparedLock guards the device the parser was last
    // prepared for.
    std::mutex m_settingsPrepareLock;   // one settings prepare decision at a time
    std::mutex m_preparedLock;
    bool m_prepared = false;
    std::string m_preparedAddress, m_preparedUser, m_preparedPassword;
    int m_preparedPort = 0;
    std::atomic<int> m_networkType{0};

    // Declared last: closed by the destructor before anything it uses goes.
    WQOneShotRunner m_oneShots;
};
