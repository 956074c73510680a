#pragma once
// Helpers shared by the fuzz targets.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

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

}  // namespace fuzz
