// Record search, remote playback and the channel settings of the 500-byte
// request protocol: each exchange on a connection of its own, except the
// playback, whose connection then carries the stream.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "ByteOrder.h"
#include "NetUtils.h"
#include "RecordSearchEntry.h"
#include "RmParser.h"
#include "ThreadStart.h"

namespace {
// Closes an exchange's connection gracefully, if there is one, and sets the descriptor to -1 so a
// second call does nothing.
void CloseExchange(int &fd) {
    if (fd >= 0) CloseSocketGracefully(fd);
    fd = -1;
}
}  // namespace

// ---------------------------------------------------------------- search

int RmParser::SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) {
    // Marks the parser as connecting before the search. SearchRecord moves it to Statue_NET_ERROR
    // on failure and leaves it as it is on success.
    m_status = Statue_CONNECTING;
    return SearchRecord(channel, start, end, fileType);
}

// One exchange on its own connection: the search request, an 8-byte answer head, then A minus 8
// bytes of fixed-size entries. Each entry becomes a node in m_recordings.
int RmParser::SearchRecord(int channel, const _DateTime &start, const _DateTime &end, int fileType) {
    rm::Request request;
    rm::BuildSearch(request, NextSequence(), channel, start, end, fileType);
    std::vector<uint8_t> entries;
    int fd = ConnectAndSend(request);
    bool ok = fd >= 0;
    uint8_t head[rm::kAnswerHeadSize];
    if (ok) ok = RecvExact(fd, head, sizeof head);
    rm::AnswerHead answer;
    if (ok) {
        answer = rm::ReadAnswerHead(head);
        // A counts its own 8 bytes; an answer beyond what a search can
        // hold is refused rather than read.
        ok = answer.b == 0 && answer.a >= rm::kAnswerHeadSize && answer.a <= kMaxSearchAnswer;
        if (!ok) std::printf("search answer refused: A %u B %u\n", answer.a, answer.b);
    }
    if (ok) {
        try {
            // A length that passes the check can still be too large to allocate. bad_alloc is
            // caught here and counts as a failed search.
            entries.resize(answer.a - rm::kAnswerHeadSize);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    // An answer with A of exactly 8 leaves entries empty, so nothing more is read and the search
    // returns 0.
    if (ok && !entries.empty()) ok = RecvExact(fd, entries.data(), entries.size());
    CloseExchange(fd);
    if (!ok) {
        m_status = Statue_NET_ERROR;
        return -1;
    }
    // Trailing bytes shorter than one entry are ignored. For example, 250 bytes with 100-byte
    // entries give 2 entries. The count returned includes entries dropped below.
    const size_t count = entries.size() / kRecordSearchEntrySize;
    for (size_t k = 0; k < count; ++k) {
        const RecordSearchEntry e = ReadRecordSearchEntry(entries.data() + k * kRecordSearchEntrySize);
        _VideoFileInfo *file = m_recordings.GetFreeNote();
        // With no free node, the entry is skipped but still counted in the return value.
        if (!file) {
            std::printf("GetFreeNote error\n");
            continue;
        }
        if (!SetVideoFileName(file, reinterpret_cast<const char *>(e.name), kRecordSearchNameSize)) {
            // An entry whose name is refused goes back to the free list instead of being queued.
            m_recordings.AddFreeNote(file);
            continue;
        }
        FillRecordFromSearchEntry(e, start, start, file);
        file->nFileType = static_cast<int16_t>(e.fileType);
        // An entry without a channel bit belongs to the channel searched.
        file->Channel = static_cast<int16_t>(e.channelMask ? HighestMaskChannel(e.channelMask) : channel);
        m_recordings.AddDataNote(file);
    }
    return static_cast<int>(count);
}

// ---------------------------------------------------------------- playback

int RmParser::PlayVideoFile(_VideoFileInfo file) {
    // Serialises with Open, Prepare, StartStream and Stop, so a playback never starts while
    // another life step runs.
    std::lock_guard<std::mutex> life(m_lifeLock);
    file.pFileName = nullptr;   // the kept copy needs only the fields
    file.nFileNameLength = 0;
    {
        std::lock_guard<std::mutex> lock(m_keptLock);
        m_kept = file;
    }
    // The playback mode is the first four bytes of VideoFileName, read little-endian.
    m_playbackMode = static_cast<int32_t>(ReadLE32(file.VideoFileName));
    return StartPlayback(file);
}

// Sets the quit flag and joins the receive thread before closing its descriptor, so the running
// loop never has its socket closed under it. The assembler is then cleared so bytes left from the
// old stream are not joined to the new one.
void RmParser::EndMedia() {
    m_receiveQuit = true;
    if (m_receiveThread.joinable()) m_receiveThread.join();
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        if (m_media >= 0) CloseSocket(m_media);
        m_media = -1;
    }
    std::lock_guard<std::mutex> lock(m_streamLock);
    m_streamIn.Clear();
}

int RmParser::StartPlayback(const _VideoFileInfo &file) {
    // A live stream (or an earlier playback) of this parser ends before its
    // connection is replaced.
    EndMedia();
    rm::Request request;
    rm::BuildPlayback(request, NextSequence(), rm::kPlay, m_clientBlock, file, nullptr);
    int fd = ConnectAndSend(request);
    bool ok = fd >= 0;
    uint8_t head[rm::kAnswerHeadSize];
    if (ok) ok = RecvExact(fd, head, sizeof head);
    if (ok) {
        const rm::AnswerHead answer = rm::ReadAnswerHead(head);
        // The play request counts as accepted only when A is non-zero and B is zero.
        ok = answer.a != 0 && answer.b == 0;
    }
    if (!ok) {
        if (fd >= 0) CloseSocket(fd);
        std::printf("SetStatus(Statue_NET_ERROR);\n");
        m_status = Statue_NET_ERROR;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_socketLock);
        // The connection that answered the play request stays open and becomes the media
        // connection. It is stored under m_socketLock so EndMedia and Stop close it without racing
        // a send.
        m_media = fd;
    }
    // Cleared before the thread starts, otherwise the new loop would see the quit flag and end at
    // once.
    m_receiveQuit = false;
    if (!TryStartThread(m_receiveThread, [this, fd] { ReceiveLoop(fd, true); })) {
        // If the thread cannot start, the connection is closed and 0 is returned with the status
        // left as it was, unlike the -1 and Statue_NET_ERROR of a refused request.
        m_receiveQuit = true;
        std::lock_guard<std::mutex> lock(m_socketLock);
        if (m_media >= 0) CloseSocket(m_media);
        m_media = -1;
        return 0;
    }
    return 1;
}

