#pragma once
// Wire layout of the 500-byte request protocol (protocol type 3): request
// builders, answer and chunk readers and the device's code tables. Pure
// functions over byte buffers; the parser owns sockets and threads.
//
// Every request is one send of exactly kRequestSize bytes: a 20-byte head
// (big-endian words 1, command, sequence, session, length) and a body, zero
// behind the length. Only the login carries its sequence word big-endian.
// Answers begin with two little-endian words A and B.
#include <cstddef>
#include <cstdint>

#include "DeviceSettings.h"
#include "MediaRecords.h"

namespace rm {

constexpr size_t kRequestSize = 500;
constexpr size_t kHeadSize = 20;
constexpr size_t kAnswerHeadSize = 8;
constexpr size_t kCredentialsSize = 64;
constexpr size_t kClientBlockSize = 16;

enum Command : uint32_t {
    kCmdLogin = 3,
    kCmdSearch = 9,
    kCmdChannelCount = 10,
    kCmdConfigRead = 14,
    kCmdConfigWrite = 15,
    kCmdPtz = 24,
    kCmdRegister = 48,
    kCmdPlayback = 52,
};

constexpr uint32_t kLoginLength = 104;
constexpr uint32_t kSearchLength = 40;
constexpr uint32_t kChannelCountLength = 32;
constexpr uint32_t kConfigReadLength = 20;
constexpr uint32_t kConfigWriteLength = 44;
constexpr uint32_t kPtzLength = 52;
constexpr uint32_t kPtzTourLength = 232;
constexpr uint32_t kRegisterLength = 164;
constexpr uint32_t kPlaybackLength = 60;

// The login's answer word A when accepted; registration answers B that open
// the message channel.
constexpr uint32_t kLoginAccepted = 16;

using Request = uint8_t[kRequestSize];

// Zeroes all 500 bytes and writes the head.
void WriteHead(uint8_t *out, uint32_t command, uint32_t sequence, bool sequenceBigEndian, uint32_t session,
               uint32_t length);

// User name in bytes 0-31, password in 32-63, each NUL-padded and cut to 31
// characters.
void BuildCredentials(uint8_t out[kCredentialsSize], const char *user, const char *password);

void BuildLogin(uint8_t *out, uint32_t sequence, int channel, int streamType, const uint8_t credentials[kCredentialsSize]);
void BuildRegistration(uint8_t *out, uint32_t sequence, const uint8_t credentials[kCredentialsSize],
                       const uint8_t clientBlock[kClientBlockSize]);
void BuildChannelCount(uint8_t *out, uint32_t sequence);
void BuildConfigRead(uint8_t *out, uint32_t sequence);
// `text` is the read answer's text area (20 bytes, not necessarily
// terminated); it travels NUL-terminated and zero-padded.
void BuildConfigWrite(uint8_t *out, uint32_t sequence, const uint8_t text[20], uint32_t blockLength);
// Player PTZ command → device code (unlisted commands: the no-op code).
constexpr uint32_t kPtzStopCode = 20;
constexpr uint32_t kPtzNoOp = 0xFFFFFFFFu;
constexpr int kPtzStartTour = 15;
constexpr int kPtzGotoPreset = 16;
uint32_t PtzCode(int command);
// The PTZ request of a player command for `channel`; the stop is command 0.
// Returns the message length (52, or 232 for the start tour).
uint32_t BuildPtz(uint8_t *out, uint32_t sequence, int command, int parameter, int channel);
// File type → query type: 1 or 5 → 2, 2 → 1, any other → 3.
uint32_t SearchQueryType(int fileType);
void BuildSearch(uint8_t *out, uint32_t sequence, int channel, const _DateTime &start, const _DateTime &end,
                 int fileType);
enum PlaybackOperation : uint8_t { kPlay = 0, kPause = 1, kSeek = 2 };
// Year byte: year - 2000 for years after 2000, else the year's low byte.
uint8_t YearByte(int year);
void BuildPlayback(uint8_t *out, uint32_t sequence, PlaybackOperation op, const uint8_t clientBlock[kClientBlockSize],
                   const _VideoFileInfo &file, const _DateTime *seekTo);

struct AnswerHead {
    uint32_t a = 0;
    uint32_t b = 0;
};
AnswerHead ReadAnswerHead(const uint8_t *bytes);

// Device type (answer bytes 24-27, big-endian, low 16 bits) → channel count;
// 0 for an unknown type.
int ChannelsForDeviceType(uint32_t deviceType);

// ---------------------------------------------------------------- stream chunks
constexpr size_t kTagSize = 8;
constexpr size_t kChunkHeadSize = 24;
struct ChunkHead {
    uint32_t payloadSize = 0;
    uint16_t extraLength = 0;
    uint64_t deviceTime = 0;   // 100-ns units
    // Whole chunk length: head, extra header, payload (64 bits: never wraps).
    uint64_t total() const { return kChunkHeadSize + uint64_t(extraLength) + payloadSize; }
};
// The caller guarantees kChunkHeadSize bytes.
ChunkHead ReadChunkHead(const uint8_t *chunk);
// The two tags of a channel: '0' + channel, "0dc" or "1dc", "H264".
void MakeTags(int channel, uint8_t tag0dc[kTagSize], uint8_t tag1dc[kTagSize]);

// ---------------------------------------------------------------- message channel
constexpr size_t kMessageMinimum = 72;    // a tag is looked at once this many bytes stand behind it
constexpr size_t kHeartbeatSize = 72;
constexpr size_t kDevStatusSize = 24;
constexpr size_t kAlarmHeadSize = 40;
constexpr size_t kAlarmItemSize = 44;
enum class MessageKind { kNone, kAlarm, kHeartbeat, kDevStatus };
// The tag (NUL included) at the front of `held` bytes: the kind, kNone when
// the bytes cannot begin a tag; *partial is set when they are a tag's
// beginning cut short.
MessageKind MessageTagAt(const uint8_t *front, size_t held, bool *partial);
// Alarm type → `_AlarmInfo` kind: 4 → 3, 7 → 20, 14 → 4, 36 → 2, other → 0.
int AlarmKind(uint32_t type);

// ---------------------------------------------------------------- configuration block
constexpr size_t kConfigHeadSize = 32;
constexpr size_t kConfigMaxBlock = 61440;
constexpr int kConfigChannels = 16;   // the block's per-channel arrays are 16 wide
constexpr size_t kMainRateCode = 148;
constexpr size_t kMainFrameRate = 164;
constexpr size_t kMainKindCode = 196;
constexpr size_t kChannelAlarm = 3520;
constexpr size_t kAlarmBytes = 3555;
constexpr size_t kChannelName = 3612;
constexpr size_t kChannelNameSize = 20;
constexpr size_t kChannelNameMax = 8;   // bytes of the slot a new name replaces; the rest stay
constexpr size_t kVideoSystem = 5362;
constexpr size_t kSubKindCode = 13464;
constexpr size_t kSubFrameRate = 13480;
constexpr size_t kSubRateCode = 13496;
// The block length that covers every offset used for `channels` channels.
size_t ConfigBlockNeeded(int channels);

// Reads channel i's record out of a block (ConfigBlockNeeded(i + 1) bytes).
void ReadChannelSetting(const uint8_t *block, int channel, _ChannelInfoSetting *out);
// Writes one channel's stream settings into a block.
void WriteChannelSetting(uint8_t *block, int channel, const _ChannelInfoSetting &setting);

}  // namespace rm
