/*
 * Fakes a recorder on loopback that exchanges messages made of a 20-byte head and a JSON body. An
 * accept thread gives each connection its own thread. That thread splits incoming bytes into
 * messages, records them, and answers login, PTZ, stream claims, playback actions and file
 * queries. The message that claims a connection makes it a command, live media or playback media
 * connection. Media connections then send the clip, cut into H.264 access units at construction,
 * as framed units inside 1412 or 1426 messages at the set frame interval. Shared state sits under
 * m_lock, and m_cond is notified whenever a message is recorded or a frame is sent, so the wait
 * methods wake promptly. FakeLookup is a separate one-thread responder that answers one
 * head-plus-XML request per connection with a set reply.
 */
#include "HzxmFakeDevice.h"

#include <arpa/inet.h>
#include <json/json.h>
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
#include <fstream>
#include <iterator>
#include <memory>

#include "../common/ConnectionThreads.h"
#include "MD5.h"

namespace hzxmfake {

namespace {

// This is the largest body length accepted. A head announcing more ends that connection instead of
// buffering the body.
constexpr size_t kMaxBody = 1 << 20;

// Little-endian, so the bytes 01 02 03 04 give 0x04030201.
uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// v must already reach at+4, because this writes by index rather than appending.
void PutLe32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

// With no indentation, each reply body is a single line of JSON.
std::string Compact(const Json::Value &v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// A parse failure or exception yields false. The caller ignores the result and treats any
// non-object as an empty object.
bool ParseBody(const std::string &body, Json::Value &out) {
    try {
        Json::CharReaderBuilder b;
        std::unique_ptr<Json::CharReader> r(b.newCharReader());
        std::string err;
        return r->parse(body.data(), body.data() + body.size(), &out, &err);
    } catch (const std::exception &) {
        return false;
    }
}

// Text that does not yield all six numbers leaves every field zero, because the fields are only
// filled after a full match.
_DateTime ParseTime(const std::string &s) {
    _DateTime t{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (std::sscanf(s.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &se) == 6) {
        t.year = static_cast<int16_t>(y);
        t.month = static_cast<int16_t>(mo);
        t.day = static_cast<uint8_t>(d);
        t.hour = static_cast<uint8_t>(h);
        t.minute = static_cast<uint8_t>(mi);
        t.second = static_cast<uint8_t>(se);
    }
    return t;
}

// Uses the Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// A month outside 1-12 counts as 31 days, so the table is never read out of range.
int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12) return 31;
    return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

// Carries each overflow upward. For example, 2023-12-31 23:59:59 becomes 2024-01-01 00:00:00, and
// 2024-02-28 23:59:59 becomes 2024-02-29 00:00:00.
void Tick(_DateTime &t) {   // one second on, into the next day, month and year
    if (++t.second < 60) return;
    t.second = 0;
    if (++t.minute < 60) return;
    t.minute = 0;
    if (++t.hour < 24) return;
    t.hour = 0;
    if (++t.day <= DaysInMonth(t.year, t.month)) return;
    t.day = 1;
    if (++t.month <= 12) return;
    t.month = 1;
    ++t.year;
}

// Orders two times (year first).
int64_t Key(const _DateTime &t) {
    // Each multiplier exceeds the range of the field below it (13 for months, 32 for days), so
    // keys order by year, then month, day, hour, minute and second. The keys are only comparable;
    // they are not seconds.
    return ((((int64_t(t.year) * 13 + t.month) * 32 + t.day) * 24 + t.hour) * 60 + t.minute) * 60 + t.second;
}

// Loops until all n bytes are out and retries after EINTR. MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool WriteAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::vector<uint8_t> ReadFile(const std::string &path) {
    // An unreadable path gives an empty vector, which CutAnnexB turns into no units.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Works in two passes: first it finds each start code and the NAL type after it, then it groups
// the NALs. A slice, SEI, SPS, PPS or delimiter (types 1/5, 6, 7, 8, 9) opens a new unit once the
// current unit holds a slice. For example, SPS PPS IDR P P gives three units: [SPS PPS IDR] (key),
// [P] and [P].
std::vector<AccessUnit> CutAnnexB(const std::vector<uint8_t> &s) {
    // Start of every NAL unit (its start code) and its type.
    std::vector<std::pair<size_t, int>> nals;
    // The i + 3 bound keeps the NAL header byte after a three-byte start code inside the stream.
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // A four-byte start code (00 00 00 01) is found at its last three bytes, and its
            // leading zero is taken into this NAL.
            size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            nals.push_back({start, s[i + 3] & 0x1F});
            // Together with the loop's ++i, this jumps past the start code just found.
            i += 2;
        }
    }
    std::vector<AccessUnit> units;
    AccessUnit cur;
    bool hasSlice = false;
    for (size_t k = 0; k < nals.size(); ++k) {
        // Each NAL runs to the next start code, or to the end of the stream for the last one.
        size_t end = k + 1 < nals.size() ? nals[k + 1].first : s.size();
        int type = nals[k].second;
        bool slice = type == 1 || type == 5;
        bool prefix = type == 6 || type == 7 || type == 8 || type == 9;
        if (hasSlice && (slice || prefix)) {
            units.push_back(std::move(cur));
            cur = AccessUnit();
            hasSlice = false;
        }
        cur.bytes.insert(cur.bytes.end(), s.begin() + nals[k].first, s.begin() + end);
        // An IDR slice (type 5) marks the whole unit as a key frame.
        if (type == 5) cur.key = true;
        if (slice) hasSlice = true;
    }
    // Bytes before the first start code are never copied, and a stream with no start code gives no
    // units.
    if (!cur.bytes.empty()) units.push_back(std::move(cur));
    return units;
}

std::string TimeText(const _DateTime &t) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

// Packs the time into 32 bits: year−2000 in the top 6 bits, then month (4), day (5), hour (5),
// minute (6) and second (6). For example, 2024-03-05 10:20:30 packs as
// (24<<26)|(3<<22)|(5<<17)|(10<<12)|(20<<6)|30. Only years 2000-2063 fit the six bits.
uint32_t PackDeviceTime(const _DateTime &t) {
    return (static_cast<uint32_t>(t.year - 2000) << 26) | (static_cast<uint32_t>(t.month) << 22) |
           (static_cast<uint32_t>(t.day) << 17) | (static_cast<uint32_t>(t.hour) << 12) |
           (static_cast<uint32_t>(t.minute) << 6) | t.second;
}

// Builds a name under a date folder and a channel folder numbered from 1, so channel 0 uses 001,
// followed by the start and end times. The hex tag and the last bracketed number both come from
// serial.
Recording MakeRecording(int channel, const _DateTime &start, const _DateTime &end, uint32_t sizeKb, int serial) {
    Recording r;
    r.start = start;
    r.end = end;
    r.sizeKb = sizeKb;
    r.channel = channel;
    char name[160];
    std::snprintf(name, sizeof name, "/idea0/%04d-%02d-%02d/%03d/%02d.%02d.%02d-%02d.%02d.%02d[R][@%x][%d].h264",
                  start.year, start.month, start.day, channel + 1, start.hour, start.minute, start.second, end.hour,
                  end.minute, end.second, 0x1c3 + serial, serial);
    r.fileName = name;
    return r;
}

// Builds count back-to-back five-minute recordings from 10:00 on the given day, sized 1024, 2048,
// … KB. Recording i spans minutes 600+5i to 605+5i of the day, so i = 2 runs 10:10-10:15. The hour
// wraps through %24 while the day stays the same.
std::vector<Recording> MakeRecordings(int count, int channel, int year, int month, int day) {
    std::vector<Recording> out;
    for (int i = 0; i < count; ++i) {
        Recording r;
        int startMin = 600 + 5 * i;   // minutes of the day (10:00 on)
        int endMin = startMin + 5;
        r.start = _DateTime{static_cast<int16_t>(year), static_cast<int16_t>(month), static_cast<uint8_t>(day),
                            static_cast<uint8_t>(startMin / 60 % 24), static_cast<uint8_t>(startMin % 60), 0, 0};
        r.end = _DateTime{static_cast<int16_t>(year), static_cast<int16_t>(month), static_cast<uint8_t>(day),
                          static_cast<uint8_t>(endMin / 60 % 24), static_cast<uint8_t>(endMin % 60), 0, 0};
        char name[160];
        std::snprintf(name, sizeof name, "/idea0/%04d-%02d-%02d/%03d/%02d.%02d.%02d-%02d.%02d.%02d[R][@%x][%d].h264",
                      year, month, day, channel + 1, r.start.hour, r.start.minute, 0, r.end.hour, r.end.minute, 0,
                      0x1c3 + i, i);
        r.fileName = name;
        r.sizeKb = 1024u * static_cast<uint32_t>(i + 1);
        r.channel = channel;
        out.push_back(r);
    }
    return out;
}

// ---------------------------------------------------------------- device

struct FakeDevice::Connection {
    int fd = -1;
    std::atomic<int> kind{0};   // 0 not known yet, 1 command, 2 live media, 3 playback media
    std::mutex sendLock;
    // Cleared under sendLock when the connection ends or is reset. SendAll checks it, so nothing
    // is written once it is false.
    std::atomic<bool> open{true};
};

// m_startMs is the zero for NowMs, so message times count from construction. The clip is cut once
// here, and every media connection reads the same units.
FakeDevice::FakeDevice(DeviceOptions options) : m_opt(std::move(options)) {
    m_startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    if (!m_opt.clipPath.empty()) m_units = CutAnnexB(ReadFile(m_opt.clipPath));
}

FakeDevice::~FakeDevice() { Stop(); }

int64_t FakeDevice::NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() -
           m_startMs;
}

