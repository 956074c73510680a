#pragma once
// A fake monitoring-platform server on 127.0.0.1, with its own packet
// encoder (nothing of the client library).
//
// Wire layout (every integer little-endian): a 16-byte net head
//   0 u32 0xFFFFFFFF | 4 u32 packet length (heads included) | 8 u32 1 |
//   12 u8 0 | 13..15 reserved
// then a 24-byte transaction head
//   16 u16 version 0x0100 | 18 u16 response flag | 20 u32 request id |
//   24 u32 transaction id | 28 u32 sequence | 32 i32 result | 36 i32 length
// and the payload. Request id 1 is a heartbeat.
//
// The server serves any number of connections at once, records every packet
// it receives, and answers requests: Login (0x30103) checks its one account
// and hands out a session id, the device list (0x3020A) gives the children of
// the asked parent from its device tree, node information (0x30208) the
// record set for the device id, AddNode and AddDev new ids; any other
// request gets its own payload back. Each request id can be given a result,
// a reply payload, or a behaviour (no reply, a late, duplicate or
// wrong-sequence reply). Tests can also send hand-made bytes, split anywhere,
// to the newest connection, send heartbeats, and drop every connection.
//
//   PlatformFakeServer server;            // port 0: a free port
//   ASSERT_TRUE(server.Start());
//   ... client connects to 127.0.0.1:server.Port() ...
//   server.WaitForRequests(0x30103, 1, 5000);
//
// The program platform_server (main.cpp) runs one by hand.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct PlatformPacket {
    std::vector<uint8_t> raw;  // the whole packet as received
    uint32_t packetLen = 0;
    uint32_t packetType = 0;
    uint8_t flag = 0;
    uint16_t version = 0;
    uint16_t respFlag = 0;
    uint32_t funcId = 0;
    uint32_t transId = 0;
    uint32_t seq = 0;
    int32_t result = 0;
    int32_t dataLen = 0;
    std::vector<uint8_t> payload;  // the bytes after the 40 bytes of heads
    int connection = 0;            // 1 for the first connection accepted, and so on
};

struct PlatformTreeNode {
    uint32_t id = 0;
    uint32_t parent = 0;
    int32_t type = 0;     // 0 directory, 1 recorder, other values cameras
    std::string name;     // GB 18030 bytes, up to 32 (a name of 32 has no terminating zero)
    std::string devId;    // up to 32 bytes
};

// What QueryDevConnParam (0x30301) answers for one device id.
struct PlatformDevConnParam {
    int32_t devType = 1;
    int32_t streamServer = 0;  // 1: behind a stream server
    int32_t vendorId = 0;
    std::string connParam;     // up to 1023 bytes
    std::string streamIp;      // up to 127 bytes
    uint16_t streamPort = 0;
    std::string streamIp2;
    uint16_t streamPort2 = 0;
};

// Answers a request in place of the default table: true when it did (result
// and payload set). Runs on the server's thread with its lock held; it must
// not call the server.
typedef std::function<bool(const PlatformPacket &request, int32_t *result, std::vector<uint8_t> *payload)>
    PlatformRequestHandler;

enum class PlatformReplyMode {
    Normal,
    Silent,     // no reply
    Late,       // the reply after lateMs
    Duplicate,  // the reply twice
    WrongSeq,   // the reply with sequence + 1
};

struct PlatformServerOptions {
    int port = 0;  // 0: a free port
    std::string user = "admin";
    std::string password = "admin";
    int loginResult = 0;          // result for a login with the right account
    int badLoginResult = 5;       // result for a wrong user name or password
    uint32_t sessionId = 0x5E55;  // handed out in the login reply
    bool answerHeartbeats = true;
    int heartbeatEveryMs = 0;     // 0: sends no heartbeats of its own
    bool demoTree = true;         // a three-level tree with GB 18030 names and an empty directory
    int devices = -1;             // >= 0: in place of the demo tree, one directory holding this many recorders
    int nodeDelayMs = 0;          // each node-information reply (0x30208) this much later
    bool silent = false;          // accepts connections, records what arrives, sends nothing of its own accord
};

