#pragma once
// What the index of a recording's file describes besides the sample bytes:
// the sample tables, picture size, rate, parameter sets and each sample's
// duration. The recorder fills it frame by frame; a recovery rebuilds it from
// a journal and the media, with the same rules, so a recovered file is the
// one a stop at the same frame writes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "MP4Chunk.h"
#include "MP4Journal.h"

// The largest frame a recording takes (after conversion to length-prefixed
// units): far above any camera's (the devices' own readers hold at most
// 10 MB), far below what would let a damaged recording's journal claim
// gigabytes for one frame.
constexpr size_t kMaxFrameBytes = 64u << 20;

class MP4RecordIndex {
public:
    // Each sample lasts until the next frame's stamp when the gap is good:
    // 1 to 10,000 ms.
    static constexpr int64_t kLongestGapMs = 10000;

    // Empty tables for a new file of at most `maxSamples` samples, at the
    // rate and size held now.
    void reset(int maxSamples);
    bool canAdd(uint64_t fileOffset, uint64_t size) const;
    // The next sample, right after the media before it.
    bool add(uint64_t size, bool key, bool quiet);
    // The sample just added lasts the fallback for now; the previous one
    // lasts until this one's stamp when the gap is believable.
    void timeByStamp(int64_t stampMs);
    // The sample before the one just added lasts `ms` (frames were given
    // up between them: the file keeps real time across the gap).
    void holdPrevious(int64_t ms);
    // The sample just added lasts one frame at the rate, and so does the one
    // before it when its length waited for a stamp (frames found in the media
    // past a recovery's journal).
    void timeAtRate();
    // Drops the samples at and past `fileOffset`.
    void truncate(uint64_t fileOffset);
    // Sets picture size (from the SPS when unknown), rate, timing and
    // parameter sets on the tables, ready for the moov.
    void prepare(bool stampTimed);
    // The moov box, and the 36-byte head with its mdat covering `mdatBytes`
    // of media; false when they do not fit in memory.
    bool moov(std::vector<uint8_t> *out);
    std::vector<uint8_t> head(uint64_t mdatBytes);

    // The state a journal's header records, and taking it back: a value no
    // recording can hold gives way to what a recorder starts with.
    MP4JournalFormat::Header journalHeader(int64_t startTime, int32_t channel) const;
    void applyJournalHeader(const MP4JournalFormat::Header &h);

    MP4Chunk &chunk() { return *m_chunk; }
    long count() const { return m_count; }
    long long mediaBytes() const { return m_media; }
    uint64_t mediaEnd() const { return uint64_t(MP4Chunk::kHeadSize) + uint64_t(m_media); }
    bool hasStampGaps() const { return m_gapCount > 0; }
    size_t memoryInUse() const;

    int fps = 6;
    bool fpsKnown = false;
    int width = 352;
    int height = 288;
    bool sizeKnown = false;
    MP4ParameterSets sets;

private:
    uint32_t fallbackDuration();
    uint32_t rateDuration();

    std::unique_ptr<MP4Chunk> m_chunk;
    long m_count = 0;
    long long m_media = 0;
    int64_t m_lastStampMs = -1;
    double m_gapSum = 0;
    long m_gapCount = 0;
    double m_durationCarry = 0;
    double m_rateCarry = 0;
    bool m_rateTimed = false;
    bool m_held = false;   // a sample's length was set by holdPrevious
};

// The sample tables of an index box as a file holds them: each sample's
// size (stsz) and file offset (stco, co64), read back to be checked against
// what the recording's journal says was written.
struct MP4IndexTables {
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> offsets;
    // Where, in the box, the first size and the first offset entry lie.
    uint64_t sizesAt = 0, offsetsAt = 0;
};
// Reads the tables of the first track of `moov` (the whole box, its header
// first). False when they cannot be read (a box that does not fit in its
// parent, a table missing or cut short, chunks of more than one sample, the
// two tables of different lengths); *badAt is then the offset in the box of
// what could not be read.
bool ReadIndexTables(const std::vector<uint8_t> &moov, MP4IndexTables *out, uint64_t *badAt);