// m_quit is cleared before the accept thread starts, so a device stopped earlier does not leave
// the loop at once.
bool FakeDevice::Start(int port) {
    m_port = port;
    m_listen = toolconnections::ListenOnLoopback(m_port, &m_port);
    if (m_listen < 0) return false;
    m_quit.store(false);
    m_acceptThread = std::thread(&FakeDevice::AcceptLoop, this);
    return true;
}

// The order matters. The accept thread is joined first, so no new connection threads appear.
// Connection threads then see m_quit within their 2 ms poll and are joined. Only after that is the
// listening socket closed and the connection list dropped.
void FakeDevice::Stop() {
    m_quit.store(true);
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_connLock);
        // Swapping under the lock and joining outside it keeps m_connLock free for
        // SendCommandBytes and ResetCommandConnections during the joins.
        threads.swap(m_connThreads);
    }
    for (auto &t : threads) t.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
    std::lock_guard<std::mutex> lock(m_connLock);
    m_conns.clear();
}

void FakeDevice::AcceptLoop() {
    while (!m_quit.load()) {
        // The 10 ms poll timeout lets the loop notice m_quit soon after Stop sets it.
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        // Disabling Nagle sends small replies and split pieces at once instead of letting the
        // socket merge them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        std::lock_guard<std::mutex> lock(m_connLock);
        m_conns.push_back(conn);
        m_connThreads.emplace_back(&FakeDevice::ServeConnection, this, conn);
    }
}

