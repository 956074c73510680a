// Helper of bench/throttled_download.sh: downloads one recording of a fake
// device (loopback) into a folder, the way the playback screen's Download
// does (WQPlayer::onStartDownloadRemoteFile), and matches the finished file
// against what the device sent. WQ_BENCH_DEVICE chooses the fake: hzxm (the
// JSON protocol, the default) or rm (the 500-byte request protocol).
//
// The device plays the recording at its frame rate and closes the media
// connection at the recording's end; the download then ends by itself once
// the player has seen the stream end and written what it holds.
// Printed: the frames the device sent, the samples in the file, the frames
// missing (sent, not in the file) and the runs they form (matched by bytes
// against the clip the device loops, so a run's length is known only modulo
// the clip's, and a run of a whole number of clips is not seen), samples
// that are no frame sent, how long the download took, the process's peak
// resident size,
// the queue resets ("reset frame list") and ffprobe's word on the file;
// last, one line for scripts:
//   download sent=N in_file=N missing=N gaps=N resets=N seconds=S peak_mib=M probe=clean|bad
//
//   bench_download_driver <folder> [seconds] [clip] [frame ms] [bound s]
//   (20 s of fhd_25.h264 at 40 ms a frame; the bound 600 s)
#include "BenchUtil.h"
#include "H264Clip.h"
#include "RecordingCheck.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "HzxmFakeDevice.h"
#include "RmFakeDevice.h"
#include "WQPlayer.h"

