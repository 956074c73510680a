/*
 * Test doubles and helpers for driving WQPlayer from its tests. The display and delegate doubles
 * record each call under their own mutex and return copies, so the test thread can read them while
 * player threads keep writing. SearchResult waits on a condition variable for one search report.
 * SettingsReports counts reports and is polled through WaitFor. WQPlayerTestAccess writes player
 * members directly, so a test can set up playback states without running a decode thread or a real
 * playback.
 */
#pragma once
// Shared helpers of the player tests: a display and a delegate that record
// what the player did, fast timings, and a bounded wait.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeParser.h"
#include "TestEnv.h"
#include "WQPlayer.h"

// Reaches what only the decode thread and playback operations set.
class WQPlayerTestAccess {
public:
    // Sets m_bRecord, which the status tests use as the switch into playback mode.
    static void SetPlaybackMode(WQPlayer &p, bool on) { p.m_bRecord = on; }
    static void SetSeeking(WQPlayer &p, bool on) { p.m_bSeeking = on; }
    // As the decoder does for each picture a playback shows.
    static void ShowPlaybackPicture(WQPlayer &p, uint32_t pts) { p.m_playbackShownPts = pts; }
    static int FrameRate(WQPlayer &p) { return p.FrameRate; }
    // Every one-shot thread (settings among them) started so far has
    // finished (its report sent).
    static bool SettingsIdle(WQPlayer &p) { return p.m_oneShots.idle(); }
};

namespace wqtest {

// Every override appends its arguments and bumps calls. Calls() therefore counts display calls of
// every kind, which lets a test compare it before and after stop to catch any late call.
class RecordingDisplay : public WQVideoDisplay {
public:
    void setDeviceName(const std::string &name) override {
        std::lock_guard<std::mutex> l(m);
        deviceNames.push_back(name);
        ++calls;
    }
    void setTitle(const std::string &title) override {
        std::lock_guard<std::mutex> l(m);
        titles.push_back(title);
        ++calls;
    }
    void setRecording(bool on) override {
        std::lock_guard<std::mutex> l(m);
        recording.push_back(on);
        ++calls;
    }
    void resizeTexture(int width, int height) override {
        std::lock_guard<std::mutex> l(m);
        resizes.emplace_back(width, height);
        ++calls;
    }
    void displayYUV422(const uint8_t *picture, int width, int height) override {
        std::lock_guard<std::mutex> l(m);
        // Touch the whole picture so the sanitizer sees any short buffer.
        unsigned sum = 0;
        // Packed YUV 4:2:2 takes two bytes per pixel, so a CIF 352x288 picture is 352*288*2 =
        // 202752 bytes.
        const size_t bytes = size_t(width) * size_t(height) * 2;
        for (size_t i = 0; i < bytes; i += 4096) sum += picture[i];
        // The 4096-byte stride can skip the tail, so the last byte is read separately to reach the
        // buffer's true end.
        sum += picture[bytes - 1];
        checksum += sum;
        // keepLast is atomic, so a test may switch it on while the decode thread is inside this
        // call.
        if (keepLast) last.assign(picture, picture + bytes);
        sizes.emplace_back(width, height);
        ++pictures;
        ++calls;
    }
    void clear() override {
        std::lock_guard<std::mutex> l(m);
        ++clears;
        ++calls;
    }

