/*
 * Checks the MD5 routines and the eight-character login password digest built on them. Fixed
 * inputs are compared with known hex digests. Random inputs are fed to MD5Update in random-sized
 * pieces and compared with python3's hashlib, which reads them from files in a temporary folder.
 * Each digest character is also recomputed from MD5Buffer output. Hex and Md5Hex turn the 16 raw
 * bytes into lowercase hex so failures print readable text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "MD5.h"

namespace {

std::string Hex(const uint8_t d[16]) {
    char text[33];
    // Each snprintf writes two digits and a terminator into a 3-byte window, and the next pair
    // overwrites that terminator, so only the one at text[32] remains.
    for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

std::string Md5Hex(const std::string &s) {
    uint8_t d[16];
    MD5Buffer(d, s.data(), s.size());
    return Hex(d);
}

std::string Digest(const char *password) {
    char out[9];
    // The ninth byte is preset to '#' because the digest is exactly 8 characters with no
    // terminator. A changed '#' means an overrun, and the string is built with an explicit length
    // of 8.
    std::memset(out, '#', sizeof out);
    MakeLoginPasswordDigest(out, password);
    EXPECT_EQ(out[8], '#') << "wrote past the 8 characters";
    return std::string(out, 8);
}

TEST(MD5, Rfc1321TestSuite) {
    const struct {
        const char *input;
        const char *md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The cases cover the empty input, inputs inside one 64-byte block, and the 80-digit input
    // that crosses a block boundary.
    for (const auto &c : cases) EXPECT_EQ(Md5Hex(c.input), c.md5) << '"' << c.input << '"';
}

TEST(MD5, FinalZeroFillsContext) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, "abc", 3);
    uint8_t d[16];
    MD5Final(d, &ctx);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&ctx);
    // After MD5Final every byte of the context must be zero. The digest is checked afterwards to
    // show it was written before the wipe.
    for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
    EXPECT_EQ(Hex(d), "900150983cd24fb0d6963f7d28e17f72");
}

// Random inputs fed in random pieces must match Python's hashlib, whatever
// the block boundaries.
TEST(MD5, MatchesPythonHashlibOnRandomSplitInputs) {
    char tmpl[] = "/tmp/md5testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // A fixed seed keeps the inputs and the piece sizes the same on every run.
    std::mt19937 rng(20240601);
    // 55 is the longest input whose 0x80 byte and 8-byte length still fit in one block, and 56
    // forces an extra block. The lengths from 119 to 129 repeat that edge one block later, and
    // 65537 spans many blocks.
    const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65537};
    std::vector<std::vector<uint8_t>> inputs;
    for (size_t len : lengths) {
        std::vector<uint8_t> v(len);
        for (auto &b : v) b = static_cast<uint8_t>(rng());
        inputs.push_back(v);
    }
    for (int k = 0; k < 40; ++k) {
        std::vector<uint8_t> v(rng() % 700);
        for (auto &b : v) b = static_cast<uint8_t>(rng());
        inputs.push_back(v);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string path = dir + "/" + std::to_string(i) + ".bin";
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!inputs[i].empty()) std::fwrite(inputs[i].data(), 1, inputs[i].size(), f);
        std::fclose(f);
    }
    // One python3 process hashes every file in index order and prints one digest per line. The
    // folder path is passed as sys.argv[1].
    std::string cmd = "python3 -c \"import hashlib,sys\nfor i in range(" + std::to_string(inputs.size()) +
                      "):\n print(hashlib.md5(open(sys.argv[1]+'/'+str(i)+'.bin','rb').read()).hexdigest())\" " + dir;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> expected;
    char line[128];
    while (std::fgets(line, sizeof line, p)) expected.emplace_back(line, std::strcspn(line, "\n"));
    // A nonzero exit, for example no python3, stops the test before any comparison.
    ASSERT_EQ(pclose(p), 0);
    ASSERT_EQ(expected.size(), inputs.size());

    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto &v = inputs[i];
        MD5_CTX ctx;
        MD5Init(&ctx);
        size_t pos = 0;
        while (pos < v.size()) {
            // Pieces are 0 to 149 bytes, clamped to what is left, so some updates are empty and
            // most cross block boundaries at odd offsets.
            size_t piece = std::min<size_t>(v.size() - pos, rng() % 150);
            MD5Update(&ctx, v.data() + pos, piece);
            pos += piece;
        }
        uint8_t d[16];
        MD5Final(d, &ctx);
        EXPECT_EQ(Hex(d), expected[i]) << "input " << i << " of " << v.size() << " bytes";
        MD5Buffer(d, v.data(), v.size());
        EXPECT_EQ(Hex(d), expected[i]) << "whole input " << i;
        std::remove((dir + "/" + std::to_string(i) + ".bin").c_str());
    }
    rmdir(dir.c_str());
}

TEST(LoginPasswordDigest, KnownValues) {
    EXPECT_EQ(Digest("abc"), "LkM7s2Ht");
    EXPECT_EQ(Digest(""), "tlJwpbo6");
}

TEST(LoginPasswordDigest, AlphabetAndCaseOnLongAndHighBytePasswords) {
    std::mt19937 rng(7);
    for (int k = 0; k < 200; ++k) {
        std::string pw(rng() % 300, 'x');
        // Bytes 1 to 255 keep the C string from ending early. Values above 127 are negative chars
        // and must still hash as raw bytes.
        for (auto &ch : pw) ch = static_cast<char>(1 + rng() % 255);   // no zero byte, high bytes taken as they are
        std::string d = Digest(pw.c_str());
        for (char ch : d) ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'));
        // Folding rule: pairs of digest bytes summed modulo 62.
        uint8_t m[16];
        MD5Buffer(m, pw.data(), pw.size());
        static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        // For example, if m[0] is 0x30 and m[1] is 0x10, the sum is 64, 64 % 62 = 2, and d[0] must
        // be '2'.
        for (int i = 0; i < 8; ++i) ASSERT_EQ(d[i], alphabet[(m[2 * i] + m[2 * i + 1]) % 62]);
    }
    // The digest works on the raw bytes, so letter case changes it.
    EXPECT_NE(Digest("ABC"), Digest("abc"));
}

}  // namespace
