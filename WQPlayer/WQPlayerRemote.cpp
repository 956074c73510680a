// Recordings kept on a device: record search, playback with pause, resume
// and seek, and the download of a recording into an MP4 file.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "MP4Maker.h"
#include "StatusCodes.h"
#include "WQLog.h"
#include "WQPlayer.h"

namespace {

constexpr size_t kMaxDownloadPath = 1023;
constexpr uint32_t kDayMs = 86400000u;

// The frame rate of a stream whose frames carry none, from their time
// stamps: the frames counted between two changes of the stamp over the time
// between them. Devices that stamp only key frames (all frames of a second
// share one stamp) are measured over whole seconds; the first span is not
// counted, as the stream may have begun in its middle. A stamp that wraps at
// midnight counts across the day's end.
class StampRate {
public:
    void add(uint32_t stamp) {
        if (!m_have) {
            m_have = true;
            m_last = stamp;
            m_frames = 1;
            return;
        }
        if (stamp != m_last) {
            uint32_t delta = stamp > m_last ? stamp - m_last : stamp + kDayMs - m_last;
            if (m_spanComplete && delta > 0 && delta < kDayMs) {
                const uint64_t rate = (uint64_t(m_frames) * 1000 + delta / 2) / delta;
                if (rate >= 1 && rate <= 240) m_rate = int(rate);
            }
            m_spanComplete = true;
            m_last = stamp;
            m_frames = 0;
        }
        ++m_frames;
    }
    int rate() const { return m_rate; }

private:
    bool m_have = false;
    bool m_spanComplete = false;
    uint32_t m_last = 0;
    uint32_t m_frames = 0;
    int m_rate = 0;
};

// The playback start thread gives way to the decode and receive threads.
void LowerThreadPriority() {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) setpriority(PRIO_PROCESS, tid, nice + 2);
}

}  // namespace

bool WQPlayer::playbackShowsStatus(int status) {
    return status == Statue_STOPPED || status == Statue_PAUSE || status == Statue_CONNECT_FAIL || status < 0;
}

std::string WQPlayer::playbackFailureText() { return DesString("Playback failed"); }

// ---------------------------------------------------------------- search

void WQPlayer::searchVideoFile(const WQParams &dict, const _DateTime &start, const _DateTime &end, int fileType) {
    std::lock_guard<std::mutex> lock(m_oneShotLock);
    if (WQOneShotRunner::running(m_searchJob)) {
        WQLog("a record search runs already; refused");
        return;
    }
    {
        std::lock_guard<std::mutex> info(m_infoLock);
        m_information = dict;
        m_hasInformation = true;
    }
    m_startTime = start;
    m_endTime = end;
    m_fileType = fileType;
    m_searchJob = m_oneShots.start([this](const WQOneShotRunner::Task &task) { createVideoThread(task); });
}

void WQPlayer::createVideoThread(const WQOneShotRunner::Task &task) {
    int result = -1;
    std::vector<VideoFileCopy> copies;
    // Only a device that is ready (above 0) is asked. A failed preparation
    // reports why as a status code, never as 0 ("nothing found"): the
    // parser's failure status when it has one (a refused password, user or
    // login), a network error when the device could not be reached, and a
    // failed login otherwise.
    const int prepared = m_parser ? prepare() : 0;
    if (prepared <= 0) {
        const int why = m_parser ? m_parser->GetStatus() : Statue_CONNECT_FAIL;
        result = why < 0 ? why : (prepared == 0 || why == Statue_CONNECT_FAIL ? Statue_NET_ERROR : Statue_LOGIN_FAIL);
    }
    if (prepared > 0) {
        if (task.wait(m_timings.searchWait)) {
            _DateTime start, end;
            int fileType;
            {
                std::lock_guard<std::mutex> lock(m_oneShotLock);
                start = m_startTime;
                end = m_endTime;
                fileType = m_fileType;
            }
            const int channel = information().intValue(kChannelNumber);
            result = m_parser->SearchVideoFile(start, end, channel, fileType);
        }
    }
    std::vector<_VideoFileInfo> records;
    if (result >= 1) {
        WQLog("Search file return %d", result);
        // The parser queued every record before it reported the count: the
        // first empty take is the end of the list.
        for (int i = 0; i < result; ++i) {
            VideoFileCopy copy;
            if (!m_parser->GetNextVideoFile(copy)) break;
            copies.push_back(std::move(copy));
        }
        // Names point into the copies, which stay put for the callback.
        for (const VideoFileCopy &copy : copies) {
            _VideoFileInfo record = copy.info;
            record.pFileName = copy.info.pFileName ? const_cast<char *>(copy.name.c_str()) : nullptr;
            records.push_back(record);
        }
    }
    if (WQPlayerDelegate *delegate = m_delegate.load())
        delegate->playerFeedbackStatusVideoFiles(this, result, result >= 1 ? &records : nullptr);
}

