/*
 * Implements the fake WQSP stream server. It listens on loopback and runs one background thread
 * that polls the wake pipe, the listener and every connection. Each connection's bytes are
 * buffered and split into length-prefixed packets. HandlePacket takes each packet under the mutex,
 * moves the connection through its login, channel-request and open stages, and records what
 * arrived; the locked getters and the Wait methods read those records, waking on the shared
 * condition variable. Tests send traffic to the newest connection through Send, SendSplit and
 * Relay, using the static chunk builders. Start must come before any traffic; Stop, also run by
 * the destructor, wakes and joins the thread before closing the sockets.
 */
#include "WqspStreamServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "../common/ConnectionThreads.h"

namespace {

// Writes into bytes already allocated, so callers size the vector first. Here it fills only the
// 4-byte length prefix at offset 0, the one big-endian field.
void PutBe32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v >> 24);
    b[at + 1] = static_cast<uint8_t>(v >> 16);
    b[at + 2] = static_cast<uint8_t>(v >> 8);
    b[at + 3] = static_cast<uint8_t>(v);
}
void PutLe16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetBe32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
uint32_t GetLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// A fixed-width field holding exactly `text` and zeros after it.
bool FieldIs(const std::vector<uint8_t> &p, size_t at, size_t width, const std::string &text) {
    // A text as long as the field or longer is rejected, so a match has at least one zero after
    // its text. Example: "PC" in 8 bytes needs P, C and six zeros. Callers must ensure p holds
    // at+width bytes.
    if (text.size() >= width) return false;
    for (size_t i = 0; i < width; ++i) {
        uint8_t want = i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
        if (p[at + i] != want) return false;
    }
    return true;
}

// Retries on EINTR. When the send buffer is full it waits up to 5 seconds for room. Any other
// error, or a zero-byte send, fails. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool WriteAll(int fd, const uint8_t *data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 5000) <= 0) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

WqspStreamServer::WqspStreamServer(WqspServerOptions options) : options_(std::move(options)) {}

WqspStreamServer::~WqspStreamServer() { Stop(); }

// The pipe lets Stop end Run's poll at once instead of after its 50 ms timeout. If pipe2 fails,
// the listening socket stays open until Stop closes it.
bool WqspStreamServer::Start() {
    listenFd_ = toolconnections::ListenOnLoopback(options_.port, &port_);
    if (listenFd_ < 0) return false;
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

// stop_ is set under the lock, and the pipe byte ends the poll early. Sockets close only after the
// join, so the thread never polls a closed descriptor. A second call finds no thread and all
// descriptors at -1.
void WqspStreamServer::Stop() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        char b = 1;
        (void)!write(wakeFds_[1], &b, 1);
        thread_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    CloseAllLocked();
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    for (int &fd : wakeFds_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// The caller holds mutex_. The notify lets WaitForOpenConnections see the count fall to zero.
void WqspStreamServer::CloseAllLocked() {
    for (auto &c : conns_)
        if (c.fd >= 0) close(c.fd);
    conns_.clear();
    changed_.notify_all();
}

void WqspStreamServer::SetLoginCode(uint8_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.loginCode = code;
}

void WqspStreamServer::SetAnswerLogin(bool answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answerLogin_ = answer;
}

void WqspStreamServer::SetChannelResult(uint8_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    options_.channelResult = result;
}

// Non-empty bytes replace the built reply for every later login, right or wrong. An empty vector
// brings the built reply back.
void WqspStreamServer::SetLoginReply(const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    loginReply_ = bytes;
}

std::vector<std::vector<uint8_t>> WqspStreamServer::Logins() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logins_;
}

std::vector<std::vector<uint8_t>> WqspStreamServer::ChannelRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return channelRequests_;
}

int WqspStreamServer::BadRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return badRequests_;
}

bool WqspStreamServer::WaitForLogins(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return logins_.size() >= count; });
}

bool WqspStreamServer::WaitForChannelRequests(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return channelRequests_.size() >= count; });
}

int WqspStreamServer::OpenConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(conns_.size());
}

// Waits for an exact count rather than a minimum, so a test can also wait for connections to drop.
bool WqspStreamServer::WaitForOpenConnections(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return static_cast<int>(conns_.size()) == count; });
}

bool WqspStreamServer::Send(const std::vector<uint8_t> &bytes) { return SendSplit(bytes, {}); }

