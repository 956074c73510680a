#pragma once
// A real leftover of a killed recording, for the recovery's tests: a
// recording of a clip (or of any frames, as a camera would send them) whose
// ".part" and journal are copied aside after `frames` frames, as a kill would
// leave them; the recording itself is then stopped, giving the file a
// recovery of the copies is compared with.
// Frames are stamped 40 ms apart (25 a second) while the recorder is told
// 10 fps, so a frame timed by the rate instead of a stamp shows in the file.
// The recording starts at 10:15:00 on 14 March 2026, channel text "0".
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "MP4Maker.h"
#include "RecordedSamples.h"
#include "TestFiles.h"

namespace wqtest {

constexpr int kLeftoverToldFps = 10;
constexpr int64_t kLeftoverStampGapMs = 40;

struct RecordingLeftover {
    std::string folder;               // where the copies lie (the recovery's folder)
    std::string part, journal;        // the copies
    std::vector<uint8_t> media, journalBytes;  // the ".part" and journal as the kill left them
    std::vector<uint8_t> reference;   // what a stop after the same frames wrote
};

// `annexB` holds the frames as a camera sends them (start codes, every unit
// of the frame); they are used in a loop.
inline RecordingLeftover MakeRecordingLeftover(const std::vector<std::vector<uint8_t>> &annexB,
                                               const std::string &folder, const std::string &refFolder, int frames) {
    RecordingLeftover l;
    l.folder = folder;
    const time_t start = LocalTime(2026, 3, 14, 10, 15, 0);
    int64_t nowMs = 0;
    MP4Maker maker;
    maker.initMP4(kLeftoverToldFps, 352, 288);
    maker.setRecordTarget(refFolder, "0");
    maker.setClock([&] { return start + time_t(nowMs / 1000); }, [&] { return nowMs; });
    for (int i = 0; i < frames; ++i) {
        nowMs = i * kLeftoverStampGapMs;
        const auto &u = annexB[size_t(i) % annexB.size()];
        EXPECT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.data()), int(u.size()), i * kLeftoverStampGapMs),
                  1);
    }
    const std::string part = maker.temporaryPath();
    l.part = folder + part.substr(part.rfind('/'));
    l.journal = l.part + ".idx";
    l.media = ReadFileBytes(part);
    l.journalBytes = ReadFileBytes(part + ".idx");
    EXPECT_TRUE(WriteFileBytes(l.part, l.media));
    EXPECT_TRUE(WriteFileBytes(l.journal, l.journalBytes));
    l.reference = ReadFileBytes(maker.writeMP4ToPath(refFolder, "0"));
    EXPECT_FALSE(l.reference.empty());
    return l;
}

inline std::vector<std::vector<uint8_t>> FramesOf(const H264Clip &clip) {
    std::vector<std::vector<uint8_t>> frames;
    for (const auto &u : clip.units()) frames.push_back(u.bytes);
    return frames;
}

inline RecordingLeftover MakeRecordingLeftover(const H264Clip &clip, const std::string &folder,
                                               const std::string &refFolder, int frames) {
    return MakeRecordingLeftover(FramesOf(clip), folder, refFolder, frames);
}

// ------------------------------------------------------------------ what a recovery keeps past the frames

inline uint32_t BigEndian32At(const std::vector<uint8_t> &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Where the media box of a file we write ends (it begins at 28, after the
// ftyp and free boxes).
inline size_t MediaBoxEnd(const std::vector<uint8_t> &file) { return 28 + size_t(BigEndian32At(file, 28)); }

// The bytes a recovery keeps past the frames it indexes: those of the ".part"
// from `from` (where the last indexed frame ends) to its last byte that is
// not zero (holes read as zeros).
inline std::vector<uint8_t> WrittenTail(const std::vector<uint8_t> &part, size_t from) {
    size_t end = part.size();
    while (end > from && part[end - 1] == 0) --end;
    return end > from ? std::vector<uint8_t>(part.begin() + long(from), part.begin() + long(end))
                      : std::vector<uint8_t>();
}

// A stop's file with `tail` between its media and its index, the media box
// grown to cover it: what a recovery writes when it keeps those bytes.
inline std::vector<uint8_t> WithTail(const std::vector<uint8_t> &stopFile, const std::vector<uint8_t> &tail) {
    std::vector<uint8_t> out = stopFile;
    const size_t at = MediaBoxEnd(stopFile);
    out.insert(out.begin() + long(at), tail.begin(), tail.end());
    const uint32_t size = BigEndian32At(stopFile, 28) + uint32_t(tail.size());
    for (int i = 0; i < 4; ++i) out[28 + size_t(i)] = uint8_t(size >> (24 - 8 * i));
    return out;
}

}  // namespace wqtest
