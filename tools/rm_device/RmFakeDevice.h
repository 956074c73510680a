#pragma once
// A fake recorder of the 500-byte request protocol on 127.0.0.1, one port for
// every connection.
//
// Every answer it sends is built here byte by byte from the wire layout, and
// every request it receives is checked against that layout (500 bytes, head
// words, lengths, zero padding, body fields, sequence byte order):
//   - registration (48): answered with B = 9 (or the set word); the
//     connection then is the message channel: heartbeats every set period
//     (their echoes checked byte for byte), alarms on request or every set
//     period, device status;
//   - login (3): user and password checked, answered A = 16, B = 0 (or
//     B = 1 when refused); the connection then carries the clip as chunks
//     tagged for the requested channel;
//   - channel count (10), record search (9), playback (52: play, pause,
//     resume, seek), configuration read (14) and write (15), PTZ (24, logged).
// Violations are counted (ProtocolErrors()) with a line on standard error, so
// a test can require none.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RmFakeDeviceOptions {
    std::string clipPath;           // Annex-B clip; empty: no video
    double fps = 25.0;              // 0 or less: as fast as the socket takes it
    bool loop = true;               // false: each stream sends the clip once
    std::string user = "admin";
    std::string password;
    uint32_t deviceType = 0x0884;   // answered to the channel-count request
    int recordings = 0;             // recordings a search finds
    int heartbeatMs = 0;            // message channel: a heartbeat this often (0: none)
    int alarmEveryMs = 0;           // message channel: a motion alarm this often (0: none)
    bool otherChannels = false;     // chunks of another channel between ours
    uint32_t registrationAnswer = 9;  // word B of the registration answer
    uint32_t configLength = 40960;  // length of the kept configuration block
    int port = 0;                   // 0: an ephemeral port
};

struct RmRequestRecord {
    uint32_t command = 0;
    uint32_t sequence = 0;          // read in the byte order the layout gives the command
    std::vector<uint8_t> bytes;     // all 500
    std::chrono::steady_clock::time_point when;
};

class RmFakeDevice {
public:
    explicit RmFakeDevice(RmFakeDeviceOptions options = RmFakeDeviceOptions());
    ~RmFakeDevice();
    RmFakeDevice(const RmFakeDevice &) = delete;
    RmFakeDevice &operator=(const RmFakeDevice &) = delete;

    bool Start();
    void Stop();
    int Port() const { return m_port; }
    size_t ClipFrameCount() const { return m_frames.size(); }

    // ---- behaviour on request
    // Answers go out in pieces of this many bytes with a short pause between
    // them (0: whole).
    void SetSplitWrites(size_t pieceBytes) { m_split = pieceBytes; }
    // Login answers stop after this many bytes and the connection stays
    // silent (0: whole answers).
    void SetShortLoginAnswer(size_t bytes) { m_shortLogin = bytes; }
    // Registration answers stop after this many bytes (8: whole); then the
    // connection closes, or stays silent until the client closes it when
    // `silent`.
    void SetRegistrationReply(size_t bytes, bool silent) {
        m_registrationBytes = bytes;
        m_registrationSilent = silent;
    }
    // true: a playback connection closes once the clip has been sent (with
    // `loop` false), as a recorder does at the end of a recording.
    void SetClosePlaybackAtEnd(bool close) { m_closePlaybackAtEnd = close; }
    // false: media connections get no chunks (hand-made ones only).
    void SetSendClip(bool send) { m_sendClip = send; }
    // true: the message channel sends nothing (no heartbeats, no alarms).
    void SetMessagesSilent(bool silent) { m_messagesSilent = silent; }
    // The search answer's word A instead of 8 + 148 × recordings (0: as built).
    void SetSearchAnswerA(uint32_t a) { m_searchA = a; }
    // The configuration write gets no final answer.
    void SetSilentWriteAnswer(bool silent) { m_silentWrite = silent; }
    // Refuses playback requests (B = 1).
    void SetRefusePlayback(bool refuse) { m_refusePlayback = refuse; }
    void SetDeviceType(uint32_t type) { m_deviceType = type; }
    void DropConnections();

