#pragma once
// MP4 recorder: H.264 frames (Annex B, as devices send them) into MP4 files
// of the MP4Chunk layout. Two modes:
//
// Queue mode (local recording of a live tile):
//     MP4Maker *m = new MP4Maker;
//     m->initMP4(fps, width, height);
//     m->setRecordTarget(folder, channelText);   // before the first frame
//     m->addH264Frame(data, len);                 // every frame from the first key frame on
//     std::string path = m->writeMP4ToPath(folder, channelText);
//     delete m;
//   A frame's way from its call to a finished file, and the header that
//   holds each step (the durability rules of every step, and the words
//   used for them: MP4Durability.h):
//   1. Handed over. A live tile's frame thread calls
//      MP4RecordWriter::addFrame (MP4RecordWriter.h), which copies it into a
//      bounded queue and returns at once; the recording's writer thread
//      calls addH264Frame with it. No frame, tile or window waits for the
//      disk; when the disk cannot keep up, frames are given up up to the
//      next key frame.
//   2. Written. The first frame creates the ".part" in the record folder
//      and its journal (names and locks: MP4RecordFiles.h). Each frame is
//      converted to length prefixes and appended to the ".part"
//      (MP4SampleFile.h); then its sample record is appended to the journal
//      (MP4Journal.h), with parameter sets and rate before it when they
//      change. Memory holds only the sample tables (MP4RecordIndex.h) and a
//      small write buffer, whatever the length.
//   3. Durable. The rounds of the file system's sync thread
//      (MP4DiskSync.h) make the file durable about once a second while the
//      recorder goes on writing; after each round that made more of it
//      durable, the journal receives a durable record.
//   4. Finished. A stop (writeMP4ToPath), or a split, appends the index
//      (MP4Chunk.h) and writes the media size, then takes the file through
//      its own fdatasync to its final name "%02d-<yyyyMMdd-HHmmss>.mp4"
//      (channel + 1, the time the file began; "-2", "-3", ... when taken)
//      and its folder's own fsync, in the order MP4Durability.h gives.
//   5. Recovered. A process killed or a power cut leaves the ".part" and its
//      journal; at the next start RecoverRecordings() (MP4Recovery.h) turns
//      them into the file a stop would have written at the last frame the
//      journal and the frames' checksums prove.
//   A file finished in mid-recording (longest file time, table full, new
//   picture size, moved folder) does not hold up the next file's frames:
//   its own syncs run on threads of their own, the writer moves the finish
//   on as they end (pollFinishes), and the file is listed (finishedFiles)
//   once it has its final name; writeMP4ToPath waits for every finish begun.
//   A ".part" file that loses its name while recording is noticed within
//   about a second. Removed (its folder removed, or another file put in its
//   place): the recording goes on in a new file, in the folder made again,
//   from the next key frame, and takeLostFile() tells the owner once; so
//   does one removed while a split finishes it. Its disk gone (the folder
//   is now on another file system than the recording began on): the file
//   and its journal stay unfinished on their disk, nothing is made in the
//   folder's place, the recording ends, and takeDiskGone() tells the owner
//   once. Moved with its folder: it is finished where it now is at the next
//   key frame, which starts the new file, and takeMovedFile() tells where it
//   went. A check that fails for another reason (an I/O error of a network
//   share) proves nothing: it is logged and asked again a second later.
//   With a longest file time set, a file that reaches it runs on to the next
//   key frame, and that key frame starts the next file: no frame is lost.
//   A recording that reaches the table capacity (102,400 frames) or the
//   32-bit size limit is finished under its name and continues in a new file
//   (at a key frame when one comes in time); so does one whose key frames
//   bring another SPS (a new picture size), the new file with the new
//   parameter sets and the size they give.
//
// Streaming mode (download of a remote recording into a given path):
//     m->initMP4(fps, width, height); m->start(path);
//     m->writeH264Frame(data, len) per frame; m->stop(); delete m;
//   Frames go to the disk as they come, into "<path>.part"; stop() writes the
//   mdat size and the index, fsyncs the file and renames it to `path`
//   (replacing a file of that name), so `path` only ever holds a complete
//   file. Frames beyond the table capacity or the size limit are refused.
//
// The recorder takes no locks: its owner serialises every call.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <string>
#include <vector>

