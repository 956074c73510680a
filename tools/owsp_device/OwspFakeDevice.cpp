/*
 * Implements the fake type-length-value device: it cuts an H.264 clip into frames, builds packets,
 * and serves loopback connections. Start reads the clip, keeps only frames that fit in one item,
 * listens, and starts AcceptLoop. AcceptLoop gives each accepted socket its own Serve thread.
 * Serve reads length-framed packets, passes each one to HandlePacket, and after a login that
 * proceeds sends timed frame packets. The connection list, logins and PTZ records are guarded by
 * m_lock, and m_changed is signalled on each change. Each connection's sendLock lets only one
 * writer at a time, whether Serve or the SendRaw family.
 */
#include "OwspFakeDevice.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../common/ConnectionThreads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kLoginHead = 40;
constexpr uint16_t kLogin = 41;
constexpr uint16_t kLoginResult = 42;
constexpr uint16_t kPtz = 51;
constexpr uint16_t kAlarm = 60;
constexpr uint16_t kDeviceInfo = 70;
// An item's length field is 16 bits, so no value larger than this can be described.
constexpr size_t kMaxItemValue = 65535;
// Serve drops a connection whose length word exceeds this.
constexpr uint32_t kMaxIncomingPacket = 65536;

// Writes into a vector that is already sized and never grows it: PutLE16(v, 0, 0x1234) stores 34
// 12.
void PutLE16(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void PutLE32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
uint16_t GetLE16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLE32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// Used only for the big-endian length word at the start of each packet.
uint32_t GetBE32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Stops at the first zero byte or after max bytes, so a field filled to its end gives max
// characters with no terminator needed.
std::string FixedText(const uint8_t *p, size_t max) {
    size_t n = 0;
    while (n < max && p[n]) ++n;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Start codes: returns the offset of the next 00 00 01 at or after `from`, and
// the start code's own start (one byte earlier for 00 00 00 01).
bool NextStartCode(const std::vector<uint8_t> &s, size_t from, size_t &codeStart, size_t &payload) {
    // For bytes 00 00 00 01 at offsets 0 to 3, the match is found at i = 1; byte 0 is zero, so
    // codeStart is 0 and payload is 4.
    for (size_t i = from; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            codeStart = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            payload = i + 3;
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- clip cutting

std::vector<OwspClipFrame> OwspCutAccessUnits(const std::vector<uint8_t> &stream) {
    struct Nal {
        // start is where the start code begins, payload is the NAL header byte, and end is the
        // next start code or the end of the stream.
        size_t start, payload, end;
        int type;
    };
    std::vector<Nal> nals;
    size_t code = 0, payload = 0;
    size_t pos = 0;
    while (NextStartCode(stream, pos, code, payload)) {
        if (!nals.empty()) nals.back().end = code;
        // The NAL unit type is the low five bits of the header byte; a start code at the very end
        // of the stream gets type 0.
        int type = payload < stream.size() ? (stream[payload] & 0x1F) : 0;
        nals.push_back(Nal{code, payload, stream.size(), type});
        // The next search starts after this start code, so the same code is never found twice.
        pos = payload;
    }

    std::vector<OwspClipFrame> frames;
    OwspClipFrame current;
    bool haveSlice = false;
    size_t unitStart = 0;
    // Copies [unitStart, end) as a frame and resets the state; an empty range adds no frame, but
    // its key-frame flag is still cleared.
    auto finish = [&](size_t end) {
        if (end > unitStart) {
            current.bytes.assign(stream.begin() + static_cast<long>(unitStart), stream.begin() + static_cast<long>(end));
            frames.push_back(std::move(current));
        }
        current = OwspClipFrame();
        haveSlice = false;
        unitStart = end;
    };
    for (const Nal &n : nals) {
        bool isSlice = n.type == 1 || n.type == 5;
        // H.264 types 9 (access unit delimiter), 7 (SPS), 8 (PPS) and 6 (SEI) can only open a new
        // picture; types 1 and 5 are slices, and 5 is IDR.
        bool opensUnit = n.type == 9 || n.type == 7 || n.type == 8 || n.type == 6;
        // first_mb_in_slice is the first ue(v) of the slice header: 0 exactly
        // when its first bit is 1.
        bool firstSliceOfPicture = isSlice && n.payload + 1 < n.end && (stream[n.payload + 1] & 0x80);
        // A unit is closed only after it holds a slice. For SPS, PPS, IDR slice, then a slice
        // whose first_mb is 0, the cut falls at the second slice's start code. Later slices of the
        // same picture stay in the unit.
        if (haveSlice && (opensUnit || firstSliceOfPicture)) finish(n.start);
        // Moves the start of the first unit to the first start code, so any bytes before it are
        // left out.
        if (nals.front().start == n.start) unitStart = n.start;
        if (isSlice) haveSlice = true;
        // Set after any cut, so the flag belongs to the unit that holds the IDR slice.
        if (n.type == 5) current.keyFrame = true;
    }
    // The last unit runs to the end of the stream; a stream with no start code gives no frames.
    if (!nals.empty()) finish(stream.size());
    return frames;
}

// ---------------------------------------------------------------- packets

std::vector<uint8_t> OwspFakeDevice::Item(uint16_t type, const std::vector<uint8_t> &value) {
    std::vector<uint8_t> item(4 + value.size());
    PutLE16(item, 0, type);
    // The header holds only the low 16 bits of the size; Start keeps frames above kMaxItemValue
    // out of m_frames.
    PutLE16(item, 2, static_cast<uint32_t>(value.size() & 0xFFFF));
    std::copy(value.begin(), value.end(), item.begin() + 4);
    return item;
}

std::vector<uint8_t> OwspFakeDevice::Packet(const std::vector<std::vector<uint8_t>> &items, uint32_t word) {
    // The length counts the packet word and the items but not itself: one item with a 4-byte value
    // is 8 bytes, so the length is 12 and the packet is 16 bytes.
    size_t body = 4;
    for (const auto &i : items) body += i.size();
    std::vector<uint8_t> p(4 + body);
    p[0] = static_cast<uint8_t>(body >> 24);
    p[1] = static_cast<uint8_t>(body >> 16);
    p[2] = static_cast<uint8_t>(body >> 8);
    p[3] = static_cast<uint8_t>(body);
    PutLE32(p, 4, word);
    size_t at = 8;
    for (const auto &i : items) {
        std::copy(i.begin(), i.end(), p.begin() + static_cast<long>(at));
        at += i.size();
    }
    return p;
}

std::vector<uint8_t> OwspFakeDevice::PacketWithLength(uint32_t length, const std::vector<uint8_t> &rest) {
    std::vector<uint8_t> p(4 + rest.size());
    // The length is written as given, even when it disagrees with the bytes behind it, so that
    // framing errors can be sent on purpose.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    std::copy(rest.begin(), rest.end(), p.begin() + 4);
    return p;
}

std::vector<uint8_t> OwspFakeDevice::LoginResultItem(int result) {
    std::vector<uint8_t> v(4, 0);
    PutLE16(v, 0, static_cast<uint32_t>(result));
    return Item(kLoginResult, v);
}

std::vector<uint8_t> OwspFakeDevice::DeviceInfoItem(int channels) {
    std::vector<uint8_t> v(72, 0);
    std::memcpy(v.data(), "FAKE-DVR", 8);
    // The count is a single byte, so values above 255 wrap.
    v[68] = static_cast<uint8_t>(channels);
    return Item(kDeviceInfo, v);
}

std::vector<uint8_t> OwspFakeDevice::AlarmItem(const OwspFakeAlarm &a) {
    std::vector<uint8_t> v(24, 0);
    v[4] = static_cast<uint8_t>(a.channel);
    v[5] = static_cast<uint8_t>(a.kind);
    v[7] = static_cast<uint8_t>(a.state);
    PutLE16(v, 8, static_cast<uint32_t>(a.year));
    PutLE16(v, 10, static_cast<uint32_t>(a.month));
    v[12] = static_cast<uint8_t>(a.day);
    v[13] = static_cast<uint8_t>(a.hour);
    v[14] = static_cast<uint8_t>(a.minute);
    v[15] = static_cast<uint8_t>(a.second);
    return Item(kAlarm, v);
}

std::vector<uint8_t> OwspFakeDevice::FrameInfoItem(uint32_t timeStamp, bool alternate) {
    std::vector<uint8_t> v(16, 0);
    PutLE32(v, 8, timeStamp);
    return Item(alternate ? 115 : 99, v);
}

std::vector<uint8_t> OwspFakeDevice::FrameDataItem(const uint8_t *data, size_t length, bool keyFrame, bool alternate) {
    // keyFrame picks type 100 or 116, otherwise 102 or 118; alternate picks the higher number of
    // each pair.
    uint16_t type = keyFrame ? (alternate ? 116 : 100) : (alternate ? 118 : 102);
    return Item(type, std::vector<uint8_t>(data, data + length));
}

// ---------------------------------------------------------------- life cycle

OwspFakeDevice::OwspFakeDevice(OwspFakeDeviceOptions options) : m_options(std::move(options)) {}

// Stop returns at once when the device was never started.
OwspFakeDevice::~OwspFakeDevice() { Stop(); }

bool OwspFakeDevice::Start() {
    // While already listening, a second Start changes nothing and does not read the clip again.
    if (m_listen >= 0) return true;
    m_frames.clear();
    m_oversize = 0;
    // With no clip, m_frames stays empty, Start still succeeds, and Serve never begins streaming.
    if (!m_options.clipPath.empty()) {
        std::ifstream in(m_options.clipPath, std::ios::binary);
        if (!in) return false;
        std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (auto &f : OwspCutAccessUnits(raw)) {
            if (f.bytes.size() > kMaxItemValue)
                ++m_oversize;
            else
                m_frames.push_back(std::move(f));
        }
        // A clip whose frames were all too large, or that had no start code, makes Start fail.
        if (m_frames.empty()) return false;
    }

    // The bound port is written into m_port, which Port() reports.
    m_listen = toolconnections::ListenOnLoopback(m_options.port, &m_port);
    if (m_listen < 0) return false;
    // Cleared before the thread starts, so a Start after Stop serves again.
    m_stop = false;
    m_acceptThread = std::thread(&OwspFakeDevice::AcceptLoop, this);
    return true;
}

void OwspFakeDevice::Stop() {
    if (m_listen < 0) return;
    m_stop = true;
    // The accept thread is joined first so that no connection is added while the others are shut
    // down and joined.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    DropConnections();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        all.swap(m_connections);
    }
    for (auto &c : all)
        if (c->thread.joinable()) c->thread.join();
    close(m_listen);
    m_listen = -1;
    // Wakes any waiter so it checks its condition again.
    m_changed.notify_all();
}

void OwspFakeDevice::SetLoginResult(int result) { m_loginResult = result; }
void OwspFakeDevice::SetAcceptConnections(bool accept) { m_accept = accept; }

void OwspFakeDevice::DropConnections() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Works on a copy, so the shutdowns run without holding m_lock.
        all = m_connections;
    }
    for (auto &c : all) {
        // Shutting down wakes the connection's thread (even inside a send to
        // a client that stopped reading), which closes its own descriptor;
        // closing it here could hit a reused number.
        std::lock_guard<std::mutex> lock(c->fdLock);
        // A descriptor of -1 means Serve has already closed it.
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
}

int OwspFakeDevice::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (auto &c : m_connections)
        if (!c->finished) ++n;
    return n;
}

// This includes connections closed at once while accepting is turned off, since AcceptLoop counts
// before it checks.
int OwspFakeDevice::TotalConnections() const { return m_total.load(); }

std::vector<OwspLoginRecord> OwspFakeDevice::Logins() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_logins;
}

