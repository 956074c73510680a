#pragma once
// Pictures as fingerprints, for the end-to-end player tests: a display that
// keeps one for every picture the player hands it, and the same clip decoded
// directly, to compare with. Header-only: only the tests that use it link the
// decoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FfmpegH264Decoder.h"
#include "H264Clip.h"
#include "VideoDisplay.h"

namespace wqtest {

// FNV-1a, 64 bits.
inline uint64_t Fingerprint(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// The clip decoded unit by unit, as fingerprints of the YUYV pictures.
inline std::vector<uint64_t> ReferencePrints(const H264Clip &clip)
{
    std::vector<uint64_t> prints;
    std::unique_ptr<FfmpegH264Decoder> dec(FfmpegH264Decoder::create());
    if (!dec) return prints;
    std::vector<char> out(1920 * 1080 * 2);
    for (const auto &u : clip.units()) {
        int size = 0, w = 0, h = 0;
        if (dec->decode(reinterpret_cast<const char *>(u.bytes.data()), static_cast<int>(u.bytes.size()), out.data(),
                        static_cast<int>(out.size()), &size, &w, &h) == 0)
            prints.push_back(Fingerprint(reinterpret_cast<const uint8_t *>(out.data()), static_cast<size_t>(size)));
    }
    return prints;
}

// Keeps a fingerprint and the size of every picture it is given, and the
// titles and device names it was sent.
class FingerprintDisplay : public WQVideoDisplay {
public:
    void setDeviceName(const std::string &name) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_names.push_back(name);
    }
    void setTitle(const std::string &title) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_titles.push_back(title);
    }
    void setRecording(bool) override {}
    void resizeTexture(int, int) override {}
    void displayYUV422(const uint8_t *picture, int width, int height) override
    {
        const uint64_t h = Fingerprint(picture, static_cast<size_t>(width) * 2 * static_cast<size_t>(height));
        std::lock_guard<std::mutex> l(m_lock);
        m_prints.push_back(h);
        m_sizes.emplace_back(width, height);
    }
    void clear() override {}

    std::vector<uint64_t> Prints()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_prints;
    }
    std::vector<std::pair<int, int>> Sizes()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_sizes;
    }
    std::vector<std::string> Titles()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_titles;
    }
    std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_names;
    }

private:
    std::mutex m_lock;
    std::vector<uint64_t> m_prints;
    std::vector<std::pair<int, int>> m_sizes;
    std::vector<std::string> m_titles;
    std::vector<std::string> m_names;
};

}  // namespace wqtest