#include "MP4Chunk.h"

#include "MP4DiskSync.h"
#include "MP4RecordIndex.h"

class MP4SampleFile;  // buffered file of samples (internal)
class MP4Journal;

class MP4Maker {
public:
    // The largest frame a recording takes (MP4RecordIndex.h).
    static constexpr size_t kMaxFrameBytes = ::kMaxFrameBytes;

    // init: fps 6, 352 x 288, counters 0.
    MP4Maker();
    // A queue recording that was not written is finished when its folder is
    // known (setRecordTarget), otherwise its ".part" file is kept; a
    // streaming file still open is completed as by stop().
    ~MP4Maker();
    MP4Maker(const MP4Maker &) = delete;
    MP4Maker &operator=(const MP4Maker &) = delete;

    // Picture parameters of the file: each value that is > 0 replaces its
    // default (fps 6, 352, 288); counters are reset. Returns 1. Without both
    // a width and a height the file takes the size the stream's SPS gives
    // (the defaults when it has none).
    int initMP4(int fps, int width, int height);

    // ---------------------------------------------------------------- queue mode
    // Folder the recording will be finished into and the channel text (as
    // given later to writeMP4ToPath). The temporary file is created there, so
    // finishing is a rename. Without it the temporary file goes to $TMPDIR
    // (or /tmp) and is copied at the end.
    void setRecordTarget(const std::string &folder, const std::string &channelText);
    // Converts the frame and appends it to the temporary file (created on the
    // first call). Returns 1 when recorded, 0 when refused (empty frame, no
    // file could be created, a write failed).
    // `timeStampMs` is the frame's time stamp (milliseconds, < 0 when none):
    // each sample lasts until the next frame's stamp, so the file is as long
    // as the time it covers whatever the rate (12.5, 29.97 ...). Where a gap
    // is unusable (no stamp, a step back, more than 10 s ahead) the sample
    // lasts the mean of the good gaps; a recording without any good gap keeps
    // one tick per frame at its rate.
    int addH264Frame(const char *data, int length, int64_t timeStampMs = -1);
    // Completes the recording into `folder` (created with missing parents)
    // as "%02d-%@.mp4" from the channel text's integer value + 1 and the
    // local time the file began (of the last file, when a long recording was
    // split). Logs "save video %@" and prints the file's byte count and two
    // line ends. Returns the full path of the finished file, or
    // "" when nothing could be written (the temporary file is kept then if it
    // holds media). A recording with no frames gives the head and an empty
    // index. Call once.
    std::string writeMP4ToPath(const std::string &folder, const std::string &channelText);

    // ---------------------------------------------------------------- streaming mode
    // Creates the file for `path` (at most 1,023 characters) as "<path>.part"
    // and writes the head. Returns 1, or 0 when the file cannot be created
    // (later streaming calls then write nothing).
    int start(const char *path);
    // Writes the 36-byte head and resets the counters (called by start).
    void writeMP4Header();
    // Converts the frame and appends it; a null pointer or length 0 is
    // ignored. The caller's data is not modified. Returns 1 when written, 0
    // when ignored or refused (table full, size limit, write error).
    int writeH264Frame(const char *data, int length);
    // writeMP4TrackLength, writeMP4Tailer, closes the file and renames it to
    // the path given to start(); a file whose size field or index could not
    // be written keeps its ".part" name.
    void stop();
    // Writes the mdat size (media + 8) at file offset 28; logs
    // "mdta size %d,0x%02d%02d%02d%02d".
    void writeMP4TrackLength();
    // Appends the moov box at the end of the file.
    void writeMP4Tailer();

