/*
 * Builds MCTP requests and reads their replies. The parsing helpers look only at the bytes they
 * are handed and answer kNeedMore, kBad or kOk. Each Link reader loops: it applies a helper to the
 * reply gathered so far and calls ReadMore whenever more is needed, until kOk, kBad or a read that
 * yields nothing. Send clears the reply and starts a per-reply deadline from the shared timings,
 * and ReadMore checks that deadline before each read.
 */
#include "ZslbMctp.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ByteOrder.h"
#include "NetUtils.h"

namespace mctp {

namespace {

// Guards g_timings, which tests set and every Send reads.
std::mutex g_timingsLock;
MctpTimings g_timings;

// The steady clock keeps wall-clock changes from moving reply deadlines.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char kStatus[] = "MCTP/1.0 200 OK";
const char kEmptyLine[] = "\r\n\r\n";

// The number after `label` within the n bytes: kOk, kNeedMore while its digits
// may go on, kBad when no digit follows; kNeedMore too when the label is absent.
Found NumberAfter(const uint8_t *p, size_t n, const char *label, uint32_t &value, size_t *end = nullptr) {
    // An absent label gives kNeedMore because later bytes may bring it. Callers that hold a
    // complete head treat anything but kOk as absent.
    long at = Search(p, n, label);
    if (at < 0) return Found::kNeedMore;
    size_t from = size_t(at) + std::strlen(label);
    size_t digits = 0;
    Found f = ReadDigits(p + from, n - from, value, digits);
    if (f == Found::kOk && end) *end = from + digits;
    return f;
}

}  // namespace

void SetTimings(const MctpTimings &timings) {
    std::lock_guard<std::mutex> l(g_timingsLock);
    g_timings = timings;
}

MctpTimings GetTimings() {
    std::lock_guard<std::mutex> l(g_timingsLock);
    return g_timings;
}

Word::Word(int32_t value) { WriteLE32(bytes, uint32_t(value)); }

std::vector<uint8_t> BuildRequest(const char *function, int cseq, const std::vector<Segment> &segments) {
    // The body opens with the segment count.
    std::string body = "Segment-Num:" + std::to_string(segments.size()) + "\r\n";
    std::vector<uint8_t> data;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string lines = "Segment-Seq:" + std::to_string(i + 1) + "\r\n" + "Data-Length:" +
                            std::to_string(segments[i].size) + "\r\n\r\n";
        data.insert(data.end(), lines.begin(), lines.end());
        const uint8_t *s = static_cast<const uint8_t *>(segments[i].data);
        data.insert(data.end(), s, s + segments[i].size);
    }
    // Content-Length is measured from the built strings. One 4-byte segment gives
    // "Segment-Num:1\r\n" (15 bytes), its two lines (32) and its data (4): 51 in all.
    const size_t bodyLength = body.size() + data.size();
    std::string head = std::string("REMOTE ") + function + " MCTP/1.0\r\n" + "CSeq:" + std::to_string(cseq) +
                       "\r\n" + "Accept:text/HDP\r\n" + "Content-Type:text/HDP\r\n" + "Func-Version:0x10\r\n" +
                       "Content-Length:" + std::to_string(bodyLength) + "\r\n\r\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Found ReadDigits(const uint8_t *p, size_t n, uint32_t &value, size_t &digits) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
        v = v * 10 + uint64_t(p[i] - '0');
        // Saturation keeps v bounded for any number of digits: "99999999999" reads as 0x7fffffff.
        if (v > 0x7fffffff) v = 0x7fffffff;   // saturate; the digits still count
    }
    // Digits running to the end of the bytes may continue, so this is kNeedMore, as is n == 0.
    if (i == n) return Found::kNeedMore;
    if (i == 0) return Found::kBad;
    value = uint32_t(v);
    digits = i;
    return Found::kOk;
}

