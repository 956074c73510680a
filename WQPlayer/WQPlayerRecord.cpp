// Local recording of what the player shows, and JPEG snapshots of the last
// decoded picture.
#include <ctime>
#include <sys/stat.h>

#include "MP4FileSystem.h"
#include "H264AccessUnits.h"
#include "MP4Chunk.h"
#include "MP4RecordWriter.h"
#include "WQLog.h"
#include "WQPlayer.h"

// ---------------------------------------------------------------- recording

void WQPlayer::startRecordToPath(const std::string &folder) {
    {
        std::lock_guard<std::mutex> lock(m_recorderLock);
        m_localRecPath = folder;
    }
    WQLog("startRecordToPath %s", folder.c_str());
    // No disk here: this runs on the window's thread (the REC button, the
    // watchdog's restart), which a hung share would freeze. The recording's
    // writer makes the folder through the file layer at its first file, and
    // a folder that cannot be made or written ends the recording there, told
    // once (takeRecordFailure), with REC off.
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
        // The parser's receive thread feeds the recorder under this lock:
        // every frame queued before it is the recording's, and once it is
        // released here no frame can reach the recorder. The finish itself
        // runs on the recording's writer: REC goes off now, and the file
        // appears when it is written.
        std::lock_guard<std::mutex> lock(m_recorderLock);
        m_bLocalRecing = false;
        stopWriterLocked(folder, channel);
    }
    if (WQVideoDisplay *display = m_openDisplay.load()) display->setRecording(false);
}

// Hands the running recording's finish to its writer, which becomes the
// stopped one; the one stopped before it leaves its last file behind, and
// what it still had to tell is taken first (with the folder it was stopped
// into), so that nothing it told is dropped with it.
void WQPlayer::stopWriterLocked(const std::string &folder, const std::string &channel) {
    if (!m_recordWriter) return;
    if (m_stoppedWriter) {
        absorbRecordNoticesLocked(*m_stoppedWriter, false, m_stoppedWriterFolder);
        const std::vector<std::string> files = m_stoppedWriter->finishedFiles();
        if (!files.empty()) m_lastRecordFile = files.back();
    }
    m_recordWriter->stop(folder, channel);
    m_stoppedWriter = std::move(m_recordWriter);
    m_stoppedWriterFolder = folder;
    m_recordWriterFolder.clear();
}

void WQPlayer::releaseRecorder() {
    // A recording still running is finished into its folder by its writer,
    // which outlives this player; a failure then is told process-wide
    // (MP4RecordWriter::TakeUnheardFailures).
    m_recordWriter.reset();
    m_stoppedWriter.reset();
}

void WQPlayer::setRecordFailureLocked(const std::string &folder) {
    m_recordFailure = folder.empty() ? std::string("?") : folder;
    m_hasRecordFailure = true;
}

// What a writer told since it was last asked. `running`: the recording that
// is on now (a failure ends it).
bool WQPlayer::absorbRecordNoticesLocked(MP4RecordWriter &writer, bool running, const std::string &folder) {
    MP4RecordWriter::Notices n = writer.takeNotices();
    for (const std::string &moved : n.movedFiles) m_recordNotices.push_back({RecordNotice::FileMoved, moved});
    if (n.diskTooSlow) m_recordNotices.push_back({RecordNotice::DiskTooSlow, folder});
    // A disk that went away ends the recording: that notice tells it.
    const bool told = !n.diskGone.empty();
    if (told) m_recordNotices.push_back({RecordNotice::DiskGone, n.diskGone});
    if (n.failed) {
        if (running) {
            failRecordingLocked(told);
            return true;
        }
        if (!told) setRecordFailureLocked(folder);
    } else if (n.lostFile) {
        // The file was taken away under the recording (its folder removed):
        // what it held is gone, which the user hears of once; the recording
        // itself goes on in a new file.
        m_recordNotices.push_back({RecordNotice::FileLost, folder});
    }
    return false;
}

// Both writers' notices, for the GUI's polls: a running recording whose
// writer failed ends here too, not only at the next frame (a device that
// went quiet sends none). The folder of a recording that failed now, to be
// logged once the lock is released; "" when none did.
std::string WQPlayer::absorbWritersLocked() {
    std::string failed;
    if (m_recordWriter && absorbRecordNoticesLocked(*m_recordWriter, true, m_recordWriterFolder))
        failed = m_stoppedWriterFolder.empty() ? "?" : m_stoppedWriterFolder;
    if (m_stoppedWriter) absorbRecordNoticesLocked(*m_stoppedWriter, false, m_stoppedWriterFolder);
    return failed;
}

std::string WQPlayer::takeRecordFailure() {
    std::string failedNow;
    {
        // Polled by the GUI: the writers' outcome is looked at when the
        // receive thread does not hold the lock this instant (it holds it
        // only to hand a frame over), else at the next poll.
        std::unique_lock<std::mutex> lock(m_recorderLock, std::try_to_lock);
        if (lock.owns_lock()) failedNow = absorbWritersLocked();
    }
    if (!failedNow.empty()) WQLog("recording into %s failed", failedNow.c_str());
    if (!m_hasRecordFailure.load()) return std::string();
    std::lock_guard<std::mutex> lock(m_recorderLock);
    m_hasRecordFailure = false;
    std::string failure;
    failure.swap(m_recordFailure);
    return failure;
}

std::vector<WQPlayer::RecordNotice> WQPlayer::takeRecordNotices() {
    std::vector<RecordNotice> notices;
    std::string failedNow;
    {
        std::unique_lock<std::mutex> lock(m_recorderLock, std::try_to_lock);
        if (!lock.owns_lock()) return {};
        failedNow = absorbWritersLocked();
        notices.swap(m_recordNotices);
    }
    if (!failedNow.empty()) WQLog("recording into %s failed", failedNow.c_str());
    return notices;
}