// Lays out the 20-byte head: flag at byte 0, version at 1, session at 4-7, id at 14-15 and body
// length at 16-19, all little-endian, with every other head byte zero. For example, id 1001
// (0x3E9) puts 0xE9, 0x03 at bytes 14-15.
std::vector<uint8_t> FakeDevice::MakeMessage(uint16_t id, uint32_t session, const std::string &body, uint8_t flag,
                                             uint8_t version) {
    std::vector<uint8_t> m(20 + body.size(), 0);
    m[0] = flag;
    m[1] = version;
    PutLe32(m, 4, session);
    m[14] = static_cast<uint8_t>(id);
    m[15] = static_cast<uint8_t>(id >> 8);
    PutLe32(m, 16, static_cast<uint32_t>(body.size()));
    std::memcpy(m.data() + 20, body.data(), body.size());
    return m;
}

// Formats the session as "0x" plus eight uppercase hex digits, so 0x1A2B becomes "0x00001A2B".
std::string FakeDevice::Session() const {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", m_opt.sessionId);
    return text;
}

// sendLock serialises writes per connection, so a frame never interleaves with a reply or an
// alarm. Only media writes are cut into writePiece-sized pieces, with 1 ms between pieces;
// everything else goes whole.
bool FakeDevice::SendAll(const std::shared_ptr<Connection> &conn, const void *data, size_t length, bool media) {
    std::lock_guard<std::mutex> lock(conn->sendLock);
    if (!conn->open.load()) return false;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t piece = media && m_opt.writePiece ? m_opt.writePiece : length;
    while (length > 0) {
        size_t n = std::min(piece, length);
        if (!WriteAll(conn->fd, p, n)) return false;
        p += n;
        length -= n;
        // The pause comes only between pieces, never after the last one.
        if (length > 0 && piece < n + length) usleep(1000);   // let the pieces arrive apart
    }
    return true;
}

