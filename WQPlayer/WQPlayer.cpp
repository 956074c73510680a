// The player object: life, live start and stop, the protocol thread, status
// titles, alarms and PTZ. Decoding is in WQPlayerDecode.cpp, recording and
// snapshots in WQPlayerRecord.cpp.
#include "WQPlayer.h"

#include "FfmpegH264Decoder.h"
#include "MP4RecordWriter.h"
#include "StatusCodes.h"
#include "ThreadStart.h"
#include "WQLog.h"

WQPlayer::WQPlayer(int type) { init(type, CreateParserForType(type), false); }

WQPlayer::WQPlayer(int type, IUSParser *parser) { init(type, parser, true); }

void WQPlayer::init(int type, IUSParser *parser, bool injected) {
    m_parser = parser;
    m_parserInjected = injected;
    m_parserType = type;
    // Recording takes each frame as it is queued, not after decoding.
    if (m_parser)
        if (CFrameList *frames = m_parser->GetVideoFrameList()) frames->SetTap(&m_recordTap);
    m_decoder = FfmpegH264Decoder::create();
    if (!m_decoder) WQLog("decoder could not be created");
}

WQPlayer::~WQPlayer() {
    // Search, playback-start, download and settings threads use this object,
    // its parser and its delegate: none outlives it, and settings report
    // nothing from here on.
    releaseOneShots();
    // Callers stop a started player before releasing it. Should one still
    // run, stop it here: its threads use this object.
    bool running = m_protocolRunning || m_decodeRunning || !m_exitDecodeThread || !m_protocolExit;
    if (running) {
        WQLog("player released while running; stopping it");
        {
            std::lock_guard<std::mutex> lock(m_threadLock);
            m_acceptDecodeThread = false;
        }
        stopDecodeThread();
        stopProtocolThread();
    }
    joinProtocolThread();
    // No frame reaches the recorder from here on (an injected parser may
    // still be receiving): once this returns no call of the tap runs.
    if (m_parser)
        if (CFrameList *frames = m_parser->GetVideoFrameList()) frames->SetTap(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_recorderLock);
        // An unfinished recording: the recorder completes it into its folder.
        releaseRecorder();
    }
    WQLog("BEFORE DESTROY PARSER");
    if (m_parserInjected)
        delete m_parser;
    else
        DestroyParserForType(m_parser, m_parserType);
    m_parser = nullptr;
    WQLog("END DESTROY PARSER");
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (m_decodeThread.joinable()) m_decodeThread.join();
        delete m_decoder;
        m_decoder = nullptr;
    }
    destroyContext();
}

void WQPlayer::setOpenDisplay(WQVideoDisplay *display) { m_openDisplay = display; }

void WQPlayer::setDelegate(WQPlayerDelegate *delegate) { m_delegate = delegate; }

void WQPlayer::setSmooth(bool smooth) { m_bSmooth = smooth; }

void WQPlayer::setTimings(const WQPlayerTimings &timings) { m_timings = timings; }

// ---------------------------------------------------------------- live start and stop

// start and stop may be called from short-lived threads of the application
// as well as the GUI thread: m_lifeLock makes each of them whole.
void WQPlayer::start(const WQParams &dict, int stream) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    const int current = status();
    if (current != Statue_READY && current != Statue_STOPPED) return;
    m_streamType = stream;
    startLocked(dict);
}

void WQPlayer::start(const WQParams &dict) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    startLocked(dict);
}

void WQPlayer::startLocked(const WQParams &dict) {
    if (m_bDownloading) {
        // The download takes every frame of the parser's queue.
        WQLog("a download runs on this player; live start refused");
        return;
    }
    if (m_bPlayerConnecting || !m_exitDecodeThread || !m_protocolExit) {
        WQLog("connect %d,thread %d,protocol %d", m_bPlayerConnecting.load() ? 1 : 0,
              m_exitDecodeThread.load() ? 1 : 0, m_protocolExit.load() ? 1 : 0);
        return;
    }
    m_bPlayerConnecting = true;
    {
        std::lock_guard<std::mutex> lock(m_infoLock);
        m_information = dict;
        m_hasInformation = true;
    }
    if (WQVideoDisplay *display = m_openDisplay.load()) {
        display->setDeviceName(getChannelName());
        display->setTitle(WQPlayerDescription::localizedDescriptionWithCode(m_status));
    }
    // A protocol thread that ended by itself (failed start) is collected first.
    joinProtocolThread();
    std::lock_guard<std::mutex> lock(m_threadLock);
    m_acceptDecodeThread = true;
    m_protocolCancel = false;
    m_needsRestop = false;
    m_protocolRunning = true;
    m_protocolExit = false;
    if (!TryStartThread(m_protocolThread, [this] { creatProtocolThread(); })) {
        // No thread left: this start fails like a connect that failed, and
        // the tile's watchdog tries again later.
        WQLog("protocol thread not started");
        m_protocolRunning = false;
        m_protocolExit = true;
        m_bPlayerConnecting = false;
        if (m_parser) m_parser->SetStatus(Statue_CONNECT_FAIL);
    }
}

