#pragma once
// Snapshots: the packed YUYV 4:2:2 picture of a player converted to 32-bit
// RGB, and JPEG files of it at best quality.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// A 32-bit picture: each pixel is the four bytes 255, R, G, B (the first
// byte is no alpha and is skipped), rows of width * 4 bytes.
struct WQImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    bool empty() const { return width <= 0 || height <= 0 || pixels.size() < size_t(width) * size_t(height) * 4; }
};

// Largest picture side we convert or encode.
constexpr int kWQImageMaxSide = 16384;

// Converts a packed YUYV picture (pairs of pixels as Y0 Cb Y1 Cr, rows of
// width * 2 bytes) into `out`, sized from the picture (width * height * 4):
//   R = Y + 1.375 Cr',  G = Y - 0.34375 Cb' - 0.703125 Cr',  B = Y + 1.734375 Cb'
// with Cb' = Cb - 128, Cr' = Cr - 128, in double precision, truncated toward
// zero and clamped to 0..255. Returns false (out emptied) when the size is
// not 1..kWQImageMaxSide or `yuyvSize` holds fewer than width * height * 2 bytes.
bool ConvertYUYVToXRGB(const uint8_t *yuyv, size_t yuyvSize, int width, int height, WQImage &out);

// "Image-yyyyMMdd-HHmmss.jpeg" for a local time.
std::string WQSnapshotFileName(time_t when);

class WQImageSave {
public:
    // Encodes the picture as JPEG at best quality (100, no chroma
    // subsampling) and writes it to `path`, replacing a file of that name.
    // Returns true when the whole file was written; on failure no partial
    // file is left behind.
    static bool saveAsJpegWithName(const std::string &path, const WQImage &image);
    // Encodes the picture the same way and writes it into `folder` under
    // `name`, or, when that is taken, "name-2", "name-3", ... before the
    // extension: an existing file is never replaced. Returns the full path of
    // the file written, or "" when none could be written (nothing is left
    // behind then).
    static std::string saveAsJpegUnderFreeName(const std::string &folder, const std::string &name,
                                               const WQImage &image);
};
