#pragma once
// MP4 box writer: an ISO base media file with one H.264 video track.
//
// Layout of every file we write (all integers big-endian):
//   0   ftyp (20)  "isom", minor 512, compatible "mp41"
//   20  free (8)
//   28  mdat (8 + media)   samples back to back from offset 36
//   ..  moov               mvhd, trak(tkhd, mdia(mdhd, hdlr, minf(vmhd, dinf, stbl)), udta)
// Each sample is one frame in length-prefixed form (4-byte NAL lengths). By
// default every sample lasts one tick of a time scale equal to the frame
// rate; with sample durations on, the time scale is milliseconds and each
// sample lasts its own duration (a stream at 12.5 or 29.97 frames per second
// then keeps its real length).
//
// The writer works on one MP4Chunk: an output buffer plus per-sample tables
// (size, file offset, sync flag). Tables and buffer have a fixed capacity
// chosen at construction; a sample that does not fit is refused, and no Put*
// ever writes past the buffer (an overflowing write sets Overflowed()).
//
// A chunk is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

// The first SPS and PPS met in a stream, kept for the avcC record.
struct MP4ParameterSets {
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
};

// Converts one Annex-B frame (NAL units each behind a 00 00 01 or
// 00 00 00 01 start code) into MP4 sample form: every NAL unit, whatever its
// type, behind its 32-bit big-endian length. Trailing zero bytes before a
// start code and empty units are dropped; bytes before the first start code
// are ignored, and data with no start code at all is taken as one NAL unit.
// A 3-byte start code grows by one byte, so the result goes to `out` (reused
// by the caller, its capacity kept) instead of overwriting the input.
// The first SPS (type 7) and the first PPS (type 8) met are copied into
// `store` when it has none yet. `keyFrame` (optional) is set when the frame
// holds an IDR slice (type 5).
// Returns the sample length written to out (0 when the frame holds no NAL unit).
size_t ConvertAnnexBToLengthPrefixed(const uint8_t *data, size_t length, std::vector<uint8_t> &out,
                                     MP4ParameterSets *store, bool *keyFrame);

// The first SPS and PPS of an Annex B frame, copied into `sets` where it has
// none yet. Only the units before the frame's first slice are read, where
// parameter sets stand, and the frame itself is not copied: cheap enough for
// every key frame as it arrives.
void H264FrameParameterSets(const uint8_t *data, size_t length, MP4ParameterSets *sets);

// Where the next Annex B start code (00 00 01) at or after `from` begins
// (its first zero), or `length` when there is none.
size_t H264FindStartCode(const uint8_t *data, size_t length, size_t from);

// A sequence parameter set as its syntax gives it: every field a reader of
// this project needs, each as coded (the "minus" values as they stand), so
// that no value of the media overflows. What a field may hold is for each
// reader to judge: the recorder takes what its camera sends, the recovery
// only pictures H.264's levels allow.
struct H264Sps {
    uint32_t profile = 0;
    uint32_t constraints = 0;   // constraint_set0..5 flags and reserved bits
    uint32_t level = 0;
    uint32_t id = 0;
    uint32_t chromaFormat = 1;  // chroma_format_idc (1 unless the profile codes it)
    bool separateColourPlane = false;
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 0;
    uint32_t log2MaxPocLsbMinus4 = 0;         // poc type 0
    bool deltaPicOrderAlwaysZero = false;     // poc type 1
    uint32_t maxNumRefFrames = 0;
    uint32_t widthInMbsMinus1 = 0;
    uint32_t heightInMapUnitsMinus1 = 0;
    bool frameMbsOnly = true;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    // VUI timing, set when the VUI reads whole up to time_scale.
    bool hasTiming = false;
    uint32_t numUnitsInTick = 0;
    uint32_t timeScale = 0;

    uint64_t widthInMbs() const { return uint64_t(widthInMbsMinus1) + 1; }
    // FrameHeightInMbs: twice the map units when fields may be coded.
    uint64_t frameHeightInMbs() const { return (uint64_t(heightInMapUnitsMinus1) + 1) * (frameMbsOnly ? 1 : 2); }
    uint64_t frameMbs() const { return widthInMbs() * frameHeightInMbs(); }
};

// Reads an SPS NAL unit (header byte first). False when it is not an SPS or
// its syntax cannot be followed up to its cropping: bits run out, or a
// chroma format, picture order count type or cycle no SPS can have. The VUI
// past that is read for its timing only; its end may be cut off.
bool H264ReadSps(const uint8_t *unit, size_t length, H264Sps *sps);

// Picture size an SPS NAL unit (header byte first) describes, cropping
// applied. False when the unit is not an SPS or cannot be read. This is the
// live recorder's reader: it takes any picture of up to 1024 x 1024
// macroblocks (2048 high with fields), whatever the SPS's level says.
bool H264SpsPictureSize(const uint8_t *sps, size_t length, int *width, int *height);

class MP4Chunk {
public:
    static constexpr int kDefaultTableEntries = 102400;
    static constexpr size_t kDefaultBufferSize = 20971520;  // 20 MiB
    static constexpr int kHeadSize = 36;                     // ftyp + free + mdat header
    static constexpr int kMdatSizeOffset = 28;
    // Sample offsets and the mdat size are 32-bit fields: the media may not
    // end beyond this file offset.
    static constexpr uint64_t kMaxFileOffset = 0xFFFFFFFFull;
    // Frame rate used for the time scale when none is known.
    static constexpr int kDefaultFps = 25;
    // Time scale of a file whose samples carry their own durations.
    static constexpr uint32_t kDurationTimeScale = 1000;

