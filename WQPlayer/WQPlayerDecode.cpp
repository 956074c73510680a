// The decode thread: takes frames from the parser, waits for the first key
// frame, decodes into the picture buffer, draws and paces. Recording does not
// wait for it: the recorder takes each frame as the parser queues it.
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>

#include <malloc.h>

#include "FfmpegH264Decoder.h"
#include "WQLog.h"
#include "WQPlayer.h"

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {
constexpr int kInitialPictureSide = 1024;   // 4 MB at 4 bytes a pixel; grown to the picture when needed

// Under AddressSanitizer every block comes from the sanitizer's allocator and
// glibc's own is never set up: trimming it would set it up from whichever
// decode thread ends first, which glibc does not expect from several threads
// at once (its arena count goes wrong and the next thread exit aborts).
#if defined(__SANITIZE_ADDRESS__)
#define WQ_GLIBC_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WQ_GLIBC_ALLOCATOR 0
#endif
#endif
#if !defined(WQ_GLIBC_ALLOCATOR)
#if defined(__GLIBC__)
#define WQ_GLIBC_ALLOCATOR 1
#else
#define WQ_GLIBC_ALLOCATOR 0
#endif
#endif

// Pictures and the decoder's reference frames are megabytes each and are
// freed and allocated again with every connection, on a new thread each
// time. glibc's sliding mmap threshold would soon serve such blocks from the
// threads' heaps, where freed ones mostly stay in the process; with a fixed
// threshold each is mapped on its own and goes back when freed.
void KeepLargeBlocksMapped() {
#if WQ_GLIBC_ALLOCATOR
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
#endif
}

// Hands the memory a stopped decode thread freed back to the system.
void ReturnFreedMemory() {
#if WQ_GLIBC_ALLOCATOR
    malloc_trim(0);
#endif
}
}

// ---------------------------------------------------------------- pacing (pure)

WQSmoothStep WQSmoothLadder(int frameRate, int backlog) {
    const long long fr = frameRate < 4 ? 4 : frameRate;
    const long long b = backlog;
    // p percent of the nominal frame interval, in whole milliseconds.
    auto d = [fr](long long p) { return static_cast<int>(((p * 1000) / fr) / 100); };
    auto rate = [](long long r) { return static_cast<int>(r > INT_MAX ? INT_MAX : r); };
    if (b > 10 * fr) return {d(30), rate(fr * 3)};
    if (b > 8 * fr) return {d(40), rate(fr * 10 / 4)};
    if (b > 6 * fr) return {d(50), rate(fr * 2)};
    if (b > 5 * fr) return {d(60), rate(fr * 10 / 6)};
    if (b > 4 * fr) return {d(70), rate(fr * 10 / 7)};
    if (b > 3 * fr) return {d(80), rate(fr * 10 / 8)};
    if (b > 2 * fr) return {d(90), rate(fr * 10 / 9)};
    if (static_cast<double>(b) > 1.5 * static_cast<double>(fr)) return {d(95), rate(fr * 100 / 95)};
    if (b < fr) return {d(120), rate(fr * 10 / 12)};
    if (b <= 5) return {d(130), rate(fr * 10 / 13)};
    return {d(100), rate(fr)};
}

microseconds WQPlaybackWait(uint32_t frameRate, nanoseconds workTime) {
    if (frameRate == 0) return microseconds(0);
    const nanoseconds interval(1000000000LL / frameRate);
    const nanoseconds wait = interval - workTime;
    if (wait <= nanoseconds(0) || wait >= std::chrono::seconds(1)) return microseconds(0);
    return duration_cast<microseconds>(wait);
}

int WQStreamRate(int current, uint32_t lastPts, const _FrameInfo &frame) {
    if (frame.nFrameRate != 0) return frame.nFrameRate > uint32_t(INT_MAX) ? INT_MAX : int(frame.nFrameRate);
    if (lastPts != 0 && frame.nTimeStamp > lastPts) {
        const uint32_t estimate = 1000u / (frame.nTimeStamp - lastPts);
        if (estimate > 0) return int(estimate);
    }
    return current;
}

// ---------------------------------------------------------------- thread

bool WQPlayer::createContextWithWidth(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    if (bytes > static_cast<size_t>(INT_MAX)) return false;
    std::shared_ptr<WQPicture> first = std::make_shared<WQPicture>();
    try {
        first->bytes.assign(bytes, 0);
    } catch (const std::bad_alloc &) {
        WQLog("picture buffer of %zu bytes could not be allocated", bytes);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_pictureLock);
    m_pictureSlots.assign(1, std::move(first));
    m_pDib.reset();
    return true;
}