// Only the claim replies (1414 and 1425) can be split, after 9 bytes with claimReplySplitMs
// between, so the client first receives an incomplete 20-byte head.
void FakeDevice::Reply(const std::shared_ptr<Connection> &conn, uint16_t id, const std::string &body) {
    std::vector<uint8_t> m = MakeMessage(id, m_opt.sessionId, body, 0xFF, 1);
    bool claim = id == 1414 || id == 1425;
    if (claim && m_opt.claimReplySplitMs > 0) {
        // The head arrives in two receives, as over a slow link.
        SendAll(conn, m.data(), 9, false);
        usleep(static_cast<useconds_t>(m_opt.claimReplySplitMs) * 1000);
        SendAll(conn, m.data() + 9, m.size() - 9, false);
        return;
    }
    SendAll(conn, m.data(), m.size(), false);
}

// Loops until quit or close. Each pass polls 2 ms for input, handles every complete message, and,
// on a media connection, sends one frame if one is due. The locals hold this connection's own
// place in the clip.
void FakeDevice::ServeConnection(std::shared_ptr<Connection> conn) {
    std::vector<uint8_t> in;
    uint8_t buf[4096];
    // Per media connection: where the clip stands.
    size_t frame = 0;
    int64_t nextDue = 0;
    // m_restartAt goes up with each Locate; this copy shows whether this connection has caught up
    // with it.
    int restartSeen = m_restartAt.load();
    // t is the device time written into key-frame units. It starts at liveTime and becomes
    // m_position once playback starts.
    _DateTime t = m_opt.liveTime;
    int framesInSecond = 0;
    bool playing = false;

    while (!m_quit.load() && conn->open.load()) {
        pollfd p{conn->fd, POLLIN, 0};
        int r = poll(&p, 1, 2);
        if (r > 0) {
            ssize_t got = recv(conn->fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            in.insert(in.end(), buf, buf + got);
            bool bad = false;
            // Takes messages out while a whole head and body are buffered. For example, 30 bytes
            // buffered with an announced body of 50 waits for more input.
            while (in.size() >= 20) {
                uint32_t n = Le32(&in[16]);
                if (n > kMaxBody) {
                    bad = true;
                    break;
                }
                if (in.size() < 20 + n) break;
                Message msg;
                msg.id = static_cast<uint16_t>(in[14] | (in[15] << 8));
                msg.session = Le32(&in[4]);
                msg.body.assign(reinterpret_cast<const char *>(&in[20]), n);
                msg.atMs = NowMs();
                // The message is removed before it is handled, so the buffer is already consistent
                // while the handler runs.
                in.erase(in.begin(), in.begin() + 20 + n);
                HandleMessage(conn, msg);
            }
            if (bad) break;
        }
        // Media out.
        if (conn->kind == 2 || conn->kind == 3) {
            // Live media flows only after a 1410 has started live video. Playback flows after a
            // Start action and while not paused.
            bool active = conn->kind == 2 ? m_liveStarted.load() : (m_playStarted.load() && !m_paused.load());
            // On the first pass after playback starts, the position is taken from the Start action
            // and the clip restarts at frame 0.
            if (conn->kind == 3 && m_playStarted.load() && !playing) {
                playing = true;
                std::lock_guard<std::mutex> lock(m_lock);
                t = m_position;
                frame = 0;
                framesInSecond = 0;
                restartSeen = m_restartAt.load();
            }
            // A Locate moves m_position and bumps m_restartAt; this connection then restarts the
            // clip from the new position.
            if (conn->kind == 3 && m_restartAt.load() != restartSeen) {
                std::lock_guard<std::mutex> lock(m_lock);
                restartSeen = m_restartAt.load();
                t = m_position;
                frame = 0;
                framesInSecond = 0;
            }
            // With closeAtRecordingEnd set, reaching the requested end time closes the playback
            // connection instead of sending more.
            if (conn->kind == 3 && active && m_opt.closeAtRecordingEnd) {
                bool ended;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    ended = Key(t) >= Key(m_playEnd);
                }
                if (ended) break;   // the recording is over: the device closes the media connection
            }
            // The next due time counts from now, so a late frame delays the ones after it instead
            // of causing a burst. For example, 40 ms gives 25 frames per second.
            if (active && !m_silent.load() && !m_units.empty() && NowMs() >= nextDue) {
                nextDue = NowMs() + m_opt.frameIntervalMs;
                // The frame index wraps around the clip, so media continues until the stream
                // stops.
                const AccessUnit &au = m_units[frame % m_units.size()];
                std::vector<uint8_t> units;
                // Appends headSize zero bytes, sets bytes 2 and 3 to 1 and the kind, and returns
                // the offset so the caller can fill in the length fields.
                auto unitHead = [&](uint8_t kind, size_t headSize) {
                    size_t at = units.size();
                    units.resize(at + headSize, 0);
                    units[at + 2] = 1;
                    units[at + 3] = kind;
                    return at;
                };
                // With infoUnits set, each key frame is preceded by a 0xFE unit: a 16-byte head,
                // length 8 at offset 12, then 8 bytes of 0x55.
                if (au.key && m_opt.infoUnits) {
                    size_t at = unitHead(0xFE, 16);
                    PutLe32(units, at + 12, 8);
                    units.insert(units.end(), 8, 0x55);
                }
                // Key frames get a 16-byte head with the packed time at 8 and the length at 12.
                // Other frames get an 8-byte head with the length at 4.
                size_t at = unitHead(au.key ? 0xFC : 0xFD, au.key ? 16 : 8);
                if (au.key) {
                    PutLe32(units, at + 8, PackDeviceTime(t));
                    PutLe32(units, at + 12, static_cast<uint32_t>(au.bytes.size()));
                } else {
                    PutLe32(units, at + 4, static_cast<uint32_t>(au.bytes.size()));
                }
                units.insert(units.end(), au.bytes.begin(), au.bytes.end());
                // With audioUnits set, every fifth frame is followed by a 0xFA unit with length
                // byte 160 at offset 6 and 160 bytes of 0xD5.
                if (m_opt.audioUnits && frame % 5 == 0) {
                    size_t a = unitHead(0xFA, 8);
                    units[a + 6] = 160;
                    units.insert(units.end(), 160, 0xD5);
                }
                // Cut into media packets; units run on across packet bounds.
                std::vector<uint8_t> out;
                // With garbageEvery set, 29 bytes of 0xAB go before the packets of every
                // garbageEvery-th frame, never before frame 0.
                if (m_opt.garbageEvery > 0 && frame > 0 && frame % m_opt.garbageEvery == 0)
                    out.insert(out.end(), 29, 0xAB);
                // Units are cut into bodies of at most packetBodyMax, and units can run across
                // packets. For example, 3000 bytes with a maximum of 1024 give bodies of 1024,
                // 1024 and 952. packetBodyMax must be positive for off to advance.
                for (size_t off = 0; off < units.size(); off += m_opt.packetBodyMax) {
                    size_t n = std::min(m_opt.packetBodyMax, units.size() - off);
                    std::vector<uint8_t> pkt = MakeMessage(conn->kind == 2 ? 1412 : 1426, m_opt.sessionId,
                                                           std::string(units.begin() + off, units.begin() + off + n));
                    out.insert(out.end(), pkt.begin(), pkt.end());
                }
                // A failed write ends the connection.
                if (!SendAll(conn, out.data(), out.size(), true)) break;
                ++frame;
                m_framesSent.fetch_add(1);
                // Device time advances one second every 25 frames whatever the frame interval, so
                // frames 0-24 share t and frame 25 carries the next second.
                if (++framesInSecond >= 25) {
                    framesInSecond = 0;
                    Tick(t);
                }
                // Publishes the playback position and wakes waiters such as WaitFramesSent.
                std::lock_guard<std::mutex> lock(m_lock);
                if (conn->kind == 3) m_position = t;
                m_cond.notify_all();
            }
        }
    }
    {
        // Closing under sendLock, after clearing open, means no SendAll on another thread writes
        // to the descriptor once it is closed.
        std::lock_guard<std::mutex> lock(conn->sendLock);
        conn->open.store(false);
        close(conn->fd);
    }
    // Live video stops when the last live media connection goes. A client
    // that gave up one claim and made another can have the old connection
    // noticed closed after the new one started.
    if (conn->kind == 2 && m_liveConnections.fetch_sub(1) == 1) m_liveStarted.store(false);
}