// ---------------------------------------------------------------- playback

void WQPlayer::play(const WQParams &dict, const _VideoFileInfo &file) {
    if (status() == Statue_CONNECTING) return;
    {
        std::lock_guard<std::mutex> lock(m_infoLock);
        m_information = dict;
        m_hasInformation = true;
    }
    play(file);
}

void WQPlayer::play(const _VideoFileInfo &file) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (!m_parser) return;
    if (m_bDownloading) {
        // The download takes every frame of the parser's queue.
        WQLog("a download runs on this player; playback refused");
        return;
    }
    std::lock_guard<std::mutex> lock(m_oneShotLock);
    if (WQOneShotRunner::running(m_playStartJob)) {
        WQLog("a playback is still starting; refused");
        return;
    }
    m_bRecord = true;
    setCurrentVideoFile(file);
    m_protocolExit = false;
    m_pause = false;
    {
        std::lock_guard<std::mutex> threads(m_threadLock);
        m_acceptDecodeThread = true;
    }
    m_playStartJob = m_oneShots.start([this](const WQOneShotRunner::Task &task) { _startVideoFile(task); });
    if (!m_playStartJob) m_protocolExit = true;
}

void WQPlayer::_startVideoFile(const WQOneShotRunner::Task &task) {
    LowerThreadPriority();
    bool failed = false;
    if (prepare() > 0 && !task.cancelled()) {
        resetStreamNotes();
        if (m_parser->PlayVideoFile(currentVideoFile()) < 1) {
            m_protocolExit = true;
            failed = !task.cancelled();
        } else if (task.cancelled()) {
            // stop() stopped the parser while the request was on its way:
            // the device that answered is let go too, before stop() returns
            // (it waits for this thread).
            m_parser->Stop();
        } else {
            createDecodeThread();
        }
    } else {
        m_protocolExit = true;
        failed = !task.cancelled();
    }
    if (failed) showPlaybackFailure();
}

// A failed start shows why: the status text when the status has one a pane
// shows, otherwise the failure text.
void WQPlayer::showPlaybackFailure() {
    WQLog("playback could not be started");
    const int current = status();
    if (playbackShowsStatus(current)) return;
    std::lock_guard<std::mutex> lock(m_statusLock);
    if (WQVideoDisplay *display = m_openDisplay.load()) display->setTitle(playbackFailureText());
}

void WQPlayer::joinPlaybackStartThread() {
    WQOneShotRunner::Job job;
    {
        std::lock_guard<std::mutex> lock(m_oneShotLock);
        job = std::move(m_playStartJob);
    }
    WQOneShotRunner::join(job);
    m_protocolExit = true;
}

void WQPlayer::cancelPlaybackStart() {
    std::lock_guard<std::mutex> lock(m_oneShotLock);
    WQOneShotRunner::cancel(m_playStartJob);
}

