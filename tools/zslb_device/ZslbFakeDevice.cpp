/*
 * Acts as a fake device on a loopback TCP port: each accepted connection gets its own Serve
 * thread, which reads one fixed 500-byte request, decodes and checks its layout, records it and
 * answers by command. Answers are login and channel-count replies, a made-up recording list, alarm
 * records, or a paced stream of H.264 access units cut from a clip file, with optional audio
 * chunks. Start loads the clip and starts AcceptLoop, and Stop joins every thread. Control calls
 * from other threads go through m_lock, per-connection pending queues and action flags, which the
 * serving threads check about every 20 ms.
 */
#include "ZslbFakeDevice.h"

#include <algorithm>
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

// Every request is exactly this many bytes; ReadRequest fails on a shorter one.
constexpr size_t kRequestSize = 500;
// Total time ReadRequest allows for one request, not a per-read timeout.
constexpr int kRequestReadMs = 5000;
// Poll and sleep slice; it bounds how fast Stop, resets, drops, pausing and queued bytes take
// effect on a serving thread.
constexpr int kPollMs = 20;

// Byte access written out here, byte by byte, as the layout gives it.
uint32_t Be32(const uint8_t *p) {
    // Requests mix byte orders: marker, command and length are big-endian, the extra word
    // little-endian. Bytes 00 00 00 01 read here as 1.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint32_t Le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void AppendLe16(std::vector<uint8_t> &v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void AppendLe32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void AppendLe64(std::vector<uint8_t> &v, uint64_t x) {
    for (int i = 0; i < 8; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void AppendZeros(std::vector<uint8_t> &v, size_t n) { v.insert(v.end(), n, 0); }

// A text field of `width` bytes that must hold its terminating NUL.
bool FieldText(const uint8_t *p, size_t width, std::string &out) {
    // Returns false when no NUL lies within width; out then holds all width bytes. Thirty-two
    // non-zero bytes in a 32-byte field give false.
    size_t n = 0;
    while (n < width && p[n]) ++n;
    out.assign(reinterpret_cast<const char *>(p), n);
    return n < width;
}

bool AllZero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Index of the lowest set bit, so mask 0b100 gives 2; mask 0 also gives 0, the same as mask 1.
int LowestBit(uint32_t mask) {
    for (int i = 0; i < 32; ++i)
        if (mask & (1u << i)) return i;
    return 0;
}

// ---------------------------------------------------------------- H.264 helpers

struct Nal {
    // start includes the extra leading zero of a four-byte start code, payload is the NAL header
    // byte, end is the next NAL's start or the stream end, and type is the header's low five bits.
    size_t start, payload, end;
    int type;
};

std::vector<Nal> FindNals(const std::vector<uint8_t> &s) {
    std::vector<Nal> nals;
    // Jumping past a found 00 00 01 keeps its own bytes from matching again; a start code in the
    // last three bytes gets type 0.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            if (!nals.empty()) nals.back().end = start;
            int type = i + 3 < s.size() ? (s[i + 3] & 0x1F) : 0;
            nals.push_back(Nal{start, i + 3, s.size(), type});
            i += 2;
        }
    }
    return nals;
}

// Reads an RBSP most significant bit first. A read past the end sets m_pos one past the last bit,
// so ok() stays false and each later read returns 0.
class Bits {
public:
    explicit Bits(std::vector<uint8_t> rbsp) : m_b(std::move(rbsp)) {}
    bool ok() const { return m_pos <= m_b.size() * 8; }
    uint32_t bit() {
        if (m_pos >= m_b.size() * 8) {
            m_pos = m_b.size() * 8 + 1;
            return 0;
        }
        uint32_t v = (m_b[m_pos / 8] >> (7 - m_pos % 8)) & 1;
        ++m_pos;
        return v;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb: count zeros up to the first 1, then read that many bits. Bits 0 0 1 0 1 give
    // zeros 2 and suffix 01, so 3 + 1 = 4. A run of 32 zeros or an exhausted buffer gives 0.
    uint32_t ue() {
        int zeros = 0;
        while (bit() == 0 && ok() && zeros < 32) ++zeros;
        if (zeros >= 32) return 0;
        return ((1u << zeros) - 1) + bits(zeros);
    }
    // Odd codes map to positive values, even codes to negative: 1 to 1, 2 to -1, 3 to 2, 4 to -2.
    int32_t se() {
        uint32_t k = ue();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }

private:
    std::vector<uint8_t> m_b;
    size_t m_pos = 0;
};

}  // namespace

