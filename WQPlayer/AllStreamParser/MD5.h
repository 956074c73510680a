#pragma once
// MD5 message digest (RFC 1321) and the 8-character login password digest
// that devices expect instead of the clear password. Plain functions over the
// caller's context: no shared state, safe from several threads with separate
// contexts.
#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];    // chaining words A, B, C, D
    uint32_t count[2];    // message length in bits, low word first
    uint8_t buffer[64];   // input not yet transformed
};

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const void *input, size_t length);
// Writes the 16-byte digest and zero-fills the context (initialise again
// before reuse).
void MD5Final(uint8_t digest[16], MD5_CTX *context);
// One 64-byte block through the four rounds.
void MD5Transform(MD5_CTX *context, const uint8_t block[64]);
void MD5Buffer(uint8_t digest[16], const void *input, size_t length);

// Writes exactly 8 characters from [0-9A-Za-z] and no terminating zero: each
// is the sum of two consecutive digest bytes modulo 62.
void MakeLoginPasswordDigest(char out[8], const char *password);
