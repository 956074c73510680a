// The decoder judges the frames a recovery finds past a recording's log: it
// must never refuse a whole frame. Each fixture clip (every size, profile,
// chroma format and bit depth the player meets) is recorded, its log cut to
// its header, and recovered: every frame but the last (nothing after it
// shows it whole) comes back as the stop wrote it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "MP4Maker.h"
#include "MP4Recovery.h"
#include "RecordedSamples.h"
#include "RecordingLeftover.h"
#include "TestEnv.h"
#include "TestFiles.h"

namespace {

using Bytes = std::vector<uint8_t>;

class MP4RecoveryClipTest : public ::testing::TestWithParam<const char *> {};

}  // namespace

TEST_P(MP4RecoveryClipTest, EveryWholeFrameIsKept) {
    wqtest::H264Clip clip(wqtest::FixturePath(GetParam()));
    ASSERT_TRUE(clip.ok());
    ASSERT_GT(clip.size(), 2u);
    wqtest::TempDir records, ref;
    const int frames = int(clip.size());
    wqtest::RecordingLeftover l = wqtest::MakeRecordingLeftover(clip, records.path, ref.path, frames);
    if (HasFailure()) return;
    // The header record alone: type, 0, 16-bit length, payload, checksum.
    const size_t header = 8 + size_t(l.journalBytes.at(2) | l.journalBytes.at(3) << 8);
    const Bytes headerOnly(l.journalBytes.begin(), l.journalBytes.begin() + long(header));
    ASSERT_TRUE(wqtest::WriteFileBytes(l.journal, headerOnly));

    const auto recovered = RecoverRecordings(records.path);
    ASSERT_EQ(recovered.size(), 1u);
    // The frames as the stop's file holds them, but the last.
    const std::string stop = ref.path + "/stop.mp4";
    ASSERT_TRUE(wqtest::WriteFileBytes(stop, l.reference));
    const Bytes all = wqtest::DemuxedSamples(stop);
    const Bytes got = wqtest::DemuxedSamples(recovered[0]);
    const Bytes last = wqtest::LengthPrefixed(clip, frames - 1, frames);
    ASSERT_GT(all.size(), last.size());
    EXPECT_EQ(got.size(), all.size() - last.size()) << "bytes of every frame but the last";
    EXPECT_TRUE(got == Bytes(all.begin(), all.end() - long(last.size())));
}

INSTANTIATE_TEST_SUITE_P(Clips, MP4RecoveryClipTest,
                         ::testing::Values("cif_25.h264", "cif_aud.h264", "cif_422.h264", "cif_10bit.h264",
                                           "cif_444_odd.h264", "d1_25.h264", "hd720_25.h264", "hd720_portrait.h264",
                                           "fhd_25.h264", "fhd_25_64k.h264", "fhd_baseline_2m.h264", "uhd_25.h264",
                                           "narrow_94x16.h264", "wxga_1366x768.h264"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             const std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });
