// The stream side of the ZSLB client: the receive thread and the splitter that
// cuts stream chunks into frame records, remote playback and record search.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ByteOrder.h"
#include "NetUtils.h"
#include "RecordSearchEntry.h"
#include "ZslbParser.h"
#include "ZslbWire.h"

namespace {
using Clock = std::chrono::steady_clock;
}

// ---------------------------------------------------------------- receive thread

void ZslbParser::DoSocketDataThread_ZSLB() {
    const ZslbTimings timings = Timings();
    NoDataRule rule;
    rule.pollMs = timings.recvPollMs;
    rule.limitMs = timings.noDataTimeoutMs;
    // A paused or slow playback source may be silent for long: the loss is
    // told once, and polling goes on.
    rule.endAtLimit = !m_playback;
    ReceiveHooks hooks;
    hooks.data = [this](const uint8_t *bytes, size_t count) { ParseStreamData(bytes, count); };
    hooks.silenceLimit = [this] {
        std::printf("%d,No network data error,len %zu\n", m_channel.load(), StreamBytesHeld());
    };
    const ReceiveEnd end = ReceiveLoop(m_mediaSocket, size_t(kReceiveChunk), rule, m_quit, hooks);
    if (end == ReceiveEnd::kError) {
        std::printf("%d,Network error left %zu\n", m_channel.load(), StreamBytesHeld());
        m_status = Statue_NET_ERROR;
    } else if (end == ReceiveEnd::kNoData) {
        std::printf("Set Statue_NODATA_ERROR\n");
        m_status = Statue_NODATA_ERROR;
    }
    if (end == ReceiveEnd::kQuit) {
        std::printf("pThread->m_bThreadEnd %d,statue %d\n", 1, m_status.load());
    } else {
        // Ended by the device: its connection is closed here, exactly once.
        CloseSocket(m_mediaSocket.exchange(-1));
        m_quit = true;
    }
}

void ZslbParser::ParseStreamData(const uint8_t *bytes, size_t count) {
    std::lock_guard<std::mutex> l(m_streamLock);
    m_stream.Feed(bytes, count, [this](const uint8_t *chunk, size_t length) { return OnStreamChunk(chunk, length); });
}

bool ZslbParser::OnStreamChunk(const uint8_t *chunk, size_t length) {
    zslb::Chunk c;
    if (!zslb::ReadChunk(chunk, length, c) || !c.video) return !m_quit;  // audio is not kept
    uint64_t offset = 0;
    if (c.keyFrame) {
        m_timeBase = (int64_t(c.hour) * 3600 + c.minute * 60 + c.second) * 1000 +
                     int64_t((c.deviceTimeUs % 1000000) / 1000);
        m_keyDeviceTime = c.deviceTimeUs;
        m_frameRate = c.frameRate;
        m_width = c.width;
        m_height = c.height;
    } else if (c.deviceTimeUs > m_keyDeviceTime) {
        offset = (c.deviceTimeUs - m_keyDeviceTime) / 1000;
    }
    if (c.payloadLength == 0) return !m_quit;  // nothing to decode

    // Playback: the device is slowed down by not reading while the player
    // has this much to show.
    while (m_playback && !m_quit && m_video.GetLeftSize() >= kPlaybackQueueLimit)
        SleepMs(Timings().backPressureWaitMs);
    _FrameInfo *frame = nullptr;
    while (!m_quit && !(frame = m_video.GetFreeNote())) SleepMs(5);
    if (m_quit) {
        if (frame) m_video.AddFreeNote(frame);
        return false;
    }
    if (!SetFramePayload(frame, chunk + c.header, c.payloadLength)) {
        m_video.AddFreeNote(frame);
        return true;
    }
    frame->nMediaType = 0;
    frame->nTimeStamp = uint32_t(uint64_t(m_timeBase) + offset);
    frame->nFrameType = c.keyFrame ? 1 : 0;
    frame->nFrameRate = m_frameRate;
    frame->nWidth = m_width;
    frame->nHeight = m_height;
    m_video.AddDataNote(frame);
    // Queued first: whoever reads "playing" finds the frame there.
    if (m_status != Statue_PAUSE) m_status = Statue_PLAYING;
    return !m_quit;
}

// ---------------------------------------------------------------- playback

