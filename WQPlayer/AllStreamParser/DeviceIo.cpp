/*
 * Socket connect, read and send built on poll and recv/send with MSG_DONTWAIT. Every wait is cut
 * into slices of at most kCancelSliceMs, or five of them in ReceiveLoop, so a Cancel or quit flag
 * is checked between slices. ReadAll calls ReadExact, which calls ReadSome repeatedly, each time
 * with what is left of the time budget. ReceiveLoop hands each read to its hooks and times the
 * silence between reads.
 */
#include "DeviceIo.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "NetUtils.h"

namespace {
using Clock = std::chrono::steady_clock;

// Milliseconds until `end`: 0 once it has passed, capped at 2^30 so the int given to poll never
// overflows; 1.5 s left gives 1500.
int MsLeft(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? int(std::min<long long>(left, 1 << 30)) : 0;
}

enum class Wait { kReady, kQuiet, kFailed };

// One poll for data of at most `ms`.
Wait WaitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        // POLLNVAL means the descriptor is not open. POLLERR or POLLHUP still count as ready, so
        // the following recv reports the error (-1) or the close (0).
        if (r < 0 || (r > 0 && (p.revents & POLLNVAL))) return Wait::kFailed;
        return r > 0 ? Wait::kReady : Wait::kQuiet;
    }
}

// One recv without waiting: >0 bytes, 0 the peer closed, -1 an error,
// -2 nothing there after all.
long RecvNow(int fd, void *buffer, size_t size) {
    for (;;) {
        const ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // -2 happens when poll reported data that is no longer there; callers treat it as one more
        // quiet slice.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -2 : -1;
        return long(n);
    }
}
}  // namespace

// ---------------------------------------------------------------- cancels

void Cancel::Add(const StopSignal &signal) {
    // Only three signals fit; a fourth finds no free slot, is not recorded and cannot cancel this
    // operation.
    for (int i = 0; i < kMost; ++i)
        if (!m_signals[i]) {
            m_signals[i] = &signal;
            // Requested compares against this snapshot, so CancelAll calls made before the Cancel
            // was built never count.
            m_generations[i] = signal.Generation();
            return;
        }
}

Cancel Cancel::Also(const StopSignal &signal) const {
    Cancel c = *this;
    c.Add(signal);
    return c;
}

Cancel Cancel::Also(const std::atomic<bool> &flag) const {
    Cancel c = *this;
    for (int i = 0; i < kMost; ++i)
        if (!c.m_flags[i]) {
            c.m_flags[i] = &flag;
            break;
        }
    return c;
}

bool Cancel::Requested() const {
    for (int i = 0; i < kMost; ++i) {
        if (m_signals[i] && m_signals[i]->Generation() != m_generations[i]) return true;
        if (m_flags[i] && m_flags[i]->load()) return true;
    }
    return false;
}

// ---------------------------------------------------------------- connect

int ConnectDevice(const std::string &address, int port, const Cancel &cancel, int timeoutMs) {
    const int fd = CreateTcpSocket();
    if (fd < 0) return -1;
    // ConnectUnless polls the cancel lambda while connecting, so a Stop during connect gives up
    // within its checks.
    if (timeoutMs <= 0) timeoutMs = GetConnectTimeoutMs();
    // A failed connect has closed the socket.
    if (ConnectUnless(fd, address.c_str(), port, [&cancel] { return cancel.Requested(); }, timeoutMs) != 0) return -1;
    return fd;
}

// ---------------------------------------------------------------- reads

ReadEnd ReadSome(int fd, void *buffer, size_t size, const Cancel &cancel, int waitMs, size_t *got) {
    *got = 0;
    if (fd < 0 || !buffer || size == 0) return ReadEnd::kError;
    // A negative waitMs becomes 0: one poll that returns at once, then kSilent unless data were
    // already waiting.
    const auto end = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
    for (;;) {
        if (cancel.Requested()) return ReadEnd::kCancelled;
        // With waitMs 100 this runs up to five 20 ms polls, checking the cancel before each one.
        const Wait w = WaitReadable(fd, std::min(MsLeft(end), kCancelSliceMs));
        if (w == Wait::kFailed) return ReadEnd::kError;
        if (w == Wait::kReady) {
            const long n = RecvNow(fd, buffer, size);
            if (n > 0) {
                *got = size_t(n);
                return ReadEnd::kDone;
            }
            if (n == 0) return ReadEnd::kClosed;
            if (n == -1) return ReadEnd::kError;
        }
        // A cancel that arrives during the last slice is still reported as kCancelled rather than
        // kSilent.
        if (MsLeft(end) == 0) return cancel.Requested() ? ReadEnd::kCancelled : ReadEnd::kSilent;
    }
}

