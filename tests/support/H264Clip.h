#pragma once
// Reads an Annex-B H.264 clip (the files tests/fixtures/make_clips.sh makes)
// and cuts it into access units, one per frame, the way a device hands frames
// to a parser: each unit keeps its own start codes and every NAL unit that
// belongs to the frame (delimiter, SPS, PPS, SEI, slices).
//
//   wqtest::H264Clip clip(wqtest::FixturePath("cif_25.h264"));
//   ASSERT_TRUE(clip.ok());
//   for (const auto &au : clip.units()) send(au.bytes.data(), au.bytes.size(), au.keyFrame);
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wqtest {

struct H264AccessUnit {
    std::vector<uint8_t> bytes;   // the unit as it stands in the file, start codes included
    bool keyFrame = false;        // holds an IDR slice
    bool hasParameterSets = false;  // holds an SPS (type 7)
    std::vector<int> nalTypes;    // nal_unit_type of each NAL unit in order
};

// One NAL unit inside a byte stream: where its start code begins, where its
// header byte begins and where it ends (exclusive).
struct H264NalSpan {
    size_t startCode = 0;
    size_t payload = 0;
    size_t end = 0;
    int type = 0;   // nal_unit_type (low 5 bits of the header byte)
};

// Finds every NAL unit in an Annex-B byte stream (3- or 4-byte start codes).
std::vector<H264NalSpan> FindNalUnits(const uint8_t *data, size_t length);

// Cuts an Annex-B byte stream into access units. A unit starts at a delimiter,
// SPS, PPS or SEI that follows a slice, or at a slice whose first_mb_in_slice
// is 0 after another slice.
std::vector<H264AccessUnit> SplitAccessUnits(const uint8_t *data, size_t length);

// The same NAL units with every start code rewritten to `codeLength` bytes
// (3 or 4): clips of either start-code form from one source.
std::vector<uint8_t> WithStartCodes(const std::vector<uint8_t> &annexB, int codeLength);

class H264Clip {
public:
    H264Clip() = default;
    // Reads and cuts the file; ok() is false when it cannot be read or holds
    // no NAL unit.
    explicit H264Clip(const std::string &path);

    bool ok() const { return !m_units.empty(); }
    size_t size() const { return m_units.size(); }
    const H264AccessUnit &operator[](size_t i) const { return m_units[i]; }
    const std::vector<H264AccessUnit> &units() const { return m_units; }
    size_t keyFrameCount() const;
    // The whole file as read.
    const std::vector<uint8_t> &raw() const { return m_raw; }

private:
    std::vector<uint8_t> m_raw;
    std::vector<H264AccessUnit> m_units;
};

// Reads a whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFileBytes(const std::string &path);

}  // namespace wqtest
