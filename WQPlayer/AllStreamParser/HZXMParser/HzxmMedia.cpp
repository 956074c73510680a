// Media side of the JSON device protocol client: the media connection's
// thread, reassembly of message-headed media packets and the cutting of the
// media units they carry into frame records.
#include <algorithm>
#include <cstring>

#include "ByteOrder.h"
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

bool IsUnitKind(uint8_t kind) { return kind == 0xFA || kind == 0xFC || kind == 0xFD || kind == 0xFE; }

// A media packet head whose body begins a unit: where a stream can be picked
// up. Needs 24 bytes.
bool IsStreamStart(const uint8_t *p) {
    if (p[0] != 0xFF || p[1] != 0x01) return false;
    if (p[20] != 0 || p[21] != 0 || p[22] != 1 || !IsUnitKind(p[23])) return false;
    uint64_t n = ReadLE32(p + 16);
    return n >= 4 && n + kHzxmHeadSize <= kHzxmStreamBufferSize;
}

}  // namespace

void HzxmParser::DoSocketDataThread_HZXM() {
    std::vector<uint8_t> buffer(kMediaReceiveSize);
    int idle = 0;
    while (!m_mediaQuit.load()) {
        // Waits up to one pass for media. A pass without bytes counts towards
        // the no-data rule (not while paused); a device that closed reads as
        // such passes.
        int got = RecvWait(m_mediaSocket.load(), buffer.data(), static_cast<int>(buffer.size()), m_timings.pollMs);
        if (got < 0) {
            m_status.store(Statue_NET_ERROR);
            break;
        }
        if (got > 0) {
            ReassembleMediaPackets(buffer.data(), static_cast<size_t>(got));
            idle = 0;
            // Enough frames queued ahead of the player: wait a pass before
            // reading on (the socket then holds the rest back, so a fast
            // playback never runs into the frame queue's reset).
            if (m_videoFrames.GetLeftSize() >= kHzxmReadAheadFrames) SleepMs(m_timings.pollMs);
            continue;
        }
        ++m_emptyMediaPasses;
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
        size_t take = std::min(count, kHzxmHeadSize - m_claimFill);
        std::memcpy(m_claimReply + m_claimFill, bytes, take);
        m_claimFill += take;
        if (m_claimFill < kHzxmHeadSize) return;
        m_firstPacket = true;
        uint16_t id = m_claimReply[0] == 0xFF ? ReadLE16(m_claimReply + 14) : 0;
        m_claimFill = 0;   // the rest of this chunk goes with the reply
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
    if (m_mediaQuit.load()) return;
    m_mediaPackets.Feed(bytes, count, [this](const uint8_t *packet, size_t length) {
        DemuxMediaStream(packet + kHzxmHeadSize, length - kHzxmHeadSize);
        return !m_mediaQuit.load();
    });
}

// Media packets (media lock held). Until the stream has started, and after a
// damaged head, only a head whose body begins a unit is taken: the buffer is
// searched for one byte by byte, so a busy stream is picked up again mid-read.
StreamAssembler::Length HzxmParser::MediaPacketLength(const uint8_t *front, size_t held) {
    if (!m_streamStarted) {
        if (front[0] != 0xFF) return StreamAssembler::Length::Bad();
        if (held < 24) return StreamAssembler::Length::NeedMore();
        if (!IsStreamStart(front)) return StreamAssembler::Length::Bad();
        m_streamStarted = true;
        m_units.Clear();   // the unit in progress lost its continuation
    }
    if (held < kHzxmHeadSize) return StreamAssembler::Length::NeedMore();
    const uint64_t n = ReadLE32(front + 16);
    if (front[0] != 0xFF || front[1] != 0x01 || n + kHzxmHeadSize > kHzxmStreamBufferSize) {
        WQLog("media packet head damaged (%02x %02x, %llu bytes); resynchronising", front[0], front[1],
              static_cast<unsigned long long>(n));
        m_streamStarted = false;
        return StreamAssembler::Length::Bad();
    }
    return StreamAssembler::Length::Whole(n + kHzxmHeadSize);
}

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

// A media unit: start code 00 00 01, a kind byte and a head of its kind with
// the payload length. A damaged unit drops everything held and the rest of its
// packet.
StreamAssembler::Length HzxmParser::UnitLength(const uint8_t *u, size_t held) {
    if (held <= 15) return StreamAssembler::Length::NeedMore();
    if (u[0] != 0 || u[1] != 0 || u[2] != 1) {
        WQLog("media unit without a start code; dropped");
        return StreamAssembler::Length::Bad();
    }
    uint64_t headSize = 0;
    uint64_t length = 0;
    switch (u[3]) {
    case 0xFC: headSize = 16; length = ReadLE32(u + 12); break;
    case 0xFD: headSize = 8; length = ReadLE32(u + 4); break;
    case 0xFA: headSize = 8; length = ReadLE16(u + 6); break;
    case 0xFE: headSize = 16; length = ReadLE32(u + 12); break;
    default:
        WQLog("media unit of unknown kind %02x; dropped", u[3]);
        return StreamAssembler::Length::Bad();
    }
    if (headSize + length > kHzxmStreamBufferSize) {
        WQLog("media unit announces %llu bytes; dropped", static_cast<unsigned long long>(length));
        return StreamAssembler::Length::Bad();
    }
    return StreamAssembler::Length::Whole(headSize + length);
}

bool HzxmParser::HandleMediaUnit(const uint8_t *u, size_t total) {
    const size_t headSize = (u[3] == 0xFC || u[3] == 0xFE) ? 16 : 8;
    const uint8_t *payload = u + headSize;
    const uint32_t len = static_cast<uint32_t>(total - headSize);
    if (u[3] == 0xFA) {
        while (m_audioFrames.GetLeftSize() >= kHzxmAudioBacklog)
            m_audioFrames.AddFreeNote(m_audioFrames.GetDataNote());   // oldest first
        QueueFrame(m_audioFrames, payload, len, 11, 0, 0);
    } else if (u[3] == 0xFC || u[3] == 0xFD) {
        if (u[3] == 0xFC) UnpackDeviceTime(ReadLE32(u + 8), &m_lastIFrameTime);
        uint32_t stamp =
            (m_lastIFrameTime.hour * 3600u + m_lastIFrameTime.minute * 60u + m_lastIFrameTime.second) * 1000u;
        QueueFrame(m_videoFrames, payload, len, 0, u[3] == 0xFC ? 1 : 0, stamp);
        // Exchanged, not stored, so a Pause that lands meanwhile keeps its 6.
        int status = m_status.load();
        if (status != Statue_PAUSE && status != Statue_PLAYING) m_status.compare_exchange_strong(status, Statue_PLAYING);
    }
    return !m_mediaQuit.load();
}

// Takes the body of one media packet (media lock held by the caller when it
// comes from the media buffer).
void HzxmParser::DemuxMediaStream(const uint8_t *bytes, size_t count) {
    if (m_mediaQuit.load()) return;
    m_units.Feed(bytes, count, [this](const uint8_t *unit, size_t length) { return HandleMediaUnit(unit, length); });
}