int ZslbParser::SendPlaybackRequest(int sock, const _VideoFileInfo &file, const Cancel &cancel) {
    const zslb::Request request = zslb::PlaybackRequest(file);
    if (SendData(sock, request.data(), int(request.size())) < 1) return -1;
    uint8_t buffer[1024];
    // A device that answers with less than a whole head has not accepted.
    if (ReadExact(sock, buffer, zslb::kAnswerHeadSize, cancel, GetRecvTimeoutMs()) != ReadEnd::kDone) return 0;
    const zslb::AnswerHead head = zslb::ReadAnswerHead(buffer);
    if (head.code != 0) {
        std::printf("vms_head.errorcode %x\n", head.code);
        return head.code <= 0x7FFFFFFFu ? -int(head.code) : -1;
    }
    if (head.length > kMaxAnswerLength) return 0;
    // The rest of the answer, and not a byte of the stream behind it.
    uint32_t missing = head.length > zslb::kAnswerHeadSize ? head.length - uint32_t(zslb::kAnswerHeadSize) : 0;
    while (missing > 0) {
        size_t n = 0;
        if (ReadSome(sock, buffer, std::min<size_t>(missing, sizeof buffer), cancel, GetRecvTimeoutMs(), &n) !=
            ReadEnd::kDone)
            break;
        missing -= uint32_t(n);
    }
    return 1;
}

int ZslbParser::StartPlayback(const _VideoFileInfo &file, bool seek, const Cancel &cancel) {
    StopLocked();
    int sock = ConnectMedia(cancel);
    if (sock < 0) {
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    CloseSocket(m_mediaSocket.exchange(sock));
    int result = SendPlaybackRequest(sock, file, cancel);
    if (result != 1) {
        CloseSocket(m_mediaSocket.exchange(-1));
        m_status = Statue_CONNECT_FAIL;
        return seek || result > 0 ? 0 : result;
    }
    m_status = Statue_CONNECTED;
    if (&file != &m_kept) m_kept = file;
    m_kept.pFileName = nullptr;  // the caller's name buffer is not ours to keep
    m_kept.nFileNameLength = 0;
    m_hasKept = true;
    m_playback = true;
    return StartReceiveThread("Create pthread error: %s\n");
}

int ZslbParser::PlayVideoFile(_VideoFileInfo file) {
    const Cancel cancel(m_stop);
    std::lock_guard<std::mutex> life(m_lifeLock);
    m_speed = 100;
    return StartPlayback(file, false, cancel);
}

int ZslbParser::Seek(_DateTime time) {
    const Cancel cancel(m_stop);
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (!m_hasKept) {
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    m_kept.StartTime = time;
    return StartPlayback(m_kept, true, cancel);
}

int ZslbParser::Pause() {
    m_speed = 1000;
    m_status = Statue_PAUSE;
    return 0;
}

int ZslbParser::Resume() {
    m_speed = 100;
    m_status = Statue_PLAYING;
    return 0;
}

// ---------------------------------------------------------------- record search

int ZslbParser::SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) {
    const Cancel cancel(m_stop);
    int sock = ConnectMedia(cancel);
    if (sock < 0) {
        m_status = Statue_CONNECT_FAIL;
        return -1;
    }
    if ((channel < 0 || channel > 15) && channel != 255) {
        CloseSocket(sock);
        return -1;
    }
    const uint32_t mask = channel == 255 ? 0xFFFFu : 1u << channel;
    const zslb::Request request = zslb::SearchRequest(fileType, mask, start, end);
    if (SendData(sock, request.data(), int(request.size())) != int(request.size())) {
        CloseSocket(sock);
        return -1;
    }
    uint8_t head[zslb::kAnswerHeadSize];
    if (ReadExact(sock, head, sizeof head, cancel, GetRecvTimeoutMs()) != ReadEnd::kDone) {
        CloseSocket(sock);
        return -1;
    }
    const zslb::AnswerHead answer = zslb::ReadAnswerHead(head);
    if (answer.code != 0) {
        CloseSocket(sock);
        return -1;
    }
    // The entries behind the head, as far as the answer's length and the 4 MB
    // answer buffer go.
    const size_t total = std::min<size_t>(answer.length, kSearchBufferSize);
    std::vector<uint8_t> body(total > sizeof head ? total - sizeof head : 0);
    // A device that closes or falls silent early leaves the entries that came.
    size_t held = 0;
    ReadExact(sock, body.data(), body.size(), cancel, GetRecvTimeoutMs(), 0, &held);
    CloseSocket(sock);

    int made = 0;
    for (size_t at = 0; at + kRecordSearchEntrySize <= held; at += kRecordSearchEntrySize) {
        const RecordSearchEntry e = ReadRecordSearchEntry(body.data() + at);
        _VideoFileInfo *file = m_recordings.GetFreeNote();
        if (!file) continue;
        SetVideoFileName(file, reinterpret_cast<const char *>(e.name), e.nameLength);
        FillRecordFromSearchEntry(e, start, end, file);
        switch (e.fileType) {
        case 1: file->nFileType = 3; break;
        case 2: file->nFileType = 1; break;
        case 3: file->nFileType = 6; break;
        case 4: file->nFileType = 7; break;
        default: break;
        }
        file->Channel = int16_t(HighestMaskChannel(e.channelMask));
        m_recordings.AddDataNote(file);
        ++made;
    }
    return made;
}