    // Tables of 102,400 entries and a 20 MiB buffer.
    MP4Chunk();
    // Tables of `tableEntries` entries and a buffer of `bufferSize` bytes.
    MP4Chunk(int tableEntries, size_t bufferSize);
    ~MP4Chunk();
    MP4Chunk(const MP4Chunk &) = delete;
    MP4Chunk &operator=(const MP4Chunk &) = delete;

    // Empties the tables and the buffer (keeps their storage and the writer
    // parameters).
    void Reset();
    // Empties only the buffer (the tables stay, e.g. to write their index).
    void RewindBuffer();
    // Grows the buffer to at least n bytes, keeping its content. False when
    // the memory cannot be had.
    bool ReserveBuffer(size_t n);
    // Drops the samples that do not end at or before `fileOffset` (media
    // lost by a failed write), from the last one back.
    void TruncateSamples(uint64_t fileOffset);

    // Writer parameters of the file: frame rate (time scale; <= 0 means
    // kDefaultFps), picture width and height (tkhd, avc1).
    void SetWriterParameters(int fps, int width, int height);
    // Sets the sample count N the index describes and writes ftyp, free and
    // the mdat header (36 bytes) at the current position.
    void WriteHead(int sampleCount);
    // Parameter sets for avcC (not copied: they must outlive the next
    // WriteMoov/Finish). Profile, compatibility and level come from the SPS.
    void SetParameterSets(const uint8_t *sps, int spsLen, const uint8_t *pps, int ppsLen);
    // Copies one sample into the buffer and enters its size, offset (its
    // buffer position) and sync flag. Returns 1, or 0 when the tables, the
    // buffer or the 32-bit file offsets would overflow (nothing changes then).
    int AppendSample(const uint8_t *data, int length, bool keyFrame);
    // Enters a sample written elsewhere: its size, file offset and sync flag,
    // without copying data; adds its length to the media size. Prints
    // "index:%d,size queue %d,index queue %d\n" unless `quiet`. Returns 1, or
    // 0 when the tables or the 32-bit file offsets would overflow (nothing
    // changes then).
    int AddSampleEntry(uint64_t fileOffset, int length, bool keyFrame, bool quiet = false);
    // Sample durations (milliseconds) instead of one tick per sample; kept
    // across Reset. A sample whose duration was never set lasts 1000 / fps.
    void UseSampleDurations(bool on) { _useDurations = on; }
    bool UsesSampleDurations() const { return _useDurations; }
    // Duration of an entered sample (index 0 .. SampleCount() - 1).
    void SetSampleDuration(int index, uint32_t milliseconds);
    // Sum of the samples' durations in time-scale ticks (the file's length).
    uint64_t TotalDuration() const;
    // True when one more sample of `length` bytes at `fileOffset` fits.
    bool CanAddSample(uint64_t fileOffset, int length) const;
    // Patches the mdat size field (media + 8) of a head written by WriteHead
    // in this buffer and appends the moov box for the entered samples.
    void Finish();
    // Appends the moov box describing the N = SampleCount() entered samples.
    // Prints "_gopsize %d:\n" with N.
    void WriteMoov();
    // Byte size WriteMoov appends for the current tables and parameter sets.
    size_t MoovSize() const;

    // Byte primitives: append at the write position and advance it.
    void PutByte(uint8_t v);
    void PutBytes(const void *data, size_t n);
    void PutLE16(uint16_t v);
    void PutBE16(uint16_t v);
    void PutLE24(uint32_t v);
    void PutBE24(uint32_t v);
    void PutLE32(uint32_t v);
    void PutBE32(uint32_t v);
    void PutTag(const char tag[4]);
    // Writes (current position - start) as big-endian 32 bits at start, keeps
    // the position; returns the box size.
    size_t BeginBox(const char tag[4]);
    uint32_t PatchBoxSize(size_t start);

    const uint8_t *GetBuffer() const { return _chunkBuf; }
    size_t GetSize() const { return _bufIndex; }
    int SampleCount() const { return _frmIndex; }
    int TableCapacity() const { return _tableEntries; }
    size_t BufferCapacity() const { return _bufferSize; }
    uint64_t MediaSize() const { return _mdatSize; }
    int KeyFrameCount() const;
    // A Put* would have written past the buffer (nothing was written then).
    bool Overflowed() const { return _overflow; }
    // Bytes this chunk holds allocated (tables and buffer).
    size_t MemoryInUse() const;

private:
    void WriteMvhd();
    void WriteTrak();
    void WriteMatrix();
    void WriteStbl();
    size_t Reserve(size_t n);  // position of n writable bytes, or SIZE_MAX

    size_t _mdatSizePos = 0;     // buffer position of the mdat size field
    uint64_t _mdatSize = 0;      // sample bytes entered so far
    uint8_t *_chunkBuf = nullptr;
    uint32_t *_frameSize = nullptr;
    uint32_t *_frameIndex = nullptr;   // file offset of each sample
    uint8_t *_frameKey = nullptr;      // 1 for a sync sample
    uint32_t *_frameDuration = nullptr;  // milliseconds; 0: 1000 / fps
    bool _useDurations = false;
    uint32_t DurationOf(int index) const;
    uint32_t TimeScale() const;
    uint32_t Duration32() const;
    size_t SttsRuns() const;
    int _frmIndex = 0;
    size_t _bufIndex = 0;
    const uint8_t *SPS = nullptr;
    const uint8_t *PPS = nullptr;
    int SPSlen = 0;
    int PPSlen = 0;

    int _tableEntries = 0;
    size_t _bufferSize = 0;
    bool _overflow = false;
    int _fps = kDefaultFps;
    int _width = 0;
    int _height = 0;
    int _sampleCountForHead = 0;
};
