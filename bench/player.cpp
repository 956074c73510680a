// The player's own cost: frames of a 1080p clip through the scripted parser's
// frame queue, the player's decode thread and a display that draws nothing,
// as fast as they go, against the bare decoder over the same frames in the
// same run. A second variant's display takes each picture the way the video
// tile does (a copy into its own buffer, then a swap under a lock), so the
// hand-over to the screen is counted too. Prints medians and spreads of the
// interleaved runs and each ratio on one line (1.00 means no overhead).
//
//   bench_player [clip] [passes] [runs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeParser.h"
#include "H264Clip.h"
#include "FfmpegH264Decoder.h"
#include "WQPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

class NullDisplay : public WQVideoDisplay {
public:
    std::atomic<int> pictures{0};
    void setDeviceName(const std::string &) override {}
    void setTitle(const std::string &) override {}
    void setRecording(bool) override {}
    void resizeTexture(int, int) override {}
    void displayYUV422(const uint8_t *, int, int) override { ++pictures; }
    void clear() override {}
};

// Takes each picture as the video tile does on the player's thread: copied
// into the producer's buffer, then swapped with the one the screen reads.
class CopyingDisplay : public NullDisplay {
public:
    void displayYUV422(const uint8_t *picture, int width, int height) override {
        {
            std::lock_guard<std::mutex> producer(m_producerMutex);
            m_incoming.resize(size_t(width) * 2 * size_t(height));
            std::memcpy(m_incoming.data(), picture, m_incoming.size());
            std::lock_guard<std::mutex> state(m_stateMutex);
            m_incoming.swap(m_shared);
        }
        ++pictures;
    }

private:
    std::mutex m_producerMutex, m_stateMutex;
    std::vector<uint8_t> m_incoming, m_shared;
};

double BareDecoder(const wqtest::H264Clip &clip, int passes) {
    std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
    std::vector<char> picture(1920 * 1080 * 2 + 4096);
    int shown = 0;
    const auto t0 = Clock::now();
    for (int pass = 0; pass < passes; ++pass) {
        for (const auto &au : clip.units()) {
            int size = 0, w = 0, h = 0;
            if (decoder->decode(reinterpret_cast<const char *>(au.bytes.data()), static_cast<int>(au.bytes.size()),
                                picture.data(), static_cast<int>(picture.size()), &size, &w, &h) == 0)
                ++shown;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (shown != passes * static_cast<int>(clip.size())) std::fprintf(stderr, "decoder showed %d pictures\n", shown);
    return seconds;
}

double Player(const wqtest::H264Clip &clip, int passes, NullDisplay &display) {
    auto *fake = new wqtest::FakeParser;
    const int total = passes * static_cast<int>(clip.size());
    double seconds = 0;
    {
        WQPlayer player(0, fake);
        player.setOpenDisplay(&display);
        WQParams params;
        params.set(kAddress, "127.0.0.1");
        params.set(kPort, 8000);
        params.set(kChannelNumber, 0);
        // The device keeps a few dozen frames ahead of the decoder (below the
        // queue's reset point), as a fast network would.
        std::atomic<bool> feeding{true};
        // Fill the queue first so the timing starts with frames waiting.
        fake->QueueClip(clip, 25, 0, 40, 25, 0, 1920, 1080);
        const auto t0 = Clock::now();
        player.start(params, 0);
        std::thread feeder([&] {
            uint32_t ts = 40 * 40;
            int queued = 40;
            for (int pass = 0; queued < total && feeding; ++pass) {
                for (size_t i = pass == 0 ? 40 : 0; i < clip.size() && queued < total && feeding; ++i, ++queued) {
                    while (fake->FramesLeft() > 40 && feeding) std::this_thread::sleep_for(std::chrono::microseconds(200));
                    const auto &au = clip[i];
                    fake->QueueFrame(au.bytes.data(), au.bytes.size(), au.keyFrame, ts += 40, 25, 1920, 1080);
                }
            }
        });
        while (display.pictures < total && Clock::now() - t0 < std::chrono::seconds(120))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        feeding = false;
        feeder.join();
        player.stop();
    }
    if (display.pictures != total) std::fprintf(stderr, "player showed %d of %d pictures\n", display.pictures.load(), total);
    return seconds;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string path = argc > 1 && *argv[1] ? argv[1] : std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    wqtest::H264Clip clip(path);
    if (!clip.ok() || !clip[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const int frames = passes * static_cast<int>(clip.size());
    // The three interleaved, so each run of each sees the same machine.
    std::vector<double> decoder, player, copying, ratioPlayer, ratioCopying;
    for (int r = 0; r < runs; ++r) {
        decoder.push_back(BareDecoder(clip, passes));
        NullDisplay nothing;
        player.push_back(Player(clip, passes, nothing));
        CopyingDisplay copy;
        copying.push_back(Player(clip, passes, copy));
        ratioPlayer.push_back(player.back() / decoder.back());
        ratioCopying.push_back(copying.back() / decoder.back());
    }
    auto line = [](const char *name, std::vector<double> v, const char *unit) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        std::printf("%s median %.3f%s, min %.3f, max %.3f\n", name, median, unit, v.front(), v.back());
        return median;
    };
    std::printf("frames: %d of %s, %d runs\n", frames, path.c_str(), runs);
    const double d = line("bare decoder:               ", decoder, " s");
    const double p = line("player:                     ", player, " s");
    const double c = line("player with the tile's copy:", copying, " s");
    std::printf("(%.1f, %.1f and %.1f pictures per second)\n", frames / d, frames / p, frames / c);
    line("ratio player player/decoder:", ratioPlayer, "");
    line("ratio player_copy (with the tile's copy)/decoder:", ratioCopying, "");
    return 0;
}
