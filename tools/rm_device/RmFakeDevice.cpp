/*
 * Runs a loopback TCP server that imitates a recorder. The accept thread hands each connection to
 * a callable that runs Serve, which reads one 500-byte request, logs it, checks it against a fixed
 * layout for its command and answers. Depending on the command, the connection then stays open as
 * a message channel (heartbeats, alarms, echo checks) or as a media stream of chunks cut from an
 * Annex-B clip. The request log, counters and configuration block sit under m_lock, and Changed()
 * wakes WaitFor callers after each update. Start must run before clients connect; Stop sets
 * m_stop, which the loops poll, and then shuts connections down.
 */
#include "RmFakeDevice.h"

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

namespace {

using Clock = std::chrono::steady_clock;

// Fields written and read by hand from the layout.
void PutLE32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    // Least significant byte first, so 0x0884 written at `at` becomes 84 08 00 00; v must already
    // hold at + 4 bytes because nothing grows it.
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
void PutLE16(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void PutBE32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    // Most significant byte first, so 16 becomes 00 00 00 10.
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * (3 - i)));
}
uint32_t GetLE32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t GetBE32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
// True only for powers of two: 0x8 passes, 0x6 fails (6 & 5 = 4), and 0 fails.
bool OneBit(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
// Gives the position of the highest set bit, so a one-bit channel mask maps to its channel number:
// 0x8 takes three shifts and gives 3, while both 0 and 1 give 0.
int BitIndex(uint32_t v) {
    int i = 0;
    while (v > 1) {
        v >>= 1;
        ++i;
    }
    return i;
}
bool AllZero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Cuts an Annex-B stream into pictures: a picture begins with a parameter
// set, SEI or delimiter after a slice, or with a slice whose first
// macroblock is 0 after another slice.
struct CutFrame {
    std::vector<uint8_t> bytes;
    bool key = false;
};
// The first pass finds every 00 00 01 start code, and the second groups NAL units into pictures.
// Example: SPS, PPS, IDR slice (first mb 0), SEI, slice (first mb 0) gives two pictures, the first
// [SPS, PPS, IDR] marked key and the second [SEI, slice].
std::vector<CutFrame> CutPictures(const std::vector<uint8_t> &s) {
    std::vector<std::pair<size_t, size_t>> nals;   // start code, header byte
    for (size_t i = 0; i + 3 <= s.size();) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A four-byte start code 00 00 00 01 is taken from its leading zero, so that zero
            // travels with the NAL it precedes. The pair is (start of start code, index of NAL
            // header byte).
            nals.push_back({(i > 0 && s[i - 1] == 0) ? i - 1 : i, i + 3});
            i += 3;
        } else {
            ++i;
        }
    }
    std::vector<CutFrame> out;
    CutFrame cur;
    bool slice = false;
    for (size_t n = 0; n < nals.size(); ++n) {
        // Each NAL runs up to the start of the next start code, or to the end of the stream for
        // the last one.
        const size_t end = n + 1 < nals.size() ? nals[n + 1].first : s.size();
        const size_t h = nals[n].second;
        // The low five bits are the H.264 nal_unit_type: 1 and 5 are non-IDR and IDR slices, and 6
        // to 9 are SEI, SPS, PPS and access unit delimiter.
        const int type = h < s.size() ? (s[h] & 0x1F) : 0;
        const bool isSlice = type == 1 || type == 5;
        // first_mb_in_slice is the first Exp-Golomb field of the slice header, and the value 0 is
        // coded as a single 1 bit, so the top bit of the byte after the header is set exactly when
        // the slice starts at macroblock 0.
        const bool firstMb = isSlice && h + 1 < s.size() && (s[h + 1] & 0x80);
        // Pictures are cut only after a slice has been seen, so parameter sets and SEI in front of
        // the first slice stay with that slice.
        if (slice && ((!isSlice && (type == 6 || type == 7 || type == 8 || type == 9)) || firstMb)) {
            out.push_back(std::move(cur));
            cur = CutFrame();
            slice = false;
        }
        cur.bytes.insert(cur.bytes.end(), s.begin() + long(nals[n].first), s.begin() + long(end));
        // A picture is key when any of its slices is IDR.
        if (type == 5) cur.key = true;
        if (isSlice) slice = true;
    }
    // The last picture has no following boundary and is flushed here.
    if (!cur.bytes.empty()) out.push_back(std::move(cur));
    return out;
}

// Returns the message length the layout gives each command; 0 marks an unknown command, which
// ServeOne reports as an error. For command 24 the PTZ code word at offset 24 decides: code 16
// (tour) carries a block out to byte 232.
uint32_t ExpectedLength(uint32_t command, const uint8_t *r) {
    switch (command) {
    case 3: return 104;
    case 9: return 40;
    case 10: return 32;
    case 14: return 20;
    case 15: return 44;
    case 24: return GetLE32(r + 24) == 16 ? 232 : 52;
    case 48: return 164;
    case 52: return 60;
    default: return 0;
    }
}

// Channel name slots of the configuration block: 20 bytes per channel, of
// which a client's write may change the first 8.
constexpr size_t kNameSlots = 3612;
constexpr size_t kNameSlotSize = 20;
// HandleConfigWrite requires the remaining 12 bytes of each slot (20 − 8) to come back unchanged.
constexpr size_t kNameWritten = 8;

}  // namespace

// Twenty visible characters plus the terminator. The read answer copies only the 20 characters,
// without the terminator.
const char RmFakeDevice::kConfigText[21] = "CFG-TEXT-0123456789A";   // fills the 20-byte area

// m_options is declared before m_deviceType, so m_options.deviceType is already moved in when it
// is read here.
RmFakeDevice::RmFakeDevice(RmFakeDeviceOptions options)
    : m_options(std::move(options)), m_deviceType(m_options.deviceType) {
    // A block of distinct bytes with known codes where the client reads them.
    m_block.resize(m_options.configLength);
    // A byte pattern that wraps at 256: byte 0 is 3, byte 1 is 10, byte 37 is 262 mod 256 = 6.
    for (size_t i = 0; i < m_block.size(); ++i) m_block[i] = static_cast<uint8_t>(i * 7 + 3);
    // The highest byte written below is the last sub rate code at 13496 + 4 × 15 + 3 = 13559, so
    // the block needs 13560 bytes. Smaller blocks keep the plain pattern.
    if (m_block.size() >= 13560) {
        for (int c = 0; c < 16; ++c) {
            // c % 3 cycles 0, 1, 2, 0, … across the 16 channels, so the client sees every code in
            // use.
            m_block[148 + c] = static_cast<uint8_t>(c % 3);          // main rate code
            m_block[164 + c] = static_cast<uint8_t>(c == 0 ? 30 : 20);  // main frame rate
            m_block[196 + c] = static_cast<uint8_t>(c % 3);          // main kind code
            m_block[13464 + c] = static_cast<uint8_t>(c % 2);        // sub kind code
            m_block[13480 + c] = static_cast<uint8_t>(c == 0 ? 0 : 10);  // sub frame rate
            PutLE32(m_block, 13496 + 4 * c, static_cast<uint32_t>(c % 3));  // sub rate code
            std::memset(m_block.data() + 3612 + 20 * c, 0, 20);
            // "Camera 01 long name" is exactly 19 characters, so snprintf's limit of 20 fills the
            // slot with the terminator at byte 19. Only the first 8 bytes, "Camera 0", are the
            // part a client's write may change.
            std::snprintf(reinterpret_cast<char *>(m_block.data() + 3612 + 20 * c), 20, "Camera %02d long name", c + 1);
        }
        m_block[5362] = 1;   // video system
    }
}

RmFakeDevice::~RmFakeDevice() { Stop(); }

// The clip is read and cut before the accept thread starts, so stream threads read m_frames
// without a lock. A clip path that yields no pictures, such as a missing or empty file, makes
// Start fail before anything listens.
bool RmFakeDevice::Start() {
    if (!m_options.clipPath.empty()) {
        std::ifstream in(m_options.clipPath, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (CutFrame &f : CutPictures(bytes)) m_frames.push_back(Frame{std::move(f.bytes), f.key});
        if (m_frames.empty()) return false;
    }
    // m_port is passed in for the helper to fill; Port() returns it.
    m_listen = toolconnections::ListenOnLoopback(m_options.port, &m_port);
    if (m_listen < 0) return false;
    // Cleared before the thread starts, so AcceptLoop does not exit at once after an earlier Stop.
    m_stop = false;
    m_acceptThread = std::thread(&RmFakeDevice::AcceptLoop, this);
    return true;
}

// The flag is set first so AcceptLoop leaves its 50 ms wait. The thread is joined before the
// listening socket is closed, so it never accepts on a closed descriptor. DropConnections then
// shuts sockets down, so blocked polls and reads in the connection threads return.
void RmFakeDevice::Stop() {
    m_stop = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
    DropConnections();
    toolconnections::JoinAndCloseAll(m_lock, m_connections);
}

// A negative fd means nothing arrived within 50 ms; the loop retries, checking m_stop between
// tries.
void RmFakeDevice::AcceptLoop() {
    while (!m_stop.load()) {
        const int fd = toolconnections::AcceptWithin(m_listen, 50);
        if (fd < 0) continue;
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        // The connection is handed to AddAndCollect together with a callable that runs Serve on
        // it.
        toolconnections::AddAndCollect(m_lock, m_connections, c, [this](std::shared_ptr<Connection> conn) { Serve(conn); });
    }
}

// Works on a snapshot from Connections(), so m_lock is not held while waiting for a sendLock.
// Taking sendLock keeps the shutdown from landing in the middle of a piece another thread is
// sending.
void RmFakeDevice::DropConnections() {
    for (auto &c : Connections()) {
        std::lock_guard<std::mutex> lock(c->sendLock);
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    }
}

std::vector<std::shared_ptr<RmFakeDevice::Connection>> RmFakeDevice::Connections() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_connections;
}