class PlatformFakeServer {
public:
    explicit PlatformFakeServer(PlatformServerOptions options = PlatformServerOptions());
    ~PlatformFakeServer();
    PlatformFakeServer(const PlatformFakeServer &) = delete;
    PlatformFakeServer &operator=(const PlatformFakeServer &) = delete;

    bool Start();
    void Stop();
    int Port() const { return port_; }

    // Answers.
    void SetResult(uint32_t funcId, int32_t result);
    void SetReplyPayload(uint32_t funcId, const std::vector<uint8_t> &payload);
    void SetMode(uint32_t funcId, PlatformReplyMode mode, int lateMs = 0);
    void SetTree(const std::vector<PlatformTreeNode> &nodes);
    void SetNodeInfo(const std::string &devId, const std::vector<uint8_t> &payload1612);
    void SetDevConnParam(const std::string &devId, const PlatformDevConnParam &param);
    void SetRequestHandler(PlatformRequestHandler handler);

    // What arrived.
    std::vector<PlatformPacket> Packets();
    std::vector<PlatformPacket> Requests(uint32_t funcId);  // requests (response flag 0) with that id
    bool WaitForRequests(uint32_t funcId, size_t count, int timeoutMs);
    bool WaitForPackets(uint32_t funcId, uint16_t respFlag, size_t count, int timeoutMs);
    int OpenConnections();
    int AcceptedConnections();
    bool WaitForOpenConnections(int count, int timeoutMs);
    bool WaitForAccepted(int count, int timeoutMs);

    // Hand-made traffic to the newest open connection.
    static std::vector<uint8_t> Build(uint32_t funcId, uint16_t respFlag, uint32_t transId, uint32_t seq,
                                      int32_t result, const std::vector<uint8_t> &payload);
    static std::vector<uint8_t> BuildReply(const PlatformPacket &request, int32_t result,
                                           const std::vector<uint8_t> &payload);
    bool Send(const std::vector<uint8_t> &bytes);
    // Sends the bytes in pieces cut at the given offsets, each piece written
    // and flushed on its own.
    bool SendSplit(const std::vector<uint8_t> &bytes, const std::vector<size_t> &cuts);
    bool SendHeartbeat();
    void DropConnections();

    // One directory (node 1, "Devices") holding `count` recorders with node
    // ids 100, 101, ... and device ids "DEV00001", "DEV00002", ...
    static std::vector<PlatformTreeNode> DeviceTree(int count);

    // The default reply payload the server would give to a request.
    std::vector<uint8_t> DefaultReply(const PlatformPacket &request, int32_t *result);

private:
    struct Conn {
        int fd = -1;
        int number = 0;
        std::vector<uint8_t> buf;
        int64_t lastHeartbeat = 0;
    };
    struct Pending {
        int64_t due = 0;
        int connection = 0;
        std::vector<uint8_t> bytes;
    };
    void Run();
    void HandlePacket(Conn &c, const std::vector<uint8_t> &packet);
    void SendTo(int connection, const std::vector<uint8_t> &bytes);
    void CloseAllLocked();

    PlatformServerOptions options_;
    int port_ = 0;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread thread_;
    bool stop_ = false;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Conn> conns_;
    int accepted_ = 0;
    std::vector<PlatformPacket> packets_;
    std::vector<Pending> pending_;
    std::map<uint32_t, int32_t> results_;
    std::map<uint32_t, std::vector<uint8_t>> payloads_;
    std::map<uint32_t, std::pair<PlatformReplyMode, int>> modes_;
    std::vector<PlatformTreeNode> tree_;
    std::map<std::string, std::vector<uint8_t>> nodeInfo_;
    std::map<std::string, PlatformDevConnParam> devConnParams_;
    PlatformRequestHandler handler_;
    uint32_t nextNodeId_ = 1000;
    int nextDevId_ = 1;
};
