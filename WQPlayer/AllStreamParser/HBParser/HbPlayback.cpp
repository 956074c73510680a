// Record search, remote playback and channel settings of the SDVR family.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "HbIo.h"
#include "HbParser.h"
#include "NetUtils.h"
#include "ThreadStart.h"

int HbParser::EnsureLoggedIn() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (m_loggedIn.load()) return 1;
    m_abortConnect = false;
    int r = Login(m_user, m_password);
    if (r <= 0) return r;
    m_loggedIn = true;
    return 2;
}

// ---------------------------------------------------------------- search

int HbParser::SearchVideoFile(_DateTime start, _DateTime end, int channel, int fileType) {
    int first = 0, second = 0;
    if (fileType == 1 || fileType == 2) {
        first = SearchRecord(start, end, channel, fileType == 1 ? 1 : 2);
        SleepMs(Timings().searchQueryGapMs);
        second = SearchRecord(start, end, channel, fileType == 1 ? 4 : 5);
    } else {
        return SearchRecord(start, end, channel, fileType);
    }
    // A failed query adds nothing to the other's count.
    if (first <= 0 && second <= 0) return first < second ? first : second;
    return (first > 0 ? first : 0) + (second > 0 ? second : 0);
}

int HbParser::SearchRecord(_DateTime start, _DateTime end, int channel, int queryType) {
    const int login = EnsureLoggedIn();
    if (login <= 0) return login;
    if (login == 2) SleepMs(Timings().searchLoginSettleMs);

    const int mask = hb::QueryTypeMask(queryType);
    uint8_t request[hb::kSearchBodySize];
    int queued = 0;
    uint32_t total = 0;
    // The first-entry index is 16 bits wide: no page beyond it can be asked for.
    const int maxPages = 65535 / hb::kSearchPageEntries + 1;
    for (int page = 0; page < maxPages; ++page) {
        hb::BuildSearchBody(request, channel, mask, start, end, page * hb::kSearchPageEntries);
        Answer answer;
        int r = Exchange(hb::kCmdSearch, request, sizeof request, hb::kCmdSearch, &answer);
        if (page > 0)
            std::printf("iRet recv %d/%d\n", r, r > 0 ? static_cast<int>(answer.body.size()) : 0);
        if (r <= 0 || answer.head.result() != 1 || answer.body.size() < 4) {
            // The first page fails the search; a later one ends it with what is queued.
            if (page == 0) return r <= 0 ? r : -1;
            return queued;
        }
        const uint32_t owed = (page == 0 ? ReadLE32(answer.body.data()) : total) -
                              static_cast<uint32_t>(page) * hb::kSearchPageEntries;
        const uint32_t expected = owed < static_cast<uint32_t>(hb::kSearchPageEntries) ? owed : hb::kSearchPageEntries;
        const int count = QueueSearchPage(answer.body.data(), answer.body.size(), channel, page, &total);
        queued += count;
        // The last page, or a short one: nothing more to ask for.
        if (owed <= static_cast<uint32_t>(hb::kSearchPageEntries) || static_cast<uint32_t>(count) < expected) break;
    }
    return queued;
}

int HbParser::QueueSearchPage(const uint8_t *body, size_t length, int channel, int page, uint32_t *total) {
    if (length < 4) return 0;
    // The total comes with the first page; later pages are measured against it.
    if (page == 0) *total = ReadLE32(body);
    const uint64_t before = static_cast<uint64_t>(page) * hb::kSearchPageEntries;
    const uint64_t owed = *total > before ? *total - before : 0;
    const size_t expected = owed < static_cast<uint64_t>(hb::kSearchPageEntries) ? static_cast<size_t>(owed)
                                                                                 : hb::kSearchPageEntries;
    // Entries come only from bytes that arrived.
    const size_t present = (length - 4) / hb::kSearchEntrySize;
    const size_t count = present < expected ? present : expected;
    int queued = 0;
    for (size_t i = 0; i < count; ++i) {
        const hb::SearchEntry e = hb::ReadSearchEntry(body + 4 + i * hb::kSearchEntrySize);
        _VideoFileInfo *file = m_recordings.GetFreeNote();
        if (!file) break;
        const _DateTime s = hb::UnpackTime(e.start);
        const _DateTime f = hb::UnpackTime(e.end);
        char name[100];
        std::snprintf(name, sizeof name, "channal:%d:%d-%d-%d:%d:%d.mp4", e.mask, s.year - 2000, s.month, s.day,
                      s.hour, s.minute);
        SetVideoFileName(file, name, static_cast<uint32_t>(std::strlen(name)));
        WriteLE32(file->VideoFileName, e.word2);
        const int type = hb::FileTypeOfMask(e.mask);
        if (type >= 0) file->nFileType = static_cast<int16_t>(type);
        file->Channel = static_cast<int16_t>(channel);
        file->StartTime = s;
        file->EndTime = f;
        file->nParam1 = static_cast<uint32_t>(static_cast<int32_t>(e.param));
        if (*total > static_cast<uint32_t>(hb::kSearchPageEntries) && s.hour == 0 && s.minute == 0 && f.hour == 0 &&
            f.minute == 0)
            std::printf("%d+%d,%d-%d-%d/%d:%d:%d~%d-%d-%d/%d:%d:%d\n", page, static_cast<int>(i), s.year, s.month,
                        s.day, s.hour, s.minute, s.second, f.year, f.month, f.day, f.hour, f.minute, f.second);
        m_recordings.AddDataNote(file);
        ++queued;
    }
    return queued;
}

