// Local recording and snapshots: switched on and off here; the recorder and
// the snapshot writer come with the MP4 work.
#include "WQLog.h"
#include "WQPlayer.h"

void WQPlayer::startRecordToPath(const std::string &folder) {
    {
        std::lock_guard<std::mutex> lock(m_recorderLock);
        m_localRecPath = folder;
    }
    WQLog("startRecordToPath %s", folder.c_str());
    startRecordToPath();
}

void WQPlayer::startRecordToPath() {
    m_bLocalRecing = true;
    if (WQVideoDisplay *display = m_openDisplay.load()) display->setRecording(true);
}

std::string WQPlayer::stopRecordToPath() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(m_recorderLock);
        folder = m_localRecPath;
    }
    stopRecordToPath(folder);
    return folder;
}

void WQPlayer::stopRecordToPath(const std::string &) {
    if (!m_bLocalRecing) return;
    WQLog("stopRecordToPath");
    m_bLocalRecing = false;
    if (WQVideoDisplay *display = m_openDisplay.load()) display->setRecording(false);
}

void WQPlayer::releaseRecorder() {}

std::string WQPlayer::lastRecordFile() const {
    std::lock_guard<std::mutex> lock(m_recorderLock);
    return m_lastRecordFile;
}

void WQPlayer::recordFrame(const _FrameInfo &) {}

std::unique_ptr<WQImage> WQPlayer::currentImage() { return nullptr; }

std::string WQPlayer::savePhotosToPath(const std::string &) { return std::string(); }
