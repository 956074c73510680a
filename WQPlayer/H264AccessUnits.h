#pragma once
// Cutting a recording's media back into the frames it was written as, when
// nothing but the media says where they end (a recording cut short whose log
// lags behind its file).
//
// The media is what the recorder writes into a sample: NAL units, each
// behind a 4-byte big-endian length. The walk groups them into access units
// as H.264 says a decoder must (7.4.1.2.3 for where an access unit starts,
// 7.4.1.2.4 for where a new primary coded picture starts, read with the SPS
// and PPS it refers to), and joins the two fields of a frame into one sample,
// as the live recorder stores them.
//
// A sample is handed over only on evidence that a unit cut off by a tear
// cannot give: the first unit of the next access unit lies whole before the
// written end (or a "moov" box the recorder wrote follows). Units the
// standard leaves unspecified, and every unit with its forbidden bit clear,
// stay in the access unit they are in; the walk ends at bytes that are not a
// unit at all.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "MP4Chunk.h"

// Bytes the walk reads: a recording's file, or a buffer in a test.
class H264ByteSource {
public:
    virtual ~H264ByteSource() = default;
    // The n bytes at `at`; false when they cannot all be read.
    virtual bool read(uint64_t at, uint8_t *out, size_t n) = 0;
};

struct H264WalkedSample {
    uint64_t offset = 0;   // where its first unit's length field starts
    uint64_t size = 0;     // bytes, length fields included
    bool key = false;      // it holds an IDR slice
};

enum class H264WalkStop {
    End,             // the written end: nothing after it, or a unit it cuts off
    NotAUnit,        // bytes that cannot be a length-prefixed unit (forbidden bit, length 0)
    Box,             // a "moov" box the recorder began: the media ends there
    TooLarge,        // an access unit past the largest sample, or a parameter set past its limit
    NewPictureSize,  // an SPS giving another picture size than the samples before it
    Refused,         // the caller's callback refused a sample
};

struct H264WalkLimits {
    uint64_t maxSampleBytes = 64u << 20;
    uint32_t maxParameterSetBytes = 32 * 1024;
};

struct H264WalkResult {
    H264WalkStop stop = H264WalkStop::End;
    uint64_t keptEnd = 0;   // where the last handed-over sample ends (`from` when none)
    // Where the walk stopped understanding the bytes: the unit (or box) it
    // stopped at for End, NotAUnit and Box (`end` when nothing is left); the
    // start of the access unit (or field pair) that grew too large, or of the
    // parameter set past its limit, for TooLarge; the start of the access
    // unit carrying the SPS for NewPictureSize; the refused sample's offset
    // for Refused.
    uint64_t stopAt = 0;
    // The SPS and PPS (NAL units, header byte first) the first handed-over
    // sample's slices refer to; empty when none was handed over or the sets
    // were neither in the media nor in `known`.
    MP4ParameterSets firstSets;
};

// Walks [from, end) of `source`. `known` holds parameter sets that precede
// `from` (those of the recording's log), used until the media brings its own.
// `onSample` is called for each sample in order; returning false stops the
// walk (H264WalkStop::Refused). Memory stays bounded whatever the sizes the
// media claims: only unit headers, slice headers and parameter sets are read.
//
// `from` must be where a sample starts. A slice the walk cannot read (its
// PPS or SPS unknown, its header broken) ends the walk as NotAUnit: it might
// start the next picture or not, so the access unit before it stays without
// evidence. An SPS giving another picture size is no evidence for the access
// unit before it either: the recorder starts a new file for a new size, so
// such an SPS means the bytes before it may not run on as they were written.
H264WalkResult WalkAccessUnits(H264ByteSource &source, uint64_t from, uint64_t end, const MP4ParameterSets &known,
                               const H264WalkLimits &limits,
                               const std::function<bool(const H264WalkedSample &)> &onSample);

// The frame rate an SPS's timing information gives (time_scale over twice
// num_units_in_tick), rounded to whole frames a second; false when it has none
// or it is not between 1 and 240.
bool H264SpsFrameRate(const uint8_t *sps, size_t length, int *fps);

// How many of `samples` (in order, as stored: length-prefixed units) the
// player's decoder takes without an error, counting from `firstJudged`:
// decoding starts at samples[0] (a key frame), samples before `firstJudged`
// are decoded as references only, and the count stops at the first judged
// sample the decoder reports damaged. `sets` are the recording's SPS and PPS.
size_t H264CountDecodableSamples(H264ByteSource &source, const std::vector<H264WalkedSample> &samples,
                                 size_t firstJudged, const MP4ParameterSets &sets);

// True when the sample at `offset` (`size` bytes, length-prefixed units)
// is filled exactly by its units and none holds 00 00 00, 00 00 01 or
// 00 00 02 at a byte-aligned position nor ends in a zero byte: what every
// unit an encoder writes obeys, and zeros or other bytes in its place
// rarely do.
bool H264SampleUnitsEscaped(H264ByteSource &source, uint64_t offset, uint64_t size);
