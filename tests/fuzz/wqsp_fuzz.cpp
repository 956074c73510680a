// WQSP stream server: what the channel reads after its login. The first byte
// picks the reader:
//   even: the login reply check over the rest, and over the prefix
//         that a cut byte picks (it must wait for more or give the same verdict)
//   odd:  the channel's framing of length-prefixed packets (media value,
//         audio and video chunks) fed in any pieces to a channel without a
//         connection (the next byte picks how the rest is cut); every
//         record handed out is read in full
// Each input has a channel of its own (the framing may drop the link), freed
// before it returns.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "VxaWqsp.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

volatile uint32_t g_sink;

void OnMedia(int type, int flag, uint32_t, const char *record, int len, void *) {
    Check((type == 0 || type == 1) && (flag == 0 || flag == 1));
    Check(record != nullptr && len >= VXA_WQSP_MEDIA_HEAD_LEN);
    uint32_t sum = 0;
    for (int i = 0; i < len; ++i) sum += static_cast<uint8_t>(record[i]);
    g_sink = sum;
    // The head's data length counts what follows it.
    int32_t dataLen = 0;
    std::memcpy(&dataLen, record + 12, 4);
    Check(dataLen == len - VXA_WQSP_MEDIA_HEAD_LEN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t which = in.Byte();
    if ((which & 1) == 0) {
        const uint8_t cut = in.Byte();
        const int n = static_cast<int>(in.RestSize());
        // A copy of exactly the bytes given, so a read past them shows.
        std::vector<char> bytes(in.Rest(), in.Rest() + n);
        int used = 0;
        const int verdict = VXA_F_VPI_WQSP_PR_Test_CheckLoginReply(bytes.data(), n, &used);
        Check(verdict >= -1 && verdict <= 1);
        if (verdict == 1) Check(used > 0 && used <= n);
        const int part = static_cast<int>(int64_t(n) * cut / 255);
        std::vector<char> prefix(bytes.begin(), bytes.begin() + part);
        int usedPart = 0;
        const int early = VXA_F_VPI_WQSP_PR_Test_CheckLoginReply(prefix.data(), part, &usedPart);
        if (early != 0) Check(early == verdict && (early != 1 || usedPart == used));
        return 0;
    }
    VXA_H_WQSP ch = VXA_F_VPI_WQSP_PR_Test_CreateDetached(7, OnMedia, nullptr);
    if (!ch) return 0;
    fuzz::ForEachPiece(in.Rest(), in.RestSize(), [&](const uint8_t *piece, size_t n) {
        VXA_F_VPI_WQSP_PR_Test_Feed(ch, reinterpret_cast<const char *>(piece), static_cast<int>(n));
    });
    VXA_F_VPI_WQSP_PR_DisconnectWqsServer(ch);
    return 0;
}
