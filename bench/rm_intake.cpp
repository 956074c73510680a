// Intake of the 500-byte request protocol family: CPU time per frame of one
// RmParser (its receive thread and a consumer copying frames out as a player
// does) taking a 1080p clip from the fake recorder on loopback as fast as the
// socket allows, against a plain recv loop reading the same stream from the
// same recorder after the same login. The recorder runs in a child process, so
// the CPU time measured is the client's alone.
//
//   bench_rm_intake [seconds per run] [runs]
#include <cstdio>
#include <memory>
#include <string>

#include "H264Clip.h"
#include "IntakeHarness.h"
#include "NetUtils.h"
#include "RMParser/RmParser.h"
#include "RMParser/RmWire.h"
#include "RmFakeDevice.h"

int main(int argc, char **argv) {
    const bench::RunPlan plan = bench::RunPlanFromArguments(argc, argv);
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

    auto startParser = [port] { return bench::StartParser<RmParser>(port); };
    // The stream connection as the parser opens it: the login request, its
    // answer head, then the stream follows.
    auto openStream = [port]() {
        int sock = CreateTcpSocket();
        if (ConnectWithTimeout(sock, "127.0.0.1", port) != 0) return -1;
        uint8_t credentials[rm::kCredentialsSize];
        rm::BuildCredentials(credentials, "admin", "");
        rm::Request login;
        rm::BuildLogin(login, 25, 0, 0, credentials);
        uint8_t answer[rm::kAnswerHeadSize];
        if (SendData(sock, login, sizeof login) != int(sizeof login) ||
            RecvWithTimeout(sock, answer, sizeof answer) <= 0) {
            CloseSocket(sock);
            return -1;
        }
        return sock;
    };
    // Each frame travels with a 24-byte chunk head and an 8-byte time.
    const double wireBytesPerFrame = clip.raw().size() / double(clip.size()) + 24 + 8;
    return bench::CompareWithRecvLoop("rm", path, clip.size(), wireBytesPerFrame, plan, startParser, openStream);
}
