// One writer thread per live recording: the bounded queue frames wait in,
// frames given up when the disk cannot keep up, and what the owner is told.
#include "MP4RecordWriter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "MP4DiskSync.h"
#include "MP4Maker.h"
#include "SteadyClock.h"
#include "ThreadStart.h"
#include "WQLog.h"

namespace {

// Every writer of the process, for WaitForAll.
std::mutex g_writersLock;
std::condition_variable g_writersDone;
std::vector<std::string> g_unheardFailures;
// Every running writer, with the folder it finishes into (the record
// folder, then the one its stop asked for) and the ".part" it began last:
// what WaitForAll waits for, and what an exit that cannot wait names as
// left for the next start.
struct RunningWriter {
    std::string folder, file;
};
std::map<uint64_t, RunningWriter> g_running;
uint64_t g_nextWriterId = 0;
std::atomic<int> g_exitWaitMs{MP4RecordWriter::kExitWaitMs};

// A recording that failed once nobody waits for its writer, told by folder.
void TellUnheardFailure(const std::string &folder) {
    std::lock_guard<std::mutex> global(g_writersLock);
    g_unheardFailures.push_back(folder.empty() ? std::string("?") : folder);
}

// An IDR slice among the frame's NAL units (Annex B): where a recording that
// gave frames up can go on without a hole inside a group of pictures.
bool HoldsIdrSlice(const uint8_t *p, size_t n) {
    for (size_t sc = H264FindStartCode(p, n, 0); sc + 3 < n; sc = H264FindStartCode(p, n, sc + 3))
        if ((p[sc + 3] & 0x1F) == 5) return true;
    return false;
}

}  // namespace

struct MP4RecordWriter::Shared {
    struct Item {
        // Poll: no item came for a while, but finishes wait for syncs.
        enum Kind { Frame, Rate, Stop, Poll } kind = Frame;
        std::vector<uint8_t> bytes;
        int64_t stampMs = -1;
        time_t wall = 0;
        int64_t steadyMs = 0;
        int fps = 0;
        // The first frame taken after a given-up run: the sample before the
        // gap lasts until this frame arrived.
        bool afterGap = false;
        std::string folder, channelText;
    };

    explicit Shared(Settings s) : settings(std::move(s)) {}

    // When the oldest frame still waiting arrived.
    int64_t oldestQueuedMs() const {
        for (const Item &i : queue)
            if (i.kind == Item::Frame) return i.steadyMs;
        return INT64_MAX;
    }

    time_t wallNow() const { return settings.wallSeconds ? settings.wallSeconds() : std::time(nullptr); }
    int64_t steadyNow() const { return settings.steadyMs ? settings.steadyMs() : SteadyClockMs(); }

    // The front's and the writer's; never held across a system call.
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> queue;
    size_t queuedBytes = 0;
    size_t peakBytes = 0;
    bool stopQueued = false;
    // Read without the lock on every frame: most frames bring no new rate
    // and leave nothing to tell.
    std::atomic<int> lastRate{0};
    std::atomic<bool> anyNotice{false};
    bool dropping = false;      // giving frames up until the writer caught up and a key frame comes
    bool episode = false;       // an episode of a disk too slow, not over yet
    // Frames taken, and frames the writer has written (or let go): the
    // writer has caught up with a give-up once it wrote every frame taken
    // before it began.
    uint64_t framesTaken = 0;
    uint64_t framesWritten = 0;
    uint64_t catchUpAt = 0;     // framesTaken when the give-up began
    bool gapPending = false;    // the next frame taken follows a given-up run
    uint64_t givenUp = 0;
    uint64_t givenUpInEpisode = 0;
    uint64_t givenUpInGap = 0;   // frames of the give-up under way
    bool failed = false;
    bool done = false;
    bool frontAlive = true;     // the front still exists to hear the outcome
    Notices notices;
    std::vector<std::string> finished;
    std::string stopFolder;     // where stop() asked the recording to be finished

