// owsp_device: a fake device of the type-length-value live protocol on
// 127.0.0.1, for pointing the client at by hand.
//
//   owsp_device --clip build/fixtures/cif_25.h264 [--port 8000] [--fps 25]
//               [--user admin] [--password 1234] [--channels 4] [--once]
//               [--alarm-every SECONDS]
//
// Runs until interrupted (Ctrl-C).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "OwspFakeDevice.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Returns 2 so that main can return its result directly as the exit status for bad or missing
// arguments.
int Usage() {
    std::fprintf(stderr,
                 "usage: owsp_device --clip FILE.h264 [--port N] [--fps F] [--user NAME] [--password TEXT]\n"
                 "                   [--channels N] [--once] [--alarm-every SECONDS]\n");
    return 2;
}
}  // namespace

int main(int argc, char **argv) {
    OwspFakeDeviceOptions options;
    options.port = 8000;
    double alarmEvery = 0;
    // A flag that takes a value reads the next argument through value(), which also advances i. If
    // that flag is the last argument, value() returns nullptr, the test fails, and the flag falls
    // through to Usage. Any unknown flag does the same. For example, "--port" with nothing after
    // it exits with status 2.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--once") {
            options.loop = false;
        } else if (a == "--clip" && (v = value())) {
            options.clipPath = v;
        } else if (a == "--port" && (v = value())) {
            options.port = std::atoi(v);
        } else if (a == "--fps" && (v = value())) {
            options.fps = std::atof(v);
        } else if (a == "--user" && (v = value())) {
            options.user = v;
        } else if (a == "--password" && (v = value())) {
            options.password = v;
        } else if (a == "--channels" && (v = value())) {
            options.channels = std::atoi(v);
        } else if (a == "--alarm-every" && (v = value())) {
            alarmEvery = std::atof(v);
        } else {
            return Usage();
        }
    }
    if (options.clipPath.empty()) return Usage();

    OwspFakeDevice device(options);
    // Start failing exits with status 1, which keeps it apart from the status 2 that Usage gives
    // for bad arguments.
    if (!device.Start()) {
        std::fprintf(stderr, "owsp_device: cannot read the clip or listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    // Prints the port that device.Port() reports, not the value from the command line.
    std::printf("owsp_device: listening on 127.0.0.1:%d, %zu frames at %g fps, %d channels", device.Port(),
                device.ClipFrameCount(), options.fps, options.channels);
    if (device.OversizeFramesSkipped())
        std::printf(" (%zu frames above 65,535 bytes left out)", device.OversizeFramesSkipped());
    std::printf("\n");
    std::fflush(stdout);

    // The handlers are installed only after the device has started, so an interrupt during startup
    // ends the process in the default way.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Starting at now makes the first alarm go out on the first pass, once alarmEvery is above
    // zero.
    auto nextAlarm = std::chrono::steady_clock::now();
    size_t seenLogins = 0, seenPtz = 0;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto logins = device.Logins();
        // seenLogins and seenPtz count the entries already printed, so each 100 ms pass prints
        // only the entries past those counts.
        for (; seenLogins < logins.size(); ++seenLogins)
            std::printf("login: user \"%s\", channel %d, result %d\n", logins[seenLogins].user.c_str(),
                        logins[seenLogins].channel, logins[seenLogins].result);
        auto ptz = device.PtzRequests();
        for (; seenPtz < ptz.size(); ++seenPtz)
            std::printf("ptz: channel %d, command %d\n", ptz[seenPtz].channel, ptz[seenPtz].command);
        std::fflush(stdout);
        // The alarm carries the local wall-clock time. nextAlarm moves on from its previous due
        // time, not from now. For example, --alarm-every 2.5 adds 2500 ms each time. With the 100
        // ms sleep, each alarm goes out up to about 100 ms after it falls due.
        if (alarmEvery > 0 && std::chrono::steady_clock::now() >= nextAlarm) {
            OwspFakeAlarm alarm;
            time_t now = time(nullptr);
            struct tm t;
            localtime_r(&now, &t);
            // tm_year counts years from 1900 and tm_mon starts at 0, so both are shifted into
            // calendar values.
            alarm.year = t.tm_year + 1900;
            alarm.month = t.tm_mon + 1;
            alarm.day = t.tm_mday;
            alarm.hour = t.tm_hour;
            alarm.minute = t.tm_min;
            alarm.second = t.tm_sec;
            device.SendAlarm(alarm);
            nextAlarm += std::chrono::milliseconds(static_cast<long>(alarmEvery * 1000));
        }
    }
    device.Stop();
    return 0;
}
