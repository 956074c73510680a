// The reassembly buffer every device family cuts its stream with, under each
// resync rule and a small capacity, with a length rule of the usual kind
// (magic byte, 16-bit length). Checks what the families rely on: every
// message handed out is whole by the rule, inside the capacity, and the
// bytes held never exceed the capacity.
#include <cstdint>
#include <cstdlib>

#include "FuzzSupport.h"
#include "StreamAssembler.h"

namespace {

StreamAssembler::Length Rule(const uint8_t *front, size_t held) {
    if (front[0] != 0xA5) return StreamAssembler::Length::Bad();
    if (held < 3) return StreamAssembler::Length::NeedMore();
    const uint64_t length = uint64_t(front[1]) | uint64_t(front[2]) << 8;
    if (length == 1 || length == 2) return StreamAssembler::Length::Bad();   // shorter than its head
    return StreamAssembler::Length::Whole(length);   // 0 must count as bad
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t setup = in.Byte();
    const StreamAssembler::Resync resync = static_cast<StreamAssembler::Resync>(setup & 3);
    const size_t capacity = 1 + in.Byte() % 300;   // messages may be longer: the too-long paths
    const int stopAfter = (setup >> 2) & 15;         // handler asks to stop after this many (0: never)

    StreamAssembler assembler(capacity, Rule, resync);
    int handed = 0;
    auto handler = [&](const uint8_t *message, size_t length) {
        const StreamAssembler::Length l = Rule(message, length);
        if (l.kind != StreamAssembler::Length::kWhole || l.total != length || length > capacity) abort();
        ++handed;
        return !(stopAfter && handed % stopAfter == 0);
    };
    fuzz::ForEachPiece(in.Rest(), in.RestSize(), [&](const uint8_t *piece, size_t n) {
        assembler.Feed(piece, n, handler);
        if (assembler.Held() > assembler.Capacity()) abort();
        if (assembler.Failed() && resync != StreamAssembler::Resync::kFail) abort();
        if (n % 7 == 3) assembler.Feed(nullptr, 0, handler);   // an empty read changes nothing
    });
    return 0;
}