// m_errors is atomic. Changed() lets a WaitFor on ProtocolErrors() return promptly.
void RmFakeDevice::Error(const std::string &what) {
    std::fprintf(stderr, "rm_device: protocol error: %s\n", what.c_str());
    ++m_errors;
    Changed();
}

void RmFakeDevice::Changed() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_changed.notify_all();
}

// pred runs with m_lock released, because predicates usually call accessors such as Logins() that
// take m_lock themselves, and this mutex is not recursive. The 20 ms wait bounds how late a change
// can be noticed. A timeout of 0 still checks pred once.
bool RmFakeDevice::WaitFor(const std::function<bool()> &pred, int timeoutMs) const {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        lock.unlock();
        if (pred()) return true;
        lock.lock();
        if (Clock::now() >= end) return false;
        m_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
}

// Polls in 50 ms steps so m_stop is seen. The deadline is checked only when poll saw no data, and
// EINTR counts as such an idle step. Returns false on peer close, error, stop or deadline; bytes
// already read stay in buffer.
bool RmFakeDevice::ReadExact(Connection &c, uint8_t *buffer, size_t count, int timeoutMs) {
    size_t got = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < count && !m_stop.load()) {
        pollfd p{c.fd, POLLIN, 0};
        const int r = poll(&p, 1, 50);
        if (r < 0 && errno != EINTR) return false;
        if (r <= 0) {
            if (Clock::now() >= end) return false;
            continue;
        }
        const ssize_t n = recv(c.fd, buffer + got, count - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return got == count;
}

// With m_split set, bytes go out in pieces with 2 ms pauses: 20 bytes with a split of 8 go as 8, 8
// and 4. Each piece is sent under sendLock, so sends from other threads cannot land inside a
// piece, though they can land between pieces.
bool RmFakeDevice::Send(Connection &c, const std::vector<uint8_t> &bytes) {
    const size_t piece = m_split.load();
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = piece > 0 ? std::min(piece, bytes.size() - at) : bytes.size() - at;
        {
            std::lock_guard<std::mutex> lock(c.sendLock);
            size_t sent = 0;
            while (sent < n) {
                pollfd p{c.fd, POLLOUT, 0};
                if (poll(&p, 1, 50) <= 0) {
                    if (m_stop.load()) return false;
                    continue;
                }
                // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
                const ssize_t w = send(c.fd, bytes.data() + at + sent, n - sent, MSG_NOSIGNAL);
                if (w <= 0) return false;
                sent += static_cast<size_t>(w);
            }
        }
        at += n;
        if (piece > 0 && at < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Builds an 8-byte head of two little-endian words, A and B, followed by `more`.
bool RmFakeDevice::SendAnswer(Connection &c, uint32_t a, uint32_t b, const std::vector<uint8_t> &more) {
    std::vector<uint8_t> answer(8);
    PutLE32(answer, 0, a);
    PutLE32(answer, 4, b);
    answer.insert(answer.end(), more.begin(), more.end());
    return Send(c, answer);
}

// After the one request has been handled, the write side is half-closed so queued bytes reach the
// client before its read ends. The thread then drains input for up to 20 × 50 ms = 1 s, or until
// the client closes.
void RmFakeDevice::Serve(std::shared_ptr<Connection> c) {
    ServeOne(*c);
    // Lets the client read what was sent before the connection goes.
    {
        std::lock_guard<std::mutex> lock(c->sendLock);
        shutdown(c->fd, SHUT_WR);
    }
    uint8_t drain[512];
    for (int i = 0; i < 20 && !m_stop.load(); ++i) {
        pollfd p{c->fd, POLLIN, 0};
        // A poll timeout only counts a round; a recv of 0 or less means the client has closed.
        if (poll(&p, 1, 50) > 0 && recv(c->fd, drain, sizeof drain, 0) <= 0) break;
    }
    // Clearing these flags removes the connection from MessageChannels(), MediaConnections(),
    // SendMessage and SendMedia.
    c->message = false;
    c->media = false;
    c->done = true;
    Changed();
}

// Every check runs and reports separately, so one bad request can add several errors. Bytes from
// `length` up to 500 must be zero: for command 10, length 32, that is bytes 32 to 499.
bool RmFakeDevice::CheckRequest(const uint8_t *r, uint32_t command, uint32_t length) {
    bool ok = true;
    // The comma operator runs Error and sets ok inside the single if.
    if (GetBE32(r) != 1) Error("word 0 is not the big-endian 1"), ok = false;
    if (!AllZero(r + 12, 4)) Error("session word is not 0"), ok = false;
    if (GetBE32(r + 16) != length)
        Error("command " + std::to_string(command) + ": length word " + std::to_string(GetBE32(r + 16)) + ", expected " +
              std::to_string(length)),
            ok = false;
    if (length <= 500 && !AllZero(r + length, 500 - length)) Error("bytes behind the message are not zero"), ok = false;
    return ok;
}

// Looks at 16 bytes; bytes 10 and 11 are left unchecked. 49 as a little-endian u16 is 49 followed
// by 0.
void RmFakeDevice::CheckClientBlock(const uint8_t *block) {
    // After the client prepared: bytes 0-7 zero, 8-9 the u16 49, 12-15 zero.
    if (!AllZero(block, 8)) Error("client block bytes 0-7 are not zero");
    if (block[8] != 49 || block[9] != 0) Error("client block bytes 8-9 are not 49");
    if (!AllZero(block + 12, 4)) Error("client block bytes 12-15 are not zero");
}

// 72 bytes: "HEARTBEAT" with its terminator fills the first 10, and the rest is `fill`.
std::vector<uint8_t> RmFakeDevice::Heartbeat(uint8_t fill) {
    std::vector<uint8_t> m(72, fill);
    std::memcpy(m.data(), "HEARTBEAT", 10);
    return m;
}

// 24 bytes: the name and terminator in the first 10, and 0x11 after that.
std::vector<uint8_t> RmFakeDevice::DevStatus() {
    std::vector<uint8_t> m(24, 0x11);
    std::memcpy(m.data(), "DEVSTATUS", 10);
    return m;
}

// A 40-byte head with the name and the item length 44 at offset 36, then one 44-byte item. The
// item has the type as LE16 at 0, year, month and day at 20–22, hour, minute and second at 24–26,
// and the two masks as LE32 at 32 and 36.
std::vector<uint8_t> RmFakeDevice::Alarm(uint32_t type, uint32_t mask1, uint32_t mask2, int8_t year, uint8_t month,
                                        uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    std::vector<uint8_t> m(40 + 44, 0);
    std::memcpy(m.data(), "ALARMSTAT", 10);
    PutLE32(m, 36, 44);
    uint8_t *item = m.data() + 40;
    item[0] = static_cast<uint8_t>(type);
    item[1] = static_cast<uint8_t>(type >> 8);
    item[20] = static_cast<uint8_t>(year);
    item[21] = month;
    item[22] = day;
    item[24] = hour;
    item[25] = minute;
    item[26] = second;
    PutLE32(m, 40 + 32, mask1);
    PutLE32(m, 40 + 36, mask2);
    return m;
}

// A 24-byte head: the 8-byte tag (copied without a terminator), payload length LE32 at 8, extra
// length LE16 at 12, and the 64-bit device time as low and high LE32 at 16 and 20. Bytes 14 and 15
// stay zero. Extra and then payload follow the head.
std::vector<uint8_t> RmFakeDevice::Chunk(const char tag[8], const std::vector<uint8_t> &payload, uint64_t deviceTime,
                                        const std::vector<uint8_t> &extra) {
    std::vector<uint8_t> c(24);
    std::memcpy(c.data(), tag, 8);
    PutLE32(c, 8, static_cast<uint32_t>(payload.size()));
    PutLE16(c, 12, static_cast<uint32_t>(extra.size()));
    PutLE32(c, 16, static_cast<uint32_t>(deviceTime));
    PutLE32(c, 20, static_cast<uint32_t>(deviceTime >> 32));
    c.insert(c.end(), extra.begin(), extra.end());
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
}

void RmFakeDevice::ServeOne(Connection &c) {
    uint8_t r[500];
    // Every request is a fixed 500 bytes, whatever its command's length.
    if (!ReadExact(c, r, sizeof r)) return;
    const uint32_t command = GetBE32(r + 4);
    // The request is logged before any check, so even unknown or malformed commands show up in
    // Requests().
    RmRequestRecord record;
    record.command = command;
    // Login carries its sequence word big-endian, while the other commands carry it little-endian.
    record.sequence = command == 3 ? GetBE32(r + 8) : GetLE32(r + 8);
    record.bytes.assign(r, r + 500);
    record.when = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_requests.push_back(record);
    }
    Changed();
    const uint32_t length = ExpectedLength(command, r);
    if (length == 0) {
        Error("unknown command " + std::to_string(command));
        return;
    }
    if (!CheckRequest(r, command, length)) return;
    // The 33rd byte stays zero, so copying 32 bytes always leaves a terminated string for the
    // comparisons, even when the request's field is not terminated.
    char user[33] = {0}, password[33] = {0};
    switch (command) {
    case 48: {   // registration: credentials, client block, 1, 1
        std::memcpy(user, r + 20, 32);
        std::memcpy(password, r + 52, 32);
        if (r[20 + 31] != 0 || r[52 + 31] != 0) Error("registration credentials not terminated");
        CheckClientBlock(r + 84);
        if (r[100] != 1 || r[101] != 1) Error("registration bytes 100-101 are not 1, 1");
        // Wrong credentials get no message channel.
        const bool good = m_options.user == user && m_options.password == password;
        const uint32_t b = good ? m_options.registrationAnswer : 0;
        SendAnswer(c, 8, b);
        // Only B values 9 to 11 turn the connection into a message channel; B = 0 or other set
        // values end it after the answer.
        if (b >= 9 && b <= 11) ServeMessages(c);
        return;
    }
    case 3: {   // login: big-endian 1, 16, mask, 0, main-stream flag, credentials
        if (GetBE32(r + 20) != 1 || GetBE32(r + 24) != 16 || GetBE32(r + 32) != 0) Error("login words differ");
        const uint32_t mask = GetBE32(r + 28);
        if (!OneBit(mask)) Error("login channel mask is not one bit");
        if (GetBE32(r + 36) > 1) Error("login stream flag is not 0 or 1");
        std::memcpy(user, r + 40, 32);
        std::memcpy(password, r + 72, 32);
        const bool good = m_options.user == user && m_options.password == password;
        // Short answer: the word 16 is cut to m_shortLogin bytes (3 gives 10 00 00). The thread
        // then waits up to 60 s for one byte or a close. Neither login counter changes.
        if (m_shortLogin.load() > 0) {
            std::vector<uint8_t> answer(8);
            PutLE32(answer, 0, 16);
            answer.resize(std::min<size_t>(m_shortLogin.load(), 8));
            Send(c, answer);
            ReadExact(c, r, 1, 60000);   // silent until the client gives up
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // The conditional picks which counter to raise.
            ++(good ? m_logins : m_refused);
        }
        Changed();
        SendAnswer(c, 16, good ? 0 : 1);
        // The stream runs on this thread; mask 0x4 gives channel 2, which appears in the chunk
        // tags.
        if (good) ServeStream(c, BitIndex(mask), false);
        return;
    }
    case 10: {   // channel count: the request's head repeated, the device type
        if (GetLE32(r + 20) != 1 || GetLE32(r + 24) != 0 || GetLE32(r + 28) != 1) Error("channel-count words differ");
        // The answer is the request's first 20 bytes, padded to 32, with the device type
        // big-endian at 24: 0x0884 becomes 00 00 08 84.
        std::vector<uint8_t> answer(r, r + 20);
        answer.resize(32, 0);
        PutBE32(answer, 24, m_deviceType.load());
        Send(c, answer);
        return;
    }
    case 9:
        HandleSearch(c, r);
        return;
    case 52:
        HandlePlayback(c, r);
        return;
    case 14: {   // configuration read: 32-byte head, then the block
        // Head: LE32 32 at 0, the 20-character text at 8–27 and the block length at 28. With the
        // default 40960-byte block, the answer is 40992 bytes.
        std::vector<uint8_t> answer(32, 0);
        PutLE32(answer, 0, 32);
        std::memcpy(answer.data() + 8, kConfigText, 20);
        std::vector<uint8_t> block = Block();
        PutLE32(answer, 28, static_cast<uint32_t>(block.size()));
        answer.insert(answer.end(), block.begin(), block.end());
        Send(c, answer);
        return;
    }
    case 15:
        HandleConfigWrite(c, r);
        return;
    case 24: {   // PTZ: mask, code, parameter; the tour block
        if (!OneBit(GetLE32(r + 20))) Error("PTZ channel mask is not one bit");
        const uint32_t code = GetLE32(r + 24);
        // Code 16 is the tour form with its 232-byte layout; other codes use the 52-byte one.
        if (code == 16) {
            if (GetBE32(r + 32) != 180) Error("tour: bytes 32-35 are not the big-endian 180");
            if (GetLE32(r + 52) != 1) Error("tour block word is not 1");
            for (int i = 56; i < 72; ++i)
                if (r[i] != 0xFF) Error("tour block 0xFF bytes differ");
            for (int i = 72; i < 200; ++i)
                if (r[i] != 1) Error("tour block 1 bytes differ");
            if (!AllZero(r + 200, 32)) Error("tour block tail is not zero");
        } else {
            if (!AllZero(r + 32, 20)) Error("PTZ bytes 32-51 are not zero");
            // The parameter word at 28 must be zero unless the code is 14.
            if (code != 14 && GetLE32(r + 28) != 0) Error("PTZ parameter without a preset");
        }
        SendAnswer(c, 8, 0);
        return;
    }
    default:
        return;
    }
}

// One loop both sends due heartbeats and alarms and reads echoes, with a 20 ms poll, so sending
// times are about 20 ms coarse. Echoes must come back in order, 72 bytes each, matching the oldest
// heartbeat still owed.
void RmFakeDevice::ServeMessages(Connection &c) {
    c.message = true;
    Changed();
    auto nextBeat = Clock::now() + std::chrono::milliseconds(m_options.heartbeatMs);
    auto nextAlarm = Clock::now() + std::chrono::milliseconds(m_options.alarmEveryMs);
    // Raised per heartbeat, wrapping after 0xFF, so successive heartbeats differ.
    uint8_t fill = 0x40;
    std::vector<uint8_t> in;
    while (!m_stop.load()) {
        const auto now = Clock::now();
        if (!m_messagesSilent.load()) {
            if (m_options.heartbeatMs > 0 && now >= nextBeat) {
                std::vector<uint8_t> beat = Heartbeat(fill++);
                // The rest of a heartbeat is the device's own: vary it.
                for (size_t i = 10; i < beat.size(); ++i) beat[i] = static_cast<uint8_t>(beat[i] + i);
                {
                    std::lock_guard<std::mutex> lock(c.owedLock);
                    // The heartbeat is queued before it is sent, so an echo that comes back
                    // quickly still finds it owed.
                    c.owed.push_back(beat);
                }
                if (!Send(c, beat)) break;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    ++m_heartbeatsSent;
                }
                Changed();
                nextBeat = now + std::chrono::milliseconds(m_options.heartbeatMs);
            }
            if (m_options.alarmEveryMs > 0 && now >= nextAlarm) {
                // A fixed alarm: type 36, both masks 1, date 13-5-7 and time 10:20:30.
                if (!Send(c, Alarm(36, 0x1, 0x1, 13, 5, 7, 10, 20, 30))) break;
                nextAlarm = now + std::chrono::milliseconds(m_options.alarmEveryMs);
            }
        }
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        uint8_t buffer[1024];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        in.insert(in.end(), buffer, buffer + n);
        // A partial echo waits in `in` until 72 bytes have arrived. A mismatch is reported once
        // and all buffered input is dropped.
        while (in.size() >= 72) {
            std::unique_lock<std::mutex> lock(c.owedLock);
            if (c.owed.empty() || !std::equal(in.begin(), in.begin() + 72, c.owed.front().begin())) {
                lock.unlock();
                Error("message channel: bytes that are not the echo of a heartbeat");
                in.clear();
                break;
            }
            in.erase(in.begin(), in.begin() + 72);
            c.owed.erase(c.owed.begin());
            lock.unlock();
            {
                std::lock_guard<std::mutex> lock(m_lock);
                ++m_echoes;
            }
            Changed();
        }
    }
}

// Tags are the channel digit, 0 or 1 for non-key or key, then "dcH264". Channel 2 gives "20dcH264"
// and "21dcH264", and the other-channel tag is "31dcH264". snprintf fits the 8 characters and a
// terminator into 9 bytes.
void RmFakeDevice::ServeStream(Connection &c, int channel, bool playback) {
    c.media = true;
    if (playback) ++m_playbacks;
    Changed();
    char tag0[9], tag1[9], other[9];
    std::snprintf(tag0, sizeof tag0, "%c0dcH264", '0' + channel);
    std::snprintf(tag1, sizeof tag1, "%c1dcH264", '0' + channel);
    std::snprintf(other, sizeof other, "%c1dcH264", '0' + (channel + 1) % 10);
    // 25 fps gives a period of 40000 µs; 0 disables pacing.
    const auto period = m_options.fps > 0 ? std::chrono::microseconds(static_cast<long>(1e6 / m_options.fps))
                                          : std::chrono::microseconds(0);
    auto next = Clock::now();
    size_t index = 0;
    uint64_t frameNumber = 0;
    while (!m_stop.load() && !c.done.load()) {
        // A closed client ends the stream.
        pollfd p{c.fd, POLLIN, 0};
        // A zero-timeout poll: any client bytes are read and thrown away, and a read of 0 or less
        // ends the stream.
        if (poll(&p, 1, 0) > 0) {
            uint8_t b[256];
            if (recv(c.fd, b, sizeof b, MSG_DONTWAIT) <= 0) break;
        }
        // While idle or paused, `next` keeps moving, so sending resumes at the normal pace instead
        // of catching up in a burst.
        if (!m_sendClip.load() || m_frames.empty() || (playback && m_paused.load())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            next = Clock::now();
            continue;
        }
        // At the end of the clip, a looping stream restarts at frame 0 and a non-looping one idles
        // until it is stopped or closed.
        if (index >= m_frames.size()) {
            if (!m_options.loop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            index = 0;
        }
        // Sleeps at most 10 ms per round so the close and stop checks keep running. `next`
        // advances by whole periods, so a late send is followed by faster ones until the average
        // rate is restored.
        if (period.count() > 0) {
            const auto now = Clock::now();
            if (now < next) {
                std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(10)));
                continue;
            }
            next += period;
        }
        // Time of day 10:20:30 plus the frame's 40 ms steps; device time in 100 ns.
        const uint64_t ms = 37230000 + frameNumber * 40;
        // The 8 extra bytes are date 13, 5, 7, then hour, minute and second, then two zeros.
        std::vector<uint8_t> extra = {13, 5, 7, static_cast<uint8_t>(ms / 3600000), static_cast<uint8_t>(ms / 60000 % 60),
                                      static_cast<uint8_t>(ms / 1000 % 60), 0, 0};
        const Frame &f = m_frames[index++];
        std::vector<uint8_t> bytes;
        // The other channel's 300-byte chunk goes ahead of ours in the same Send.
        if (m_options.otherChannels) bytes = Chunk(other, std::vector<uint8_t>(300, 0x5A), ms * 10000, extra);
        const std::vector<uint8_t> ours = Chunk(f.key ? tag1 : tag0, f.bytes, ms * 10000, extra);
        bytes.insert(bytes.end(), ours.begin(), ours.end());
        if (!Send(c, bytes)) break;
        ++frameNumber;
        ++m_chunksSent;
    }
    if (playback) --m_playbacks;
}

