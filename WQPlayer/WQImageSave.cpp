// Snapshots: YUYV to RGB, and RGB to a JPEG file.
#include "WQImageSave.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <turbojpeg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "TimeText.h"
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

std::string WQSnapshotFileName(time_t when) { return "Image-" + FileTimeTextOrNow(when) + ".jpeg"; }

namespace {

// Encodes at best quality: quality 100 and full-resolution chroma.
bool EncodeJpeg(const WQImage &image, std::vector<unsigned char> &out) {
    if (image.empty() || image.width > kWQImageMaxSide || image.height > kWQImageMaxSide) return false;
    tjhandle tj = tjInitCompress();
    if (!tj) return false;
    unsigned char *jpeg = nullptr;
    unsigned long jpegSize = 0;
    int rc = tjCompress2(tj, image.pixels.data(), image.width, image.width * 4, image.height, TJPF_XRGB, &jpeg,
                         &jpegSize, TJSAMP_444, 100, TJFLAG_ACCURATEDCT);
    if (rc == 0) {
        out.assign(jpeg, jpeg + jpegSize);
    } else {
        WQLog("jpeg encoding failed: %s", tjGetErrorStr2(tj));
    }
    tjFree(jpeg);
    tjDestroy(tj);
    return rc == 0;
}

// Writes everything and closes; false (errno kept) when any of it failed.
bool WriteAndClose(int fd, const std::vector<unsigned char> &data) {
    size_t done = 0;
    bool ok = true;
    while (done < data.size()) {
        ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        done += size_t(w);
    }
    const int saved = errno;
    if (::close(fd) != 0) return false;
    errno = saved;
    return ok;
}

std::string Join(const std::string &folder, const std::string &name) {
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// "name.ext" for the first attempt, then "name-2.ext", "name-3.ext", ...
std::string Numbered(const std::string &name, int attempt) {
    if (attempt <= 1) return name;
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    return stem + "-" + std::to_string(attempt) + ext;
}

}  // namespace

bool WQImageSave::saveAsJpegWithName(const std::string &path, const WQImage &image) {
    std::vector<unsigned char> jpeg;
    if (path.empty() || !EncodeJpeg(image, jpeg)) return false;
    bool ok = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ok = WriteAndClose(fd, jpeg);
        // A torn snapshot is worse than none.
        if (!ok) ::unlink(path.c_str());
    }
    if (!ok) WQLog("cannot write %s: %s", path.c_str(), std::strerror(errno));
    return ok;
}

std::string WQImageSave::saveAsJpegUnderFreeName(const std::string &folder, const std::string &name,
                                                 const WQImage &image) {
    std::vector<unsigned char> jpeg;
    if (name.empty() || !EncodeJpeg(image, jpeg)) return std::string();
    // The picture is written whole under a hidden temporary name first, then
    // linked to the first free name: linking never replaces a file, so two
    // snapshots of one second both survive, and no one sees a torn file.
    std::string temp = Join(folder, ".snapshot-XXXXXX");
    int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        WQLog("cannot write a snapshot in %s: %s", folder.c_str(), std::strerror(errno));
        return std::string();
    }
    ::fchmod(fd, 0644);
    if (!WriteAndClose(fd, jpeg)) {
        WQLog("cannot write %s: %s", temp.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return std::string();
    }
    std::string written;
    for (int attempt = 1; attempt <= 10000 && written.empty(); ++attempt) {
        const std::string path = Join(folder, Numbered(name, attempt));
        if (::link(temp.c_str(), path.c_str()) == 0) {
            written = path;
        } else if (errno != EEXIST) {
            WQLog("cannot write %s: %s", path.c_str(), std::strerror(errno));
            break;
        }
    }
    ::unlink(temp.c_str());
    return written;
}
