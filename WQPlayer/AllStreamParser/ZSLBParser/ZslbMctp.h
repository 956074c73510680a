#pragma once
// The configuration service of ZSLB devices (the setup port): text requests
// in the style of HTTP, "REMOTE <function> MCTP/1.0", whose bodies carry
// numbered binary segments; replies carry a status line, a return code and
// segments in the same form.
//
// A Link is one connection of one configuration operation: requests go out one
// at a time, each answered before the next. Its readers gather the reply from
// as many reads as it takes and look only at the bytes that have arrived: a
// record is reported read only when all its bytes are in, never padded with
// zeros. Every reply is bounded: 4096 bytes, a silence of the receive
// time-out, and an overall reply time (MctpTimings).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "DeviceIo.h"

namespace mctp {

constexpr size_t kReplyBufferSize = 4096;   // a reply, head and body
constexpr size_t kMaxHeadSize = 1024;       // a reply head, up to its empty line
constexpr uint32_t kMaxBodySize = 4096;     // the body of a framed reply

// Waits of the transport; tests shorten them.
struct MctpTimings {
    int replyMs = 30000;   // longest time one reply may take to arrive in all
};
void SetTimings(const MctpTimings &timings);
MctpTimings GetTimings();

struct Segment {
    const void *data;
    size_t size;
};

// A 4-byte little-endian value travelling as a segment of its own.
struct Word {
    uint8_t bytes[4];
    explicit Word(int32_t value);
    Segment segment() const { return Segment{bytes, sizeof bytes}; }
};

// The whole request: six head lines, the empty line, then "Segment-Num:k" and
// each segment's two lines and data. Content-Length counts the body as
// written, so it stays exact whatever the width of the numbers.
std::vector<uint8_t> BuildRequest(const char *function, int cseq, const std::vector<Segment> &segments);

// ---- readers over received bytes (no socket: they see only what they are given)

enum class Found { kNeedMore, kBad, kOk };

// Decimal digits at p, at most `n` bytes, nothing else (no sign, no space).
// kOk with the value (saturated at 0x7fffffff) and the digit count when a
// non-digit ends them; kNeedMore when the bytes end inside them; kBad when the
// first byte is not a digit.
Found ReadDigits(const uint8_t *p, size_t n, uint32_t &value, size_t &digits);

// The first occurrence of `text` within the n bytes, or -1.
long Search(const uint8_t *p, size_t n, const char *text);

struct Head {
    size_t size = 0;          // bytes up to and with the empty line
    bool status = false;      // "MCTP/1.0 200 OK" in the head
    bool hasCode = false;     // "Return-Code:" followed by digits
    uint32_t code = 0;
    bool hasLength = false;   // "Content-Length:" followed by digits
    uint32_t length = 0;
};
// kNeedMore until the empty line has arrived; kBad when the head outgrows
// kMaxHeadSize without one.
Found ReadHead(const uint8_t *p, size_t n, Head &head);

// The data of a reply: "Data-Length:" D, then the data after the next empty
// line. kOk when the first min(D, room) data bytes are all among the n bytes;
// kBad when D is not made of digits or the data could never fit within
// kReplyBufferSize.
struct DataSpan {
    uint32_t announced = 0;   // D as the device wrote it
    size_t offset = 0;        // where the data start
    size_t take = 0;          // min(D, room)
};
Found FindData(const uint8_t *p, size_t n, size_t room, DataSpan &span);

// ---- a connection

enum class AcceptRule {
    kStatusAndCode,   // status line and "Return-Code:0"
    kStatusOnly,      // status line; a return code, when present, must be 0
};

class Link {
public:
    // `cancel` cuts a connect or a wait short as soon as it is requested.
    explicit Link(const Cancel &cancel = Cancel()) : m_cancel(cancel) {}
    ~Link() { Close(); }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool Open(const std::string &address, int port);
    void Close();
    bool IsOpen() const { return m_sock >= 0; }

    // One request; the reply starts afresh. False when it could not be sent.
    bool Send(const char *function, int cseq, const std::vector<Segment> &segments);
    // The request last sent (its head and body).
    const std::vector<uint8_t> &LastRequest() const { return m_request; }

    // Readers of the reply to the last request. Each gathers what it needs,
    // then answers; false (or -1) for a refusal, silence, a close, a reply that
    // breaks its bounds, or a cancel.
    bool Accept(AcceptRule rule);
    // Until the reply's head is in; false when it never completes.
    bool ReadReplyHead(Head &head);
    // Until the status line has arrived; no other test.
    bool WaitStatus();
    // Until `marker` is among the reply's bytes.
    bool Marker(const char *marker);
    // Copies the reply's data, at most `size` bytes, to `dest`; returns the
    // length the device announced, or -1.
    long Data(void *dest, size_t size);
    // A reply read by its length: the head up to its empty line (with
    // "Return-Code:0" and a Content-Length of at most kMaxBodySize), then
    // exactly that many body bytes, whose data are copied as by Data. Nothing
    // of the next reply is read.
    long Framed(void *dest, size_t size);

    // What arrived of the last reply, for the log.
    size_t ReplySize() const { return m_reply.size(); }
    long ReplyCode() const;

private:
    // Appends what arrives next. >0 bytes, 0 nothing (silence, closed, time
    // up, buffer full), -1 an error or a cancel.
    int ReadMore(size_t most);
    bool Cancelled() const { return m_cancel.Requested(); }

    const Cancel m_cancel;
    int m_sock = -1;
    std::vector<uint8_t> m_request;
    std::vector<uint8_t> m_reply;
    int64_t m_deadlineMs = 0;   // steady clock, ms
};

// A diagnostic line for a reply: its size and return code, never its bytes
// (they are not text, and may carry secrets).
void LogReply(const char *label, const Link &link);

}  // namespace mctp
