#pragma once
// What the intake benchmarks share: the fake device in a child process (so the
// CPU time measured is the client's alone), a consumer thread copying frames
// out of a parser as a player does, and the reference of the same run,
// decoding the clip's frames on one thread.
//
// A device type D needs D(Options), bool Start(), int Port(), void Stop().
// A parser needs bool GetNextFrame(FrameCopy &). A clip unit needs `bytes`.
#include "BenchUtil.h"
#include "FfmpegH264Decoder.h"
#include "MediaRecords.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

// The first argument in seconds, or `fallback`.
inline double SecondsArgument(int argc, char **argv, double fallback = 3)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    return seconds > 0 ? seconds : fallback;
}

// A fake device serving from a child process until Stop() or the end of scope.
class DeviceProcess {
public:
    DeviceProcess() = default;
    DeviceProcess(const DeviceProcess &) = delete;
    DeviceProcess &operator=(const DeviceProcess &) = delete;
    ~DeviceProcess() { Stop(); }

    // The device's port, or -1 when it did not start.
    template <class Device, class Options>
    int Start(const Options &options)
    {
        int portPipe[2], stopPipe[2];
        if (pipe(portPipe) != 0) return -1;
        if (pipe(stopPipe) != 0) {
            close(portPipe[0]);
            close(portPipe[1]);
            return -1;
        }
        child_ = fork();
        if (child_ < 0) return -1;
        if (child_ == 0) {
            close(portPipe[0]);
            close(stopPipe[1]);
            Device device(options);
            int port = device.Start() ? device.Port() : -1;
            if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
            // Serves until the parent closes its end of the pipe.
            char c;
            while (read(stopPipe[0], &c, 1) > 0) {
            }
            device.Stop();
            _exit(0);
        }
        close(portPipe[1]);
        close(stopPipe[0]);
        stop_ = stopPipe[1];
        int port = -1;
        if (read(portPipe[0], &port, sizeof port) != sizeof port || port <= 0) port = -1;
        close(portPipe[0]);
        return port;
    }

    void Stop()
    {
        if (stop_ >= 0) close(stop_);
        stop_ = -1;
        if (child_ > 0) waitpid(child_, nullptr, 0);
        child_ = -1;
    }

private:
    pid_t child_ = -1;
    int stop_ = -1;
};

struct Intake {
    double frames = 0, bytes = 0;
    double wall = 0;          // seconds
    double cpu = 0;           // the whole process, seconds
    double consumerCpu = 0;   // the consumer thread alone
};

// After a warm-up whose frames are dropped, one consumer thread copies frames
// out of the parser for `seconds`.
template <class Parser>
Intake MeasureIntake(Parser &parser, double seconds)
{
    using Clock = std::chrono::steady_clock;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        FrameCopy drain;
        while (parser.GetNextFrame(drain)) {
        }
    }
    std::atomic<bool> quit{false};
    std::atomic<uint64_t> frames{0}, bytes{0};
    Intake result;
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    std::thread consumer([&] {
        const double c0 = ThreadCpuSeconds();
        FrameCopy f;
        while (!quit) {
            if (parser.GetNextFrame(f)) {
                ++frames;
                bytes += f.info.nLength;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        result.consumerCpu = ThreadCpuSeconds() - c0;
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    quit = true;
    consumer.join();
    result.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    result.cpu = ProcessCpuSeconds() - cpu0;
    result.frames = double(frames.load());
    result.bytes = double(bytes.load());
    return result;
}

struct Decoding {
    double cpu = 0, wall = 0;   // seconds
    int pictures = 0;
};

// The reference: the clip's units decoded `runs` times over on this thread.
template <class Units>
Decoding DecodeReference(const Units &units, int runs)
{
    Decoding result;
    std::unique_ptr<FfmpegH264Decoder> dec(FfmpegH264Decoder::create());
    if (!dec) return result;
    std::vector<char> out(1920 * 1088 * 2);
    const double c0 = ThreadCpuSeconds();
    const auto w0 = std::chrono::steady_clock::now();
    for (int run = 0; run < runs; ++run) {
        for (const auto &u : units) {
            int size = 0, w = 0, h = 0;
            if (dec->decode(reinterpret_cast<const char *>(u.bytes.data()), static_cast<int>(u.bytes.size()),
                            out.data(), static_cast<int>(out.size()), &size, &w, &h) == 0)
                ++result.pictures;
        }
    }
    result.cpu = ThreadCpuSeconds() - c0;
    result.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    return result;
}

}  // namespace bench