void RmFakeDevice::SendMessage(const std::vector<uint8_t> &bytes) {
    // A heartbeat sent by hand is owed its echo like the periodic ones.
    const bool beat = bytes.size() == 72 && std::memcmp(bytes.data(), "HEARTBEAT", 10) == 0;
    for (auto &c : Connections()) {
        if (!c->message.load()) continue;
        if (beat) {
            std::lock_guard<std::mutex> lock(c->owedLock);
            c->owed.push_back(bytes);
        }
        Send(*c, bytes);
    }
}

void RmFakeDevice::SendMedia(const std::vector<uint8_t> &bytes) {
    for (auto &c : Connections())
        if (c->media.load()) Send(*c, bytes);
}

void RmFakeDevice::HandleSearch(Connection &c, const uint8_t *r) {
    // Reads the query type at 20, the channel mask at 24 and a base hour at byte 31. Each 148-byte
    // entry holds index + 1 at 0, file type 1 at 4, the mask at 8 and a name at 12 (up to 128
    // bytes with terminator). Two hour/minute/second triples follow at 140 and 143; the second has
    // 30 at 144.
    const uint32_t query = GetLE32(r + 20);
    if (query < 1 || query > 3) Error("search query type is not 1, 2 or 3");
    const uint32_t mask = GetLE32(r + 24);
    if (!OneBit(mask)) Error("search channel mask is not one bit");
    if (!AllZero(r + 37, 3)) Error("search bytes 37-39 are not zero");
    const int n = m_options.recordings;
    std::vector<uint8_t> entries(static_cast<size_t>(n) * 148, 0);
    for (int k = 0; k < n; ++k) {
        uint8_t *e = entries.data() + k * 148;
        e[0] = static_cast<uint8_t>(k + 1);   // word 0
        e[4] = 1;                             // file type
        PutLE32(entries, k * 148 + 8, mask);
        std::snprintf(reinterpret_cast<char *>(e + 12), 128, "rec-%02d.264", k);
        // With base hour 8, the entries read 08:00:00 and 08:30:00, then 09:00:00 and 09:30:00.
        // Values past 255 wrap as uint8_t.
        e[140] = static_cast<uint8_t>(r[31] + k);   // start hour
        e[141] = 0;
        e[142] = 0;
        e[143] = static_cast<uint8_t>(r[31] + k);
        e[144] = 30;
        e[145] = 0;
    }
    // By default A is the whole answer length: 2 recordings give 8 + 296 = 304.
    const uint32_t a = m_searchA.load() ? m_searchA.load() : static_cast<uint32_t>(8 + entries.size());
    SendAnswer(c, a, 0, entries);
}