// Groups NALs into frames. A new frame starts at the first NAL, or, after a slice has been seen,
// at a type 6 to 9 NAL or a slice whose first_mb_in_slice is 0. So an SPS and PPS before the first
// slice stay with that slice. A frame becomes a key frame if it holds a type 5 NAL. Bytes before
// the first start code are dropped.
std::vector<ZslbClipFrame> ZslbCutAccessUnits(const std::vector<uint8_t> &stream) {
    std::vector<ZslbClipFrame> frames;
    bool sliceSeen = false;
    for (const Nal &n : FindNals(stream)) {
        bool slice = n.type == 1 || n.type == 5;
        // A set top bit after the header is an Exp-Golomb code of 0, meaning the slice starts at
        // macroblock 0.
        bool firstMb = slice && n.payload + 1 < n.end && (stream[n.payload + 1] & 0x80);
        bool starts = frames.empty() || (sliceSeen && ((n.type >= 6 && n.type <= 9) || firstMb));
        if (starts) {
            frames.emplace_back();
            sliceSeen = false;
        }
        ZslbClipFrame &f = frames.back();
        f.bytes.insert(f.bytes.end(), stream.begin() + long(n.start), stream.begin() + long(n.end));
        if (n.type == 5) f.keyFrame = true;
        if (slice) sliceSeen = true;
    }
    return frames;
}

// Parses only the first SPS (type 7) and returns false if there is none, if its bits run out, or
// if the size is not positive.
bool ZslbPictureSize(const std::vector<uint8_t> &stream, int &width, int &height) {
    for (const Nal &n : FindNals(stream)) {
        if (n.type != 7) continue;
        std::vector<uint8_t> rbsp;
        for (size_t i = n.payload + 1; i < n.end; ++i) {
            // Removes emulation prevention: 00 00 03 becomes 00 00 before the bit reader sees it.
            if (i + 2 < n.end && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 3) {
                rbsp.push_back(0);
                rbsp.push_back(0);
                i += 2;
                continue;
            }
            rbsp.push_back(stream[i]);
        }
        Bits b(rbsp);
        uint32_t profile = b.bits(8);
        b.bits(16);  // constraint flags, level
        b.ue();      // sps id
        uint32_t chroma = 1;
        // Only these profiles carry chroma format, bit depths and scaling lists before
        // log2_max_frame_num; the others keep chroma format 1, which is 4:2:0.
        static const uint32_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
        if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
            chroma = b.ue();
            if (chroma == 3) b.bit();
            b.ue();
            b.ue();
            b.bit();
            if (b.bit()) {
                // The scaling lists are read only to skip their bits: six of 16 entries, then two
                // (or six for 4:4:4) of 64.
                for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
                    if (!b.bit()) continue;
                    int size = i < 6 ? 16 : 64, last = 8, next = 8;
                    for (int j = 0; j < size; ++j) {
                        if (next != 0) next = (last + b.se() + 256) % 256;
                        last = next == 0 ? last : next;
                    }
                }
            }
        }
        b.ue();  // log2_max_frame_num
        uint32_t pocType = b.ue();
        if (pocType == 0) {
            b.ue();
        } else if (pocType == 1) {
            b.bit();
            b.se();
            b.se();
            uint32_t cycle = b.ue();
            // Capping the cycle at 256 bounds the loop when the count is damaged.
            for (uint32_t i = 0; i < cycle && i < 256; ++i) b.se();
        }
        // max_num_ref_frames, then the gaps-allowed flag.
        b.ue();
        b.bit();
        // Width in macroblocks and height in map units, each coded minus one.
        uint32_t wMbs = b.ue() + 1, hMaps = b.ue() + 1;
        uint32_t frameMbsOnly = b.bit();
        if (!frameMbsOnly) b.bit();
        b.bit();
        uint32_t cl = 0, cr = 0, ct = 0, cb = 0;
        if (b.bit()) {
            cl = b.ue();
            cr = b.ue();
            ct = b.ue();
            cb = b.ue();
        }
        if (!b.ok()) return false;
        // Crop offsets count chroma units. For 1920x1080 at 4:2:0, frame only: 120 macroblocks
        // wide, 68 high, and bottom crop 4 gives 1088 - 2*4 = 1080.
        uint32_t cropX = (chroma == 1 || chroma == 2) ? 2 : 1;
        uint32_t cropY = (chroma == 1 ? 2 : 1) * (2 - frameMbsOnly);
        width = int(wMbs * 16 - cropX * (cl + cr));
        height = int(hMaps * 16 * (2 - frameMbsOnly) - cropY * (ct + cb));
        return width > 0 && height > 0;
    }
    return false;
}

