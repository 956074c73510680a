#pragma once
// CRC-32C (Castagnoli: reflected polynomial 0x82F63B78, initial value and
// final XOR all ones), the checksum a recording's journal keeps of each
// frame. Computed with the SSE4.2 crc32 instruction where the processor has
// it (looked up once, at run time), else by tables, eight bytes a step; both
// give the same value for the same bytes.
#include <cstddef>
#include <cstdint>

// The checksum of the bytes `crc` was computed over followed by these `n`
// bytes: a long run can be checked in pieces (Crc32c(a+b) ==
// Crc32cExtend(Crc32c(a), b)). Crc32cExtend(0, ...) starts afresh.
uint32_t Crc32cExtend(uint32_t crc, const void *data, size_t n);

// The checksum of `n` bytes.
inline uint32_t Crc32c(const void *data, size_t n) { return Crc32cExtend(0, data, n); }

// Each way on its own, for tests and benchmarks.
uint32_t Crc32cExtendTables(uint32_t crc, const void *data, size_t n);
// Only where Crc32cHardware() is true.
uint32_t Crc32cExtendHardware(uint32_t crc, const void *data, size_t n);
bool Crc32cHardware();
