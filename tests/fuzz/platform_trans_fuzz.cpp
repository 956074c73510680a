// The platform transport's receive side: whatever the platform server sends
// on a connection (net heads, transaction heads, heartbeats, notifications,
// replies nobody waits for, broken lengths), framed by the client's own
// thread. The server sends the input, then a heartbeat request; the client
// answering it shows that everything before it was read. A connection the
// client drops (a head it cannot frame) ends the input as well.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "FuzzSupport.h"
#include "VxaTrans.h"

namespace {

struct Watch {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;   // the marker came back, or the connection ended
};

const uint32_t kMarkerTrans = 0x5EA1F00Du;
const uint32_t kMarkerSeq = 0x0DDBA11u;

std::string Marker(uint16_t resp) {
    unsigned char p[VXA_PACKET_HEAD_LEN] = {0};
    VxaPutU32(p, 0xFFFFFFFFu);
    VxaPutU32(p + 4, VXA_PACKET_HEAD_LEN);
    VxaPutU32(p + 8, 1);
    VxaPutU16(p + 16, 0x0100);
    VxaPutU16(p + 18, resp);
    VxaPutU32(p + 20, 1);   // heartbeat
    VxaPutU32(p + 24, kMarkerTrans);
    VxaPutU32(p + 28, kMarkerSeq);
    return std::string(reinterpret_cast<const char *>(p), sizeof p);
}

int Notify(void *, const unsigned char *, int) { return 0; }

// Zero bytes that complete a packet the input leaves unfinished, so the
// marker behind them is read as a packet of its own; none when the input
// ends on a packet boundary or at a head the client cannot frame (it drops
// the connection there).
size_t Padding(const uint8_t *data, size_t size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    for (;;) {
        if (pos == bytes.size()) return bytes.size() - size;
        if (bytes.size() - pos < VXA_NET_HEAD_LEN) {
            bytes.resize(pos + VXA_NET_HEAD_LEN, '\0');
            continue;
        }
        const unsigned char *p = reinterpret_cast<const unsigned char *>(bytes.data() + pos);
        const uint32_t length = VxaGetU32(p + 4);
        if (VxaGetU32(p) != 0xFFFFFFFFu || length < VXA_NET_HEAD_LEN || length > uint32_t(VXA_TRANS_MAX_PACKET))
            return bytes.size() - size;
        if (bytes.size() - pos < length) bytes.resize(pos + length, '\0');
        pos += length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::LoopbackPeer peer;
    if (peer.Port() == 0) return 0;
    Watch watch;
    std::string input(reinterpret_cast<const char *>(data), size);
    // The client reads 4 KB a turn: a packet of megabytes would take seconds
    // to complete on a busy machine. Such an input is sent as it is, and the
    // client is stopped without waiting for it to read everything.
    const size_t padding = Padding(data, size);
    const bool marked = padding <= 65536;
    if (marked) input.append(padding, '\0');
    peer.Serve([&watch, input, marked](int fd) {
        auto finished = [&watch] {
            {
                std::lock_guard<std::mutex> l(watch.lock);
                watch.done = true;
            }
            watch.changed.notify_all();
        };
        if (!marked) finished();   // the write below ends when the client is stopped
        const std::string marker = Marker(0);
        fuzz::LoopbackPeer::Write(fd, reinterpret_cast<const uint8_t *>(input.data()), input.size());
        if (marked) {
            fuzz::LoopbackPeer::Write(fd, reinterpret_cast<const uint8_t *>(marker.data()), marker.size());
            // The answer to the marker, or the client's end of the connection.
            const std::string echo = Marker(1).substr(16);
            fuzz::LoopbackPeer::Read(fd, SIZE_MAX, echo, 10000);
            finished();
        }
        fuzz::LoopbackPeer::Read(fd, SIZE_MAX, std::string(), 10000);   // until the client closes
    });
    VXA_H_TRANS_CLIENT client = VXA_F_SMP_COM_TRANS_StartClient("127.0.0.1", uint16_t(peer.Port()), Notify,
                                                                nullptr, 5000);
    if (client) {
        std::unique_lock<std::mutex> l(watch.lock);
        watch.changed.wait_for(l, std::chrono::seconds(10), [&] { return watch.done; });
        l.unlock();
        VXA_F_SMP_COM_TRANS_StopClient(client);
    }
    peer.WaitIdle();
    return 0;
}