// ---------------------------------------------------------------- hand-made messages

std::vector<uint8_t> ZslbFakeDevice::AnswerHead(uint32_t length, uint32_t code) {
    // Eight-byte answer head: little-endian total length of the answer (head included), then a
    // code.
    std::vector<uint8_t> v;
    AppendLe32(v, length);
    AppendLe32(v, code);
    return v;
}

// 96 bytes: an 8-byte head, then the state padded with zeros or cut to 88 bytes.
std::vector<uint8_t> ZslbFakeDevice::AlarmRecord(uint16_t subType, const std::vector<uint8_t> &state) {
    std::vector<uint8_t> v;
    AppendLe16(v, 161);
    AppendLe16(v, subType);
    AppendZeros(v, 4);
    for (size_t i = 0; i < 88; ++i) v.push_back(i < state.size() ? state[i] : 0);
    return v;
}

std::vector<uint8_t> ZslbFakeDevice::VideoChunk(int channel, bool keyFrame, const ChunkClock &clock,
                                                const uint8_t *payload, size_t length) {
    // The length word equals the payload size; VideoChunkWithLength lets a caller write a
    // different one.
    return VideoChunkWithLength(channel, keyFrame, clock, uint32_t(length), payload, length);
}

std::vector<uint8_t> ZslbFakeDevice::VideoChunkWithLength(int channel, bool keyFrame, const ChunkClock &clock,
                                                          uint32_t lengthField, const uint8_t *payload,
                                                          size_t length) {
    // A 24-byte head: channel digit ('0' + 2 gives '2'), '0' for key frames and '1' otherwise,
    // "dcH264", length, four zeros and the device time. Key frames add 16 bytes: wall-clock time,
    // frame rate and picture size.
    std::vector<uint8_t> v;
    v.push_back(uint8_t('0' + channel));
    v.push_back(keyFrame ? '0' : '1');
    for (char ch : std::string("dcH264")) v.push_back(uint8_t(ch));
    AppendLe32(v, lengthField);
    AppendZeros(v, 4);
    AppendLe64(v, clock.deviceTimeUs);
    if (keyFrame) {
        AppendZeros(v, 3);
        v.push_back(uint8_t(clock.hour));
        v.push_back(uint8_t(clock.minute));
        v.push_back(uint8_t(clock.second));
        AppendZeros(v, 2);
        AppendLe32(v, clock.frameRate);
        AppendLe16(v, uint16_t(clock.width));
        AppendLe16(v, uint16_t(clock.height));
    }
    if (payload && length) v.insert(v.end(), payload, payload + length);
    return v;
}

std::vector<uint8_t> ZslbFakeDevice::AudioChunk(int channel, char kind, const uint8_t *payload, uint16_t length) {
    // An 8-byte head: channel digit, kind byte, "wb", two zeros and a little-endian length, then
    // the payload.
    std::vector<uint8_t> v;
    v.push_back(uint8_t('0' + channel));
    v.push_back(uint8_t(kind));
    v.push_back('w');
    v.push_back('b');
    AppendZeros(v, 2);
    AppendLe16(v, length);
    if (payload && length) v.insert(v.end(), payload, payload + length);
    return v;
}

// ---------------------------------------------------------------- life

ZslbFakeDevice::ZslbFakeDevice(ZslbFakeDeviceOptions options) : m_options(std::move(options)) {}

// Stopping here joins every thread before the members they use are destroyed.
ZslbFakeDevice::~ZslbFakeDevice() { Stop(); }

// Without a clip path m_frames stays empty and streams send nothing. A failed size parse is
// ignored, so m_width and m_height keep their prior values.
bool ZslbFakeDevice::Start() {
    if (!m_options.clipPath.empty()) {
        std::ifstream in(m_options.clipPath, std::ios::binary);
        if (!in) return false;
        std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_frames = ZslbCutAccessUnits(raw);
        if (m_frames.empty()) return false;
        ZslbPictureSize(raw, m_width, m_height);
    }
    m_listen = toolconnections::ListenOnLoopback(m_options.port, &m_port);
    if (m_listen < 0) return false;
    m_stop = false;
    m_acceptThread = std::thread(&ZslbFakeDevice::AcceptLoop, this);
    return true;
}

