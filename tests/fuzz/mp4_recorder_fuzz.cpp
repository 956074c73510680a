// The MP4 recorder fed what a device sends: access units cut from the input
// (damaged, missing parameter sets, odd SPS sizes, a size change) are
// recorded, and every file it finishes must be whole: its top-level boxes
// tile the file exactly. First byte: bit 0 - a local recording (queue mode)
// or a download (streaming mode); bits 1-2 - the picture size given at the
// start (none, so the stream's SPS sets it, or one of three); bits 3-5 - the
// samples per file (a few, so files roll over).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MP4Maker.h"

namespace {

const fuzz::ScratchFolder &Scratch() {
    static const fuzz::ScratchFolder folder("wq-fuzz-mp4");
    return folder;
}

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void CheckWhole(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) abort();   // a file reported finished must be there
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) abort();
        const uint32_t box = Be32(bytes.data() + at);
        if (box < 8 || box > bytes.size() - at) abort();
        at += box;
    }
    if (bytes.size() < 36 || std::string(bytes.begin() + 4, bytes.begin() + 8) != "ftyp") abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const uint8_t setup = data[0];
    static const int sizes[4][2] = {{0, 0}, {352, 288}, {1280, 720}, {94, 16}};
    const int *picture = sizes[(setup >> 1) & 3];
    const int samplesPerFile = 2 + ((setup >> 3) & 7) * 3;
    const std::string &folder = Scratch().Path();
    {
        MP4Maker maker;
        maker.setFileLimits(samplesPerFile, 1 << 20);
        maker.initMP4(25, picture[0], picture[1]);
        if (setup & 1) {
            maker.setRecordTarget(folder, "3");
            fuzz::ForEachAccessUnit(data + 1, size - 1, [&](const uint8_t *unit, size_t length) {
                maker.addH264Frame(reinterpret_cast<const char *>(unit), int(length));
            });
            const std::string last = maker.writeMP4ToPath(folder, "3");
            for (const std::string &file : maker.finishedFiles()) CheckWhole(file);
            if (!last.empty()) CheckWhole(last);
        } else {
            const std::string path = folder + "/download.mp4";
            if (maker.start(path.c_str())) {
                fuzz::ForEachAccessUnit(data + 1, size - 1, [&](const uint8_t *unit, size_t length) {
                    maker.writeH264Frame(reinterpret_cast<const char *>(unit), int(length));
                });
                maker.stop();
                struct stat st;
                if (stat(path.c_str(), &st) == 0) CheckWhole(path);
            }
        }
    }
    Scratch().Empty();
    return 0;
}
