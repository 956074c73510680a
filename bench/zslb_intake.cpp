// Intake of the ZSLB media port: how many frames per second one ZslbParser
// takes in from the fake device on loopback when a 1080p clip is sent as fast
// as the client reads (--fps 0), and the client's CPU time per frame against
// the time one frame of the same clip takes to decode (measured in the same
// run). The device runs in a child process, so the CPU time measured here is
// the client's alone.
//
//   bench_zslb_intake [seconds]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchUtil.h"
#include "FfmpegH264Decoder.h"
#include "H264Clip.h"
#include "NetUtils.h"
#include "ZSLBParser/ZslbParser.h"
#include "ZslbFakeDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

// Child: serves the clip until the parent closes the pipe.
[[noreturn]] void RunDevice(const std::string &clip, int portPipe, int stopPipe) {
    ZslbFakeDeviceOptions o;
    o.clipPath = clip;
    o.fps = 0;
    ZslbFakeDevice device(o);
    int port = device.Start() ? device.Port() : -1;
    if (write(portPipe, &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(stopPipe, &c, 1) > 0) {
    }
    device.Stop();
    _exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    if (seconds <= 0) seconds = 3;
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const wqtest::H264Clip units(clip);
    if (!units.ok()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }

    int portPipe[2], stopPipe[2];
    if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) return 1;
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        close(portPipe[0]);
        close(stopPipe[1]);
        RunDevice(clip, portPipe[1], stopPipe[0]);
    }
    close(portPipe[1]);
    close(stopPipe[0]);
    int port = -1;
    if (read(portPipe[0], &port, sizeof port) != sizeof port || port <= 0) {
        std::fprintf(stderr, "the fake device did not start\n");
        return 1;
    }

    // ---- intake: one parser, one consumer copying frames out as a player does
    std::freopen("/dev/null", "w", stdout);  // the parser's progress lines
    auto parser = std::make_unique<ZslbParser>();
    parser->Prepare("127.0.0.1", port, "admin", "", 0, 0);
    if (parser->StartStream() != 1) {
        std::fprintf(stderr, "cannot start the stream from the fake device\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
    FrameCopy drain;
    while (parser->GetNextFrame(drain)) {
    }
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> frames{0}, bytes{0};
    double consumerCpu = 0;
    const double cpu0 = bench::ProcessCpuSeconds();
    const auto t0 = Clock::now();
    std::thread consumer([&] {
        const double c0 = bench::ThreadCpuSeconds();
        FrameCopy f;
        while (!quit) {
            if (parser->GetNextFrame(f)) {
                ++frames;
                bytes += f.info.nLength;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        consumerCpu = bench::ThreadCpuSeconds() - c0;
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    quit = true;
    consumer.join();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = bench::ProcessCpuSeconds() - cpu0;
    parser.reset();
    close(stopPipe[1]);
    waitpid(child, nullptr, 0);
    std::fclose(stdout);

    // ---- reference: decoding the clip's frames on one thread
    std::unique_ptr<FfmpegH264Decoder> dec(FfmpegH264Decoder::create());
    if (!dec) return 1;
    std::vector<char> out(1920 * 1080 * 2);
    int pictures = 0;
    const double d0 = bench::ThreadCpuSeconds();
    for (int run = 0; run < 3; ++run)
        for (const auto &u : units.units()) {
            int size = 0, w = 0, h = 0;
            if (dec->decode(reinterpret_cast<const char *>(u.bytes.data()), int(u.bytes.size()), out.data(),
                            int(out.size()), &size, &w, &h) == 0)
                ++pictures;
        }
    const double decodeCpu = bench::ThreadCpuSeconds() - d0;

    const double n = double(frames.load());
    if (n <= 0 || pictures <= 0) {
        std::fprintf(stderr, "no frames (intake %.0f, decoded %d)\n", n, pictures);
        return 1;
    }
    const double intakePerFrame = cpu / n, decodePerFrame = decodeCpu / pictures;
    std::fprintf(stderr, "clip %s: %zu frames, %.1f KB per frame on average\n", clip.c_str(), units.size(),
                 units.raw().size() / 1024.0 / double(units.size()));
    std::fprintf(stderr, "intake        %.0f frames/s  (%.1f MB/s, %.0f frames in %.2f s, %.1f x real time at 25 fps)\n",
                 n / wall, double(bytes.load()) / wall / 1e6, n, wall, n / wall / 25.0);
    std::fprintf(stderr, "intake CPU    %.1f us per frame  (receive thread %.1f us, consumer copy %.1f us)\n",
                 intakePerFrame * 1e6, (cpu - consumerCpu) / n * 1e6, consumerCpu / n * 1e6);
    std::fprintf(stderr, "decode        %.1f us per frame  (%.0f pictures/s on one thread)\n", decodePerFrame * 1e6,
                 pictures / decodeCpu);
    std::fprintf(stderr, "ratio intake CPU / decode  %.3f\n", intakePerFrame / decodePerFrame);
    return 0;
}