    Settings settings;
    uint64_t id = 0;            // in the list of running writers
};

namespace {

// One recording's writer: takes the queue's items in order and feeds the
// recorder with them, then tells the front what came of each.
class RecordingLoop {
public:
    using Item = MP4RecordWriter::Shared::Item;

    explicit RecordingLoop(MP4RecordWriter::Shared *s) : m_s(s), m_cfg(s->settings) {
        m_maker.initMP4(m_cfg.fps, m_cfg.width, m_cfg.height);
        m_maker.setRecordTarget(m_cfg.folder, m_cfg.channelText);
        m_maker.setMaxFileSeconds(m_cfg.maxFileSeconds);
        m_maker.setStreamParameterSets(m_cfg.streamSets);
        // Files are named and split by when their frames arrived, not by when
        // a slow disk let them be written.
        m_maker.setClock([this] { return m_wall; }, [this] { return m_steady; });
        m_maker.setDiskClock([s] { return s->steadyNow(); });
        const uint64_t id = s->id;
        m_maker.setNewFileHook([id](const std::string &path) {
            std::lock_guard<std::mutex> global(g_writersLock);
            auto running = g_running.find(id);
            if (running != g_running.end()) running->second.file = path;
        });
        if (m_cfg.configure) m_cfg.configure(m_maker);
    }

    void run() {
        for (;;) {
            Item item = next();
            if (item.kind != Item::Poll) {
                m_wall = item.wall;
                m_steady = item.steadyMs;
            }
            const Outcome out = apply(item);
            tell(item, out);
            if (out.stopped) break;
        }
    }

private:
    struct Outcome {
        bool failedNow = false, lost = false, stopped = false;
        std::string moved, diskGone;
    };

    // The next item, or a poll when finishes wait for syncs and nothing
    // came for a while: a file finished in mid-recording gets its name as
    // its syncs arrive, even when no frame comes.
    Item next() {
        Item item;
        std::unique_lock<std::mutex> guard(m_s->lock);
        auto any = [this] { return !m_s->queue.empty(); };
        if (!m_maker.finishesWaiting()) {
            m_s->wake.wait(guard, any);
        } else if (!m_s->wake.wait_for(guard, std::chrono::milliseconds(MP4Maker::kDiskCheckIntervalMs), any)) {
            item.kind = Item::Poll;
            return item;
        }
        item = std::move(m_s->queue.front());
        m_s->queue.pop_front();
        return item;
    }

    Outcome apply(const Item &item) {
        Outcome out;
        switch (item.kind) {
        case Item::Poll:
            if (!m_ended) {
                m_maker.pollFinishes();
                takeTold(out);
            }
            break;
        case Item::Rate:
            m_maker.setFrameRate(item.fps);
            break;
        case Item::Frame:
            if (!m_ended) addFrame(item, out);
            break;
        case Item::Stop:
            out.stopped = true;
            if (!m_ended) stop(item, out);
            break;
        }
        return out;
    }

    void addFrame(const Item &item, Outcome &out) {
        // The file keeps real time across frames given up: the sample
        // before them lasts until this one arrived.
        if (item.afterGap && m_lastArrivalMs != INT64_MIN) m_maker.holdLastSampleFor(item.steadyMs - m_lastArrivalMs);
        if (m_maker.addH264Frame(reinterpret_cast<const char *>(item.bytes.data()), int(item.bytes.size()),
                                 item.stampMs))
            m_lastArrivalMs = item.steadyMs;
        takeTold(out);
    }

    // What the recorder has to tell after a frame or a poll.
    void takeTold(Outcome &out) {
        out.lost = m_maker.takeLostFile();
        out.moved = m_maker.takeMovedFile();
        // The failure is what the owner hears of, not a lost file before it.
        if (endIfFailed(out)) out.lost = false;
        out.diskGone = m_maker.takeDiskGone();
    }