bool WQPlayer::isSearching() const {
    std::lock_guard<std::mutex> lock(m_oneShotLock);
    return WQOneShotRunner::running(m_searchJob);
}

bool WQPlayer::isStartingPlayback() const {
    std::lock_guard<std::mutex> lock(m_oneShotLock);
    return WQOneShotRunner::running(m_playStartJob);
}

void WQPlayer::pause() {
    WQLog("OUT WQPLAYER PAUSE");
    if (!m_parser || m_status != Statue_PLAYING || m_pause) return;
    WQLog("WQPLAYER PAUSE");
    m_parser->Pause();
    m_pause = true;
}

void WQPlayer::resume() {
    if (!m_parser || !m_pause || m_status != Statue_PAUSE) return;
    m_pause = false;
    m_parser->Resume();
}

void WQPlayer::seek(const _DateTime &time) {
    if (!m_parser) return;
    m_bSeeking = true;
    m_parser->Seek(time);
    m_bSeeking = false;
}

// ---------------------------------------------------------------- download

void WQPlayer::onStartDownloadRemoteFile(const WQParams &dict, const _VideoFileInfo &file, const std::string &path) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    WQLog("download flag %d", m_bDownloading.load() ? 1 : 0);
    if (m_bDownloading) return;
    if (!m_parser) return;
    if (path.empty() || path.size() > kMaxDownloadPath) {
        WQLog("download path of %zu bytes refused (1 to %zu)", path.size(), kMaxDownloadPath);
        return;
    }
    if (isStartingPlayback() || !m_exitDecodeThread || !m_protocolExit) {
        // A playback or live stream takes the frames of the parser's queue.
        WQLog("this player shows video; download refused");
        return;
    }
    std::lock_guard<std::mutex> lock(m_oneShotLock);
    {
        std::lock_guard<std::mutex> info(m_infoLock);
        m_information = dict;
        m_hasInformation = true;
    }
    {
        std::lock_guard<std::mutex> recorder(m_downloadLock);
        m_downloadPath = path;
    }
    _VideoFileInfo recording = file;
    recording.pFileName = nullptr;   // the thread outlives the caller's name buffer
    m_bDownloading = true;
    m_downloadJob = m_oneShots.start(
        [this, recording](const WQOneShotRunner::Task &task) { _startDownloadVideoFile(recording, task); });
    if (!m_downloadJob) m_bDownloading = false;
}

