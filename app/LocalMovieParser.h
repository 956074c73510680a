#pragma once
// Plays a local MP4 recording through the player like a device stream: the
// file is read with libavformat, its H.264 samples are turned into Annex-B
// access units (parameter sets before key frames) and queued at the pace of
// their time stamps, so the player's own decode thread and tile show them.
// After the last sample the status becomes 2 (stopped).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "IUSParser.h"
#include "RecordQueues.h"

class LocalMovieParser : public IUSParser {
public:
    // path: the file's bytes as the file system names it.
    explicit LocalMovieParser(std::string path);
    ~LocalMovieParser() override;

    // Whether a file can be played: its boxes claim no more samples than the
    // file can hold (checked before the demuxer sees it: a tiny file that
    // claims millions of samples would make it allocate gigabytes), it opens
    // as a movie with an H.264 video track and all its samples lie inside
    // the file (a copy cut short fails). On failure *error says why.
    // It reads the file: call it off the GUI thread.
    static bool canPlay(const std::string &path, std::string *error);
    // The box check alone: false with *error when a sample table or track
    // run claims more entries than its box holds, or more samples than the
    // file has bytes.
    static bool boxesFit(const std::string &path, std::string *error);

    // Gaps between samples longer than this are discontinuities: the next
    // sample follows at once instead of after the gap.
    static constexpr int64_t kMaxGapMs = 3000;
    // How far the play clock moves from one sample's time to the next's
    // (milliseconds; AV_NOPTS_VALUE where unknown): 0 for a discontinuity.
    static int64_t pacingStepMs(int64_t lastMs, int64_t atMs);

    // How the reader waits for a sample's time (tests may replace it; the
    // reader's clock then advances only by what was slept).
    using Sleeper = std::function<void(std::chrono::microseconds)>;
    void setSleeper(Sleeper sleeper) { m_sleeper = std::move(sleeper); }

    int Open(const char *, int) override { return 1; }
    // Opens the file (as canPlay checks it); 1, or 0 when it cannot be
    // played, with the reason in lastError(). Does nothing once open.
    int Prepare(const char *, int, const char *, const char *, int, int) override;
    // Starts the reader thread; 1 on success.
    int StartStream() override;
    void Stop() override;
    int GetStatus() override { return m_status; }
    void SetStatus(int status) override { m_status = status; }
    void ClearLists() override { m_frames.ResetList(); }
    int DoPtzControl(int, int, int) override { return 0; }
    int SetDeviceChannelInfo(_ChannelInfoSetting) override { return 0; }
    int GetDeviceChanelInfo() override { return 0; }
    int PlayVideoFile(_VideoFileInfo) override { return 0; }
    int Seek(_DateTime) override { return 0; }
    int Pause() override { return 0; }
    int Resume() override { return 0; }
    int SearchVideoFile(_DateTime, _DateTime, int, int) override { return 0; }
    _FrameInfo *GetNextFrame(FrameCopy &out) override;
    int GetVideoFrameLeft() override { return m_frames.GetLeftSize(); }
    CFrameList *GetVideoFrameList() override { return &m_frames; }

    const std::string &lastError() const { return m_error; }
    // Frames queued so far (tests).
    int framesQueued() const { return m_queued; }

private:
    struct Demuxer;
    void readLoop();
    void waitFor(std::chrono::microseconds duration);

    std::string m_path;
    std::string m_error;
    Demuxer *m_demuxer = nullptr;
    CFrameList m_frames;
    std::thread m_reader;
    std::atomic<bool> m_quit{false};
    std::atomic<int> m_status{Statue_READY};
    std::atomic<int> m_queued{0};
    std::mutex m_waitLock;
    std::condition_variable m_wake;
    Sleeper m_sleeper;
    std::chrono::microseconds m_slept{0};
};