void ZslbFakeDevice::Stop() {
    // The accept thread is joined first so no connection is added after the swap below. Calling
    // Stop again only finds nothing left to join or close.
    m_stop = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> l(m_lock);
        all.swap(m_connections);
    }
    for (auto &c : all)
        if (c->thread.joinable()) c->thread.join();
    if (m_listen >= 0) {
        close(m_listen);
        m_listen = -1;
    }
}

void ZslbFakeDevice::AcceptLoop() {
    while (!m_stop) {
        // While not accepting, clients wait in the listen backlog unaccepted.
        if (!m_accepting) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        // TCP_NODELAY sends small answers and chunks at once instead of holding them back.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        Reap();
        // The thread is assigned under m_lock, so Reap, which takes finished entries under that
        // lock, never sees a Connection whose thread member is still being set.
        std::lock_guard<std::mutex> l(m_lock);
        m_connections.push_back(c);
        c->thread = std::thread(&ZslbFakeDevice::Serve, this, c);
    }
}

void ZslbFakeDevice::SetAccepting(bool accepting) { m_accepting = accepting; }

// Joins outside m_lock, because Serve takes m_lock as its last step and would never finish if the
// lock were held during the join.
void ZslbFakeDevice::Reap() {
    std::vector<std::shared_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> l(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : done)
        if (c->thread.joinable()) c->thread.join();
}

// ---------------------------------------------------------------- one connection

bool ZslbFakeDevice::ReadRequest(Connection &c, std::vector<uint8_t> &bytes) {
    // Reads until 500 bytes arrive. Returns false on peer close or error, after the total timeout,
    // or once Alive fails.
    bytes.assign(kRequestSize, 0);
    size_t have = 0;
    auto end = Clock::now() + std::chrono::milliseconds(kRequestReadMs);
    while (have < kRequestSize && Alive(c) && Clock::now() < end) {
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        ssize_t n = recv(c.fd, bytes.data() + have, kRequestSize - have, 0);
        if (n <= 0) return false;
        have += size_t(n);
    }
    return have == kRequestSize;
}

