#pragma once
// Reassembly of a TCP byte stream into whole messages, for every device
// family. A peer may split or join messages anywhere; the family says only
// how long the message at the front is.
//
// Use:
//     StreamAssembler in(kCapacity, lengthRule, StreamAssembler::Resync::kFail);
//     ... each time bytes arrive:
//     in.Feed(bytes, count, [&](const uint8_t *msg, size_t len) { ...; return true; });
//
// Feed appends what arrived (in pieces of at most the capacity), then hands
// every whole message at the front to the handler, in stream order, and drops
// it from the front. The message pointer is valid only during the call.
//
// The length rule is the family's own: given the bytes at the front (`held`
// of them, at least 1), it answers
//     Length::NeedMore()  - the front is not long enough to tell yet;
//     Length::Whole(n)    - the message at the front is n bytes long, its head
//                           included (64 bits, so a peer's huge length cannot
//                           wrap); n == 0 counts as Bad;
//     Length::Bad()       - the front is not the start of a message.
// The rule may keep state of its own (for example "stream picked up yet").
//
// What happens when the front is bad, or announces a message longer than the
// capacity (the hard cap on buffered bytes), is the resync rule:
//     kFail        - the stream is broken: nothing more is handed out, later
//                    input is dropped, held bytes stay until Clear. Failed()
//                    reads true and Feed returns false; the caller reports
//                    its protocol error (a status code, a closed connection).
//     kSkipByte    - drop the first byte and look again: with a rule that
//                    calls anything not beginning with the family's magic Bad,
//                    this searches for the next message head.
//     kSkipMessage - a too-long message is dropped as its bytes pass (its
//                    length is trusted); a bad front drops one byte.
//     kDropAll     - everything held and the rest of this input is dropped;
//                    the next Feed starts afresh.
//
// The handler returns true to go on, false to stop at once (the parser is
// quitting): the rest of that input is dropped, the bytes already held stay.
//
// Not thread-safe: one thread feeds it, or the owner holds a lock around
// Feed and Clear.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class StreamAssembler {
public:
    struct Length {
        enum Kind { kNeedMore, kWhole, kBad };
        Kind kind;
        uint64_t total;
        static Length NeedMore() { return {kNeedMore, 0}; }
        static Length Whole(uint64_t total) { return {kWhole, total}; }
        static Length Bad() { return {kBad, 0}; }
    };
    using LengthRule = std::function<Length(const uint8_t *front, size_t held)>;
    using MessageHandler = std::function<bool(const uint8_t *message, size_t length)>;
    enum class Resync { kFail, kSkipByte, kSkipMessage, kDropAll };

    // The buffer of `capacity` bytes is allocated here, once.
    StreamAssembler(size_t capacity, LengthRule rule, Resync resync);
    StreamAssembler(const StreamAssembler &) = delete;
    StreamAssembler &operator=(const StreamAssembler &) = delete;

    // Takes `count` bytes (null with 0 is fine). Returns false when the
    // stream has failed (kFail), true otherwise.
    bool Feed(const void *bytes, size_t count, const MessageHandler &handler);

    // Forgets held bytes, a message being skipped and a failure.
    void Clear();

    bool Failed() const { return m_failed; }
    size_t Held() const { return m_fill; }
    size_t Capacity() const { return m_capacity; }

private:
    enum class Step { kGoOn, kStopInput };
    // Hands out what is whole from the front; says whether to take more input.
    Step Drain(const MessageHandler &handler);

    const size_t m_capacity;
    LengthRule m_rule;
    const Resync m_resync;
    std::unique_ptr<uint8_t[]> m_buffer;
    size_t m_fill = 0;
    uint64_t m_skip = 0;   // bytes of a too-long message still to drop
    bool m_failed = false;
};
