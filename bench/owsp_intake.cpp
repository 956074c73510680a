// Intake of the type-length-value live protocol: how many frames per second one
// OwspParser takes in from the fake device on loopback when a 1080p clip is
// sent as fast as the socket allows, and its CPU time per frame against the
// time it takes to decode one frame of the same clip (the reference, measured
// in the same run). The device runs in a child process so that the CPU time
// measured here is the client's alone.
//
//   bench_owsp_intake [seconds]
#include "IntakeHarness.h"
#include "H264Clip.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "FfmpegH264Decoder.h"
#include "NetUtils.h"
#include "OWSPParser/OwspParser.h"
#include "OwspFakeDevice.h"
#include "OwspWire.h"

namespace {

using Clock = std::chrono::steady_clock;

// The receive loop as it was before: a 25 ms sleep before every read of at
// most 10,240 bytes. Returns the bytes taken in per second.
double OldLoopBytesPerSecond(int port, double seconds) {
    int sock = CreateTcpSocket();
    if (ConnectWithTimeout(sock, "127.0.0.1", port) != 0) return 0;
    uint8_t login[owsp::kLoginRequestSize];
    owsp::BuildLoginRequest(login, "admin", "", 0);
    SendData(sock, login, sizeof login);
    std::vector<uint8_t> buf(10240);
    uint64_t total = 0;
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        SleepMs(25);
        int n = RecvIfReady(sock, buf.data(), static_cast<int>(buf.size()));
        if (n < 0) break;
        total += static_cast<uint64_t>(n);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    CloseSocket(sock);
    return total / wall;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = bench::SecondsArgument(argc, argv);
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/fhd_25_64k.h264";
    const std::vector<uint8_t> raw = wqtest::ReadFileBytes(clip);
    if (raw.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::vector<OwspClipFrame> units = OwspCutAccessUnits(raw);

    // ---- the device in a child process
    OwspFakeDeviceOptions o;
    o.clipPath = clip;
    o.fps = 0;  // as fast as the socket allows
    o.loop = true;
    bench::DeviceProcess device;
    const int port = device.Start<OwspFakeDevice>(o);
    if (port <= 0) {
        std::fprintf(stderr, "the fake device did not start\n");
        return 1;
    }

    // ---- intake: one parser, one consumer copying frames out as a player does
    std::freopen("/dev/null", "w", stdout);  // the connect line
    OwspParser parser;
    parser.Prepare("127.0.0.1", port, "admin", "", 0, 0);
    if (parser.StartStream() != 1) {
        std::fprintf(stderr, "cannot connect to the fake device\n");
        return 1;
    }
    const bench::Intake intake = bench::MeasureIntake(parser, seconds);
    parser.Stop();
    const double oldBytesPerSecond = OldLoopBytesPerSecond(port, 1.0);
    device.Stop();
    std::fclose(stdout);

    // ---- reference: decoding the same frames on one thread
    const bench::Decoding decoding = bench::DecodeReference(units, 3);
    const double wall = intake.wall, cpu = intake.cpu, consumerCpu = intake.consumerCpu;
    const double decodeCpu = decoding.cpu, decodeWall = decoding.wall;
    const int pictures = decoding.pictures;

    const double n = intake.frames;
    if (n <= 0 || pictures <= 0) {
        std::fprintf(stderr, "no frames (intake %.0f, decoded %d)\n", n, pictures);
        return 1;
    }
    const double intakeCpuPerFrame = cpu / n;
    const double receiveCpuPerFrame = (cpu - consumerCpu) / n;
    const double decodePerFrame = decodeCpu / pictures;
    std::fprintf(stderr, "clip %s: %zu frames, %.1f KB per frame on average\n", clip.c_str(), units.size(),
                 raw.size() / 1024.0 / units.size());
    std::fprintf(stderr, "intake        %.0f frames/s  (%.1f MB/s, %.0f frames in %.2f s, %.1f x real time at 25 fps)\n",
                 n / wall, intake.bytes / wall / 1e6, n, wall, n / wall / 25.0);
    // Each frame travels with 28 bytes of packet and item heads.
    const double oldFramesPerSecond = oldBytesPerSecond / (raw.size() / static_cast<double>(units.size()) + 28);
    std::fprintf(stderr, "old loop      %.1f frames/s  (%.2f MB/s: a 25 ms sleep before each 10,240-byte read)\n",
                 oldFramesPerSecond, oldBytesPerSecond / 1e6);
    std::fprintf(stderr, "ratio intake / old loop    %.0f\n", n / wall / oldFramesPerSecond);
    std::fprintf(stderr, "intake CPU    %.1f us per frame  (receive thread %.1f us, consumer copy %.1f us)\n",
                 intakeCpuPerFrame * 1e6, receiveCpuPerFrame * 1e6, consumerCpu / n * 1e6);
    std::fprintf(stderr, "decode        %.1f us per frame  (%.0f pictures/s on one thread, %d pictures, wall %.2f s)\n",
                 decodePerFrame * 1e6, pictures / decodeCpu, pictures, decodeWall);
    std::fprintf(stderr, "ratio intake CPU / decode  %.3f\n", intakeCpuPerFrame / decodePerFrame);
    return 0;
}
