#pragma once
// Devices that stop taking part, on loopback, for the tests of Stop:
//
// - StalledListener: a port whose listener no longer accepts. Its queue of
//   connections waiting to be accepted is full, so the kernel drops further
//   connection attempts and a client's connect hangs until it gives up.
// - SilentListener: accepts every connection and never sends a byte; it
//   counts the connections it took and the bytes each sent.
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "IUSParser.h"
#include "NetUtils.h"

namespace wqtest {

// Waits of a device exchange in the tests of Stop: only a Stop can end one
// within the bound (Stop itself is built to take under a second).
constexpr int kLongWaitMs = 60000;
constexpr int kStopBoundMs = 20000;

inline long long MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// Runs `operation` on a thread of its own; once `begun` holds (bounded
// wait) calls `stop`. Returns the time from the stop until the operation
// had returned too, or -1 when it never began.
template <class Operation, class Begun, class Stop>
long long StopWhileRunning(Operation operation, Begun begun, Stop stop) {
    std::thread running(operation);
    if (!begun()) {
        stop();
        running.join();
        return -1;
    }
    const auto at = std::chrono::steady_clock::now();
    stop();
    running.join();
    return MsSince(at);
}

inline int LoopbackListener(int backlog, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// Connects to a loopback port whose listener no longer accepts until one
// attempt stays pending: the listener's queue is full, so the kernel drops
// further attempts and a client's connect hangs. The connections made are
// added to `fillers` (the caller closes them). True when an attempt hung
// within `attempts` tries.
inline bool FillAcceptQueue(int port, std::vector<int> &fillers, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c < 0) return false;
        fcntl(c, F_SETFL, fcntl(c, F_GETFL) | O_NONBLOCK);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        int r = connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(c);
        if (r == 0) continue;
        pollfd p{c, POLLOUT, 0};
        if (poll(&p, 1, 200) == 0) return true;   // this attempt hangs: so will the client's
    }
    return false;
}

class StalledListener {
public:
    StalledListener() {
        m_fd = LoopbackListener(0, &m_port);
        m_stalled = m_fd >= 0 && FillAcceptQueue(m_port, m_fillers, 16);
    }
    ~StalledListener() {
        for (int c : m_fillers) close(c);
        if (m_fd >= 0) close(m_fd);
    }
    int Port() const { return m_port; }
    bool Stalled() const { return m_stalled; }

private:
    int m_fd = -1;
    int m_port = 0;
    bool m_stalled = false;
    std::vector<int> m_fillers;
};

class SilentListener {
public:
    SilentListener() {
        m_fd = LoopbackListener(16, &m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~SilentListener() {
        m_quit = true;
        m_thread.join();
        for (int c : m_accepted) close(c);
        if (m_fd >= 0) close(m_fd);
    }
    int Port() const { return m_port; }
    // Waits (bounded) until `n` connections were accepted and the n-th of
    // them sent at least `bytes` bytes.
    bool WaitFor(size_t n, size_t bytes = 1, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> l(m_lock);
        return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs),
                                  [&] { return n > 0 && m_received.size() >= n && m_received[n - 1] >= bytes; });
    }

private:
    void Run() {
        while (!m_quit) {
            std::vector<pollfd> ps{{m_fd, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> l(m_lock);
                // A connection the client closed is no longer polled (-1 is skipped).
                for (size_t i = 0; i < m_accepted.size(); ++i) ps.push_back({m_open[i] ? m_accepted[i] : -1, POLLIN, 0});
            }
            if (poll(ps.data(), ps.size(), 20) <= 0) continue;
            std::lock_guard<std::mutex> l(m_lock);
            if (ps[0].revents & POLLIN) {
                int c = accept(m_fd, nullptr, nullptr);
                if (c >= 0) {
                    m_accepted.push_back(c);
                    m_received.push_back(0);
                    m_open.push_back(true);
                }
            }
            for (size_t i = 1; i < ps.size(); ++i) {
                if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
                char b[4096];
                ssize_t n = recv(ps[i].fd, b, sizeof b, MSG_DONTWAIT);
                if (n > 0) m_received[i - 1] += size_t(n);
                if (n <= 0 && !(n < 0 && errno == EAGAIN)) m_open[i - 1] = false;   // closed by the client
            }
            m_changed.notify_all();
        }
    }
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<int> m_accepted;
    std::vector<size_t> m_received;
    std::vector<bool> m_open;
};

// One exchange of a parser with a device that falls silent in the middle:
// Stop must end it (and return) within the bound, and the exchange fails.
struct SilentExchange {
    const char *name;
    std::function<int(IUSParser &)> call;
};

// For each exchange: a new parser from `make`, pointed at a silent device by
// `prepare`; the exchange runs until the device has `requestBytes` of its
// request on connection `connection` (1-based), then Stop. Connects and
// reads wait a minute meanwhile, so only Stop can end them in time.
inline void StopEachSilentExchange(const std::vector<SilentExchange> &exchanges,
                                   const std::function<std::unique_ptr<IUSParser>()> &make,
                                   const std::function<void(IUSParser &, int port)> &prepare, size_t connection,
                                   size_t requestBytes) {
    for (const SilentExchange &e : exchanges) {
        SilentListener silent;
        SetConnectTimeoutMs(kLongWaitMs);
        SetRecvTimeoutMs(kLongWaitMs);
        std::unique_ptr<IUSParser> parser = make();
        prepare(*parser, silent.Port());
        int result = 99;
        const long long ms = StopWhileRunning([&] { result = e.call(*parser); },
                                              [&] { return silent.WaitFor(connection, requestBytes); },
                                              [&] { parser->Stop(); });
        EXPECT_GE(ms, 0) << e.name << ": the request never came";
        EXPECT_LT(ms, kStopBoundMs) << e.name;
        EXPECT_LE(result, 0) << e.name;
    }
}

}  // namespace wqtest
