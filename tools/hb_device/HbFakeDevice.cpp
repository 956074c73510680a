/*
 * A fake device that speaks a binary protocol of 16-byte "SDVR" heads over loopback, so client
 * code can be tested against it. Each accepted connection is served on its own thread, and the
 * command in its first head decides its role: a challenge, a login that then carries control
 * messages, or a live-stream or playback request that then carries clip frames wrapped in "HBMS"
 * units. Everything received is recorded under m_lock for tests to read through the accessors, and
 * Changed wakes WaitFor after each arrival. Protocol deviations are printed and counted by Error;
 * most of them do not stop the exchange. Start must succeed before any traffic; Stop ends it.
 */
#include "HbFakeDevice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "../common/ConnectionThreads.h"
#include "MD5.h"

namespace {

using Clock = std::chrono::steady_clock;

// Little-endian fields, written and read by hand from the layout.
void Put16(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
uint32_t Get16(const uint8_t *p) { return p[0] | p[1] << 8; }
// The device's rate code of a rate, and the rate of a code: 1 and 6, 2 and
// 5, 3 and 4 trade places; any other value is 4.
uint32_t RateCode(uint32_t value) {
    switch (value) {
    case 1: return 6;
    case 2: return 5;
    case 3: return 4;
    case 4: return 3;
    case 5: return 2;
    case 6: return 1;
    default: return 4;
    }
}

uint32_t Get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The NAL unit type is the low five bits of the header byte; a start code at the very end of the
// data yields 0.
int NalType(const std::vector<uint8_t> &s, size_t payload) { return payload < s.size() ? (s[payload] & 0x1F) : 0; }

}  // namespace

// Cuts an H.264 Annex B byte stream into access units, one per picture, with their start codes
// kept. A unit is a keyframe when it holds an IDR slice (type 5). Bytes before the first start
// code belong to no unit and are dropped.
std::vector<HbClipFrame> HbCutClip(const std::vector<uint8_t> &s) {
    // Start codes and where each NAL unit's header byte is.
    std::vector<std::pair<size_t, size_t>> nals;   // start code, header
    for (size_t i = 0; i + 3 <= s.size();) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A zero just before 00 00 01 makes it a four-byte start code, and that zero goes into
            // the unit too.
            size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, i + 3});
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<HbClipFrame> frames;
    HbClipFrame current;
    bool sawSlice = false;
    for (size_t n = 0; n < nals.size(); ++n) {
        const size_t begin = nals[n].first;
        // A NAL unit runs up to the next start code, or to the end of the data for the last one.
        const size_t end = n + 1 < nals.size() ? nals[n + 1].first : s.size();
        const int type = NalType(s, nals[n].second);
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice == 0 (its ue(v) code begins with a 1 bit) starts a picture.
        const bool firstSlice = slice && nals[n].second + 1 < s.size() && (s[nals[n].second + 1] & 0x80);
        // A new unit begins only after the current one already holds a slice: either an SEI, SPS,
        // PPS or delimiter (types 6-9), or a slice that starts a new picture. Parameter sets in
        // front of the first slice stay with that slice.
        const bool startsUnit = sawSlice && ((!slice && (type == 6 || type == 7 || type == 8 || type == 9)) || firstSlice);
        if (startsUnit && !current.bytes.empty()) {
            frames.push_back(std::move(current));
            current = HbClipFrame();
            sawSlice = false;
        }
        current.bytes.insert(current.bytes.end(), s.begin() + static_cast<long>(begin), s.begin() + static_cast<long>(end));
        if (type == 5) current.keyFrame = true;
        if (slice) sawSlice = true;
    }
    if (!current.bytes.empty()) frames.push_back(std::move(current));
    return frames;
}

// Builds per-channel state: 24 bytes of video settings and a 1,275-byte channel record whose name
// field sits at bytes 5-36. At least one channel is made even when channels is 0 or negative.
HbFakeDevice::HbFakeDevice(HbFakeDeviceOptions options) : m_options(std::move(options)) {
    const int n = std::max(m_options.channels, 1);
    for (int c = 0; c < n; ++c) {
        // Distinct bytes per channel; known kind and rate codes where the client reads them.
        std::vector<uint8_t> blocks(24);
        // The filler pattern is offset by three per channel, so each channel's blocks differ and a
        // test can tell which channel a write reached.
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<uint8_t>(0x30 + c * 3 + i);
        blocks[1] = 1;            // main kind code
        blocks[3] = 2;            // main rate code
        Put32(blocks, 8, 25);     // main frame rate
        blocks[12 + 1] = 0;       // sub kind code
        blocks[12 + 3] = 3;       // sub rate code
        Put32(blocks, 12 + 4, 512);
        Put32(blocks, 12 + 8, 12);  // sub frame rate
        m_videoBlocks.push_back(blocks);
        std::vector<uint8_t> record(1275);
        for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7 + c);
        // The name field's bytes behind the name's end are the device's own
        // (not zero): a name write must leave them as they are.
        const std::string name = "Camera " + std::to_string(c + 1);
        // The name is copied with its terminator; the record's other bytes keep their filler
        // pattern.
        std::memcpy(record.data() + 5, name.c_str(), name.size() + 1);
        m_records.push_back(record);
    }
}

