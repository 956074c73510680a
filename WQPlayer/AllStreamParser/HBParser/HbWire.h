#pragma once
// Wire layout of the SDVR/HBMS device family: 16-byte "SDVR" message heads on
// the control and media connections, "HBMS" media units, alarm tables, packed
// times, search entries and the channel-settings codes. Plain functions over
// caller buffers; every number on the wire is little-endian.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MediaRecords.h"

namespace hb {

constexpr size_t kHeadSize = 16;

enum Command : uint16_t {
    kCmdLogin = 0,
    kCmdStream = 2,          // media: live stream request; control: end of session
    kCmdStopStream = 3,
    kCmdStreamChannel = 6,   // media, right after the receive thread starts
    kCmdPtz = 7,
    kCmdAlarmMask = 25,
    kCmdAlarmSwitch = 26,
    kCmdChannelRecord = 42,
    kCmdChannelRecordWrite = 43,
    kCmdVideoRead = 44,
    kCmdVideoWrite = 45,
    kCmdChallenge = 64,
    kCmdSearch = 69,
    kCmdPlayStart = 73,
    kCmdPlayControl = 76,
    kCmdHeartbeat = 255,     // client: heartbeat; device: alarm table
};

struct Head {
    uint32_t session = 0;
    uint16_t command = 0;
    uint16_t length = 0;     // body length
    uint32_t tail = 0;       // bytes 12-15: in answers the low 16 bits are the result
    uint16_t result() const { return static_cast<uint16_t>(tail & 0xFFFF); }
};

void WriteHead(uint8_t out[kHeadSize], const Head &head);
// False unless the bytes begin with "SDVR".
bool ReadHead(const uint8_t *bytes, size_t count, Head *head);
// Whole-message length of the SDVR message at the front (head + body), or 0
// when the front is not an SDVR head or fewer than 16 bytes are given.
size_t MessageLength(const uint8_t *bytes, size_t count);

// Login body (56 bytes): the user name cut to 31 characters, the digest, the
// length of the name as sent and the digest length 16. Head and body travel
// in one zero-padded buffer of kLoginBufferSize bytes.
constexpr size_t kLoginBodySize = 56;
constexpr size_t kLoginBufferSize = 1024;
void BuildLoginBody(uint8_t out[kLoginBodySize], const char *user, const uint8_t digest[16]);

// MD5 over the challenge byte, the password's bytes (length taken modulo 256)
// and the 16-byte key, as given.
void LoginDigest(uint8_t out[16], uint8_t challenge, const char *password, const uint8_t key[16]);

// Device information (login answer body): channel count at 52, 32-byte
// channel names from 86.
constexpr size_t kDeviceInfoSize = 598;
constexpr size_t kDeviceInfoChannelCount = 52;
constexpr size_t kDeviceInfoNames = 86;
constexpr size_t kChannelNameSize = 32;
constexpr int kNamedChannels = 16;   // names that fit in the device information

// Login refusal reasons (answer body byte 0) and the status each leaves.
// 0 for reasons that change nothing.
int RefusalStatus(uint8_t reason);

constexpr size_t kStreamRequestBodySize = 22;
void BuildStreamRequestBody(uint8_t out[kStreamRequestBodySize], int channel, int streamType);

// PTZ body (17 bytes).
constexpr size_t kPtzBodySize = 17;
void BuildPtzBody(uint8_t out[kPtzBodySize], int channel, uint32_t code, uint32_t preset);
constexpr uint32_t kPtzStopCode = 0x10028;
// Device code of a player PTZ command; `ex` for the once-only variant (its
// command 0 is the stop code, the other's 0).
uint32_t PtzCode(int command, bool ex);
// Codes that carry the preset number.
bool PtzCodeTakesPreset(uint32_t code);

// ---- HBMS media units
constexpr size_t kUnitHeadSize = 16;
constexpr uint32_t kMinUnitHeaderLength = 16;
struct UnitHead {
    uint32_t headerLength = 0;   // H, including the 16 bytes of this head
    uint32_t payloadLength = 0;
    bool video = false;
    int frameType = 0;           // bits 0-1 of L
    uint32_t steps = 0;          // 10-millisecond steps, bits 25-31 of L
    uint32_t seconds = 0;        // T
    size_t total() const { return static_cast<size_t>(headerLength) + payloadLength; }
};
// False unless the bytes begin with "HBMS" and hold a whole 16-byte head.
bool ReadUnitHead(const uint8_t *bytes, size_t count, UnitHead *unit);
// Milliseconds within the day.
uint32_t UnitTimeStamp(const UnitHead &unit);

// ---- alarm tables
constexpr size_t kAlarmTableSize = 528;
constexpr int kAlarmChannels = 128;      // channels an input/loss/motion/blind block covers
constexpr int kAlarmKind4Channels = 16;  // channels of the kind-4 block
struct AlarmEvent {
    int channel = 0;
    int kind = 0;
};
// Channels that turned active (a byte of exactly 1 now, 0 before), each with
// the kind of its last such block in the order input, kind 4, blind, motion,
// video loss. At most kAlarmChannels channels are looked at.
std::vector<AlarmEvent> NewAlarms(const uint8_t previous[kAlarmTableSize], const uint8_t now[kAlarmTableSize],
                                  int channelCount);
// An alarm message: command 255, result 1, a body of at least 528 bytes.
bool IsAlarmMessage(const Head &head);

// ---- search
// Bits 26-31 year - 2000, 22-25 month, 17-21 day, 12-16 hour, 6-11 minute,
// 0-5 second.
uint32_t PackTime(const _DateTime &time);
_DateTime UnpackTime(uint32_t packed);

constexpr size_t kSearchBodySize = 14;
constexpr int kSearchPageEntries = 100;
constexpr size_t kSearchEntrySize = 16;
void BuildSearchBody(uint8_t out[kSearchBodySize], int channel, int mask, const _DateTime &start,
                     const _DateTime &end, int firstIndex);
// Record-type mask sent for a query type.
int QueryTypeMask(int queryType);
// nFileType of a recording of a record-type mask; -1 for a mask without one.
int FileTypeOfMask(int mask);

struct SearchEntry {
    uint32_t start = 0;     // packed
    uint32_t end = 0;       // packed
    uint32_t word2 = 0;     // passed on as it stands
    int8_t param = 0;       // the signed byte 12
    uint8_t mask = 0;
};
SearchEntry ReadSearchEntry(const uint8_t entry[kSearchEntrySize]);

// ---- playback
constexpr size_t kPlayStartBodySize = 8;
void BuildPlayStartBody(uint8_t out[kPlayStartBodySize], int channel, const _DateTime &start);
constexpr size_t kPlayControlBodySize = 8;
enum class PlayAction { Pause, Resume, Seek };
void BuildPlayControlBody(uint8_t out[kPlayControlBodySize], uint32_t playbackId, PlayAction action,
                          int position = 0);
// Seek position in percent of the recording (1 to 100). A span that ends
// before it starts, or a time before the start, crosses midnight and gains a
// day; an empty span gives 1.
int SeekPosition(const _DateTime &start, const _DateTime &end, const _DateTime &at);

// ---- channel settings
constexpr size_t kVideoBodySize = 30;
constexpr size_t kMainBlock = 6;     // bytes 6-17 of the body
constexpr size_t kSubBlock = 18;     // bytes 18-29
constexpr size_t kBlockSize = 12;
constexpr uint8_t kVideoSelector = 0x0F;
constexpr size_t kChannelRecordSize = 1275;
constexpr size_t kChannelRecordName = 5;
constexpr int kSettingsChannels = 16;
constexpr int kAllChannels = 255;
// Device kind code -> setting kind, and back.
int KindFromDevice(int code);
int KindToDevice(int kind);
// The rate exchange 1<->6, 2<->5, 3<->4; any other value 4. Its own inverse.
int RateMap(int value);

}  // namespace hb