    // A failed recorder: what reached the disk is finished under its name
    // when it can be, and frames go nowhere from now on.
    bool endIfFailed(Outcome &out) {
        if (!m_maker.failed()) return false;
        m_maker.writeMP4ToPath(m_cfg.folder, m_cfg.channelText);
        m_ended = out.failedNow = true;
        return true;
    }

    void stop(const Item &item, Outcome &out) {
        // Stopped right after a split, the last file is already finished and
        // nothing is open: that alone is no failure.
        const bool nothingOpen = m_maker.temporaryPath().empty() && !m_maker.finishedFiles().empty();
        const std::string path = m_maker.writeMP4ToPath(item.folder, item.channelText);
        out.moved = m_maker.takeMovedFile();
        out.diskGone = m_maker.takeDiskGone();
        if (m_maker.failed() || (path.empty() && !nothingOpen)) out.failedNow = true;
    }

    // What the front reads: the files, the notices, the queue's figures.
    void tell(const Item &item, const Outcome &out) {
        MP4RecordWriter::Shared *s = m_s;
        std::string caughtUpText;
        std::unique_lock<std::mutex> guard(s->lock);
        s->queuedBytes -= item.bytes.size();
        if (item.kind == Item::Frame) ++s->framesWritten;
        if (m_maker.finishedFiles().size() != s->finished.size()) s->finished = m_maker.finishedFiles();
        if (out.lost) s->notices.lostFile = true;
        if (!out.moved.empty()) s->notices.movedFiles.push_back(out.moved);
        if (!out.diskGone.empty() && s->frontAlive) s->notices.diskGone = out.diskGone;
        if (out.failedNow) {
            s->failed = true;
            if (s->frontAlive) {
                s->notices.failed = true;
            } else {
                TellUnheardFailure(s->stopFolder.empty() ? m_cfg.folder : s->stopFolder);
            }
        }
        if (out.lost || !out.moved.empty() || s->notices.failed || !s->notices.diskGone.empty()) s->anyNotice = true;
        if (s->queue.empty() && s->episode && !s->dropping) {
            caughtUpText = "recording into " + m_cfg.folder + " caught up with the disk: " +
                           std::to_string(s->givenUpInEpisode) + " frames were given up";
            s->episode = false;
            s->givenUpInEpisode = 0;
        }
        if (out.stopped) s->done = true;
        guard.unlock();
        // Logged with no lock held: a stalled log must not hold up addFrame.
        if (!caughtUpText.empty()) WQLog("%s", caughtUpText.c_str());
    }

