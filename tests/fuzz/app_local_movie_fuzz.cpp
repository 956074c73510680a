// A local recording a user points the Record screen at: the file is checked
// and opened as the movie view does, and when it can be played every sample
// is read through (without waiting for the time stamps).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "FuzzSupport.h"
#include "LocalMovieParser.h"

namespace {

const fuzz::ScratchFolder &Scratch() {
    static const fuzz::ScratchFolder folder("wq-fuzz-movie");
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = Scratch().WriteFile("movie.mp4", data, size);
    {
        LocalMovieParser parser(path);
        parser.setSleeper([](std::chrono::microseconds wait) {
            // A wait beyond the discontinuity limit is the fault this looks for.
            if (wait > std::chrono::milliseconds(LocalMovieParser::kMaxGapMs)) abort();
        });
        if (parser.Prepare("", 0, "", "", 0, 0) == 1 && parser.StartStream() == 1) {
            FrameCopy copy;
            while (parser.GetStatus() != Statue_STOPPED || parser.GetVideoFrameLeft() > 0)
                if (!parser.GetNextFrame(copy)) std::this_thread::yield();
        }
        parser.Stop();
    }
    Scratch().Empty();
    return 0;
}