void WQPlayer::stop() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (status() == Statue_READY && m_protocolExit && m_exitDecodeThread && !m_bDownloading && !isStartingPlayback())
        return;
    // From here on nothing may start a decode thread: a protocol thread that
    // finishes StartStream while we stop must not leave one running.
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_acceptDecodeThread = false;
    }
    cancelPlaybackStart();
    stopRecordToPath();
    stopDownloadLocked();
    stopDecodeThread();
    // The parser's Stop (here) also ends a playback start still preparing,
    // so the wait for it that follows is short.
    stopProtocolThread();
    joinPlaybackStartThread();
}

// Collects a protocol thread that has ended or is ending by itself (its
// exit flag is set; it has nothing left to do but return).
void WQPlayer::joinProtocolThread() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        if (!m_protocolThread.joinable()) return;
        finished = std::move(m_protocolThread);
    }
    finished.join();
}

void WQPlayer::stopProtocolThread() {
    m_protocolCancel = true;
    {
        std::lock_guard<std::mutex> lock(m_wakeLock);
        m_wake.notify_all();
    }
    if (m_parser) m_parser->Stop();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        thread = std::move(m_protocolThread);
    }
    if (thread.joinable()) {
        while (m_protocolRunning) {
            WQLog("sleep for protocol thread exit");
            std::this_thread::sleep_for(m_timings.threadExitPoll);
        }
        thread.join();
    }
    // The device answered after it had been stopped: close that connection too.
    if (m_needsRestop.exchange(false) && m_parser) m_parser->Stop();
    m_pause = false;
    m_protocolExit = true;
}

void WQPlayer::creatProtocolThread() {
    auto finish = [this] {
        m_protocolExit = true;
        m_protocolRunning = false;
    };
    if (prepare() <= 0) {
        finish();
        return;
    }
    if (m_protocolCancel) {
        m_needsRestop = true;
        finish();
        return;
    }
    // A new stream: its frames are noted from its first one.
    resetStreamNotes();
    if (m_parser->StartStream() < 1) {
        finish();
        return;
    }
    if (m_protocolCancel) {
        m_needsRestop = true;
        finish();
        return;
    }
    status();
    createDecodeThread();
    while (!m_protocolExit && !m_protocolCancel) {
        getNextAlarm();
        waitOrWake(m_timings.alarmInterval, m_protocolCancel);
    }
    m_protocolRunning = false;
}

void WQPlayer::waitOrWake(std::chrono::microseconds duration, const std::atomic<bool> &wake) {
    std::unique_lock<std::mutex> lock(m_wakeLock);
    m_wake.wait_for(lock, duration, [&wake] { return wake.load(); });
}

// ---------------------------------------------------------------- status and dictionary

int WQPlayer::status() {
    if (!m_parser) return Statue_READY;
    std::lock_guard<std::mutex> lock(m_statusLock);
    const int current = m_parser->GetStatus();
    if (current != m_status) {
        m_status = current;
        // Playback panes show "Stopped", "Pause" and failures, not the
        // steps of a working connection.
        std::string title;
        if (m_bRecord && current == Statue_NODATA_ERROR && playbackReachedEnd())
            title = WQPlayerDescription::localizedDescriptionWithCode(Statue_RECORD_OVER);
        else if (!m_bRecord || playbackShowsStatus(current))
            title = WQPlayerDescription::localizedDescriptionWithCode(current);
        if (WQVideoDisplay *display = m_openDisplay.load()) display->setTitle(title);
    }
    if (current != Statue_CONNECTING) m_bPlayerConnecting = false;
    return current;
}