// A buffer to decode the next picture into: one that neither the player (as
// its newest picture) nor a tile holds any more. Holders only ever drop
// their references, so a count of one (this list's) stays one.
std::shared_ptr<WQPicture> WQPlayer::freePictureSlot() {
    constexpr size_t kMaxSlots = 4;   // the newest picture, the tile's two, and one to decode into
    for (const std::shared_ptr<WQPicture> &slot : m_pictureSlots) {
        if (slot.use_count() == 1) {
            // The last holder's release happens before the reuse.
            std::atomic_thread_fence(std::memory_order_acquire);
            return slot;
        }
    }
    std::shared_ptr<WQPicture> fresh = std::make_shared<WQPicture>();
    if (m_pictureSlots.size() < kMaxSlots)
        m_pictureSlots.push_back(fresh);
    else
        m_pictureSlots.front() = fresh;   // a display that holds on to pictures: the old one is freed when it lets go
    return fresh;
}

void WQPlayer::destroyContext() {
    std::lock_guard<std::mutex> lock(m_pictureLock);
    m_pDib.reset();
    m_pictureSlots.clear();
    m_videoWidth = 0;
    m_videoHeight = 0;
}

size_t WQPlayer::pictureCapacity() const {
    std::lock_guard<std::mutex> lock(m_pictureLock);
    return m_pDib ? m_pDib->bytes.size() : 0;
}

int WQPlayer::videoWidth() const {
    std::lock_guard<std::mutex> lock(m_pictureLock);
    return m_videoWidth;
}

int WQPlayer::videoHeight() const {
    std::lock_guard<std::mutex> lock(m_pictureLock);
    return m_videoHeight;
}

void WQPlayer::createDecodeThread() {
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (!m_acceptDecodeThread) {
        WQLog("player is stopping; decode thread not started");
        return;
    }
    if (!m_exitDecodeThread) return;
    KeepLargeBlocksMapped();
    if (m_decodeThread.joinable()) m_decodeThread.join();
    if (!m_decoder) m_decoder = FfmpegH264Decoder::create();
    if (!createContextWithWidth(kInitialPictureSide, kInitialPictureSide)) {
        WQLog("no picture buffer; decode thread not started");
        return;
    }
    m_isIFrame = false;
    S_LAST_OUTDATA_SIZE = 0;
    m_lastWidth = 0;
    m_lastHeight = 0;
    m_decodeCancel = false;
    m_decodeRunning = true;
    m_exitDecodeThread = false;
    try {
        m_decodeThread = std::thread(&WQPlayer::decodeMethod, this);
    } catch (const std::system_error &e) {
        WQLog("decode thread not started: %s", e.what());
        m_decodeRunning = false;
        m_exitDecodeThread = true;
    }
}

void WQPlayer::decodeMethod() {
    while (!m_exitDecodeThread && !m_decodeCancel) {
        if (m_pause) {
            waitOrWake(m_timings.pauseWait, m_decodeCancel);
            continue;
        }
        DecodeAndDisplay();
    }
    WQLog("decode thread exit");
    m_decodeRunning = false;
}

void WQPlayer::stopDecodeThread() {
    // Held throughout: nothing may create a decode thread, a decoder or a
    // picture buffer while this one is being taken down. The decode thread
    // itself never takes this lock.
    std::lock_guard<std::mutex> lock(m_threadLock);
    if (m_decodeThread.joinable()) {
        m_decodeCancel = true;
        {
            std::lock_guard<std::mutex> wakeLock(m_wakeLock);
            m_wake.notify_all();
        }
        while (m_decodeRunning) {
            WQLog("sleep for decode thread exit");
            std::this_thread::sleep_for(m_timings.threadExitPoll);
        }
        m_decodeThread.join();
    }
    m_exitDecodeThread = true;
    m_pause = false;
    S_LAST_OUTDATA_SIZE = 0;
    m_isIFrame = false;
    m_lastWidth = 0;
    m_lastHeight = 0;
    if (WQVideoDisplay *display = m_openDisplay.load()) display->clear();
    delete m_decoder;
    m_decoder = nullptr;
    destroyContext();
    ReturnFreedMemory();
}

steady_clock::time_point WQPlayer::paceNow() const {
    return m_timings.clock ? m_timings.clock() : steady_clock::now();
}

void WQPlayer::paceSleep(microseconds duration) {
    if (duration <= microseconds(0)) return;
    if (m_timings.paceSleep)
        m_timings.paceSleep(duration);
    else
        waitOrWake(duration, m_decodeCancel);
}

// ---------------------------------------------------------------- one step

