#pragma once
// A fake SDVR/HBMS recorder on 127.0.0.1, one port for both connections.
//
// Every message it sends is built here byte by byte from the wire layout, and
// every message it receives is checked against that layout:
//   - control connection: a challenge request (command 64) on one connection,
//     then the login (command 0, 56-byte body in a 1,024-byte buffer) on a new
//     one, echoing the challenge answer's session word and bytes 12-15, with
//     the digest MD5(challenge byte, password, 16-byte key); then heartbeats
//     (counted), PTZ (logged), record search (paged), playback control (pause,
//     resume, seek), channel settings (kept; a video settings write, command
//     45, is applied and never answered), stop-stream and end of session;
//   - media connection: a live stream request (command 2, 22-byte body) or a
//     playback start (command 73, 8-byte body), answered, then the clip as
//     HBMS units at the set frame rate.
// Violations are counted as protocol errors (ProtocolErrors()) with a line on
// standard error, so a test can require none.
//
//   HbFakeDeviceOptions o;
//   o.clipPath = wqtest::FixturePath("cif_25.h264");
//   o.password = "1234";
//   HbFakeDevice device(o);
//   ASSERT_TRUE(device.Start());
//   parser.Prepare("127.0.0.1", device.Port(), "admin", "1234", 0, 0);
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

struct HbClipFrame {
    std::vector<uint8_t> bytes;
    bool keyFrame = false;
};
// Cuts an Annex-B H.264 stream into access units (one per picture).
std::vector<HbClipFrame> HbCutClip(const std::vector<uint8_t> &stream);

struct HbFakeDeviceOptions {
    std::string clipPath;          // Annex-B clip; empty: no video
    double fps = 25.0;             // 0 or less: as fast as the socket takes it
    bool loop = true;              // false: each stream sends the clip once
    std::string user = "admin";
    std::string password;
    uint8_t key[16] = {0};         // the digest constant the device expects
    int channels = 4;              // channel count in the device information (0-255)
    int recordings = 0;            // recordings a search finds
    int refuse = 0;                // 1-5: refuse every login with this reason
    uint8_t challenge = 0x5A;      // challenge byte (each challenge adds 1)
    int port = 0;                  // 0: an ephemeral port
};

struct HbPtzRecord {
    std::vector<uint8_t> bytes;    // the whole message
    int channel = 0;
    uint32_t code = 0;
    uint32_t preset = 0;
    std::chrono::steady_clock::time_point when;
};

struct HbSearchRecord {
    std::vector<uint8_t> bytes;    // the whole message
    int channel = 0;
    int mask = 0;
    uint32_t start = 0;            // packed
    uint32_t end = 0;
    int firstIndex = 0;
};

struct HbPlayControlRecord {
    std::vector<uint8_t> bytes;    // the whole message
    uint32_t playbackId = 0;
    uint8_t action[4] = {0};
};

// A message of any other command the control connection received.
struct HbControlRecord {
    uint16_t command = 0;
    std::vector<uint8_t> bytes;
};

class HbFakeDevice {
public:
    explicit HbFakeDevice(HbFakeDeviceOptions options = HbFakeDeviceOptions());
    ~HbFakeDevice();
    HbFakeDevice(const HbFakeDevice &) = delete;
    HbFakeDevice &operator=(const HbFakeDevice &) = delete;

    bool Start();
    void Stop();
    int Port() const { return m_port; }
    size_t ClipFrameCount() const { return m_frames.size(); }

    // ---- behaviour on request
    // Each message the device sends on a login or control connection goes out
    // in pieces of this many bytes with a short pause between them (0: whole).
    void SetSplitWrites(size_t pieceBytes) { m_split = pieceBytes; }
    // Before each answer on the control connection, an alarm table with this
    // content is sent first (empty: none).
    void SetAlarmBeforeAnswers(const std::vector<uint8_t> &table);
    // The page (0-based) of every search that carries fewer entries than it
    // should (-1: none).
    void SetShortPage(int page) { m_shortPage = page; }
    // The search answers' total (N) instead of the recordings option (-1: as many as there are).
    void SetClaimedTotal(long long total) { m_claimedTotal = total; }
    // Answers to PTZ requests (default on).
    void SetAnswerPtz(bool answer) { m_answerPtz = answer; }
    // A seek is answered with this command and result (default 76 and 1);
    // a command below 0: the seek gets no answer at all.
    void SetSeekAnswer(int command, int result) {
        m_seekAnswerResult = result;
        m_seekAnswerCommand = command;
    }
    // Refuses live stream requests (answer result 0).
    void SetRefuseStream(bool refuse) { m_refuseStream = refuse; }
    // false: media connections get no units (hand-made ones only).
    void SetSendClip(bool send) { m_sendClip = send; }
    // Closes every connection.
    void DropConnections();

    // ---- sending on request
    // An alarm message (command 255, result 1) with this 528-byte table to
    // every logged-in control connection; `pieces` > 1 cuts it in that many
    // writes with a pause between them.
    void SendAlarmTable(const std::vector<uint8_t> &table, int pieces = 1);
    // Raw bytes to every media connection (between units of the clip).
    void SendMedia(const std::vector<uint8_t> &bytes);
    // A unit built by hand: "HBMS", W, L, T, then `headerLength - 16` zero
    // bytes and the payload.
    static std::vector<uint8_t> Unit(uint32_t headerLength, const std::vector<uint8_t> &payload, bool video,
                                     uint32_t frameType, uint32_t steps, uint32_t seconds);

