/*
 * Fakes the NSPB camera service on top of PlatformFakeServer. The constructor builds the transport
 * and installs Answer as its request handler, so each request the transport receives goes through
 * Answer first. Answer checks the connect payload against the options and checks the size and
 * session id of the other known requests, then fills the reply. For function ids it does not know,
 * it returns false, and the transport falls back to its own reply. MediaPayload and AlarmPayload
 * lay out pushed payloads, and Push and Relay send them through the transport's Send. badRequests_
 * is atomic because Answer runs on the transport thread while tests read the count.
 */
#include "NspbStreamServer.h"

#include <algorithm>
#include <cstring>

namespace {

// Little-endian writers; the caller must already have sized the buffer to cover at + 2 or at + 4.
void Put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const std::vector<uint8_t> &b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// True only when the fixed-width field holds text followed by zeros for the rest of its width.
// Text of width bytes or more never matches, so at least one zero must end it. For example, with
// width 32 and "CAM-NSPB", bytes 0..7 must match and bytes 8..31 must be 0.
bool FieldIs(const std::vector<uint8_t> &p, size_t at, size_t width, const std::string &text) {
    if (text.size() >= width) return false;
    for (size_t i = 0; i < width; ++i)
        if (p[at + i] != (i < text.size() ? static_cast<uint8_t>(text[i]) : 0)) return false;
    return true;
}

// Exact payload size Answer requires for each session request. Zero marks an id that Answer does
// not handle.
size_t RequestSize(uint32_t funcId) {
    switch (funcId) {
    case 0x40005: return 168;
    case 0x40007: return 20;
    case 0x40008: return 52;
    case 0x40009: return 8;
    case 0x4000A: return 4;
    case 0x4000B: return 36;
    case 0x4000C: return 296;
    case 0x4000D: return 8;
    case 0x4000E: return 16;
    case 0x4000F: return 8;
    default: return 0;
    }
}

}  // namespace

// Turns the demo tree off for the transport. The constructor calls this from its initializer list,
// and that works only because options_ is declared before server_ and is therefore already filled
// when options_.port is read.
PlatformServerOptions NspbStreamServer::TransportOptions(int port) {
    PlatformServerOptions o;
    o.port = port;
    o.demoTree = false;
    return o;
}

NspbStreamServer::NspbStreamServer(NspbServerOptions options)
    : options_(std::move(options)), server_(TransportOptions(options_.port)) {
    // The handler captures this and runs on the transport thread while the transport's mutex is
    // held. Answer therefore touches only options_ and badRequests_.
    server_.SetRequestHandler(
        [this](const PlatformPacket &r, int32_t *result, std::vector<uint8_t> *payload) {
            return Answer(r, result, payload);
        });
}

int NspbStreamServer::BadRequests() { return badRequests_.load(); }

