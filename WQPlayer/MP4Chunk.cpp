// Writing the boxes of the recorder's MP4 layout (MP4Chunk.h); turning
// devices' Annex B frames into the length-prefixed samples it stores, with
// the one start-code scanner and SPS reader the recorder and recovery share.
#include "MP4Chunk.h"

#include "H264Bits.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Appends one NAL unit as a 4-byte big-endian length followed by the unit's bytes, which is the
// sample layout the access-unit walk reads back. `store` keeps only the first SPS and PPS it is
// given, because an already filled entry is never overwritten. `keyFrame` is set once any IDR
// slice is seen.
void AppendUnit(const uint8_t *unit, size_t n, std::vector<uint8_t> &out, MP4ParameterSets *store,
                bool *keyFrame) {
    // An empty unit is dropped rather than written as a length of 0, which the walk would treat as
    // bytes that are not a unit.
    if (n == 0) return;
    // The low five bits of the header byte are nal_unit_type: 5 is an IDR slice, 7 an SPS and 8 a
    // PPS.
    const int type = unit[0] & 0x1F;
    if (type == 5 && keyFrame) *keyFrame = true;
    if (store) {
        if (type == 7 && store->sps.empty()) store->sps.assign(unit, unit + n);
        if (type == 8 && store->pps.empty()) store->pps.assign(unit, unit + n);
    }
    // The length is written most significant byte first, so n = 300 becomes 00 00 01 2C. n fits in
    // 32 bits because the caller refuses frames longer than 0xFFFFFFF0.
    const size_t at = out.size();
    out.resize(at + 4 + n);
    out[at] = uint8_t(n >> 24);
    out[at + 1] = uint8_t(n >> 16);
    out[at + 2] = uint8_t(n >> 8);
    out[at + 3] = uint8_t(n);
    std::memcpy(out.data() + at + 4, unit, n);
}

}  // namespace

// Returns the index of the first zero of the first 00 00 01 at or after `from`, or `length` when
// there is none. For a 4-byte code the extra leading zero lies before the returned index: in 00 00
// 00 01 the result is 1.
size_t H264FindStartCode(const uint8_t *data, size_t length, size_t from) {
    size_t i = from;
    // At least three bytes must remain to hold a code. A `from` at or past `length` returns
    // `length` straight away.
    while (i + 2 < length) {
        // Skip ahead fast: a start code needs data[i + 2] == 1 and two zeros before it.
        if (data[i + 2] > 1) {
            // data[i + 2] above 1 rules out a code starting at i, i + 1 or i + 2, because each
            // would need that byte to be 0 or 1 in the right place.
            i += 3;
        } else if (data[i + 2] == 0) {
            // A zero here could be the first or second zero of a code starting at i + 1 or i + 2,
            // so the scan moves on by one byte only.
            i += 1;
        } else if (data[i] == 0 && data[i + 1] == 0) {
            return i;
        } else {
            // A 1 without two zeros before it cannot end a code, and no code can start at i + 1 or
            // i + 2 either, since each would need this byte to be 0.
            i += 3;
        }
    }
    return length;
}

namespace {

// Calls fn(unit, size) for each NAL unit of an Annex B frame, in order (a
// frame without a start code is one bare unit), until fn returns false.
template <typename Fn>
void ForEachAnnexBUnit(const uint8_t *data, size_t length, Fn fn) {
    // Bytes before the first start code are never passed to fn.
    size_t sc = H264FindStartCode(data, length, 0);
    // A frame without a start code is handed over whole as a single bare unit.
    if (sc == length) {
        fn(data, length);
        return;
    }
    while (sc < length) {
        // The unit begins just after the three bytes 00 00 01.
        const size_t begin = sc + 3;
        size_t next = H264FindStartCode(data, length, begin);
        size_t end = next;
        // Zero bytes before the next start code belong to it (its leading
        // zero of a 4-byte code, or trailing_zero_8bits), not to this unit.
        while (end > begin && data[end - 1] == 0) --end;
        // A unit can come out empty, for example when one start code is followed straight by
        // another or only by zeros. Both callers here skip n == 0.
        if (!fn(data + begin, end - begin)) return;
        sc = next;
    }
}

}  // namespace

