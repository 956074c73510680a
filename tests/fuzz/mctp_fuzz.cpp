// ZSLB setup-port replies: the readers over received bytes (digits, a search,
// the reply head, the data of a segment), as a Link calls them while the
// reply arrives. The first byte picks the room the caller leaves for the
// data, the second where the bytes that arrived so far end; each reader sees
// that prefix, then the whole input, through a copy that ends at an
// inaccessible page. What a reader reports must lie within what it was given.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "ZslbMctp.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

void ReadAll(const uint8_t *p, size_t n, size_t room) {
    uint32_t value = 0;
    size_t digits = 0;
    if (mctp::ReadDigits(p, n, value, digits) == mctp::Found::kOk) Check(digits > 0 && digits < n && value <= 0x7fffffffu);

    for (const char *text : {"MCTP/1.0 200 OK", "\r\n\r\n", "Data-Length:", "Return-Code:"}) {
        long at = mctp::Search(p, n, text);
        Check(at < 0 || (size_t(at) + std::strlen(text) <= n && std::memcmp(p + at, text, std::strlen(text)) == 0));
    }

    mctp::Head head;
    mctp::Found f = mctp::ReadHead(p, n, head);
    if (f == mctp::Found::kOk) {
        Check(head.size >= 4 && head.size <= n && head.size <= mctp::kMaxHeadSize + 3);
        Check(std::memcmp(p + head.size - 4, "\r\n\r\n", 4) == 0);
        // The body behind the head, as a framed reply's data are read.
        if (head.hasLength && head.length <= mctp::kMaxBodySize) {
            const size_t body = std::min<size_t>(head.length, n - head.size);
            mctp::DataSpan span;
            if (mctp::FindData(p + head.size, body, room, span) == mctp::Found::kOk)
                Check(span.offset + span.take <= body);
        }
    } else if (f == mctp::Found::kBad) {
        Check(n >= mctp::kMaxHeadSize);
    }

    mctp::DataSpan span;
    if (mctp::FindData(p, n, room, span) == mctp::Found::kOk) {
        Check(span.take <= room && span.take <= span.announced);
        Check(span.offset + span.take <= n && span.offset + span.take <= mctp::kReplyBufferSize);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const size_t room = size_t(in.Byte()) * 16;   // 0 .. 4080
    const uint8_t cut = in.Byte();
    const size_t n = in.RestSize();
    if (n == 0) return 0;
    fuzz::GuardedBytes bytes(n);
    if (!bytes.ok()) return 0;
    std::memcpy(bytes.data(), in.Rest(), n);
    const size_t arrived = n * cut / 255;
    // The prefix ends where the copy ends too, so a read past it faults.
    if (arrived > 0) {
        fuzz::GuardedBytes part(arrived);
        if (part.ok()) {
            std::memcpy(part.data(), in.Rest(), arrived);
            ReadAll(part.data(), arrived, room);
        }
    }
    ReadAll(bytes.data(), n, room);
    return 0;
}
