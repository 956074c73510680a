#pragma once
// Byte layout of the type-length-value protocol: a big-endian length word,
// a little-endian packet word, then items of (type, length, value), both
// little-endian 16-bit.
#include <cstddef>
#include <cstdint>

namespace owsp {

enum ItemType : uint16_t {
    kItemLoginHead = 40,
    kItemLogin = 41,
    kItemLoginResult = 42,
    kItemPtz = 51,
    kItemAlarm = 60,
    kItemDeviceInfo = 70,
    kItemFrameInfo = 99,
    kItemKeyFrame = 100,
    kItemFrame = 102,
    kItemFrameInfoAlt = 115,
    kItemKeyFrameAlt = 116,
    kItemFrameAlt = 118,
};

constexpr size_t kLoginRequestSize = 76;
constexpr size_t kPtzRequestSize = 20;

inline uint16_t ReadLE16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadLE32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint32_t ReadBE32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void WriteLE16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void WriteLE32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void WriteBE32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The 76-byte login request: user name (at most 31 characters) and password
// (at most 16) NUL-padded, and the 0-based channel.
void BuildLoginRequest(uint8_t (&out)[kLoginRequestSize], const char *user, const char *password, int channel);
// The 20-byte PTZ request for a channel and a command byte.
void BuildPtzRequest(uint8_t (&out)[kPtzRequestSize], int channel, uint8_t command);

}  // namespace owsp