HbFakeDevice::~HbFakeDevice() { Stop(); }

// A clip is loaded only when clipPath is set; a file that yields no frames makes Start fail.
// Without a clip, media connections stay idle.
bool HbFakeDevice::Start() {
    if (!m_options.clipPath.empty()) {
        std::ifstream in(m_options.clipPath, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_frames = HbCutClip(bytes);
        if (m_frames.empty()) return false;
    }
    // With port 0 the system picks a free port, and m_port holds the port actually bound.
    m_listen = toolconnections::ListenOnLoopback(m_options.port, &m_port);
    if (m_listen < 0) return false;
    // m_stop is cleared before the accept thread starts, so a device can be started again after
    // Stop.
    m_stop = false;
    m_acceptThread = std::thread(&HbFakeDevice::AcceptLoop, this);
    return true;
}

// The order matters. The stop flag ends the accept loop within one 50 ms poll. The listener is
// then closed. Shutting down the sockets makes blocked reads return, so the serving threads end
// and can be joined. A second call, such as the one from the destructor, finds nothing left to do.
void HbFakeDevice::Stop() {
    m_stop = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
    DropConnections();
    toolconnections::JoinAndCloseAll(m_lock, m_connections);
}

void HbFakeDevice::AcceptLoop() {
    while (!m_stop.load()) {
        const int fd = toolconnections::AcceptWithin(m_listen, 50);
        if (fd < 0) continue;
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        // Finished connections are collected only when a new one arrives; the rest wait for Stop.
        toolconnections::AddAndCollect(m_lock, m_connections, c, [this](std::shared_ptr<Connection> conn) { Serve(conn); });
    }
}

// Works on a copy of the list so m_lock is not held while taking each sendLock. Closing a
// descriptor also happens under sendLock, so fd cannot be closed between the check and the
// shutdown.
void HbFakeDevice::DropConnections() {
    for (auto &c : Connections()) {
        std::lock_guard<std::mutex> lock(c->sendLock);
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
}

std::vector<std::shared_ptr<HbFakeDevice::Connection>> HbFakeDevice::Connections() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connections;
}

// Waiters are woken as well, so a test waiting on the error count sees it at once.
void HbFakeDevice::Error(const char *what) {
    std::fprintf(stderr, "hb_device: protocol error: %s\n", what);
    ++m_errors;
    Changed();
}

// Notifying under m_lock means a WaitFor thread that has just found the predicate false is already
// waiting, so the notification cannot be missed.
void HbFakeDevice::Changed() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_changed.notify_all();
}

