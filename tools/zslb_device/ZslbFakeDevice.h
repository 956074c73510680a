#pragma once
// A fake device of the ZSLB media port, on loopback only.
//
// Every connection starts with one 500-byte request (20-byte head: marker 1,
// command and length big-endian, an extra word, then the body and zero bytes).
// The device checks the request against the wire layout, keeps it, and answers
// the way the device family does:
//
//   25 login         16-byte answer whose result word is the user level
//                    (9, 10 or 11) or 3 for wrong credentials; closed.
//   3  live stream   an answer head, the 512 bytes a client skips, then the
//                    clip as stream chunks (key frames with the 40-byte
//                    header, other frames with 24 bytes, some audio chunks).
//   4  alarms        subscription: one 96-byte record (type 161, sub-type
//                    255, the alarm state), then a record at every change;
//                    cancellation (96 zero bytes): type 161, sub-type 0; closed.
//   9  record search the answer head and one 148-byte entry per recording.
//   10 channel count 28-byte answer with the device code; closed.
//   24 PTZ           logged; no answer; closed.
//   29 playback      an answer head, then the clip as stream chunks whose
//                    clock starts at the requested start time.
//
// It builds every answer by hand from that layout and never uses the client's
// code. Tests and the program zslb_device (main.cpp) drive it:
//
//   ZslbFakeDeviceOptions o;
//   o.clipPath = wqtest::FixturePath("cif_25.h264");
//   ZslbFakeDevice device(o);
//   ASSERT_TRUE(device.Start());
//   ... parser->Prepare("127.0.0.1", device.Port(), "admin", "1234", 0, 0) ...
//   device.WaitForRequests(kZslbLive, 1, 2000);
//   device.SetAlarmState(state);          // alarm records to subscribers
//   device.ResetConnections();            // the client sees a reset
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Commands of the media port.
enum : int {
    kZslbLive = 3,
    kZslbAlarm = 4,
    kZslbSearch = 9,
    kZslbChannelCount = 10,
    kZslbPtz = 24,
    kZslbLogin = 25,
    kZslbPlayback = 29,
};

// One frame of the clip: an access unit with its start codes.
struct ZslbClipFrame {
    std::vector<uint8_t> bytes;
    bool keyFrame = false;
};
// Cuts an Annex-B stream into access units.
std::vector<ZslbClipFrame> ZslbCutAccessUnits(const std::vector<uint8_t> &stream);
// Picture size from the first sequence parameter set of an Annex-B stream;
// false when there is none that can be read.
bool ZslbPictureSize(const std::vector<uint8_t> &stream, int &width, int &height);

struct ZslbFakeDeviceOptions {
    std::string clipPath;          // Annex-B H.264 clip; empty: streams carry no video
    double fps = 25.0;             // frames per second per stream; 0 or less: as fast as possible
    bool loop = true;              // start the clip again at its end
    std::string user = "admin";
    std::string password;
    int level = 11;                // login result for good credentials: 9, 10 or 11
    uint32_t deviceCode = 0x01009617;
    int recordings = 3;            // entries in every search answer
    int audioEvery = 5;            // an audio chunk after every N video frames; 0: none
    int port = 0;                  // 0: an ephemeral port
};

// A request as received, with what the device read from it.
struct ZslbRequest {
    std::vector<uint8_t> bytes;    // all 500 bytes
    int command = 0;
    uint32_t extra = 0;            // bytes 8-11 as a little-endian word
    uint32_t length = 0;           // bytes 16-19 as a big-endian word
    std::string layoutError;       // empty when the request follows the layout
    std::chrono::steady_clock::time_point when;
    // Fields of the bodies, where the command has them.
    std::string user, password;    // login and live
    uint32_t channelMask = 0;      // live, search; playback: the channel word
    bool mainStream = false;       // live
    bool alarmCancel = false;      // alarms: 96 zero bytes
    int ptzChannel = 0, ptzCode = 0, ptzPreset = 0;
    int fileType = 0;              // search
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // search and playback start
    int endHour = 0, endMinute = 0, endSecond = 0;
};

class ZslbFakeDevice {
public:
    explicit ZslbFakeDevice(ZslbFakeDeviceOptions options = ZslbFakeDeviceOptions());
    ~ZslbFakeDevice();  // Stop()
    ZslbFakeDevice(const ZslbFakeDevice &) = delete;
    ZslbFakeDevice &operator=(const ZslbFakeDevice &) = delete;

    // Reads the clip (when given) and listens on 127.0.0.1. False when the clip
    // cannot be read or the port cannot be bound.
    bool Start();
    // Closes every connection and waits for every thread.
    void Stop();
    int Port() const { return m_port; }
    size_t ClipFrameCount() const { return m_frames.size(); }
    int Width() const { return m_width; }
    int Height() const { return m_height; }