    // ---- what the device received
    int ProtocolErrors() const { return m_errors.load(); }
    int Challenges() const;
    int Logins() const;               // accepted logins
    int RefusedLogins() const;
    int Heartbeats() const;
    std::vector<std::chrono::steady_clock::time_point> HeartbeatTimes() const;
    std::vector<HbPtzRecord> PtzRequests() const;
    std::vector<HbSearchRecord> Searches() const;
    std::vector<HbPlayControlRecord> PlayControls() const;
    std::vector<HbControlRecord> ControlMessages() const;   // stop-stream, end of session, settings
    std::vector<std::vector<uint8_t>> StreamRequests() const;  // whole messages
    std::vector<std::vector<uint8_t>> PlayStarts() const;
    int StreamChannelMessages() const;                      // command 6 received
    uint64_t UnitsSent() const { return m_unitsSent.load(); }
    int MediaConnections() const;     // open now
    int ControlConnections() const;   // logged in and open now
    // Waits until pred() holds (checked whenever something arrives) or the
    // time runs out.
    bool WaitFor(const std::function<bool()> &pred, int timeoutMs) const;

    // ---- kept channel settings (command 44/45 body bytes 6-29 per channel,
    // 1,275-byte channel records, alarm mask)
    std::vector<uint8_t> VideoBlocks(int channel) const;   // 24 bytes
    void SetVideoBlocks(int channel, const std::vector<uint8_t> &blocks);
    std::string ChannelName(int channel) const;
    std::vector<uint8_t> ChannelRecord(int channel) const;
    uint16_t AlarmMask() const;
    void SetAlarmMask(uint16_t mask);

    uint32_t PlaybackPosition() const { return m_seekPercent.load(); }
    bool PlaybackPaused() const { return m_paused.load(); }

private:
    struct Connection {
        int fd = -1;
        std::mutex sendLock;
        std::atomic<bool> control{false};
        std::atomic<bool> media{false};
        std::atomic<bool> done{false};
        std::thread thread;
    };
    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> c);
    void ServeOne(Connection &c);
    void ServeControl(Connection &c);
    void ServeMedia(Connection &c, bool playback);
    bool ReadExact(Connection &c, uint8_t *buffer, size_t count, int timeoutMs = 10000);
    bool Send(Connection &c, const std::vector<uint8_t> &bytes);
    bool Answer(Connection &c, uint16_t command, uint16_t result, const std::vector<uint8_t> &body);
    std::vector<uint8_t> Head(uint16_t command, uint16_t length, uint32_t tail) const;
    void Error(const char *what);
    void Changed();
    void HandleSearch(Connection &c, const std::vector<uint8_t> &message);
    void ApplyVideoWrite(const std::vector<uint8_t> &body, const std::vector<uint8_t> &whole);
    std::vector<std::shared_ptr<Connection>> Connections() const;

    HbFakeDeviceOptions m_options;
    std::vector<HbClipFrame> m_frames;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;
    std::atomic<size_t> m_split{0};
    std::atomic<int> m_shortPage{-1};
    std::atomic<long long> m_claimedTotal{-1};
    std::atomic<bool> m_answerPtz{true};
    std::atomic<int> m_seekAnswerCommand{76};
    std::atomic<int> m_seekAnswerResult{1};
    std::atomic<bool> m_refuseStream{false};
    std::atomic<bool> m_sendClip{true};
    std::atomic<int> m_errors{0};
    std::atomic<uint64_t> m_unitsSent{0};
    std::atomic<uint32_t> m_session{0x1000};
    std::atomic<uint32_t> m_nextPlaybackId{0x700};
    std::atomic<uint32_t> m_seekPercent{0};
    std::atomic<uint32_t> m_seekGeneration{0};
    std::atomic<bool> m_paused{false};

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<uint8_t> m_alarmBefore;
    // the last challenge answer's head (session word, bytes 12-15) and byte
    uint32_t m_challengeSession = 0;
    uint32_t m_challengeTail = 0;
    uint8_t m_challengeByte = 0;
    bool m_challenged = false;
    int m_challenges = 0;
    int m_logins = 0;
    int m_refused = 0;
    std::vector<std::chrono::steady_clock::time_point> m_heartbeats;
    std::vector<HbPtzRecord> m_ptz;
    std::vector<HbSearchRecord> m_searches;
    std::vector<HbPlayControlRecord> m_playControls;
    std::vector<HbControlRecord> m_controlMessages;
    std::vector<std::vector<uint8_t>> m_streamRequests;
    std::vector<std::vector<uint8_t>> m_playStarts;
    int m_streamChannel = 0;
    std::vector<uint32_t> m_sessions;   // session ids handed out
    std::vector<std::vector<uint8_t>> m_videoBlocks;   // 24 bytes per channel
    std::vector<std::vector<uint8_t>> m_records;       // 1,275 bytes per channel
    uint16_t m_alarmMask = 0x0005;
};
