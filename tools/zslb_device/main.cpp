// zslb_device: a fake device of the ZSLB media port on 127.0.0.1, for pointing
// the client at by hand.
//
//   zslb_device --clip build/fixtures/cif_25.h264 [--port 80] [--fps 25]
//               [--user admin] [--password TEXT] [--level 9..11]
//               [--device-code 0x01009617] [--recordings N] [--alarm-every S]
//               [--setup-port N] [--login-flag 0|1]
//
// --port 0 takes an ephemeral port; --fps 0 sends as fast as the client reads.
// --setup-port also serves the configuration service on that port (0: an
// ephemeral one); --login-flag is the user list's login flag it reports.
// Runs until interrupted (Ctrl-C) and prints every request it gets.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "../common/ToolOptions.h"
#include "ZslbFakeDevice.h"
#include "ZslbMctpFake.h"

namespace {
// Set only by OnSignal and checked once per pass of the main loop, so Ctrl-C or SIGTERM ends the
// program within about 100 ms; the sig_atomic_t type keeps the write from the handler well
// defined.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Returns exit status 2, which main passes on for any rejected option or a missing --clip.
int Usage() {
    std::fprintf(stderr,
                 "usage: zslb_device --clip FILE.h264 [--port N] [--fps F] [--user NAME] [--password TEXT]\n"
                 "                   [--level 9|10|11] [--device-code CODE] [--recordings N] [--alarm-every S]\n"
                 "                   [--setup-port N] [--login-flag 0|1]\n");
    return 2;
}
}  // namespace

int main(int argc, char **argv) {
    ZslbFakeDeviceOptions options;
    options.port = 80;
    double alarmEvery = 0;
    // Stays -1 unless --setup-port is given; 0 is a valid choice meaning an ephemeral port, so the
    // check below accepts 0 through 65535.
    int setupPort = -1;   // no configuration service
    bool loginFlag = false;
    // Returning false from the lambda rejects the option and makes ParsePairs fail; unknown names
    // fall to the final else. Values read with atoi, atof or strtoul become 0 when they are not
    // numbers, rather than being rejected.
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
        } else if (a == "--level") {
            options.level = std::atoi(v);
            // Only 9, 10 and 11 pass; for example --level 12 makes the parse fail and the usage
            // text print.
            return options.level >= 9 && options.level <= 11;
        } else if (a == "--device-code") {
            // Base 0 lets strtoul read a 0x prefix as hex and plain digits as decimal, so both
            // spellings of the same code give the same value.
            options.deviceCode = uint32_t(std::strtoul(v, nullptr, 0));
        } else if (a == "--recordings") {
            options.recordings = std::atoi(v);
        } else if (a == "--alarm-every") {
            alarmEvery = std::atof(v);
        } else if (a == "--setup-port") {
            setupPort = std::atoi(v);
            return setupPort >= 0 && setupPort <= 65535;
        } else if (a == "--login-flag") {
            // Only the exact texts "1" and "0" pass; for example "true" leaves loginFlag false and
            // then fails the check on the next line.
            loginFlag = std::string(v) == "1";
            return loginFlag || std::string(v) == "0";
        } else {
            return false;
        }
        return true;
    });
    if (!parsed) return Usage();
    if (options.clipPath.empty()) return Usage();

    ZslbFakeDevice device(options);
    if (!device.Start()) {
        std::fprintf(stderr, "zslb_device: cannot read the clip or listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    std::printf("zslb_device: listening on 127.0.0.1:%d, %zu frames of %dx%d at %g fps\n", device.Port(),
                device.ClipFrameCount(), device.Width(), device.Height(), options.fps);
    // The configuration service is created only after the media device has started, so it can be
    // given the port that device actually bound, which differs from --port when that is 0.
    std::unique_ptr<ZslbMctpFake> setup;
    if (setupPort >= 0) {
        setup = std::make_unique<ZslbMctpFake>(setupPort, loginFlag);
        if (!setup->Start()) {
            std::fprintf(stderr, "zslb_device: cannot listen on 127.0.0.1:%d\n", setupPort);
            return 1;
        }
        // Must follow Start on both objects: device.Port() is the bound port, and the setup
        // service's record reports it.
        setup->SetMediaPort(device.Port());
        std::printf("zslb_device: configuration service on 127.0.0.1:%d, login flag %d\n", setup->Port(),
                    loginFlag ? 1 : 0);
    }
    std::fflush(stdout);

    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    auto nextAlarm = std::chrono::steady_clock::now();
    int alarmStep = 0;
    // Counts of entries already printed; each pass prints only the entries of the request lists
    // beyond these counts.
    size_t seen = 0, seenSetup = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto requests = device.Requests();
        for (; seen < requests.size(); ++seen) {
            const ZslbRequest &r = requests[seen];
            std::printf("request %d", r.command);
            if (r.command == kZslbPtz)
                std::printf(": PTZ channel %d, code %d, preset %d", r.ptzChannel, r.ptzCode, r.ptzPreset);
            if (r.command == kZslbLogin || r.command == kZslbLive) std::printf(": user \"%s\"", r.user.c_str());
            if (r.command == kZslbSearch || r.command == kZslbPlayback)
                std::printf(": %04d-%02d-%02d %02d:%02d:%02d", r.year, r.month, r.day, r.hour, r.minute, r.second);
            if (!r.layoutError.empty()) std::printf(" (layout: %s)", r.layoutError.c_str());
            std::printf("\n");
        }
        if (setup) {
            auto setupRequests = setup->Requests();
            for (; seenSetup < setupRequests.size(); ++seenSetup) {
                const MctpSeenRequest &r = setupRequests[seenSetup];
                std::printf("setup request %s CSeq %d, %zu segments", r.function.c_str(), r.cseq, r.segments.size());
                if (!r.layoutError.empty()) std::printf(" (layout: %s)", r.layoutError.c_str());
                std::printf("\n");
            }
        }
        std::fflush(stdout);
        // nextAlarm starts at the current time, so the first alarm goes out on the first pass; the
        // period is then added to the previous deadline, not to now, keeping even spacing, e.g.
        // 2500 ms for --alarm-every 2.5.
        if (alarmEvery > 0 && std::chrono::steady_clock::now() >= nextAlarm) {
            // Motion on channel 0, then none, in turn.
            std::vector<uint8_t> state(88, 0);
            // Steps 0, 2, 4 set byte 16 of the 88-byte state; steps 1, 3 send it all zero.
            if (alarmStep++ % 2 == 0) state[16] = 1;
            device.SetAlarmState(state);
            nextAlarm += std::chrono::milliseconds(static_cast<long>(alarmEvery * 1000));
        }
    }
    // Stopped in the reverse of the order they were started in.
    if (setup) setup->Stop();
    device.Stop();
    return 0;
}
