/*
 * Runs a loopback TCP server for a packet protocol with a 40-byte little-endian head. Start opens
 * the listener and a wake pipe, then starts Run on its own thread. Run polls every 10 ms to accept
 * connections, cut whole packets from each byte stream, record them, and answer through
 * HandlePacket and DefaultReply; it also sends due delayed replies and periodic heartbeats. The
 * test-side setters, queries and waits share mutex_ with Run, and each change to packets_ or
 * conns_ notifies changed_ so that waits can wake. Sends started by the test go to the newest
 * connection. Stop sets stop_, wakes and joins the thread, then closes every descriptor; the
 * destructor calls it.
 */
#include "PlatformFakeServer.h"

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
#include <cstdio>
#include <cstring>

#include "../common/ConnectionThreads.h"

namespace {

// A steady clock, so due times and heartbeat gaps are unaffected by wall-clock changes.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    b[at + 2] = static_cast<uint8_t>((v >> 16) & 0xFF);
    b[at + 3] = static_cast<uint8_t>(v >> 24);
}
// Little-endian readers; the caller guarantees 2 or 4 readable bytes.
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void PutText(std::vector<uint8_t> &b, size_t at, size_t width, const std::string &text) {
    // Copies at most width bytes and writes no terminator, relying on the destination already
    // being zero-filled.
    std::memcpy(&b[at], text.data(), std::min(width, text.size()));
}

// Loops until every byte is sent. EINTR is retried. EAGAIN waits up to 5 s for the socket to
// become writable, then gives up. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE. Any other error, or a zero return, yields false.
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

// Entries are id, parent, type, name and device id, the order the device-list reply writes them.
// Roots have parent 0.
std::vector<PlatformTreeNode> DemoTree() {
    // Names are GB 18030: 总部, 录像机, 通道1, 通道2, 空目录, 分部.
    return {
        {1, 0, 0, "\xD7\xDC\xB2\xBF", ""},
        {5, 0, 0, "\xBF\xD5\xC4\xBF\xC2\xBC", ""},
        {2, 1, 1, "\xC2\xBC\xCF\xF1\xBB\xFA", "DEV0001"},
        {6, 1, 0, "\xB7\xD6\xB2\xBF", ""},
        {3, 2, 2, "\xCD\xA8\xB5\xC0\x31", "DEV0001-1"},
        {4, 2, 2, "\xCD\xA8\xB5\xC0\x32", "DEV0001-2"},
    };
}

}  // namespace

PlatformFakeServer::PlatformFakeServer(PlatformServerOptions options) : options_(std::move(options)) {
    // A device count of zero or more takes precedence over demoTree; with neither, the tree starts
    // empty.
    if (options_.devices >= 0)
        tree_ = DeviceTree(options_.devices);
    else if (options_.demoTree)
        tree_ = DemoTree();
}

// One root with id 1, then count children of it numbered from 100. For example, count 2 gives ids
// 1, 100 and 101, with device ids DEV00001 and DEV00002.
std::vector<PlatformTreeNode> PlatformFakeServer::DeviceTree(int count) {
    std::vector<PlatformTreeNode> nodes;
    nodes.push_back({1, 0, 0, "Devices", ""});
    for (int i = 0; i < count; ++i) {
        char devId[16];
        std::snprintf(devId, sizeof devId, "DEV%05d", i + 1);
        nodes.push_back({static_cast<uint32_t>(100 + i), 1, 1, std::string("Recorder ") + std::to_string(i + 1),
                         devId});
    }
    return nodes;
}

PlatformFakeServer::~PlatformFakeServer() { Stop(); }