// Returns true as soon as pred holds, or false once timeoutMs has passed without it.
bool HbFakeDevice::WaitFor(const std::function<bool()> &pred, int timeoutMs) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        // pred runs without m_lock because it usually calls accessors that take this non-recursive
        // mutex themselves.
        lock.unlock();
        bool ok = pred();
        lock.lock();
        if (ok) return true;
        if (Clock::now() >= deadline) return false;
        // Woken by every arrival; the short bound covers state kept outside m_lock.
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Reads exactly count bytes. A negative timeoutMs means no deadline. It fails when the device is
// stopping, on timeout, on a read error, or when the peer closes (recv returns 0). The 50 ms poll
// lets a pending Stop be noticed.
bool HbFakeDevice::ReadExact(Connection &c, uint8_t *buffer, size_t count, int timeoutMs) {
    size_t got = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < count) {
        if (m_stop.load()) return false;
        if (timeoutMs >= 0 && Clock::now() >= deadline) return false;
        pollfd p{c.fd, POLLIN, 0};
        int r = poll(&p, 1, 50);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) continue;
        ssize_t n = recv(c.fd, buffer + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Writes all of bytes, or returns false. When m_split is non-zero, non-media messages go in pieces
// of that size with 2 ms pauses, so the client must reassemble them; for example, a split of 5
// sends 21 bytes as 5, 5, 5, 5 and 1.
bool HbFakeDevice::Send(Connection &c, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> lock(c.sendLock);
    if (c.fd < 0) return false;
    // Media units go whole: cutting a whole clip into tiny writes would take
    // minutes; the client's unit reassembly has tests of its own.
    const size_t piece = c.media.load() ? 0 : m_split.load();
    size_t off = 0;
    while (off < bytes.size()) {
        size_t n = piece ? std::min(piece, bytes.size() - off) : bytes.size() - off;
        // Never block under the send lock: a client that stops reading would
        // otherwise hold Stop (which takes that lock) for ever.
        ssize_t w = send(c.fd, bytes.data() + off, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (m_stop.load()) return false;
            pollfd p{c.fd, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
        if (piece && off < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Head layout, little-endian: the magic at 0, session at 4, command at 8, body length at 10, and a
// 32-bit word at 12 that answers use for the result.
std::vector<uint8_t> HbFakeDevice::Head(uint16_t command, uint16_t length, uint32_t tail) const {
    std::vector<uint8_t> h(16);
    std::memcpy(h.data(), "SDVR", 4);
    Put32(h, 4, 0);   // session: set by the caller
    Put16(h, 8, command);
    Put16(h, 10, length);
    Put32(h, 12, tail);
    return h;
}

namespace {
// Each connection thread sets this before calling Answer, so answers carry the session of their
// own connection.
thread_local uint32_t t_session = 0;   // the session of the connection being served
}

// When SetAlarmBeforeAnswers has set a table, each answer is preceded by an alarm message (command
// 255, word 1). The table is copied under m_lock so a test can change it while connections are
// answering.
bool HbFakeDevice::Answer(Connection &c, uint16_t command, uint16_t result, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> alarm;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        alarm = m_alarmBefore;
    }
    if (!alarm.empty()) {
        std::vector<uint8_t> m = Head(255, static_cast<uint16_t>(alarm.size()), 1);
        Put32(m, 4, t_session);
        m.insert(m.end(), alarm.begin(), alarm.end());
        if (!Send(c, m)) return false;
    }
    std::vector<uint8_t> m = Head(command, static_cast<uint16_t>(body.size()), result);
    Put32(m, 4, t_session);
    m.insert(m.end(), body.begin(), body.end());
    return Send(c, m);
}

void HbFakeDevice::SetAlarmBeforeAnswers(const std::vector<uint8_t> &table) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_alarmBefore = table;
}

// The socket is shut down before done is set, so AddAndCollect only ever joins threads that are
// about to return. Closing the descriptor is left to the collector.
void HbFakeDevice::Serve(std::shared_ptr<Connection> c) {
    ServeOne(*c);
    // The client sees the end at once; the descriptor is closed when collected.
    {
        std::lock_guard<std::mutex> lock(c->sendLock);
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
    c->done = true;
    Changed();
}

void HbFakeDevice::ServeOne(Connection &connection) {
    Connection *c = &connection;
    uint8_t head[16];
    if (!ReadExact(*c, head, 16)) return;
    if (std::memcmp(head, "SDVR", 4) != 0) {
        Error("first message is not an SDVR head");
        return;
    }
    const uint32_t session = Get32(head + 4);
    const uint32_t command = Get16(head + 8);
    const uint32_t length = Get16(head + 10);
    const uint32_t tail = Get32(head + 12);
    // Challenge: the byte sent is the option's base plus the number of challenges so far, so each
    // challenge differs. The session and word sent here are stored for the following login to
    // echo.
    if (command == 64) {
        if (session != 0 || length != 0 || tail != 0) Error("challenge head: session, length and bytes 12-15 must be 0");
        uint8_t byte;
        uint32_t s;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            byte = static_cast<uint8_t>(m_options.challenge + m_challenges);
            s = m_session++;
            m_challengeSession = s;
            m_challengeTail = 0x00370001;   // result 1 with a high half the client must echo
            m_challengeByte = byte;
            m_challenged = true;
            ++m_challenges;
        }
        std::vector<uint8_t> m = Head(64, 1, 0x00370001);
        Put32(m, 4, s);
        m.push_back(byte);
        Send(*c, m);
        Changed();
        // The client closes this connection and logs in on a new one.
        uint8_t rest[16];
        // The client is expected to close this connection; a byte arriving within 5 s counts as an
        // error, while a close or a timeout passes silently.
        if (ReadExact(*c, rest, 1, 5000)) Error("data after the challenge on the challenge connection");
    } else if (command == 0) {
        // The head's length field must read 56, yet 1,008 body bytes are read, making the message
        // 1,024 bytes in all.
        std::vector<uint8_t> body(1008);
        if (!ReadExact(*c, body.data(), body.size())) {
            Error("login shorter than 1,024 bytes");
        } else {
            uint32_t s, t;
            uint8_t challenge;
            bool challenged;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                s = m_challengeSession;
                t = m_challengeTail;
                challenge = m_challengeByte;
                challenged = m_challenged;
            }
            if (!challenged) Error("login without a challenge");
            if (session != s || tail != t) Error("login head does not echo the challenge answer's session and bytes 12-15");
            if (length != 56) Error("login body length is not 56");
            for (size_t i = 56; i < body.size(); ++i)
                if (body[i]) {
                    Error("login padding is not zero");
                    break;
                }
            // Body layout: user name in bytes 0-31, digest in 32-47, name length at 48 and digest
            // length at 52. Bytes from 56 on must be zero.
            const size_t nameLength = strnlen(reinterpret_cast<const char *>(body.data()), 32);
            if (nameLength > 31) Error("user name not terminated within 32 bytes");
            std::string user(reinterpret_cast<const char *>(body.data()), std::min<size_t>(nameLength, 31));
            if (Get32(body.data() + 48) != user.size()) Error("user-name length field");
            if (Get32(body.data() + 52) != 16) Error("digest length field is not 16");
            // MD5 over the challenge byte, the password and the key.
            std::vector<uint8_t> input;
            input.push_back(challenge);
            input.insert(input.end(), m_options.password.begin(),
                         m_options.password.begin() + static_cast<long>(m_options.password.size() % 256));
            input.insert(input.end(), m_options.key, m_options.key + 16);
            uint8_t digest[16];
            MD5Buffer(digest, input.data(), input.size());
            // A non-zero refuse option forces that reason. Otherwise 4 means an unknown user and 3
            // a wrong digest, and the reason goes back as a one-byte body with result 0.
            int reason = m_options.refuse;
            if (!reason && user != m_options.user) reason = 4;
            if (!reason && std::memcmp(digest, body.data() + 32, 16) != 0) reason = 3;
            if (reason) {
                std::vector<uint8_t> m = Head(0, 1, 0);
                Put32(m, 4, s);
                m.push_back(static_cast<uint8_t>(reason));
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    ++m_refused;
                }
                Send(*c, m);
                Changed();
            } else {
                // The login session comes from the same counter as the challenge sessions, so the
                // two ids differ.
                const uint32_t id = m_session++;
                // Login answer body: channel count at byte 52 and sixteen 32-byte name slots from
                // byte 86, filled whatever the channel count.
                std::vector<uint8_t> info(598);
                info[52] = static_cast<uint8_t>(m_options.channels);
                for (int i = 0; i < 16; ++i)
                    std::snprintf(reinterpret_cast<char *>(info.data() + 86 + 32 * i), 32, "Camera %d", i + 1);
                std::vector<uint8_t> m = Head(0, 598, 1);
                Put32(m, 4, id);
                m.insert(m.end(), info.begin(), info.end());
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    ++m_logins;
                    m_sessions.push_back(id);
                    // Clearing the flag means each further login needs a fresh challenge.
                    m_challenged = false;
                }
                t_session = id;
                // While control is set, SendAlarmTable targets this connection and
                // ControlConnections counts it.
                c->control = true;
                Send(*c, m);
                Changed();
                ServeControl(*c);
                c->control = false;
            }
        }
    } else if (command == 2 || command == 73) {
        // The body is read with the head's own length even when it is wrong, so the stream stays
        // in step; the reply is skipped unless the size is right.
        const size_t want = command == 2 ? 22 : 8;
        std::vector<uint8_t> body(length);
        if (length != want) Error(command == 2 ? "stream request body is not 22 bytes" : "playback start body is not 8 bytes");
        if (!ReadExact(*c, body.data(), body.size())) return;
        bool known;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Media requests must carry a session issued by an earlier successful login; each
            // request is recorded whole, head included.
            known = std::find(m_sessions.begin(), m_sessions.end(), session) != m_sessions.end();
            std::vector<uint8_t> whole(head, head + 16);
            whole.insert(whole.end(), body.begin(), body.end());
            (command == 2 ? m_streamRequests : m_playStarts).push_back(whole);
        }
        if (!known) Error("media request with an unknown session");
        t_session = session;
        if (command == 2 && body.size() == 22) {
            for (size_t i = 2; i < 22; ++i)
                if (body[i]) Error("stream request bytes 2-21 are not zero");
            // A channel at or beyond the channel count is refused with result 0 and no media
            // follows.
            const bool refuse = m_refuseStream.load() || body[0] >= m_options.channels;
            Answer(*c, 2, refuse ? 0 : 1, {});
            if (!refuse) {
                c->media = true;
                Changed();
                ServeMedia(*c, false);
                c->media = false;
            }
        } else if (command == 73 && body.size() == 8) {
            if (body[1] != 0 || body[6] != 0 || body[7] != 0) Error("playback start bytes 1, 6, 7 are not zero");
            // Playback ids count up, and only the newest one is valid for playback control.
            const uint32_t id = m_nextPlaybackId++;
            std::vector<uint8_t> idBytes(4);
            Put32(idBytes, 0, id);
            m_paused = false;
            Answer(*c, 73, 1, idBytes);
            c->media = true;
            Changed();
            ServeMedia(*c, true);
            c->media = false;
        }
    } else {
        Error("unexpected first command");
    }
}