// Rewrites an Annex B frame as length-prefixed units in `out` and returns the number of bytes
// written. It returns 0 for null or empty input, and when there are no units. `out` is cleared and
// `*keyFrame` reset before anything else, so neither keeps a previous frame's state.
size_t ConvertAnnexBToLengthPrefixed(const uint8_t *data, size_t length, std::vector<uint8_t> &out,
                                     MP4ParameterSets *store, bool *keyFrame) {
    out.clear();
    if (keyFrame) *keyFrame = false;
    if (!data || length == 0) return 0;
    // A NAL unit longer than a 32-bit length cannot be stored.
    if (length > 0xFFFFFFF0u) return 0;
    // Each 3-byte start code becomes a 4-byte length, so the output can be slightly larger than
    // the input. The reserve leaves headroom for that growth.
    out.reserve(length + length / 64 + 16);
    ForEachAnnexBUnit(data, length, [&](const uint8_t *unit, size_t n) {
        AppendUnit(unit, n, out, store, keyFrame);
        return true;
    });
    return out.size();
}

// Fills the empty fields of `sets` with the first SPS and PPS found before the frame's first
// slice. Fields that already hold a set are left unchanged.
void H264FrameParameterSets(const uint8_t *data, size_t length, MP4ParameterSets *sets) {
    if (!data || length == 0 || !sets) return;
    ForEachAnnexBUnit(data, length, [&](const uint8_t *unit, size_t n) {
        if (n == 0) return true;
        const int type = unit[0] & 0x1F;
        // Types 1 to 5 are coded slices, and returning false ends the unit loop at that point.
        if (type >= 1 && type <= 5) return false;   // a slice: the parameter sets stand before it
        if (type == 7 && sets->sps.empty()) sets->sps.assign(unit, unit + n);
        if (type == 8 && sets->pps.empty()) sets->pps.assign(unit, unit + n);
        return true;
    });
}

// ------------------------------------------------------------------ SPS size

bool H264ReadSps(const uint8_t *unit, size_t length, H264Sps *sps) {
    // Four bytes is the least an SPS needs: the header byte, profile_idc, the constraint flags and
    // level_idc. These same three bytes are copied into avcC.
    if (!unit || !sps || length < 4 || (unit[0] & 0x1F) != 7) return false;
    // The header byte is left out of the RBSP, so the reader starts at profile_idc.
    H264BitReader r(H264Rbsp(unit + 1, length - 1));
    H264Sps s;
    s.profile = r.bits(8);
    s.constraints = r.bits(8);
    s.level = r.bits(8);
    s.id = r.ue();
    const uint32_t p = s.profile;
    // Only these profiles carry chroma_format_idc, bit depths and scaling matrices in their SPS.
    // For other profiles those fields are not read.
    if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128 ||
        p == 138 || p == 139 || p == 134 || p == 135) {
        s.chromaFormat = r.ue();
        if (s.chromaFormat > 3) return false;
        if (s.chromaFormat == 3) s.separateColourPlane = r.bit() != 0;
        s.bitDepthLumaMinus8 = r.ue();
        s.bitDepthChromaMinus8 = r.ue();
        r.bit();  // qpprime_y_zero_transform_bypass_flag
        if (r.bit()) {  // seq_scaling_matrix_present_flag
            // There are eight scaling lists, or twelve for 4:4:4. The first six are 4x4 lists of
            // 16 entries and the rest are 8x8 lists of 64.
            for (int i = 0; i < (s.chromaFormat == 3 ? 12 : 8) && !r.failed(); ++i)
                if (r.bit()) H264SkipScalingList(r, i < 6 ? 16 : 64);
        }
    }
    s.log2MaxFrameNumMinus4 = r.ue();
    s.pocType = r.ue();
    if (s.pocType == 0) {
        s.log2MaxPocLsbMinus4 = r.ue();
    } else if (s.pocType == 1) {
        s.deltaPicOrderAlwaysZero = r.bit() != 0;
        r.se();  // offset_for_non_ref_pic
        r.se();  // offset_for_top_to_bottom_field
        const uint32_t cycle = r.ue();
        // The standard limits num_ref_frames_in_pic_order_cnt_cycle to 255. A larger count is
        // refused instead of read.
        if (cycle > 255) return false;
        for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
    } else if (s.pocType != 2) {
        return false;
    }
    s.maxNumRefFrames = r.ue();
    r.bit();  // gaps_in_frame_num_value_allowed_flag
    s.widthInMbsMinus1 = r.ue();
    s.heightInMapUnitsMinus1 = r.ue();
    s.frameMbsOnly = r.bit() != 0;
    if (!s.frameMbsOnly) r.bit();  // mb_adaptive_frame_field_flag
    r.bit();                       // direct_8x8_inference_flag
    if (r.bit()) {                 // frame_cropping_flag
        s.cropLeft = r.ue();
        s.cropRight = r.ue();
        s.cropTop = r.ue();
        s.cropBottom = r.ue();
    }
    // Up to here every field that sets the picture size has been read, so a reader that ran short
    // means this is not a usable SPS. A VUI that is broken or cut short still yields the SPS; only
    // its timing is dropped.
    if (r.failed()) return false;
    if (r.bit()) {  // vui_parameters_present_flag
        if (r.bit()) {                         // aspect_ratio_info_present_flag
            // aspect_ratio_idc 255 is Extended_SAR, which is followed by a 16-bit sar_width and a
            // 16-bit sar_height.
            if (r.bits(8) == 255) r.bits(32);  // Extended_SAR: sar_width, sar_height
        }
        if (r.bit()) r.bit();  // overscan_info_present_flag, overscan_appropriate_flag
        if (r.bit()) {         // video_signal_type_present_flag
            // These four bits are the 3-bit video_format and the 1-bit video_full_range_flag.
            r.bits(4);         // video_format, video_full_range_flag
            // colour_description_present_flag, followed by three 8-bit codes.
            if (r.bit()) r.bits(24);  // colour primaries, transfer, matrix
        }
        if (r.bit()) {  // chroma_loc_info_present_flag
            r.ue();
            r.ue();
        }
        // Nothing after the timing information is needed, so the rest of the VUI is not read.
        if (r.bit()) {  // timing_info_present_flag
            const uint32_t unitsInTick = r.bits(32);
            const uint32_t timeScale = r.bits(32);
            if (!r.failed()) {
                s.hasTiming = true;
                s.numUnitsInTick = unitsInTick;
                s.timeScale = timeScale;
            }
        }
    }
    *sps = s;
    return true;
}