bool PlatformFakeServer::Start() {
    // ListenOnLoopback also stores the bound port in port_, which Port() reports.
    listenFd_ = toolconnections::ListenOnLoopback(options_.port, &port_);
    if (listenFd_ < 0) return false;
    // The wake pipe lets Stop interrupt Run's poll instead of waiting for its timeout.
    if (pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

// stop_ is set under the lock, then one byte on the pipe makes poll return. Run checks stop_ both
// before and after polling, so it exits on its next check. A second call finds no joinable thread
// and all descriptors already at -1, so it closes nothing.
void PlatformFakeServer::Stop() {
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

// Caller holds mutex_. Waiters on the open-connection count are notified.
void PlatformFakeServer::CloseAllLocked() {
    for (auto &c : conns_)
        if (c.fd >= 0) close(c.fd);
    conns_.clear();
    changed_.notify_all();
}

void PlatformFakeServer::SetResult(uint32_t funcId, int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_[funcId] = result;
}

void PlatformFakeServer::SetReplyPayload(uint32_t funcId, const std::vector<uint8_t> &payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    payloads_[funcId] = payload;
}

void PlatformFakeServer::SetMode(uint32_t funcId, PlatformReplyMode mode, int lateMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    modes_[funcId] = {mode, lateMs};
}

void PlatformFakeServer::SetTree(const std::vector<PlatformTreeNode> &nodes) {
    std::lock_guard<std::mutex> lock(mutex_);
    tree_ = nodes;
}

void PlatformFakeServer::SetNodeInfo(const std::string &devId, const std::vector<uint8_t> &payload) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodeInfo_[devId] = payload;
}

void PlatformFakeServer::SetDevConnParam(const std::string &devId, const PlatformDevConnParam &param) {
    std::lock_guard<std::mutex> lock(mutex_);
    devConnParams_[devId] = param;
}

void PlatformFakeServer::SetRequestHandler(PlatformRequestHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<PlatformPacket> PlatformFakeServer::Packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

// Only client requests with a full head: response flag 0 and a length of at least 40.
std::vector<PlatformPacket> PlatformFakeServer::Requests(uint32_t funcId) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<PlatformPacket> out;
    for (const auto &p : packets_)
        if (p.funcId == funcId && p.respFlag == 0 && p.packetLen >= 40) out.push_back(p);
    return out;
}

// Recounts all recorded packets on each wake. It returns false if the timeout passes before count
// is reached.
bool PlatformFakeServer::WaitForPackets(uint32_t funcId, uint16_t respFlag, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto &p : packets_)
            if (p.funcId == funcId && p.respFlag == respFlag && p.packetLen >= 40) ++n;
        return n >= count;
    });
}

bool PlatformFakeServer::WaitForRequests(uint32_t funcId, size_t count, int timeoutMs) {
    return WaitForPackets(funcId, 0, count, timeoutMs);
}

int PlatformFakeServer::OpenConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(conns_.size());
}

int PlatformFakeServer::AcceptedConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

// Waits for exact equality, so it can also wait for zero after DropConnections.
bool PlatformFakeServer::WaitForOpenConnections(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return static_cast<int>(conns_.size()) == count; });
}

bool PlatformFakeServer::WaitForAccepted(int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return accepted_ >= count; });
}

// Head: 0 magic, 4 total length, 8 the value 1, 12..15 zero, 16 version 0x0100, 18 response flag,
// 20 function id, 24 transaction, 28 sequence, 32 result, 36 payload length. An empty payload
// gives a 40-byte packet.
std::vector<uint8_t> PlatformFakeServer::Build(uint32_t funcId, uint16_t respFlag, uint32_t transId, uint32_t seq,
                                               int32_t result, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> b(40 + payload.size(), 0);
    Put32(b, 0, 0xFFFFFFFFu);
    Put32(b, 4, static_cast<uint32_t>(b.size()));
    Put32(b, 8, 1);
    Put16(b, 16, 0x0100);
    Put16(b, 18, respFlag);
    Put32(b, 20, funcId);
    Put32(b, 24, transId);
    Put32(b, 28, seq);
    Put32(b, 32, static_cast<uint32_t>(result));
    Put32(b, 36, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), b.begin() + 40);
    return b;
}

std::vector<uint8_t> PlatformFakeServer::BuildReply(const PlatformPacket &req, int32_t result,
                                                    const std::vector<uint8_t> &payload) {
    // Copies the request's transaction and sequence, with response flag 1, so the client can match
    // the reply to its request.
    return Build(req.funcId, 1, req.transId, req.seq, result, payload);
}

bool PlatformFakeServer::Send(const std::vector<uint8_t> &bytes) { return SendSplit(bytes, {}); }