// Op 1 pauses and answers with a 20-byte zero trailer, and op 2 answers alone. Op 0 resumes when a
// playback stream runs paused, otherwise it starts a stream on this connection. m_paused is shared
// by every playback stream.
void RmFakeDevice::HandlePlayback(Connection &c, const uint8_t *r) {
    if (r[20] != 1) Error("playback byte 20 is not 1");
    const uint8_t op = r[21];
    if (op > 2) Error("playback operation is not 0, 1 or 2");
    if (r[22] || r[23] || r[47] || r[51] || r[55] || r[59]) Error("playback zero bytes are not zero");
    CheckClientBlock(r + 24);
    const uint32_t mask = GetLE32(r + 40);
    if (!OneBit(mask)) Error("playback channel mask is not one bit");
    if (m_refusePlayback.load()) {
        SendAnswer(c, 8, 1);
        return;
    }
    std::vector<uint8_t> trailer(20, 0);
    if (op == 1) {
        m_paused = true;
        SendAnswer(c, 8, 0, trailer);
    } else if (op == 2) {
        SendAnswer(c, 8, 0);
    } else if (m_playbacks.load() > 0 && m_paused.load()) {
        m_paused = false;   // resume
        SendAnswer(c, 8, 0, trailer);
    } else {
        m_paused = false;
        SendAnswer(c, 8, 0);
        // Blocks this thread until the stream ends.
        ServeStream(c, BitIndex(mask), true);
    }
    Changed();
}