void WQPlayer::DecodeAndDisplay() {
    if (!m_parser || m_exitDecodeThread) return;
    _FrameInfo *taken = m_parser->GetNextFrame(m_frame);
    if (!taken || !taken->pContent || taken->nLength == 0) {
        waitOrWake(m_timings.emptyQueueWait, m_decodeCancel);
        return;
    }
    if (taken != &m_frame.info) {
        // A parser that hands out its own record: copy it at once all the same.
        m_frame.info = *taken;
        m_frame.data.assign(taken->pContent, taken->pContent + taken->nLength);
        m_frame.info.pContent = m_frame.data.data();
    }
    const _FrameInfo &frame = m_frame.info;

    if (frame.nFrameRate != 0) m_videoFPS = static_cast<int>(frame.nFrameRate);
    if (frame.nFrameType == 1 || m_streamType == 6) m_isIFrame = true;
    // Nothing before the first key frame is decoded or paced.
    if (!m_isIFrame) return;

    const steady_clock::time_point t0 = paceNow();
    if (m_pictureSlots.empty() || !m_decoder) return;

    try {
        int outSize = 0, width = 0, height = 0;
        // Decoded straight into a buffer no one else holds: no lock while
        // decoding, and the tile gets the same buffer without a copy.
        std::shared_ptr<WQPicture> picture = freePictureSlot();
        std::vector<uint8_t> &bytes = picture->bytes;
        int result = m_decoder->decode(reinterpret_cast<const char *>(frame.pContent), static_cast<int>(frame.nLength),
                                       reinterpret_cast<char *>(bytes.data()), static_cast<int>(bytes.size()), &outSize,
                                       &width, &height);
        if (result == -2) {
            // A picture larger than the buffer: grow to it and take the
            // picture the decoder kept.
            result = -1;
            if (outSize > 0) {
                bytes.assign(static_cast<size_t>(outSize), 0);
                result = m_decoder->decode(nullptr, 0, reinterpret_cast<char *>(bytes.data()),
                                           static_cast<int>(bytes.size()), &outSize, &width, &height);
            }
        }
        if (result == 0) {
            picture->width = width;
            picture->height = height;
            std::lock_guard<std::mutex> lock(m_pictureLock);
            m_pDib = picture;
            m_videoWidth = width;
            m_videoHeight = height;
        }
        if (result == 0) {
            WQPlayerDelegate *delegate = m_delegate.load();
            if (m_bRecord) m_playbackShownPts = frame.nTimeStamp;
            if (delegate && !m_bSeeking) delegate->playerFeedbackStatusPts(this, 1, frame.nTimeStamp);
            if (outSize != S_LAST_OUTDATA_SIZE) S_LAST_OUTDATA_SIZE = outSize;
            WQVideoDisplay *display = m_openDisplay.load();
            // A new size, even one with the same number of pixels (1280x720
            // turned to 720x1280), needs a new texture.
            if (width != m_lastWidth || height != m_lastHeight) {
                m_lastWidth = width;
                m_lastHeight = height;
                if (display) display->resizeTexture(width, height);
            }
            if (display) display->showPicture(picture);
        } else {
            WQLog("AVDecoder解码失败");
        }
    } catch (const std::exception &e) {
        WQLog("exception %s", e.what());
    }

    // The recording took this frame when it was queued (recordFrame).
    paceFrame(frame, t0);

    if (frame.nFrameRate == 0) m_videoFPS = WQStreamRate(m_videoFPS, m_last_pts, frame);
    m_last_pts = frame.nTimeStamp;
}

void WQPlayer::paceFrame(const _FrameInfo &frame, steady_clock::time_point t0) {
    if (m_bRecord) {
        // Playback: one frame interval from the end of the previous pacing
        // point, less the time this step actually took. The very first step
        // and steps after a second or more of waiting do not sleep.
        const steady_clock::time_point now = paceNow();
        const nanoseconds work = m_lastDecodeTime == steady_clock::time_point{}
                                     ? nanoseconds(std::chrono::hours(1))
                                     : duration_cast<nanoseconds>(now - m_lastDecodeTime);
        paceSleep(WQPlaybackWait(frame.nFrameRate, work));
        m_lastDecodeTime = paceNow();
    } else if (m_bSmooth) {
        const WQSmoothStep step = WQSmoothLadder(FrameRate, m_parser->GetVideoFrameLeft());
        FrameRate = step.frameRate;
        const long long elapsed = duration_cast<milliseconds>(paceNow() - t0).count();
        if (step.delayMs - elapsed > 0) paceSleep(milliseconds(step.delayMs - elapsed));
    }
}