// ---------------------------------------------------------------- playback

int HbParser::PlayVideoFile(_VideoFileInfo file) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    {
        std::lock_guard<std::mutex> lock(m_keptLock);
        std::free(m_kept.pFileName);
        m_kept = file;
        // The name belongs to the caller's record; only the times are measured against.
        m_kept.pFileName = nullptr;
        m_kept.nFileNameLength = 0;
    }
    // A running stream or playback of this parser ends first: one receive
    // thread, one buffer.
    EndMedia();
    m_abortConnect = false;
    int fd = CreateTcpSocket();
    if (fd < 0 || ConnectWithTimeout(fd, m_address, m_port, &m_abortConnect) != 0) {
        m_status = Statue_CONNECT_FAIL;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_sendLock);
        m_media = fd;
    }
    uint8_t request[hb::kHeadSize + hb::kPlayStartBodySize];
    hb::WriteHead(request, RequestHead(hb::kCmdPlayStart, hb::kPlayStartBodySize));
    hb::BuildPlayStartBody(request + hb::kHeadSize, file.Channel, file.StartTime);
    int r = SendData(fd, request, sizeof request);
    hb::Head answer;
    std::vector<uint8_t> body;
    if (r > 0) {
        // Exactly the answer: the units behind it are the recording.
        r = hbio::RecvMessage(fd, &answer, &body, m_abortConnect);
    }
    if (r <= 0) {
        std::lock_guard<std::mutex> lock(m_sendLock);
        hbio::CloseIfOpen(m_media);
        return r;
    }
    if (answer.result() != 1 && answer.length <= 3) {
        std::lock_guard<std::mutex> lock(m_sendLock);
        hbio::CloseIfOpen(m_media);
        return -100;
    }
    m_playbackId = body.size() >= 4 ? ReadLE32(body.data()) : 0;
    m_receiveQuit = false;
    if (!TryStartThread(m_receiveThread, [this] { ReceiveLoop(); })) {
        m_receiveQuit = true;
        std::printf("Create pthread error: %s\n", "receive thread");
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    m_playing = true;
    return 1;
}

int HbParser::Pause() {
    if (!m_playing.load()) return 0;
    m_status = Statue_PAUSE;
    uint8_t body[hb::kPlayControlBodySize];
    hb::BuildPlayControlBody(body, m_playbackId.load(), hb::PlayAction::Pause);
    // The device expects the request twice.
    for (int i = 0; i < 2; ++i) {
        int r = SendControl(hb::kCmdPlayControl, body, sizeof body, sizeof body);
        if (r <= 0) return r;
    }
    return 0;
}

int HbParser::Resume() {
    if (!m_playing.load()) return 0;
    m_status = Statue_PLAYING;
    uint8_t body[hb::kPlayControlBodySize];
    hb::BuildPlayControlBody(body, m_playbackId.load(), hb::PlayAction::Resume);
    for (int i = 0; i < 2; ++i) {
        int r = SendControl(hb::kCmdPlayControl, body, sizeof body, sizeof body);
        if (r <= 0) return r;
    }
    m_status = Statue_PLAYING;
    return 0;
}

