/*
 * Fills the login and PTZ requests into fixed-size arrays the caller owns. Each array is zeroed
 * first, so every field not written, including the tail after a short name, stays zero.
 */
#include "OwspWire.h"

#include <cstring>

namespace owsp {

void BuildLoginRequest(uint8_t (&out)[kLoginRequestSize], const char *user, const char *password, int channel) {
    std::memset(out, 0, sizeof out);
    // The big-endian word counts only the bytes after it: 76 - 4 = 72.
    WriteBE32(out, kLoginRequestSize - 4);
    WriteLE32(out + 4, 1);
    WriteLE16(out + 8, kItemLoginHead);
    WriteLE16(out + 10, 4);
    WriteLE16(out + 12, 4);
    WriteLE16(out + 14, 4);
    WriteLE16(out + 16, kItemLogin);
    WriteLE16(out + 18, 56);
    // Taking at most 31 characters keeps the last byte of the 32-byte user field (bytes 20 to 51)
    // zero.
    if (user) std::memcpy(out + 20, user, strnlen(user, 31));
    if (password) std::memcpy(out + 52, password, strnlen(password, 16));
    out[73] = static_cast<uint8_t>(channel);
}

void BuildPtzRequest(uint8_t (&out)[kPtzRequestSize], int channel, uint8_t command) {
    std::memset(out, 0, sizeof out);
    WriteBE32(out, kPtzRequestSize - 4);
    WriteLE32(out + 4, 0);
    WriteLE16(out + 8, kItemPtz);
    WriteLE16(out + 10, 8);
    WriteLE32(out + 12, 1);
    out[16] = static_cast<uint8_t>(channel);
    out[17] = command;
}

}  // namespace owsp
