#pragma once
// A fake of the ZSLB configuration service (the setup port), on loopback only:
// 127.0.0.1 and, when it can, 127.0.0.2 on the same port (a device that moves
// to a new address).
//
// Requests, as the layout gives them:
//   "REMOTE <function> MCTP/1.0\r\n" "CSeq:<n>\r\n" "Accept:text/HDP\r\n"
//   "Content-Type:text/HDP\r\n" "Func-Version:0x10\r\n" "Content-Length:<L>\r\n\r\n"
//   then L body bytes: "Segment-Num:<k>\r\n" and k times
//   "Segment-Seq:<i>\r\n" "Data-Length:<D>\r\n\r\n" and D data bytes.
// The fake checks every request against that layout, against its table of the
// 55 functions (sequence numbers, segment sizes) and keeps it.
//
// Replies: a head whose Content-Length digits start at byte 82 (status line,
// "CSeq:", "Return-Code:", a filler line, "Content-Length:"), then a body:
// gets "Segment-Num:1\r\nSegment-Seq:1\r\nData-Length:<D>\r\n\r\n" and the
// record; sets and saves "Segment-Num:0\r\n".
//
// Every record starts as distinct non-zero bytes (the device-information
// type text at byte 96 is "9612", the system attributes' video-system word at
// byte 4 is 1, the user list's byte 205 is the login flag);
// set requests overwrite them. Per-channel records hold 16 entries, of which
// a get returns the n the request asks for.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MctpSeenRequest {
    std::string function;
    int cseq = -1;
    std::vector<uint8_t> bytes;                   // the whole request, as received
    std::vector<std::vector<uint8_t>> segments;   // the data of each segment
    int connection = 0;                           // 1, 2, ... in the order of accepting
    std::string local;                            // address the connection reached
    std::string layoutError;                      // empty when the request follows the layout
};

// How the replies to one function (or to every function) go wrong.
struct MctpFault {
    uint32_t returnCode = 0;
    bool noCode = false;          // no "Return-Code:" line
    bool noStatus = false;        // no status line
    bool silent = false;          // no reply; the connection stays open
    bool closeMidWait = false;    // the first half of the reply, then the connection closes
    std::string dataLength;       // replaces the Data-Length digits; "none": no such line
    std::string contentLength;    // replaces the Content-Length digits; "none": no such line
    bool lengthElsewhere = false; // the Content-Length digits do not start at byte 82
    std::vector<size_t> cuts;     // the reply written in pieces, cut at these offsets
    size_t trickle = 0;           // the reply written in pieces of this many bytes
};

class ZslbMctpFake {
public:
    // Record names, and the size of one entry (per-channel records hold 16).
    struct RecordInfo {
        size_t size;
        bool perChannel;
    };
    static const std::map<std::string, RecordInfo> &Records();

    explicit ZslbMctpFake(int port = 0, bool loginFlag = false);
    ~ZslbMctpFake();   // Stop()
    ZslbMctpFake(const ZslbMctpFake &) = delete;
    ZslbMctpFake &operator=(const ZslbMctpFake &) = delete;

    bool Start();
    void Stop();
    int Port() const { return m_port; }
    bool HasSecondAddress() const { return m_listen2 >= 0; }

    // ---- what it received
    std::vector<MctpSeenRequest> Requests() const;
    std::vector<std::string> LayoutErrors() const;
    bool WaitForRequests(size_t count, int timeoutMs) const;
    int Connects() const;
    int Closes() const;    // connections the client closed
    int Dropped() const;   // connections the fake closed on purpose (a close while the client waits)
    // Until every accepted connection has been closed by the client.
    bool WaitAllClosed(int timeoutMs) const;
    void ClearRequests();

    // ---- records: all of one, entries laid end to end
    std::vector<uint8_t> Record(const std::string &name) const;
    void SetRecord(const std::string &name, const std::vector<uint8_t> &bytes);
    // The device's MCTP server port is the port of its media service (live
    // video, login, search), not this configuration service: the "mctpport"
    // record reports it.
    void SetMediaPort(int port);
    // The bytes a record starts with.
    static std::vector<uint8_t> InitialRecord(const std::string &name, bool loginFlag);

    // ---- behaviour: "" for every function
    void SetFault(const std::string &function, const MctpFault &fault);
    void ClearFaults();

private:
    struct Connection {
        int fd = -1;
        int id = 0;
        std::string local;
        std::atomic<bool> finished{false};
        std::thread thread;
    };
    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> c);
    bool ReadRequest(Connection &c, std::vector<uint8_t> &bytes);
    MctpSeenRequest Decode(const std::vector<uint8_t> &bytes) const;
    std::vector<uint8_t> Reply(const MctpSeenRequest &r, const MctpFault &fault);
    bool Write(Connection &c, const std::vector<uint8_t> &bytes, const MctpFault &fault);
    void Reap();

    int m_requestedPort;
    bool m_loginFlag;
    int m_listen = -1, m_listen2 = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<MctpSeenRequest> m_requests;
    std::map<std::string, std::vector<uint8_t>> m_records;
    std::map<std::string, MctpFault> m_faults;
    int m_connects = 0, m_closes = 0, m_dropped = 0;
};
