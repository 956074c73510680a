// The monitoring platform client's reply readers: one request per input, the
// server's reply built around the input (its result word, a data length that
// may disagree with the bytes, and the payload). First byte: the request;
// second: the result (signed); third: what is added to the data length.
// One client stays connected to the loopback server across inputs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "FuzzSupport.h"
#include "VxaMonClient.h"
#include "VxaTrans.h"

namespace {

std::mutex g_lock;
std::string g_reply;   // payload of the next reply
int32_t g_result = 0;
int32_t g_lengthDelta = 0;

// Answers every request on the connection with the reply of the moment,
// until the client closes it.
void Serve(int fd) {
    std::string in;
    for (;;) {
        std::string more = fuzz::LoopbackPeer::Read(fd, 1, std::string(), 60000);
        if (more.empty()) return;
        in += more;
        while (in.size() >= VXA_PACKET_HEAD_LEN) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(in.data());
            const uint32_t length = VxaGetU32(p + 4);
            if (length < VXA_PACKET_HEAD_LEN) return;
            if (in.size() < length) break;
            const uint32_t func = VxaGetU32(p + 20);
            std::string reply;
            int32_t result, delta;
            {
                std::lock_guard<std::mutex> l(g_lock);
                reply = g_reply;
                result = g_result;
                delta = g_lengthDelta;
            }
            std::string packet(VXA_PACKET_HEAD_LEN, '\0');
            unsigned char *q = reinterpret_cast<unsigned char *>(&packet[0]);
            VxaPutU32(q, 0xFFFFFFFFu);
            VxaPutU32(q + 4, uint32_t(VXA_PACKET_HEAD_LEN + reply.size()));
            VxaPutU32(q + 8, 1);
            VxaPutU16(q + 16, 0x0100);
            VxaPutU16(q + 18, 1);                      // a reply
            VxaPutU32(q + 20, func);
            std::memcpy(q + 24, p + 24, 8);            // its transaction id and sequence
            VxaPutU32(q + 32, uint32_t(result));
            VxaPutU32(q + 36, uint32_t(int32_t(reply.size()) + delta));
            packet += reply;
            fuzz::LoopbackPeer::Write(fd, reinterpret_cast<const uint8_t *>(packet.data()), packet.size());
            in.erase(0, length);
        }
    }
}

VXA_H_MON_CLIENT g_client = nullptr;

VXA_H_MON_CLIENT Client(fuzz::LoopbackPeer &peer) {
    if (!g_client) {
        VXA_F_MPI_MON_CLT_SetTimeouts(5000, 5000);
        peer.Serve(Serve);
        g_client = VXA_F_MPI_MON_CLT_CreateClient("127.0.0.1", uint16_t(peer.Port()));
        VXA_F_MPI_MON_CLT_SetMsgMaxNum(g_client, 16);
        // Runs before the peer's destructor: the connection closes first.
        std::atexit([] { VXA_F_MPI_MON_CLT_DestroyClient(g_client); });
    }
    if (g_client && VXA_F_MPI_MON_CLT_GetClientState(g_client) == VXA_MON_STATE_NOT_CONNECTED)
        VXA_F_MPI_MON_CLT_ConnectServer(g_client, 5000);
    return g_client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz::LoopbackPeer peer;
    if (peer.Port() == 0 || size < 3) return 0;
    VXA_H_MON_CLIENT c = Client(peer);
    if (!c) return 0;
    {
        std::lock_guard<std::mutex> l(g_lock);
        g_reply.assign(reinterpret_cast<const char *>(data + 3), size - 3);
        g_result = int8_t(data[1]);
        g_lengthDelta = int8_t(data[2]);
    }
    _WQ_VXA_S_MPI_MON_DEV_NODE node{};
    std::strcpy(node.szDevId, "DEV0001");
    char text[1024], ip1[128], ip2[128], name[32], devId[32];
    int a = 0, b = 0, d = 0, rights[VXA_MON_RIGHTS_MAX];
    uint16_t port1 = 0, port2 = 0;
    switch (data[0] % 9) {
    case 0: VXA_F_MPI_MON_CLT_Login(c, "admin", "pw", "client"); break;
    case 1: {
        VXA_H_LIST list = VXA_F_MPI_MON_CLT_DevList_Query(c, 0);
        if (list) {
            while (VXA_F_MPI_MON_CLT_DevList_GetNextNode(c, list)) {
            }
            VXA_F_MPI_MON_CLT_DevList_Release(c, list);
        }
        break;
    }
    case 2: {
        VXA_S_MPI_MON_DEV_NODE_INFO info{};
        VXA_F_MPI_MON_CLT_QueryDevNodeInfo(c, &node, &info);
        if (strnlen(info.szText1, sizeof info.szText1) == sizeof info.szText1) abort();
        break;
    }
    case 3: VXA_F_MPI_MON_CLT_QueryUserGlobalPopedom(c, "admin", &a, &b, rights); break;
    case 4: VXA_F_MPI_MON_CLT_QueryUserDevPopedom(c, "admin", "DEV0001", &b, rights); break;
    case 5: VXA_F_MPI_MON_CLT_QueryNodeInfo(c, 7, &a, &b, name, devId); break;
    case 6: {
        VXA_H_LIST list = VXA_F_MPI_MON_CLT_PtzNameList_Query(c, "DEV0001");
        if (list) {
            while (VXA_F_MPI_MON_CLT_PtzNameList_GetNextNode(c, list)) {
            }
            VXA_F_MPI_MON_CLT_PtzNameList_Release(c, list);
        }
        break;
    }
    case 7:
        VXA_F_MPI_MON_CLT_QueryDevConnParam(c, "DEV0001", &a, &b, &d, text, ip1, &port1, ip2, &port2);
        break;
    default:
        VXA_F_MPI_MON_CLT_QueryDevState(c, &node, &a);
        VXA_F_MPI_MON_CLT_AddNode(c, 1, 0, "door", "DEV0002");
        VXA_F_MPI_MON_CLT_AddDev(c, 0, 0, 0, "conn", devId);
        break;
    }
    char message[512];
    int level = 0;
    while (VXA_F_MPI_MON_CLT_GetMsg(c, sizeof message, &level, message, 0) > 0) {
    }
    return 0;
}