// Serves control messages until the client closes or the device stops. The read has no deadline,
// and each message is recorded whole. Each message ends with Changed, so waiters see it.
void HbFakeDevice::ServeControl(Connection &c) {
    const uint32_t session = t_session;
    int lastNameChannel = -1;
    for (;;) {
        uint8_t head[16];
        if (!ReadExact(c, head, 16, -1)) return;
        if (std::memcmp(head, "SDVR", 4) != 0) {
            Error("control message is not an SDVR head");
            return;
        }
        const uint32_t s = Get32(head + 4);
        const uint16_t command = static_cast<uint16_t>(Get16(head + 8));
        const uint32_t length = Get16(head + 10);
        if (s != session) Error("control message with another session id");
        std::vector<uint8_t> body(length);
        if (length && !ReadExact(c, body.data(), length)) return;
        std::vector<uint8_t> whole(16 + length);
        std::memcpy(whole.data(), head, 16);
        if (length) std::memcpy(whole.data() + 16, body.data(), length);
        switch (command) {
        case 255: {
            if (length != 0 || Get32(head + 12) != 0) Error("heartbeat with a body or non-zero bytes 12-15");
            std::lock_guard<std::mutex> lock(m_lock);
            m_heartbeats.push_back(Clock::now());
            break;
        }
        case 7: {
            if (length != 17) {
                Error("PTZ body is not 17 bytes");
                break;
            }
            // PTZ body: channel at 0, code at 1, zero at 5, preset at 9 and 100 at 13. Only codes
            // 0x1001A and 0x1001B may carry a non-zero preset.
            HbPtzRecord r;
            r.bytes = whole;
            r.channel = body[0];
            r.code = Get32(body.data() + 1);
            r.preset = Get32(body.data() + 9);
            r.when = Clock::now();
            if (Get32(body.data() + 5) != 0) Error("PTZ bytes 5-8 are not zero");
            if (Get32(body.data() + 13) != 100) Error("PTZ bytes 13-16 are not 100");
            if (r.code != 0x1001A && r.code != 0x1001B && r.preset != 0) Error("PTZ preset for a code without one");
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_ptz.push_back(r);
            }
            if (m_answerPtz.load()) Answer(c, 7, 1, {});
            break;
        }
        case 69:
            HandleSearch(c, whole);
            break;
        case 76: {
            if (length != 8) {
                Error("playback control body is not 8 bytes");
                break;
            }
            HbPlayControlRecord r;
            r.bytes = whole;
            r.playbackId = Get32(body.data());
            std::memcpy(r.action, body.data() + 4, 4);
            if (r.playbackId + 1 != m_nextPlaybackId.load()) Error("playback control for another playback id");
            // Actions are four bytes: 1,0,0,0 pauses, all zeros resumes, and 0,0,1,p seeks to p
            // percent. A seek bumps m_seekGeneration so the media thread jumps.
            if (r.action[0] == 1 && !r.action[1] && !r.action[2] && !r.action[3]) {
                m_paused = true;
            } else if (!r.action[0] && !r.action[1] && !r.action[2] && !r.action[3]) {
                m_paused = false;
            } else if (!r.action[0] && !r.action[1] && r.action[2] == 1) {
                if (r.action[3] < 1 || r.action[3] > 100) Error("seek position outside 1-100");
                m_seekPercent = r.action[3];
                ++m_seekGeneration;
            } else {
                Error("unknown playback action");
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_playControls.push_back(r);
            }
            const bool seek = r.action[2] == 1;
            // A test can choose the command and result of the seek answer; a negative command
            // sends none.
            const int answerCommand = seek ? m_seekAnswerCommand.load() : 76;
            const int answerResult = seek ? m_seekAnswerResult.load() : 1;
            if (answerCommand >= 0)
                Answer(c, static_cast<uint16_t>(answerCommand), static_cast<uint16_t>(answerResult), {});
            break;
        }
        case 25: {
            uint16_t mask;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                mask = m_alarmMask;
                m_controlMessages.push_back({command, whole});
            }
            // The answer body is a zero byte followed by the alarm mask, low byte first.
            Answer(c, 25, 1, {0, static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8)});
            break;
        }
        case 26: {
            if (length != 3) {
                Error("alarm switch body is not 3 bytes");
                break;
            }
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // Flag 1 sets the given bits and flag 0 clears them; for example, mask 0x0005 with
                // flag 0 and bits 0x0001 becomes 0x0004.
                const uint16_t bits = static_cast<uint16_t>(Get16(body.data() + 1));
                if (body[0] == 1)
                    m_alarmMask |= bits;
                else if (body[0] == 0)
                    m_alarmMask &= static_cast<uint16_t>(~bits);
                else
                    Error("alarm switch flag is not 0 or 1");
                m_controlMessages.push_back({command, whole});
            }
            Answer(c, 26, 1, {});
            break;
        }
        case 42: {
            std::vector<uint8_t> record;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_controlMessages.push_back({command, whole});
                // A successful read remembers its channel; the next record write (43) on this
                // connection goes to that channel.
                if (length == 1 && body[0] < m_records.size() && body[0] < m_options.channels) {
                    record = m_records[body[0]];
                    lastNameChannel = body[0];
                }
            }
            if (length != 1) Error("channel record request body is not 1 byte");
            Answer(c, 42, record.empty() ? 0 : 1, record);
            break;
        }
        case 43: {
            // The write must follow a read on this connection and carry a full 1,275-byte record.
            // Only the name field, bytes 5-36, may differ from the stored record.
            bool ok = length == 1275 && lastNameChannel >= 0;
            if (!ok) Error("channel record write without a read or not 1,275 bytes");
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_controlMessages.push_back({command, whole});
                if (ok) {
                    std::vector<uint8_t> &kept = m_records[static_cast<size_t>(lastNameChannel)];
                    for (size_t i = 0; i < kept.size(); ++i)
                        if ((i < 5 || i >= 37) && kept[i] != body[i]) {
                            Error("channel record write changed bytes outside the name");
                            break;
                        }
                    const void *end = std::memchr(body.data() + 5, 0, 32);
                    if (!end) {
                        Error("channel name not terminated within 32 bytes");
                    } else {
                        // The name and its end are written; the rest of the field is not.
                        const size_t after = static_cast<size_t>(static_cast<const uint8_t *>(end) - body.data()) + 1;
                        if (std::memcmp(body.data() + after, kept.data() + after, 37 - after) != 0)
                            Error("channel record write changed the name field behind the name's end");
                    }
                    // The stored record becomes exactly what the client wrote.
                    kept = body;
                }
            }
            Answer(c, 43, ok ? 1 : 0, {});
            break;
        }
        // Commands 44 (read) and 45 (write) share a 30-byte body: channel at 0, selector at 5, and
        // the 24 settings bytes at 6-29.
        case 44:
        case 45: {
            if (length != 30) {
                Error("video settings body is not 30 bytes");
                break;
            }
            if (body[5] != 0x0F) Error("video settings selector is not 0x0F");
            if (command == 45) {
                ApplyVideoWrite(body, whole);
                break;
            }
            const int ch = body[0];
            bool ok;
            std::vector<uint8_t> answer;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_controlMessages.push_back({command, whole});
                // The answer echoes the channel and selector around that channel's blocks; an
                // unknown channel gets result 0 and an empty body.
                ok = ch < m_options.channels && static_cast<size_t>(ch) < m_videoBlocks.size();
                if (ok) {
                    answer.assign(30, 0);
                    answer[0] = static_cast<uint8_t>(ch);
                    answer[5] = 0x0F;
                    std::copy(m_videoBlocks[static_cast<size_t>(ch)].begin(), m_videoBlocks[static_cast<size_t>(ch)].end(),
                              answer.begin() + 6);
                }
            }
            Answer(c, command, ok ? 1 : 0, answer);
            break;
        }
        case 2:
        case 3: {
            if (command == 3 && (length != 4 || body[1] != 1 || body[2] != 0 || body[3] != 0))
                Error("stop-stream body is not channel, 1, 0, 0");
            if (command == 2 && length != 0) Error("end of session with a body");
            std::lock_guard<std::mutex> lock(m_lock);
            m_controlMessages.push_back({command, whole});
            break;
        }
        default:
            Error("unknown control command");
            std::lock_guard<std::mutex> lock(m_lock);
            m_controlMessages.push_back({command, whole});
        }
        Changed();
    }
}