bool OwspFakeDevice::WaitForLogins(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    // Returns whether the count was reached before the timeout; it is true at once when enough
    // logins are already recorded.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_logins.size() >= count; });
}

std::vector<OwspPtzRecord> OwspFakeDevice::PtzRequests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ptz;
}

bool OwspFakeDevice::WaitForPtzRequests(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_ptz.size() >= count; });
}

// ---------------------------------------------------------------- sending on request

std::vector<std::shared_ptr<OwspFakeDevice::Connection>> OwspFakeDevice::LoggedIn() const {
    // Returns shared pointers, so callers send outside m_lock and each connection stays alive even
    // if it is reaped in the meantime.
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto &c : m_connections)
        if (c->loggedIn && !c->finished) out.push_back(c);
    return out;
}

bool OwspFakeDevice::SendOn(Connection &c, const uint8_t *data, size_t length) {
    // Called with c.sendLock held.
    size_t sent = 0;
    while (sent < length) {
        // Catches a connection that Serve closed before the caller took sendLock; closing also
        // needs sendLock, so the descriptor cannot change during the loop.
        if (c.fd < 0) return false;
        // Loops over partial writes. MSG_NOSIGNAL turns a closed peer into an error instead of
        // SIGPIPE, and EINTR is retried. Bytes already written stay counted in m_bytesSent even
        // when a later part fails.
        ssize_t n = send(c.fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
        m_bytesSent += static_cast<uint64_t>(n);
    }
    return true;
}

void OwspFakeDevice::SendAlarm(const OwspFakeAlarm &alarm) { SendRaw(Packet({AlarmItem(alarm)})); }

void OwspFakeDevice::SendRaw(const std::vector<uint8_t> &bytes) {
    // A failed send is ignored here; that connection's Serve thread finds the broken socket on its
    // own.
    for (auto &c : LoggedIn()) {
        std::lock_guard<std::mutex> lock(c->sendLock);
        SendOn(*c, bytes.data(), bytes.size());
    }
}

void OwspFakeDevice::SendRawInPieces(const std::vector<uint8_t> &bytes, const std::vector<size_t> &cuts, int pauseMs) {
    for (auto &c : LoggedIn()) {
        // Holding sendLock through the pauses keeps Serve from sending a frame between the pieces.
        std::lock_guard<std::mutex> lock(c->sendLock);
        size_t from = 0;
        for (size_t cut : cuts) {
            // Cuts that are not above the previous cut, or not inside the bytes, are skipped. For
            // 20 bytes and cuts {4, 4, 25, 10} the pieces are 0-4, 4-10 and 10-20, with a pause
            // after each of the first two.
            if (cut <= from || cut >= bytes.size()) continue;
            SendOn(*c, bytes.data() + from, cut - from);
            from = cut;
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
        SendOn(*c, bytes.data() + from, bytes.size() - from);
    }
}

// ---------------------------------------------------------------- serving

void OwspFakeDevice::ReapFinished() {
    std::vector<std::shared_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Threads are joined outside m_lock, so ConnectionCount and the logging in HandlePacket are
    // not held up by a join.
    for (auto &c : done)
        if (c->thread.joinable()) c->thread.join();
}

void OwspFakeDevice::AcceptLoop() {
    while (!m_stop) {
        struct pollfd p = {m_listen, POLLIN, 0};
        // The 50 ms timeout lets the loop see m_stop and reap finished connections even when no
        // client arrives.
        int r = poll(&p, 1, 50);
        ReapFinished();
        if (r <= 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++m_total;
        // The connection is counted, then closed at once, so the client sees it accepted and then
        // closed.
        if (!m_accept) {
            close(fd);
            continue;
        }
        int one = 1;
        // Small replies such as the login answer go out at once instead of waiting to be combined.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_connections.push_back(c);
            // The thread is created while m_lock is held, so Stop and ReapFinished, which take the
            // list under the same lock, always find a thread to join.
            c->thread = std::thread(&OwspFakeDevice::Serve, this, c);
        }
        m_changed.notify_all();
    }
}

void OwspFakeDevice::Serve(std::shared_ptr<Connection> c) {
    std::vector<uint8_t> in;
    std::vector<uint8_t> chunk(4096);
    bool streaming = false;
    size_t next = 0;
    uint64_t frameNumber = 0;
    const double fps = m_options.fps;
    // With fps of 0 or less the period is zero, so frames go back to back and time stamps step by
    // 40 ms.
    const auto period = fps > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps))
                                : Clock::duration::zero();
    const uint32_t stepMs = fps > 0 ? static_cast<uint32_t>(std::lround(1000.0 / fps)) : 40;
    auto due = Clock::now();
    bool alive = true;

    while (alive && !m_stop) {
        int waitMs = 50;
        if (streaming) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
            // Waits at most 50 ms, and only until the next frame is due; 0 when it is already due.
            waitMs = left > 0 ? static_cast<int>(std::min<long long>(left, 50)) : 0;
        }
        struct pollfd p = {c->fd, POLLIN, 0};
        int r = poll(&p, 1, waitMs);
        if (r > 0) {
            ssize_t n = recv(c->fd, chunk.data(), chunk.size(), 0);
            // End of stream or an error from the peer ends serving.
            if (n <= 0) break;
            in.insert(in.end(), chunk.begin(), chunk.begin() + n);
            while (in.size() >= 4) {
                uint32_t length = GetBE32(in.data());
                // The length must at least cover the packet word and stay within 65536; otherwise
                // the framing is lost and the connection ends.
                if (length < 4 || length > kMaxIncomingPacket) {
                    alive = false;
                    break;
                }
                // A packet that has only partly arrived waits for more bytes; the +4 covers the
                // length word itself.
                if (in.size() < length + 4u) break;
                std::vector<uint8_t> packet(in.begin(), in.begin() + length + 4);
                in.erase(in.begin(), in.begin() + length + 4);
                bool startVideo = false;
                if (!HandlePacket(*c, packet, startVideo)) {
                    alive = false;
                    break;
                }
                // A later login restarts the timing but keeps the clip position.
                if (startVideo && !m_frames.empty()) {
                    streaming = true;
                    due = Clock::now();
                }
            }
            continue;  // look for more requests before the next frame
        }
        if (streaming && Clock::now() >= due) {
            // m_frames is never empty here, because streaming is only turned on when it has
            // frames.
            const OwspClipFrame &f = m_frames[next];
            // Stamps of a real clock at the rate (12.5 fps: 80 ms; 30 fps: 33, 67, 100 ...),
            // not a whole-millisecond step that would drift at rates like 30.
            uint32_t ts = fps > 0 ? static_cast<uint32_t>(std::llround(double(frameNumber) * 1000.0 / fps))
                                  : static_cast<uint32_t>(frameNumber * stepMs);
            auto packet = Packet({FrameInfoItem(ts, m_options.alternateItemTypes),
                                  FrameDataItem(f.bytes.data(), f.bytes.size(), f.keyFrame, m_options.alternateItemTypes)});
            {
                std::lock_guard<std::mutex> lock(c->sendLock);
                // A failed send ends serving this connection.
                if (!SendOn(*c, packet.data(), packet.size())) break;
            }
            ++m_framesSent;
            ++frameNumber;
            // frameNumber keeps counting across passes, so time stamps keep rising when the clip
            // starts again.
            if (++next == m_frames.size()) {
                next = 0;
                // Without looping, sending stops after one pass; a later login starts again from
                // frame 0.
                if (!m_options.loop) streaming = false;
            }
            // Adds the period to the due time instead of resetting it from now, so the average
            // rate holds: at 25 fps each frame is due 40 ms after the previous one.
            due += period;
            // When more than a second behind, the schedule restarts from now instead of sending a
            // burst to catch up.
            if (fps > 0 && Clock::now() - due > std::chrono::seconds(1)) due = Clock::now();  // fell far behind
        }
    }
    {
        // Holding sendLock and then fdLock means no sender and no DropConnections call can use the
        // number after it is closed.
        std::lock_guard<std::mutex> sending(c->sendLock);
        std::lock_guard<std::mutex> lock(c->fdLock);
        close(c->fd);
        c->fd = -1;
    }
    // Set only after the close, so a reaper that sees it can join straight away.
    c->finished = true;
    m_changed.notify_all();
}

