// The sample tables and timing of one recording file, filled frame by frame
// by the recorder and record by record by the recovery, by the same rules.
#include "MP4RecordIndex.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {
// The largest picture side a sample entry holds (16 bits).
constexpr int32_t kLargestSide = 0xFFFF;
}  // namespace

void MP4RecordIndex::reset(int maxSamples) {
    if (!m_chunk || m_chunk->TableCapacity() != maxSamples) m_chunk.reset(new MP4Chunk(maxSamples, 64));
    m_chunk->Reset();
    m_chunk->SetWriterParameters(fps, width, height);
    m_count = 0;
    m_media = 0;
    m_held = false;
}

bool MP4RecordIndex::canAdd(uint64_t fileOffset, uint64_t size) const {
    return m_chunk && size <= uint64_t(INT32_MAX) && m_chunk->CanAddSample(fileOffset, int(size));
}

bool MP4RecordIndex::add(uint64_t size, bool key, bool quiet) {
    const uint64_t offset = mediaEnd();
    if (!canAdd(offset, size) || !m_chunk->AddSampleEntry(offset, int(size), key, quiet)) return false;
    m_count += 1;
    m_media += (long long)size;
    return true;
}

void MP4RecordIndex::timeByStamp(int64_t stampMs) {
    const int index = m_chunk->SampleCount() - 1;
    if (index < 0) return;
    if (index > 0 && stampMs >= 0 && m_lastStampMs >= 0) {
        const int64_t gap = stampMs - m_lastStampMs;
        if (gap > 0 && gap <= kLongestGapMs) {
            m_chunk->SetSampleDuration(index - 1, uint32_t(gap));
            m_gapSum += double(gap);
            ++m_gapCount;
        }
    }
    m_chunk->SetSampleDuration(index, fallbackDuration());
    m_lastStampMs = stampMs;
}

void MP4RecordIndex::holdPrevious(int64_t ms) {
    const int index = m_chunk->SampleCount() - 1;
    if (index > 0 && ms > 0 && ms <= int64_t(UINT32_MAX)) {
        m_chunk->SetSampleDuration(index - 1, uint32_t(ms));
        m_held = true;
    }
}

void MP4RecordIndex::timeAtRate() {
    const int index = m_chunk->SampleCount() - 1;
    if (index < 0) return;
    if (index > 0 && !m_rateTimed) m_chunk->SetSampleDuration(index - 1, rateDuration());
    m_chunk->SetSampleDuration(index, rateDuration());
    m_rateTimed = true;
}

uint32_t MP4RecordIndex::fallbackDuration() {
    const double exact = (m_gapCount > 0 ? m_gapSum / double(m_gapCount) : 1000.0 / double(fps > 0 ? fps : 25)) +
                         m_durationCarry;
    const double whole = std::floor(exact + 0.5);
    m_durationCarry = exact - whole;
    // A comparison NaN fails: a NaN never reaches the conversion.
    return whole >= 1 ? uint32_t(whole) : 1u;
}

uint32_t MP4RecordIndex::rateDuration() {
    const double exact = 1000.0 / double(fps > 0 ? fps : MP4Chunk::kDefaultFps) + m_rateCarry;
    const double whole = std::floor(exact + 0.5);
    m_rateCarry = exact - whole;
    return whole >= 1 ? uint32_t(whole) : 1u;
}

void MP4RecordIndex::truncate(uint64_t fileOffset) {
    m_chunk->TruncateSamples(fileOffset);
    m_count = m_chunk->SampleCount();
    m_media = (long long)m_chunk->MediaSize();
}

void MP4RecordIndex::prepare(bool stampTimed) {
    // A picture size nobody told us is read from the stream's SPS rather
    // than left at the default: players size the picture by it.
    int spsW = 0, spsH = 0;
    if (!sizeKnown && H264SpsPictureSize(sets.sps.data(), sets.sps.size(), &spsW, &spsH)) {
        width = spsW;
        height = spsH;
        sizeKnown = true;
    }
    m_chunk->SetWriterParameters(fps, width, height);
    // A recording whose frames carried usable stamps is timed by them; one
    // without keeps one tick per frame at its rate (as a download does).
    m_chunk->UseSampleDurations(stampTimed && (m_gapCount > 0 || m_held));
    m_chunk->SetParameterSets(sets.sps.data(), int(sets.sps.size()), sets.pps.data(), int(sets.pps.size()));
}

bool MP4RecordIndex::moov(std::vector<uint8_t> *out) {
    m_chunk->RewindBuffer();
    if (!m_chunk->ReserveBuffer(m_chunk->MoovSize())) return false;
    m_chunk->WriteMoov();
    if (m_chunk->Overflowed()) return false;
    out->assign(m_chunk->GetBuffer(), m_chunk->GetBuffer() + m_chunk->GetSize());
    m_chunk->RewindBuffer();
    return true;
}

std::vector<uint8_t> MP4RecordIndex::head(uint64_t mdatBytes) {
    m_chunk->RewindBuffer();
    m_chunk->WriteHead(0);
    std::vector<uint8_t> h(m_chunk->GetBuffer(), m_chunk->GetBuffer() + m_chunk->GetSize());
    m_chunk->RewindBuffer();
    const uint32_t mdat = uint32_t(mdatBytes + 8);
    for (int i = 0; i < 4; ++i) h[size_t(MP4Chunk::kMdatSizeOffset + i)] = uint8_t(mdat >> (24 - 8 * i));
    return h;
}