// Each cut ends one piece. Pieces are written separately, with a 1 ms sleep between them, so the
// client sees split reads. Cuts past the end are clamped, and a cut before the previous one is
// skipped. For example, 100 bytes with cuts {10, 50} writes 0..10, 10..50, then 50..100. The lock
// is taken per piece, so Run can proceed in between, and each piece goes to whichever connection
// is newest at that moment.
bool PlatformFakeServer::SendSplit(const std::vector<uint8_t> &bytes, const std::vector<size_t> &cuts) {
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

bool PlatformFakeServer::SendHeartbeat() { return Send(Build(1, 0, 0, 0, 0, {})); }

void PlatformFakeServer::DropConnections() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseAllLocked();
}

// Takes no lock; Run calls it with mutex_ already held. If the connection has closed, nothing is
// sent and the reply is dropped.
void PlatformFakeServer::SendTo(int connection, const std::vector<uint8_t> &bytes) {
    for (auto &c : conns_)
        if (c.number == connection) WriteAll(c.fd, bytes.data(), bytes.size());
}

// Called under mutex_. The installed handler goes first; if it claims the request, a SetResult
// value overrides its result. Otherwise the result override is applied, then a fixed payload wins,
// then the built-in replies below; any other id gets its request payload echoed back.
std::vector<uint8_t> PlatformFakeServer::DefaultReply(const PlatformPacket &req, int32_t *result) {
    *result = 0;
    auto r = results_.find(req.funcId);
    if (handler_) {
        std::vector<uint8_t> out;
        if (handler_(req, result, &out)) {
            if (r != results_.end()) *result = r->second;  // a result set by the test wins
            return out;
        }
    }
    if (r != results_.end()) *result = r->second;
    auto fixed = payloads_.find(req.funcId);
    if (fixed != payloads_.end()) return fixed->second;
    const std::vector<uint8_t> &in = req.payload;
    switch (req.funcId) {
    // Names are read up to 32 bytes or a zero byte. A result set with SetResult skips the
    // credential check. The session id goes in only when the result ends up 0.
    case 0x30103: {  // login: user 0..31, password 32..63, session id at 192
        std::vector<uint8_t> out(196, 0);
        std::copy(in.begin(), in.begin() + std::min<size_t>(in.size(), 192), out.begin());
        auto text = [&](size_t at) {
            std::string s;
            for (size_t i = at; i < at + 32 && i < in.size() && in[i]; ++i) s += static_cast<char>(in[i]);
            return s;
        };
        bool right = text(0) == options_.user && text(32) == options_.password;
        if (r == results_.end()) *result = right ? options_.loginResult : options_.badLoginResult;
        if (*result == 0) Put32(out, 192, options_.sessionId);
        return out;
    }
    // A request shorter than 8 bytes lists the roots (parent 0). Each 92-byte entry is id, parent,
    // type, a 32-byte name and a 32-byte device id, with the rest zero. For example, 2 children
    // give 12 + 184 = 196 bytes.
    case 0x3020A: {  // device list: parent at 4; reply 8 bytes, count, 92-byte entries
        uint32_t parent = in.size() >= 8 ? Get32(&in[4]) : 0;
        std::vector<const PlatformTreeNode *> kids;
        for (const auto &n : tree_)
            if (n.parent == parent) kids.push_back(&n);
        std::vector<uint8_t> out(12 + 92 * kids.size(), 0);
        Put32(out, 8, static_cast<uint32_t>(kids.size()));
        for (size_t i = 0; i < kids.size(); ++i) {
            size_t e = 12 + 92 * i;
            Put32(out, e, kids[i]->id);
            Put32(out, e + 4, kids[i]->parent);
            Put32(out, e + 8, static_cast<uint32_t>(kids[i]->type));
            PutText(out, e + 12, 32, kids[i]->name);
            PutText(out, e + 44, 32, kids[i]->devId);
        }
        return out;
    }
    // Device id read from offset 4, up to 32 bytes or a zero byte. An unknown id gets 1612 zero
    // bytes.
    case 0x30208: {  // node information by device id at 4
        std::string devId;
        for (size_t i = 4; i < 36 && i < in.size() && in[i]; ++i) devId += static_cast<char>(in[i]);
        auto info = nodeInfo_.find(devId);
        if (info != nodeInfo_.end()) return info->second;
        return std::vector<uint8_t>(1612, 0);
    }
    case 0x30301: {  // device connection parameters by device id at 4 (others: the request back)
        std::string devId;
        for (size_t i = 4; i < 36 && i < in.size() && in[i]; ++i) devId += static_cast<char>(in[i]);
        auto found = devConnParams_.find(devId);
        if (found == devConnParams_.end()) return in;
        // The first 168 bytes echo the request. Text widths stop one byte short of the next field,
        // for example 180 + 1023 = 1203 with the IP at 1204, so each text keeps a zero byte after
        // it.
        std::vector<uint8_t> out(1464, 0);
        const PlatformDevConnParam &d = found->second;
        std::copy(in.begin(), in.begin() + std::min<size_t>(in.size(), 168), out.begin());
        Put32(out, 168, static_cast<uint32_t>(d.devType));
        Put32(out, 172, static_cast<uint32_t>(d.streamServer));
        Put32(out, 176, static_cast<uint32_t>(d.vendorId));
        PutText(out, 180, 1023, d.connParam);
        PutText(out, 1204, 127, d.streamIp);
        Put16(out, 1332, d.streamPort);
        PutText(out, 1334, 127, d.streamIp2);
        Put16(out, 1462, d.streamPort2);
        return out;
    }
    case 0x30201: {  // add node: the new id at 76
        std::vector<uint8_t> out(in);
        out.resize(std::max<size_t>(out.size(), 80), 0);
        // The counter advances on every add, so successive adds get distinct ids.
        Put32(out, 76, nextNodeId_++);
        return out;
    }
    case 0x30204: {  // add device: the new device id at 1040
        std::vector<uint8_t> out(in);
        out.resize(std::max<size_t>(out.size(), 1072), 0);
        std::string id = "NEWDEV" + std::to_string(nextDevId_++);
        std::fill(out.begin() + 1040, out.begin() + 1072, 0);
        // The id is limited to 31 bytes within the zeroed 32-byte field at 1040, so a zero byte
        // always ends it.
        PutText(out, 1040, 31, id);
        return out;
    }
    default:
        return in;
    }
}

