// Local recording of what the player shows, and JPEG snapshots of the last
// decoded picture.
#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "MakeFolders.h"
#include "MP4Chunk.h"
#include "MP4Maker.h"
#include "WQLog.h"
#include "WQPlayer.h"

// ---------------------------------------------------------------- recording

void WQPlayer::startRecordToPath(const std::string &folder) {
    {
        std::lock_guard<std::mutex> lock(m_recorderLock);
        m_localRecPath = folder;
    }
    const bool made = MakeFolders(folder);
    WQLog("startRecordToPath %s", folder.c_str());
    // A recording that could never be written must not show REC: the user
    // would believe the tile records.
    if (!made || access(folder.c_str(), W_OK | X_OK) != 0) {
        WQLog("recording folder %s cannot be written", folder.c_str());
        std::lock_guard<std::mutex> lock(m_recorderLock);
        setRecordFailureLocked(folder);
        return;
    }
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

void WQPlayer::stopRecordToPath(const std::string &folder) {
    if (!m_bLocalRecing) return;
    WQLog("stopRecordToPath");
    const std::string channel = information().text(kChannelNumber);
    {
        // The decode thread feeds the recorder under this lock: once released
        // here no frame can reach it, and later frames find no recorder.
        std::lock_guard<std::mutex> lock(m_recorderLock);
        m_bLocalRecing = false;
        if (m_mp4Maker) {
            const std::string path = m_mp4Maker->writeMP4ToPath(folder, channel);
            if (!path.empty()) {
                m_lastRecordFile = path;
            } else if (!m_mp4Maker->failed() && !m_mp4Maker->finishedFiles().empty()) {
                m_lastRecordFile = m_mp4Maker->finishedFiles().back();   // stopped right after a split
            } else {
                setRecordFailureLocked(folder);
            }
            releaseRecorder();
        }
    }
    if (WQVideoDisplay *display = m_openDisplay.load()) display->setRecording(false);
}

void WQPlayer::releaseRecorder() {
    delete m_mp4Maker;
    m_mp4Maker = nullptr;
}

void WQPlayer::setRecordFailureLocked(const std::string &folder) {
    m_recordFailure = folder.empty() ? std::string("?") : folder;
    m_hasRecordFailure = true;
}

std::string WQPlayer::takeRecordFailure() {
    // Polled by the GUI: no waiting for the recorder lock while all is well.
    if (!m_hasRecordFailure.load()) return std::string();
    std::lock_guard<std::mutex> lock(m_recorderLock);
    m_hasRecordFailure = false;
    std::string failure;
    failure.swap(m_recordFailure);
    return failure;
}

void WQPlayer::failRecordingLocked() {
    const std::string folder = m_localRecPath;
    WQLog("recording into %s failed", folder.c_str());
    if (m_mp4Maker) {
        // What reached the disk is finished under its name when it can be.
        const std::string path = m_mp4Maker->writeMP4ToPath(folder, information().text(kChannelNumber));
        if (!path.empty()) m_lastRecordFile = path;
        releaseRecorder();
    }
    m_bLocalRecing = false;
    setRecordFailureLocked(folder);
    if (WQVideoDisplay *display = m_openDisplay.load()) display->setRecording(false);
}

std::string WQPlayer::lastRecordFile() const {
    std::lock_guard<std::mutex> lock(m_recorderLock);
    return m_lastRecordFile;
}

// Decode thread: the recorder starts at the first key frame after recording
// was switched on and then takes every frame, decoded or not.
void WQPlayer::recordFrame(const _FrameInfo &frame) {
    // Some devices send their parameter sets only when the connection starts;
    // a recording begun later needs them to be playable.
    if (frame.nFrameType == 1) noteParameterSets(frame);
    if (!m_bLocalRecing) return;
    std::lock_guard<std::mutex> lock(m_recorderLock);
    if (!m_bLocalRecing) return;
    if (!m_mp4Maker && frame.nFrameType == 1) {
        int width, height;
        {
            std::lock_guard<std::mutex> pictureLock(m_pictureLock);
            width = m_videoWidth;
            height = m_videoHeight;
        }
        const int fps = m_videoFPS;
        m_mp4Maker = new MP4Maker;
        m_mp4Maker->initMP4(fps, width, height);
        // Media goes to a temporary file in the recording folder as it
        // arrives; stopping renames it to its final name.
        m_mp4Maker->setRecordTarget(m_localRecPath, information().text(kChannelNumber));
        // A long recording is cut into files of at most this length, each
        // new one starting at a key frame.
        m_mp4Maker->setMaxFileSeconds(m_maxRecordTime);
        MP4ParameterSets sets;
        sets.sps = m_streamSps;
        sets.pps = m_streamPps;
        m_mp4Maker->setStreamParameterSets(sets);
        WQLog("Create MP4Maker successful %p,fps %d,width %d,height %d", static_cast<void *>(m_mp4Maker), fps,
              width, height);
    }
    if (m_mp4Maker) {
        // A device that reports no rate: the estimate, once there is one,
        // gives the file its time scale.
        m_mp4Maker->setFrameRate(m_videoFPS);
        // The frame's stamp times its sample: a whole-number rate estimate
        // would make 12.5 or 29.97 fps recordings too long or too short.
        m_mp4Maker->addH264Frame(reinterpret_cast<const char *>(frame.pContent), static_cast<int>(frame.nLength),
                                 static_cast<int64_t>(frame.nTimeStamp));
        if (m_mp4Maker->failed()) {
            failRecordingLocked();
        } else if (m_mp4Maker->takeLostFile()) {
            // The file was taken away under the recording (its folder
            // removed): what it held is gone, which the user hears of once;
            // the recording itself goes on in a new file.
            setRecordFailureLocked(m_localRecPath);
        }
    }
}

// Decode thread: keeps the last SPS and PPS the stream carried.
void WQPlayer::noteParameterSets(const _FrameInfo &frame) {
    MP4ParameterSets sets;
    bool key = false;
    if (!frame.pContent || frame.nLength == 0) return;
    ConvertAnnexBToLengthPrefixed(frame.pContent, frame.nLength, m_paramScratch, &sets, &key);
    if (!sets.sps.empty()) m_streamSps = sets.sps;
    if (!sets.pps.empty()) m_streamPps = sets.pps;
}

// ---------------------------------------------------------------- snapshots

std::unique_ptr<WQImage> WQPlayer::currentImage() {
    std::vector<uint8_t> packed;
    int width, height;
    {
        std::lock_guard<std::mutex> lock(m_pictureLock);
        width = m_videoWidth;
        height = m_videoHeight;
        if (!m_pDib || width <= 0 || height <= 0) return nullptr;
        const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 2;
        if (bytes > m_pDib->bytes.size()) return nullptr;
        packed.assign(m_pDib->bytes.data(), m_pDib->bytes.data() + bytes);
    }
    std::unique_ptr<WQImage> image(new WQImage);
    if (!ConvertYUYVToXRGB(packed.data(), packed.size(), width, height, *image)) return nullptr;
    WQLog("width = %d, height = %d", width, height);
    return image;
}

std::string WQPlayer::savePhotosToPath(const std::string &folder) {
    std::unique_ptr<WQImage> image = currentImage();
    if (!image) return std::string();
    MakeFolders(folder);
    // The name has one-second resolution: a second snapshot in the same
    // second takes the next free name instead of replacing the first.
    const std::string path = WQImageSave::saveAsJpegUnderFreeName(folder, WQSnapshotFileName(std::time(nullptr)), *image);
    if (path.empty()) WQLog("snapshot could not be written");
    return path;
}
