/*
 * Checks and plays local MP4 recordings. BoxCheck walks the box tree with pread before libavformat
 * opens the file, and OpenMovie adds the open, the choice of the H.264 track and a bounds check of
 * every index entry; canPlay and Prepare both go through OpenMovie. Prepare keeps a Demuxer, the
 * format context plus an h264_mp4toannexb filter, and StartStream runs readLoop on its own thread,
 * which reads, filters, paces and pushes frames into m_frames. GetNextFrame pops frames and wakes
 * the reader. m_waitLock and m_wake are shared by the pacing wait, the wait for queue room and
 * Stop, which sets m_quit, wakes both waits and joins.
 */
#include "LocalMovieParser.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "WQLog.h"

namespace {
// The reader stays this many frames ahead of the decoder at most.
constexpr int kMaxQueued = 20;

// Turns a libav error code into its message.
std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// Box fields are big-endian: the bytes 00 00 01 00 give 256.
uint32_t Be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
// Used for 64-bit box sizes, high half first.
uint64_t Be64(const uint8_t *p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }

// Walks a movie file's boxes (skipping the media data) and checks every count
// that sizes the demuxer's tables: a table's entries must fit in its box, and
// no box may claim more samples than the file has bytes (each sample holds
// at least one). The demuxer allocates by these counts before it reads a
// sample, so a small file with a large count must never reach it.
class BoxCheck {
public:
    // The descriptor is not owned (boxesFit closes it); the file size bounds every read and every
    // sample count.
    BoxCheck(int fd, uint64_t fileSize) : _fd(fd), _fileSize(fileSize) {}

    // Each box starts with a 4-byte size and a 4-byte type. Containers are walked recursively, and
    // the depth cap bounds that recursion on crafted nesting.
    bool Walk(uint64_t begin, uint64_t end, int depth) {
        if (depth > 16) return Fail("boxes nested too deep");
        uint64_t at = begin;
        // Fewer than 8 bytes left before end cannot hold a box header and are ignored.
        while (at + 8 <= end) {
            uint8_t head[16];
            if (!Read(at, head, 8)) return false;
            uint64_t size = Be32(head);
            uint64_t header = 8;
            // Size 1 means a 64-bit size follows the type, so the header is 16 bytes.
            if (size == 1) {
                if (at + 16 > end || !Read(at + 8, head + 8, 8)) return Fail("a box is cut short");
                size = Be64(head + 8);
                header = 16;
            } else if (size == 0) {
                size = end - at;   // up to the end of its parent
            }
            // Besides rejecting a box too small for its own header, this makes at advance by at
            // least 8 on each pass, so the loop ends.
            if (size < header) return Fail("a box is damaged");
            // A box running past its parent (a copy cut short) is read as far as it goes.
            const uint64_t boxEnd = size > end - at ? end : at + size;
            const std::string type(reinterpret_cast<const char *>(head + 4), 4);
            if (IsContainer(type)) {
                if (!Walk(at + header, boxEnd, depth + 1)) return false;
            } else if (!Table(type, at + header, boxEnd)) {
                return false;
            }
            // Boxes that are neither containers nor listed tables, such as media data, are skipped
            // without reading their payload.
            at = boxEnd;
        }
        return true;
    }

    std::string error;

private:
    // Boxes whose payload is nothing but child boxes.
    static bool IsContainer(const std::string &type) {
        static const char *const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                  "mvex", "moof", "traf", "mfra", "dinf"};
        for (const char *c : kContainers)
            if (type == c) return true;
        return false;
    }

    // Stores the reason and returns false so callers can write return Fail(...).
    bool Fail(const char *why) {
        error = why;
        return false;
    }

