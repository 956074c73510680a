// platform_server: a fake monitoring-platform server on 127.0.0.1, for
// pointing the platform edition at by hand.
//
//   platform_server [--port 7000] [--user admin] [--password admin]
//                   [--login-result N] [--session N] [--heartbeat-every MS]
//                   [--empty-tree]
//
// Runs until interrupted (Ctrl-C), printing one line per request.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "PlatformFakeServer.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int Usage() {
    std::fprintf(stderr,
                 "usage: platform_server [--port N] [--user NAME] [--password TEXT] [--login-result N]\n"
                 "                       [--session N] [--heartbeat-every MS] [--empty-tree]\n"
                 "  --port N             TCP port on 127.0.0.1 (default 7000; 0 picks a free one)\n"
                 "  --user, --password   the one account (default admin / admin)\n"
                 "  --login-result N     result of a login with that account (default 0: success;\n"
                 "                       3 user, 4 password, 5 user or password, 34-36 account states)\n"
                 "  --session N          session id handed out at login\n"
                 "  --heartbeat-every MS send heartbeats of the server's own\n"
                 "  --empty-tree         no device tree (default: a three-level demo tree)\n");
    return 2;
}
}  // namespace

int main(int argc, char **argv) {
    PlatformServerOptions options;
    options.port = 7000;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--empty-tree") {
            options.demoTree = false;
        } else if (a == "--port" && v) {
            options.port = std::atoi(v), ++i;
        } else if (a == "--user" && v) {
            options.user = v, ++i;
        } else if (a == "--password" && v) {
            options.password = v, ++i;
        } else if (a == "--login-result" && v) {
            options.loginResult = std::atoi(v), ++i;
        } else if (a == "--session" && v) {
            options.sessionId = static_cast<uint32_t>(std::strtoul(v, nullptr, 0)), ++i;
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
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("platform_server: listening on 127.0.0.1:%d (user %s)\n", server.Port(), options.user.c_str());
    std::fflush(stdout);
    size_t seen = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto packets = server.Packets();
        for (; seen < packets.size(); ++seen) {
            const auto &p = packets[seen];
            if (p.funcId == 1) continue;
            std::printf("connection %d: %s 0x%05X, %zu payload bytes\n", p.connection,
                        p.respFlag ? "reply" : "request", p.funcId, p.payload.size());
        }
        std::fflush(stdout);
    }
    server.Stop();
    return 0;
}