// Run calls this under mutex_ with one whole packet of at least 16 bytes. Every packet is
// recorded, including replies and ones shorter than 40 bytes, but only full requests are answered,
// and none when silent is set.
void PlatformFakeServer::HandlePacket(Conn &c, const std::vector<uint8_t> &raw) {
    PlatformPacket p;
    p.raw = raw;
    p.connection = c.number;
    p.packetLen = Get32(&raw[4]);
    p.packetType = Get32(&raw[8]);
    p.flag = raw[12];
    if (raw.size() >= 40) {
        p.version = Get16(&raw[16]);
        p.respFlag = Get16(&raw[18]);
        p.funcId = Get32(&raw[20]);
        p.transId = Get32(&raw[24]);
        p.seq = Get32(&raw[28]);
        p.result = static_cast<int32_t>(Get32(&raw[32]));
        p.dataLen = static_cast<int32_t>(Get32(&raw[36]));
        p.payload.assign(raw.begin() + 40, raw.end());
    }
    packets_.push_back(p);
    changed_.notify_all();
    if (raw.size() < 40 || p.respFlag != 0 || options_.silent) return;
    // Heartbeats are echoed back with response flag 1, or ignored, and never reach DefaultReply.
    if (p.funcId == 1) {
        if (options_.answerHeartbeats) {
            std::vector<uint8_t> echo(raw);
            Put16(echo, 18, 1);
            WriteAll(c.fd, echo.data(), echo.size());
        }
        return;
    }
    int32_t result = 0;
    std::vector<uint8_t> payload = DefaultReply(p, &result);
    auto m = modes_.find(p.funcId);
    PlatformReplyMode mode = m == modes_.end() ? PlatformReplyMode::Normal : m->second.first;
    int lateMs = m == modes_.end() ? 0 : m->second.second;
    // nodeDelayMs delays node-information replies only while no other mode is set for them.
    if (mode == PlatformReplyMode::Normal && p.funcId == 0x30208 && options_.nodeDelayMs > 0) {
        mode = PlatformReplyMode::Late;
        lateMs = options_.nodeDelayMs;
    }
    std::vector<uint8_t> reply = BuildReply(p, result, payload);
    switch (mode) {
    case PlatformReplyMode::Silent:
        break;
    case PlatformReplyMode::Late:
        // Queued with its due time and connection number; Run sends it on a later pass, at the 10
        // ms poll granularity.
        pending_.push_back({NowMs() + lateMs, c.number, reply});
        break;
    case PlatformReplyMode::Duplicate:
        WriteAll(c.fd, reply.data(), reply.size());
        WriteAll(c.fd, reply.data(), reply.size());
        break;
    case PlatformReplyMode::WrongSeq:
        // Sequence one past the request's, so the client cannot match the reply to it.
        Put32(reply, 28, p.seq + 1);
        WriteAll(c.fd, reply.data(), reply.size());
        break;
    case PlatformReplyMode::Normal:
        WriteAll(c.fd, reply.data(), reply.size());
        break;
    }
}

