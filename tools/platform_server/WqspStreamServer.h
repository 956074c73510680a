#pragma once
// A fake WQSP stream server on 127.0.0.1, with its own packet builders.
//
// Wire layout: every packet is a 4-byte big-endian length L and L bytes;
// other integers are little-endian. Offsets count from the packet's start.
//   login request (68): 4 type 1 | 5 account (30) | 35 password (20) | 55 0 |
//                       56 "PC" (8) | 64 0 (4)
//   login reply:        4 type | 5 response code (1 success) | 6 i32 count n |
//                       10 n entries of 5 bytes (u32 ACQID, 1 byte)
//   channel request (10): 4 type 3 | 5 u32 ACQID | 9 0
//   channel data:       4 type 4 | 5 result (1 success) | 6 0 | 7 chunk kind
//     0x61 media value: the byte at 27 (28 bytes in all)
//     0x62 audio:       8 u32 time stamp | 12 u16 size | 14 data
//     0x63..0x66 video: 18 u32 time stamp | 22 u16 size | 24 data
// The server relays a clip one access unit per chunk: key frames as 0x63
// (frame flag 0), the others as 0x65 (frame flag 1). Chunk sizes are 16-bit,
// so every frame relayed must stay under 64 KB.
//
// Each connection must send a login with the server's account, then a
// channel request for one of its ACQIDs; anything else is counted as a bad
// request. Tests can also send hand-made bytes, split anywhere, hold back
// the login reply, and drop every connection.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "StreamClip.h"

struct WqspServerOptions {
    int port = 0;  // 0: a free port
    std::string account = "guest";
    std::string password = "watch";
    uint8_t loginCode = 1;       // response code for the right account (a wrong one gets 2)
    std::vector<uint32_t> acqIds = {7};
    uint8_t channelResult = 1;   // result of the first channel data packet
    uint8_t mediaValue = 9;
};

class WqspStreamServer {
public:
    explicit WqspStreamServer(WqspServerOptions options = WqspServerOptions());
    ~WqspStreamServer();
    WqspStreamServer(const WqspStreamServer &) = delete;
    WqspStreamServer &operator=(const WqspStreamServer &) = delete;

    bool Start();
    void Stop();
    int Port() const { return port_; }

    void SetLoginCode(uint8_t code);
    void SetAnswerLogin(bool answer);  // false: logins get no reply
    void SetChannelResult(uint8_t result);
    // A login reply of these bytes (as sent) instead of the built one.
    void SetLoginReply(const std::vector<uint8_t> &bytes);

    std::vector<std::vector<uint8_t>> Logins();
    std::vector<std::vector<uint8_t>> ChannelRequests();
    int BadRequests();
    bool WaitForLogins(size_t count, int timeoutMs);
    bool WaitForChannelRequests(size_t count, int timeoutMs);
    int OpenConnections();
    bool WaitForOpenConnections(int count, int timeoutMs);

    // To the newest connection.
    bool Send(const std::vector<uint8_t> &bytes);
    bool SendSplit(const std::vector<uint8_t> &bytes, const std::vector<size_t> &cuts);
    // The media value, then each frame as one video chunk.
    bool Relay(const std::vector<StreamFrame> &frames);
    void DropConnections();

    static std::vector<uint8_t> MediaValueChunk(uint8_t value, uint8_t result = 1);
    static std::vector<uint8_t> AudioChunk(uint32_t timeStamp, const std::vector<uint8_t> &data);
    static std::vector<uint8_t> VideoChunk(uint8_t kind, uint32_t timeStamp, const std::vector<uint8_t> &data);
    static std::vector<uint8_t> LoginReply(uint8_t code, const std::vector<uint32_t> &acqIds);

private:
    struct Conn {
        int fd = -1;
        std::vector<uint8_t> buf;
        int stage = 0;  // 0 login due, 1 channel request due, 2 channel open
    };
    void Run();
    void HandlePacket(Conn &c, const std::vector<uint8_t> &packet);
    bool CheckLogin(const std::vector<uint8_t> &p) const;
    void CloseAllLocked();

    WqspServerOptions options_;
    int port_ = 0;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::thread thread_;
    bool stop_ = false;
    bool answerLogin_ = true;
    std::vector<uint8_t> loginReply_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Conn> conns_;
    std::vector<std::vector<uint8_t>> logins_;
    std::vector<std::vector<uint8_t>> channelRequests_;
    int badRequests_ = 0;
};
