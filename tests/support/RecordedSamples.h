#pragma once
// What a recording file holds, read the way a player reads it, and what it
// should hold for the frames a clip gave the recorder.
#include <cstdint>
#include <string>
#include <vector>

#include "H264Clip.h"

namespace wqtest {

// The samples of a file as ffmpeg's own demuxer reads them, back to back.
std::vector<uint8_t> DemuxedSamples(const std::string &file);

// The same for several files, read by one ffmpeg process (each start of it
// loads its hundred-odd libraries, which a busy machine makes slow).
std::vector<std::vector<uint8_t>> DemuxedSamplesOfEach(const std::vector<std::string> &files);

// What frames first .. last - 1 of the clip (looped) become in a file: each
// NAL unit behind its 32-bit length instead of its start code.
std::vector<uint8_t> LengthPrefixed(const H264Clip &clip, int first, int last);

// Writes the bytes as the whole file; false when that fails.
bool WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace wqtest
