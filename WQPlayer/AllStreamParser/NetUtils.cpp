/*
 * Wraps POSIX TCP sockets for the device parsers. It provides process-wide timeouts held in
 * atomics, host-name lookup, a connect bounded by time and by a cancel test, a send loop, several
 * receive styles, a graceful close, sleeping and thread start. The host-name lookup can run on a
 * helper thread so that a cancel is not held up. ConnectUnless leaves a connected socket in
 * non-blocking mode, which is why SendData waits on EAGAIN and the receive helpers poll before
 * reading. Every connect failure after the argument check closes the descriptor, so the caller
 * must not close it again.
 */
#include "NetUtils.h"

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {
// These are read on every call, so a changed timeout applies to the next connect, send or receive
// on any socket.
std::atomic<int> g_connectTimeoutMs{kDefaultConnectTimeoutMs};
std::atomic<int> g_recvTimeoutMs{kDefaultRecvTimeoutMs};
std::atomic<int> g_closeDrainMs{kDefaultCloseDrainMs};

using Clock = std::chrono::steady_clock;

// Waits for `events` on one descriptor for at most `timeoutMs`, resuming after
// signals with the time that is left. >0 ready, 0 timed out, -1 failed.
int WaitFor(int sock, short events, int timeoutMs, short *revents) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        struct pollfd p;
        p.fd = sock;
        p.events = events;
        p.revents = 0;
        int left = 0;
        // A timeoutMs of 0 or less polls once without blocking. Otherwise each pass waits only for
        // what remains until the deadline, so an interrupted poll does not restart the full wait.
        if (timeoutMs > 0) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && revents) *revents = p.revents;
        // POLLNVAL means the descriptor is not open and is reported as failure. POLLERR or POLLHUP
        // still count as ready, and the following recv or getsockopt reports the error.
        if (r > 0 && (p.revents & POLLNVAL)) return -1;
        return r;
    }
}

int RecvOnce(int sock, void *buffer, int size) {
    for (;;) {
        ssize_t n = recv(sock, buffer, static_cast<size_t>(size), 0);
        if (n < 0 && errno == EINTR) continue;
        // On a non-blocking socket an empty queue gives 0, the same value recv returns when the
        // peer has closed.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return static_cast<int>(n);
    }
}

std::atomic<HostResolver> g_resolver{nullptr};

int Resolve(const char *name, char *out) {
    HostResolver r = g_resolver.load();
    // A resolver installed with SetHostResolver replaces the getaddrinfo lookup.
    return r ? r(name, out) : ResolveHostName(name, out);
}

// A name lookup can hang for as long as the name service takes. With a
// cancel flag the lookup runs on a helper thread, so that whoever stops the
// client does not wait for it; an abandoned lookup finishes on its own and
// frees what it shares with the caller.
int ResolveUnlessCancelled(const char *name, char *out, const std::function<bool()> &cancelled) {
    if (!cancelled) return Resolve(name, out);
    struct Lookup {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int result = -1;
        char text[16] = {0};
    };
    // Shared ownership keeps the result slot alive for a detached worker after this call has
    // returned.
    auto lookup = std::make_shared<Lookup>();
    std::thread worker;
    try {
        // The name is copied because the caller's string may be gone when an abandoned lookup
        // finishes.
        worker = std::thread([lookup, copy = std::string(name)] {
            char text[16] = {0};
            int r = Resolve(copy.c_str(), text);
            std::lock_guard<std::mutex> lock(lookup->lock);
            lookup->result = r;
            std::memcpy(lookup->text, text, sizeof text);
            lookup->finished = true;
            lookup->done.notify_all();
        });
    } catch (const std::system_error &) {
        // If no thread can be started, the lookup runs here and cannot be cancelled.
        return Resolve(name, out);
    }
    std::unique_lock<std::mutex> lock(lookup->lock);
    while (!lookup->finished) {
        if (cancelled()) {
            worker.detach();   // abandoned: it finishes on its own
            return -1;
        }
        // Waking every 20 ms bounds how long a cancel goes unnoticed.
        lookup->done.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Finished: the thread is about to end; wait for it so that no thread
    // of ours is still ending when the caller (or the process) goes on.
    lock.unlock();
    worker.join();
    lock.lock();
    if (lookup->result == 1) std::snprintf(out, 16, "%s", lookup->text);
    return lookup->result;
}

// Each failure path of ConnectUnless ends here, so after a failed connect the caller holds no open
// descriptor.
int FailConnect(int sock) {
    close(sock);
    static const char kMessage[] = "Cannot Connect the server!\n";
    std::fwrite(kMessage, 1, sizeof kMessage - 1, stderr);
    std::fflush(stderr);
    return -1;
}
}  // namespace