// Computes the cropped picture size in pixels. For 1080p in 4:2:0, a frame 120 macroblocks wide
// and 68 high gives 1920 by 1088, and frame_crop_bottom_offset 4 times crop unit 2 takes 8 rows
// off, leaving 1080.
bool H264SpsPictureSize(const uint8_t *unit, size_t length, int *width, int *height) {
    H264Sps s;
    if (!H264ReadSps(unit, length, &s)) return false;
    // Limits the size to fewer than 1024 macroblocks a side, so the products below stay far from
    // overflow.
    if (s.widthInMbsMinus1 >= 1024 || s.heightInMapUnitsMinus1 >= 1024) return false;
    const int64_t chroma = s.chromaFormat;
    const int64_t fieldFactor = s.frameMbsOnly ? 1 : 2;
    // Crop offsets count chroma samples: 2 pixels across for 4:2:0 and 4:2:2, and 2 down for
    // 4:2:0. The vertical unit is doubled again when the stream is not frame-only.
    const int64_t unitX = (chroma == 1 || chroma == 2) ? 2 : 1;
    const int64_t unitY = (chroma == 1 ? 2 : 1) * fieldFactor;
    const int64_t w = int64_t(s.widthInMbs()) * 16 - unitX * (int64_t(s.cropLeft) + s.cropRight);
    const int64_t h = int64_t(s.frameHeightInMbs()) * 16 - unitY * (int64_t(s.cropTop) + s.cropBottom);
    // Cropping that takes up the whole picture leaves no valid size.
    if (w <= 0 || h <= 0) return false;
    if (width) *width = int(w);
    if (height) *height = int(h);
    return true;
}

// ------------------------------------------------------------------ MP4Chunk

MP4Chunk::MP4Chunk() : MP4Chunk(kDefaultTableEntries, kDefaultBufferSize) {}

