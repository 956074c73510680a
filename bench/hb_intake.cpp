// Intake of the SDVR/HBMS family: CPU time per frame of one HbParser (its
// threads and a consumer copying frames out as a player does) taking a 1080p
// clip from the fake recorder on loopback as fast as the socket allows,
// against a plain recv loop reading the same stream from the same recorder,
// asked for by the same requests on a session logged in the same way. The
// recorder runs in a child process, so the CPU time measured is the client's
// alone.
//
//   bench_hb_intake [seconds per run] [runs]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "HBParser/HbParser.h"
#include "HBParser/HbWire.h"
#include "HbFakeDevice.h"
#include "IntakeHarness.h"
#include "NetUtils.h"

int main(int argc, char **argv) {
    const bench::RunPlan plan = bench::RunPlanFromArguments(argc, argv);
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/fhd_25.h264";
    const std::vector<uint8_t> raw = wqtest::ReadFileBytes(clip);
    if (raw.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::vector<HbClipFrame> units = HbCutClip(raw);
    if (units.empty()) return 1;

    HbFakeDeviceOptions o;
    o.clipPath = clip;
    o.fps = 0;   // as fast as the socket allows
    bench::DeviceProcess device;
    const int port = device.Start<HbFakeDevice>(o);
    if (port <= 0) {
        std::fprintf(stderr, "the fake recorder did not start\n");
        return 1;
    }

    auto startParser = [port] { return bench::StartParser<HbParser>(port); };
    // The session the recv loop's stream belongs to, logged in by a parser
    // (whose control connection then runs as it does beside the intake).
    std::unique_ptr<HbParser> session;
    auto openStream = [port, &session]() {
        if (session) session->Stop();
        session = std::make_unique<HbParser>();
        if (session->Prepare("127.0.0.1", port, "admin", "", 0, 0) != 1) return -1;
        int sock = CreateTcpSocket();
        if (ConnectWithTimeout(sock, "127.0.0.1", port) != 0) return -1;
        uint8_t request[hb::kHeadSize + hb::kStreamRequestBodySize];
        hb::WriteHead(request, hb::Head{session->SessionId(), hb::kCmdStream, hb::kStreamRequestBodySize, 1});
        hb::BuildStreamRequestBody(request + hb::kHeadSize, 0, 0);
        uint8_t answer[hb::kHeadSize];
        uint8_t channel[hb::kHeadSize + 1] = {};
        hb::WriteHead(channel, hb::Head{session->SessionId(), hb::kCmdStreamChannel, 0, 1});
        if (SendData(sock, request, sizeof request) != int(sizeof request) ||
            RecvWithTimeout(sock, answer, sizeof answer) <= 0 ||
            SendData(sock, channel, sizeof channel) != int(sizeof channel)) {
            CloseSocket(sock);
            return -1;
        }
        return sock;
    };
    // Each unit travels with a 16-byte head.
    const double wireBytesPerFrame = raw.size() / double(units.size()) + hb::kHeadSize;
    const int status =
        bench::CompareWithRecvLoop("hb", clip, units.size(), wireBytesPerFrame, plan, startParser, openStream);
    if (session) session->Stop();
    return status;
}
