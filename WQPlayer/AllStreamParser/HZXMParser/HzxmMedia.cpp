// Media side of the JSON device protocol client: the media connection's
// thread, reassembly of message-headed media packets and the cutting of the
// media units they carry into frame records.
#include <algorithm>
#include <cstring>

#include "HzxmParser.h"
#include "NetUtils.h"
#include "WQLog.h"

namespace {

constexpr size_t kMediaReceiveSize = 3072;
// Frames queued ahead of the player before intake waits for it.
constexpr int kHzxmReadAheadFrames = 50;
// Audio frames kept for a reader. The player takes only video, so without a
// bound every audio unit of a day's viewing would stay queued.
constexpr int kHzxmAudioBacklog = 100;

uint32_t GetLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

bool IsUnitKind(uint8_t kind) { return kind == 0xFA || kind == 0xFC || kind == 0xFD || kind == 0xFE; }

// A media packet head whose body begins a unit: where a stream can be picked
// up. Needs 24 bytes.
bool IsStreamStart(const uint8_t *p) {
    if (p[0] != 0xFF || p[1] != 0x01) return false;
    if (p[20] != 0 || p[21] != 0 || p[22] != 1 || !IsUnitKind(p[23])) return false;
    uint64_t n = GetLe32(p + 16);
    return n >= 4 && n + kHzxmHeadSize <= kHzxmStreamBufferSize;
}

}  // namespace

void HzxmParser::DoSocketDataThread_HZXM() {
    std::vector<uint8_t> buffer(kMediaReceiveSize);
    int idle = 0;
    bool readAgain = false;
    while (!m_mediaQuit.load()) {
        // One 3072-byte read per 30 ms pass takes in at most about 800 kbit/s,
        // less than many live streams: read again at once while data is ready
        // and the player keeps up, and wait a pass only when nothing came or
        // enough frames are queued (the socket then holds the rest back, so a
        // fast playback never runs into the frame queue's reset).
        if (!readAgain) SleepMs(m_timings.pollMs);
        int got = RecvIfReady(m_mediaSocket.load(), buffer.data(), static_cast<int>(buffer.size()));
        if (got < 0) {
            m_status.store(Statue_NET_ERROR);
            break;
        }
        readAgain = got > 0 && m_videoFrames.GetLeftSize() < kHzxmReadAheadFrames;
        if (got > 0) {
            ReassembleMediaPackets(buffer.data(), static_cast<size_t>(got));
            idle = 0;
            if (readAgain) continue;
        }
        if (idle > m_timings.mediaIdlePasses) {
            m_status.store(Statue_NODATA_ERROR);
            m_mediaQuit.store(true);
        }
        if (m_status.load() != Statue_PAUSE) ++idle;
    }
    m_mediaEnded.store(true);
}

void HzxmParser::ReassembleMediaPackets(const uint8_t *bytes, size_t count) {
    if (!bytes || count == 0) return;
    std::unique_lock<std::mutex> lock(m_mediaBufLock);
    if (!m_firstPacket) {
        // The device's answer to the claim: now the stream may be started.
        // Its head may come in pieces; nothing starts the stream if it is
        // missed, so gather the whole head before reading its id.
        size_t take = std::min(count, kHzxmHeadSize - std::min(m_mediaFill, kHzxmHeadSize));
        std::memcpy(m_mediaBuf + m_mediaFill, bytes, take);
        m_mediaFill += take;
        if (m_mediaFill < kHzxmHeadSize) return;
        m_firstPacket = true;
        uint16_t id = m_mediaBuf[0] == 0xFF ? static_cast<uint16_t>(m_mediaBuf[14] | (m_mediaBuf[15] << 8)) : 0;
        m_mediaFill = 0;   // the rest of this chunk goes with the reply
        lock.unlock();
        if (id == HZXM_PLAYBACK_CLAIM_RSP) {
            _VideoFileInfo file;
            {
                std::lock_guard<std::mutex> fileLock(m_fileLock);
                file = m_currentFile;
            }
            SendPlayBackRequest(file, HZXM_PB_START);
        } else if (id == HZXM_MONITOR_CLAIM_RSP) {
            SendMonitorRequest(m_channel.load(), m_streamType.load(), HZXM_MONITOR_START);
        }
        return;
    }
    while (count > 0 && !m_mediaQuit.load()) {
        size_t take = std::min(count, kHzxmStreamBufferSize - m_mediaFill);
        std::memcpy(m_mediaBuf + m_mediaFill, bytes, take);
        m_mediaFill += take;
        bytes += take;
        count -= take;
        ProcessMediaBuffer();
    }
}

