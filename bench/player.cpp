// The player's own cost: frames of a 1080p clip through the scripted parser's
// frame queue, the player's decode thread and a display that draws nothing,
// as fast as they go, against the bare decoder over the same frames in the
// same run. Prints both times and player/decoder (1.00 means no overhead).
//
//   bench_player [clip] [passes] [runs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

double Player(const wqtest::H264Clip &clip, int passes) {
    auto *fake = new wqtest::FakeParser;
    NullDisplay display;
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
    const std::string path = argc > 1 ? argv[1] : std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
    wqtest::H264Clip clip(path);
    if (!clip.ok() || !clip[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const int frames = passes * static_cast<int>(clip.size());
    // Alternate the two and keep the best of each, so both see the same machine.
    double bestDecoder = 1e9, bestPlayer = 1e9;
    for (int r = 0; r < runs; ++r) {
        bestDecoder = std::min(bestDecoder, BareDecoder(clip, passes));
        bestPlayer = std::min(bestPlayer, Player(clip, passes));
    }
    std::printf("frames: %d of %s\n", frames, path.c_str());
    std::printf("bare decoder: %.3f s (%.1f fps)\n", bestDecoder, frames / bestDecoder);
    std::printf("player:       %.3f s (%.1f fps)\n", bestPlayer, frames / bestPlayer);
    std::printf("player/decoder: %.3f\n", bestPlayer / bestDecoder);
    return 0;
}
