#include "WQImageSave.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "WQLog.h"

namespace {

inline uint8_t Clamp(double v) {
    // Truncate toward zero first, then clamp (values stay well inside int range).
    int i = static_cast<int>(v);
    return static_cast<uint8_t>(i < 0 ? 0 : (i > 255 ? 255 : i));
}

}  // namespace

bool ConvertYUYVToXRGB(const uint8_t *yuyv, size_t yuyvSize, int width, int height, WQImage &out) {
    out.width = 0;
    out.height = 0;
    out.pixels.clear();
    if (!yuyv || width <= 0 || height <= 0 || width > kWQImageMaxSide || height > kWQImageMaxSide) return false;
    const size_t w = size_t(width), h = size_t(height);
    if (yuyvSize < w * h * 2) return false;
    out.pixels.resize(w * h * 4);
    out.width = width;
    out.height = height;
    uint8_t *dst = out.pixels.data();
    for (size_t row = 0; row < h; ++row) {
        for (size_t j = 0; j < w; ++j) {
            const size_t pair = (row * w + j - (j % 2)) * 2;
            // With an odd width the last pair of the picture may lack its
            // chroma bytes: treat missing ones as neutral.
            const int y = yuyv[pair + ((j % 2) ? 2 : 0)];
            const int cb = (pair + 1 < yuyvSize ? yuyv[pair + 1] : 128) - 128;
            const int cr = (pair + 3 < yuyvSize ? yuyv[pair + 3] : 128) - 128;
            uint8_t *px = dst + (row * w + j) * 4;
            px[0] = 255;
            px[1] = Clamp(y + 1.375 * cr);
            px[2] = Clamp(y - 0.34375 * cb - 0.703125 * cr);
            px[3] = Clamp(y + 1.734375 * cb);
        }
    }
    return true;
}

std::string WQSnapshotFileName(time_t when) {
    struct tm tmv;
    localtime_r(&when, &tmv);
    char text[64];
    std::strftime(text, sizeof text, "Image-%Y%m%d-%H%M%S.jpeg", &tmv);
    return text;
}

bool WQImageSave::saveAsJpegWithName(const std::string &path, const WQImage &image) {
    if (path.empty() || image.empty() || image.width > kWQImageMaxSide || image.height > kWQImageMaxSide) return false;
    tjhandle tj = tjInitCompress();
    if (!tj) return false;
    unsigned char *jpeg = nullptr;
    unsigned long jpegSize = 0;
    // Best quality: quality 100 and full-resolution chroma.
    int rc = tjCompress2(tj, image.pixels.data(), image.width, image.width * 4, image.height, TJPF_XRGB, &jpeg,
                         &jpegSize, TJSAMP_444, 100, TJFLAG_ACCURATEDCT);
    if (rc != 0) {
        WQLog("jpeg encoding failed: %s", tjGetErrorStr2(tj));
        tjFree(jpeg);
        tjDestroy(tj);
        return false;
    }
    bool ok = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        size_t done = 0;
        ok = true;
        while (done < jpegSize) {
            ssize_t w = ::write(fd, jpeg + done, jpegSize - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += size_t(w);
        }
        if (::close(fd) != 0) ok = false;
        // A torn snapshot is worse than none.
        if (!ok) ::unlink(path.c_str());
    }
    if (!ok) WQLog("cannot write %s: %s", path.c_str(), std::strerror(errno));
    tjFree(jpeg);
    tjDestroy(tj);
    return ok;
}
