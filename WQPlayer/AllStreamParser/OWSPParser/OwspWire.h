#pragma once
// Byte layout of the type-length-value protocol: a big-endian length word,
// a little-endian packet word, then items of (type, length, value), both
// little-endian 16-bit.
#include <cstddef>
#include <cstdint>

#include "ByteOrder.h"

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

// The 76-byte login request: user name (at most 31 characters) and password
// (at most 16) NUL-padded, and the 0-based channel.
void BuildLoginRequest(uint8_t (&out)[kLoginRequestSize], const char *user, const char *password, int channel);
// The 20-byte PTZ request for a channel and a command byte.
void BuildPtzRequest(uint8_t (&out)[kPtzRequestSize], int channel, uint8_t command);

}  // namespace owsp