// Cuts whole packets off the media buffer (lock held). Until the stream has
// started, and after a damaged head, the buffer is scanned for the next head
// whose body begins a unit, so a busy stream is picked up again mid-read.
void HzxmParser::ProcessMediaBuffer() {
    size_t pos = 0;
    while (m_mediaFill - pos >= kHzxmHeadSize && !m_mediaQuit.load()) {
        if (!m_streamStarted) {
            size_t k = pos;
            while (k + 24 <= m_mediaFill && !IsStreamStart(m_mediaBuf + k)) ++k;
            if (k + 24 > m_mediaFill) {
                // Keep only what may still become a head.
                while (k < m_mediaFill && m_mediaBuf[k] != 0xFF) ++k;
                pos = k;
                break;
            }
            pos = k;
            m_streamStarted = true;
            ResetUnitBuffer();   // the unit in progress lost its continuation
            continue;
        }
        const uint8_t *head = m_mediaBuf + pos;
        uint64_t n = GetLe32(head + 16);
        if (head[0] != 0xFF || head[1] != 0x01 || n + kHzxmHeadSize > kHzxmStreamBufferSize) {
            WQLog("media packet head damaged (%02x %02x, %llu bytes); resynchronising", head[0], head[1],
                  static_cast<unsigned long long>(n));
            m_streamStarted = false;
            ++pos;
            continue;
        }
        if (m_mediaFill - pos < n + kHzxmHeadSize) break;
        DemuxMediaStream(head + kHzxmHeadSize, static_cast<size_t>(n));
        pos += static_cast<size_t>(n) + kHzxmHeadSize;
    }
    if (pos >= m_mediaFill) {
        m_mediaFill = 0;
    } else if (pos > 0) {
        std::memmove(m_mediaBuf, m_mediaBuf + pos, m_mediaFill - pos);
        m_mediaFill -= pos;
    }
}

void HzxmParser::ResetUnitBuffer() { m_unitFill = 0; }

void HzxmParser::QueueFrame(CFrameList &list, const uint8_t *payload, uint32_t length, int mediaType,
                            int frameType, uint32_t timeStamp) {
    _FrameInfo *frame = list.GetFreeNote();
    if (!frame) return;
    if (!SetFramePayload(frame, payload, length)) {
        list.AddFreeNote(frame);
        return;
    }
    frame->nMediaType = mediaType;
    frame->nTimeStamp = timeStamp;
    frame->nFrameType = frameType;
    frame->nFrameRate = 0;
    frame->nWidth = 0;
    frame->nHeight = 0;
    list.AddDataNote(frame);
}

// Takes the body of one media packet (media lock held by the caller when it
// comes from the media buffer).
void HzxmParser::DemuxMediaStream(const uint8_t *bytes, size_t count) {
    while (count > 0 && !m_mediaQuit.load()) {
        size_t take = std::min(count, kHzxmStreamBufferSize - m_unitFill);
        std::memcpy(m_unitBuf + m_unitFill, bytes, take);
        m_unitFill += take;
        bytes += take;
        count -= take;

        size_t pos = 0;
        while (m_unitFill - pos > 15 && !m_mediaQuit.load()) {
            const uint8_t *u = m_unitBuf + pos;
            if (u[0] != 0 || u[1] != 0 || u[2] != 1) {
                WQLog("media unit without a start code; dropped");
                ResetUnitBuffer();
                return;
            }
            size_t headSize = 0;
            uint64_t length = 0;
            switch (u[3]) {
            case 0xFC: headSize = 16; length = GetLe32(u + 12); break;
            case 0xFD: headSize = 8; length = GetLe32(u + 4); break;
            case 0xFA: headSize = 8; length = static_cast<uint16_t>(u[6] | (u[7] << 8)); break;
            case 0xFE: headSize = 16; length = GetLe32(u + 12); break;
            default:
                WQLog("media unit of unknown kind %02x; dropped", u[3]);
                ResetUnitBuffer();
                return;
            }
            uint64_t total = headSize + length;
            if (total > kHzxmStreamBufferSize) {
                WQLog("media unit announces %llu bytes; dropped", static_cast<unsigned long long>(length));
                ResetUnitBuffer();
                return;
            }
            if (m_unitFill - pos < total) break;
            const uint8_t *payload = u + headSize;
            uint32_t len = static_cast<uint32_t>(length);
            if (u[3] == 0xFA) {
                while (m_audioFrames.GetLeftSize() >= kHzxmAudioBacklog)
                    m_audioFrames.AddFreeNote(m_audioFrames.GetDataNote());   // oldest first
                QueueFrame(m_audioFrames, payload, len, 11, 0, 0);
            } else if (u[3] == 0xFC || u[3] == 0xFD) {
                if (u[3] == 0xFC) UnpackDeviceTime(GetLe32(u + 8), &m_lastIFrameTime);
                uint32_t stamp = (m_lastIFrameTime.hour * 3600u + m_lastIFrameTime.minute * 60u +
                                  m_lastIFrameTime.second) * 1000u;
                QueueFrame(m_videoFrames, payload, len, 0, u[3] == 0xFC ? 1 : 0, stamp);
                // Exchanged, not stored, so a Pause that lands meanwhile keeps its 6.
                int status = m_status.load();
                if (status != Statue_PAUSE && status != Statue_PLAYING)
                    m_status.compare_exchange_strong(status, Statue_PLAYING);
            }
            pos += static_cast<size_t>(total);
        }
        if (pos >= m_unitFill) {
            m_unitFill = 0;
        } else if (pos > 0) {
            std::memmove(m_unitBuf, m_unitBuf + pos, m_unitFill - pos);
            m_unitFill -= pos;
        }
    }
}