// The poll list is built under the lock, then the lock is released during poll so test calls can
// proceed. Index 0 is the wake pipe, index 1 the listener, and connections start at index 2. All
// handling after poll holds the lock again.
void PlatformFakeServer::Run() {
    for (;;) {
        std::vector<pollfd> fds;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
            fds.push_back({wakeFds_[0], POLLIN, 0});
            fds.push_back({listenFd_, POLLIN, 0});
            for (const auto &c : conns_) fds.push_back({c.fd, POLLIN, 0});
        }
        poll(fds.data(), fds.size(), 10);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        if (fds[1].revents & POLLIN) {
            // Connection numbers come from accepted_ and run 1, 2, 3 and so on. TCP_NODELAY sends
            // small replies without Nagle delay.
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                Conn c;
                c.fd = fd;
                c.number = ++accepted_;
                c.lastHeartbeat = NowMs();
                conns_.push_back(c);
                changed_.notify_all();
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Connections are looked up by descriptor, because one may have been closed while the
            // lock was released, for example by DropConnections.
            auto it = std::find_if(conns_.begin(), conns_.end(), [&](const Conn &c) { return c.fd == fds[i].fd; });
            if (it == conns_.end()) continue;
            uint8_t chunk[65536];
            ssize_t n = recv(it->fd, chunk, sizeof chunk, MSG_DONTWAIT);
            // Zero bytes means the peer closed; errors other than EAGAIN or EINTR also close the
            // connection and discard its buffer.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(it->fd);
                conns_.erase(it);
                changed_.notify_all();
                continue;
            }
            if (n < 0) continue;
            it->buf.insert(it->buf.end(), chunk, chunk + n);
            size_t pos = 0;
            bool bad = false;
            // Each packet needs a 16-byte head with the magic and a length from 16 to 0x1400000;
            // anything else closes the connection. For example, 56 buffered bytes holding a
            // 40-byte packet and a head announcing 60 bytes: the first is handled, pos becomes 40,
            // the loop stops at 16 < 60, and the rest waits.
            while (it->buf.size() - pos >= 16) {
                const uint8_t *h = &it->buf[pos];
                uint32_t len = Get32(h + 4);
                if (Get32(h) != 0xFFFFFFFFu || len < 16 || len > 0x1400000) {
                    bad = true;
                    break;
                }
                if (it->buf.size() - pos < len) break;
                std::vector<uint8_t> packet(h, h + len);
                pos += len;
                HandlePacket(*it, packet);
            }
            if (bad) {
                close(it->fd);
                conns_.erase(it);
                changed_.notify_all();
                continue;
            }
            // Keeps only the bytes of the unfinished packet.
            it->buf.erase(it->buf.begin(), it->buf.begin() + static_cast<long>(pos));
        }
        int64_t now = NowMs();
        for (auto p = pending_.begin(); p != pending_.end();) {
            if (p->due <= now) {
                SendTo(p->connection, p->bytes);
                p = pending_.erase(p);
            } else {
                ++p;
            }
        }
        // Each connection gets a heartbeat once heartbeatEveryMs has passed since it was accepted
        // or last sent one, unless silent is set.
        if (options_.heartbeatEveryMs > 0 && !options_.silent)
            for (auto &c : conns_)
                if (now - c.lastHeartbeat >= options_.heartbeatEveryMs) {
                    c.lastHeartbeat = now;
                    auto hb = Build(1, 0, 0, 0, 0, {});
                    WriteAll(c.fd, hb.data(), hb.size());
                }
    }
}