long Search(const uint8_t *p, size_t n, const char *text) {
    const size_t t = std::strlen(text);
    if (t == 0 || n < t) return -1;
    // memmem compares raw bytes, so zero bytes in binary data do not end the search.
    const void *hit = memmem(p, n, text, t);
    return hit ? long(static_cast<const uint8_t *>(hit) - p) : -1;
}

Found ReadHead(const uint8_t *p, size_t n, Head &head) {
    // Only the first kMaxHeadSize bytes are searched. With 1024 or more bytes held and no empty
    // line the head is kBad; with 1023 it is kNeedMore.
    long end = Search(p, std::min(n, kMaxHeadSize), kEmptyLine);
    if (end < 0) return n >= kMaxHeadSize ? Found::kBad : Found::kNeedMore;
    head = Head();
    // The + 4 counts the empty line itself into the head.
    head.size = size_t(end) + 4;
    // Only the head's own bytes are searched, never the body behind it.
    head.status = Search(p, head.size, kStatus) >= 0;
    uint32_t v = 0;
    // A Return-Code without digits leaves hasCode false, the same as no Return-Code at all.
    if (NumberAfter(p, head.size, "Return-Code:", v) == Found::kOk) {
        head.hasCode = true;
        head.code = v;
    }
    if (NumberAfter(p, head.size, "Content-Length:", v) == Found::kOk) {
        head.hasLength = true;
        head.length = v;
    }
    return Found::kOk;
}

Found FindData(const uint8_t *p, size_t n, size_t room, DataSpan &span) {
    uint32_t d = 0;
    size_t end = 0;
    Found f = NumberAfter(p, n, "Data-Length:", d, &end);
    if (f != Found::kOk) return f;
    // The empty line is looked for only after the Data-Length digits.
    long gap = Search(p + end, n - end, kEmptyLine);
    // If the digits end so late that the data could not start within 4096 bytes, waiting is
    // useless.
    if (gap < 0) return end + 4 > kReplyBufferSize ? Found::kBad : Found::kNeedMore;
    span.announced = d;
    span.offset = end + size_t(gap) + 4;
    // take is capped by the caller's room, while announced keeps D as the device wrote it.
    span.take = std::min<size_t>(d, room);
    // Data reaching past 4096 bytes could never arrive, because ReadMore stops at that cap.
    if (span.offset + span.take > kReplyBufferSize) return Found::kBad;
    // kOk only once all take bytes of data have arrived.
    return span.offset + span.take <= n ? Found::kOk : Found::kNeedMore;
}

// ---------------------------------------------------------------- Link

bool Link::Open(const std::string &address, int port) {
    // Closing first means a reopen never keeps the previous socket.
    Close();
    m_sock = ConnectDevice(address, port, m_cancel);
    return m_sock >= 0;
}

void Link::Close() {
    if (m_sock >= 0) CloseSocket(m_sock);
    m_sock = -1;
}

bool Link::Send(const char *function, int cseq, const std::vector<Segment> &segments) {
    m_request = BuildRequest(function, cseq, segments);
    m_reply.clear();
    // The deadline runs from the send and covers every read of this reply.
    m_deadlineMs = NowMs() + GetTimings().replyMs;
    if (m_sock < 0 || Cancelled()) return false;
    return SendData(m_sock, m_request.data(), int(m_request.size())) == int(m_request.size());
}

int Link::ReadMore(size_t most) {
    if (m_sock < 0) return -1;
    // room is the smaller of most and what is left under 4096. The inner min keeps the subtraction
    // from wrapping.
    const size_t room = std::min(most, kReplyBufferSize - std::min(kReplyBufferSize, m_reply.size()));
    if (room == 0) return 0;
    // Each read waits the remaining deadline, at most the receive time-out.
    const int64_t left = std::min(m_deadlineMs - NowMs(), int64_t(GetRecvTimeoutMs()));
    if (left <= 0) return 0;
    uint8_t buffer[kReplyBufferSize];
    size_t got = 0;
    switch (ReadSome(m_sock, buffer, room, m_cancel, int(left), &got)) {
    case ReadEnd::kDone:
        m_reply.insert(m_reply.end(), buffer, buffer + got);
        return int(got);
    // Silence and a close both give 0, which every reader treats as the end.
    case ReadEnd::kSilent:
    case ReadEnd::kClosed:
        return 0;
    default:
        return -1;
    }
}

