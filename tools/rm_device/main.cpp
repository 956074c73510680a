// rm_device: a fake recorder of the 500-byte request protocol on 127.0.0.1,
// for pointing the client at by hand.
//
//   rm_device --clip build/fixtures/cif_25.h264 [--port 80] [--fps 25]
//             [--user admin] [--password TEXT] [--device-type 0x0884]
//             [--recordings N] [--heartbeat SECONDS] [--alarm-every SECONDS]
//             [--other-channels]
//
// Runs until interrupted (Ctrl-C); prints what it receives.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../common/ToolOptions.h"
#include "RmFakeDevice.h"

namespace {
// Set only by OnSignal and checked between the main loop's 100 ms sleeps, so Ctrl-C or SIGTERM
// still reaches device.Stop().
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Exit status 2 means bad arguments; 1 means a failed start.
int Usage() {
    std::fprintf(stderr,
                 "usage: rm_device --clip FILE.h264 [--port N] [--fps F] [--user NAME] [--password TEXT]\n"
                 "                 [--device-type 0x0884] [--recordings N] [--heartbeat SECONDS]\n"
                 "                 [--alarm-every SECONDS] [--other-channels]\n");
    return 2;
}

// Labels the command numbers listed in commands below; any other number prints "?".
const char *Name(uint32_t command) {
    switch (command) {
    case 3: return "login";
    case 9: return "search";
    case 10: return "channel count";
    case 14: return "configuration read";
    case 15: return "configuration write";
    case 24: return "ptz";
    case 48: return "registration";
    case 52: return "playback";
    default: return "?";
    }
}
}  // namespace

int main(int argc, char **argv) {
    RmFakeDeviceOptions options;
    options.port = 80;
    // The one flag goes first; the rest are "--name value" pairs.
    std::vector<char *> pairs{argv[0]};
    // Only --other-channels takes no value, so it is taken out wherever it stands, and the rest,
    // led by argv[0], keep the argv shape ParsePairs reads.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--other-channels")
            options.otherChannels = true;
        else
            pairs.push_back(argv[i]);
    }
    // The callback returns false for an unknown name or a recording count outside 0..10000, and
    // main then prints the usage.
    const bool parsed = tooloptions::ParsePairs(static_cast<int>(pairs.size()), pairs.data(),
                                                [&](const std::string &a, const char *v) {
        if (a == "--clip") {
            options.clipPath = v;
        } else if (a == "--port") {
            options.port = std::atoi(v);
        } else if (a == "--fps") {
            options.fps = std::atof(v);
        } else if (a == "--user") {
            options.user = v;
        } else if (a == "--password") {
            options.password = v;
        } else if (a == "--device-type") {
            // Base 0 lets strtoul take 0x0884 as hex, a leading 0 as octal and plain digits as
            // decimal.
            options.deviceType = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        } else if (a == "--recordings") {
            options.recordings = std::atoi(v);
            return options.recordings >= 0 && options.recordings <= 10000;
        } else if (a == "--heartbeat") {
            // Seconds may be fractional: 2.5 becomes 2500 ms.
            options.heartbeatMs = static_cast<int>(std::atof(v) * 1000);
        } else if (a == "--alarm-every") {
            options.alarmEveryMs = static_cast<int>(std::atof(v) * 1000);
        } else {
            return false;
        }
        return true;
    });
    if (!parsed) return Usage();
    if (options.clipPath.empty()) return Usage();

    RmFakeDevice device(options);
    if (!device.Start()) {
        std::fprintf(stderr, "rm_device: cannot read the clip or listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    std::printf("rm_device: listening on 127.0.0.1:%d, %zu frames at %g fps, device type 0x%04X, %d recordings\n",
                device.Port(), device.ClipFrameCount(), options.fps, options.deviceType, options.recordings);
    std::fflush(stdout);

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // seen[c] counts the requests of command c already printed; because the array is indexed by
    // command number, every entry of commands must stay below 64.
    size_t seen[64] = {0};
    const uint32_t commands[] = {3, 9, 10, 14, 15, 24, 48, 52};
    int echoes = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (uint32_t command : commands) {
            // Requests returns the whole history each pass, so only entries from seen[command] on
            // are new.
            const auto requests = device.Requests(command);
            for (; seen[command] < requests.size(); ++seen[command]) {
                const auto &r = requests[seen[command]];
                std::printf("%s (sequence %u)", Name(command), r.sequence);
                // PTZ fields are little-endian in the raw request: a 16-bit mask at 20, a 32-bit
                // code at 24 and a 16-bit parameter at 28. The top byte is made unsigned so the
                // shift by 24 never reaches a sign bit; bytes 05 00 00 00 give code 5.
                if (command == 24)
                    std::printf(": mask 0x%X code %u parameter %u", r.bytes[20] | r.bytes[21] << 8,
                                r.bytes[24] | r.bytes[25] << 8 | r.bytes[26] << 16 | unsigned(r.bytes[27]) << 24,
                                r.bytes[28] | r.bytes[29] << 8);
                if (command == 52) std::printf(": operation %u", r.bytes[21]);
                std::printf("\n");
            }
        }
        // Prints only when the count changed; the assignment inside the call keeps the new count.
        if (device.HeartbeatEchoes() != echoes) std::printf("heartbeat echoed (%d)\n", echoes = device.HeartbeatEchoes());
        // Flushed each pass so output sent to a file or pipe appears as it happens.
        std::fflush(stdout);
        std::fflush(stderr);
    }
    device.Stop();
    return 0;
}