WQParams WQPlayer::information() const {
    std::lock_guard<std::mutex> lock(m_infoLock);
    return m_information;
}

std::string WQPlayer::getChannelName() const {
    std::lock_guard<std::mutex> lock(m_infoLock);
    return m_information.text(kAddress) + "/CH" + std::to_string(m_information.number(kChannelNumber) + 1);
}

// Parsers take ASCII texts; a text with any other character is passed as
// an empty text (never as no text at all).
std::string WQPlayer::asciiText(const WQParams &dict, const std::string &key) {
    std::string value = dict.text(key);
    for (unsigned char c : value)
        if (c >= 0x80) return std::string();
    return value;
}

int WQPlayer::prepare() { return prepareWith(information()); }

int WQPlayer::prepareWith(const WQParams &dict) {
    if (!m_parser) {
        WQLog("prepare without a parser (_parser)");
        return 0;
    }
    const std::string address = asciiText(dict, kAddress);
    const std::string user = asciiText(dict, kUserName);
    const std::string password = asciiText(dict, kPassword);
    const int port = dict.intValue(kPort);
    const int channel = dict.intValue(kChannelNumber);
    {
        // Whatever happens now, the parser is no longer prepared for the
        // device it was before.
        std::lock_guard<std::mutex> lock(m_preparedLock);
        m_prepared = false;
    }
    const int result =
        m_parser->Prepare(address.c_str(), port, user.c_str(), password.c_str(), channel, m_streamType);
    if (result > 0) {
        std::lock_guard<std::mutex> lock(m_preparedLock);
        m_prepared = true;
        m_preparedAddress = address;
        m_preparedPort = port;
        m_preparedUser = user;
        m_preparedPassword = password;
    }
    return result;
}

// ---------------------------------------------------------------- alarms and PTZ

void WQPlayer::getNextAlarm() {
    if (!m_parser) return;
    std::vector<_AlarmInfo> alarms;
    _AlarmInfo alarm;
    while (const _AlarmInfo *next = m_parser->GetNextAlarm(alarm)) alarms.push_back(*next);
    if (alarms.empty()) return;
    if (WQPlayerDelegate *delegate = m_delegate.load()) delegate->playerFeedbackAlert(this, alarms);
}

// The channel PTZ commands go to; false before a dictionary was given.
bool WQPlayer::ptzChannel(int *channel) const {
    if (!m_parser) return false;
    std::lock_guard<std::mutex> lock(m_infoLock);
    if (!m_hasInformation) return false;
    *channel = m_information.intValue(kChannelNumber);
    return true;
}

void WQPlayer::ptzControlWithCmd(int command, int data) {
    int channel;
    if (ptzChannel(&channel)) m_parser->DoPtzControl(command, data, channel);
}

void WQPlayer::ptzControlEXWithCmd(int command, int data) {
    int channel;
    if (ptzChannel(&channel)) m_parser->DoPtzControlEx(command, data, channel);
}

// ---------------------------------------------------------------- remote playback

_VideoFileInfo WQPlayer::currentVideoFile() const {
    std::lock_guard<std::mutex> lock(m_videoFileLock);
    return m_currentVideoFile;
}

bool WQPlayer::playbackReachedEnd() const {
    const uint32_t pts = m_playbackShownPts.load();
    if (pts == 0) return false;
    // Playback time stamps are times of day in milliseconds; a recording may
    // run past midnight. A device ends a little early or late: a few seconds
    // either side of the end count as the end.
    constexpr int kDay = 86400, kSlack = 5;
    const _DateTime end = currentVideoFile().EndTime;
    const int last = int(pts / 1000 % kDay);
    const int remaining = ((end.hour * 3600 + end.minute * 60 + end.second - last) % kDay + kDay) % kDay;
    return remaining <= kSlack || remaining >= kDay - kSlack;
}

void WQPlayer::setCurrentVideoFile(const _VideoFileInfo &file) {
    m_playbackShownPts = 0;
    std::lock_guard<std::mutex> lock(m_videoFileLock);
    m_currentVideoFile = file;
    // The name buffer belongs to whoever filled the record.
    m_currentVideoFile.pFileName = nullptr;
}
