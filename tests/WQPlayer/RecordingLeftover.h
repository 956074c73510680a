#pragma once
// A real leftover of a killed recording, for the recovery's tests: a
// recording of a clip whose ".part" and journal are copied aside after
// `frames` frames, as a kill would leave them; the recording itself is then
// stopped, giving the file a recovery of the copies is compared with.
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
    std::vector<uint8_t> media, log;  // the ".part" and journal as the kill left them
    std::vector<uint8_t> reference;   // what a stop after the same frames wrote
};

inline RecordingLeftover MakeRecordingLeftover(const H264Clip &clip, const std::string &folder,
                                               const std::string &refFolder, int frames) {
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
        const auto &u = clip[size_t(i) % clip.size()];
        EXPECT_EQ(maker.addH264Frame(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()),
                                     i * kLeftoverStampGapMs),
                  1);
    }
    const std::string part = maker.temporaryPath();
    l.part = folder + part.substr(part.rfind('/'));
    l.journal = l.part + ".idx";
    l.media = ReadFileBytes(part);
    l.log = ReadFileBytes(part + ".idx");
    EXPECT_TRUE(WriteFileBytes(l.part, l.media));
    EXPECT_TRUE(WriteFileBytes(l.journal, l.log));
    l.reference = ReadFileBytes(maker.writeMP4ToPath(refFolder, "0"));
    EXPECT_FALSE(l.reference.empty());
    return l;
}

}  // namespace wqtest
