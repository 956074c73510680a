#pragma once
// The decoder's word on the frames a recovery walked out of a recording's
// media: libavcodec's H.264 decoder, as a player of the finished file runs it.
#include <cstddef>
#include <functional>
#include <vector>

#include "H264AccessUnits.h"

// How many of `samples` (in order, as stored: length-prefixed units) the
// player's decoder takes without an error, counting from `firstJudged`:
// decoding starts at samples[0] (a key frame), samples before `firstJudged`
// are decoded as references only, and the count stops at the first judged
// sample the decoder reports damaged. `sets` are the recording's SPS and PPS.
// No picture past kH264MaxFrameMbs macroblocks is allocated: the decoder
// refuses one. `stop` (when given) is asked before each sample: once it
// says true the count ends there, short (the caller is leaving and drops it).
size_t H264CountDecodableSamples(H264ByteSource &source, const std::vector<H264WalkedSample> &samples,
                                 size_t firstJudged, const MP4ParameterSets &sets,
                                 const std::function<bool()> &stop = {});