    // ---- sending on request
    // Raw bytes to every message channel.
    void SendMessage(const std::vector<uint8_t> &bytes);
    // Raw bytes to every media connection (between chunks of the clip).
    void SendMedia(const std::vector<uint8_t> &bytes);
    // Hand-made pieces of the layout, for tests.
    static std::vector<uint8_t> Chunk(const char tag[8], const std::vector<uint8_t> &payload, uint64_t deviceTime,
                                      const std::vector<uint8_t> &extra);
    static std::vector<uint8_t> Heartbeat(uint8_t fill);
    // One ALARMSTAT message with one item.
    static std::vector<uint8_t> Alarm(uint32_t type, uint32_t mask1, uint32_t mask2, int8_t year, uint8_t month,
                                      uint8_t day, uint8_t hour, uint8_t minute, uint8_t second);
    static std::vector<uint8_t> DevStatus();

    // ---- what the device received
    int ProtocolErrors() const { return m_errors.load(); }
    std::vector<RmRequestRecord> Requests(uint32_t command) const;
    int Logins() const;          // accepted
    int RefusedLogins() const;
    int HeartbeatsSent() const;
    int HeartbeatEchoes() const;  // echoes that matched their heartbeat byte for byte
    int MessageChannels() const;  // open now
    int MediaConnections() const; // open now
    uint64_t ChunksSent() const { return m_chunksSent.load(); }
    bool PlaybackPaused() const { return m_paused.load(); }
    // Waits until pred() holds (checked whenever something happens and every
    // 20 ms) or the time runs out.
    bool WaitFor(const std::function<bool()> &pred, int timeoutMs) const;

    // ---- the configuration block
    std::vector<uint8_t> Block() const;
    void SetBlock(const std::vector<uint8_t> &block);
    // Blocks received by configuration writes, in order.
    std::vector<std::vector<uint8_t>> WrittenBlocks() const;
    static const char kConfigText[21];

private:
    struct Connection {
        int fd = -1;
        std::mutex sendLock;
        std::atomic<bool> message{false};
        std::atomic<bool> media{false};
        std::atomic<bool> done{false};
        std::thread thread;
        std::mutex owedLock;
        std::vector<std::vector<uint8_t>> owed;   // heartbeats sent whose echo has not come
    };
    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> c);
    void ServeOne(Connection &c);
    void ServeMessages(Connection &c);
    void ServeStream(Connection &c, int channel, bool playback);
    bool ReadExact(Connection &c, uint8_t *buffer, size_t count, int timeoutMs = 10000);
    bool Send(Connection &c, const std::vector<uint8_t> &bytes);
    bool SendAnswer(Connection &c, uint32_t a, uint32_t b, const std::vector<uint8_t> &more = {});
    void Error(const std::string &what);
    void Changed();
    bool CheckRequest(const uint8_t *r, uint32_t command, uint32_t length);
    void CheckClientBlock(const uint8_t *block);
    void HandleSearch(Connection &c, const uint8_t *r);
    void HandlePlayback(Connection &c, const uint8_t *r);
    void HandleConfigWrite(Connection &c, const uint8_t *r);
    std::vector<std::shared_ptr<Connection>> Connections() const;

    RmFakeDeviceOptions m_options;
    struct Frame {
        std::vector<uint8_t> bytes;
        bool key = false;
    };
    std::vector<Frame> m_frames;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;
    std::atomic<size_t> m_split{0};
    std::atomic<size_t> m_registrationBytes{8};
    std::atomic<bool> m_registrationSilent{false};
    std::atomic<bool> m_closePlaybackAtEnd{false};
    std::atomic<size_t> m_shortLogin{0};
    std::atomic<bool> m_sendClip{true};
    std::atomic<bool> m_messagesSilent{false};
    std::atomic<uint32_t> m_searchA{0};
    std::atomic<bool> m_silentWrite{false};
    std::atomic<bool> m_refusePlayback{false};
    std::atomic<uint32_t> m_deviceType;
    std::atomic<int> m_errors{0};
    std::atomic<uint64_t> m_chunksSent{0};
    std::atomic<bool> m_paused{false};
    std::atomic<int> m_playbacks{0};   // playback streams running

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<RmRequestRecord> m_requests;
    int m_logins = 0;
    int m_refused = 0;
    int m_heartbeatsSent = 0;
    int m_echoes = 0;
    std::vector<uint8_t> m_block;
    std::vector<std::vector<uint8_t>> m_written;
};