bool NspbStreamServer::Answer(const PlatformPacket &r, int32_t *result, std::vector<uint8_t> *out) {
    const std::vector<uint8_t> &in = r.payload;
    *result = 0;
    // A connect must be exactly 1064 bytes, naming the device, vendor and text, with zero at 1060.
    // The reply is always 1064 zero bytes, and the session id is written only when the chosen
    // result is 0. connectResult may itself be nonzero, to refuse a correct connect.
    if (r.funcId == 0x40001) {
        bool right = in.size() == 1064 && FieldIs(in, 0, 32, options_.devId) &&
                     static_cast<int32_t>(Get32(in, 32)) == options_.vendorId &&
                     FieldIs(in, 36, 1024, options_.connParam) && Get32(in, 1060) == 0;
        if (!right) ++badRequests_;
        *result = right ? options_.connectResult : options_.wrongConnectResult;
        out->assign(1064, 0);
        if (*result == 0) Put32(*out, 1060, options_.sessionId);
        return true;
    }
    // An id that RequestSize does not know returns false here, handing the reply to the
    // transport's defaults.
    size_t size = RequestSize(r.funcId);
    if (size == 0) return false;
    // Wrong size or wrong session id: result 11, an empty payload, and one more bad request
    // counted. Every size in RequestSize is at least 4, so reading offset 0 stays in range once
    // the size test passes.
    if (in.size() != size || Get32(in, 0) != options_.sessionId) {
        ++badRequests_;
        *result = 11;
        out->clear();
        return true;
    }
    // The reply starts with the 36 request bytes, then the count at 32 overwrites the request's
    // bytes there. For example, two records give 36 + 344 = 380 bytes, with the second entry at
    // 208. announcedRecords lets the count differ from the entries actually sent.
    if (r.funcId == 0x4000B) {
        size_t n = options_.records.size();
        out->assign(36 + 172 * n, 0);
        std::copy(in.begin(), in.end(), out->begin());
        int32_t announced = options_.announcedRecords >= 0 ? options_.announcedRecords : static_cast<int32_t>(n);
        Put32(*out, 32, static_cast<uint32_t>(announced));
        for (size_t i = 0; i < n; ++i) {
            const NspbRecordEntry &e = options_.records[i];
            size_t at = 36 + 172 * i;
            // Copies at most 128 bytes of the name. Shorter names stay zero-padded; a 128-byte
            // name has no terminator.
            std::memcpy(&(*out)[at], e.fileName.data(), std::min<size_t>(128, e.fileName.size()));
            Put32(*out, at + 128, static_cast<uint32_t>(e.e1));
            Put32(*out, at + 132, static_cast<uint32_t>(e.e2));
            Put32(*out, at + 136, static_cast<uint32_t>(e.e3));
            // Copies 12 bytes from each time vector, so start and end must hold at least 12 bytes,
            // as their defaults do.
            std::copy(e.start.begin(), e.start.begin() + 12, out->begin() + static_cast<long>(at + 140));
            std::copy(e.end.begin(), e.end.begin() + 12, out->begin() + static_cast<long>(at + 152));
            Put32(*out, at + 164, static_cast<uint32_t>(e.e4));
            Put32(*out, at + 168, static_cast<uint32_t>(e.e5));
        }
        return true;
    }
    // Playback echoes the 296-byte request with the handle written at 132.
    if (r.funcId == 0x4000C) {
        *out = in;
        Put32(*out, 132, options_.playHandle);
        return true;
    }
    // The remaining known requests get an empty payload and result 0.
    out->clear();
    return true;
}

// Layout: 8 zero bytes, a 60-byte head at 8, 4 zero bytes, then the data at 72. mediaType 0 sets
// 10 at head+8 and 1 (key) or 2 at head+28; mediaType 1 sets 20 at head+32. For example, a
// 1000-byte frame gives 1072 bytes.
std::vector<uint8_t> NspbStreamServer::MediaPayload(const StreamFrame &frame, int32_t mediaType) {
    std::vector<uint8_t> p(72 + frame.data.size(), 0);
    size_t h = 8;
    Put32(p, h + 0, static_cast<uint32_t>(mediaType));
    Put32(p, h + 4, frame.timeStamp);
    Put32(p, h + 8, mediaType == 0 ? 10 : 0);
    Put32(p, h + 28, mediaType == 0 ? (frame.key ? 1 : 2) : 0);
    Put32(p, h + 32, mediaType == 1 ? 20 : 0);
    std::copy(frame.data.begin(), frame.data.end(), p.begin() + 72);
    return p;
}

std::vector<uint8_t> NspbStreamServer::AlarmPayload(int32_t type, uint16_t year, uint16_t month, uint8_t day,
                                                    uint8_t hour, uint8_t minute, uint8_t second, uint32_t value,
                                                    const std::string &text, bool terminated) {
    // The 20-byte head plus the text, plus one zero byte when terminated is set. For example,
    // "door" terminated gives 25 bytes.
    std::vector<uint8_t> p(20 + text.size() + (terminated ? 1 : 0), 0);
    Put32(p, 4, static_cast<uint32_t>(type));
    Put16(p, 8, year);
    Put16(p, 10, month);
    p[12] = day;
    p[13] = hour;
    p[14] = minute;
    p[15] = second;
    Put32(p, 16, value);
    std::copy(text.begin(), text.end(), p.begin() + 20);
    return p;
}

bool NspbStreamServer::Push(uint32_t funcId, const std::vector<uint8_t> &payload) {
    // Sent with response flag 0 and zero transaction, sequence and result. It fails when there is
    // no connection or the write fails.
    return server_.Send(PlatformFakeServer::Build(funcId, 0, 0, 0, 0, payload));
}

bool NspbStreamServer::Relay(const std::vector<StreamFrame> &frames) {
    // Stops at the first failed push; frames before it have already been sent.
    for (const auto &f : frames)
        if (!Push(0x40102, MediaPayload(f))) return false;
    return true;
}