int RmParser::PlaybackControl(rm::PlaybackOperation op, const _DateTime *seekTo) {
    // Pause, resume and seek describe the file from the last PlayVideoFile. Before any playback,
    // m_kept is value-initialised.
    _VideoFileInfo kept;
    {
        std::lock_guard<std::mutex> lock(m_keptLock);
        kept = m_kept;
    }
    rm::Request request;
    rm::BuildPlayback(request, NextSequence(), op, m_clientBlock, kept, seekTo);
    int fd = ConnectAndSend(request);
    bool ok = fd >= 0;
    bool accepted = false;
    uint8_t head[rm::kAnswerHeadSize];
    if (ok) ok = RecvExact(fd, head, sizeof head);
    if (ok) {
        const rm::AnswerHead answer = rm::ReadAnswerHead(head);
        accepted = answer.a != 0 && answer.b == 0;
        // Pause and resume answers carry 20 more bytes.
        uint8_t more[20];
        if (accepted && op != rm::kSeek) ok = RecvExact(fd, more, sizeof more);
    }
    CloseExchange(fd);
    // Only a failed seek sets Statue_NET_ERROR. A failed pause or resume returns -1 and leaves the
    // status unchanged.
    if (op == rm::kSeek) {
        if (ok && accepted) return 0;
        std::printf("SetStatus(Statue_NET_ERROR);\n");
        m_status = Statue_NET_ERROR;
        return -1;
    }
    if (!ok || !accepted) return -1;
    // The player resumes only from a paused status.
    m_status = op == rm::kPause ? Statue_PAUSE : Statue_PLAYING;
    return 0;
}

