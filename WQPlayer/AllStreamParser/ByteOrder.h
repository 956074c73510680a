#pragma once
// Byte order on the wire, the one definition for every device family.
//
// Wire records are read and written field by field, never by casting a buffer
// to a struct: ReadLE32(p) is the little-endian 32-bit value of the four bytes
// at p, WriteBE16(p, v) stores v big-endian at p, and so on for 16, 32 and 64
// bits in both orders. The pointers may point at any byte (no alignment is
// needed) and may be char or uint8_t buffers. The caller checks that the
// bytes are there: these helpers never look at a length.
//
// CopyText copies a C text into a fixed-size field: at most the field's size
// less one character, the rest of the field zero-filled, so the field is always
// terminated and never holds stale bytes (wire fields are NUL-padded).
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace byteorder_detail {
inline const uint8_t *In(const void *p) { return static_cast<const uint8_t *>(p); }
inline uint8_t *Out(void *p) { return static_cast<uint8_t *>(p); }

template <typename T, int Bytes>
inline T ReadLE(const void *p) {
    T v = 0;
    for (int i = Bytes - 1; i >= 0; --i) v = static_cast<T>((v << 8) | In(p)[i]);
    return v;
}
template <typename T, int Bytes>
inline T ReadBE(const void *p) {
    T v = 0;
    for (int i = 0; i < Bytes; ++i) v = static_cast<T>((v << 8) | In(p)[i]);
    return v;
}
template <typename T, int Bytes>
inline void WriteLE(void *p, T v) {
    for (int i = 0; i < Bytes; ++i) Out(p)[i] = static_cast<uint8_t>(v >> (8 * i));
}
template <typename T, int Bytes>
inline void WriteBE(void *p, T v) {
    for (int i = 0; i < Bytes; ++i) Out(p)[i] = static_cast<uint8_t>(v >> (8 * (Bytes - 1 - i)));
}
}  // namespace byteorder_detail

inline uint16_t ReadLE16(const void *p) { return byteorder_detail::ReadLE<uint16_t, 2>(p); }
inline uint32_t ReadLE32(const void *p) { return byteorder_detail::ReadLE<uint32_t, 4>(p); }
inline uint64_t ReadLE64(const void *p) { return byteorder_detail::ReadLE<uint64_t, 8>(p); }
inline uint16_t ReadBE16(const void *p) { return byteorder_detail::ReadBE<uint16_t, 2>(p); }
inline uint32_t ReadBE32(const void *p) { return byteorder_detail::ReadBE<uint32_t, 4>(p); }
inline uint64_t ReadBE64(const void *p) { return byteorder_detail::ReadBE<uint64_t, 8>(p); }

inline void WriteLE16(void *p, uint16_t v) { byteorder_detail::WriteLE<uint16_t, 2>(p, v); }
inline void WriteLE32(void *p, uint32_t v) { byteorder_detail::WriteLE<uint32_t, 4>(p, v); }
inline void WriteLE64(void *p, uint64_t v) { byteorder_detail::WriteLE<uint64_t, 8>(p, v); }
inline void WriteBE16(void *p, uint16_t v) { byteorder_detail::WriteBE<uint16_t, 2>(p, v); }
inline void WriteBE32(void *p, uint32_t v) { byteorder_detail::WriteBE<uint32_t, 4>(p, v); }
inline void WriteBE64(void *p, uint64_t v) { byteorder_detail::WriteBE<uint64_t, 8>(p, v); }

// Copies `from` (null reads as empty) into the `size` bytes at `to`: at most
// size - 1 characters, zero-filled behind them. Nothing happens when size is 0.
inline void CopyText(char *to, size_t size, const char *from) {
    if (!to || size == 0) return;
    size_t n = from ? strnlen(from, size - 1) : 0;
    if (n > 0) std::memcpy(to, from, n);
    std::memset(to + n, 0, size - n);
}

// The same for a fixed-size array field: CopyText(record.name, text).
template <size_t N>
inline void CopyText(char (&to)[N], const char *from) {
    CopyText(to, N, from);
}