    MP4RecordWriter::Shared *m_s;
    const MP4RecordWriter::Settings &m_cfg;
    // Declared before the recorder, whose clocks read them: they outlive it.
    time_t m_wall = 0;
    int64_t m_steady = 0;
    MP4Maker m_maker;
    bool m_ended = false;                  // the recorder finished after a failure: frames go nowhere
    int64_t m_lastArrivalMs = INT64_MIN;   // of the last frame written
};

void WriteRecording(MP4RecordWriter::Shared *s) { RecordingLoop(s).run(); }

void RunWriter(std::shared_ptr<MP4RecordWriter::Shared> s) {
    WriteRecording(s.get());
    const uint64_t id = s->id;
    s.reset();
    std::lock_guard<std::mutex> global(g_writersLock);
    g_running.erase(id);
    g_writersDone.notify_all();
}

// A process that ends through exit() with writers still finishing a file (a
// test program; the application leaves by its own way out, which never
// comes here) lets them end first, within the bound the application's exit
// waits for in all: what they use must not be torn down under them. Writers
// still running then are named on standard error, and the process ends
// there without the rest of its clean-up; their ".part" files and journals
// stay for the next start.
struct WritersAtExit {
    ~WritersAtExit() {
        if (MP4RecordWriter::WaitForAll(g_exitWaitMs.load())) return;
        for (const std::string &name : MP4RecordWriter::RunningRecordings())
            std::fprintf(stderr, "recording %s still being written at exit; the next start finishes it\n",
                         name.c_str());
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
} g_writersAtExit;

}  // namespace

MP4RecordWriter::MP4RecordWriter(Settings settings) : m_shared(std::make_shared<Shared>(std::move(settings))) {
    {
        std::lock_guard<std::mutex> global(g_writersLock);
        m_shared->id = ++g_nextWriterId;
        g_running[m_shared->id].folder = m_shared->settings.folder.empty() ? "?" : m_shared->settings.folder;
    }
    // The thread keeps what it needs alive by itself: the front may go
    // while the finish still runs.
    std::thread thread;
    if (TryStartThread(thread, [s = m_shared] { RunWriter(s); })) {
        thread.detach();
        return;
    }
    // No thread left in the system: the recording fails as any other
    // failure does, told once, and no writer is counted as running.
    WQLog("cannot start the writer of the recording into %s: no thread left", m_shared->settings.folder.c_str());
    {
        std::lock_guard<std::mutex> guard(m_shared->lock);
        m_shared->failed = true;
        m_shared->done = true;
        m_shared->notices.failed = true;
        m_shared->anyNotice = true;
    }
    std::lock_guard<std::mutex> global(g_writersLock);
    g_running.erase(m_shared->id);
    g_writersDone.notify_all();
}

MP4RecordWriter::~MP4RecordWriter() {
    stop(m_shared->settings.folder, m_shared->settings.channelText);
    std::lock_guard<std::mutex> guard(m_shared->lock);
    m_shared->frontAlive = false;
    if (m_shared->notices.failed) {
        // Failed, and nobody asked: told through the process-wide list,
        // by the folder the stop asked for.
        TellUnheardFailure(m_shared->stopFolder.empty() ? m_shared->settings.folder : m_shared->stopFolder);
        m_shared->notices.failed = false;
    }
}

int MP4RecordWriter::addFrame(const uint8_t *data, size_t length, int64_t stampMs) {
    if (!data || length == 0) return 0;
    Shared &s = *m_shared;
    const time_t wall = s.wallNow();
    const int64_t steady = s.steadyNow();
    std::unique_lock<std::mutex> guard(s.lock);
    if (s.failed || s.stopQueued) return 0;
    // A frame always fits a queue with nothing in it: a key frame larger
    // than the bound still starts the recording again.
    const bool fits = s.queuedBytes == 0 || (s.queuedBytes + length <= s.settings.queueBytes &&
                                             steady - s.oldestQueuedMs() <= s.settings.queueMs);
    // A give-up ends at the first key frame once the writer has written
    // every frame taken before it, however full the queue was meanwhile.
    const bool caughtUp = s.framesWritten >= s.catchUpAt;
    const bool resumes = s.dropping && (fits || caughtUp) && HoldsIdrSlice(data, length);
    if ((!fits && !s.dropping) || (s.dropping && !resumes)) {
        size_t waiting = 0;
        bool tell = false;
        if (!s.dropping) {
            s.dropping = true;
            s.catchUpAt = s.framesTaken;
            if (!s.episode) {
                s.episode = true;
                s.notices.diskTooSlow = true;
                s.anyNotice = true;
                tell = true;
                waiting = s.queuedBytes;
            }
        }
        ++s.givenUp;
        ++s.givenUpInEpisode;
        ++s.givenUpInGap;
        guard.unlock();
        if (tell)
            WQLog("the disk cannot keep up with the recording into %s (%zu bytes waiting): "
                  "frames are given up up to the next key frame",
                  s.settings.folder.c_str(), waiting);
        return 0;
    }
    uint64_t gapFrames = 0;
    if (s.dropping) {
        s.gapPending = true;
        gapFrames = s.givenUpInGap;
        s.givenUpInGap = 0;
    }
    s.dropping = false;
    Shared::Item item;
    item.kind = Shared::Item::Frame;
    guard.unlock();
    // Each gap is told with its size, so what a file lacks can be found.
    if (gapFrames)
        WQLog("recording into %s: %llu frames given up before this key frame", s.settings.folder.c_str(),
              static_cast<unsigned long long>(gapFrames));
    // The copy is made outside the lock: the writer never waits for it.
    item.bytes.assign(data, data + length);
    item.stampMs = stampMs;
    item.wall = wall;
    item.steadyMs = steady;
    guard.lock();
    if (s.stopQueued) return 0;
    item.afterGap = s.gapPending;
    s.gapPending = false;
    ++s.framesTaken;
    s.queuedBytes += length;
    if (s.queuedBytes > s.peakBytes) s.peakBytes = s.queuedBytes;
    s.queue.push_back(std::move(item));
    s.wake.notify_one();
    return 1;
}

void MP4RecordWriter::setFrameRate(int fps) {
    if (fps <= 0) return;
    Shared &s = *m_shared;
    if (s.lastRate.load() == fps) return;
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.stopQueued || s.lastRate.load() == fps) return;
    s.lastRate = fps;
    Shared::Item item;
    item.kind = Shared::Item::Rate;
    item.fps = fps;
    s.queue.push_back(std::move(item));
    s.wake.notify_one();
}

