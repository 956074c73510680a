#pragma once
// What the intake benchmarks share: the fake device in a child process (so the
// CPU time measured is the client's alone), a consumer thread copying frames
// out of a parser as a player does, and the reference each family is held
// against: a plain recv loop reading the same stream from the same device,
// over a connection set up the same way, doing nothing with the bytes.
//
// Both sides run for the same time, several runs interleaved so that a change
// of machine load hits them alike, and each is reported as CPU seconds of this
// process per frame. The ratio says what taking frames apart and handing them
// over costs on top of merely receiving them.
//
// A device type D needs D(Options), bool Start(), int Port(), void Stop().
// A parser needs bool GetNextFrame(FrameCopy &) and void Stop().
#include "BenchUtil.h"
#include "MediaRecords.h"
#include "NetUtils.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

// How long and how often: `bench_x [seconds per run] [runs]`.
struct RunPlan {
    double seconds = 1.5;   // each side of each run
    int runs = 5;           // never fewer than five
};

inline RunPlan RunPlanFromArguments(int argc, char **argv)
{
    RunPlan plan;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0;
    if (seconds > 0) plan.seconds = seconds;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 0;
    if (runs > plan.runs) plan.runs = runs;
    return plan;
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

// One side of one run.
struct Intake {
    double frames = 0, bytes = 0;
    double wall = 0;          // seconds
    double cpu = 0;           // the whole process, seconds
    double consumerCpu = 0;   // the consumer thread alone (the parser side)
    double CpuPerFrame() const { return frames > 0 ? cpu / frames : 0; }
};

// Lets a connection settle before its time is taken: the first frames cost
// connection setup and a full socket buffer, on both sides alike.
constexpr std::chrono::milliseconds kWarmUp{300};

// After a warm-up whose frames are dropped, one consumer thread copies frames
// out of the parser for `seconds`.
template <class Parser>
Intake MeasureIntake(Parser &parser, double seconds)
{
    using Clock = std::chrono::steady_clock;
    std::this_thread::sleep_for(kWarmUp);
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

// The reference: after the same warm-up, a loop that waits for data and reads
// it (at most 64 KiB a call) for `seconds`, dropping it. Its frames are the
// bytes read over `wireBytesPerFrame`, what one frame with its heads takes on
// the wire.
inline Intake MeasureRecvLoop(int sock, double seconds, double wireBytesPerFrame)
{
    using Clock = std::chrono::steady_clock;
    std::vector<uint8_t> buffer(64 * 1024);
    const int size = static_cast<int>(buffer.size());
    const auto settled = Clock::now() + kWarmUp;
    while (Clock::now() < settled) {
        if (RecvWait(sock, buffer.data(), size, 100) < 0) return {};
    }
    Intake result;
    uint64_t total = 0;
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const int n = RecvWait(sock, buffer.data(), size, 100);
        if (n < 0) break;
        total += static_cast<uint64_t>(n);
    }
    result.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    result.cpu = ProcessCpuSeconds() - cpu0;
    result.bytes = double(total);
    result.frames = wireBytesPerFrame > 0 ? total / wireBytesPerFrame : 0;
    return result;
}

// A parser of type P streaming channel 0 from the device on `port` as user
// "admin" with no password, or null. (A failed login shows in StartStream.)
template <class P>
std::unique_ptr<P> StartParser(int port)
{
    auto parser = std::make_unique<P>();
    parser->Prepare("127.0.0.1", port, "admin", "", 0, 0);
    if (parser->StartStream() != 1) return nullptr;
    return parser;
}

// The family's intake against the plain recv loop, `plan.runs` runs of each,
// interleaved. `startParser()` returns a parser streaming from the device (or
// null); `openStream()` a socket the device streams on, set up as the parser
// sets up its own (or -1). Prints both sides and one named ratio line; returns
// the exit status.
template <class StartParser, class OpenStream>
int CompareWithRecvLoop(const char *family, const std::string &clip, size_t clipFrames, double wireBytesPerFrame,
                        const RunPlan &plan, StartParser startParser, OpenStream openStream)
{
    // The clients' own progress lines (and the ZSLB parser's complaint about a
    // setup port the fake does not serve) go nowhere while they run.
    std::fflush(stdout);
    std::fflush(stderr);
    const int console = dup(1), errors = dup(2);
    const int nowhere = open("/dev/null", O_WRONLY);
    if (console < 0 || errors < 0 || nowhere < 0) return 1;
    dup2(nowhere, 1);
    dup2(nowhere, 2);
    close(nowhere);
    std::vector<double> intakeCpu, recvCpu, ratios, intakeRate, recvRate, consumerShare;
    const char *failure = nullptr;
    for (int run = 0; run < plan.runs && !failure; ++run) {
        auto parser = startParser();
        if (!parser) {
            failure = "the parser did not start a stream from the fake device";
            break;
        }
        const Intake in = MeasureIntake(*parser, plan.seconds);
        parser->Stop();
        parser.reset();

        const int sock = openStream();
        if (sock < 0) {
            failure = "the fake device did not stream to the recv loop";
            break;
        }
        const Intake ref = MeasureRecvLoop(sock, plan.seconds, wireBytesPerFrame);
        CloseSocket(sock);
        if (in.frames <= 0 || ref.frames <= 0) {
            failure = "no frames arrived";
            break;
        }
        intakeCpu.push_back(in.CpuPerFrame());
        recvCpu.push_back(ref.CpuPerFrame());
        ratios.push_back(in.CpuPerFrame() / ref.CpuPerFrame());
        intakeRate.push_back(in.frames / in.wall);
        recvRate.push_back(ref.frames / ref.wall);
        consumerShare.push_back(in.consumerCpu / in.frames);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(console, 1);
    dup2(errors, 2);
    close(console);
    close(errors);
    if (failure) {
        std::fprintf(stderr, "%s\n", failure);
        return 1;
    }
    const auto us = [](double seconds) { return seconds * 1e6; };
    const auto [iLo, iHi] = Spread(intakeCpu);
    const auto [rLo, rHi] = Spread(recvCpu);
    const auto [qLo, qHi] = Spread(ratios);
    std::printf("clip %s: %zu frames, %.0f bytes per frame on the wire; %d runs of %.1f s a side, interleaved; "
                "CPU of this process per frame\n",
                clip.c_str(), clipFrames, wireBytesPerFrame, plan.runs, plan.seconds);
    std::printf("intake     median %.2f us, min %.2f, max %.2f  (%.0f frames/s; the consumer's copy %.2f us)\n",
                us(Median(intakeCpu)), us(iLo), us(iHi), Median(intakeRate), us(Median(consumerShare)));
    std::printf("recv loop  median %.2f us, min %.2f, max %.2f  (%.0f frames/s)\n", us(Median(recvCpu)), us(rLo),
                us(rHi), Median(recvRate));
    std::printf("ratio %s intake/recv loop CPU per frame: median %.2f, min %.2f, max %.2f\n", family, Median(ratios),
                qLo, qHi);
    return 0;
}

}  // namespace bench