    // The bounds test is written as n > _fileSize - at so that at + n cannot overflow. The loop
    // retries short reads and EINTR, and a read returning 0 (the file shrank) fails.
    bool Read(uint64_t at, void *out, size_t n) {
        if (at > _fileSize || n > _fileSize - at) return Fail("a box is cut short");
        uint8_t *p = static_cast<uint8_t *>(out);
        while (n > 0) {
            const ssize_t got = ::pread(_fd, p, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return Fail("the file cannot be read");
            p += got;
            at += static_cast<uint64_t>(got);
            n -= static_cast<size_t>(got);
        }
        return true;
    }

    // Every sample holds at least one byte, so a count above the file size cannot be real.
    bool Samples(uint64_t count) {
        if (count > _fileSize) return Fail("a box claims more samples than the file can hold");
        return true;
    }

    // entries of entrySize bytes each from at must end by end.
    bool Fits(uint64_t count, uint64_t entrySize, uint64_t at, uint64_t end) {
        // Divides instead of multiplying so count * entrySize cannot overflow: 100 bytes of 8-byte
        // entries allow at most 12. With entrySize 0 only the order of at and end is checked.
        if (at > end || (entrySize > 0 && count > (end - at) / entrySize))
            return Fail("a box claims more entries than it holds");
        return true;
    }

    // Adds up one 32-bit field of each entry (counts of samples).
    bool SumField(uint64_t at, uint64_t count, uint64_t entrySize, uint64_t fieldOffset, uint64_t *sum) {
        uint8_t chunk[4096];
        // entrySize must be between 1 and 4096. With 8-byte entries each pread fetches 512 of
        // them.
        const uint64_t perChunk = sizeof chunk / entrySize;
        while (count > 0) {
            const uint64_t n = count < perChunk ? count : perChunk;
            if (!Read(at, chunk, static_cast<size_t>(n * entrySize))) return false;
            for (uint64_t i = 0; i < n; ++i) {
                *sum += Be32(chunk + i * entrySize + fieldOffset);
                // The running sum is checked after every add, so it never exceeds the file size by
                // more than one 32-bit value.
                if (!Samples(*sum)) return false;
            }
            at += n * entrySize;
            count -= n;
        }
        return true;
    }

    // Only the listed types are parsed and any other type passes. The header read is version and
    // flags plus one count; stsz has a sample size before its count (12 bytes), and tfra has track
    // ID, length sizes and count (16 bytes).
    bool Table(const std::string &type, uint64_t at, uint64_t end) {
        static const char *const kTables[] = {"stsz", "stz2", "stts", "ctts", "stsc", "stco",
                                              "co64", "stss", "trun", "elst", "tfra", "sidx"};
        bool known = false;
        for (const char *t : kTables) known = known || type == t;
        if (!known) return true;
        uint8_t head[24];
        const uint64_t headSize = type == "tfra" ? 16 : type == "stsz" || type == "stz2" ? 12 : 8;
        if (end - at < headSize) return Fail("a box is cut short");
        if (!Read(at, head, static_cast<size_t>(headSize))) return false;
        const unsigned version = head[0];
        const uint32_t flags = Be32(head) & 0xFFFFFF;
        // Not the entry count for stsz (sample size) or tfra (track ID); those branches read their
        // own.
        const uint64_t count = Be32(head + 4);   // after version and flags
        if (type == "stsz") {
            const uint64_t samples = Be32(head + 8);
            // A nonzero sample size means all samples share it and no table follows, so only the
            // count is checked; otherwise each sample has a 4-byte entry.
            return Samples(samples) && (Be32(head + 4) != 0 || Fits(samples, 4, at + 12, end));
        }
        if (type == "stz2") {
            const uint64_t samples = Be32(head + 8), bits = head[7];
            // head[7] is the bits per entry. Example: 10 samples at 4 bits need (40 + 7) / 8 = 5
            // bytes after the 12-byte header.
            return Samples(samples) && Fits((samples * bits + 7) / 8, 1, at + 12, end);
        }
        if (type == "stts" || type == "ctts") {
            uint64_t sum = 0;
            // Entries are 8 bytes with the sample count first. Fits runs first, so SumField reads
            // only inside the box, and the counts summed over the whole table are bounded.
            return Fits(count, 8, at + 8, end) && SumField(at + 8, count, 8, 0, &sum);
        }
        if (type == "stsc") {
            // Each entry's samples per chunk is checked alone (a sum means nothing here).
            if (!Fits(count, 12, at + 8, end)) return false;
            uint8_t entry[12];
            for (uint64_t i = 0; i < count; ++i)
                if (!Read(at + 8 + i * 12, entry, 12) || !Samples(Be32(entry + 4))) return false;
            return true;
        }
        // One 4-byte entry per chunk offset or sync sample.
        if (type == "stco" || type == "stss") return Samples(count) && Fits(count, 4, at + 8, end);
        if (type == "co64") return Samples(count) && Fits(count, 8, at + 8, end);
        // Version 1 entries hold a 64-bit duration and media time plus 4 bytes of rate (20);
        // version 0 entries hold 32-bit ones (12).
        if (type == "elst") return Samples(count) && Fits(count, version == 1 ? 20 : 12, at + 8, end);
        if (type == "trun") {
            // Optional data offset and first-sample flags, then up to four
            // 32-bit fields per sample as the flags say.
            uint64_t offset = at + 8;
            if (flags & 0x1) offset += 4;
            if (flags & 0x4) offset += 4;
            uint64_t perSample = 0;
            // Bits 0x100 to 0x800 each add one 4-byte field. Example: flags 0x301 give offset at +
            // 12 and perSample 8.
            for (uint32_t bit = 0x100; bit <= 0x800; bit <<= 1)
                if (flags & bit) perSample += 4;
            // Runs from every fragment add up to one track, so the total of them all is checked
            // against the file size.
            _runSamples += count;
            return Samples(_runSamples) && Fits(count, perSample, offset, end);
        }
        if (type == "tfra") {
            const uint32_t sizes = Be32(head + 8);
            // Two-bit fields in the low 6 bits give three field lengths of 1 to 4 bytes, after
            // time and offset (4 bytes each in version 0, 8 in version 1). Example: version 0 with
            // sizes 0 gives 8 + 1 + 1 + 1 = 11 bytes.
            const uint64_t entry = (version == 1 ? 16 : 8) + ((sizes >> 4) & 3) + 1 + ((sizes >> 2) & 3) + 1 +
                                   (sizes & 3) + 1;
            const uint64_t entries = Be32(head + 12);
            return Samples(entries) && Fits(entries, entry, at + 16, end);
        }
        if (type == "sidx") {
            // reference_ID, timescale, then 32- or 64-bit times, reserved, the count.
            const uint64_t countAt = at + 4 + 8 + (version == 0 ? 8 : 16) + 2;
            uint8_t n[2];
            if (countAt + 2 > end || !Read(countAt, n, 2)) return Fail("a box is cut short");
            return Fits(uint64_t(n[0]) << 8 | n[1], 12, countAt + 2, end);
        }
        return true;
    }

    int _fd;
    uint64_t _fileSize;
    uint64_t _runSamples = 0;   // the track runs of every fragment together
};

// Checks the boxes, opens the file, finds its H.264 track and checks that
// every sample lies inside the file; the context, or null with *error.
AVFormatContext *OpenMovie(const std::string &path, int *stream, std::string *error) {
    // Runs before libavformat so oversized counts never reach its allocations.
    if (!LocalMovieParser::boxesFit(path, error)) return nullptr;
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
    // Only H.264 is accepted because Prepare converts with the h264_mp4toannexb filter.
    if (*stream < 0 || format->streams[*stream]->codecpar->codec_id != AV_CODEC_ID_H264) {
        if (error) *error = "no H.264 video track";
        avformat_close_input(&format);
        return nullptr;
    }
    struct stat st;
    AVStream *video = format->streams[*stream];
    const int count = avformat_index_get_entries_count(video);
    const char *why = nullptr;
    // A failed stat or an empty index both fail as no samples.
    if (::stat(path.c_str(), &st) != 0 || count <= 0) {
        why = "no samples";
    } else {
        for (int i = 0; i < count && !why; ++i) {
            const AVIndexEntry *e = avformat_index_get_entry(video, i);
            // The test pos > size - e->size means pos + size past the end without overflowing.
            if (!e || e->pos < 0 || e->size < 0 || e->pos > st.st_size - e->size)
                why = "the file ends before its last sample";
        }
    }
    if (why) {
        if (error) *error = why;
        avformat_close_input(&format);
        return nullptr;
    }
    return format;
}
}  // namespace