bool OwspFakeDevice::HandlePacket(Connection &c, const std::vector<uint8_t> &packet, bool &startVideo) {
    // The body starts after the length word and the packet word; Serve's length check makes the
    // packet at least 8 bytes long.
    const uint8_t *body = packet.data() + 8;
    size_t length = packet.size() - 8;
    size_t pos = 0;
    // Items are read while a 4-byte header fits, and 1 to 3 trailing bytes are ignored. An item
    // whose length runs past the end returns false, and Serve then closes the connection.
    while (length - pos >= 4) {
        uint16_t type = GetLE16(body + pos);
        size_t n = GetLE16(body + pos + 2);
        pos += 4;
        if (n > length - pos) return false;
        const uint8_t *v = body + pos;
        // Login values shorter than 56 bytes, like unknown types, are skipped. The user is at 0
        // (32 bytes), the password at 32 (16 bytes), and the channel is byte 53.
        if (type == kLogin && n >= 56) {
            OwspLoginRecord login;
            login.bytes = packet;
            login.user = FixedText(v, 32);
            login.password = FixedText(v + 32, 16);
            login.channel = v[53];
            // A result forced by SetLoginResult comes first; otherwise the user is checked before
            // the password, and 1 means accepted.
            int forced = m_loginResult.load();
            if (forced != kCheckCredentials)
                login.result = forced;
            else if (login.user != m_options.user)
                login.result = m_options.userRefusedResult;
            else if (login.password != m_options.password)
                login.result = m_options.passwordRefusedResult;
            else
                login.result = 1;
            // A real device puts its own login head before the result; the
            // client skips it.
            std::vector<std::vector<uint8_t>> items = {Item(kLoginHead, {4, 0, 4, 0}), LoginResultItem(login.result)};
            bool accepted = login.result == 1;
            bool proceed = accepted || m_options.streamAfterRefusal;
            if (proceed && m_options.channels > 0) items.push_back(DeviceInfoItem(m_options.channels));
            auto reply = Packet(items);
            {
                std::lock_guard<std::mutex> lock(c.sendLock);
                // If the reply cannot be sent, returning false makes Serve close the connection.
                if (!SendOn(c, reply.data(), reply.size())) return false;
            }
            // Marked before the login is recorded: a test that waited for the
            // login and then sends must find this connection among the logged-in.
            c.loggedIn = true;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_logins.push_back(std::move(login));
            }
            m_changed.notify_all();
            // Even a refused login is marked as logged in, so the SendRaw family reaches it; it
            // gets video only with streamAfterRefusal.
            if (proceed) startVideo = true;
        } else if (type == kPtz && n >= 8) {
            OwspPtzRecord ptz;
            ptz.bytes = packet;
            ptz.word = GetLE32(v);
            ptz.channel = v[4];
            ptz.command = v[5];
            ptz.when = Clock::now();
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_ptz.push_back(std::move(ptz));
            }
            m_changed.notify_all();
        }
        // Skips the value of every item, handled or not.
        pos += n;
    }
    return true;
}