    // Each getter copies under the lock, so a test can iterate the result while player threads
    // keep appending.
    int Pictures() { std::lock_guard<std::mutex> l(m); return pictures; }
    int Calls() { std::lock_guard<std::mutex> l(m); return calls; }
    int Clears() { std::lock_guard<std::mutex> l(m); return clears; }
    std::vector<std::string> Titles() { std::lock_guard<std::mutex> l(m); return titles; }
    std::vector<std::string> DeviceNames() { std::lock_guard<std::mutex> l(m); return deviceNames; }
    std::vector<std::pair<int, int>> Resizes() { std::lock_guard<std::mutex> l(m); return resizes; }
    std::vector<std::pair<int, int>> Sizes() { std::lock_guard<std::mutex> l(m); return sizes; }
    std::vector<bool> Recording() { std::lock_guard<std::mutex> l(m); return recording; }
    // With keepLast set, the last picture shown (packed YUYV).
    std::vector<uint8_t> LastPicture() { std::lock_guard<std::mutex> l(m); return last; }
    std::atomic<bool> keepLast{false};

private:
    std::mutex m;
    std::vector<std::string> deviceNames, titles;
    std::vector<bool> recording;
    std::vector<std::pair<int, int>> resizes, sizes;
    std::vector<uint8_t> last;
    int pictures = 0, calls = 0, clears = 0;
    unsigned checksum = 0;
};

// Pts and Statuses grow together in one locked step, so index i of one list pairs with index i of
// the other.
class RecordingDelegate : public WQPlayerDelegate {
public:
    void playerFeedbackStatusPts(WQPlayer *, int status, uint32_t pts) override {
        std::lock_guard<std::mutex> l(m);
        ptsList.push_back(pts);
        statuses.push_back(status);
    }
    // Each call is stored as its own batch, so tests can check that no call is empty and that
    // order holds across calls.
    void playerFeedbackAlert(WQPlayer *, const std::vector<_AlarmInfo> &alarms) override {
        std::lock_guard<std::mutex> l(m);
        alarmCalls.push_back(alarms);
    }
    std::vector<uint32_t> Pts() { std::lock_guard<std::mutex> l(m); return ptsList; }
    std::vector<int> Statuses() { std::lock_guard<std::mutex> l(m); return statuses; }
    std::vector<std::vector<_AlarmInfo>> AlarmCalls() { std::lock_guard<std::mutex> l(m); return alarmCalls; }

private:
    std::mutex m;
    std::vector<uint32_t> ptsList;
    std::vector<int> statuses;
    std::vector<std::vector<_AlarmInfo>> alarmCalls;
};

// Shortens the player's waits to a few milliseconds, so polling loops, pauses and stop's
// thread-exit checks finish quickly under test.
inline WQPlayerTimings FastTimings() {
    WQPlayerTimings t;
    t.alarmInterval = std::chrono::milliseconds(5);
    t.threadExitPoll = std::chrono::milliseconds(1);
    t.emptyQueueWait = std::chrono::milliseconds(1);
    t.pauseWait = std::chrono::milliseconds(5);
    return t;
}

// Parameters for a live device connection; the channel number is zero-based.
inline WQParams LiveParams(int channel = 0) {
    WQParams p;
    p.set(kName, "gate");
    p.set(kAddress, "127.0.0.1");
    p.set(kPort, 8000);
    p.set(kUserName, "admin");
    p.set(kPassword, "secret");
    p.set(kMaxChannelNumber, 4);
    p.set(kChannelNumber, channel);
    return p;
}

// Polls `done` every 2 ms for at most `timeoutMs`.
inline bool WaitFor(const std::function<bool()> &done, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Takes the search report a player sends its delegate.
class SearchResult : public WQPlayerDelegate {
public:
    // A null list gives a count of -1 and an empty list gives 0, so tests can tell the two apart.
    // firstName is set only when the first entry has a name pointer.
    void playerFeedbackStatusVideoFiles(WQPlayer *, int status, const std::vector<_VideoFileInfo> *files) override {
        std::lock_guard<std::mutex> l(m);
        this->status = status;
        count = files ? static_cast<int>(files->size()) : -1;
        if (files && !files->empty() && (*files)[0].pFileName) firstName = (*files)[0].pFileName;
        done = true;
        cv.notify_all();
    }
    // The predicate also covers a report that arrived before Wait was called. Wait returns false
    // after 20 seconds with no report.
    bool Wait() {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return done; });
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    int count = -1;
    std::string firstName;
};

// Takes the settings reports a player sends its delegate: statuses with
// their settings, and the counts of network reports.
class SettingsReports : public WQPlayerDelegate {
public:
    // A null settings pointer is stored as an empty vector, so records stays index-aligned with
    // statuses.
    void playerFeedbackStatusSettings(WQPlayer *, int status, const std::vector<WQSettingValue> *settings) override {
        std::lock_guard<std::mutex> l(m);
        statuses.push_back(status);
        records.push_back(settings ? *settings : std::vector<WQSettingValue>());
    }
    void playerFeedbackStatusNetworkSettingsType(WQPlayer *, int count, const std::vector<_NetworkSetting> *,
                                                 int) override {
        std::lock_guard<std::mutex> l(m);
        networkCounts.push_back(count);
    }
    // Waits for `statusCount` status reports and `networkCount` network
    // reports in all.
    bool Wait(size_t statusCount, size_t networkCount = 0) {
        return WaitFor([&] {
            std::lock_guard<std::mutex> l(m);
            return statuses.size() >= statusCount && networkCounts.size() >= networkCount;
        }, 20000);
    }
    std::mutex m;
    std::vector<int> statuses;
    std::vector<std::vector<WQSettingValue>> records;
    std::vector<int> networkCounts;
};

// A settings record's bytes, to compare records whole.
inline std::vector<uint8_t> Bytes(const _ChannelInfoSetting &s) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&s);
    return std::vector<uint8_t>(b, b + sizeof s);
}

}  // namespace wqtest