// A negative entry count is treated as 0.
MP4Chunk::MP4Chunk(int tableEntries, size_t bufferSize) {
    if (tableEntries < 0) tableEntries = 0;
    _tableEntries = tableEntries;
    _bufferSize = bufferSize;
    // At least one entry is allocated, so the tables exist even when tableEntries is 0.
    const size_t entries = size_t(tableEntries) ? size_t(tableEntries) : 1;
    _frameSize = new (std::nothrow) uint32_t[entries];
    _frameIndex = new (std::nothrow) uint32_t[entries];
    _frameKey = new (std::nothrow) uint8_t[entries];
    _frameDuration = new (std::nothrow) uint32_t[entries];
    // If any table allocation fails, the capacity is set to 0 so that CanAddSample refuses every
    // sample.
    if (!_frameSize || !_frameIndex || !_frameKey || !_frameDuration) _tableEntries = 0;
    _chunkBuf = bufferSize ? static_cast<uint8_t *>(std::malloc(bufferSize)) : nullptr;
    // If the buffer allocation fails, its size is set to 0, so every Reserve overflows and nothing
    // is written.
    if (!_chunkBuf) _bufferSize = 0;
}

MP4Chunk::~MP4Chunk() {
    delete[] _frameSize;
    delete[] _frameIndex;
    delete[] _frameKey;
    delete[] _frameDuration;
    std::free(_chunkBuf);
}

// Clears the sample table, the media size and the buffer, ready for a new file.
void MP4Chunk::Reset() {
    _mdatSize = 0;
    _frmIndex = 0;
    _bufIndex = 0;
    _mdatSizePos = 0;
    _overflow = false;
}

// Starts the buffer over but keeps the sample table and `_mdatSize`, so boxes can be written again
// from the same samples.
void MP4Chunk::RewindBuffer() {
    _bufIndex = 0;
    _mdatSizePos = 0;
    _overflow = false;
}

// Grows the buffer with realloc and never shrinks it. On failure the old buffer and its size stay
// as they were.
bool MP4Chunk::ReserveBuffer(size_t n) {
    if (n <= _bufferSize) return true;
    void *grown = std::realloc(_chunkBuf, n);
    if (!grown) return false;
    _chunkBuf = static_cast<uint8_t *>(grown);
    _bufferSize = n;
    return true;
}

// Drops samples from the end of the table until one ends at or before `fileOffset`. For samples at
// 40 (100 bytes) and 140 (60 bytes) with an offset of 180, the second ends at 200 and is dropped,
// while the first ends at 140 and is kept.
void MP4Chunk::TruncateSamples(uint64_t fileOffset) {
    while (_frmIndex > 0) {
        const int last = _frmIndex - 1;
        // Only entries at the end are examined, so earlier entries are assumed to lie at lower
        // offsets.
        if (uint64_t(_frameIndex[last]) + _frameSize[last] <= fileOffset) break;
        _mdatSize -= _frameSize[last];
        _frmIndex = last;
    }
}

// A frame rate of zero or less falls back to kDefaultFps.
void MP4Chunk::SetWriterParameters(int fps, int width, int height) {
    _fps = fps > 0 ? fps : kDefaultFps;
    _width = width;
    _height = height;
}

// Each table entry costs three 32-bit values and one key byte, and the buffer size is added on
// top.
size_t MP4Chunk::MemoryInUse() const {
    return size_t(_tableEntries) * (sizeof(uint32_t) * 3 + 1) + _bufferSize;
}

// An index outside the stored samples is ignored.
void MP4Chunk::SetSampleDuration(int index, uint32_t milliseconds) {
    if (index >= 0 && index < _frmIndex) _frameDuration[index] = milliseconds;
}

// Without `_useDurations`, every sample lasts one tick of a time scale equal to the frame rate.
uint32_t MP4Chunk::DurationOf(int index) const {
    if (!_useDurations) return 1;
    const uint32_t d = _frameDuration[index];
    // A sample with no duration set gets 1000 / fps rounded, which is 33 at 30 fps.
    return d ? d : uint32_t(std::lround(1000.0 / _fps));
}

uint32_t MP4Chunk::TimeScale() const {
    return _useDurations ? kDurationTimeScale : uint32_t(_fps);   // else one tick per frame
}

// The header duration fields are 32 bits wide, so a longer total is clamped to 0xFFFFFFFF.
uint32_t MP4Chunk::Duration32() const {
    const uint64_t total = TotalDuration();
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(total);
}

uint64_t MP4Chunk::TotalDuration() const {
    uint64_t total = 0;
    for (int i = 0; i < _frmIndex; ++i) total += DurationOf(i);
    return total;
}