int HbParser::Seek(_DateTime time) {
    _DateTime start, end;
    {
        std::lock_guard<std::mutex> lock(m_keptLock);
        start = m_kept.StartTime;
        end = m_kept.EndTime;
    }
    const int position = hb::SeekPosition(start, end, time);
    uint8_t body[hb::kPlayControlBodySize];
    hb::BuildPlayControlBody(body, m_playbackId.load(), hb::PlayAction::Seek, position);
    // Whatever answer comes next is the seek's: the device may answer with
    // another command, and says no in the result.
    Answer answer;
    int r = Exchange(hb::kCmdPlayControl, body, sizeof body, kAnyAnswer, &answer);
    // No answer in time is a failure, never a success.
    if (r <= 0) return r < 0 ? r : -1;
    {
        std::lock_guard<std::mutex> lock(m_headLock);
        m_storedHead = answer.head;
    }
    if (answer.head.result() == 1 || answer.head.command == hb::kCmdPlayControl) {
        // Frames from before the jump are not shown.
        m_video.ResetList();
        return 0;
    }
    return -1;
}

// ---------------------------------------------------------------- channel settings

namespace {

void FillVideo(_VideoSetting *video, const uint8_t *block, const uint8_t flagsB[7]) {
    video->rate = hb::RateMap(block[3]);
    video->kind = hb::KindFromDevice(block[1]);
    video->frameRate = static_cast<int32_t>(ReadLE32(block + 8));
    std::memset(video->flagsA, 1, sizeof video->flagsA);
    std::memcpy(video->flagsB, flagsB, sizeof video->flagsB);
}

// Puts a setting's values into a block read from the device. A code that
// reads back as the setting's value stays as the device has it, so a code
// outside the maps is not rewritten by a write that did not change it. The
// sub-stream block always carries the rate itself in bytes 4-7.
void PlaceVideo(uint8_t *block, const _VideoSetting &video, bool rateWord) {
    if (hb::KindFromDevice(block[1]) != video.kind) block[1] = static_cast<uint8_t>(hb::KindToDevice(video.kind));
    if (hb::RateMap(block[3]) != video.rate) block[3] = static_cast<uint8_t>(hb::RateMap(video.rate));
    if (rateWord) WriteLE32(block + 4, static_cast<uint32_t>(video.rate));
    WriteLE32(block + 8, static_cast<uint32_t>(video.frameRate));
}

}  // namespace

int HbParser::ReadVideoBlocks(int channel, const uint8_t *request, Answer *answer) {
    int r = Exchange(hb::kCmdVideoRead, request, hb::kVideoBodySize, hb::kCmdVideoRead, answer);
    if (r <= 0) return r;
    if (answer->head.result() != 1 || answer->body.size() < hb::kVideoBodySize) return -1;
    std::lock_guard<std::mutex> lock(m_settingsLock);
    std::memcpy(m_mainBlocks[channel], answer->body.data() + hb::kMainBlock, hb::kBlockSize);
    std::memcpy(m_subBlocks[channel], answer->body.data() + hb::kSubBlock, hb::kBlockSize);
    m_blocksRead[channel] = true;
    return r;
}