int RmParser::Seek(_DateTime time) { return PlaybackControl(rm::kSeek, &time); }
int RmParser::Pause() { return PlaybackControl(rm::kPause, nullptr); }
// Resume sends the same operation as starting playback, against the kept file.
int RmParser::Resume() { return PlaybackControl(rm::kPlay, nullptr); }

// ---------------------------------------------------------------- channel count and settings

int RmParser::QueryChannelCount() {
    // The 28-byte answer must repeat the request's head. The device type is the low 16 bits of the
    // big-endian word at byte 24. A type missing from the table gives 0 channels, not -1.
    rm::Request request;
    rm::BuildChannelCount(request, NextSequence());
    int fd = ConnectAndSend(request);
    uint8_t answer[28];
    bool ok = fd >= 0 && RecvExact(fd, answer, sizeof answer);
    CloseExchange(fd);
    // The answer repeats the request's head.
    if (!ok || std::memcmp(answer, request, rm::kHeadSize) != 0) {
        m_status = Statue_NET_ERROR;
        return -1;
    }
    return rm::ChannelsForDeviceType(ReadBE32(answer + 24) & 0xFFFF);
}

// The steps are: connect (-10), send (-2), wait, read the head (-3), check its second word (-9),
// then check and read the block (-4).
int RmParser::ReadConfig(std::vector<uint8_t> *block, uint8_t text[20], size_t needed) {
    rm::Request request;
    rm::BuildConfigRead(request, NextSequence());
    int fd = Connect();
    if (fd < 0) return -10;
    if (SendData(fd, request, static_cast<int>(rm::kRequestSize)) < 1) {
        CloseExchange(fd);
        return -2;
    }
    SleepMs(Timings().settingsPauseMs);
    uint8_t head[rm::kConfigHeadSize];
    if (!RecvExact(fd, head, sizeof head)) {
        CloseExchange(fd);
        return -3;
    }
    // A non-zero second little-endian word in the head is a refusal.
    if (ReadLE32(head + 4) != 0) {
        CloseExchange(fd);
        return -9;
    }
    const uint32_t length = ReadLE32(head + 28);
    // A block that does not hold the offsets used, or is longer than any
    // the device keeps, is not used.
    if (length < needed || length > rm::kConfigMaxBlock) {
        std::printf("configuration block of %u bytes refused\n", length);
        CloseExchange(fd);
        return -4;
    }
    block->assign(length, 0);
    const bool ok = RecvExact(fd, block->data(), block->size());
    CloseExchange(fd);
    if (!ok) return -4;
    // The 20 bytes of text at head offset 8 are copied out only on success. SetDeviceChannelInfo
    // sends them back in its write request.
    std::memcpy(text, head + 8, 20);
    return 1;
}

int RmParser::GetDeviceChanelInfo() {
    const int channels = QueryChannelCount();
    // QueryChannelCount has already set Statue_NET_ERROR. A count of 0 reads the block but queues
    // nothing and returns 0.
    if (channels < 0) return -1;
    std::vector<uint8_t> block;
    uint8_t text[20];
    if (ReadConfig(&block, text, rm::ConfigBlockNeeded(channels)) != 1) {
        m_status = Statue_NET_ERROR;
        return -1;
    }
    for (int i = 0; i < channels; ++i) {
        _ChannelInfoSetting *record = m_channelSettings.GetFreeNote();
        // Channels with no free node are skipped, but the return value still counts them.
        if (!record) continue;
        rm::ReadChannelSetting(block.data(), i, record);
        std::printf("%d\n", record->mainStream.frameRate);
        m_channelSettings.AddDataNote(record);
    }
    return channels;
}

