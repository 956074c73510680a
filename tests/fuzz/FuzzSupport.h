#pragma once
// Helpers shared by the fuzz targets.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace fuzz {

// Hands `data` to `take` in pieces, as a peer's bytes arrive over TCP: the
// first byte picks how the rest is cut (0: in one piece), so the fuzzer
// explores splits of a message as well as its contents.
template <typename Take>
void ForEachPiece(const uint8_t *data, size_t size, Take take) {
    if (size == 0) return;
    const unsigned pattern = data[0];
    ++data;
    --size;
    for (size_t i = 0; size > 0; ++i) {
        size_t n = size;
        if (pattern != 0) n = 1 + (pattern * (i + 3) * 37) % (pattern < 128 ? 64 : 4096);
        if (n > size) n = size;
        take(data, n);
        data += n;
        size -= n;
    }
}

// Cuts Annex-B bytes into access units as a camera delivers them: NAL units
// gather until a picture slice (type 1 or 5) ends one; bytes without any
// start code are one unit.
template <typename Take>
void ForEachAccessUnit(const uint8_t *data, size_t size, Take take) {
    auto nextStartCode = [&](size_t from) {
        for (size_t i = from; i + 3 <= size; ++i)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
        return size;
    };
    size_t unitStart = nextStartCode(0);
    if (unitStart == size) {
        if (size > 0) take(data, size);
        return;
    }
    size_t at = unitStart;
    while (at < size) {
        const size_t next = nextStartCode(at + 3);
        const uint8_t type = at + 3 < size ? data[at + 3] & 0x1F : 0;
        if (type == 1 || type == 5 || next == size) {
            take(data + unitStart, next - unitStart);
            unitStart = next;
        }
        at = next;
    }
}

// Little reader over the input, for targets that take a few words of
// settings before the bytes under test. Runs dry as zeros.
class Input {
public:
    Input(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint32_t Word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
        return v;
    }
    const uint8_t *Rest() const { return m_data + m_pos; }
    size_t RestSize() const { return m_size - m_pos; }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A connected socket whose peer has sent `size` bytes (as many as the socket
// buffer holds) and closed: a reader of it sees the bytes, then the end.
// -1 when no pair could be made. The caller closes it.
inline int SocketWithBytes(const uint8_t *data, size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    int big = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fds[0], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    close(fds[0]);
    return fds[1];
}

// `size` writable bytes that end exactly at an inaccessible page, so a write
// or read one byte past the end faults under any build.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t size) : m_size(size) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        m_dataPages = (size + page - 1) / page * page;
        m_length = m_dataPages + page;
        void *p = mmap(nullptr, m_length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        m_base = static_cast<uint8_t *>(p);
        if (mprotect(m_base + m_dataPages, page, PROT_NONE) != 0) {
            munmap(m_base, m_length);
            m_base = nullptr;
        }
    }
    ~GuardedBytes() {
        if (m_base) munmap(m_base, m_length);
    }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    bool ok() const { return m_base != nullptr; }
    uint8_t *data() { return m_base + (m_dataPages - m_size); }
    size_t size() const { return m_size; }

private:
    size_t m_size;
    size_t m_dataPages = 0, m_length = 0;
    uint8_t *m_base = nullptr;
};

// A peer on 127.0.0.1 (port chosen by the system) for readers that make
// their own connection: each connection it accepts is given to the handler
// of the moment, then closed by the peer. The peer closes first, so the
// client side ends without TIME_WAIT and a long run does not use up ports.
// Serve() sets the handler for the connections to come; WaitIdle() returns
// once no connection is waiting or being handled, so the next input never
// meets the previous one's connection.
class LoopbackPeer {
public:
    using Handler = std::function<void(int fd)>;

    LoopbackPeer() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(m_listen, 64) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Loop(); });
    }
    ~LoopbackPeer() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_quit = true;
        }
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) close(m_listen);
    }
    LoopbackPeer(const LoopbackPeer &) = delete;
    LoopbackPeer &operator=(const LoopbackPeer &) = delete;

    int Port() const { return m_port; }
    void Serve(Handler handler) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_handler = std::move(handler);
    }
    void WaitIdle() {
        std::unique_lock<std::mutex> lock(m_lock);
        while (m_busy || Pending(0)) m_idle.wait_for(lock, std::chrono::milliseconds(5));
    }

    // Helpers for handlers: reads until `want` bytes came, `until` (when not
    // empty) is seen in what came, or the client closed or stayed silent for
    // `silenceMs`.
    static std::string Read(int fd, size_t want, const std::string &until = std::string(), int silenceMs = 1000) {
        std::string got;
        char buf[4096];
        while (got.size() < want && !(!until.empty() && got.find(until) != std::string::npos)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, silenceMs) <= 0) break;
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        return got;
    }
    // Writes it all, waiting while the client is slow; gives up when the
    // client is gone or takes nothing for ten seconds.
    static void Write(int fd, const uint8_t *data, size_t size) {
        while (size > 0) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, 10000) <= 0) return;
                continue;
            }
            if (n <= 0) return;
            data += n;
            size -= size_t(n);
        }
    }

private:
    bool Pending(int timeoutMs) {
        pollfd p{m_listen, POLLIN, 0};
        return poll(&p, 1, timeoutMs) > 0;
    }
    void Loop() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_quit) return;
            }
            if (!Pending(10)) continue;
            Handler handler;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_busy = true;   // before the accept, so WaitIdle never sees neither
                handler = m_handler;
            }
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (handler) handler(fd);
                close(fd);
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_busy = false;
            }
            m_idle.notify_all();
        }
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_idle;
    Handler m_handler;
    bool m_busy = false;
    bool m_quit = false;
};

// A folder of its own under /tmp (or under `base`, such as /dev/shm for a
// target whose reader syncs its files, where a sync costs nothing; /tmp when
// `base` cannot take it) for targets that read or write files: made on first
// use, emptied by Empty() after each input, removed at exit. Keep one as a
// function-local static.
class ScratchFolder {
public:
    explicit ScratchFolder(const char *prefix, const char *base = "/tmp") {
        std::string pattern = std::string(base) + "/" + prefix + "-XXXXXX";
        if (!mkdtemp(&pattern[0])) {
            pattern = std::string("/tmp/") + prefix + "-XXXXXX";
            if (!mkdtemp(&pattern[0])) abort();
        }
        m_path = pattern;
    }
    ~ScratchFolder() {
        Empty();
        rmdir(m_path.c_str());
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;

    const std::string &Path() const { return m_path; }
    // Writes the input into a file of that name in the folder; its path.
    std::string WriteFile(const char *name, const uint8_t *data, size_t size) const {
        const std::string path = m_path + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        if (!f) abort();
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
        return path;
    }
    // Removes every file an input left, and empty folders (the targets make
    // no deeper ones).
    void Empty() const {
        if (DIR *dir = opendir(m_path.c_str())) {
            while (struct dirent *e = readdir(dir)) {
                if (e->d_name[0] == '.') continue;
                const std::string path = m_path + "/" + e->d_name;
                if (unlink(path.c_str()) != 0 && errno == EISDIR) rmdir(path.c_str());
            }
            closedir(dir);
        }
    }

private:
    std::string m_path;
};

}  // namespace fuzz