    // ---- what the device received
    std::vector<ZslbRequest> Requests() const;
    std::vector<ZslbRequest> Requests(int command) const;
    bool WaitForRequests(int command, size_t count, int timeoutMs) const;
    // Requests that broke the layout (their layoutError), all commands.
    std::vector<std::string> LayoutErrors() const;
    uint64_t FramesSent() const { return m_framesSent.load(); }
    int OpenConnections() const;

    // ---- behaviour
    // The answer to `command` is these bytes, written as they are, after which
    // the device closes the connection (closeAfter) or holds it silent until
    // the client closes it or the device stops. ClearAnswer restores the
    // normal answer.
    void SetAnswer(int command, std::vector<uint8_t> bytes, bool closeAfter = false);
    void ClearAnswer(int command);
    // Requests of `command` get no answer at all (the connection stays open).
    void SetSilent(int command, bool silent);
    // Streams stop sending (connections stay open) or go on.
    void SetStreamsPaused(bool paused);
    // Writes are cut into pieces of at most this many bytes (0: whole).
    void SetWriteSplit(size_t bytes);
    // Sends bytes on every stream connection (live and playback), as one write,
    // between two chunks; the clip goes on afterwards unless streams are paused.
    void SendOnStreams(const std::vector<uint8_t> &bytes);
    // Resets every open connection (the client's next read fails).
    void ResetConnections();
    // Closes every open connection in order.
    void DropConnections();
    // false: the device stops taking new connections (they wait in the
    // listener's queue, as with a device that hangs); true: takes them again.
    void SetAccepting(bool accepting);
    // The 88-byte alarm state; a change is sent to every subscriber.
    void SetAlarmState(const std::vector<uint8_t> &state);
    // Sends hand-made bytes on every alarm subscription.
    void SendOnAlarms(const std::vector<uint8_t> &bytes);
    // Alarm subscriptions open now.
    int AlarmSubscribers() const;

    // ---- hand-made messages
    static std::vector<uint8_t> AnswerHead(uint32_t length, uint32_t code);
    static std::vector<uint8_t> AlarmRecord(uint16_t subType, const std::vector<uint8_t> &state);
    // A stream chunk for `channel`: a video frame (key frames carry the clock
    // fields, rate and size) or, with audio set, an audio chunk of `payload`.
    struct ChunkClock {
        uint64_t deviceTimeUs = 0;
        int hour = 0, minute = 0, second = 0;
        uint32_t frameRate = 25;
        int16_t width = 352, height = 288;
    };
    static std::vector<uint8_t> VideoChunk(int channel, bool keyFrame, const ChunkClock &clock,
                                           const uint8_t *payload, size_t length);
    // The same with the payload length field given as is.
    static std::vector<uint8_t> VideoChunkWithLength(int channel, bool keyFrame, const ChunkClock &clock,
                                                     uint32_t lengthField, const uint8_t *payload, size_t length);
    static std::vector<uint8_t> AudioChunk(int channel, char kind, const uint8_t *payload, uint16_t length);

private:
    struct Connection {
        int fd = -1;
        int command = 0;
        std::atomic<int> action{0};   // asked by another thread: 1 reset, 2 close
        std::atomic<bool> finished{false};
        std::thread thread;
        std::mutex pendingLock;
        std::vector<std::vector<uint8_t>> pending;   // hand-made stream bytes to send
    };

    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> c);
    bool ReadRequest(Connection &c, std::vector<uint8_t> &bytes);
    ZslbRequest Decode(const std::vector<uint8_t> &bytes) const;
    // Only the connection's own thread touches its descriptor: it carries out
    // a reset or close asked for by another thread here.
    bool Alive(Connection &c);
    bool Write(Connection &c, const std::vector<uint8_t> &bytes);
    void HoldUntilClosed(Connection &c);
    void Stream(Connection &c, const ZslbRequest &r, bool playback);
    bool SendPending(Connection &c);
    std::vector<uint8_t> SearchAnswer(const ZslbRequest &r) const;
    void Record(const ZslbRequest &r);
    std::vector<std::shared_ptr<Connection>> Open(int command) const;
    void Reap();

    ZslbFakeDeviceOptions m_options;
    std::vector<ZslbClipFrame> m_frames;
    int m_width = 352, m_height = 288;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_accepting{true};
    std::atomic<size_t> m_split{0};
    std::atomic<uint64_t> m_framesSent{0};
    std::thread m_acceptThread;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<ZslbRequest> m_requests;
    std::map<int, std::pair<std::vector<uint8_t>, bool>> m_answers;
    std::set<int> m_silent;
    std::vector<uint8_t> m_alarmState = std::vector<uint8_t>(88, 0);
};