// Never rejects a request. It keeps only the first layout problem in layoutError and still fills
// what it can. The layout is marker at 0, command at 4, extra at 8, four reserved zero bytes,
// length at 16, body from 20.
ZslbRequest ZslbFakeDevice::Decode(const std::vector<uint8_t> &bytes) const {
    ZslbRequest r;
    r.bytes = bytes;
    r.when = Clock::now();
    const uint8_t *p = bytes.data();
    r.command = int(Be32(p + 4));
    r.extra = Le32(p + 8);
    r.length = Be32(p + 16);
    std::string &err = r.layoutError;
    auto fail = [&](const std::string &what) {
        if (err.empty()) err = what;
    };
    if (Be32(p) != 1) fail("marker is not big-endian 1");
    if (!AllZero(p + 12, 4)) fail("reserved word is not zero");
    // Each value is both the expected length word and the offset where the body ends; a login's 84
    // covers two 32-byte texts at 20 and 52, and bytes 84 to 499 must be zero.
    static const std::map<int, uint32_t> kLength = {{kZslbLive, 104}, {kZslbAlarm, 116},  {kZslbSearch, 40},
                                                    {kZslbChannelCount, 28}, {kZslbPtz, 52}, {kZslbLogin, 84},
                                                    {kZslbPlayback, 88}};
    auto it = kLength.find(r.command);
    if (it == kLength.end()) {
        fail("unknown command " + std::to_string(r.command));
        // For an unknown command only command, extra and length are filled.
        return r;
    }
    if (r.length != it->second) fail("length word " + std::to_string(r.length));
    uint32_t extra = r.command == kZslbPtz ? 83 : r.command == kZslbPlayback ? 255 : 0;
    if (!(p[8] == extra && p[9] == 0 && p[10] == 0 && p[11] == 0)) fail("extra word");
    if (!AllZero(p + it->second, kRequestSize - it->second)) fail("bytes after the body are not zero");
    const uint8_t *b = p + 20;
    switch (r.command) {
    case kZslbLogin:
        if (!FieldText(b, 32, r.user) || !FieldText(b + 32, 32, r.password)) fail("login text without its NUL");
        break;
    case kZslbLive:
        if (Be32(b) != 1 || Be32(b + 4) != 16 || Be32(b + 12) != 1) fail("live words");
        r.channelMask = Be32(b + 8);
        // A live mask must hold exactly one bit: m & (m - 1) clears the lowest bit, so 0b0100
        // passes and 0b0110 fails.
        if (r.channelMask == 0 || (r.channelMask & (r.channelMask - 1))) fail("live channel mask");
        if (Be32(b + 16) > 1) fail("live stream word");
        r.mainStream = Be32(b + 16) == 1;
        if (!FieldText(b + 20, 32, r.user) || !FieldText(b + 52, 32, r.password)) fail("live text without its NUL");
        break;
    case kZslbAlarm:
        // An all-zero body cancels; any other body must have only byte 4 set, to 1.
        r.alarmCancel = AllZero(b, 96);
        if (!r.alarmCancel && !(AllZero(b, 4) && b[4] == 1 && AllZero(b + 5, 3) && AllZero(b + 8, 88)))
            fail("alarm body");
        break;
    case kZslbSearch:
        r.fileType = int(Le32(b));
        r.channelMask = Le32(b + 4);
        // The year byte is an offset from 2000; other date and time fields are single bytes.
        r.year = 2000 + b[8];
        r.month = b[9];
        r.day = b[10];
        r.hour = b[11];
        r.minute = b[12];
        r.second = b[13];
        r.endHour = b[14];
        r.endMinute = b[15];
        r.endSecond = b[16];
        if (!AllZero(b + 17, 3)) fail("search body tail");
        break;
    case kZslbChannelCount:
        if (!(b[0] == 1 && AllZero(b + 1, 7))) fail("channel-count body");
        break;
    case kZslbPtz:
        r.ptzChannel = int(Le32(b));
        r.ptzCode = int(Le32(b + 4));
        r.ptzPreset = int(Le32(b + 8));
        if (!AllZero(b + 12, 20)) fail("PTZ body tail");
        break;
    case kZslbPlayback: {
        // Words 0 to 5 are fixed and word 7 must be 1; word 6, the channel mask, is taken as it
        // stands.
        static const uint32_t kFixed[] = {1, 68, 2, 0, 0, 0};
        for (int i = 0; i < 6; ++i)
            if (Be32(b + 4 * i) != kFixed[i]) fail("playback word " + std::to_string(i));
        if (Be32(b + 28) != 1) fail("playback word 7");
        r.channelMask = Be32(b + 24);
        r.year = int(Be32(b + 32));
        r.month = int(Be32(b + 36));
        r.day = int(Be32(b + 40));
        r.hour = int(Be32(b + 44));
        r.minute = int(Be32(b + 48));
        r.second = int(Be32(b + 52));
        r.endHour = int(Be32(b + 56));
        r.endMinute = int(Be32(b + 60));
        r.endSecond = int(Be32(b + 64));
        break;
    }
    default:
        break;
    }
    return r;
}

void ZslbFakeDevice::Record(const ZslbRequest &r) {
    std::lock_guard<std::mutex> l(m_lock);
    // The notify wakes WaitForRequests callers.
    m_requests.push_back(r);
    m_changed.notify_all();
}

bool ZslbFakeDevice::Alive(Connection &c) {
    // Applies a reset (1) or drop (2) on the serving thread itself, so only that thread closes its
    // fd. exchange(0) applies each request once. Zero linger makes close send a reset, while
    // action 2 closes normally.
    int action = c.action.exchange(0);
    if (action && c.fd >= 0) {
        if (action == 1) {
            linger lg{1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);  // close sends a reset
        }
        close(c.fd);
        c.fd = -1;
    }
    return !m_stop && c.fd >= 0;
}