void WQPlayer::_startDownloadVideoFile(_VideoFileInfo file, const WQOneShotRunner::Task &task) {
    // A download has no live picture to keep current: the queue keeps its
    // whole backlog, so a disk slower than the device costs memory for a
    // while, never a frame of the file.
    CFrameList *frames = m_parser->GetVideoFrameList();
    if (frames) frames->SetKeepBacklog(true);
    bool ready = false;
    const bool prepared = prepare() >= 1;
    if (!prepared)
        WQLog("prepare fail");
    else if (m_parser->PlayVideoFile(file) < 1)
        WQLog("PLay fail");
    else
        ready = true;

    FrameCopy frame;
    StampRate stampRate;
    bool reportedEmpty = false;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_downloadLock);
        path = m_downloadPath;
    }
    while (ready && m_bDownloading && !task.cancelled()) {
        _FrameInfo *taken = m_parser->GetNextFrame(frame);
        if (!taken || !taken->pContent || taken->nLength == 0) {
            // The device ended the recording (or the connection): the file
            // is complete with what came.
            const int status = m_parser->GetStatus();
            if (status < 0 || status == Statue_STOPPED) {
                WQLog("download ends with device status %d", status);
                break;
            }
            if (!reportedEmpty) WQLog("GetNextDowloadFrame Fail");
            reportedEmpty = true;
            task.wait(m_timings.emptyQueueWait);
            continue;
        }
        if (taken != &frame.info) {
            frame.info = *taken;
            frame.data.assign(taken->pContent, taken->pContent + taken->nLength);
            frame.info.pContent = frame.data.data();
        }
        const _FrameInfo &f = frame.info;
        if (f.nMediaType != 0) continue;
        if (f.nFrameRate == 0) stampRate.add(f.nTimeStamp);

        bool written = false;
        {
            std::lock_guard<std::mutex> lock(m_downloadLock);
            if (!m_downloadMP4Maker && f.nFrameType == 1) {
                // The file begins at the first key frame. What the frame does
                // not tell (rate, size) the recorder takes from the stream:
                // the size from the SPS, the rate as it is measured.
                const int rate = f.nFrameRate ? int(f.nFrameRate) : 0;
                WQLog("Create download mp4 maker fps %d,w %d,h %d", rate, f.nWidth, f.nHeight);
                auto *maker = new MP4Maker;
                maker->initMP4(rate, f.nWidth > 0 ? f.nWidth : 0, f.nHeight > 0 ? f.nHeight : 0);
                if (maker->start(path.c_str()) != 1) {
                    WQLog("download file %s could not be created", path.c_str());
                    delete maker;
                    break;
                }
                m_downloadMP4Maker = maker;
            }
            if (m_downloadMP4Maker) {
                if (stampRate.rate() > 0) m_downloadMP4Maker->setFrameRate(stampRate.rate());
                m_downloadMP4Maker->writeH264Frame(reinterpret_cast<const char *>(f.pContent), int(f.nLength));
                written = true;
            }
        }
        if (written) {
            if (WQPlayerDelegate *delegate = m_delegate.load()) delegate->playerFeedbackStatusPts(this, 1, f.nTimeStamp);
        }
    }
    // Ended by itself (device, failure): this thread completes the file.
    // Ended by onStopDownloadRemoteFile: that call does.
    if (m_bDownloading.exchange(false)) {
        {
            std::lock_guard<std::mutex> lock(m_downloadLock);
            if (m_downloadMP4Maker) {
                m_downloadMP4Maker->stop();
                delete m_downloadMP4Maker;
                m_downloadMP4Maker = nullptr;
            }
        }
        // A device that was reached is let go; one that refused keeps the
        // status that says why.
        if (prepared) m_parser->Stop();
    }
    if (frames) frames->SetKeepBacklog(false);
}

std::string WQPlayer::onStopDownloadRemoteFile() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    return stopDownloadLocked();
}

std::string WQPlayer::stopDownloadLocked() {
    const bool running = m_bDownloading.exchange(false);
    WQOneShotRunner::Job job;
    {
        std::lock_guard<std::mutex> lock(m_oneShotLock);
        job = std::move(m_downloadJob);
    }
    WQOneShotRunner::cancel(job);
    // The thread leaves its loop within one frame or one empty-queue wait;
    // a thread that ended by itself has finished its file already.
    WQOneShotRunner::join(job);
    if (!running) return std::string();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(m_downloadLock);
        if (m_downloadMP4Maker) {
            m_downloadMP4Maker->stop();
            delete m_downloadMP4Maker;
            m_downloadMP4Maker = nullptr;
        }
        path = m_downloadPath;
    }
    if (m_parser) m_parser->Stop();
    return path;
}

// ---------------------------------------------------------------- release

void WQPlayer::releaseOneShots() {
    {
        std::lock_guard<std::mutex> life(m_lifeLock);
        // A download is completed into its file; a playback start still
        // under way starts no decode thread.
        stopDownloadLocked();
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_acceptDecodeThread = false;
    }
    // Settings reports end here and every wait ends at once; a device call
    // still under way (a search's or settings reply, a playback start) is
    // cut short by the parser's Stop. Settings threads report nothing more;
    // a search still reports its one result before the release ends.
    if (m_oneShots.cancelAll() && m_parser) m_parser->Stop();
    m_oneShots.close();
    m_protocolExit = true;
}
