// The player's own cost: frames of a 1080p clip through the scripted parser's
// frame queue, the player's decode thread and a display that takes each
// picture as the video tile does, against a plain loop doing the same work in
// the same run: the same feeder filling the same kind of queue, one thread
// taking each frame, decoding it into a buffer no one holds and handing that
// buffer to the same display. Both sides are measured in CPU seconds of the
// whole process from the first frame queued to the last picture handed over,
// so the feeder's copies and the hand-over count on both sides and the
// player's start and stop on neither. Prints medians and spreads of the
// interleaved runs and the ratio on one line (1.00 means no overhead).
//
//   bench_player [clip] [passes] [runs]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchUtil.h"
#include "FakeParser.h"
#include "H264Clip.h"
#include "FfmpegH264Decoder.h"
#include "WQPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kAhead = 40;   // frames the device keeps ahead of the decoder

// Takes each picture as the video tile does on the player's thread: keeps
// the shared picture under a lock until the screen would take it.
class TileLikeDisplay : public WQVideoDisplay {
public:
    void setDeviceName(const std::string &) override {}
    void setTitle(const std::string &) override {}
    void setRecording(bool) override {}
    void resizeTexture(int, int) override {}
    void displayYUV422(const uint8_t *, int, int) override { count(); }
    void showPicture(const std::shared_ptr<const WQPicture> &picture) override {
        {
            std::lock_guard<std::mutex> state(m_stateMutex);
            m_shared = picture;
        }
        count();
    }
    void clear() override {}
    bool waitFor(int total) {
        std::unique_lock<std::mutex> l(m_countLock);
        return m_counted.wait_for(l, std::chrono::seconds(120), [&] { return m_pictures >= total; });
    }
    int pictures() {
        std::lock_guard<std::mutex> l(m_countLock);
        return m_pictures;
    }

private:
    void count() {
        std::lock_guard<std::mutex> l(m_countLock);
        ++m_pictures;
        m_counted.notify_all();
    }
    std::mutex m_stateMutex, m_countLock;
    std::condition_variable m_counted;
    int m_pictures = 0;
    std::shared_ptr<const WQPicture> m_shared;
};

// Keeps the queue kAhead frames ahead until `total` frames were queued.
class Feeder {
public:
    Feeder(const wqtest::H264Clip &clip, wqtest::FakeParser &fake, int total) : m_total(total) {
        fake.QueueClip(clip, 25, 0, kAhead, 25, 0, 1920, 1080);
        m_thread = std::thread([&clip, &fake, this] {
            uint32_t ts = kAhead * 40;
            int queued = kAhead;
            for (int pass = 0; queued < m_total && m_feeding; ++pass) {
                for (size_t i = pass == 0 ? kAhead : 0; i < clip.size() && queued < m_total && m_feeding; ++i, ++queued) {
                    while (fake.FramesLeft() > int(kAhead) && m_feeding)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    const auto &au = clip[i];
                    fake.QueueFrame(au.bytes.data(), au.bytes.size(), au.keyFrame, ts += 40, 25, 1920, 1080);
                }
            }
        });
    }
    ~Feeder() {
        m_feeding = false;
        m_thread.join();
    }

private:
    const int m_total;
    std::atomic<bool> m_feeding{true};
    std::thread m_thread;
};

// CPU seconds of the plain loop.
double PlainLoop(const wqtest::H264Clip &clip, int total) {
    wqtest::FakeParser fake;
    TileLikeDisplay display;
    std::unique_ptr<FfmpegH264Decoder> decoder(FfmpegH264Decoder::create());
    std::vector<std::shared_ptr<WQPicture>> buffers;
    for (int i = 0; i < 3; ++i) buffers.push_back(std::make_shared<WQPicture>());
    FrameCopy frame;
    const double cpu0 = bench::ProcessCpuSeconds();
    {
        Feeder feeder(clip, fake, total);
        for (int got = 0; got < total;) {
            _FrameInfo *f = fake.GetNextFrame(frame);
            if (!f) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            ++got;
            std::shared_ptr<WQPicture> picture;
            for (auto &b : buffers)
                if (b.use_count() == 1) picture = b;
            if (!picture) continue;
            int size = 0, w = 0, h = 0;
            int r = decoder->decode(reinterpret_cast<const char *>(f->pContent), int(f->nLength),
                                    reinterpret_cast<char *>(picture->bytes.data()), int(picture->bytes.size()), &size,
                                    &w, &h);
            if (r == -2) {
                picture->bytes.assign(size_t(size), 0);
                r = decoder->decode(nullptr, 0, reinterpret_cast<char *>(picture->bytes.data()), size, &size, &w, &h);
            }
            if (r != 0) continue;
            picture->width = w;
            picture->height = h;
            display.showPicture(picture);
        }
    }
    const double cpu = bench::ProcessCpuSeconds() - cpu0;
    if (display.pictures() != total) std::fprintf(stderr, "plain loop showed %d of %d pictures\n", display.pictures(), total);
    return cpu;
}

// CPU seconds of the player doing the same.
double Player(const wqtest::H264Clip &clip, int total) {
    auto *fake = new wqtest::FakeParser;
    TileLikeDisplay display;
    double cpu = 0;
    {
        WQPlayer player(0, fake);
        player.setOpenDisplay(&display);
        WQParams params;
        params.set(kAddress, "127.0.0.1");
        params.set(kPort, 8000);
        params.set(kChannelNumber, 0);
        const double cpu0 = bench::ProcessCpuSeconds();
        {
            Feeder feeder(clip, *fake, total);
            player.start(params, 0);
            display.waitFor(total);
            cpu = bench::ProcessCpuSeconds() - cpu0;
        }
        player.stop();
    }
    if (display.pictures() != total) std::fprintf(stderr, "player showed %d of %d pictures\n", display.pictures(), total);
    return cpu;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string path = argc > 1 && *argv[1] ? argv[1] : std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    const int runs = argc > 3 ? std::max(5, std::atoi(argv[3])) : 7;
    wqtest::H264Clip clip(path);
    if (!clip.ok() || !clip[0].keyFrame) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const int frames = passes * static_cast<int>(clip.size());
    // Interleaved, so each run of each sees the same machine.
    std::vector<double> plain, player, ratio;
    for (int r = 0; r < runs; ++r) {
        plain.push_back(PlainLoop(clip, frames));
        player.push_back(Player(clip, frames));
        ratio.push_back(player.back() / plain.back());
    }
    auto line = [](const char *name, std::vector<double> v, const char *unit) {
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        std::printf("%s median %.3f%s, min %.3f, max %.3f\n", name, median, unit, v.front(), v.back());
        return median;
    };
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("frames: %d of %s, %d runs, CPU seconds of the process, load %.1f %.1f %.1f\n", frames, path.c_str(),
                runs, load[0], load[1], load[2]);
    const double d = line("plain loop:", plain, " s");
    const double p = line("player:    ", player, " s");
    std::printf("(%.1f and %.1f pictures per CPU second)\n", frames / d, frames / p);
    line("ratio player cpu player/plain loop (tile hand-over included):", ratio, "");
    return 0;
}