// Every message is recorded before it is answered, so a test that waits for a message can inspect
// it even when no reply follows.
void FakeDevice::HandleMessage(const std::shared_ptr<Connection> &conn, const Message &in) {
    Message msg = in;
    msg.media = in.id == 1413 || in.id == 1424;
    Json::Value req;
    ParseBody(msg.body, req);
    // With JsonCpp, operator[] on a non-object value other than null throws. An empty object makes
    // the lookups below yield null members instead.
    if (!req.isObject()) req = Json::Value(Json::objectValue);
    {
        // A playback action is on record as soon as its message is, so a
        // test that waited for the message reads the action too.
        std::lock_guard<std::mutex> lock(m_lock);
        if (msg.id == 1420) {
            const Json::Value &op = req["OPPlayBack"];
            const bool fields = op.isObject() && op["Action"].isString();
            // An action without a string Action is recorded as "", so m_actions keeps one entry
            // per 1420 message.
            m_actions.push_back(fields ? op["Action"].asString() : "");
            if (fields && op["Action"].asString() == "Locate")
                m_locates.push_back(op["StartTime"].isString() ? op["StartTime"].asString() : "");
        }
        m_received.push_back(msg);
        m_cond.notify_all();
    }
    if (m_opt.verbose) std::printf("message %u: %s", msg.id, msg.id == 1000 ? "(login)\n" : msg.body.c_str());

    switch (msg.id) {
    case 1000: {
        conn->kind = 1;
        // With answerLogin off, the connection still becomes a command connection but gets no
        // reply.
        if (!m_opt.answerLogin) return;
        if (m_opt.loginDelayMs > 0) usleep(static_cast<useconds_t>(m_opt.loginDelayMs) * 1000);
        char digest[9] = {0};
        MakeLoginPasswordDigest(digest, m_opt.password.c_str());
        std::string user = req["UserName"].isString() ? req["UserName"].asString() : "";
        std::string pass = req["PassWord"].isString() ? req["PassWord"].asString() : "";
        // Ret is 106 when the user differs and 203 when PassWord differs from the digest of the
        // set password; a nonzero forceLoginResult overrides either.
        int result = 100;
        if (user != m_opt.user)
            result = 106;
        else if (pass != digest)
            result = 203;
        if (m_opt.forceLoginResult) result = m_opt.forceLoginResult;
        Json::Value r;
        r["AliveInterval"] = m_opt.aliveIntervalSec;
        r["ChannelNum"] = m_opt.channelCount;
        r["DeviceType "] = "FakeDVR";
        r["ExtraChannel"] = 0;
        r["Ret"] = result;
        r["SessionID"] = Session();
        Reply(conn, 1001, Compact(r));
        break;
    }
    case 1006: {
        Json::Value r;
        r["Name"] = "";
        r["Ret"] = 100;
        r["SessionID"] = Session();
        Reply(conn, 1007, Compact(r));
        break;
    }
    // PTZ requests are only logged; no reply is sent.
    case 1400: {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ptz.push_back(msg.body);
        if (m_opt.verbose) std::printf("PTZ %s", msg.body.c_str());
        break;
    }
    // The live start flag is set even when answerActions suppresses the 1411 reply, so media still
    // flows.
    case 1410: {
        Json::Value r;
        r["Name"] = "OPMonitor";
        r["Ret"] = 100;
        r["SessionID"] = Session();
        if (m_opt.answerActions) Reply(conn, 1411, Compact(r));
        m_liveStarted.store(true);
        break;
    }
    case 1413: {
        // A connection is counted once however often it claims live. The thread's exit decrements
        // the count, and the last live connection to go stops live video.
        if (conn->kind != 2) m_liveConnections.fetch_add(1);
        conn->kind = 2;
        Json::Value r;
        r["Name"] = "OPMonitor";
        r["Ret"] = 100;
        r["SessionID"] = Session();
        Reply(conn, 1414, Compact(r));
        break;
    }
    case 1424: {
        // A live connection that claims playback leaves the live count. The claim also clears
        // started and paused, so this connection waits for a Start action.
        if (conn->kind == 2) m_liveConnections.fetch_sub(1);
        conn->kind = 3;
        m_playStarted.store(false);
        m_paused.store(false);
        Json::Value r;
        r["Name"] = "OPPlayBack";
        r["Ret"] = 100;
        r["SessionID"] = Session();
        Reply(conn, 1425, Compact(r));
        break;
    }
    case 1420: {
        const Json::Value &op = req["OPPlayBack"];
        std::string action = op.isObject() && op["Action"].isString() ? op["Action"].asString() : "";
        std::string start = op.isObject() && op["StartTime"].isString() ? op["StartTime"].asString() : "";
        std::string end = op.isObject() && op["EndTime"].isString() ? op["EndTime"].asString() : "";
        // Start sets both ends of the range and clears pause. Stop only clears the started flag.
        if (action == "Start") {
            std::lock_guard<std::mutex> lock(m_lock);
            m_position = ParseTime(start);
            m_playEnd = ParseTime(end);
            m_paused.store(false);
            m_playStarted.store(true);
        } else if (action == "Pause") {
            m_paused.store(true);
        } else if (action == "Continue") {
            m_paused.store(false);
        } else if (action == "Locate") {
            std::lock_guard<std::mutex> lock(m_lock);
            m_position = ParseTime(start);
            // The bump makes every playback connection restart the clip from the new m_position.
            m_restartAt.fetch_add(1);
        } else if (action == "Stop") {
            m_playStarted.store(false);
        }
        Json::Value r;
        r["Name"] = "OPPlayBack";
        r["Ret"] = 100;
        r["SessionID"] = Session();
        if (m_opt.answerActions) Reply(conn, 1421, Compact(r));
        break;
    }
    case 1440: {
        const Json::Value &q = req["OPFileQuery"];
        FileQuery query;
        if (q.isObject()) {
            auto text = [&](const char *key) { return q[key].isString() ? q[key].asString() : std::string(); };
            query.beginTime = text("BeginTime");
            query.endTime = text("EndTime");
            query.event = text("Event");
            query.type = text("Type");
            query.driverTypeMask = text("DriverTypeMask");
            // A missing or non-integer Channel becomes −1.
            query.channel = q["Channel"].isInt() ? q["Channel"].asInt() : -1;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_queries.push_back(query);
        }
        // The query is recorded even when answerFileQuery is off and no reply follows.
        if (!m_opt.answerFileQuery) return;
        // The recordings of the asked channel that overlap the asked span.
        const int64_t from = Key(ParseTime(query.beginTime)), to = Key(ParseTime(query.endTime));
        std::vector<const Recording *> listed;
        for (const Recording &rec : m_opt.recordings)
            if (rec.channel == query.channel && Key(rec.end) >= from && Key(rec.start) <= to) listed.push_back(&rec);
        Json::Value r;
        r["Name"] = "OPFileQuery";
        r["Ret"] = 100;
        r["SessionID"] = Session();
        // With no match, the reply has no OPFileQuery member at all rather than an empty array.
        if (!listed.empty()) {
            Json::Value list(Json::arrayValue);
            for (const Recording *recp : listed) {
                const Recording &rec = *recp;
                Json::Value e;
                char size[16];
                // The size goes out as "0x" plus eight hex digits, so 2048 KB becomes
                // "0x00000800".
                std::snprintf(size, sizeof size, "0x%08X", rec.sizeKb);
                e["BeginTime"] = TimeText(rec.start);
                e["DiskNo"] = 0;
                e["EndTime"] = TimeText(rec.end);
                e["FileLength"] = size;
                e["FileName"] = rec.fileName;
                e["SerialNo"] = 0;
                list.append(e);
            }
            r["OPFileQuery"] = list;
        }
        Reply(conn, 1441, Compact(r));
        break;
    }
    default: break;
    }
}

