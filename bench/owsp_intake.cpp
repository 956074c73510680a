// Intake of the type-length-value live protocol: CPU time per frame of one
// OwspParser (its receive thread and a consumer copying frames out as a player
// does) taking a 1080p clip from the fake device on loopback as fast as the
// socket allows, against a plain recv loop reading the same stream from the
// same device after the same login. The device runs in a child process, so
// the CPU time measured is the client's alone.
//
//   bench_owsp_intake [seconds per run] [runs]
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "H264Clip.h"
#include "IntakeHarness.h"
#include "NetUtils.h"
#include "OWSPParser/OwspParser.h"
#include "OwspFakeDevice.h"
#include "OwspWire.h"

int main(int argc, char **argv) {
    const bench::RunPlan plan = bench::RunPlanFromArguments(argc, argv);
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/fhd_25_64k.h264";
    const std::vector<uint8_t> raw = wqtest::ReadFileBytes(clip);
    if (raw.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::vector<OwspClipFrame> units = OwspCutAccessUnits(raw);
    if (units.empty()) return 1;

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

    auto startParser = [port] { return bench::StartParser<OwspParser>(port); };
    // The parser's own opening: connect, then the login request for channel 0.
    auto openStream = [port]() {
        int sock = CreateTcpSocket();
        if (ConnectWithTimeout(sock, "127.0.0.1", port) != 0) return -1;
        uint8_t login[owsp::kLoginRequestSize];
        owsp::BuildLoginRequest(login, "admin", "", 0);
        if (SendData(sock, login, sizeof login) != int(sizeof login)) {
            CloseSocket(sock);
            return -1;
        }
        return sock;
    };
    // Each frame travels with 28 bytes of packet and item heads.
    const double wireBytesPerFrame = raw.size() / double(units.size()) + 28;
    return bench::CompareWithRecvLoop("owsp", clip, units.size(), wireBytesPerFrame, plan, startParser, openStream);
}