// Channel 255 writes the same blocks to every channel.
void HbFakeDevice::ApplyVideoWrite(const std::vector<uint8_t> &body, const std::vector<uint8_t> &whole) {
    // A settings write is applied and never answered. Bytes 22-25 carry the
    // sub-stream rate whose code is byte 21.
    const uint8_t code = body[21];
    // Only codes 1-6 are checked. For example, code 2 requires the word to be 5, because
    // RateCode(5) is 2.
    if (code >= 1 && code <= 6 && RateCode(Get32(body.data() + 22)) != code)
        Error("sub-stream rate word does not match its rate code");
    const int ch = body[0];
    std::lock_guard<std::mutex> lock(m_lock);
    m_controlMessages.push_back({45, whole});
    if (ch == 255) {
        for (auto &blocks : m_videoBlocks) blocks.assign(body.begin() + 6, body.end());
    } else if (ch < m_options.channels && static_cast<size_t>(ch) < m_videoBlocks.size()) {
        m_videoBlocks[static_cast<size_t>(ch)].assign(body.begin() + 6, body.end());
    } else {
        Error("video settings write for a channel the device does not have");
    }
}

// message is the whole search, head included, so its 14-byte body starts at offset 16.
void HbFakeDevice::HandleSearch(Connection &c, const std::vector<uint8_t> &message) {
    if (message.size() != 30) {
        Error("search body is not 14 bytes");
        return;
    }
    const uint8_t *b = message.data() + 16;
    HbSearchRecord r;
    r.bytes = message;
    r.channel = b[0];
    r.mask = b[1];
    r.start = Get32(b + 2);
    r.end = Get32(b + 6);
    r.firstIndex = static_cast<int>(Get16(b + 10));
    if (Get16(b + 12) != 1000) Error("search bytes 12-13 are not 1000");
    if (r.firstIndex % 100 != 0) Error("search first index is not a multiple of 100");
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_searches.push_back(r);
    }
    const long long claimed = m_claimedTotal.load();
    const int have = m_options.recordings;
    // A non-negative m_claimedTotal replaces the count the answer reports, while the entries sent
    // still follow the real recordings option.
    const uint32_t total = claimed >= 0 ? static_cast<uint32_t>(claimed) : static_cast<uint32_t>(have);
    // Pages hold up to 100 entries. With 250 recordings, index 200 yields 50 entries and index 300
    // yields none.
    int entries = std::max(0, std::min(100, have - r.firstIndex));
    // The page numbered m_shortPage (firstIndex / 100) carries half its entries while still
    // reporting the full total.
    if (m_shortPage.load() == r.firstIndex / 100) entries /= 2;
    std::vector<uint8_t> body(4 + 16 * static_cast<size_t>(entries));
    Put32(body, 0, total);
    // Recordings one minute apart from 00:00 of the day searched, each 30 s.
    const uint32_t day = r.start & ~0x1FFFFu;
    static const uint8_t kMasks[] = {1, 2, 4, 8};
    for (int k = 0; k < entries; ++k) {
        const uint32_t j = static_cast<uint32_t>(r.firstIndex + k);
        const uint32_t hour = (j / 60) % 24, minute = j % 60;
        const uint32_t start = day | hour << 12 | minute << 6;
        const size_t at = 4 + 16 * static_cast<size_t>(k);
        Put32(body, at, start);
        Put32(body, at + 4, start | 30);
        Put32(body, at + 8, 0xA0000000u + j);
        // The byte cycles 255, 254, 253, 252, 251 as j goes through its remainders mod 5.
        body[at + 12] = static_cast<uint8_t>(-1 - static_cast<int>(j % 5));
        // A search with mask 15 gets entries whose single mask bit cycles through 1, 2, 4 and 8;
        // any other mask is echoed.
        body[at + 13] = r.mask == 15 ? kMasks[j % 4] : static_cast<uint8_t>(r.mask);
    }
    Answer(c, 69, 1, body);
}