std::vector<Message> FakeDevice::Received() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_received;
}

int FakeDevice::CountOf(uint16_t id) {
    std::lock_guard<std::mutex> lock(m_lock);
    int n = 0;
    for (const auto &m : m_received) n += m.id == id;
    return n;
}

// Counts the matching messages again on each wake and returns false if the time runs out first.
bool FakeDevice::WaitFor(uint16_t id, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        int n = 0;
        for (const auto &m : m_received) n += m.id == id;
        return n >= count;
    });
}

// m_framesSent is atomic, but the wait still sits on m_cond, which the media loop notifies after
// each frame.
bool FakeDevice::WaitFramesSent(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_framesSent.load() >= count; });
}

std::vector<std::string> FakeDevice::PtzLog() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ptz;
}

std::vector<FileQuery> FakeDevice::FileQueries() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_queries;
}

std::vector<std::string> FakeDevice::PlaybackActions() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_actions;
}

std::vector<std::string> FakeDevice::LocateTimes() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_locates;
}

std::string FakeDevice::PlaybackPosition() {
    std::lock_guard<std::mutex> lock(m_lock);
    return TimeText(m_position);
}

// Sends a 1504 alarm to every command connection; its Status is always "Start".
void FakeDevice::SendAlarm(int channel, const std::string &kind, const std::string &time) {
    Json::Value info;
    info["Channel"] = channel;
    info["Event"] = kind;
    info["StartTime"] = time;
    info["Status"] = "Start";
    Json::Value r;
    r["AlarmInfo"] = info;
    r["Name"] = "AlarmInfo";
    r["SessionID"] = Session();
    std::vector<uint8_t> m = MakeMessage(1504, m_opt.sessionId, Compact(r));
    SendCommandBytes(m);
}

