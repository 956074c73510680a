// Runs the fake JSON-protocol device by hand:
//   hzxm_device --clip build/fixtures/cif_25.h264 --password secret --recordings 5
// then point the client at 127.0.0.1 and the port it prints. Lines on standard
// input: "alarm <kind> [channel]" pushes an alarm, "quit" ends.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "HzxmFakeDevice.h"

int main(int argc, char **argv) {
    hzxmfake::DeviceOptions opt;
    opt.verbose = true;
    int port = 0;
    int recordings = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || !v) {
            std::printf("usage: %s [--port N] [--user U] [--password P] [--clip FILE] [--channels N]\n"
                        "          [--alive SECONDS] [--recordings N] [--fps N]\n",
                        argv[0]);
            return a == "--help" ? 0 : 1;
        }
        ++i;
        if (a == "--port") port = std::atoi(v);
        else if (a == "--user") opt.user = v;
        else if (a == "--password") opt.password = v;
        else if (a == "--clip") opt.clipPath = v;
        else if (a == "--channels") opt.channelCount = std::atoi(v);
        else if (a == "--alive") opt.aliveIntervalSec = std::atoi(v);
        else if (a == "--recordings") recordings = std::atoi(v);
        else if (a == "--fps") opt.frameIntervalMs = 1000 / std::max(1, std::atoi(v));
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 1;
        }
    }
    std::time_t now = std::time(nullptr);
    std::tm day{};
    localtime_r(&now, &day);
    opt.recordings = hzxmfake::MakeRecordings(recordings, 0, day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);

    hzxmfake::FakeDevice device(opt);
    if (!device.Start(port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("fake device on 127.0.0.1:%d\n", device.Port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        char kind[64] = {0};
        int channel = 0;
        if (std::sscanf(line.c_str(), "alarm %63s %d", kind, &channel) >= 1) {
            char when[32];
            std::time_t t = std::time(nullptr);
            std::tm tmv{};
            localtime_r(&t, &tmv);
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tmv);
            device.SendAlarm(channel, kind, when);
            std::printf("alarm %s on channel %d sent\n", kind, channel);
            std::fflush(stdout);
        }
    }
    device.Stop();
    return 0;
}
