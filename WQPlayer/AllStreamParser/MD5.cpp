/*
 * Implements MD5 as a streaming hash: MD5Init sets the chaining words, MD5Update buffers input and
 * runs MD5Transform on each full 64-byte block, and MD5Final pads, appends the bit length, writes
 * the digest and wipes the context. MD5Buffer chains the three calls over one buffer, and
 * MakeLoginPasswordDigest folds a password's digest into eight printable characters. The only
 * state is the caller's MD5_CTX, and the calls must come in the order Init, then Update any number
 * of times, then Final.
 */
#include "MD5.h"

#include <cstring>

namespace {

// Padding is one 0x80 byte followed by zeros; the aggregate initialiser zero-fills the other 63
// bytes.
const uint8_t kPadding[64] = {0x80};

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// Every call passes a shift between 4 and 23, so the right shift stays below 32.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// One MD5 operation: a becomes b plus the left rotation by s of a plus the round function of b, c
// and d, the message word x and the constant ac, with every sum wrapping modulo 2^32.
template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
inline void Step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a += Fn(b, c, d) + x + ac;
    a = Rotl(a, s) + b;
}

// Writes each 32-bit word as four bytes, least significant first, so two words give the 8-byte
// length and four give the 16-byte digest.
void Encode(uint8_t *out, const uint32_t *in, size_t words) {
    for (size_t i = 0; i < words; ++i) {
        out[4 * i] = static_cast<uint8_t>(in[i]);
        out[4 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(in[i] >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(in[i] >> 24);
    }
}

}  // namespace

// Starts with a zero bit count and the standard MD5 chaining values, and clears the buffer so no
// earlier input lingers.
void MD5Init(MD5_CTX *context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xefcdab89u;
    context->state[2] = 0x98badcfeu;
    context->state[3] = 0x10325476u;
    std::memset(context->buffer, 0, sizeof context->buffer);
}

void MD5Transform(MD5_CTX *context, const uint8_t block[64]) {
    uint32_t x[16];
    // The block is read as sixteen little-endian words: bytes 01 02 03 04 become 0x04030201.
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<uint32_t>(block[4 * i]) | (static_cast<uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(block[4 * i + 2]) << 16) | (static_cast<uint32_t>(block[4 * i + 3]) << 24);
    uint32_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];

    // Round 1
    Step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
    // Each step updates one register, and the next step rotates the roles of a, b, c and d, so
    // every four steps update each register once.
    Step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
    Step<F>(c, d, a, b, x[2], 17, 0x242070db);
    Step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
    Step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
    Step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
    Step<F>(c, d, a, b, x[6], 17, 0xa8304613);
    Step<F>(b, c, d, a, x[7], 22, 0xfd469501);
    Step<F>(a, b, c, d, x[8], 7, 0x698098d8);
    Step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
    Step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
    Step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
    Step<F>(a, b, c, d, x[12], 7, 0x6b901122);
    Step<F>(d, a, b, c, x[13], 12, 0xfd987193);
    Step<F>(c, d, a, b, x[14], 17, 0xa679438e);
    Step<F>(b, c, d, a, x[15], 22, 0x49b40821);
    // Round 2
    Step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
    Step<G>(d, a, b, c, x[6], 9, 0xc040b340);
    Step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
    Step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
    Step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
    Step<G>(d, a, b, c, x[10], 9, 0x02441453);
    Step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
    Step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
    Step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
    Step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
    Step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
    Step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
    Step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
    Step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
    Step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
    Step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);
    // Round 3
    Step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
    Step<H>(d, a, b, c, x[8], 11, 0x8771f681);
    Step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
    Step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
    Step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
    Step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
    Step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
    Step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
    Step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
    Step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
    Step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
    Step<H>(b, c, d, a, x[6], 23, 0x04881d05);
    Step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
    Step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
    Step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
    Step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);
    // Round 4
    Step<I>(a, b, c, d, x[0], 6, 0xf4292244);
    Step<I>(d, a, b, c, x[7], 10, 0x432aff97);
    Step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
    Step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
    Step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
    Step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
    Step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
    Step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
    Step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
    Step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
    Step<I>(c, d, a, b, x[6], 15, 0xa3014314);
    Step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
    Step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
    Step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
    Step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
    Step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

    // The block's result is added to the previous chaining values rather than replacing them.
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
    // The message words may hold password bytes.
    std::memset(x, 0, sizeof x);
}

void MD5Update(MD5_CTX *context, const void *input, size_t length) {
    const uint8_t *in = static_cast<const uint8_t *>(input);
    // index is the number of bytes already waiting in the buffer: the byte count (the bit count
    // shifted right by 3) modulo 64.
    size_t index = (context->count[0] >> 3) & 0x3F;
    // Bit count modulo 2^64, low word first.
    uint64_t bits = (static_cast<uint64_t>(context->count[1]) << 32) | context->count[0];
    bits += static_cast<uint64_t>(length) << 3;
    context->count[0] = static_cast<uint32_t>(bits);
    context->count[1] = static_cast<uint32_t>(bits >> 32);

    size_t partLen = 64 - index;
    size_t i = 0;
    // With 10 bytes buffered and length 100, partLen is 54: those 54 bytes complete the buffered
    // block, which is transformed. The loop finds no further full block because 54 + 63 is not
    // below 100, and the last 46 bytes go to the start of the buffer.
    if (length >= partLen) {
        std::memcpy(&context->buffer[index], in, partLen);
        MD5Transform(context, context->buffer);
        for (i = partLen; i + 63 < length; i += 64) MD5Transform(context, &in[i]);
        index = 0;
    }
    if (length > i) std::memcpy(&context->buffer[index], &in[i], length - i);
}

void MD5Final(uint8_t digest[16], MD5_CTX *context) {
    uint8_t bits[8];
    // The bit count is captured before padding, because the padding calls to MD5Update increase
    // it.
    Encode(bits, context->count, 2);
    size_t index = (context->count[0] >> 3) & 0x3F;
    // Pads so the length lands on 56 modulo 64, leaving room for the 8-byte count. Index 20 takes
    // 36 bytes; index 60 takes 120 - 60 = 60 bytes to reach byte 56 of the next block.
    size_t padLen = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, kPadding, padLen);
    MD5Update(context, bits, 8);
    Encode(digest, context->state, 4);
    std::memset(context, 0, sizeof *context);
}

void MD5Buffer(uint8_t digest[16], const void *input, size_t length) {
    MD5_CTX context;
    MD5Init(&context);
    MD5Update(&context, input, length);
    MD5Final(digest, &context);
}

void MakeLoginPasswordDigest(char out[8], const char *password) {
    uint8_t d[16];
    // A null password is hashed as empty input.
    MD5Buffer(d, password, password ? std::strlen(password) : 0);
    static const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    // Alphabet indexes 0-9 are digits, 10-35 upper case and 36-61 lower case; digest bytes 200 and
    // 100 sum to 300, and 300 % 62 = 52 picks 'q'.
    for (int i = 0; i < 8; ++i) out[i] = kAlphabet[(d[2 * i] + d[2 * i + 1]) % 62];
    // The digest is cleared because it is derived from the password.
    std::memset(d, 0, sizeof d);
}