// Copies the connection list under m_connLock and sends without holding it, so slow writes do not
// block the accept loop.
void FakeDevice::SendCommandBytes(const std::vector<uint8_t> &bytes) {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(m_connLock);
        conns = m_conns;
    }
    for (auto &c : conns)
        if (c->kind == 1) SendAll(c, bytes.data(), bytes.size(), false);
}

// SO_LINGER with a zero timeout makes the later close send a reset. Clearing open under sendLock
// stops sends at once, and the connection thread closes the descriptor on its next pass.
void FakeDevice::ResetCommandConnections() {
    std::vector<std::shared_ptr<Connection>> conns;
    {
        std::lock_guard<std::mutex> lock(m_connLock);
        conns = m_conns;
    }
    for (auto &c : conns) {
        if (c->kind != 1) continue;
        std::lock_guard<std::mutex> lock(c->sendLock);
        if (!c->open.load()) continue;
        linger l{1, 0};   // close with a reset
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        c->open.store(false);
    }
}

// ---------------------------------------------------------------- lookup

FakeLookup::FakeLookup() = default;
FakeLookup::~FakeLookup() { Stop(); }

bool FakeLookup::Start() {
    m_listen = toolconnections::ListenOnLoopback(m_port, &m_port);
    if (m_listen < 0) return false;
    m_thread = std::thread(&FakeLookup::Loop, this);
    return true;
}