// Sends all bytes, in pieces of at most m_split when it is non-zero: 25 bytes with split 10 go as
// 10, 10, 5. Alive is checked before each piece, so a reset or drop cuts a write short.
// MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool ZslbFakeDevice::Write(Connection &c, const std::vector<uint8_t> &bytes) {
    size_t split = m_split.load();
    size_t done = 0;
    while (done < bytes.size()) {
        if (!Alive(c)) return false;
        pollfd p{c.fd, POLLOUT, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        size_t want = bytes.size() - done;
        if (split && want > split) want = split;
        ssize_t n = send(c.fd, bytes.data() + done, want, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Holds the connection open and silent until the client closes it.
void ZslbFakeDevice::HoldUntilClosed(Connection &c) {
    // Queued bytes are still written while held; anything the client sends is discarded.
    uint8_t sink[4096];
    while (Alive(c)) {
        if (!SendPending(c)) return;
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        ssize_t n = recv(c.fd, sink, sizeof sink, 0);
        if (n <= 0) return;
    }
}

bool ZslbFakeDevice::SendPending(Connection &c) {
    // Swapping the queue out under pendingLock lets control threads add more while these are
    // written.
    std::vector<std::vector<uint8_t>> pending;
    {
        std::lock_guard<std::mutex> l(c.pendingLock);
        pending.swap(c.pending);
    }
    for (const auto &bytes : pending)
        if (!Write(c, bytes)) return false;
    return c.fd >= 0;
}

// One request per connection. A silent command wins over a custom answer, which wins over the
// built-in one. Login, channel count, search and alarm cancel close after answering; an alarm
// subscription stays open, and live and playback keep streaming.
void ZslbFakeDevice::Serve(std::shared_ptr<Connection> c) {
    std::vector<uint8_t> bytes;
    if (ReadRequest(*c, bytes)) {
        ZslbRequest r = Decode(bytes);
        // Set before Record so Open and AlarmSubscribers can match this connection by command.
        c->command = r.command;
        Record(r);
        bool silent, custom, closeAfter = false;
        std::vector<uint8_t> answer;
        {
            std::lock_guard<std::mutex> l(m_lock);
            silent = m_silent.count(r.command) != 0;
            auto it = m_answers.find(r.command);
            custom = it != m_answers.end();
            if (custom) {
                answer = it->second.first;
                closeAfter = it->second.second;
            }
        }
        if (silent) {
            HoldUntilClosed(*c);
        } else if (custom) {
            if (Write(*c, answer) && !closeAfter) HoldUntilClosed(*c);
        } else {
            switch (r.command) {
            case kZslbLogin: {
                bool good = r.user == m_options.user && r.password == m_options.password;
                // Sixteen bytes in all; the code is the configured level on a match, else 3.
                auto a = AnswerHead(16, good ? uint32_t(m_options.level) : 3u);
                AppendZeros(a, 8);
                Write(*c, a);
                break;
            }
            case kZslbChannelCount: {
                auto a = AnswerHead(28, 0);
                AppendZeros(a, 12);
                AppendLe32(a, 1);
                // The device code goes out big-endian, unlike the rest of this 28-byte answer.
                for (int i = 3; i >= 0; --i) a.push_back(uint8_t(m_options.deviceCode >> (8 * i)));
                Write(*c, a);
                break;
            }
            case kZslbSearch:
                Write(*c, SearchAnswer(r));
                break;
            case kZslbAlarm:
                if (r.alarmCancel) {
                    Write(*c, AlarmRecord(0, std::vector<uint8_t>(88, 0)));
                } else {
                    std::vector<uint8_t> state;
                    {
                        std::lock_guard<std::mutex> l(m_lock);
                        state = m_alarmState;
                    }
                    // Held open so SetAlarmState can push later records through the pending queue.
                    if (Write(*c, AlarmRecord(255, state))) HoldUntilClosed(*c);
                }
                break;
            case kZslbLive: {
                auto a = AnswerHead(32, 0);
                AppendZeros(a, 24);
                // Head and 24 zeros make the 32 bytes of the length word; the 512-byte block
                // follows outside that count.
                AppendZeros(a, 512);  // the block a client skips
                if (Write(*c, a)) Stream(*c, r, false);
                break;
            }
            case kZslbPlayback: {
                auto a = AnswerHead(16, 0);
                AppendZeros(a, 8);
                if (Write(*c, a)) Stream(*c, r, true);
                break;
            }
            default:  // PTZ and anything unknown: no answer
                break;
            }
        }
    }
    // Applies any reset or drop still pending so it shapes the final close.
    Alive(*c);
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
    // Set after the fd is closed; Reap then joins this thread, and Open and OpenConnections stop
    // counting it.
    c->finished = true;
    std::lock_guard<std::mutex> l(m_lock);
    m_changed.notify_all();
}

// Builds n 148-byte records after the head. Each covers a 60-second slot from the requested start,
// lasting 59 s and wrapping at midnight: a start of 23:59:30 gives 23:59:30 to 00:00:29.
std::vector<uint8_t> ZslbFakeDevice::SearchAnswer(const ZslbRequest &r) const {
    const int n = m_options.recordings < 0 ? 0 : m_options.recordings;
    auto a = AnswerHead(uint32_t(8 + 148 * n), 0);
    int start = r.hour * 3600 + r.minute * 60 + r.second;
    for (int i = 0; i < n; ++i) {
        uint32_t mask = r.channelMask;
        // A mask that is not a single bit is replaced by a rotating 1, 2, 4, 8 across records.
        if (mask == 0 || (mask & (mask - 1))) mask = 1u << (i % 4);
        int from = (start + 60 * i) % 86400, to = (from + 59) % 86400;
        AppendLe32(a, 0x1000u + uint32_t(i));
        AppendLe32(a, uint32_t(1 + i % 4));
        AppendLe32(a, mask);
        char name[128] = {0};
        // The name uses bit index plus one, so mask 4 gives ch03. The 128 zeroed bytes are copied
        // whole, so the padding after the text is zero.
        std::snprintf(name, sizeof name, "ch%02d_%04d%02d%02d_%02d%02d%02d.264", LowestBit(mask) + 1, r.year, r.month,
                      r.day, from / 3600, from / 60 % 60, from % 60);
        a.insert(a.end(), name, name + 128);
        a.push_back(uint8_t(from / 3600));
        a.push_back(uint8_t(from / 60 % 60));
        a.push_back(uint8_t(from % 60));
        a.push_back(uint8_t(to / 3600));
        a.push_back(uint8_t(to / 60 % 60));
        a.push_back(uint8_t(to % 60));
        AppendZeros(a, 2);
    }
    return a;
}

void ZslbFakeDevice::Stream(Connection &c, const ZslbRequest &r, bool playback) {
    // Live uses the mask's bit index, so mask 4 gives channel 2; playback uses the mask word
    // itself.
    const int channel = playback ? int(r.channelMask) : LowestBit(r.channelMask);
    const double fps = m_options.fps;
    // fps 25 gives a 40000 µs step; fps 0 or below sends without pacing but still stamps 40 ms
    // steps.
    const uint64_t stepUs = fps > 0 ? uint64_t(1e6 / fps) : 40000;
    // The device clock: live starts at 10:00:01.005, playback at the start asked for.
    uint64_t t = playback ? uint64_t(r.hour * 3600 + r.minute * 60 + r.second) * 1000000ull
                          : 36001ull * 1000000ull + 5000ull;
    std::vector<uint8_t> audio(160, 0x55);
    size_t i = 0;
    uint64_t sent = 0;
    auto next = Clock::now();
    while (Alive(c)) {
        if (!SendPending(c)) return;
        // A closed client ends the stream even while paused.
        pollfd in{c.fd, POLLIN, 0};
        // A read of 0 is an orderly close; other incoming bytes are dropped.
        if (poll(&in, 1, 0) > 0) {
            uint8_t sink[512];
            if (recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) == 0) return;
        }
        if (m_paused || m_frames.empty() || (!m_options.loop && i >= m_frames.size())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            // Resetting the deadline keeps a pause or an empty clip from causing a burst of
            // catch-up frames afterwards.
            next = Clock::now();
            continue;
        }
        if (fps > 0) {
            auto now = Clock::now();
            if (now < next) {
                // Sleeping in slices of at most 20 ms keeps Alive and queued bytes checked between
                // frames.
                std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(kPollMs)));
                continue;
            }
            next += std::chrono::microseconds(stepUs);
        }
        const ZslbClipFrame &f = m_frames[i % m_frames.size()];
        ChunkClock clock;
        clock.deviceTimeUs = t;
        // Device time wraps at a day: 36001005000 µs is 36001 s, which is 10:00:01.
        uint64_t secs = (t / 1000000ull) % 86400;
        clock.hour = int(secs / 3600);
        clock.minute = int(secs / 60 % 60);
        clock.second = int(secs % 60);
        clock.frameRate = fps > 0 ? uint32_t(std::lround(fps)) : 25;
        clock.width = int16_t(m_width);
        clock.height = int16_t(m_height);
        if (!Write(c, VideoChunk(channel, f.keyFrame, clock, f.bytes.data(), f.bytes.size()))) return;
        ++m_framesSent;
        ++i;
        ++sent;
        t += stepUs;
        // Every audioEvery frames one 160-byte chunk goes out, with a kind that alternates: with
        // 5, frame 5 gives '3' and frame 10 gives '5'.
        if (m_options.audioEvery > 0 && sent % uint64_t(m_options.audioEvery) == 0) {
            if (!Write(c, AudioChunk(channel, (sent / uint64_t(m_options.audioEvery)) % 2 ? '3' : '5', audio.data(),
                                     uint16_t(audio.size()))))
                return;
        }
    }
}

