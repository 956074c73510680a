// Intake of the SDVR/HBMS family: how many frames per second one HbParser
// takes in from the fake recorder on loopback when a 1080p clip is sent as
// fast as the socket allows, against the receive loop it replaces (a 100 ms
// sleep before each read of at most 20,480 bytes), and its CPU time per frame
// against the time it takes to decode one frame of the same clip (the
// reference, measured in the same run). The recorder runs in a child process
// so that the CPU time measured here is the client's alone.
//
//   bench_hb_intake [seconds]
#include "IntakeHarness.h"
#include "H264Clip.h"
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

#include "FfmpegH264Decoder.h"
#include "HBParser/HbParser.h"
#include "HBParser/HbWire.h"
#include "HbFakeDevice.h"
#include "NetUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

// The receive loop as it was: a 100 ms sleep before every read of at most
// 20,480 bytes, on a stream opened with a logged-in session. Bytes per second.
double OldLoopBytesPerSecond(int port, double seconds) {
    HbParser login;
    if (login.Prepare("127.0.0.1", port, "admin", "", 0, 0) != 1) return 0;
    int sock = CreateTcpSocket();
    if (ConnectWithTimeout(sock, "127.0.0.1", port) != 0) return 0;
    uint8_t request[hb::kHeadSize + hb::kStreamRequestBodySize];
    hb::WriteHead(request, hb::Head{login.SessionId(), hb::kCmdStream, hb::kStreamRequestBodySize, 1});
    hb::BuildStreamRequestBody(request + hb::kHeadSize, 0, 0);
    SendData(sock, request, sizeof request);
    uint8_t answer[16];
    RecvWithTimeout(sock, answer, sizeof answer);
    uint8_t channel[17] = {'S', 'D', 'V', 'R'};
    hb::WriteHead(channel, hb::Head{login.SessionId(), hb::kCmdStreamChannel, 0, 1});
    SendData(sock, channel, sizeof channel);
    std::vector<uint8_t> buf(20480);
    uint64_t total = 0;
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        SleepMs(100);
        int n = RecvIfReady(sock, buf.data(), static_cast<int>(buf.size()));
        if (n < 0) break;
        total += static_cast<uint64_t>(n);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    CloseSocket(sock);
    login.Stop();
    return total / wall;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = bench::SecondsArgument(argc, argv);
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const std::vector<uint8_t> raw = wqtest::ReadFileBytes(clip);
    if (raw.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::vector<HbClipFrame> units = HbCutClip(raw);

    HbFakeDeviceOptions o;
    o.clipPath = clip;
    o.fps = 0;   // as fast as the socket allows
    bench::DeviceProcess device;
    const int port = device.Start<HbFakeDevice>(o);
    if (port <= 0) {
        std::fprintf(stderr, "the fake recorder did not start\n");
        return 1;
    }

    // ---- intake: one parser, one consumer copying frames out as a player does
    std::freopen("/dev/null", "w", stdout);   // the connect lines
    HbParser parser;
    if (parser.Prepare("127.0.0.1", port, "admin", "", 0, 0) != 1 || parser.StartStream() != 1) {
        std::fprintf(stderr, "cannot connect to the fake recorder\n");
        return 1;
    }
    const bench::Intake intake = bench::MeasureIntake(parser, seconds);
    parser.Stop();
    const double oldBytesPerSecond = OldLoopBytesPerSecond(port, 2.0);
    device.Stop();
    std::fclose(stdout);

    // ---- reference: decoding the same frames on one thread
    const bench::Decoding decoding = bench::DecodeReference(units, 2);
    const double wall = intake.wall, cpu = intake.cpu, consumerCpu = intake.consumerCpu;
    const double decodeCpu = decoding.cpu;
    const int pictures = decoding.pictures;

    const double n = intake.frames;
    if (n <= 0 || pictures <= 0) {
        std::fprintf(stderr, "no frames (intake %.0f, decoded %d)\n", n, pictures);
        return 1;
    }
    const double frameBytes = raw.size() / static_cast<double>(units.size()) + 16;   // each unit has a 16-byte head
    const double oldFramesPerSecond = oldBytesPerSecond / frameBytes;
    std::fprintf(stderr, "clip %s: %zu frames, %.1f KB per frame on average\n", clip.c_str(), units.size(),
                 raw.size() / 1024.0 / units.size());
    std::fprintf(stderr, "intake        %.0f frames/s  (%.1f MB/s, %.1f x real time at 25 fps)\n", n / wall,
                 intake.bytes / wall / 1e6, n / wall / 25.0);
    std::fprintf(stderr, "old loop      %.1f frames/s  (%.2f MB/s: a 100 ms sleep before each 20,480-byte read)\n",
                 oldFramesPerSecond, oldBytesPerSecond / 1e6);
    std::fprintf(stderr, "ratio intake / old loop    %.0f\n", n / wall / oldFramesPerSecond);
    std::fprintf(stderr, "intake CPU    %.1f us per frame  (consumer copy %.1f us)\n", cpu / n * 1e6,
                 consumerCpu / n * 1e6);
    std::fprintf(stderr, "decode        %.1f us per frame\n", decodeCpu / pictures * 1e6);
    std::fprintf(stderr, "ratio intake CPU / decode  %.3f\n", cpu / n / (decodeCpu / pictures));
    return 0;
}
