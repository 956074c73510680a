// Intake of the ZSLB media port: CPU time per frame of one ZslbParser (its
// threads and a consumer copying frames out as a player does) taking a 1080p
// clip from the fake device on loopback as fast as the client reads, against
// a plain recv loop reading the same stream from the same device after the
// same login and live request. The device runs in a child process, so the CPU
// time measured is the client's alone.
//
//   bench_zslb_intake [seconds per run] [runs]
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "IntakeHarness.h"
#include "NetUtils.h"
#include "ZSLBParser/ZslbParser.h"
#include "ZSLBParser/ZslbWire.h"
#include "ZslbFakeDevice.h"

namespace {

// Reads exactly `count` bytes (dropped); false when they do not come.
bool Skip(int sock, size_t count) {
    std::vector<uint8_t> buffer(4096);
    while (count > 0) {
        const int want = int(std::min(count, buffer.size()));
        const int n = RecvWait(sock, buffer.data(), want, GetRecvTimeoutMs());
        if (n <= 0) return false;
        count -= size_t(n);
    }
    return true;
}

// Sends one request and reads its answer head; false on any failure.
bool Ask(int sock, const zslb::Request &request, zslb::AnswerHead *answer) {
    uint8_t head[zslb::kAnswerHeadSize];
    if (SendData(sock, request.data(), int(request.size())) != int(request.size())) return false;
    size_t held = 0;
    while (held < sizeof head) {
        const int n = RecvWait(sock, head + held, int(sizeof head - held), GetRecvTimeoutMs());
        if (n <= 0) return false;
        held += size_t(n);
    }
    *answer = zslb::ReadAnswerHead(head);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const bench::RunPlan plan = bench::RunPlanFromArguments(argc, argv);
    const std::string path = std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const wqtest::H264Clip clip(path);
    if (!clip.ok()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }

    ZslbFakeDeviceOptions o;
    o.clipPath = path;
    o.fps = 0;
    o.audioEvery = 0;   // video only, so that both sides count the same frames
    bench::DeviceProcess device;
    const int port = device.Start<ZslbFakeDevice>(o);
    if (port <= 0) {
        std::fprintf(stderr, "the fake device did not start\n");
        return 1;
    }

    auto startParser = [port] { return bench::StartParser<ZslbParser>(port); };
    // A login on its own connection, then the live request on the media
    // connection; its answer and the 512 bytes behind it come before the stream.
    auto openStream = [port]() {
        zslb::AnswerHead answer{};
        int sock = CreateTcpSocket();
        if (ConnectWithTimeout(sock, "127.0.0.1", port) != 0) return -1;
        const bool loggedIn = Ask(sock, zslb::LoginRequest("admin", ""), &answer) && zslb::LoginLevel(answer.code) >= 0;
        CloseSocket(sock);
        if (!loggedIn) return -1;
        sock = CreateTcpSocket();
        if (ConnectWithTimeout(sock, "127.0.0.1", port) != 0) return -1;
        if (!Ask(sock, zslb::LiveRequest(0, 0, "admin", ""), &answer) || answer.code != 0 ||
            !Skip(sock, std::max<size_t>(answer.length + 512, zslb::kAnswerHeadSize) - zslb::kAnswerHeadSize)) {
            CloseSocket(sock);
            return -1;
        }
        return sock;
    };
    // Each frame travels with a 24-byte chunk head, 40 bytes before a key frame.
    const double keyFrames = double(std::count_if(clip.units().begin(), clip.units().end(),
                                                  [](const wqtest::H264AccessUnit &u) { return u.keyFrame; }));
    const double wireBytesPerFrame =
        (clip.raw().size() + 24.0 * clip.size() + 16.0 * keyFrames) / double(clip.size());
    return bench::CompareWithRecvLoop("zslb", path, clip.size(), wireBytesPerFrame, plan, startParser, openStream);
}
