// platform_server: a fake monitoring-platform server on 127.0.0.1, for
// pointing the platform edition at by hand.
//
//   platform_server [--port 7000] [--user admin] [--password admin]
//                   [--login-result N] [--session N] [--heartbeat-every MS]
//                   [--empty-tree] [--devices N] [--node-delay-ms MS]
//                   [--silent] [--clip FILE.h264]
//
// With --clip, an NSPB and a WQSP stream server start beside it on free
// ports, the demo cameras DEV0001-1 (NSPB) and DEV0001-2 (WQSP, ACQID 7) are
// described by QueryDevConnParam, and both servers relay the clip at 25
// frames a second, over and over, to their newest connection.
//
// Runs until interrupted (Ctrl-C), printing one line per request.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "NspbStreamServer.h"
#include "PlatformFakeServer.h"
#include "WqspStreamServer.h"

namespace {
// Written by the signal handler and polled by the main loop; sig_atomic_t is the type a handler
// may store to.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Exit code 2 marks a bad command line; 1 marks a failure to start.
int Usage() {
    std::fprintf(stderr,
                 "usage: platform_server [--port N] [--user NAME] [--password TEXT] [--login-result N]\n"
                 "                       [--session N] [--heartbeat-every MS] [--empty-tree]\n"
                 "                       [--devices N] [--node-delay-ms MS] [--silent] [--clip FILE.h264]\n"
                 "  --port N             TCP port on 127.0.0.1 (default 7000; 0 picks a free one)\n"
                 "  --user, --password   the one account (default admin / admin)\n"
                 "  --login-result N     result of a login with that account (default 0: success;\n"
                 "                       3 user, 4 password, 5 user or password, 34-36 account states)\n"
                 "  --session N          session id handed out at login\n"
                 "  --heartbeat-every MS send heartbeats of the server's own\n"
                 "  --empty-tree         no device tree (default: a three-level demo tree)\n"
                 "  --devices N          a tree of one directory holding N recorders\n"
                 "  --node-delay-ms MS   answer each node-information request after MS ms\n"
                 "  --silent             accept connections and never answer\n"
                 "  --clip FILE.h264     stream servers relaying this clip (frames under 64 KB)\n");
    return 2;
}
}  // namespace

int main(int argc, char **argv) {
    PlatformServerOptions options;
    options.port = 7000;
    std::string clipPath;
    // Value options consume the next argument. A value option given last, or any unknown word,
    // prints the usage text and exits. Device counts and node delays below zero become 0.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--empty-tree") {
            options.demoTree = false;
        } else if (a == "--silent") {
            options.silent = true;
        } else if (a == "--devices" && v) {
            options.devices = std::max(0, std::atoi(v)), ++i;
        } else if (a == "--node-delay-ms" && v) {
            options.nodeDelayMs = std::max(0, std::atoi(v)), ++i;
        } else if (a == "--port" && v) {
            options.port = std::atoi(v), ++i;
        } else if (a == "--user" && v) {
            options.user = v, ++i;
        } else if (a == "--password" && v) {
            options.password = v, ++i;
        } else if (a == "--login-result" && v) {
            options.loginResult = std::atoi(v), ++i;
        } else if (a == "--session" && v) {
            // Base 0 accepts decimal, 0x-prefixed hex and leading-zero octal.
            options.sessionId = static_cast<uint32_t>(std::strtoul(v, nullptr, 0)), ++i;
        } else if (a == "--clip" && v) {
            clipPath = v, ++i;
        } else if (a == "--heartbeat-every" && v) {
            options.heartbeatEveryMs = std::atoi(v), ++i;
        } else {
            return Usage();
        }
    }
    PlatformFakeServer server(options);
    if (!server.Start()) {
        std::fprintf(stderr, "platform_server: cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    std::vector<StreamFrame> frames;
    NspbStreamServer nspb;
    WqspStreamServer wqsp;
    // A clip that cannot be read, or a stream server that fails to start, ends the program before
    // the loop.
    if (!clipPath.empty()) {
        frames = LoadStreamClip(clipPath);
        if (frames.empty() || !nspb.Start() || !wqsp.Start()) {
            std::fprintf(stderr, "platform_server: cannot relay %s\n", clipPath.c_str());
            return 1;
        }
        // DEV0001-1 points to the NSPB port as a stream server. DEV0001-2 instead carries the WQSP
        // address, port, account and channel 7 inside its connection string.
        PlatformDevConnParam n;
        n.streamServer = 1;
        n.vendorId = 1004;
        n.connParam = "VendorId=1004";
        n.streamIp = "127.0.0.1";
        n.streamPort = static_cast<uint16_t>(nspb.Port());
        server.SetDevConnParam("DEV0001-1", n);
        PlatformDevConnParam w;
        w.vendorId = 1005;
        w.connParam = "VendorId=1005,DevIp=127.0.0.1,DevPort=" + std::to_string(wqsp.Port()) +
                      ",DevUserName=user,DevUserPwd=user,DevChNo=7";
        server.SetDevConnParam("DEV0001-2", w);
        std::printf("platform_server: NSPB on 127.0.0.1:%d, WQSP on 127.0.0.1:%d, %zu frames\n", nspb.Port(),
                    wqsp.Port(), frames.size());
    }
    // The handlers only set g_stop, so Ctrl-C leaves the loop and every server's Stop still runs.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("platform_server: listening on 127.0.0.1:%d (user %s)\n", server.Port(), options.user.c_str());
    std::fflush(stdout);
    size_t seen = 0;
    size_t next = 0;
    while (!g_stop) {
        // With a clip, each round lasts 40 ms, giving 25 frames a second. Without one, the loop
        // only prints new packets every 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(frames.empty() ? 100 : 40));
        if (!frames.empty()) {
            // Frames repeat by wrapping the index, while time stamps keep growing with the round
            // count. Example: with 50 frames, round 60 sends frame 10 stamped 2400 ms.
            StreamFrame f = frames[next % frames.size()];
            f.timeStamp = static_cast<uint32_t>(next * 40);
            ++next;
            nspb.Push(0x40102, NspbStreamServer::MediaPayload(f));
            // A frame over 65535 bytes still goes to NSPB but is skipped for WQSP, whose chunk
            // size field is 16 bits.
            if (f.data.size() <= 0xFFFF) wqsp.Send(WqspStreamServer::VideoChunk(f.key ? 0x63 : 0x65, f.timeStamp, f.data));
        }
        // seen persists across rounds, so each recorded packet is printed once. Heartbeats
        // (request id 1) are left out.
        auto packets = server.Packets();
        for (; seen < packets.size(); ++seen) {
            const auto &p = packets[seen];
            if (p.funcId == 1) continue;
            std::printf("connection %d: %s 0x%05X, %zu payload bytes\n", p.connection,
                        p.respFlag ? "reply" : "request", p.funcId, p.payload.size());
        }
        std::fflush(stdout);
    }
    nspb.Stop();
    wqsp.Stop();
    server.Stop();
    return 0;
}
