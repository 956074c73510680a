/*
 * Turns recordings into the raw bytes of their video samples by running ffmpeg's stream copy into
 * a TempDir and reading the output back, and builds the bytes a clip's frames should become, so
 * tests can compare the two. Files are written whole.
 */
#include "RecordedSamples.h"

#include <cstdio>

#include "TestFiles.h"

namespace wqtest {

std::vector<uint8_t> DemuxedSamples(const std::string &file) {
    TempDir dir;
    const std::string out = dir.path + "/samples.bin";
    RunCommand("ffmpeg -v error -i '" + file + "' -map 0:v:0 -c copy -f data '" + out + "' 2>&1");
    return ReadFileBytes(out);
}

std::vector<std::vector<uint8_t>> DemuxedSamplesOfEach(const std::vector<std::string> &files) {
    std::vector<std::vector<uint8_t>> out;
    if (files.empty()) return out;
    TempDir dir;
    std::string inputs, outputs;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string n = std::to_string(i);
        inputs += " -i '" + files[i] + "'";
        // Input i's first video stream goes to i.bin, e.g. for two files: -map 0:v:0 … 0.bin -map
        // 1:v:0 … 1.bin.
        outputs += " -map " + n + ":v:0 -c copy -f data '" + dir.path + "/" + n + ".bin'";
    }
    RunCommand("ffmpeg -v error" + inputs + outputs + " 2>&1");
    // The results come back in the order of `files`.
    for (size_t i = 0; i < files.size(); ++i) out.push_back(ReadFileBytes(dir.path + "/" + std::to_string(i) + ".bin"));
    return out;
}

std::vector<uint8_t> LengthPrefixed(const H264Clip &clip, int first, int last) {
    std::vector<uint8_t> out;
    for (int i = first; i < last; ++i) {
        // Frame indexes wrap, so a 10-frame clip with first 8 and last 12 gives frames 8, 9, 0, 1.
        const std::vector<uint8_t> &b = clip[size_t(i) % clip.size()].bytes;
        for (const auto &nal : FindNalUnits(b.data(), b.size())) {
            size_t end = nal.end;
            while (end > nal.payload && b[end - 1] == 0) --end;   // zeros before the next start code
            const uint32_t n = uint32_t(end - nal.payload);
            // The length goes out big-endian: 300 becomes 00 00 01 2C.
            for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(n >> s));
            out.insert(out.end(), b.begin() + long(nal.payload), b.begin() + long(end));
        }
    }
    return out;
}

bool WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector may hand out a null pointer, which fwrite must not get.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is checked too, because buffered bytes are flushed only then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace wqtest
