#include "LocalMovieParser.h"

#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "WQLog.h"

namespace {
// The reader stays this many frames ahead of the decoder at most.
constexpr int kMaxQueued = 20;

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// Opens the file and finds its H.264 track; the context, or null with *error.
AVFormatContext *OpenMovie(const std::string &path, int *stream, std::string *error) {
    AVFormatContext *format = nullptr;
    int rc = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (rc < 0) {
        if (error) *error = AvError(rc);
        return nullptr;
    }
    rc = avformat_find_stream_info(format, nullptr);
    if (rc < 0) {
        if (error) *error = AvError(rc);
        avformat_close_input(&format);
        return nullptr;
    }
    *stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (*stream < 0 || format->streams[*stream]->codecpar->codec_id != AV_CODEC_ID_H264) {
        if (error) *error = "no H.264 video track";
        avformat_close_input(&format);
        return nullptr;
    }
    return format;
}
}  // namespace

struct LocalMovieParser::Demuxer {
    AVFormatContext *format = nullptr;
    AVBSFContext *annexB = nullptr;
    int stream = -1;
    ~Demuxer() {
        av_bsf_free(&annexB);
        avformat_close_input(&format);
    }
};

bool LocalMovieParser::canPlay(const std::string &path, std::string *error) {
    int stream = -1;
    AVFormatContext *format = OpenMovie(path, &stream, error);
    if (!format) return false;
    bool ok = true;
    struct stat st;
    const AVStream *video = format->streams[stream];
    const int count = avformat_index_get_entries_count(video);
    if (::stat(path.c_str(), &st) != 0 || count <= 0) {
        ok = false;
        if (error) *error = "no samples";
    } else {
        for (int i = 0; i < count; ++i) {
            const AVIndexEntry *e = avformat_index_get_entry(const_cast<AVStream *>(video), i);
            if (!e || e->pos < 0 || e->pos + e->size > st.st_size) {
                ok = false;
                if (error) *error = "the file ends before its last sample";
                break;
            }
        }
    }
    avformat_close_input(&format);
    return ok;
}

LocalMovieParser::LocalMovieParser(std::string path) : m_path(std::move(path)) {}

LocalMovieParser::~LocalMovieParser() {
    Stop();
    delete m_demuxer;
}

int LocalMovieParser::Prepare(const char *, int, const char *, const char *, int, int) {
    if (m_demuxer) return 1;
    std::string error;
    auto *d = new Demuxer;
    d->format = OpenMovie(m_path, &d->stream, &error);
    const AVBitStreamFilter *filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (d->format && filter && av_bsf_alloc(filter, &d->annexB) == 0) {
        avcodec_parameters_copy(d->annexB->par_in, d->format->streams[d->stream]->codecpar);
        d->annexB->time_base_in = d->format->streams[d->stream]->time_base;
        if (av_bsf_init(d->annexB) == 0) {
            m_demuxer = d;
            m_status = Statue_CONNECTED;
            return 1;
        }
        error = "no Annex-B filter";
    }
    WQLog("local recording cannot be played: %s", error.c_str());
    delete d;
    m_status = Statue_CONNECT_FAIL;
    return 0;
}

int LocalMovieParser::StartStream() {
    if (!m_demuxer || m_reader.joinable()) return 0;
    m_quit = false;
    m_status = Statue_PLAYING;
    m_reader = std::thread(&LocalMovieParser::readLoop, this);
    return 1;
}

void LocalMovieParser::Stop() {
    m_quit = true;
    {
        std::lock_guard<std::mutex> lock(m_waitLock);
        m_wake.notify_all();
    }
    if (m_reader.joinable()) m_reader.join();
}

_FrameInfo *LocalMovieParser::GetNextFrame(FrameCopy &out) {
    if (!m_frames.GetNextFrameCopy(out)) return nullptr;
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_wake.notify_all();   // room in the queue again
    return &out.info;
}

void LocalMovieParser::waitFor(std::chrono::microseconds duration) {
    if (duration <= std::chrono::microseconds(0)) return;
    if (m_sleeper) {
        m_sleeper(duration);
        return;
    }
    std::unique_lock<std::mutex> lock(m_waitLock);
    m_wake.wait_for(lock, duration, [this] { return m_quit.load(); });
}

void LocalMovieParser::readLoop() {
    using namespace std::chrono;
    AVStream *video = m_demuxer->format->streams[m_demuxer->stream];
    const AVRational ms{1, 1000};
    uint32_t frameRate = 0;
    if (video->avg_frame_rate.num > 0 && video->avg_frame_rate.den > 0)
        frameRate = static_cast<uint32_t>(av_q2d(video->avg_frame_rate) + 0.5);
    const steady_clock::time_point begin = steady_clock::now();
    int64_t firstMs = AV_NOPTS_VALUE;
    AVPacket *packet = av_packet_alloc();
    bool ended = false;
    while (!m_quit && packet) {
        if (!ended) {
            int rc = av_read_frame(m_demuxer->format, packet);
            if (rc < 0) {
                ended = true;
                av_bsf_send_packet(m_demuxer->annexB, nullptr);
            } else if (packet->stream_index != m_demuxer->stream) {
                av_packet_unref(packet);
                continue;
            } else if (av_bsf_send_packet(m_demuxer->annexB, packet) < 0) {
                av_packet_unref(packet);
                continue;
            }
        }
        while (!m_quit && av_bsf_receive_packet(m_demuxer->annexB, packet) == 0) {
            int64_t ts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            int64_t atMs = ts == AV_NOPTS_VALUE ? 0 : av_rescale_q(ts, video->time_base, ms);
            if (firstMs == AV_NOPTS_VALUE) firstMs = atMs;
            // Shown at its own time after the first sample.
            const steady_clock::time_point due = begin + milliseconds(atMs - firstMs);
            const steady_clock::time_point now = steady_clock::now();
            if (due > now) waitFor(duration_cast<microseconds>(due - now));
            {
                // Keep the queue short: wait for the decoder.
                std::unique_lock<std::mutex> lock(m_waitLock);
                m_wake.wait(lock, [this] { return m_quit || m_frames.GetLeftSize() < kMaxQueued; });
            }
            if (m_quit) break;
            _FrameInfo *frame = m_frames.GetFreeNote();
            if (frame && packet->size > 0 &&
                SetFramePayload(frame, packet->data, static_cast<uint32_t>(packet->size))) {
                frame->nMediaType = 0;
                frame->nTimeStamp = static_cast<uint32_t>(atMs - firstMs);
                frame->nFrameRate = frameRate;
                frame->nWidth = video->codecpar->width;
                frame->nHeight = video->codecpar->height;
                frame->nFrameType = (packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
                m_frames.AddDataNote(frame);
                ++m_queued;
            } else if (frame) {
                m_frames.AddFreeNote(frame);
            }
            av_packet_unref(packet);
        }
        if (ended) break;
    }
    av_packet_free(&packet);
    if (!m_quit) m_status = Statue_STOPPED;
}