long Link::ReplyCode() const {
    Head h;
    // Parses whatever has arrived. The result is -1 while the head is incomplete or carries no
    // code.
    if (ReadHead(m_reply.data(), m_reply.size(), h) != Found::kOk || !h.hasCode) return -1;
    return long(h.code);
}

bool Link::ReadReplyHead(Head &head) {
    for (;;) {
        Found f = ReadHead(m_reply.data(), m_reply.size(), head);
        if (f == Found::kBad) return false;
        if (f == Found::kOk) return true;
        if (ReadMore(kReplyBufferSize) <= 0) return false;
    }
}

bool Link::Accept(AcceptRule rule) {
    Head h;
    if (!ReadReplyHead(h)) return false;
    if (!h.status) return false;
    // A present code must be 0 under either rule. Without a code, only kStatusOnly accepts.
    if (h.hasCode) return h.code == 0;
    return rule == AcceptRule::kStatusOnly;
}

// Checks nothing but the status line's arrival.
bool Link::WaitStatus() {
    while (Search(m_reply.data(), m_reply.size(), kStatus) < 0)
        if (ReadMore(kReplyBufferSize) <= 0) return false;
    return true;
}

bool Link::Marker(const char *marker) {
    // The marker may be anywhere in the reply, head or body.
    while (Search(m_reply.data(), m_reply.size(), marker) < 0)
        if (ReadMore(kReplyBufferSize) <= 0) return false;
    return true;
}

long Link::Data(void *dest, size_t size) {
    DataSpan span;
    for (;;) {
        // FindData searches from the reply's first byte over everything gathered so far.
        Found f = FindData(m_reply.data(), m_reply.size(), size, span);
        if (f == Found::kBad) return -1;
        if (f == Found::kOk) break;
        if (ReadMore(kReplyBufferSize) <= 0) return -1;
    }
    // Only take bytes are copied. The result is the announced length, which may exceed size.
    if (span.take) std::memcpy(dest, m_reply.data() + span.offset, span.take);
    return long(span.announced);
}

long Link::Framed(void *dest, size_t size) {
    // Anything already gathered is discarded, so the head is read from this reply's first byte.
    m_reply.clear();
    // The head a byte at a time, so that not one byte behind it is taken.
    Head h;
    for (;;) {
        Found f = ReadHead(m_reply.data(), m_reply.size(), h);
        if (f == Found::kBad) return -1;
        if (f == Found::kOk) break;
        // One byte per read, so no byte behind the head is taken.
        if (ReadMore(1) <= 0) return -1;
    }
    // Requires Return-Code 0 and a Content-Length of at most kMaxBodySize.
    if (!h.hasCode || h.code != 0 || !h.hasLength || h.length > kMaxBodySize) return -1;
    // The head is dropped, so FindData's offsets are relative to the body alone.
    m_reply.clear();
    while (m_reply.size() < h.length)
        if (ReadMore(h.length - m_reply.size()) <= 0) return -1;
    DataSpan span;
    if (FindData(m_reply.data(), m_reply.size(), size, span) != Found::kOk) return -1;
    if (span.take) std::memcpy(dest, m_reply.data() + span.offset, span.take);
    return long(span.announced);
}

void LogReply(const char *label, const Link &link) {
    // Only the size and the code are printed, never the reply's bytes.
    std::printf("%s: reply of %zu bytes, return code %ld\n", label, link.ReplySize(), link.ReplyCode());
}

}  // namespace mctp
