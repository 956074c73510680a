// Intake of the 500-byte request protocol family: how many frames per second
// one RmParser takes in from the fake recorder on loopback when a 1080p clip
// is sent as fast as the socket allows, against the receive loop it replaces
// (a 30 ms sleep before each read of at most 10,240 bytes), and its CPU time
// per frame against the time it takes to decode one frame of the same clip
// (the reference, measured in the same run). The recorder runs in a child
// process so that the CPU time measured here is the client's alone.
//
//   bench_rm_intake [seconds]
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "IntakeHarness.h"
#include "NetUtils.h"
#include "RMParser/RmParser.h"
#include "RMParser/RmWire.h"
#include "RmFakeDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

// The receive loop as it was: a 30 ms sleep before every read of at most
// 10,240 bytes, on a logged-in stream connection. Bytes per second.
double OldLoopBytesPerSecond(int port, double seconds) {
    int sock = CreateTcpSocket();
    if (ConnectWithTimeout(sock, "127.0.0.1", port) != 0) return 0;
    uint8_t credentials[rm::kCredentialsSize];
    rm::BuildCredentials(credentials, "admin", "");
    rm::Request login;
    rm::BuildLogin(login, 25, 0, 0, credentials);
    SendData(sock, login, sizeof login);
    uint8_t answer[rm::kAnswerHeadSize];
    RecvWithTimeout(sock, answer, sizeof answer);
    std::vector<uint8_t> buf(10240);
    uint64_t total = 0;
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
        SleepMs(30);
        const int n = RecvIfReady(sock, buf.data(), static_cast<int>(buf.size()));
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
    const std::string path = std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    wqtest::H264Clip clip(path);
    if (!clip.ok()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }

    RmFakeDeviceOptions o;
    o.clipPath = path;
    o.fps = 0;   // as fast as the socket allows
    bench::DeviceProcess device;
    const int port = device.Start<RmFakeDevice>(o);
    if (port <= 0) {
        std::fprintf(stderr, "the fake recorder did not start\n");
        return 1;
    }

    // ---- intake: one parser, one consumer copying frames out as a player does
    std::freopen("/dev/null", "w", stdout);   // the client's diagnostic lines
    RmParser parser;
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
    const bench::Decoding decoding = bench::DecodeReference(clip.units(), 2);
    const double n = intake.frames;
    if (n <= 0 || decoding.pictures <= 0) {
        std::fprintf(stderr, "no frames (intake %.0f, decoded %d)\n", n, decoding.pictures);
        return 1;
    }
    const double frameBytes = clip.raw().size() / static_cast<double>(clip.size()) + 24 + 8;   // chunk head, time
    const double oldFramesPerSecond = oldBytesPerSecond / frameBytes;
    std::fprintf(stderr, "clip %s: %zu frames, %.1f KB per frame on average\n", path.c_str(), clip.size(),
                 clip.raw().size() / 1024.0 / clip.size());
    std::fprintf(stderr, "intake        %.0f frames/s  (%.1f MB/s, %.1f x real time at 25 fps)\n", n / intake.wall,
                 intake.bytes / intake.wall / 1e6, n / intake.wall / 25.0);
    std::fprintf(stderr, "old loop      %.1f frames/s  (%.2f MB/s: a 30 ms sleep before each 10,240-byte read)\n",
                 oldFramesPerSecond, oldBytesPerSecond / 1e6);
    std::fprintf(stderr, "ratio intake / old loop    %.0f\n", n / intake.wall / oldFramesPerSecond);
    std::fprintf(stderr, "intake CPU    %.1f us per frame  (consumer copy %.1f us)\n", intake.cpu / n * 1e6,
                 intake.consumerCpu / n * 1e6);
    std::fprintf(stderr, "decode        %.1f us per frame\n", decoding.cpu / decoding.pictures * 1e6);
    std::fprintf(stderr, "ratio intake CPU / decode  %.3f\n", intake.cpu / n / (decoding.cpu / decoding.pictures));
    return 0;
}
