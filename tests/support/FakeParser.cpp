/*
 * A scripted parser for tests: frames, alarms and video files are queued into note lists that the
 * code under test drains through the GetNext methods, and every Prepare, PTZ, search, play and
 * seek call is recorded under m_lock for the test to read back. Prepare and StartStream can be
 * held until ReleaseHold or until a Stop arrives during the hold; waiters on either side use the
 * one condition variable m_changed. A StopGate, when one is set, can block each Stop before it
 * takes effect and counts destroyed parsers, letting a test freeze shutdown at a chosen point.
 */
#include "FakeParser.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace wqtest {

namespace {
// A hold never outlasts this: a test that forgets to release one fails
// instead of hanging.
constexpr auto kHoldLimit = std::chrono::seconds(10);
}  // namespace

// No notify is needed here, since nothing waits for the gate to shut.
void StopGate::Shut() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_shut = true;
}

// Wakes every blocked Pass together with any count waiters.
void StopGate::Open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_shut = false;
    m_changed.notify_all();
}

// The counter is read under m_lock and rechecked on each notify; false means the timeout ran out
// first.
bool StopGate::WaitUntilCount(const int &counter, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return counter >= count; });
}

bool StopGate::WaitUntilHeld(int count, int timeoutMs) { return WaitUntilCount(m_held, count, timeoutMs); }

int StopGate::Held() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_held;
}

int StopGate::GaveUp() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_gaveUp;
}

bool StopGate::WaitUntilDestroyed(int count, int timeoutMs) { return WaitUntilCount(m_destroyed, count, timeoutMs); }

int StopGate::Destroyed() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_destroyed;
}

// When the gate is open this returns at once; otherwise it counts itself held, waits up to 60 s
// for Open and counts a give-up on timeout, notifying on entry and exit so WaitUntilHeld sees both
// the rise and the fall.
void StopGate::Pass() {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_shut) return;
    ++m_held;
    m_changed.notify_all();
    if (!m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return !m_shut; })) ++m_gaveUp;
    --m_held;
    m_changed.notify_all();
}

void StopGate::ParserDestroyed() {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_destroyed;
    m_changed.notify_all();
}

FakeParser::FakeParser() = default;
// The destructor reports to the gate, so the gate has to outlive every parser that uses it.
FakeParser::~FakeParser() {
    if (m_stopGate) m_stopGate->ParserDestroyed();
}

// The flag is set under the lock, and WakeSettings is called after the lock is dropped.
void FakeParser::ReleaseHold() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }
    WakeSettings(false);
}

bool FakeParser::WaitUntilHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_held; });
}

// Returns 1 when released by ReleaseHold, 0 when Stop ended the wait.
int FakeParser::WaitWhileHeld(const std::atomic<bool> &hold) {
    // Without a hold this returns 1 at once, without taking the lock.
    if (!hold) return 1;
    std::unique_lock<std::mutex> lock(m_lock);
    // Only a Stop after entry ends this wait; stops counted before it do not.
    const int stopsAtEntry = m_stopCount;
    // Cleared so that a ReleaseHold issued before this hold cannot let it through.
    m_released = false;
    m_held = true;
    m_changed.notify_all();
    // Bounded by kHoldLimit (10 s); a timeout is treated as a release.
    m_changed.wait_for(lock, kHoldLimit, [&] { return m_released || m_stopCount != stopsAtEntry; });
    m_held = false;
    const bool stopped = m_stopCount != stopsAtEntry;
    m_changed.notify_all();
    // A Stop during the hold gives 0 unless m_succeedOnStop is set; a release or timeout gives 1.
    return stopped && !m_succeedOnStop ? 0 : 1;
}

