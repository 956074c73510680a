// Recordings kept on the device: search by channel, span and kind; playback of
// one recording with pause, resume and seek.
#include <cstring>

#include "HzxmParser.h"
#include "NetUtils.h"
#include "ThreadStart.h"
#include "WQLog.h"

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t &y, int64_t &m, int64_t &d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y = yoe + era * 400 + (m <= 2);
}

int64_t SecondOfDay(const _DateTime &t) { return t.hour * 3600 + t.minute * 60 + t.second; }

int64_t ToSeconds(const _DateTime &t) {
    int month = t.month >= 1 && t.month <= 12 ? t.month : 1;
    int day = t.day >= 1 ? t.day : 1;
    return DaysFromCivil(t.year, month, day) * 86400 + SecondOfDay(t);
}

// Moves a time forward by a number of seconds, carrying into the date.
_DateTime AddSeconds(const _DateTime &t, int64_t seconds) {
    int64_t total = ToSeconds(t) + seconds;
    int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    int64_t sod = total - days * 86400;
    int64_t y, m, d;
    CivilFromDays(days, y, m, d);
    _DateTime out = t;
    out.year = static_cast<int16_t>(y);
    out.month = static_cast<int16_t>(m);
    out.day = static_cast<uint8_t>(d);
    out.hour = static_cast<uint8_t>(sod / 3600);
    out.minute = static_cast<uint8_t>(sod / 60 % 60);
    out.second = static_cast<uint8_t>(sod % 60);
    return out;
}

}  // namespace

int HzxmParser::SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) {
    {
        std::lock_guard<std::recursive_mutex> op(m_opLock);
        if (!m_loggedIn.load()) return 0;
        m_searchCount.store(-1);
        char body[kHzxmRequestBufferSize];
        int n = MakeFileQueryJson(start, end, channel, fileType, body);
        if (n <= 0 || SendMessage(m_cmdSocket.load(), HZXM_FILEQUERY_REQ, body, n) <= 0) {
            WQLog("file query not sent");
        }
    }
    // The command thread queues the recordings, then sets the count.
    for (int i = 0; i < m_timings.searchPolls && m_searchCount.load() == -1; ++i) SleepMs(m_timings.pollMs);
    return m_searchCount.load();
}

int HzxmParser::SendPlayBackRequest(const _VideoFileInfo &file, int action) {
    if (!m_loggedIn.load()) return 0;
    char body[kHzxmRequestBufferSize];
    int n = MakePlayBackJson(file, action, body);
    if (n <= 0) return 0;
    if (action != HZXM_PB_CLAIM) return SendMessage(m_cmdSocket.load(), HZXM_PLAYBACK_REQ, body, n);

    return ClaimMediaConnection(HZXM_PLAYBACK_CLAIM_REQ, body, n);
}

int HzxmParser::PlayVideoFile(_VideoFileInfo file) {
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    if (!m_loggedIn.load()) return 0;
    // One media connection per parser: an earlier playback or live stream
    // ends before the new claim.
    if (m_playbackActive.load() || m_monitorActive.load() || m_mediaThread.joinable() || m_mediaSocket.load() >= 0)
        StopMediaSide(true);
    file.pFileName = nullptr;   // the name buffer stays with its owner
    {
        std::lock_guard<std::mutex> lock(m_fileLock);
        m_currentFile = file;
    }
    ResetMediaIntake();
    if (SendPlayBackRequest(file, HZXM_PB_CLAIM) <= 0) {
        int sock = m_mediaSocket.exchange(-1);
        if (sock >= 0) CloseSocket(sock);
        return 0;
    }
    m_mediaQuit.store(false);
    m_mediaEnded.store(false);
    if (!TryStartThread(m_mediaThread, [this] { DoSocketDataThread_HZXM(); })) {
        StopMediaSide(false);
        return 0;
    }
    m_playbackActive.store(1);
    m_monitorActive.store(0);
    return 1;
}

int HzxmParser::Pause() {
    // Called on the GUI thread: without a playback there is nothing to wait
    // for, not even a login or connect that another thread has in progress.
    if (!m_playbackActive.load()) return 0;
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    if (!m_playbackActive.load()) return 0;
    _VideoFileInfo file;
    {
        std::lock_guard<std::mutex> lock(m_fileLock);
        file = m_currentFile;
    }
    if (SendPlayBackRequest(file, HZXM_PB_PAUSE) > 0) m_status.store(Statue_PAUSE);
    return 0;
}

int HzxmParser::Resume() {
    // Called on the GUI thread: without a playback there is nothing to wait
    // for, not even a login or connect that another thread has in progress.
    if (!m_playbackActive.load()) return 0;
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    if (!m_playbackActive.load()) return 0;
    _VideoFileInfo file;
    {
        std::lock_guard<std::mutex> lock(m_fileLock);
        file = m_currentFile;
    }
    int fast = SendPlayBackRequest(file, HZXM_PB_FAST);
    SleepMs(m_timings.actionGapMs);
    int resumed = SendPlayBackRequest(file, HZXM_PB_CONTINUE);
    if (fast > 0 && resumed > 0) m_status.store(Statue_PLAYING);
    return 0;
}

int HzxmParser::Seek(_DateTime position) {
    if (!m_playbackActive.load()) return 0;   // as Pause
    std::lock_guard<std::recursive_mutex> op(m_opLock);
    if (!m_playbackActive.load()) return 0;
    _VideoFileInfo file;
    {
        std::lock_guard<std::mutex> lock(m_fileLock);
        file = m_currentFile;
    }
    // The position is a time of day inside the recording: its first
    // occurrence at or after the recording's start, so a recording that runs
    // past midnight is measured across the date change.
    int64_t duration = ToSeconds(file.EndTime) - ToSeconds(file.StartTime);
    int64_t offset = SecondOfDay(position) - SecondOfDay(file.StartTime);
    if (offset < 0) offset += 86400;
    if (duration < 0 || offset > duration) {
        WQLog("seek position outside the recording; ignored");
        return 0;
    }
    _VideoFileInfo target = file;
    target.StartTime = AddSeconds(file.StartTime, offset);

    SendPlayBackRequest(file, HZXM_PB_PAUSE);
    SleepMs(m_timings.actionGapMs);
    SendPlayBackRequest(target, HZXM_PB_LOCATE);
    // Only the media side: a reply half-received on the command connection
    // must survive the seek.
    ClearMediaSide();
    SendPlayBackRequest(target, HZXM_PB_CONTINUE);
    return 0;
}