void FakeLookup::Stop() {
    m_quit.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
    m_listen = -1;
}

// The word is copied raw into the reply head in host byte order. With silent set, the connection
// gets no reply.
void FakeLookup::SetReply(uint32_t word, const std::string &xml, bool silent) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_word = word;
    m_xml = xml;
    m_silent = silent;
}

std::vector<uint8_t> FakeLookup::LastRequest() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_last;
}

// The MediaPort element appears only when port is above zero.
std::string FakeLookup::ReplyXml(const std::string &ip, int port) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeviceMessage>\n    <Device>\n        <DeviceIP>" +
                      ip + "</DeviceIP>\n";
    if (port > 0) xml += "        <MediaPort>" + std::to_string(port) + "</MediaPort>\n";
    return xml + "    </Device>\n</DeviceMessage>\n";
}

// Connections are handled one at a time (read, reply, close), so a second client waits until the
// first is done.
void FakeLookup::Loop() {
    while (!m_quit.load()) {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0) continue;
        std::vector<uint8_t> in;
        uint8_t buf[2048];
        // Head, then as much XML as the head announces (bounded wait).
        for (int i = 0; i < 500 && !m_quit.load(); ++i) {
            pollfd q{fd, POLLIN, 0};
            if (poll(&q, 1, 2) <= 0) continue;
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            in.insert(in.end(), buf, buf + got);
            if (in.size() >= 16) {
                uint32_t n = (static_cast<uint32_t>(in[8]) << 24) | (in[9] << 16) | (in[10] << 8) | in[11];
                if (in.size() >= 16 + static_cast<size_t>(n)) break;
            }
        }
        uint32_t word;
        std::string xml;
        bool silent;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_last = in;
            word = m_word;
            xml = m_xml;
            silent = m_silent;
        }
        // The request counts even when the read ended before the whole request arrived.
        m_requests.fetch_add(1);
        if (!silent) {
            std::vector<uint8_t> out(16, 0);
            out[8] = static_cast<uint8_t>(xml.size() >> 24);
            out[9] = static_cast<uint8_t>(xml.size() >> 16);
            out[10] = static_cast<uint8_t>(xml.size() >> 8);
            out[11] = static_cast<uint8_t>(xml.size());
            std::memcpy(&out[12], &word, 4);
            out.insert(out.end(), xml.begin(), xml.end());
            // With a split delay set, half the reply goes out, then the pause, then the rest.
            size_t first = m_splitMs.load() > 0 ? out.size() / 2 : out.size();
            WriteAll(fd, out.data(), first);
            if (first < out.size()) {
                usleep(static_cast<useconds_t>(m_splitMs.load()) * 1000);
                WriteAll(fd, out.data() + first, out.size() - first);
            }
        } else {
            // Keep the connection open without a word until the client gives up.
            for (int i = 0; i < 500 && !m_quit.load(); ++i) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 10) > 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
            }
        }
        close(fd);
    }
}

}  // namespace hzxmfake