// Sends clip frames as units paced at the option's fps until the client leaves, a send fails or
// the device stops. A live stream first expects command 6 followed by a channel byte.
void HbFakeDevice::ServeMedia(Connection &c, bool playback) {
    if (!playback) {
        // Command 6: a head whose length says 0, then one byte, the channel.
        uint8_t m[17];
        if (ReadExact(c, m, sizeof m, 3000)) {
            if (std::memcmp(m, "SDVR", 4) != 0 || Get16(m + 8) != 6 || Get16(m + 10) != 0)
                Error("expected command 6 with length 0 on the media connection");
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_streamChannel;
        } else {
            Error("no command 6 after the stream request");
        }
        Changed();
    }
    const double fps = m_options.fps;
    const auto start = Clock::now();
    uint64_t n = 0;
    size_t index = 0;
    uint32_t seekSeen = m_seekGeneration.load();
    const uint32_t baseSeconds = 10 * 3600;
    while (!m_stop.load()) {
        // Without looping, the stream stops after one pass through the frames but the connection
        // stays open.
        const bool finished = !m_options.loop && n >= m_frames.size();
        // While there is nothing to send, the connection is polled for 20 ms. A peek returning 0
        // or an error means the client closed; any real byte is consumed and counted as an error.
        if (m_frames.empty() || !m_sendClip.load() || finished || (playback && m_paused.load())) {
            // Nothing to send: notice a client that went away.
            pollfd p{c.fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                uint8_t byte;
                if (recv(c.fd, &byte, 1, MSG_PEEK) <= 0) return;
                recv(c.fd, &byte, 1, 0);
                Error("unexpected bytes on the media connection");
            }
            continue;
        }
        if (playback && m_seekGeneration.load() != seekSeen) {
            seekSeen = m_seekGeneration.load();
            // The seek lands on the keyframe at or before the percentage. With 250 frames at 50%,
            // index 125 steps back to the nearest earlier keyframe; 100% gives 250, which is past
            // the end and also steps back.
            index = m_frames.size() * std::min<uint32_t>(m_seekPercent.load(), 100) / 100;
            while (index > 0 && (index >= m_frames.size() || !m_frames[index].keyFrame)) --index;
        }
        const HbClipFrame &f = m_frames[index % m_frames.size()];
        // The timestamp comes from the frame count. At 25 fps, frame 30 is 1,200 ms, sent as 20
        // hundredths and 36,001 seconds (10 hours after midnight plus one second). With fps 0,
        // each frame counts as 40 ms.
        const uint64_t ms = fps > 0 ? static_cast<uint64_t>(static_cast<double>(n) * 1000.0 / fps) : n * 40;
        std::vector<uint8_t> unit = Unit(16, f.bytes, true, f.keyFrame ? 1 : 0, static_cast<uint32_t>((ms % 1000) / 10),
                                         baseSeconds + static_cast<uint32_t>(ms / 1000));
        if (!Send(c, unit)) return;
        ++m_unitsSent;
        ++n;
        index = (index + 1) % m_frames.size();
        if (fps > 0) {
            // Each deadline is measured from the stream's start, so sleep overshoot does not build
            // up. Sleeps are cut into 20 ms slices so Stop is noticed.
            const auto due = start + std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(n) * 1e6 / fps));
            while (!m_stop.load() && Clock::now() < due)
                std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(20)));
        }
    }
}