// ---------------------------------------------------------------- controls

std::vector<ZslbRequest> ZslbFakeDevice::Requests() const {
    // Returns a copy so callers can read it without holding m_lock.
    std::lock_guard<std::mutex> l(m_lock);
    return m_requests;
}

std::vector<ZslbRequest> ZslbFakeDevice::Requests(int command) const {
    std::lock_guard<std::mutex> l(m_lock);
    std::vector<ZslbRequest> out;
    for (const auto &r : m_requests)
        if (r.command == command) out.push_back(r);
    return out;
}

// Counts matching requests over the whole history, not only those after the call. Returns false on
// timeout.
bool ZslbFakeDevice::WaitForRequests(int command, size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto &r : m_requests) n += r.command == command;
        return n >= count;
    });
}

std::vector<std::string> ZslbFakeDevice::LayoutErrors() const {
    std::lock_guard<std::mutex> l(m_lock);
    std::vector<std::string> out;
    for (const auto &r : m_requests)
        if (!r.layoutError.empty()) out.push_back("command " + std::to_string(r.command) + ": " + r.layoutError);
    return out;
}

// Finished connections Reap has not removed yet are skipped.
int ZslbFakeDevice::OpenConnections() const {
    std::lock_guard<std::mutex> l(m_lock);
    int n = 0;
    for (const auto &c : m_connections) n += !c->finished;
    return n;
}

