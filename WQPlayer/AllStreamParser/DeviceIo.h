#pragma once
// One way for every device family to connect, read, wait and be stopped, so
// that a family's folder holds only its wire format and its state machine.
//
// Cancels belong to operations, not to parsers. A parser owns a StopSignal;
// every operation (a live start, a search, a channel count, a settings call)
// takes a Cancel from it when it begins. Stop calls CancelAll: everything
// begun before gives up within a slice (kCancelSliceMs), and whatever begins
// afterwards runs normally, with no flag left to clear.
//
//     int StartStream() {
//         const Cancel cancel(m_stop);
//         int fd = ConnectDevice(address, port, cancel);
//         ...
//         if (ReadExact(fd, head, sizeof head, cancel, GetRecvTimeoutMs()) != ReadEnd::kDone) ...
//     }
//     void Stop() { m_stop.CancelAll(); ... }
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// How soon a cancel is seen by a wait in progress.
constexpr int kCancelSliceMs = 20;

class StopSignal {
public:
    // Gives up every operation that took a Cancel before this call.
    void CancelAll() { m_generation.fetch_add(1); }
    uint64_t Generation() const { return m_generation.load(); }

private:
    std::atomic<uint64_t> m_generation{0};
};

// One operation's view of what can stop it: the stop signals it began under
// (their CancelAll after it began) and flags that are set while they matter.
// Copyable; the signals and flags must outlive it.
class Cancel {
public:
    Cancel() = default;   // never cancelled
    explicit Cancel(const StopSignal &signal) { Add(signal); }
    // This cancel, also given up when `signal` cancels all from now on.
    Cancel Also(const StopSignal &signal) const;
    // This cancel, also given up while `flag` reads true.
    Cancel Also(const std::atomic<bool> &flag) const;
    bool Requested() const;

private:
    static constexpr int kMost = 3;
    void Add(const StopSignal &signal);
    const StopSignal *m_signals[kMost] = {};
    uint64_t m_generations[kMost] = {};
    const std::atomic<bool> *m_flags[kMost] = {};
};

// A new TCP connection to `address`:`port` within `timeoutMs` (the connect
// time-out when 0 or less); given up, and closed, as soon as `cancel` is
// requested. The descriptor, or -1 (nothing left to close).
int ConnectDevice(const std::string &address, int port, const Cancel &cancel, int timeoutMs = 0);

// How a read ended.
enum class ReadEnd {
    kDone,        // all the bytes asked for arrived
    kSilent,      // the silence limit (or the overall time) passed first
    kClosed,      // the peer closed the connection first
    kError,       // a receive error or no socket
    kCancelled,   // the operation was stopped
};

// Reads exactly `count` bytes. `silenceMs` bounds each wait for more bytes
// (a stall), `totalMs` (when above 0) the whole read. *got (when given)
// receives the bytes that arrived, also when the read fell short.
ReadEnd ReadExact(int fd, void *buffer, size_t count, const Cancel &cancel, int silenceMs, int totalMs = 0,
                  size_t *got = nullptr);

// Exactly `count` bytes within `timeoutMs` in all (the receive time-out
// when 0 or less): true when they all came.
bool ReadAll(int fd, void *buffer, size_t count, const Cancel &cancel, int timeoutMs = 0);

// One read of whatever arrives, at most `size` bytes, within `waitMs`.
// *got receives the count (0 unless kDone).
ReadEnd ReadSome(int fd, void *buffer, size_t size, const Cancel &cancel, int waitMs, size_t *got);

// Sends the whole message only when the connection has room for it now:
// for heartbeats and goodbyes, which must never hold their sender (or a lock
// it holds) while a device does not read. True when it went out.
bool SendIfRoom(int fd, const void *data, size_t length);

// The no-data rule of one family's stream (or message channel).
struct NoDataRule {
    int pollMs = 20;           // longest wait for data in one poll
    int limitMs = 10000;       // silence after which the stream counts as lost
    bool endAtLimit = true;    // false: the loss is reported (once) and polling goes on
    bool endOnClose = false;   // true: the peer's close ends the loop at once; false: it reads as silence
};

enum class ReceiveEnd { kQuit, kError, kNoData, kClosed };

struct ReceiveHooks {
    std::function<void(const uint8_t *bytes, size_t count)> data;   // every read that brought bytes
    std::function<bool()> paused;       // while true, silence is not counted (optional)
    std::function<void()> silenceLimit; // the limit was passed: called once per silence (optional)
};

// Reads `fd` in pieces of at most `chunk` bytes until `quit` reads true, the
// connection fails or closes (by the rule) or silence passes the rule's limit
// (when it ends the loop). Data are read again at once while they keep coming.
ReceiveEnd ReceiveLoop(int fd, size_t chunk, const NoDataRule &rule, const std::atomic<bool> &quit,
                       const ReceiveHooks &hooks);