// Example: last 1000 and at 1040 give 40; at 900 gives 0 (backwards); at 5000 gives 0 (a 4000 ms
// gap exceeds kMaxGapMs); an unknown time or an overflowing subtraction gives 0.
int64_t LocalMovieParser::pacingStepMs(int64_t lastMs, int64_t atMs) {
    if (lastMs == AV_NOPTS_VALUE || atMs == AV_NOPTS_VALUE) return 0;
    int64_t step = 0;
    if (__builtin_sub_overflow(atMs, lastMs, &step)) return 0;
    return step < 0 || step > kMaxGapMs ? 0 : step;
}

bool LocalMovieParser::boxesFit(const std::string &path, std::string *error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = AvError(AVERROR(errno));
        return false;
    }
    struct stat st;
    bool ok = false;
    std::string why = "not a file";
    // Only regular files are walked; anything else fails with not a file. The descriptor is closed
    // on every path after a successful open.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        BoxCheck check(fd, static_cast<uint64_t>(st.st_size));
        ok = check.Walk(0, static_cast<uint64_t>(st.st_size), 0);
        why = check.error;
    }
    ::close(fd);
    if (!ok && error) *error = why;
    return ok;
}

// Owns both libav objects; the destructor frees them, and both calls accept pointers that are
// still null, as on a failed Prepare.
struct LocalMovieParser::Demuxer {
    AVFormatContext *format = nullptr;
    AVBSFContext *annexB = nullptr;
    int stream = -1;
    ~Demuxer() {
        av_bsf_free(&annexB);
        avformat_close_input(&format);
    }
};