    // ---------------------------------------------------------------- figures
    // The stream's rate as the caller learns it (from a device that reports
    // none): the file's time scale uses it when initMP4 was given no rate.
    void setFrameRate(int fps);
    // Parameter sets the stream carried before this recording began, for a
    // device that sends them only when the connection starts: the file uses
    // them when its own frames bring none.
    void setStreamParameterSets(const MP4ParameterSets &sets);
    // Finishes begun in mid-recording that wait for their own syncs; the
    // owner of a recording that receives no frame calls pollFinishes() now
    // and then so they reach their final names anyway.
    bool finishesWaiting() const { return !_pending.empty(); }
    void pollFinishes() { runFinishes(false, nullptr); }
    // Frames were given up before the next one: the last sample recorded
    // lasts `ms` (by the frames' arrival), so the gap keeps its time.
    void holdLastSampleFor(int64_t ms) { _holdLastMs = ms; }
    // A file could not be created, written or finished, or the disk went
    // away (takeDiskGone): the recorder takes no more frames.
    bool failed() const { return _failed; }
    // True once after the file being recorded lost its name (its folder was
    // removed or another file took the name): what it held is gone, and the
    // recording goes on in a new file from the next key frame.
    bool takeLostFile() {
        const bool lost = _lostPending;
        _lostPending = false;
        return lost;
    }
    // Once, the finished name of a file whose folder was moved or renamed
    // while it recorded ("" otherwise).
    std::string takeMovedFile() {
        std::string moved;
        moved.swap(_movedPending);
        return moved;
    }
    // Once, the record folder whose disk went away under the recording
    // (unmounted, or another file system mounted there; "" otherwise). The
    // recording has ended (failed()); its files stay unfinished on their
    // disk, as a crash leaves them, and nothing is made in the folder's
    // place.
    std::string takeDiskGone() {
        std::string gone;
        gone.swap(_diskGonePending);
        return gone;
    }
    // How often a recording checks that its file still has its name
    // (milliseconds of the steady clock); its file system's rounds run as
    // often (MP4DiskSync::kDefaultIntervalMs).
    static constexpr int64_t kDiskCheckIntervalMs = 1000;
    int fps() const { return _index.fps; }
    int width() const { return _index.width; }
    int height() const { return _index.height; }
    long framesCount() const { return _index.count(); }        // frames in the current file
    long long framesSize() const { return _index.mediaBytes(); } // their bytes after conversion
    // Files this recorder finished so far (queue mode, in order).
    const std::vector<std::string> &finishedFiles() const { return _finished; }
    // The open temporary file of a recording or download ("" when none).
    std::string temporaryPath() const;
    // Bytes of memory the recorder holds (tables, write buffer, conversion
    // buffer, parameter sets); bounded whatever the recording's length.
    size_t memoryInUse() const;

    // Per-file capacity: samples and bytes (file offsets). Defaults: 102,400
    // and MP4Chunk::kMaxFileOffset. Takes effect for the next file.
    void setFileLimits(int maxSamples, uint64_t maxFileBytes);
    // Longest time one file of a recording runs (seconds; <= 0: no limit).
    // A file that reaches it ends before the next key frame, which starts
    // the next file.
    void setMaxFileSeconds(int seconds) { _maxFileSeconds = seconds; }
    // The recorder's clock: wall time (seconds) names the files, the steady
    // one (milliseconds) measures how long a file runs. Tests set their own;
    // an empty function keeps the system's.
    void setClock(std::function<time_t()> wallSeconds, std::function<int64_t()> steadyMs);
    // The clock (milliseconds) the once-a-second name check runs by, when
    // it is not the steady one above: a writer that is behind names and
    // splits files by when their frames arrived, but checks by the time that
    // really passes, so catching up costs no extra checks.
    void setDiskClock(std::function<int64_t()> steadyMs) { _diskClock = std::move(steadyMs); }

    // Called on the recording's thread with each new ".part" once it has
    // its name (a writer names its recording by it at an exit that cannot
    // wait for it).
    void setNewFileHook(std::function<void(const std::string &path)> onNewFile) { _onNewFile = std::move(onNewFile); }

private:
    // Steps of addH264Frame (MP4MakerRecord.cpp).
    enum class SplitEnd { Done, Refused, FileLost };
    size_t convertFrame(const char *data, int length, bool *key);
    bool restartAfterLoss(bool key);
    void takePictureSize(int width, int height);
    bool sizeChanged(bool key, int *width, int *height) const;
    bool splitDue(bool key, size_t n, bool newSize) const;
    SplitEnd endFileForSplit();
    int appendFrame(bool key, int64_t timeStampMs);