void SetHostResolver(HostResolver resolver) { g_resolver = resolver; }

// A zero or negative value restores the default rather than disabling the timeout.
void SetConnectTimeoutMs(int ms) { g_connectTimeoutMs = ms > 0 ? ms : kDefaultConnectTimeoutMs; }
int GetConnectTimeoutMs() { return g_connectTimeoutMs; }
void SetRecvTimeoutMs(int ms) { g_recvTimeoutMs = ms > 0 ? ms : kDefaultRecvTimeoutMs; }
int GetRecvTimeoutMs() { return g_recvTimeoutMs; }
void SetCloseDrainMs(int ms) { g_closeDrainMs = ms > 0 ? ms : kDefaultCloseDrainMs; }
int GetCloseDrainMs() { return g_closeDrainMs; }

int CreateTcpSocket() {
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? -1 : s;
}

int IsIpAddress(const char *address) {
    if (!address) return -1;
    for (const char *p = address; *p; ++p)
        if (std::isalpha(static_cast<unsigned char>(*p))) return 0;
    return 1;
}

int ResolveHostName(const char *name, char *out) {
    if (!name || !out) return -1;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return -1;
    int result = -1;
    for (struct addrinfo *a = res; a; a = a->ai_next) {
        // Only the first IPv4 entry is used. s_addr is in network order, so its bytes in memory
        // already follow the dotted-quad order.
        if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(struct sockaddr_in)) continue;
        const auto *sin = reinterpret_cast<const struct sockaddr_in *>(a->ai_addr);
        const auto *b = reinterpret_cast<const unsigned char *>(&sin->sin_addr.s_addr);
        std::snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        result = 1;
        break;
    }
    freeaddrinfo(res);
    return result;
}

int ConnectWithTimeout(int sock, const char *address, int port) {
    return ConnectWithTimeout(sock, address, port, nullptr);
}

int ConnectWithTimeout(int sock, const char *address, int port, const std::atomic<bool> *cancel) {
    return ConnectWithTimeout(sock, address, port, cancel, g_connectTimeoutMs.load());
}

int ConnectWithTimeout(int sock, const char *address, int port, const std::atomic<bool> *cancel, int timeoutMs) {
    std::function<bool()> cancelled;
    if (cancel) cancelled = [cancel] { return cancel->load(); };
    return ConnectUnless(sock, address, port, cancelled, timeoutMs);
}

int ConnectUnless(int sock, const char *address, int port, const std::function<bool()> &cancelled, int timeoutMs) {
    if (sock < 0) return -1;
    if (cancelled && cancelled()) return FailConnect(sock);
    if (!address) return FailConnect(sock);
    char text[256] = {0};
    // An address without letters is copied as is and checked only by inet_aton below.
    if (IsIpAddress(address) != 0) {
        std::snprintf(text, sizeof text, "%s", address);
    } else {
        ResolveUnlessCancelled(address, text, cancelled);  // stays empty when the name does not resolve
        if (cancelled && cancelled()) return FailConnect(sock);
    }
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    // Only the low 16 bits of port are used: 65616 becomes 80.
    to.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    std::printf("Connect to %s on %d.\n", text, port);
    std::fflush(stdout);
    if (text[0] == 0 || inet_aton(text, &to.sin_addr) == 0) return FailConnect(sock);

    int flags = fcntl(sock, F_GETFL, 0);
    // The socket stays non-blocking after a successful connect, and the send and receive helpers
    // below rely on that.
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) return FailConnect(sock);
    // A non-blocking connect interrupted by a signal carries on by itself, so
    // EINTR is waited for like EINPROGRESS.
    int r = connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
    // 0 means the connect completed at once, with nothing to wait for.
    if (r == 0) return 0;
    if (errno != EINPROGRESS && errno != EINTR) return FailConnect(sock);

    short rev = 0;
    if (!cancelled) {
        // Without a cancel test the whole timeout is one poll.
        if (WaitFor(sock, POLLOUT, timeoutMs, &rev) <= 0) return FailConnect(sock);
    } else {
        // Waits in short slices so that a cancel is seen within one of them.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (cancelled()) return FailConnect(sock);
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (rest <= 0) return FailConnect(sock);
            // Each slice lasts at most 20 ms, or less when less time is left.
            int r = WaitFor(sock, POLLOUT, static_cast<int>(rest < 20 ? rest : 20), &rev);
            if (r < 0) return FailConnect(sock);
            if (r > 0) break;
        }
    }
    int error = 0;
    socklen_t len = sizeof error;
    // A failed connect also makes the socket writable, so SO_ERROR decides the outcome.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error != 0) return FailConnect(sock);
    return 0;
}

