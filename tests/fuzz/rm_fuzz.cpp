// 500-byte request protocol family: the first byte picks the reader.
//   0 media connection: tagged chunks in any pieces (live or playback stream)
//   1 message channel: ALARMSTAT, HEARTBEAT and DEVSTATUS messages in any pieces
//   2 answers of a connection of its own, from a peer on loopback: the next
//     byte picks the exchange (record search, channel count, channel-settings
//     read with its configuration block); the rest is what the peer answers
// One parser serves every input (its buffers are large); each input starts
// from emptied buffers and queues.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "NetUtils.h"
#include "RmParser.h"

namespace {

// Answers the channel-count request as a 16-channel device does: the
// request's head repeated, then the device type.
void AnswerChannelCount(int fd, const std::string &request) {
    uint8_t answer[32] = {0};
    std::memcpy(answer, request.data(), 20);
    answer[26] = 0x08;
    answer[27] = 0x84;
    fuzz::LoopbackPeer::Write(fd, answer, sizeof answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::LoopbackPeer peer;
    static RmParser parser;
    static bool prepared = false;
    if (!prepared) {
        RmTimings t;
        t.settingsPauseMs = 0;
        t.configChunkPauseMs = 0;
        RmParser::SetTimings(t);
        SetRecvTimeoutMs(200);
        parser.Prepare("127.0.0.1", peer.Port(), "admin", "pw", 1, 0);
        prepared = true;
    }
    fuzz::Input in(data, size);
    const uint8_t which = in.Byte() % 3;
    parser.ClearLists();
    if (which == 0) {
        fuzz::ForEachPiece(in.Rest(), in.RestSize(),
                           [&](const uint8_t *piece, size_t n) { parser.ParseStreamData(piece, int(n)); });
        FrameCopy frame;
        while (parser.GetNextFrame(frame)) {
        }
    } else if (which == 1) {
        fuzz::ForEachPiece(in.Rest(), in.RestSize(),
                           [&](const uint8_t *piece, size_t n) { parser.OnMessageData(piece, int(n)); });
        // What this input left half-read goes: zeros complete a message
        // still waiting for its bytes, and are no tag themselves.
        static const std::vector<uint8_t> zeros(4096, 0);
        for (int i = 0; i < 200 && parser.BufferedMessageBytes() > 0; ++i)
            parser.OnMessageData(zeros.data(), int(zeros.size()));
        _AlarmInfo alarm;
        while (parser.GetNextAlarm(alarm)) {
        }
    } else {
        const uint8_t exchange = in.Byte() % 3;
        const std::string answer(reinterpret_cast<const char *>(in.Rest()), in.RestSize());
        peer.Serve([&](int fd) {
            const std::string request = fuzz::LoopbackPeer::Read(fd, 500);
            if (request.size() < 20) return;
            if (request[7] == 10 && exchange == 2)
                AnswerChannelCount(fd, request);
            else
                fuzz::LoopbackPeer::Write(fd, reinterpret_cast<const uint8_t *>(answer.data()), answer.size());
        });
        if (exchange == 0) {
            _DateTime day{};
            day.year = 2013, day.month = 5, day.day = 7;
            parser.SearchVideoFile(day, day, 1, 1);
            VideoFileCopy file;
            while (parser.GetNextVideoFile(file)) {
            }
        } else if (exchange == 1) {
            parser.GetDeviceChanelInfo();   // the channel count alone: the answer is the peer's
        } else {
            parser.GetDeviceChanelInfo();
            _ChannelInfoSetting setting;
            while (parser.GetNextChanelInfo(setting)) {
            }
        }
        peer.WaitIdle();
        peer.Serve(nullptr);
    }
    return 0;
}