ReadEnd ReadExact(int fd, void *buffer, size_t count, const Cancel &cancel, int silenceMs, int totalMs, size_t *got) {
    size_t have = 0;
    const bool bounded = totalMs > 0;
    // When totalMs is 0 or less, `end` is never read.
    const auto end = Clock::now() + std::chrono::milliseconds(bounded ? totalMs : 0);
    ReadEnd how = ReadEnd::kDone;
    while (have < count) {
        int wait = silenceMs;
        // With silenceMs 500 and totalMs 1200, each ReadSome waits at most 500 ms and never past
        // the 1200 ms total. Once the total is used up, the read ends kSilent without another
        // ReadSome.
        if (bounded) wait = std::min(wait, MsLeft(end));
        if (bounded && wait == 0) {
            how = ReadEnd::kSilent;
            break;
        }
        size_t n = 0;
        how = ReadSome(fd, static_cast<uint8_t *>(buffer) + have, count - have, cancel, wait, &n);
        if (how != ReadEnd::kDone) break;
        have += n;
    }
    if (got) *got = have;
    // A short read returns the reason it stopped. A count of 0 never enters the loop and returns
    // kDone.
    return have == count ? ReadEnd::kDone : how;
}

bool ReadAll(int fd, void *buffer, size_t count, const Cancel &cancel, int timeoutMs) {
    if (timeoutMs <= 0) timeoutMs = GetRecvTimeoutMs();
    // The same value bounds each stall and the whole read.
    return ReadExact(fd, buffer, count, cancel, timeoutMs, timeoutMs) == ReadEnd::kDone;
}

// ---------------------------------------------------------------- sends

bool SendIfRoom(int fd, const void *data, size_t length) {
    if (fd < 0 || (!data && length > 0)) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    // The zero-time poll makes the call return false at once when there is no room, before
    // anything is sent.
    if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    const auto *bytes = static_cast<const uint8_t *>(data);
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a closed peer fail with an error instead of raising SIGPIPE.
        const ssize_t n = send(fd, bytes + sent, length - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Writable means room for far more than a short message; a message
        // that went out in part is finished within the send time-out, as
        // every other send is, so the peer never sees half of it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && sent > 0)
            return SendData(fd, bytes + sent, int(length - sent)) == int(length - sent);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- receive loop

ReceiveEnd ReceiveLoop(int fd, size_t chunk, const NoDataRule &rule, const std::atomic<bool> &quit,
                       const ReceiveHooks &hooks) {
    if (fd < 0) return ReceiveEnd::kError;
    // At least one byte, so a chunk of 0 still reads.
    std::vector<uint8_t> buffer(std::max<size_t>(chunk, 1));
    auto lastData = Clock::now();
    bool told = false;     // the loss of this silence has been reported
    bool closed = false;   // the peer has closed: only time passes from now on
    while (!quit.load()) {
        if (!closed) {
            // Slices, so that quit is seen within one.
            const Wait w = WaitReadable(fd, std::min(rule.pollMs, kCancelSliceMs * 5));
            if (w == Wait::kFailed) return ReceiveEnd::kError;
            if (w == Wait::kReady) {
                const long n = RecvNow(fd, buffer.data(), buffer.size());
                if (n > 0) {
                    if (hooks.data) hooks.data(buffer.data(), size_t(n));
                    lastData = Clock::now();
                    told = false;
                    continue;   // read again at once while data keeps coming
                }
                if (n == -1) return ReceiveEnd::kError;
                if (n == 0) {
                    if (rule.endOnClose) return ReceiveEnd::kClosed;
                    closed = true;
                }
            }
        }
        // At end of stream the socket stays readable with recv returning 0, so after a close the
        // loop sleeps instead of polling.
        if (closed) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(rule.pollMs, kCancelSliceMs)));
        const auto now = Clock::now();
        // Each paused pass resets the silence clock, so the limit counts only from the end of the
        // pause.
        if (hooks.paused && hooks.paused()) lastData = now;   // a pause is not silence
        // `told` makes silenceLimit fire once per silence; only new data clear it. After a close
        // it stays set, so the loss is reported once.
        if (!told && now - lastData > std::chrono::milliseconds(rule.limitMs)) {
            told = true;
            if (hooks.silenceLimit) hooks.silenceLimit();
            if (rule.endAtLimit) return ReceiveEnd::kNoData;
        }
    }
    return ReceiveEnd::kQuit;
}