MP4JournalFormat::Header MP4RecordIndex::journalHeader(int64_t startTime, int32_t channel) const {
    MP4JournalFormat::Header h;
    h.startTime = startTime;
    h.channel = channel;
    h.fps = fps;
    h.fpsKnown = fpsKnown;
    h.width = width;
    h.height = height;
    h.sizeKnown = sizeKnown;
    h.lastStampMs = m_lastStampMs;
    h.gapSum = int64_t(std::llround(m_gapSum));
    h.gapCount = m_gapCount;
    h.durationCarry = m_durationCarry;
    return h;
}

void MP4RecordIndex::applyJournalHeader(const MP4JournalFormat::Header &h) {
    if (h.fps > 0) {
        fps = h.fps;
        fpsKnown = h.fpsKnown;
    }
    if (h.width >= 1 && h.width <= kLargestSide && h.height >= 1 && h.height <= kLargestSide) {
        width = h.width;
        height = h.height;
        sizeKnown = h.sizeKnown;
    }
    m_lastStampMs = h.lastStampMs;
    // Every good gap lasts 1 to 10,000 ms.
    if (h.gapCount >= 0 && h.gapCount <= INT64_MAX / kLongestGapMs && h.gapSum >= h.gapCount &&
        h.gapSum <= h.gapCount * kLongestGapMs) {
        m_gapSum = double(h.gapSum);
        m_gapCount = long(h.gapCount);
    }
    // Rounding leaves at most half a millisecond either way.
    if (std::isfinite(h.durationCarry) && std::fabs(h.durationCarry) <= 0.5) m_durationCarry = h.durationCarry;
}

size_t MP4RecordIndex::memoryInUse() const {
    return sizeof(*this) + sets.sps.capacity() + sets.pps.capacity() + (m_chunk ? m_chunk->MemoryInUse() : 0);
}

namespace {

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t Be64(const uint8_t *p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// A box inside [from, end) of `b`: its payload is [body, next).
struct Box {
    uint64_t at = 0, body = 0, next = 0;
};

// The first child box tagged `tag` among the boxes that fill [from, end).
// False when none is, or a box before it does not fit (*badAt: where).
bool FindBox(const std::vector<uint8_t> &b, uint64_t from, uint64_t end, const char *tag, Box *out,
             uint64_t *badAt) {
    for (uint64_t at = from; at < end;) {
        *badAt = at;
        if (end - at < 8) return false;
        uint64_t size = Be32(&b[at]);
        uint64_t header = 8;
        if (size == 1) {
            if (end - at < 16) return false;
            size = Be64(&b[at + 8]);
            header = 16;
        }
        if (size < header || size > end - at) return false;
        if (std::memcmp(&b[at + 4], tag, 4) == 0) {
            *out = {at, at + header, at + size};
            return true;
        }
        at += size;
    }
    *badAt = end;
    return false;
}

}  // namespace

bool ReadIndexTables(const std::vector<uint8_t> &moov, MP4IndexTables *out, uint64_t *badAt) {
    *out = MP4IndexTables();
    *badAt = 0;
    Box box;
    if (!FindBox(moov, 0, moov.size(), "moov", &box, badAt) || box.at != 0) return false;
    for (const char *tag : {"trak", "mdia", "minf", "stbl"})
        if (!FindBox(moov, box.body, box.next, tag, &box, badAt)) return false;
    const Box stbl = box;
    // One sample a chunk, as the recorder writes: the chunk offsets are the
    // samples' own.
    Box stsc, stsz, stco;
    if (!FindBox(moov, stbl.body, stbl.next, "stsc", &stsc, badAt)) return false;
    *badAt = stsc.body;
    if (stsc.next - stsc.body < 8) return false;
    const uint32_t runs = Be32(&moov[stsc.body + 4]);
    if (runs > 1 || (stsc.next - stsc.body - 8) / 12 < runs ||
        (runs == 1 && (Be32(&moov[stsc.body + 8]) != 1 || Be32(&moov[stsc.body + 12]) != 1)))
        return false;

    if (!FindBox(moov, stbl.body, stbl.next, "stsz", &stsz, badAt)) return false;
    *badAt = stsz.body;
    if (stsz.next - stsz.body < 12) return false;
    const uint32_t fixed = Be32(&moov[stsz.body + 4]);
    const uint64_t count = Be32(&moov[stsz.body + 8]);
    out->sizesAt = stsz.body + 12;
    // Each sample has an offset entry of 4 bytes at least.
    if (count > moov.size() / 4) return false;
    if (fixed == 0 && (stsz.next - out->sizesAt) / 4 < count) return false;
    out->sizes.reserve(size_t(count));
    for (uint64_t i = 0; i < count; ++i)
        out->sizes.push_back(fixed != 0 ? fixed : Be32(&moov[out->sizesAt + 4 * i]));

    bool wide = false;
    if (!FindBox(moov, stbl.body, stbl.next, "stco", &stco, badAt)) {
        if (!FindBox(moov, stbl.body, stbl.next, "co64", &stco, badAt)) return false;
        wide = true;
    }
    *badAt = stco.body;
    const uint64_t entry = wide ? 8 : 4;
    if (stco.next - stco.body < 8 || Be32(&moov[stco.body + 4]) != count ||
        (stco.next - stco.body - 8) / entry < count || (count > 0 && runs != 1))
        return false;
    out->offsetsAt = stco.body + 8;
    out->offsets.reserve(size_t(count));
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t *p = &moov[out->offsetsAt + entry * i];
        out->offsets.push_back(wide ? Be64(p) : Be32(p));
    }
    return true;
}