    void closeFailed(const std::string &path);
    void discardEmptyFile();
    bool openQueueFile();
    bool appendSample(const std::vector<uint8_t> &sample, bool keyFrame, int64_t timeStampMs);
    // A file whose index is written, on its way to its final name: the own
    // sync of its files makes it durable, it is named, then the own sync of
    // its folder makes the name durable (MP4Durability.h).
    struct PendingFinish {
        enum Stage { Data, Folder } stage = Data;
        std::unique_ptr<MP4SampleFile> file;
        std::unique_ptr<MP4Journal> journal;
        std::unique_ptr<MP4DiskSync::Member> member;
        std::string folder, stem, path;
        int channel = 0;
        bool moved = false;
        unsigned losses = 0;   // files found taken away before it began
        uint64_t bytes = 0;
    };
    bool beginFinish(const std::string &folder, const std::string &channelText, bool moved);
    static constexpr int kTakenAway = 2;
    int advanceFinish(PendingFinish &p, bool wait);
    int finishTakenAway(PendingFinish &p, const std::string &tempPath);
    void runFinishes(bool wait, std::string *lastPath);
    void appendDurableRecord();
    void journalState();
    void dropLostFile();
    bool makeFolderOnOwnDisk(const std::string &folder);
    bool onOwnDisk(const std::string &folder) const;
    void diskGone(const std::string &folder);
    void leaveFileOnGoneDisk();
    void nameLost();
    void checkDiskIfDue();
    time_t wallNow() const;
    int64_t steadyNowMs() const;
    bool writeIndex();
    bool cutBackTo(uint64_t fileOffset);
    void resetTables();

    MP4RecordIndex _index;                 // sample tables, size, rate, timing, parameter sets
    std::unique_ptr<MP4SampleFile> _file;  // the file being written
    MP4ParameterSets _frameSets;           // those of the frame being added
    std::vector<uint8_t> _sample;          // conversion buffer, reused
    MP4ParameterSets _streamSets;
    char _savePath[1024] = {0};
    bool _streaming = false;
    bool _failed = false;
    bool _streamIncomplete = false;  // the size field or index of a download failed

    // The disk (queue mode)
    int64_t _holdLastMs = 0;        // holdLastSampleFor, for the next frame
    int64_t _lastDiskCheckMs = 0;   // disk clock time of the last name check
    bool _awaitingKeyFrame = false; // the file was lost: the next file starts at a key frame
    bool _lostPending = false;
    unsigned _losses = 0;           // files found taken away so far
    bool _movedAway = false;        // the file was moved with its folder: finished at the next key frame
    std::unique_ptr<MP4DiskSync::Member> _member;  // the current file in its file system's rounds
    MP4DiskSync::Marks _durableJournalled;             // the last durable record of the current journal
    std::vector<std::unique_ptr<PendingFinish>> _pending;   // finishes waiting for own syncs, in order
    std::string _movedPending;
    dev_t _disk = 0;                // the file system the recording began on
    bool _diskKnown = false;
    bool _diskGoneTold = false;
    std::string _diskGonePending;

    std::string _targetFolder;
    std::string _targetChannel;
    bool _hasTarget = false;
    std::vector<std::string> _finished;

    std::unique_ptr<MP4Journal> _journal;
    time_t _fileStartTime = 0;   // wall time the current file began
    int64_t _fileStartMs = 0;    // steady time it began
    int _maxFileSeconds = 0;
    std::function<time_t()> _wallClock;
    std::function<int64_t()> _steadyClock;
    std::function<int64_t()> _diskClock;
    std::function<void(const std::string &)> _onNewFile;

    int _maxSamples = MP4Chunk::kDefaultTableEntries;
    uint64_t _maxFileBytes = MP4Chunk::kMaxFileOffset;
};