// The word at 4 packs the header length in bits 0-8, payload size in bits 9-27 and the video flag
// in bit 28. The word at 8 packs the frame type in bits 0-1 and steps from bit 25. For example, a
// 16-byte header with 1,000 bytes of video gives 268,947,472.
std::vector<uint8_t> HbFakeDevice::Unit(uint32_t headerLength, const std::vector<uint8_t> &payload, bool video,
                                        uint32_t frameType, uint32_t steps, uint32_t seconds) {
    // A header longer than 16 bytes is padded with zeros before the payload.
    const size_t pad = headerLength > 16 ? headerLength - 16 : 0;
    std::vector<uint8_t> u(16 + pad);
    std::memcpy(u.data(), "HBMS", 4);
    const uint32_t w = (headerLength & 0x1FF) | (static_cast<uint32_t>(payload.size()) & 0x7FFFF) << 9 |
                       (video ? 1u << 28 : 0);
    Put32(u, 4, w);
    Put32(u, 8, (frameType & 3) | steps << 25);
    Put32(u, 12, seconds);
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}

// Pushes an alarm table to every control connection, using the session of the latest login. With
// pieces above 1, the message goes in equal slices 30 ms apart under the connection's send lock;
// for example, 100 bytes in 3 pieces go as 34, 34 and 32.
void HbFakeDevice::SendAlarmTable(const std::vector<uint8_t> &table, int pieces) {
    for (auto &c : Connections()) {
        if (!c->control.load()) continue;
        uint32_t session;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            session = m_sessions.empty() ? 0 : m_sessions.back();
        }
        std::vector<uint8_t> m = Head(255, static_cast<uint16_t>(table.size()), 1);
        Put32(m, 4, session);
        m.insert(m.end(), table.begin(), table.end());
        if (pieces <= 1) {
            Send(*c, m);
            continue;
        }
        std::lock_guard<std::mutex> lock(c->sendLock);
        const size_t step = (m.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
        for (size_t off = 0; off < m.size(); off += step) {
            send(c->fd, m.data() + off, std::min(step, m.size() - off), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }
}

// Sends the same bytes on every connection currently streaming media, live or playback.
void HbFakeDevice::SendMedia(const std::vector<uint8_t> &bytes) {
    for (auto &c : Connections())
        if (c->media.load()) Send(*c, bytes);
}

int HbFakeDevice::Challenges() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_challenges;
}
int HbFakeDevice::Logins() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_logins;
}
int HbFakeDevice::RefusedLogins() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_refused;
}
int HbFakeDevice::Heartbeats() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_heartbeats.size());
}
std::vector<std::chrono::steady_clock::time_point> HbFakeDevice::HeartbeatTimes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heartbeats;
}
std::vector<HbPtzRecord> HbFakeDevice::PtzRequests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ptz;
}
std::vector<HbSearchRecord> HbFakeDevice::Searches() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_searches;
}
std::vector<HbPlayControlRecord> HbFakeDevice::PlayControls() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_playControls;
}
std::vector<HbControlRecord> HbFakeDevice::ControlMessages() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_controlMessages;
}
std::vector<std::vector<uint8_t>> HbFakeDevice::StreamRequests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_streamRequests;
}
std::vector<std::vector<uint8_t>> HbFakeDevice::PlayStarts() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_playStarts;
}
int HbFakeDevice::StreamChannelMessages() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_streamChannel;
}
int HbFakeDevice::MediaConnections() const {
    int n = 0;
    // Counts connections still serving media; finished ones waiting for collection are excluded.
    for (auto &c : Connections()) n += c->media.load() && !c->done.load();
    return n;
}
int HbFakeDevice::ControlConnections() const {
    int n = 0;
    for (auto &c : Connections()) n += c->control.load() && !c->done.load();
    return n;
}
// at() throws std::out_of_range for a channel the device does not have.
std::vector<uint8_t> HbFakeDevice::VideoBlocks(int channel) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_videoBlocks.at(static_cast<size_t>(channel));
}
void HbFakeDevice::SetVideoBlocks(int channel, const std::vector<uint8_t> &blocks) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_videoBlocks.at(static_cast<size_t>(channel)) = blocks;
}
// Reads the name from the record's field at byte 5, stopping at its terminator or after 32 bytes.
std::string HbFakeDevice::ChannelName(int channel) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::vector<uint8_t> &r = m_records.at(static_cast<size_t>(channel));
    return std::string(reinterpret_cast<const char *>(r.data() + 5), strnlen(reinterpret_cast<const char *>(r.data() + 5), 32));
}
std::vector<uint8_t> HbFakeDevice::ChannelRecord(int channel) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records.at(static_cast<size_t>(channel));
}
uint16_t HbFakeDevice::AlarmMask() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_alarmMask;
}
void HbFakeDevice::SetAlarmMask(uint16_t mask) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_alarmMask = mask;
}
