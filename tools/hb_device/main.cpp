// hb_device: a fake SDVR/HBMS recorder on 127.0.0.1, for pointing the client at
// by hand.
//
//   hb_device --clip build/fixtures/cif_25.h264 [--port 8000] [--fps 25]
//             [--user admin] [--password TEXT] [--key 32-HEX-DIGITS]
//             [--channels 4] [--recordings N] [--alarm-every SECONDS]
//             [--refuse 1-5]
//
// Runs until interrupted (Ctrl-C); prints what it receives.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../common/ToolOptions.h"
#include "HbFakeDevice.h"

namespace {
// Only the signal handler sets this and only the main loop reads it. Declaring it volatile
// sig_atomic_t keeps that write and read well defined across a signal.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Exit status 2 covers three cases: an option the callback rejects, an unknown option, and a
// missing --clip.
int Usage() {
    std::fprintf(stderr,
                 "usage: hb_device --clip FILE.h264 [--port N] [--fps F] [--user NAME] [--password TEXT]\n"
                 "                 [--key 32-HEX-DIGITS] [--channels N] [--recordings N]\n"
                 "                 [--alarm-every SECONDS] [--refuse 1-5]\n");
    return 2;
}

// Turns 32 hex digits into 16 bytes, two digits per byte, so "0a1B…" gives key[0] = 0x0A and
// key[1] = 0x1B. Any other length returns false, and so does a pair that strtol cannot take whole,
// such as "g1". Bytes written before a bad pair stay in key.
bool ParseKey(const char *text, uint8_t key[16]) {
    if (std::strlen(text) != 32) return false;
    for (int i = 0; i < 16; ++i) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end = nullptr;
        long v = std::strtol(pair, &end, 16);
        // strtol leaves end at the first character it could not use, so a nonzero *end means the
        // pair was not all hex digits.
        if (!end || *end) return false;
        key[i] = static_cast<uint8_t>(v);
    }
    return true;
}
}  // namespace

int main(int argc, char **argv) {
    HbFakeDeviceOptions options;
    // The tool listens on 8000 by default, unlike the options struct's 0, which asks for an
    // ephemeral port.
    options.port = 8000;
    double alarmEvery = 0;
    // Returning false from the callback rejects the arguments. Only --key, --channels and --refuse
    // check their values; the other numbers go through atoi or atof as they are.
    const bool parsed = tooloptions::ParsePairs(argc, argv, [&](const std::string &a, const char *v) {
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
        } else if (a == "--key") {
            return ParseKey(v, options.key);
        } else if (a == "--channels") {
            options.channels = std::atoi(v);
            return options.channels >= 0 && options.channels <= 255;
        } else if (a == "--recordings") {
            options.recordings = std::atoi(v);
        } else if (a == "--alarm-every") {
            alarmEvery = std::atof(v);
        } else if (a == "--refuse") {
            options.refuse = std::atoi(v);
            return options.refuse >= 1 && options.refuse <= 5;
        } else {
            return false;
        }
        return true;
    });
    if (!parsed) return Usage();
    // The tool needs a clip, although the device itself accepts an empty clip path and then sends
    // no video.
    if (options.clipPath.empty()) return Usage();

    HbFakeDevice device(options);
    if (!device.Start()) {
        std::fprintf(stderr, "hb_device: cannot read the clip or listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    std::printf("hb_device: listening on 127.0.0.1:%d, %zu frames at %g fps, %d channels, %d recordings\n",
                device.Port(), device.ClipFrameCount(), options.fps, options.channels, options.recordings);
    std::fflush(stdout);

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // The first alarm is due at once, so with --alarm-every set it goes out on the first pass of
    // the loop.
    auto nextAlarm = std::chrono::steady_clock::now();
    int seenLogins = 0, seenRefused = 0, seenBeats = 0;
    size_t seenPtz = 0, seenSearches = 0, seenControls = 0;
    bool motion = false;
    // Every 100 ms the loop prints only what changed since the last pass. Counters are compared
    // with the last value seen. Each record list comes back whole, so printing resumes from the
    // last index seen.
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The assignment inside the printf argument updates the seen count in the same step as
        // printing it.
        if (device.Logins() != seenLogins) std::printf("login accepted (%d)\n", seenLogins = device.Logins());
        if (device.RefusedLogins() != seenRefused) std::printf("login refused (%d)\n", seenRefused = device.RefusedLogins());
        if (device.Heartbeats() != seenBeats) std::printf("heartbeat (%d)\n", seenBeats = device.Heartbeats());
        auto ptz = device.PtzRequests();
        for (; seenPtz < ptz.size(); ++seenPtz)
            std::printf("ptz: channel %d code 0x%X preset %u\n", ptz[seenPtz].channel, ptz[seenPtz].code, ptz[seenPtz].preset);
        auto searches = device.Searches();
        for (; seenSearches < searches.size(); ++seenSearches)
            std::printf("search: channel %d mask %d from entry %d\n", searches[seenSearches].channel,
                        searches[seenSearches].mask, searches[seenSearches].firstIndex);
        auto controls = device.PlayControls();
        for (; seenControls < controls.size(); ++seenControls)
            std::printf("playback control: %u %u %u %u\n", controls[seenControls].action[0], controls[seenControls].action[1],
                        controls[seenControls].action[2], controls[seenControls].action[3]);
        if (alarmEvery > 0 && std::chrono::steady_clock::now() >= nextAlarm) {
            // Motion on channel 0 goes on and off in turn.
            std::vector<uint8_t> table(528, 0);
            // Each due alarm flips the byte at 256, so the tables alternate between motion and no
            // motion.
            motion = !motion;
            table[256] = motion ? 1 : 0;
            device.SendAlarmTable(table);
            // The next due time steps on from the previous one rather than from now, so a late
            // pass does not shift later alarms. For example, 2.5 seconds gives steps of 2500 ms.
            nextAlarm += std::chrono::milliseconds(static_cast<long>(alarmEvery * 1000));
        }
        // Standard error is flushed only once protocol errors exist, so their lines appear while
        // the tool runs.
        if (device.ProtocolErrors()) std::fflush(stderr);
        std::fflush(stdout);
    }
    device.Stop();
    return 0;
}