// Entries of the time-to-sample table: runs of equal durations.
size_t MP4Chunk::SttsRuns() const {
    // An empty file still counts one entry, because WriteStbl then writes one entry of 0 samples.
    // MoovSize sizes the stts box from this count.
    if (_frmIndex == 0) return 1;   // the fixed layout keeps one entry
    size_t runs = 1;
    // Each change of duration starts a new run, so durations 33, 33, 34, 33 give 3 runs.
    for (int i = 1; i < _frmIndex; ++i) runs += DurationOf(i) != DurationOf(i - 1);
    return runs;
}

int MP4Chunk::KeyFrameCount() const {
    int n = 0;
    for (int i = 0; i < _frmIndex; ++i) n += _frameKey[i] ? 1 : 0;
    return n;
}

// ------------------------------------------------------------------ primitives

size_t MP4Chunk::Reserve(size_t n) {
    // Checking `n > _bufferSize` first keeps `_bufferSize - n` from wrapping around. Once set,
    // overflow stays set until Reset or RewindBuffer, and every later write is dropped.
    if (_overflow || n > _bufferSize || _bufIndex > _bufferSize - n) {
        _overflow = true;
        return SIZE_MAX;
    }
    const size_t at = _bufIndex;
    _bufIndex += n;
    return at;
}

void MP4Chunk::PutByte(uint8_t v) {
    size_t at = Reserve(1);
    if (at != SIZE_MAX) _chunkBuf[at] = v;
}

void MP4Chunk::PutBytes(const void *data, size_t n) {
    if (n == 0) return;
    size_t at = Reserve(n);
    if (at != SIZE_MAX) std::memcpy(_chunkBuf + at, data, n);
}

void MP4Chunk::PutLE16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    PutBytes(b, 2);
}

void MP4Chunk::PutBE16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    PutBytes(b, 2);
}

void MP4Chunk::PutLE24(uint32_t v) {
    uint8_t b[3] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
    PutBytes(b, 3);
}

void MP4Chunk::PutBE24(uint32_t v) {
    uint8_t b[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    PutBytes(b, 3);
}

void MP4Chunk::PutLE32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    PutBytes(b, 4);
}

void MP4Chunk::PutBE32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    PutBytes(b, 4);
}

void MP4Chunk::PutTag(const char tag[4]) { PutBytes(tag, 4); }

// Starts a box whose size is patched in when it is complete; returns where
// it starts.
size_t MP4Chunk::BeginBox(const char tag[4]) {
    // The size is written as 0 and filled in by PatchBoxSize once the box's contents are in.
    size_t start = _bufIndex;
    PutBE32(0);
    PutTag(tag);
    return start;
}

uint32_t MP4Chunk::PatchBoxSize(size_t start) {
    // The size runs from `start` to the current end, so a nested box must be patched before the
    // box that contains it. WriteTrak follows that order.
    if (_overflow || start + 4 > _bufIndex) return 0;
    const uint32_t size = uint32_t(_bufIndex - start);
    _chunkBuf[start] = uint8_t(size >> 24);
    _chunkBuf[start + 1] = uint8_t(size >> 16);
    _chunkBuf[start + 2] = uint8_t(size >> 8);
    _chunkBuf[start + 3] = uint8_t(size);
    return size;
}

// ------------------------------------------------------------------ head and samples

void MP4Chunk::WriteHead(int sampleCount) {
    // ftyp takes 20 bytes: its header, the major brand, the minor version and one compatible
    // brand.
    _sampleCountForHead = sampleCount;
    size_t start = BeginBox("ftyp");
    PutTag("isom");
    PutBE32(512);
    PutTag("mp41");
    PatchBoxSize(start);

    // An empty 8-byte free box.
    PutBE32(8);
    PutTag("free");

    // The mdat header starts with a size of 8, meaning no media. Finish writes the real size at
    // `_mdatSizePos`.
    _mdatSizePos = _bufIndex;
    PutBE32(8);
    PutTag("mdat");
}

void MP4Chunk::SetParameterSets(const uint8_t *sps, int spsLen, const uint8_t *pps, int ppsLen) {
    SPS = sps;
    // avcC stores 16-bit lengths, so a set longer than 0xFFFF is stored as length 0. Only the
    // pointers are kept, and the bytes are read when WriteStbl runs.
    SPSlen = (sps && spsLen > 0 && spsLen <= 0xFFFF) ? spsLen : 0;
    PPS = pps;
    PPSlen = (pps && ppsLen > 0 && ppsLen <= 0xFFFF) ? ppsLen : 0;
}