namespace {

using Clock = std::chrono::steady_clock;

_DateTime At(int hour, int minute, int second) {
    return _DateTime{2013, 5, 7, uint8_t(hour), uint8_t(minute), uint8_t(second), 0};
}

double PeakResidentMiB() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char **argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [seconds] [clip] [frame ms] [bound s]\n", argv[0]);
        return 2;
    }
    // The figures go to standard output; what the player prints there (the
    // recorder's lines, the queue's resets) to a file of its own, read at
    // the end for the resets.
    std::fflush(stdout);
    FILE *out = fdopen(dup(STDOUT_FILENO), "w");
    FILE *printed = std::tmpfile();
    if (!out || !printed) return 1;
    dup2(fileno(printed), STDOUT_FILENO);
    const std::string folder = argv[1];
    const int seconds = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 20;
    const std::string clip = std::string(WQ_FIXTURE_DIR) + "/" + (argc > 3 ? argv[3] : "fhd_25.h264");
    const int frameMs = argc > 4 && std::atoi(argv[4]) > 0 ? std::atoi(argv[4]) : 40;
    const int boundS = argc > 5 && std::atoi(argv[5]) > 0 ? std::atoi(argv[5]) : 600;

    const std::vector<hzxmfake::AccessUnit> units = hzxmfake::CutAnnexB(hzxmfake::ReadFile(clip));
    if (units.empty()) {
        std::fprintf(stderr, "cannot read %s\n", clip.c_str());
        return 1;
    }
    const std::vector<std::vector<uint8_t>> stored =
        bench::StoredFrames(units, [](const hzxmfake::AccessUnit &u) -> const std::vector<uint8_t> & { return u.bytes; });

    // From 08:30:00, `seconds` long; the device closes the media at its end.
    const hzxmfake::Recording recording =
        hzxmfake::MakeRecording(0, At(8, 30, 0), At(8, 30 + seconds / 60, seconds % 60), 4096);
    _VideoFileInfo file{};
    std::snprintf(file.VideoFileName, sizeof file.VideoFileName, "%s", recording.fileName.c_str());
    file.nFileNameLength = uint32_t(recording.fileName.size());
    file.nFileSize = recording.sizeKb * 1024;
    file.Channel = int16_t(recording.channel);
    file.StartTime = recording.start;
    file.EndTime = recording.end;

    // The device of the family asked for, its count of frames sent, and the
    // player type the application gives that family.
    const char *familyText = std::getenv("WQ_BENCH_DEVICE");
    const std::string family = familyText && *familyText ? familyText : "hzxm";
    std::unique_ptr<hzxmfake::FakeDevice> hzxm;
    std::unique_ptr<RmFakeDevice> rm;
    std::function<size_t()> sentNow;
    int port = 0, playerType = 0;
    std::string longClip;
    if (family == "hzxm") {
        hzxmfake::DeviceOptions o;
        o.password = "1234";
        o.clipPath = clip;
        o.frameIntervalMs = frameMs;
        o.closeAtRecordingEnd = true;
        o.recordings = {recording};
        hzxm = std::make_unique<hzxmfake::FakeDevice>(o);
        if (!hzxm->Start()) return 1;
        port = hzxm->Port();
        sentNow = [&] { return hzxm->VideoFramesSent(); };
        playerType = 4;
    } else if (family == "rm") {
        // This fake plays its clip once and then closes the playback: the
        // recording is the clip over and over, as long as asked.
        const std::vector<uint8_t> bytes = wqtest::ReadFileBytes(clip);
        const size_t copies = (size_t(seconds) * 1000 / size_t(frameMs) + units.size() - 1) / units.size();
        const std::string tmp = bench::MakeTempDir("wq-download-clip");
        if (tmp.empty()) return 1;
        longClip = tmp + "/recording.h264";
        {
            FILE *f = std::fopen(longClip.c_str(), "wb");
            if (!f) return 1;
            for (size_t i = 0; i < copies; ++i) std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        RmFakeDeviceOptions o;
        o.clipPath = longClip;
        o.fps = 1000.0 / frameMs;
        o.loop = false;
        o.password = "1234";
        rm = std::make_unique<RmFakeDevice>(o);
        if (!rm->Start()) return 1;
        rm->SetClosePlaybackAtEnd(true);
        port = rm->Port();
        sentNow = [&] { return size_t(rm->ChunksSent()); };
        playerType = 3;
    } else {
        std::fprintf(stderr, "unknown device family %s (hzxm, rm)\n", family.c_str());
        return 2;
    }
    WQParams params;
    params.set(kName, "bench");
    params.set(kAddress, "127.0.0.1");
    params.set(kPort, port);
    params.set(kUserName, "admin");
    params.set(kPassword, "1234");
    params.set(kMaxChannelNumber, 4);
    params.set(kChannelNumber, 0);

    const std::string path = folder + "/download.mp4";
    double took = 0;
    size_t sent = 0;
    bool ended = false;
    {
        // The player as the playback screen makes it, with the parsers' own
        // timings: the download's end is noticed as the application does.
        WQPlayer player(playerType);
        const auto t0 = Clock::now();
        player.onStartDownloadRemoteFile(params, file, path);
        while (player.isDownloading() && Clock::now() - t0 < std::chrono::seconds(boundS))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ended = !player.isDownloading();
        took = std::chrono::duration<double>(Clock::now() - t0).count();
        sent = sentNow();
        if (!ended) std::fprintf(stderr, "the download did not end within %d s: stopped\n", boundS);
        player.onStopDownloadRemoteFile();
        player.stop();
    }
    if (hzxm) hzxm->Stop();
    if (rm) rm->Stop();
    if (!longClip.empty()) {
        std::remove(longClip.c_str());
        rmdir(longClip.substr(0, longClip.rfind('/')).c_str());
    }

    // The device sent frames 0 .. sent - 1 of the looped clip: each sample
    // is matched with the next frame sent that has its bytes.
    std::vector<bench::Sample> samples;
    const bool read = bench::ReadSamples(path, samples);
    const long n = long(stored.size());
    long next = 0, missing = 0, gaps = 0, largest = 0, strangers = 0;
    for (const bench::Sample &s : samples) {
        long k = next;
        while (k < next + n && stored[size_t(k % n)] != s.bytes) ++k;
        if (k == next + n) {
            ++strangers;
            continue;
        }
        if (k > next) {
            ++gaps;
            missing += k - next;
            largest = std::max(largest, k - next);
        }
        next = k + 1;
    }
    std::fflush(stdout);
    long resets = 0;
    std::rewind(printed);
    char line[512];
    while (std::fgets(line, sizeof line, printed))
        if (std::strstr(line, "reset frame list")) ++resets;
    std::string why;
    const bool clean = read && bench::ProbeClean(path, why);

    std::fprintf(out, "download from the %s fake of %d s of %s at %d ms a frame into %s: %.1f s%s\n",
                 family.c_str(), seconds, clip.c_str(), frameMs, folder.c_str(), took, ended ? "" : " (cut at the bound)");
    std::fprintf(out, "frames sent %zu, samples in the file %zu, missing %ld (%.1f %%); gaps seen by the bytes: %ld "
                 "(their lengths modulo the clip's %ld frames: %ld in all, the largest %ld); samples no frame sent %ld\n",
                 sent, samples.size(), long(sent) - long(samples.size()),
                 sent ? 100.0 * double(long(sent) - long(samples.size())) / double(sent) : 0.0, gaps, n, missing,
                 largest, strangers);
    std::fprintf(out, "queue resets (\"reset frame list\"): %ld\n", resets);
    std::fprintf(out, "peak resident %.1f MiB; ffprobe: %s", PeakResidentMiB(), clean ? "clean, as many frames as samples\n"
                                                                                 : why.c_str());
    std::fprintf(out, "download sent=%zu in_file=%zu missing=%ld gaps=%ld resets=%ld seconds=%.1f peak_mib=%.1f "
                 "probe=%s\n",
                 sent, samples.size(), long(sent) - long(samples.size()), gaps, resets, took, PeakResidentMiB(),
                 clean ? "clean" : "bad");
    std::fclose(out);
    return 0;
}