// Each cut ends a piece. Cuts past the end are clamped, cuts below the previous one are skipped,
// and repeated cuts send nothing. The lock is taken per piece, with a 1 ms pause between pieces.
// Example: 10 bytes with cuts {3,3,12} send bytes 0-3, then 3-10. Returns false if no connection
// is open at any piece.
bool WqspStreamServer::SendSplit(const std::vector<uint8_t> &bytes, const std::vector<size_t> &cuts) {
    size_t from = 0;
    std::vector<size_t> ends(cuts);
    ends.push_back(bytes.size());
    for (size_t end : ends) {
        end = std::min(end, bytes.size());
        if (end < from) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (conns_.empty()) return false;
            if (end > from && !WriteAll(conns_.back().fd, bytes.data() + from, end - from)) return false;
        }
        from = end;
        if (end < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The media value is read under the lock and goes out before any video. A frame over 65535 bytes
// ends the relay with false, because the chunk's size field is 16 bits; earlier frames have
// already been sent.
bool WqspStreamServer::Relay(const std::vector<StreamFrame> &frames) {
    uint8_t value;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        value = options_.mediaValue;
    }
    if (!Send(MediaValueChunk(value))) return false;
    for (const auto &f : frames) {
        if (f.data.size() > 0xFFFF) return false;
        if (!Send(VideoChunk(f.key ? 0x63 : 0x65, f.timeStamp, f.data))) return false;
    }
    return true;
}

void WqspStreamServer::DropConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseAllLocked();
}

// 28 bytes: prefix 24, type 4, result at 5, kind 0x61 at 7, value at 27; bytes 8 to 26 stay zero.
std::vector<uint8_t> WqspStreamServer::MediaValueChunk(uint8_t value, uint8_t result) {
    std::vector<uint8_t> b(28, 0);
    PutBe32(b, 0, 24);
    b[4] = 4;
    b[5] = result;
    b[7] = 0x61;
    b[27] = value;
    return b;
}

// The prefix counts all bytes after itself: 10 header bytes plus the data, so 100 data bytes give
// a prefix of 110.
std::vector<uint8_t> WqspStreamServer::AudioChunk(uint32_t timeStamp, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> b(14 + data.size(), 0);
    PutBe32(b, 0, static_cast<uint32_t>(b.size() - 4));
    b[4] = 4;
    b[5] = 1;
    b[7] = 0x62;
    PutLe32(b, 8, timeStamp);
    PutLe16(b, 12, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + 14);
    return b;
}

// Bytes 8 to 17 stay zero. Example: a 1000-byte frame makes a 1024-byte chunk with prefix 1020.
std::vector<uint8_t> WqspStreamServer::VideoChunk(uint8_t kind, uint32_t timeStamp, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> b(24 + data.size(), 0);
    PutBe32(b, 0, static_cast<uint32_t>(b.size() - 4));
    b[4] = 4;
    b[5] = 1;
    b[7] = kind;
    PutLe32(b, 18, timeStamp);
    PutLe16(b, 22, static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), b.begin() + 24);
    return b;
}

// Each entry is an ACQID followed by a byte of 1. Example: ids {7} give 15 bytes, with prefix 11,
// count 1 at offset 6, 7 at offset 10 and 1 at offset 14.
std::vector<uint8_t> WqspStreamServer::LoginReply(uint8_t code, const std::vector<uint32_t> &acqIds) {
    std::vector<uint8_t> b(10 + 5 * acqIds.size(), 0);
    PutBe32(b, 0, static_cast<uint32_t>(b.size() - 4));
    b[4] = 2;
    b[5] = code;
    PutLe32(b, 6, static_cast<uint32_t>(acqIds.size()));
    for (size_t i = 0; i < acqIds.size(); ++i) {
        PutLe32(b, 10 + 5 * i, acqIds[i]);
        b[14 + 5 * i] = 1;
    }
    return b;
}

// Accepts only the exact 68-byte layout, with every padding byte zero. It reads options_, so
// callers must hold the lock.
bool WqspStreamServer::CheckLogin(const std::vector<uint8_t> &p) const {
    if (p.size() != 68 || GetBe32(p.data()) != 64 || p[4] != 1) return false;
    if (!FieldIs(p, 5, 30, options_.account) || !FieldIs(p, 35, 20, options_.password)) return false;
    if (p[55] != 0 || !FieldIs(p, 56, 8, "PC")) return false;
    return p[64] == 0 && p[65] == 0 && p[66] == 0 && p[67] == 0;
}