std::vector<std::shared_ptr<ZslbFakeDevice::Connection>> ZslbFakeDevice::Open(int command) const {
    std::lock_guard<std::mutex> l(m_lock);
    std::vector<std::shared_ptr<Connection>> out;
    for (const auto &c : m_connections)
        if (!c->finished && (command == 0 || c->command == command)) out.push_back(c);
    return out;
}

// Takes effect for requests decided after this call. With closeAfter false the connection is held
// open after the bytes.
void ZslbFakeDevice::SetAnswer(int command, std::vector<uint8_t> bytes, bool closeAfter) {
    std::lock_guard<std::mutex> l(m_lock);
    m_answers[command] = {std::move(bytes), closeAfter};
}

void ZslbFakeDevice::ClearAnswer(int command) {
    std::lock_guard<std::mutex> l(m_lock);
    m_answers.erase(command);
}

void ZslbFakeDevice::SetSilent(int command, bool silent) {
    std::lock_guard<std::mutex> l(m_lock);
    if (silent)
        m_silent.insert(command);
    else
        m_silent.erase(command);
}

// Only frame sending pauses; queued bytes are still flushed.
void ZslbFakeDevice::SetStreamsPaused(bool paused) { m_paused = paused; }

// 0 means writes are not split.
void ZslbFakeDevice::SetWriteSplit(size_t bytes) { m_split = bytes; }

void ZslbFakeDevice::SendOnStreams(const std::vector<uint8_t> &bytes) {
    // Each stream's own thread writes the bytes at its next pass, between whole chunks, so they
    // never land inside a frame.
    for (int command : {int(kZslbLive), int(kZslbPlayback)})
        for (auto &c : Open(command)) {
            std::lock_guard<std::mutex> l(c->pendingLock);
            c->pending.push_back(bytes);
        }
}

void ZslbFakeDevice::SendOnAlarms(const std::vector<uint8_t> &bytes) {
    for (auto &c : Open(kZslbAlarm)) {
        std::lock_guard<std::mutex> l(c->pendingLock);
        c->pending.push_back(bytes);
    }
}

int ZslbFakeDevice::AlarmSubscribers() const {
    std::lock_guard<std::mutex> l(m_lock);
    int n = 0;
    for (const auto &c : m_connections) n += !c->finished && c->command == kZslbAlarm;
    return n;
}

void ZslbFakeDevice::SetAlarmState(const std::vector<uint8_t> &state) {
    // The state is normalised to 88 bytes; an unchanged state is not sent again.
    std::vector<uint8_t> s(88, 0);
    for (size_t i = 0; i < 88 && i < state.size(); ++i) s[i] = state[i];
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (s == m_alarmState) return;
        m_alarmState = s;
    }
    // Sent after m_lock is released, because Open takes m_lock again.
    SendOnAlarms(AlarmRecord(255, s));
}

void ZslbFakeDevice::ResetConnections() {
    // Only sets a flag; each serving thread closes with a reset within about one poll slice.
    for (auto &c : Open(0)) c->action = 1;
}

void ZslbFakeDevice::DropConnections() {
    // Like ResetConnections, but the socket closes normally instead of with a reset.
    for (auto &c : Open(0)) c->action = 2;
}