bool MP4Chunk::CanAddSample(uint64_t fileOffset, int length) const {
    // A sample is refused when the table is full or when its end would pass kMaxFileOffset,
    // because chunk offsets are 32-bit.
    if (length < 0 || _frmIndex >= _tableEntries) return false;
    if (fileOffset + uint64_t(length) > kMaxFileOffset) return false;
    // The mdat size field (media + 8) is 32 bits as well.
    return _mdatSize + uint64_t(length) + 8 <= kMaxFileOffset;
}

// Copies a sample into the buffer and records its buffer position as its offset. It returns 1 on
// success, and 0 without changing anything when the sample is refused.
int MP4Chunk::AppendSample(const uint8_t *data, int length, bool keyFrame) {
    if (!data || length < 0) return 0;
    const uint64_t offset = _bufIndex;
    if (!CanAddSample(offset, length)) return 0;
    // A sample that does not fit is refused without setting `_overflow`, so box writes that follow
    // still go through.
    if (size_t(length) > _bufferSize || _bufIndex > _bufferSize - size_t(length)) return 0;
    std::memcpy(_chunkBuf + _bufIndex, data, size_t(length));
    _frameSize[_frmIndex] = uint32_t(length);
    _frameIndex[_frmIndex] = uint32_t(offset);
    _frameKey[_frmIndex] = keyFrame ? 1 : 0;
    _frameDuration[_frmIndex] = 0;
    ++_frmIndex;
    _bufIndex += size_t(length);
    _mdatSize += uint64_t(length);
    return 1;
}

// Records a sample whose bytes are stored elsewhere. Nothing is copied, and only the table and
// `_mdatSize` change.
int MP4Chunk::AddSampleEntry(uint64_t fileOffset, int length, bool keyFrame, bool quiet) {
    if (!CanAddSample(fileOffset, length)) return 0;
    _frameSize[_frmIndex] = uint32_t(length);
    _frameIndex[_frmIndex] = uint32_t(fileOffset);
    _frameKey[_frmIndex] = keyFrame ? 1 : 0;
    _frameDuration[_frmIndex] = 0;
    if (!quiet) std::printf("index:%d,size queue %d,index queue %d\n", _frmIndex, length, int(uint32_t(fileOffset)));
    ++_frmIndex;
    _mdatSize += uint64_t(length);
    return 1;
}

// Writes the mdat size as the media bytes plus the 8-byte header, then appends moov after the
// buffered data.
void MP4Chunk::Finish() {
    // The size is patched only when a head has been written into this buffer and nothing
    // overflowed.
    if (_mdatSizePos + 4 <= _bufIndex && !_overflow) {
        const uint32_t v = uint32_t(_mdatSize + 8);
        _chunkBuf[_mdatSizePos] = uint8_t(v >> 24);
        _chunkBuf[_mdatSizePos + 1] = uint8_t(v >> 16);
        _chunkBuf[_mdatSizePos + 2] = uint8_t(v >> 8);
        _chunkBuf[_mdatSizePos + 3] = uint8_t(v);
    }
    WriteMoov();
}

// ------------------------------------------------------------------ moov

namespace {
// Fixed box sizes, headers included. For example, mvhd is 8 header bytes plus 100 payload bytes,
// and avcC is 8 plus 11 before its parameter sets.
constexpr size_t kMvhd = 108, kTkhd = 92, kMdhd = 32, kHdlr = 45, kVmhd = 20, kDinf = 36;
constexpr size_t kStts = 24, kStsc = 28, kUdta = 20, kAvc1 = 86, kAvcC = 19, kStsd = 16;
}  // namespace

// Computes the byte size of what WriteMoov writes, using the same counts, so it has to change
// whenever a box in WriteStbl or WriteTrak changes.
size_t MP4Chunk::MoovSize() const {
    const size_t n = size_t(_frmIndex);
    // Every file marks at least its first sample as a sync sample.
    size_t keys = size_t(KeyFrameCount());
    // stss always lists the first sample, so it is counted even when it is not a key frame.
    if (n > 0 && !_frameKey[0]) ++keys;
    const size_t stsd = kStsd + kAvc1 + kAvcC + size_t(SPSlen) + size_t(PPSlen);
    const size_t stts = kStts + 8 * (SttsRuns() - 1);
    // Without samples, stsc has no 12-byte entry.
    const size_t stsc = n > 0 ? kStsc : kStsc - 12;
    const size_t stbl = 8 + stsd + stts + (16 + 4 * keys) + stsc + (20 + 4 * n) + (16 + 4 * n);
    const size_t minf = 8 + kVmhd + kDinf + stbl;
    const size_t mdia = 8 + kMdhd + kHdlr + minf;
    const size_t trak = 8 + kTkhd + mdia + kUdta;
    return 8 + kMvhd + trak;
}

