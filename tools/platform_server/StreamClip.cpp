/*
 * Cuts an Annex-B H.264 byte stream into access units, one frame per unit, and can load that
 * stream from a file first. FindNals lists each NAL unit's start-code position, header position
 * and 5-bit type. CutAccessUnits walks that list and opens a frame at the first unit. It closes
 * the frame whenever a new picture begins. Each frame gets a time stamp from its index and the
 * frame rate.
 */
#include "StreamClip.h"

#include <fstream>
#include <iterator>

namespace {

// One NAL unit; start includes the leading fourth zero when the start code is four bytes long.
struct Nal {
    size_t start;  // first byte of its start code
    size_t header; // its header byte
    int type;
};

// Scans for 00 00 01 and skips past each match, so the 01 is never read as part of a new code. A
// code that ends the buffer has no header byte and is left out. Example: 00 00 00 01 67 gives
// start 0, header 4, type 7.
std::vector<Nal> FindNals(const std::vector<uint8_t> &b) {
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            if (i + 3 < b.size()) out.push_back({start, i + 3, b[i + 3] & 0x1F});
            i += 2;
        }
    }
    return out;
}

}  // namespace

std::vector<StreamFrame> CutAccessUnits(const std::vector<uint8_t> &b, int fps) {
    std::vector<StreamFrame> frames;
    std::vector<Nal> nals = FindNals(b);
    size_t unitStart = 0;
    bool haveSlice = false, key = false, open = false;
    auto close = [&](size_t end) {
        if (!open) return;
        StreamFrame f;
        f.data.assign(b.begin() + static_cast<long>(unitStart), b.begin() + static_cast<long>(end));
        f.key = key;
        // Stamps come from frame order. At 25 frames a second, the frame at index 3 gets 3*1000/25
        // = 120 ms. A rate of zero or less falls back to 25.
        f.timeStamp = static_cast<uint32_t>(frames.size() * 1000 / (fps > 0 ? fps : 25));
        frames.push_back(std::move(f));
    };
    for (const Nal &n : nals) {
        bool slice = n.type >= 1 && n.type <= 5;
        // A new frame starts at a non-slice unit after a slice, or at a slice
        // whose first macroblock is 0 (the first bit of its header is 1).
        bool firstMb = slice && n.header + 1 < b.size() && (b[n.header + 1] & 0x80);
        // Types 6 to 9 after a slice, or a slice starting at macroblock 0 after a slice, end the
        // open frame at this unit's start code. haveSlice keeps the parameter sets before the
        // first slice inside the frame they introduce.
        if (open && haveSlice && ((!slice && (n.type == 6 || n.type == 7 || n.type == 8 || n.type == 9)) || firstMb)) {
            close(n.start);
            open = false;
        }
        // Bytes before the first start code never join a frame.
        if (!open) {
            unitStart = n.start;
            haveSlice = false;
            key = false;
            open = true;
        }
        if (slice) haveSlice = true;
        if (n.type == 5) key = true;
    }
    // The last frame runs to the buffer's end. With no start codes nothing was opened, and the
    // result is empty.
    close(b.size());
    return frames;
}

std::vector<StreamFrame> LoadStreamClip(const std::string &path, int fps) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return CutAccessUnits(bytes, fps);
}
