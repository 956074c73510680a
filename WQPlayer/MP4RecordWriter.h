#pragma once
// A live recording's disk work, on a thread of its own.
//
// The thread that receives a tile's frames hands each one over as it
// arrives (a copy into a bounded queue), before any decoding, and returns at
// once; a writer thread, one per recording, feeds an MP4Maker with them:
// every write, write-back, name check and the finish (index, final name)
// run there. A slow disk, a stalled network share or a full one then never
// holds up the video, the tiles or the window.
//
// Durability is not the writer's: the rounds of the recording's file system
// (MP4DiskSync.h) make its files durable about once a second while the
// writer goes on writing, and a finish runs on its own syncs, as
// MP4Durability.h tells. Frames are given up only when writing itself
// cannot keep up with the stream. A file finished in mid-recording does
// not hold up the next file's frames, and the stop waits for all of them.
// MP4Maker.h follows a frame from here to a finished file.
//
// One writer per recording rather than one for all: a recording to a share
// that hangs in a system call for a minute holds up only itself, each
// recording's order of writes stays its own, and a finish whose own fdatasync
// writes back a large file does not delay the frames of the others. Sixteen
// tiles make sixteen mostly idle threads.
//
// Memory is bounded per recording: at most kDefaultQueueMs of the stream, and
// never more than kDefaultQueueBytes, wait for the disk. Four seconds ride
// out what a working disk does now and then (an ext4 journal commit behind a
// busy disk, a network share's hiccup) without losing a frame, while a disk
// that stays slower than the stream is found out within seconds, and a power
// cut meanwhile costs no more than those seconds. 8 MiB covers four seconds
// of a 16 Mbit/s stream; sixteen recordings then hold at most 128 MiB. Past
// the bound frames are given up up to the next key frame that fits, so the
// file never has a hole inside a group of pictures. A "give-up" is such a
// run of frames not taken; it ends at the first key frame once the writer
// has written every frame taken before it, and the sample before the gap
// lasts until the frame after it arrived, so the file keeps real time.
// Frames given up are counted and logged (each gap with its number of
// frames when it ends), and the owner is told once per
// episode (takeNotices): an episode ends when the writer has caught up with
// every frame it was given.
//
// stop() returns at once: REC goes off, the writer writes what is queued,
// finishes the file and ends; its outcome (the finished files, or a failure)
// arrives through takeNotices()/finishedFiles() of this object, or, once this
// object is gone, through TakeUnheardFailures().
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MP4Chunk.h"

class MP4Maker;

class MP4RecordWriter {
public:
    static constexpr size_t kDefaultQueueBytes = 8u << 20;
    static constexpr int64_t kDefaultQueueMs = 4000;

    struct Settings {
        int fps = 0, width = 0, height = 0;   // as MP4Maker::initMP4
        std::string folder;                   // record folder
        std::string channelText;
        int maxFileSeconds = 0;
        MP4ParameterSets streamSets;
        size_t queueBytes = kDefaultQueueBytes;
        int64_t queueMs = kDefaultQueueMs;   // of the stream, by arrival
        // The clocks frames are stamped with as they arrive (the recorder
        // names and splits files by them); empty: the system's. Both are
        // called from the frame thread and from the writer thread (steadyMs
        // is also the writer's disk clock): they must be safe to call from
        // both at once.
        std::function<time_t()> wallSeconds;
        std::function<int64_t()> steadyMs;
        // Called on the writer thread with the new recorder before its first
        // frame (tests: file limits).
        std::function<void(MP4Maker &)> configure;
    };

    // What happened since the last call, each told once.
    struct Notices {
        bool failed = false;        // the recording ended: a file could not be made, written or finished
        bool lostFile = false;      // the file was taken away; the recording goes on in a new one
        bool diskTooSlow = false;   // frames are being given up: the disk cannot keep up
        // The record folder whose disk went away (MP4Maker::takeDiskGone):
        // the recording ended (failed is set too), its file kept there.
        std::string diskGone;
        std::vector<std::string> movedFiles;   // finished where their moved folder went
    };

    explicit MP4RecordWriter(Settings settings);
    // Stops the recording into its folder if stop() was not called; never
    // waits for the disk.
    ~MP4RecordWriter();
    MP4RecordWriter(const MP4RecordWriter &) = delete;
    MP4RecordWriter &operator=(const MP4RecordWriter &) = delete;

    // Frame thread: copies the frame (Annex B, as devices send it) for the
    // writer. 1 when taken, 0 when given up (the disk cannot keep up) or the
    // recording has failed. Never waits for the disk.
    int addFrame(const uint8_t *data, size_t length, int64_t stampMs);
    // The rate the stream is found to have (MP4Maker::setFrameRate).
    void setFrameRate(int fps);
    // Ends the recording, finishing it into `folder`; returns at once.
    void stop(const std::string &folder, const std::string &channelText);

    Notices takeNotices();
    bool failed() const;
    // Files finished so far, in order.
    std::vector<std::string> finishedFiles() const;
    // The writer has ended (after stop), with every file finished or kept.
    bool done() const;
    // Frames given up because the disk could not keep up, and the most
    // bytes that ever waited for the disk.
    uint64_t framesGivenUp() const;
    size_t peakQueuedBytes() const;
    // Bytes of frames waiting for the disk now.
    size_t queuedBytes() const;

    // Waits until every writer of the process has ended, and the sync
    // threads their file systems had, at most `timeoutMs`; true when all
    // have (the application's exit, tests). A writer whose thread could not
    // start counts as ended: its recording failed.
    static bool WaitForAll(int timeoutMs);
    // The folders of recordings that failed after their owner let them go.
    static std::vector<std::string> TakeUnheardFailures();
    // Each writer still running, in the order they began, named by the
    // ".part" it began last ("into <folder>" before it made one): what an
    // exit that cannot wait for them leaves for the next start.
    static std::vector<std::string> RunningRecordings();
    // How long a process ending through exit() waits for the writers still
    // running before it names them on standard error and ends with
    // EXIT_FAILURE, without its static clean-up (the application's own exit
    // never gets there). Settable for tests.
    static constexpr int kExitWaitMs = 10000;
    static void SetExitWaitMs(int ms);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};
