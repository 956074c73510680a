#pragma once
// A fake NSPB stream server on 127.0.0.1: the platform transport of
// PlatformFakeServer (same heads, every integer little-endian) answering the
// camera requests, and pushing media and alarms as unasked packets.
//
// Requests (payload offsets):
//   0x40001 connect (1064): 0 device id (32) | 32 i32 vendor id |
//           36 connection text (1024) | 1060 0 (4); the reply holds the
//           session id at 1060. A connect that does not name the server's
//           device, vendor and text exactly is refused with wrongConnectResult.
//   0x40005 live play (168), 0x40007 stop live (20), 0x40008 PTZ (52),
//   0x40009 start recording (8), 0x4000A stop recording (4), 0x4000D stop
//   playback (8), 0x4000E play control (16), 0x4000F alarms (8): the session
//   id at 0; any other session id gets result 11.
//   0x4000B record search (36): reply 36 bytes with the announced count at
//           32, then the entries (172 bytes each) the server holds.
//   0x4000C playback (296): the reply holds the playback handle at 132.
// Pushed (function id, response flag 0):
//   0x40102 media: 0 eight bytes | 8 frame head (60) | 68 four bytes |
//           72 frame data
//   0x40101 alarm: 0 four bytes | 4 i32 type | 8 u16 year | 10 u16 month |
//           12 day, hour, minute, second | 16 u32 value | 20 text
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "PlatformFakeServer.h"
#include "StreamClip.h"

struct NspbRecordEntry {
    std::string fileName;  // up to 128 bytes
    int32_t e1 = 0, e2 = 0, e3 = 0, e4 = 0, e5 = 0;
    std::vector<uint8_t> start = std::vector<uint8_t>(12, 0);
    std::vector<uint8_t> end = std::vector<uint8_t>(12, 0);
};

struct NspbServerOptions {
    int port = 0;
    std::string devId = "CAM-NSPB";
    int32_t vendorId = 1004;
    std::string connParam = "VendorId=1004";
    int32_t connectResult = 0;       // for a connect that names the device right
    int32_t wrongConnectResult = 5;  // for one that does not
    uint32_t sessionId = 0x5E551;
    uint32_t playHandle = 0x77;
    std::vector<NspbRecordEntry> records;
    int32_t announcedRecords = -1;  // -1: the number of records held
};

class NspbStreamServer {
public:
    explicit NspbStreamServer(NspbServerOptions options = NspbServerOptions());
    bool Start() { return server_.Start(); }
    void Stop() { server_.Stop(); }
    int Port() const { return server_.Port(); }
    // Results, reply modes, recorded packets, drops.
    PlatformFakeServer &Transport() { return server_; }
    int BadRequests();

    static std::vector<uint8_t> MediaPayload(const StreamFrame &frame, int32_t mediaType = 0);
    static std::vector<uint8_t> AlarmPayload(int32_t type, uint16_t year, uint16_t month, uint8_t day, uint8_t hour,
                                             uint8_t minute, uint8_t second, uint32_t value, const std::string &text,
                                             bool terminated = true);
    // Unasked packets to the newest connection.
    bool Push(uint32_t funcId, const std::vector<uint8_t> &payload);
    bool Relay(const std::vector<StreamFrame> &frames);

private:
    bool Answer(const PlatformPacket &request, int32_t *result, std::vector<uint8_t> *payload);
    NspbServerOptions options_;
    PlatformFakeServer server_;
    static PlatformServerOptions TransportOptions(int port);
    std::atomic<int> badRequests_{0};
};