// The caller logs the failure once the lock is released: a stalled log pipe
// must not hold up the receive thread's frames behind this lock.
void WQPlayer::failRecordingLocked(bool told) {
    const std::string folder = m_recordWriterFolder.empty() ? m_localRecPath : m_recordWriterFolder;
    // What reached the disk was finished under its name, when it could be,
    // by the writer itself.
    stopWriterLocked(folder, information().text(kChannelNumber));
    m_bLocalRecing = false;
    if (!told) setRecordFailureLocked(folder);
    if (WQVideoDisplay *display = m_openDisplay.load()) display->setRecording(false);
}

std::string WQPlayer::lastRecordFile() const {
    std::lock_guard<std::mutex> lock(m_recorderLock);
    // The newest first: the running recording's files follow the stopped
    // one's, which follow those of the writers before.
    for (const auto *writer : {m_recordWriter.get(), m_stoppedWriter.get()}) {
        if (!writer) continue;
        const std::vector<std::string> files = writer->finishedFiles();
        if (!files.empty()) return files.back();
    }
    return m_lastRecordFile;
}

// The parser's receive thread, for every video frame as it is queued: the
// recorder starts at the first key frame after recording was switched on and
// then takes every frame, whether or not the decoder ever gets to it (a
// decoder that falls behind makes the queue drop its backlog to keep live
// view current; the recording has had those frames already). The frame is
// only handed over: the recording's writer does the disk work, and gives up
// frames only when the disk cannot keep up, which it logs and tells.
void WQPlayer::recordFrame(const _FrameInfo &frame) {
    if (frame.nMediaType != 0) return;
    // Logged once the lock is released (a stalled log must not hold it).
    const MP4RecordWriter *created = nullptr;
    int createdFps = 0, createdWidth = 0, createdHeight = 0;
    bool failedNow = false;
    std::string failedFolder;
    {
        std::lock_guard<std::mutex> lock(m_recorderLock);
        noteStreamLocked(frame);
        if (!m_bLocalRecing) return;
        if (!m_recordWriter && frame.nFrameType == 1) {
            MP4RecordWriter::Settings settings;
            // No picture need be decoded yet: the size is the SPS's, else
            // the recorder takes it from the stream's first SPS.
            if (!H264SpsPictureSize(m_streamSps.data(), m_streamSps.size(), &settings.width, &settings.height))
                settings.width = settings.height = 0;
            settings.fps = m_streamFps;
            // Media goes to a temporary file in the recording folder as it
            // arrives; stopping renames it to its final name.
            settings.folder = m_localRecPath;
            settings.channelText = information().text(kChannelNumber);
            // A long recording is cut into files of at most this length, each
            // new one starting at a key frame.
            settings.maxFileSeconds = m_maxRecordTime;
            settings.streamSets.sps = m_streamSps;
            settings.streamSets.pps = m_streamPps;
            createdFps = settings.fps;
            createdWidth = settings.width;
            createdHeight = settings.height;
            m_recordWriter.reset(new MP4RecordWriter(std::move(settings)));
            m_recordWriterFolder = m_localRecPath;
            created = m_recordWriter.get();
        }
        if (m_recordWriter) {
            // A device that reports no rate: the estimate, once there is one,
            // gives the file its time scale.
            m_recordWriter->setFrameRate(m_streamFps);
            // The frame's stamp times its sample: a whole-number rate estimate
            // would make 12.5 or 29.97 fps recordings too long or too short.
            m_recordWriter->addFrame(frame.pContent, frame.nLength, static_cast<int64_t>(frame.nTimeStamp));
            // No copy of the folder per frame: a failure stops the writer
            // into it, which leaves it as the stopped writer's.
            failedNow = absorbRecordNoticesLocked(*m_recordWriter, true, m_recordWriterFolder);
            if (failedNow) failedFolder = m_stoppedWriterFolder;
        }
    }
    if (created)
        WQLog("Create MP4Maker successful %p,fps %d,width %d,height %d", static_cast<const void *>(created),
              createdFps, createdWidth, createdHeight);
    if (failedNow) WQLog("recording into %s failed", failedFolder.c_str());
}

// Keeps what the stream tells as it arrives: some devices send their
// parameter sets only when the connection starts, and a recording begun
// later needs them to be playable; a device that reports no rate shows it
// by its time stamps, else by the SPS's timing.
void WQPlayer::noteStreamLocked(const _FrameInfo &frame) {
    m_streamFps = WQStreamRate(m_streamFps, m_streamLastPts, frame);
    m_streamLastPts = frame.nTimeStamp;
    if (frame.nFrameType != 1 || !frame.pContent || frame.nLength == 0) return;
    MP4ParameterSets sets;
    H264FrameParameterSets(frame.pContent, frame.nLength, &sets);
    if (!sets.sps.empty()) m_streamSps = sets.sps;
    if (!sets.pps.empty()) m_streamPps = sets.pps;
    int spsFps = 0;
    if (m_streamFps == 0 && H264SpsFrameRate(m_streamSps.data(), m_streamSps.size(), &spsFps) && spsFps > 0)
        m_streamFps = spsFps;
}

void WQPlayer::resetStreamNotes() {
    std::lock_guard<std::mutex> lock(m_recorderLock);
    m_streamSps.clear();
    m_streamPps.clear();
    m_streamFps = 0;
    m_streamLastPts = 0;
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