int HbParser::GetDeviceChanelInfo() {
    SleepMs(Timings().settingsDelayMs);
    bool maskKnown = false;
    uint16_t mask = 0;
    {
        Answer answer;
        int r = Exchange(hb::kCmdAlarmMask, nullptr, 0, hb::kCmdAlarmMask, &answer);
        if (r < 0) m_status = Statue_CONNECT_FAIL;
        if (r > 0 && answer.head.result() == 1 && answer.body.size() >= 3) {
            mask = ReadLE16(answer.body.data() + 1);
            maskKnown = true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        m_alarmMask = maskKnown ? mask : 0;
    }
    int count = m_channelCount.load();
    if (count > hb::kSettingsChannels) count = hb::kSettingsChannels;
    uint8_t request[hb::kVideoBodySize] = {0};
    for (int i = 0; i < count; ++i) {
        // Later requests carry the previous channel's answer, as the device expects.
        request[0] = static_cast<uint8_t>(i);
        request[5] = hb::kVideoSelector;
        Answer answer;
        if (ReadVideoBlocks(i, request, &answer) <= 0) return -1;
        std::memcpy(request, answer.body.data(), hb::kVideoBodySize);
        const uint8_t *b = answer.body.data();

        _ChannelInfoSetting *setting = m_channelSettings.GetFreeNote();
        if (!setting) return -1;
        std::memset(setting, 0, sizeof *setting);
        setting->channel = i;
        const uint8_t *name = m_deviceInfo + hb::kDeviceInfoNames + hb::kChannelNameSize * static_cast<size_t>(i);
        std::memcpy(setting->name, name, hb::kChannelNameSize);
        setting->name[hb::kChannelNameSize] = 0;
        static const uint8_t kMainFlagsB[7] = {0, 0, 1, 0, 1, 0, 0};
        static const uint8_t kSubFlagsB[7] = {1, 0, 1, 0, 0, 0, 0};
        FillVideo(&setting->mainStream, b + hb::kMainBlock, kMainFlagsB);
        FillVideo(&setting->subStream, b + hb::kSubBlock, kSubFlagsB);
        std::memset(setting->alarm.alarm, (mask >> i) & 1, sizeof setting->alarm.alarm);
        m_channelSettings.AddDataNote(setting);
    }
    return count;
}

int HbParser::SetDeviceChannelInfo(_ChannelInfoSetting info) {
    if (EnsureLoggedIn() <= 0) return -1;
    SleepMs(Timings().settingsDelayMs);
    const int channel = info.channel;
    int count = m_channelCount.load();
    if (count > hb::kSettingsChannels) count = hb::kSettingsChannels;
    if (channel != hb::kAllChannels && (channel < 0 || channel >= count)) return -1;
    bool accepted = true;

    // Name: the device's channel record with the new name written over the
    // start of its 32-byte field, NUL-terminated; the field's bytes behind
    // that end are the device's and stay.
    if (channel != hb::kAllChannels) {
        uint8_t ch = static_cast<uint8_t>(channel);
        Answer answer;
        int r = Exchange(hb::kCmdChannelRecord, &ch, 1, hb::kCmdChannelRecord, &answer);
        if (r <= 0) return r;
        if (answer.head.result() == 1 && answer.body.size() >= hb::kChannelRecordSize) {
            std::vector<uint8_t> record(answer.body.begin(), answer.body.begin() + hb::kChannelRecordSize);
            // 31 characters at most, so the end stays inside the field.
            const size_t length = strnlen(info.name, std::min(sizeof info.name, hb::kChannelNameSize - 1));
            std::memcpy(record.data() + hb::kChannelRecordName, info.name, length);
            record[hb::kChannelRecordName + length] = 0;
            r = Exchange(hb::kCmdChannelRecordWrite, record.data(), record.size(), hb::kCmdChannelRecordWrite,
                         &answer);
            if (r <= 0) return r;
            if (answer.head.result() != 1) accepted = false;
        }
    }

    // Alarm switch: this channel's bit only (all channels for 255).
    {
        bool on = false;
        for (uint8_t v : info.alarm.alarm)
            if (v == 1) on = true;
        const uint16_t bits = channel == hb::kAllChannels ? 0xFFFF : static_cast<uint16_t>(1u << channel);
        uint8_t body[3];
        body[0] = on ? 1 : 0;
        WriteLE16(body + 1, bits);
        Answer answer;
        int r = Exchange(hb::kCmdAlarmSwitch, body, sizeof body, hb::kCmdAlarmSwitch, &answer);
        if (r <= 0) return r;
        if (answer.head.result() != 1) accepted = false;
    }

    // Video: one request, byte 0 the channel (255: all of them). Blocks never
    // read are read first, so the device's other bytes go back as it has
    // them; all channels take channel 0's as their pattern.
    const int source = channel == hb::kAllChannels ? 0 : channel;
    uint8_t body[hb::kVideoBodySize] = {0};
    body[0] = static_cast<uint8_t>(channel);
    body[5] = hb::kVideoSelector;
    if (source < count) {
        bool read;
        {
            std::lock_guard<std::mutex> lock(m_settingsLock);
            read = m_blocksRead[source];
        }
        if (!read) {
            uint8_t request[hb::kVideoBodySize] = {0};
            request[0] = static_cast<uint8_t>(source);
            request[5] = hb::kVideoSelector;
            Answer answer;
            int r = ReadVideoBlocks(source, request, &answer);
            if (r <= 0) return r;
        }
        std::lock_guard<std::mutex> lock(m_settingsLock);
        std::memcpy(body + hb::kMainBlock, m_mainBlocks[source], hb::kBlockSize);
        std::memcpy(body + hb::kSubBlock, m_subBlocks[source], hb::kBlockSize);
    }
    PlaceVideo(body + hb::kMainBlock, info.mainStream, false);
    PlaceVideo(body + hb::kSubBlock, info.subStream, true);
    // The device takes the write without answering it.
    const int sent = SendControl(hb::kCmdVideoWrite, body, sizeof body, sizeof body);
    if (sent <= 0) return 0;
    {
        std::lock_guard<std::mutex> lock(m_settingsLock);
        if (channel == hb::kAllChannels) {
            // What each channel made of it is the device's: read again before the next write.
            for (bool &read : m_blocksRead) read = false;
        } else {
            std::memcpy(m_mainBlocks[channel], body + hb::kMainBlock, hb::kBlockSize);
            std::memcpy(m_subBlocks[channel], body + hb::kSubBlock, hb::kBlockSize);
        }
    }
    return accepted ? sent : 0;
}
