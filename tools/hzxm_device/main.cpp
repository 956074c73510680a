// Runs the fake JSON-protocol device by hand:
//   hzxm_device --clip build/fixtures/cif_25.h264 --password secret --recordings 5
//   hzxm_device --clip ... --recording "0|2013-05-07 23:58:00|2013-05-08 00:02:00" --close-at-end
// then point the client at 127.0.0.1 and the port it prints. --recording (any
// number of times) lists a recording of a channel at given times;
// --close-at-end closes the media connection when a playback reaches the
// recording's end. Lines on standard
// input: "alarm <kind> [channel]" pushes an alarm, "quit" ends.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "HzxmFakeDevice.h"

// Turns command-line options into device options, then starts the fake device and serves it until
// standard input ends or says "quit". The recording list is the count asked for with --recordings,
// made for today's local date, followed by each --recording in the order given. The program prints
// the port the device reports, so a client can connect there. Each stdin line that begins with
// "alarm" and a word then sends that alarm with the current local time.
int main(int argc, char **argv) {
    hzxmfake::DeviceOptions opt;
    opt.verbose = true;
    int port = 0;
    int recordings = 0;
    std::vector<hzxmfake::Recording> given;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // This flag takes no value, so it is handled before the code looks for one; every other
        // option uses up the next argument.
        if (a == "--close-at-end") {
            opt.closeAtRecordingEnd = true;
            continue;
        }
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Any other option given last has no value, so usage is printed and the exit status is 1;
        // --help always exits with 0, whether or not something follows it.
        if (a == "--help" || !v) {
            std::printf("usage: %s [--port N] [--user U] [--password P] [--clip FILE] [--channels N]\n"
                        "          [--alive SECONDS] [--recordings N] [--fps N]\n"
                        "          [--recording \"CH|YYYY-MM-DD HH:MM:SS|YYYY-MM-DD HH:MM:SS\"]... [--close-at-end]\n",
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
        else if (a == "--recording") {
            int ch = 0;
            _DateTime s{}, e{};
            int f[12] = {0};
            // All thirteen fields must parse. For example "0|2013-05-07 23:58:00|2013-05-08
            // 00:02:00" gives channel 0 and two date-times; anything else is rejected with exit
            // status 1.
            if (std::sscanf(v, "%d|%d-%d-%d %d:%d:%d|%d-%d-%d %d:%d:%d", &ch, &f[0], &f[1], &f[2], &f[3], &f[4],
                            &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &f[11]) != 13) {
                std::fprintf(stderr, "bad --recording %s\n", v);
                return 1;
            }
            s = _DateTime{int16_t(f[0]), int16_t(f[1]), uint8_t(f[2]), uint8_t(f[3]), uint8_t(f[4]), uint8_t(f[5]), 0};
            e = _DateTime{int16_t(f[6]), int16_t(f[7]), uint8_t(f[8]), uint8_t(f[9]), uint8_t(f[10]), uint8_t(f[11]), 0};
            // The last argument is the number of recordings given so far, so the first --recording
            // passes 0, the second 1, and so on.
            given.push_back(hzxmfake::MakeRecording(ch, s, e, 4096, int(given.size())));
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 1;
        }
    }
    std::time_t now = std::time(nullptr);
    std::tm day{};
    localtime_r(&now, &day);
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 to get a calendar year
    // and month.
    opt.recordings = hzxmfake::MakeRecordings(recordings, 0, day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    // Recordings given by hand come after the generated ones.
    opt.recordings.insert(opt.recordings.end(), given.begin(), given.end());

    hzxmfake::FakeDevice device(opt);
    if (!device.Start(port)) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    // Prints Port() rather than the requested port, which may be 0.
    std::printf("fake device on 127.0.0.1:%d\n", device.Port());
    // Flushed at once so that a process reading a pipe sees the port before any alarm is typed.
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        char kind[64] = {0};
        int channel = 0;
        // The kind alone is enough; channel stays 0 when it is missing. %63s leaves room for the
        // terminator in the 64-byte buffer, and lines that do not start with "alarm" are ignored.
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
