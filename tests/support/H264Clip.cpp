/*
 * Reads a clip file whole and cuts its Annex-B bytes into NAL spans, then into access units.
 * H264Clip keeps those units alongside the raw bytes. FindNalUnits marks each unit's start code,
 * header and end. SplitAccessUnits walks those spans, opens a new unit at frame boundaries and
 * slices the original bytes so each unit keeps its own start codes. WithStartCodes reuses the
 * spans to rewrite every prefix to one length.
 */
#include "H264Clip.h"

#include <cstdio>

namespace wqtest {

// A file that cannot be opened yields an empty vector, which leaves the clip's ok() false.
std::vector<uint8_t> ReadFileBytes(const std::string &path) {
    std::vector<uint8_t> bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return bytes;
}

std::vector<H264NalSpan> FindNalUnits(const uint8_t *data, size_t length) {
    std::vector<H264NalSpan> spans;
    if (!data) return spans;
    size_t i = 0;
    while (i + 3 <= length) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            // A zero just before 00 00 01 makes a 4-byte start code, and the previous unit ends
            // before that zero. For example, 00 00 00 01 at offset 10 is found with i at 11 and
            // recorded as starting at 10.
            size_t code = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
            if (!spans.empty()) spans.back().end = code;
            H264NalSpan span;
            span.startCode = code;
            span.payload = i + 3;
            span.end = length;
            // A start code at the very end has no header byte and is given type 0.
            span.type = span.payload < length ? (data[span.payload] & 0x1f) : 0;
            spans.push_back(span);
            i += 3;
        } else {
            ++i;
        }
    }
    return spans;
}

static bool IsSlice(int type) { return type == 1 || type == 5; }

std::vector<H264AccessUnit> SplitAccessUnits(const uint8_t *data, size_t length) {
    std::vector<H264AccessUnit> units;
    const std::vector<H264NalSpan> spans = FindNalUnits(data, length);
    bool currentHasSlice = false;
    size_t unitStart = 0;
    // Fills the unit being closed with every byte from its first start code to `end`. Bytes before
    // the first start code belong to no unit.
    auto flush = [&](size_t end) {
        if (units.empty()) return;
        units.back().bytes.assign(data + unitStart, data + end);
    };
    for (const H264NalSpan &span : spans) {
        bool startsUnit = units.empty();
        // Boundaries are tested only once the current unit holds a slice. A delimiter, SPS, PPS
        // and SEI before the first slice therefore stay in one unit.
        if (!startsUnit && currentHasSlice) {
            if (span.type == 9 || span.type == 7 || span.type == 8 || span.type == 6 ||
                (span.type >= 14 && span.type <= 18)) {
                startsUnit = true;
            } else if (IsSlice(span.type) && span.payload + 1 < span.end) {
                // first_mb_in_slice is ue(v): the value 0 is the single bit 1.
                startsUnit = (data[span.payload + 1] & 0x80) != 0;
            }
        }
        if (startsUnit) {
            flush(span.startCode);
            units.emplace_back();
            unitStart = span.startCode;
            currentHasSlice = false;
        }
        H264AccessUnit &au = units.back();
        au.nalTypes.push_back(span.type);
        if (span.type == 5) au.keyFrame = true;
        if (span.type == 7) au.hasParameterSets = true;
        if (IsSlice(span.type)) currentHasSlice = true;
    }
    flush(length);
    return units;
}

// Any codeLength other than 3 gives 4-byte codes, and bytes before the first start code are
// dropped.
std::vector<uint8_t> WithStartCodes(const std::vector<uint8_t> &annexB, int codeLength) {
    static const uint8_t code[4] = {0, 0, 0, 1};
    const uint8_t *prefix = codeLength == 3 ? code + 1 : code;
    const size_t prefixLength = codeLength == 3 ? 3 : 4;
    std::vector<uint8_t> out;
    out.reserve(annexB.size() + 16);
    for (const H264NalSpan &span : FindNalUnits(annexB.data(), annexB.size())) {
        out.insert(out.end(), prefix, prefix + prefixLength);
        out.insert(out.end(), annexB.begin() + span.payload, annexB.begin() + span.end);
    }
    return out;
}

H264Clip::H264Clip(const std::string &path) : m_raw(ReadFileBytes(path)) {
    m_units = SplitAccessUnits(m_raw.data(), m_raw.size());
}

size_t H264Clip::keyFrameCount() const {
    size_t n = 0;
    for (const auto &au : m_units) n += au.keyFrame ? 1 : 0;
    return n;
}

}  // namespace wqtest