// The identity matrix: 1.0 in 16.16 fixed point on the diagonal, and 1.0 in 2.30 for the last
// value.
void MP4Chunk::WriteMatrix() {
    const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) PutBE32(v);
}

// moov holds one video track.
void MP4Chunk::WriteMoov() {
    std::printf("_gopsize %d:\n", _frmIndex);
    size_t moov = BeginBox("moov");
    WriteMvhd();
    WriteTrak();
    PatchBoxSize(moov);
}

void MP4Chunk::WriteMvhd() {
    size_t start = BeginBox("mvhd");
    PutBE32(0);                 // version, flags
    PutBE32(0);                 // creation time
    PutBE32(0);                 // modification time
    PutBE32(TimeScale());
    PutBE32(Duration32());
    PutBE32(0x00010000);        // rate 1.0
    PutBE16(0x0100);            // volume 1.0
    PutBE16(0);
    PutBE32(0);
    PutBE32(0);
    WriteMatrix();
    for (int i = 0; i < 6; ++i) PutBE32(0);
    PutBE32(2);                 // next track ID
    PatchBoxSize(start);
}

void MP4Chunk::WriteTrak() {
    size_t trak = BeginBox("trak");

    size_t tkhd = BeginBox("tkhd");
    // 15 sets the four low flag bits.
    PutBE32(15);                // version 0, flags: enabled, in movie, preview, poster
    PutBE32(0);
    PutBE32(0);
    PutBE32(1);                 // track ID
    PutBE32(0);
    PutBE32(Duration32());
    PutBE32(0);
    PutBE32(0);
    PutBE16(0);                 // layer
    PutBE16(0);                 // alternate group
    PutBE16(0);                 // volume
    PutBE16(0);
    WriteMatrix();
    // Width and height are in 16.16 fixed point.
    PutBE32(uint32_t(_width) << 16);
    PutBE32(uint32_t(_height) << 16);
    PatchBoxSize(tkhd);

    size_t mdia = BeginBox("mdia");

    size_t mdhd = BeginBox("mdhd");
    PutBE32(0);
    PutBE32(0);
    PutBE32(0);
    PutBE32(TimeScale());       // same time scale as the movie
    PutBE32(Duration32());
    PutBE16(0);                 // language
    PutBE16(0);
    PatchBoxSize(mdhd);

    size_t hdlr = BeginBox("hdlr");
    PutBE32(0);
    PutBE32(0);
    PutTag("vide");
    PutBE32(0);
    PutBE32(0);
    PutBE32(0);
    // Twelve characters plus the terminating zero make 13 bytes, which kHdlr counts.
    PutBytes("VideoHandler", 13);  // with its terminating zero
    PatchBoxSize(hdlr);

    size_t minf = BeginBox("minf");

    size_t vmhd = BeginBox("vmhd");
    PutBE32(1);                 // version 0, flags 1
    PutBE32(0);
    PutBE32(0);
    PatchBoxSize(vmhd);

    size_t dinf = BeginBox("dinf");
    size_t dref = BeginBox("dref");
    PutBE32(0);
    PutBE32(1);
    PutBE32(12);
    PutTag("url ");
    PutBE32(1);                 // media in this file
    PatchBoxSize(dref);
    PatchBoxSize(dinf);

    WriteStbl();
    PatchBoxSize(minf);
    PatchBoxSize(mdia);

    size_t udta = BeginBox("udta");
    PutBE32(12);
    PutTag("name");
    PutBE32(0);
    PatchBoxSize(udta);

    PatchBoxSize(trak);
}