void FakeParser::QueueFrame(const uint8_t *data, size_t length, bool keyFrame, uint32_t timeStamp,
                            uint32_t frameRate, int width, int height) {
    // With no free note the frame is silently dropped, and a payload that cannot be stored puts
    // the note back on the free list.
    _FrameInfo *record = m_frames.GetFreeNote();
    if (!record) return;
    if (!SetFramePayload(record, data, static_cast<uint32_t>(length))) {
        m_frames.AddFreeNote(record);
        return;
    }
    record->nMediaType = 0;
    record->nTimeStamp = timeStamp;
    record->nFrameRate = frameRate;
    record->nWidth = width;
    record->nHeight = height;
    record->nFrameType = keyFrame ? 1 : 0;
    m_frames.AddDataNote(record);
}

void FakeParser::QueueClip(const H264Clip &clip, uint32_t fps, size_t first, size_t count, uint32_t frameRate,
                           uint32_t firstTimeStamp, int width, int height) {
    // count 0 means to the end of the clip; otherwise it is clamped to the clip's size. Stamps
    // step by 1000/fps ms: fps 25 from 1000 gives 1000, 1040, 1080; fps 0 falls back to 40 and fps
    // 30 truncates to 33.
    const size_t end = count == 0 ? clip.size() : std::min(clip.size(), first + count);
    const uint32_t step = fps ? 1000 / fps : 40;
    uint32_t ts = firstTimeStamp;
    for (size_t i = first; i < end; ++i, ts += step) {
        const H264AccessUnit &au = clip[i];
        QueueFrame(au.bytes.data(), au.bytes.size(), au.keyFrame, ts, frameRate, width, height);
    }
}

void FakeParser::QueueAlarm(const _AlarmInfo &alarm) {
    _AlarmInfo *record = m_alarms.GetFreeNote();
    if (!record) return;
    *record = alarm;
    m_alarms.AddDataNote(record);
}

void FakeParser::QueueVideoFile(const _VideoFileInfo &file, const std::string &name) {
    _VideoFileInfo *record = m_videoFiles.GetFreeNote();
    if (!record) return;
    *record = file;
    // Cleared so the record does not carry the name pointer copied from `file`; SetVideoFileName
    // then stores `name` in its place.
    record->pFileName = nullptr;
    record->nFileNameLength = 0;
    SetVideoFileName(record, name.data(), static_cast<uint32_t>(name.size()));
    m_videoFiles.AddDataNote(record);
}

std::vector<FakeParser::PrepareCall> FakeParser::PrepareCalls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_prepareCalls;
}

std::vector<FakeParser::PtzCall> FakeParser::PtzCalls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ptzCalls;
}

bool FakeParser::WaitUntilDrained(int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Only empty polls counted after this snapshot can satisfy the wait.
    const uint64_t pollsAtEntry = m_emptyPolls;
    // The empty poll must also have come after the last frame was taken, so
    // the consumer is done with it (a poll that found the queue empty just
    // before the test queued frames does not count, wake-up or not).
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return m_emptyPolls > pollsAtEntry && m_frames.GetLeftSize() == 0 && m_takesAtLastEmptyPoll == m_takes;
    });
}

int FakeParser::Open(const char *, int) { return 1; }

int FakeParser::Prepare(const char *address, int port, const char *user, const char *password, int channel,
                        int streamType) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        PrepareCall call;
        call.address = address ? address : "";
        call.user = user ? user : "";
        call.password = password ? password : "";
        // Null flags are kept apart because a null text is recorded as "".
        call.nullText[0] = address == nullptr;
        call.nullText[1] = user == nullptr;
        call.nullText[2] = password == nullptr;
        call.port = port;
        call.channel = channel;
        call.streamType = streamType;
        m_prepareCalls.push_back(call);
    }
    ++m_prepareCount;
    // CONNECTING is set before any hold, so the state reads as connecting while Prepare is held.
    m_status = Statue_CONNECTING;
    if (WaitWhileHeld(m_holdPrepare) == 0) return 0;
    return m_prepareResult;
}

