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

#include "IntakeHarness.h"
#include "FfmpegH264Decoder.h"
#include "H264Clip.h"
#include "NetUtils.h"
#include "ZSLBParser/ZslbParser.h"
#include "ZslbFakeDevice.h"

int main(int argc, char **argv) {
    const double seconds = bench::SecondsArgument(argc, argv);
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const wqtest::H264Clip units(clip);
    if (!units.ok()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }

    ZslbFakeDeviceOptions o;
    o.clipPath = clip;
    o.fps = 0;
    bench::DeviceProcess device;
    const int port = device.Start<ZslbFakeDevice>(o);
    if (port <= 0) {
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
    const bench::Intake intake = bench::MeasureIntake(*parser, seconds);
    parser.reset();
    device.Stop();
    std::fclose(stdout);

    // ---- reference: decoding the clip's frames on one thread
    const bench::Decoding decoding = bench::DecodeReference(units.units(), 3);
    const double wall = intake.wall, cpu = intake.cpu, consumerCpu = intake.consumerCpu;
    const double decodeCpu = decoding.cpu;
    const int pictures = decoding.pictures;

    const double n = intake.frames;
    if (n <= 0 || pictures <= 0) {
        std::fprintf(stderr, "no frames (intake %.0f, decoded %d)\n", n, pictures);
        return 1;
    }
    const double intakePerFrame = cpu / n, decodePerFrame = decodeCpu / pictures;
    std::fprintf(stderr, "clip %s: %zu frames, %.1f KB per frame on average\n", clip.c_str(), units.size(),
                 units.raw().size() / 1024.0 / double(units.size()));
    std::fprintf(stderr, "intake        %.0f frames/s  (%.1f MB/s, %.0f frames in %.2f s, %.1f x real time at 25 fps)\n",
                 n / wall, intake.bytes / wall / 1e6, n, wall, n / wall / 25.0);
    std::fprintf(stderr, "intake CPU    %.1f us per frame  (receive thread %.1f us, consumer copy %.1f us)\n",
                 intakePerFrame * 1e6, (cpu - consumerCpu) / n * 1e6, consumerCpu / n * 1e6);
    std::fprintf(stderr, "decode        %.1f us per frame  (%.0f pictures/s on one thread)\n", decodePerFrame * 1e6,
                 pictures / decodeCpu);
    std::fprintf(stderr, "ratio intake CPU / decode  %.3f\n", intakePerFrame / decodePerFrame);
    return 0;
}