void MP4RecordWriter::stop(const std::string &folder, const std::string &channelText) {
    Shared &s = *m_shared;
    Shared::Item item;
    item.kind = Shared::Item::Stop;
    item.folder = folder;
    item.channelText = channelText;
    item.wall = s.wallNow();
    item.steadyMs = s.steadyNow();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.stopQueued) return;
        s.stopQueued = true;
        s.stopFolder = folder;
        s.queue.push_back(std::move(item));
        s.wake.notify_one();
    }
    // Not under the recording's lock: a writer telling an unheard
    // failure takes the process-wide one inside it.
    std::lock_guard<std::mutex> global(g_writersLock);
    auto running = g_running.find(s.id);
    if (running != g_running.end() && !folder.empty()) running->second.folder = folder;
}

MP4RecordWriter::Notices MP4RecordWriter::takeNotices() {
    if (!m_shared->anyNotice.load()) return Notices();
    std::lock_guard<std::mutex> guard(m_shared->lock);
    Notices n = std::move(m_shared->notices);
    m_shared->notices = Notices();
    m_shared->anyNotice = false;
    return n;
}

bool MP4RecordWriter::failed() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->failed;
}

std::vector<std::string> MP4RecordWriter::finishedFiles() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->finished;
}

bool MP4RecordWriter::done() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->done;
}

uint64_t MP4RecordWriter::framesGivenUp() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->givenUp;
}

size_t MP4RecordWriter::peakQueuedBytes() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->peakBytes;
}

size_t MP4RecordWriter::queuedBytes() const {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    return m_shared->queuedBytes;
}

bool MP4RecordWriter::WaitForAll(int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> global(g_writersLock);
        if (!g_writersDone.wait_for(global, std::chrono::milliseconds(timeoutMs),
                                    [] { return g_running.empty(); }))
            return false;
    }
    // The file systems' sync threads end once their last recording is gone.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return MP4DiskSync::WaitForAll(int(std::max<int64_t>(0, timeoutMs - spent.count())));
}

void MP4RecordWriter::SetExitWaitMs(int ms) { g_exitWaitMs = std::max(0, ms); }

std::vector<std::string> MP4RecordWriter::RunningRecordings() {
    std::lock_guard<std::mutex> global(g_writersLock);
    std::vector<std::string> names;
    for (const auto &running : g_running)
        names.push_back(running.second.file.empty() ? "into " + running.second.folder : running.second.file);
    return names;
}

std::vector<std::string> MP4RecordWriter::TakeUnheardFailures() {
    std::lock_guard<std::mutex> global(g_writersLock);
    std::vector<std::string> failures;
    failures.swap(g_unheardFailures);
    return failures;
}