int FakeParser::StartStream() {
    ++m_startCount;
    m_status = Statue_CONNECTING;
    if (WaitWhileHeld(m_holdStart) == 0) return 0;
    const int result = m_startResult;
    // The configured state is applied only on success; a result below 1 leaves CONNECTING in
    // place.
    if (result >= 1) m_status = m_statusAfterStart.load();
    return result;
}

void FakeParser::Stop() {
    // A shut gate blocks here before the stop is counted, so a held Prepare or StartStream stays
    // held until the gate opens.
    if (m_stopGate) m_stopGate->Pass();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_stopCount;
        m_status = Statue_STOPPED;
        m_changed.notify_all();
    }
    WakeSettings(true);
}

void FakeParser::ClearLists() {
    m_frames.ResetList();
    m_alarms.ResetList();
    m_videoFiles.ResetList();
}

int FakeParser::DoPtzControl(int command, int parameter, int channel) {
    std::lock_guard<std::mutex> lock(m_lock);
    // The first field tells the plain call from the Ex one; both record their arguments and always
    // return 1.
    m_ptzCalls.push_back({false, command, parameter, channel});
    return 1;
}

int FakeParser::DoPtzControlEx(int command, int parameter, int channel) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ptzCalls.push_back({true, command, parameter, channel});
    return 1;
}

int FakeParser::Pause() {
    ++m_pauseCount;
    m_status = Statue_PAUSE;
    return 1;
}

int FakeParser::Resume() {
    ++m_resumeCount;
    m_status = Statue_PLAYING;
    return 1;
}

void FakeParser::SetSeekHook(std::function<void(const _DateTime &)> hook) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_seekHook = std::move(hook);
}

std::vector<FakeParser::SearchCall> FakeParser::SearchCalls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_searchCalls;
}

std::vector<_VideoFileInfo> FakeParser::PlayCalls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_playCalls;
}

std::vector<_DateTime> FakeParser::SeekCalls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_seekCalls;
}

int FakeParser::PlayVideoFile(_VideoFileInfo file) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_playCalls.push_back(file);
    }
    const int result = m_playResult;
    if (result >= 1) m_status = m_statusAfterPlay.load();
    return result;
}

// The hook is copied under the lock but run outside it, so it can call back into the parser
// without deadlocking on the non-recursive mutex; Seek always returns 0.
int FakeParser::Seek(_DateTime time) {
    std::function<void(const _DateTime &)> hook;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_seekCalls.push_back(time);
        hook = m_seekHook;
    }
    if (hook) hook(time);
    return 0;
}

int FakeParser::SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_searchCalls.push_back({start, end, channel, fileType});
    }
    const int result = m_searchResult;
    // INT32_MIN asks for the number of queued video files instead of a fixed result.
    return result == INT32_MIN ? m_videoFiles.GetLeftSize() : result;
}

_FrameInfo *FakeParser::GetNextFrame(FrameCopy &out) {
    ++m_getFrameCount;
    // A taken frame bumps m_takes, which WaitUntilDrained compares against the takes seen at the
    // last empty poll.
    if (m_frames.GetNextFrameCopy(out)) {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_takes;
        return &out.info;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // An empty poll records how many frames had been taken by then and wakes WaitUntilDrained.
    ++m_emptyPolls;
    m_takesAtLastEmptyPoll = m_takes;
    m_changed.notify_all();
    return nullptr;
}

int FakeParser::GetVideoFrameLeft() {
    // A non-negative override wins; a negative one means the real queue length.
    const int forced = m_frameLeftOverride;
    return forced >= 0 ? forced : m_frames.GetLeftSize();
}

_VideoFileInfo *FakeParser::GetNextVideoFile(VideoFileCopy &out) {
    if (!m_videoFiles.GetNextVideoFileCopy(out)) return nullptr;
    return &out.info;
}

_AlarmInfo *FakeParser::GetNextAlarm(_AlarmInfo &out) {
    return m_alarms.GetNextAlarmCopy(out) ? &out : nullptr;
}

}  // namespace wqtest