int SendData(int sock, const void *data, int length) {
    // A length of 0 sends nothing and returns 0.
    if (sock < 0 || length < 0 || (!data && length > 0)) return -1;
    const char *p = static_cast<const char *>(data);
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a write to a closed connection fail with an error instead of raising
        // SIGPIPE.
        ssize_t n = send(sock, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            short rev = 0;
            // A full send buffer is waited on for the receive timeout. The call returns length
            // only when every byte has gone out, and otherwise -1 with no count of what was sent.
            if (WaitFor(sock, POLLOUT, g_recvTimeoutMs.load(), &rev) <= 0) return -1;
            if (rev & (POLLERR | POLLHUP)) return -1;
            continue;
        }
        return -1;
    }
    return length;
}

int RecvWithTimeout(int sock, void *buffer, int size) {
    if (sock < 0 || !buffer || size <= 0) return -1;
    // The buffer is zeroed before the wait, so after a timeout (return 0) it holds only zeros.
    std::memset(buffer, 0, static_cast<size_t>(size));
    short rev = 0;
    int w = WaitFor(sock, POLLIN, g_recvTimeoutMs.load(), &rev);
    if (w < 0) return -1;
    if (w == 0) return 0;
    return RecvOnce(sock, buffer, size);
}

int RecvIfReady(int sock, void *buffer, int size) {
    if (sock < 0 || !buffer || size <= 0) return -1;
    short rev = 0;
    // A zero timeout makes this a check that never blocks: 0 when nothing is waiting.
    int w = WaitFor(sock, POLLIN, 0, &rev);
    if (w < 0) return -1;
    if (w == 0) return 0;
    return RecvOnce(sock, buffer, size);
}

// Returns the bytes read, 0 on timeout or peer close, and -1 on error. peerClosed is only ever set
// to true, so the caller must start it at false.
int RecvWait(int sock, void *buffer, int size, int timeoutMs, bool *peerClosed) {
    if (sock < 0 || !buffer || size <= 0) return -1;
    if (timeoutMs < 0) timeoutMs = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    short rev = 0;
    int w = WaitFor(sock, POLLIN, timeoutMs, &rev);
    if (w < 0) return -1;
    if (w == 0) return 0;
    for (;;) {
        ssize_t n = recv(sock, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) return static_cast<int>(n);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        break;
    }
    // Readable with nothing to read: the peer has closed. Its end stays
    // readable, so the rest of the wait is slept rather than polled.
    if (peerClosed) *peerClosed = true;
    auto rest = deadline - Clock::now();
    if (rest > Clock::duration::zero()) std::this_thread::sleep_for(rest);
    return 0;
}

int CloseSocket(int sock) {
    if (sock < 0) return -1;
    return close(sock);
}

int CloseSocketGracefully(int sock) {
    if (sock < 0) return -1;
    // Shutting down the sending side tells the peer that no more data follows. Its remaining data
    // is then read and discarded for at most the drain time. If shutdown fails, the socket is
    // closed at once.
    if (shutdown(sock, SHUT_WR) == 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(g_closeDrainMs.load());
        char scratch[4096];
        for (;;) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (rest <= 0) break;
            short rev = 0;
            if (WaitFor(sock, POLLIN, static_cast<int>(rest), &rev) <= 0) break;
            ssize_t n = recv(sock, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;   // the peer's end of stream, or the connection is gone
        }
    }
    return close(sock);
}

void SleepMs(int milliseconds) {
    // A zero or negative duration returns immediately.
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Returns the pthread error code, 0 on success, or EINVAL for a null handle or routine. The
// attribute object is destroyed whether or not creation succeeded.
int StartThread(pthread_t *handle, int detached, void *(*routine)(void *), void *argument) {
    if (!handle || !routine) return EINVAL;
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) return r;
    pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    r = pthread_create(handle, &attr, routine, argument);
    pthread_attr_destroy(&attr);
    return r;
}
