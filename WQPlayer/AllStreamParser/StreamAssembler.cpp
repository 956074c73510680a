/*
 * Reassembles a byte stream in one fixed buffer. Feed copies each arrival into the buffer and
 * calls Drain after every copy. Drain asks the length rule about the front, hands each whole
 * message to the handler, then moves what is left to the buffer's start. Three pieces of state
 * carry over between calls: the fill level, the bytes of a too-long message still to drop, and the
 * failure flag. Clear resets all three.
 */
#include "StreamAssembler.h"

#include <algorithm>
#include <cstring>
#include <utility>

StreamAssembler::StreamAssembler(size_t capacity, LengthRule rule, Resync resync)
    : m_capacity(capacity > 0 ? capacity : 1),
      m_rule(std::move(rule)),
      m_resync(resync),
      m_buffer(new uint8_t[m_capacity]) {}

void StreamAssembler::Clear() {
    m_fill = 0;
    m_skip = 0;
    m_failed = false;
}

bool StreamAssembler::Feed(const void *bytes, size_t count, const MessageHandler &handler) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // Null bytes count as no input: the loop is skipped and Feed only reports the failure state.
    if (!p) count = 0;
    while (count > 0 && !m_failed) {
        if (m_skip > 0) {
            // Bytes of a too-long message are dropped straight from the input without being
            // copied. For example, m_skip of 5000 with 1200 bytes arriving drops all 1200 and
            // leaves 3800.
            size_t drop = static_cast<size_t>(std::min<uint64_t>(m_skip, count));
            m_skip -= drop;
            p += drop;
            count -= drop;
            continue;
        }
        // Whole messages are dropped from the front by Drain, so there is
        // always room here: a full buffer that holds nothing whole has been
        // resolved by the resync rule.
        size_t take = std::min(count, m_capacity - m_fill);
        std::memcpy(m_buffer.get() + m_fill, p, take);
        m_fill += take;
        p += take;
        count -= take;
        // kStopInput ends this Feed, and the rest of this input is discarded.
        if (Drain(handler) == Step::kStopInput) break;
    }
    return !m_failed;
}

StreamAssembler::Step StreamAssembler::Drain(const MessageHandler &handler) {
    uint8_t *buf = m_buffer.get();
    size_t pos = 0;
    Step step = Step::kGoOn;
    while (pos < m_fill) {
        const size_t held = m_fill - pos;
        const Length length = m_rule(buf + pos, held);
        bool bad = length.kind == Length::kBad || (length.kind == Length::kWhole && length.total == 0);
        bool tooLong = length.kind == Length::kWhole && length.total > m_capacity;
        if (length.kind == Length::kNeedMore) {
            // A front too short to judge is kept while the buffer can still grow. Only a full
            // buffer turns it into a bad front.
            if (held < m_capacity) break;
            bad = true;   // a full buffer that still cannot tell: nothing will fit
        }
        if (!bad && !tooLong) {
            const size_t total = static_cast<size_t>(length.total);
            if (total > held) break;
            pos += total;
            // pos moves past the message before the handler runs. A message whose handler says
            // stop is therefore still dropped, and only the bytes after it stay held.
            if (!handler(buf + pos - total, total)) {
                step = Step::kStopInput;
                break;
            }
            continue;
        }
        if (m_resync == Resync::kFail) {
            m_failed = true;
            step = Step::kStopInput;
            break;
        }
        if (m_resync == Resync::kDropAll) {
            // kDropAll returns at once, skipping the compaction below because nothing is kept.
            m_fill = 0;
            return Step::kStopInput;
        }
        if (m_resync == Resync::kSkipMessage && tooLong) {
            // For example, capacity 4096, 4096 held and a front announcing 10000 give m_skip 5904.
            // Setting pos to m_fill discards everything held.
            m_skip = length.total - held;
            pos = m_fill;
            break;
        }
        ++pos;   // kSkipByte, or a bad front under kSkipMessage
    }
    // Whatever lies before pos is consumed. The rest moves to the start so the next rule call sees
    // the front at offset 0.
    if (pos >= m_fill) {
        m_fill = 0;
    } else if (pos > 0) {
        std::memmove(buf, buf + pos, m_fill - pos);
        m_fill -= pos;
    }
    return step;
}