void MP4Chunk::WriteStbl() {
    size_t stbl = BeginBox("stbl");

    size_t stsd = BeginBox("stsd");
    PutBE32(0);
    PutBE32(1);

    size_t avc1 = BeginBox("avc1");
    for (int i = 0; i < 6; ++i) PutByte(0);
    PutBE16(1);                 // data reference index
    PutBE16(0);
    PutBE16(0);
    PutBE32(0);
    PutBE32(0);
    PutBE32(0);
    PutBE16(uint16_t(_width));
    PutBE16(uint16_t(_height));
    PutBE32(0x00480000);        // 72 dpi
    PutBE32(0x00480000);
    PutBE32(0);
    PutBE16(1);                 // frame count
    for (int i = 0; i < 32; ++i) PutByte(0);
    PutBE16(24);                // depth
    PutBE16(0xFFFF);

    size_t avcC = BeginBox("avcC");
    PutByte(1);
    // profile_idc, constraint flags and level_idc follow the NAL header byte
    // of the SPS; decoders check them against what the stream holds.
    uint8_t profile = 66, compat = 0xE0, level = 20;
    if (SPS && SPSlen >= 4) {
        profile = SPS[1];
        compat = SPS[2];
        level = SPS[3];
    }
    PutByte(profile);
    PutByte(compat);
    PutByte(level);
    // 0xFF is six reserved bits followed by lengthSizeMinusOne = 3, matching the 4-byte lengths
    // AppendUnit writes.
    PutByte(0xFF);              // 4-byte NAL lengths
    PutByte(0xE1);              // one SPS
    PutBE16(uint16_t(SPSlen));
    if (SPSlen) PutBytes(SPS, size_t(SPSlen));
    PutByte(1);                 // one PPS
    PutBE16(uint16_t(PPSlen));
    if (PPSlen) PutBytes(PPS, size_t(PPSlen));
    PatchBoxSize(avcC);
    PatchBoxSize(avc1);
    PatchBoxSize(stsd);

    size_t stts = BeginBox("stts");
    PutBE32(0);
    PutBE32(uint32_t(SttsRuns()));
    // With no samples, a single entry of 0 samples and delta 1 is written, as SttsRuns counts.
    if (_frmIndex == 0) {
        PutBE32(0);
        PutBE32(1);
    }
    // Run-length encodes the durations: 33, 33, 34 becomes the entries (2, 33) and (1, 34).
    for (int i = 0; i < _frmIndex;) {
        const uint32_t d = DurationOf(i);
        int j = i + 1;
        while (j < _frmIndex && DurationOf(j) == d) ++j;
        PutBE32(uint32_t(j - i));
        PutBE32(d);             // one tick per sample unless durations are on
        i = j;
    }
    PatchBoxSize(stts);

    // Every key frame is a sync sample, so players can seek to it. The first
    // sample is where the recording started (at a key frame), so it is always one.
    size_t stss = BeginBox("stss");
    PutBE32(0);
    uint32_t keys = 0;
    for (int i = 0; i < _frmIndex; ++i)
        if (_frameKey[i] || i == 0) ++keys;
    PutBE32(keys);
    // Sample numbers in stss start at 1.
    for (int i = 0; i < _frmIndex; ++i)
        if (_frameKey[i] || i == 0) PutBE32(uint32_t(i + 1));
    PatchBoxSize(stss);

    // One sample per chunk. A file without samples has no chunk, and so no
    // entry: one naming chunk 1 would contradict the empty chunk offsets,
    // and readers refuse such a file.
    size_t stsc = BeginBox("stsc");
    PutBE32(0);
    PutBE32(_frmIndex > 0 ? 1 : 0);
    if (_frmIndex > 0) {
        PutBE32(1);             // first chunk
        PutBE32(1);             // samples per chunk
        PutBE32(1);             // sample description index
    }
    PatchBoxSize(stsc);

    size_t stsz = BeginBox("stsz");
    PutBE32(0);
    // A sample_size of 0 means each sample's size follows in the table.
    PutBE32(0);                 // sizes vary
    PutBE32(uint32_t(_frmIndex));
    for (int i = 0; i < _frmIndex; ++i) PutBE32(_frameSize[i]);
    PatchBoxSize(stsz);

    size_t stco = BeginBox("stco");
    PutBE32(0);
    PutBE32(uint32_t(_frmIndex));
    // Each chunk holds one sample, so each chunk offset is that sample's recorded offset.
    for (int i = 0; i < _frmIndex; ++i) PutBE32(_frameIndex[i]);
    PatchBoxSize(stco);

    PatchBoxSize(stbl);
}