// Up to two answers: one after the head, and one after the block unless m_silentWrite is set.
void RmFakeDevice::HandleConfigWrite(Connection &c, const uint8_t *r) {
    char text[21] = {0};
    // Copying 19 characters leaves byte 19 zero, so the comparison expects the text with its last
    // character replaced by a terminator.
    std::memcpy(text, kConfigText, 19);   // the client terminates the 20-byte text
    if (std::memcmp(r + 20, text, 20) != 0) Error("configuration write text differs from the read answer's");
    const uint32_t length = GetLE32(r + 40);
    const std::vector<uint8_t> kept = Block();
    if (length != kept.size()) Error("configuration write length differs from the block's");
    SendAnswer(c, 8, 0);
    std::vector<uint8_t> block(length);
    // Lengths over 1u << 20 = 1048576 bytes are treated as a block that did not arrive.
    if (length > 1u << 20 || !ReadExact(c, block.data(), block.size())) {
        Error("configuration block did not arrive whole");
        return;
    }
    // A name write replaces the first 8 bytes of a channel's 20-byte name
    // slot; the other 12 are the device's own and must come back as kept.
    if (kept.size() == block.size() && block.size() >= kNameSlots + 16 * kNameSlotSize) {
        for (size_t ch = 0; ch < 16; ++ch) {
            // Channel 1 compares 12 bytes from 3612 + 20 + 8 = 3640. Only the first differing
            // channel is reported.
            const size_t tail = kNameSlots + ch * kNameSlotSize + kNameWritten;
            if (std::memcmp(block.data() + tail, kept.data() + tail, kNameSlotSize - kNameWritten) != 0) {
                Error("configuration write changed a name slot beyond its first 8 bytes (channel " +
                      std::to_string(ch) + ")");
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The block is kept and becomes the next read answer even when the checks above reported
        // errors.
        m_written.push_back(block);
        m_block = block;
    }
    Changed();
    if (!m_silentWrite.load()) SendAnswer(c, 8, 0);
}

// Returns copies, in arrival order, taken under m_lock.
std::vector<RmRequestRecord> RmFakeDevice::Requests(uint32_t command) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<RmRequestRecord> out;
    for (const auto &r : m_requests)
        if (r.command == command) out.push_back(r);
    return out;
}

int RmFakeDevice::Logins() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_logins;
}
int RmFakeDevice::RefusedLogins() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_refused;
}
int RmFakeDevice::HeartbeatsSent() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_heartbeatsSent;
}
int RmFakeDevice::HeartbeatEchoes() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_echoes;
}
// Counts over a snapshot, so the number can be stale as soon as it returns.
int RmFakeDevice::MessageChannels() const {
    int n = 0;
    for (auto &c : Connections()) n += c->message.load() ? 1 : 0;
    return n;
}
int RmFakeDevice::MediaConnections() const {
    int n = 0;
    for (auto &c : Connections()) n += c->media.load() ? 1 : 0;
    return n;
}
std::vector<uint8_t> RmFakeDevice::Block() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_block;
}
// No length is checked here; a later configuration write is compared against whatever length is
// set.
void RmFakeDevice::SetBlock(const std::vector<uint8_t> &block) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_block = block;
}
std::vector<std::vector<uint8_t>> RmFakeDevice::WrittenBlocks() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_written;
}
