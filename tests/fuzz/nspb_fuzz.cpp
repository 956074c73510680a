// NSPB stream server: the packets it pushes to a camera (media frames,
// alarms, anything else), from the transaction head on, as the transport's
// thread hands them to the camera's notify handler. The first byte says
// whether an alarm callback takes the alarms (it reads every byte it is
// given); the rest is a run of packets, each a 2-byte little-endian length
// and that many bytes (cut at the end of the input). Each packet lies in a
// copy that ends at an inaccessible page, so a read past it faults. One
// camera per input, not connected, destroyed before it returns.
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "VxaNspbCamera.h"

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

volatile uint32_t g_sink;

void OnAlarm(void *, const VXA_S_VPI_ALARM_HEAD *head, const char *text, int len) {
    Check(head != nullptr && text != nullptr && len >= 1);
    // The text given is terminated at its last byte, and has no zero before.
    Check(text[len - 1] == 0 && std::strlen(text) == static_cast<size_t>(len - 1));
    uint32_t sum = 0;
    for (int i = 0; i < len; ++i) sum += static_cast<uint8_t>(text[i]);
    g_sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.Byte();
    VXA_C_VPI_NSPB_Camera camera("127.0.0.1", 0, "", 0);
    if (mode & 1) camera.SetAlarmCallback(OnAlarm, nullptr);
    while (in.RestSize() > 0) {
        size_t n = in.Byte();
        n |= size_t(in.Byte()) << 8;
        if (n > in.RestSize()) n = in.RestSize();
        fuzz::GuardedBytes packet(n);
        if (!packet.ok()) break;
        if (n > 0) std::memcpy(packet.data(), in.Rest(), n);
        VXA_C_VPI_NSPB_Camera::OnNotify(&camera, packet.data(), static_cast<int>(n));
        for (size_t i = 0; i < n; ++i) in.Byte();
    }
    return 0;
}