// Runs the full OpenMovie check and closes the context at once.
bool LocalMovieParser::canPlay(const std::string &path, std::string *error) {
    int stream = -1;
    AVFormatContext *format = OpenMovie(path, &stream, error);
    if (!format) return false;
    avformat_close_input(&format);
    return true;
}

LocalMovieParser::LocalMovieParser(std::string path) : m_path(std::move(path)) {}

LocalMovieParser::~LocalMovieParser() {
    // The reader thread uses m_demuxer, so it is stopped and joined before the demuxer is deleted.
    Stop();
    delete m_demuxer;
}

// The arguments are ignored: the path comes from the constructor. A failure deletes d, whose
// destructor closes any opened format.
int LocalMovieParser::Prepare(const char *, int, const char *, const char *, int, int) {
    if (m_demuxer) return 1;
    std::string &error = m_error;
    auto *d = new Demuxer;
    d->format = OpenMovie(m_path, &d->stream, &error);
    const AVBitStreamFilter *filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (d->format && filter && av_bsf_alloc(filter, &d->annexB) == 0) {
        // The filter needs the track's codec parameters, including its extradata, to emit
        // parameter sets in Annex-B form.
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
    // Refused before Prepare succeeds or while a reader runs. m_quit is cleared so an earlier Stop
    // does not end the new thread at once.
    if (!m_demuxer || m_reader.joinable()) return 0;
    m_quit = false;
    m_status = Statue_PLAYING;
    m_reader = std::thread(&LocalMovieParser::readLoop, this);
    return 1;
}

void LocalMovieParser::Stop() {
    m_quit = true;
    {
        // Notifying under the lock keeps the reader from missing the wakeup between testing m_quit
        // and starting to wait.
        std::lock_guard<std::mutex> lock(m_waitLock);
        m_wake.notify_all();
    }
    // A second Stop finds the thread joined and only notifies.
    if (m_reader.joinable()) m_reader.join();
}

// The returned pointer is into out, so it lives as long as out does.
_FrameInfo *LocalMovieParser::GetNextFrame(FrameCopy &out) {
    if (!m_frames.GetNextFrameCopy(out)) return nullptr;
    std::lock_guard<std::mutex> lock(m_waitLock);
    m_wake.notify_all();   // room in the queue again
    return &out.info;
}

void LocalMovieParser::waitFor(std::chrono::microseconds duration) {
    if (duration <= std::chrono::microseconds(0)) return;
    // A replaced sleeper adds what it slept to m_slept, the reader's clock; the real wait is on
    // m_wake so Stop cuts it short.
    if (m_sleeper) {
        m_sleeper(duration);
        m_slept += duration;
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
    // The play clock advances by the gaps between samples; a gap that is
    // negative, overflows or is longer than kMaxGapMs is a discontinuity and
    // adds nothing, so no time stamp can make the reader wait long.
    const steady_clock::time_point begin = steady_clock::now();
    int64_t lastMs = AV_NOPTS_VALUE;
    int64_t playMs = 0;
    AVPacket *packet = av_packet_alloc();
    bool ended = false;
    while (!m_quit && packet) {
        if (!ended) {
            int rc = av_read_frame(m_demuxer->format, packet);
            if (rc < 0) {
                ended = true;
                // Sending null flushes the filter so the packets it still holds come out below.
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
            // Decoding order: the decode times only grow.
            const int64_t ts = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
            const int64_t atMs = ts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(ts, video->time_base, ms);
            const int64_t step = pacingStepMs(lastMs, atMs);
            if (atMs != AV_NOPTS_VALUE && atMs != INT64_MIN) lastMs = atMs;
            playMs += step;
            // Example: playMs 40 and now 10 ms after begin give a 30 ms wait.
            const steady_clock::time_point due = begin + milliseconds(playMs);
            // A replaced sleeper keeps the time: it has passed as it was slept.
            const steady_clock::time_point now = m_sleeper ? begin + m_slept : steady_clock::now();
            if (due > now) waitFor(duration_cast<microseconds>(due - now));
            {
                // Keep the queue short: wait for the decoder.
                std::unique_lock<std::mutex> lock(m_waitLock);
                // GetNextFrame notifies when it frees a slot.
                m_wake.wait(lock, [this] { return m_quit || m_frames.GetLeftSize() < kMaxQueued; });
            }
            if (m_quit) break;
            // The time stamp given is the play clock, not the file's, so discontinuities are
            // collapsed for the player.
            _FrameInfo *frame = m_frames.GetFreeNote();
            if (frame && packet->size > 0 &&
                SetFramePayload(frame, packet->data, static_cast<uint32_t>(packet->size))) {
                frame->nMediaType = 0;
                frame->nTimeStamp = static_cast<uint32_t>(playMs);
                frame->nFrameRate = frameRate;
                frame->nWidth = video->codecpar->width;
                frame->nHeight = video->codecpar->height;
                frame->nFrameType = (packet->flags & AV_PKT_FLAG_KEY) ? 1 : 0;
                m_frames.AddDataNote(frame);
                ++m_queued;
            } else if (frame) {
                // A free slot that was not filled goes back to the free list.
                m_frames.AddFreeNote(frame);
            }
            // The packet struct is reused for the next read and receive.
            av_packet_unref(packet);
        }
        // The filter has been flushed and drained, so no packets remain.
        if (ended) break;
    }
    av_packet_free(&packet);
    // Only the natural end sets STOPPED; after Stop the status is left as it was.
    if (!m_quit) m_status = Statue_STOPPED;
}