int RmParser::SetDeviceChannelInfo(_ChannelInfoSetting info) {
    // The timings are copied once, so every pause of this exchange uses the same values.
    const RmTimings t = Timings();
    int first = info.channel, last = info.channel;
    // 255 means all channels. For example, an 8-channel device gives first 0 and last 7. An
    // unlisted type gives 0 channels, so last is -1 and no channel setting is written, although
    // the alarm bytes still are.
    if (info.channel == 255) {
        // Every channel the device has, and no more: the block's arrays
        // hold 16 channels side by side.
        const int channels = QueryChannelCount();
        if (channels < 0) return -1;
        first = 0;
        last = std::min(channels, rm::kConfigChannels) - 1;
    } else if (info.channel < 0 || info.channel >= rm::kConfigChannels) {
        std::printf("channel %d is not in the configuration block\n", info.channel);
        m_status = Statue_NET_ERROR;
        return -1;
    }
    std::vector<uint8_t> block;
    uint8_t text[20];
    // The block read must reach the last channel written, so a short block fails before anything
    // is changed.
    int result = ReadConfig(&block, text, rm::ConfigBlockNeeded(last + 1));
    if (result != 1) {
        m_status = Statue_NET_ERROR;
        return result;
    }
    SleepMs(t.settingsPauseMs);
    const std::string name = SettingText(info.name);
    if (!name.empty() && info.channel != 255) {
        // The device takes the first 8 bytes of its 20-byte slot as the name;
        // the rest of the slot is the device's and goes back as it was read,
        // so "CAMERA 10" written back unchanged stays "CAMERA 10".
        uint8_t piece[rm::kChannelNameMax] = {0};
        std::memcpy(piece, name.data(), std::min(name.size(), rm::kChannelNameMax));
        std::memcpy(block.data() + rm::kChannelName + rm::kChannelNameSize * info.channel, piece, sizeof piece);
    }
    // The same settings are written to every channel in the range. Anything WriteChannelSetting
    // does not touch keeps the device's values as read.
    for (int i = first; i <= last; ++i) rm::WriteChannelSetting(block.data(), i, info);
    // The three alarm bytes take alarm[0], alarm[4] and alarm[3], in that order.
    block[rm::kAlarmBytes] = info.alarm.alarm[0];
    block[rm::kAlarmBytes + 1] = info.alarm.alarm[4];
    block[rm::kAlarmBytes + 2] = info.alarm.alarm[3];

    rm::Request request;
    // The request announces the block's length and echoes the text area from the read.
    rm::BuildConfigWrite(request, NextSequence(), text, static_cast<uint32_t>(block.size()));
    int fd = Connect();
    result = 1;
    uint8_t head[rm::kAnswerHeadSize];
    if (fd < 0) {
        result = -5;
    } else if (SendData(fd, request, static_cast<int>(rm::kRequestSize)) < 1) {
        result = -6;
    } else if (!RecvExact(fd, head, sizeof head)) {
        result = -7;
    } else if (rm::ReadAnswerHead(head).b != 0) {
        result = -7;   // the device will not take the block
    } else {
        // The block goes out in 1,024-byte pieces, with a pause after each. For example, 2,500
        // bytes are sent as 1,024, 1,024 and 452.
        for (size_t at = 0; at < block.size() && result == 1; at += 1024) {
            const int piece = static_cast<int>(std::min<size_t>(1024, block.size() - at));
            // A short send stops the loop with -8, after that piece's pause.
            if (SendData(fd, block.data() + at, piece) != piece) result = -8;
            SleepMs(t.configChunkPauseMs);
        }
        if (result == 1) {
            SleepMs(t.settingsPauseMs);
            // Only an answer that arrived, and says so, is a success.
            uint8_t done[rm::kAnswerHeadSize];
            result = RecvExact(fd, done, sizeof done) && ReadLE32(done + 4) == 0 ? 1 : -1;
        }
    }
    CloseExchange(fd);
    // Any code other than 1 (-5 connect, -6 send, -7 head or refusal, -8 piece, -1 final answer)
    // leaves the status at Statue_NET_ERROR.
    if (result != 1) m_status = Statue_NET_ERROR;
    return result;
}