// Under the lock.
void WqspStreamServer::HandlePacket(Conn &c, const std::vector<uint8_t> &p) {
    // Stage 0 treats any packet as a login. The packet is recorded before the check, so Logins
    // also holds wrong attempts.
    if (c.stage == 0) {
        logins_.push_back(p);
        changed_.notify_all();
        bool right = CheckLogin(p);
        if (!right) ++badRequests_;
        // With replies held back, the connection stays in stage 0, and its next packet is read as
        // another login.
        if (!answerLogin_) return;
        std::vector<uint8_t> reply =
            !loginReply_.empty() ? loginReply_ : LoginReply(right ? options_.loginCode : 2, options_.acqIds);
        WriteAll(c.fd, reply.data(), reply.size());
        // Only a right login answered with code 1 advances. A refusal or any other code keeps
        // stage 0, so a retry is handled as a new login.
        if (right && options_.loginCode == 1) c.stage = 1;
        return;
    }
    // Every packet after the login is recorded before it is validated.
    channelRequests_.push_back(p);
    changed_.notify_all();
    // A known request is exactly 10 bytes: prefix 6, type 3, one of options_.acqIds and a trailing
    // zero. A second request in stage 2 also counts as bad.
    bool known = p.size() == 10 && GetBe32(p.data()) == 6 && p[4] == 3 && p[9] == 0 &&
                 std::find(options_.acqIds.begin(), options_.acqIds.end(), GetLe32(&p[5])) != options_.acqIds.end();
    if (!known || c.stage != 1) {
        ++badRequests_;
        return;
    }
    // Success sends nothing here; the data comes later from Send or Relay. Only a result other
    // than 1 answers at once, with a refusal chunk.
    c.stage = 2;
    if (options_.channelResult != 1) {
        auto refusal = MediaValueChunk(0, options_.channelResult);
        WriteAll(c.fd, refusal.data(), refusal.size());
    }
}

// The poll set is rebuilt each round under the lock, and poll itself runs unlocked so tests can
// call in meanwhile. Index 0 is the wake pipe, index 1 the listener, and index 2 onward the
// connections in conns_ order.
void WqspStreamServer::Run() {
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            fds.push_back({wakeFds_[0], POLLIN, 0});
            fds.push_back({listenFd_, POLLIN, 0});
            for (const auto &c : conns_) fds.push_back({c.fd, POLLIN, 0});
        }
        poll(fds.data(), fds.size(), 50);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (fds[1].revents & POLLIN) {
            // TCP_NODELAY lets small replies such as a login reply leave without delay.
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                Conn c;
                c.fd = fd;
                conns_.push_back(c);
                changed_.notify_all();
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Connections are looked up by descriptor because conns_ may change while poll runs
            // unlocked, for example when DropConnections clears it.
            auto it = std::find_if(conns_.begin(), conns_.end(), [&](const Conn &c) { return c.fd == fds[i].fd; });
            if (it == conns_.end()) continue;
            uint8_t chunk[4096];
            ssize_t n = recv(it->fd, chunk, sizeof chunk, MSG_DONTWAIT);
            // A closed peer or a hard error drops the connection. EAGAIN and EINTR simply wait for
            // the next round.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(it->fd);
                conns_.erase(it);
                changed_.notify_all();
                continue;
            }
            if (n < 0) continue;
            it->buf.insert(it->buf.end(), chunk, chunk + n);
            bool bad = false;
            // A length of 0 or over 4096 marks the stream bad. A partial packet waits for more
            // bytes; for example, prefix 64 needs 68 buffered bytes.
            while (it->buf.size() >= 4) {
                uint32_t len = GetBe32(it->buf.data());
                if (len == 0 || len > 4096) {
                    bad = true;
                    break;
                }
                if (it->buf.size() < len + 4) break;
                std::vector<uint8_t> packet(it->buf.begin(), it->buf.begin() + len + 4);
                it->buf.erase(it->buf.begin(), it->buf.begin() + len + 4);
                // HandlePacket never adds or removes connections, so the iterator stays valid
                // through the loop.
                HandlePacket(*it, packet);
            }
            if (bad) {
                ++badRequests_;
                close(it->fd);
                conns_.erase(it);
                changed_.notify_all();
            }
        }
    }
}
