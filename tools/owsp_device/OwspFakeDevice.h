#pragma once
// A fake device of the type-length-value live protocol, on loopback only.
//
// It listens on 127.0.0.1, serves any number of connections at once, checks
// each login (user name and password), answers with the login result and the
// device information (channel count), then sends an H.264 clip as live video
// at a set frame rate, one frame per packet (a frame-information item with the
// time stamp, then the frame-data item). It records every login and PTZ
// request it receives, sends alarms and hand-made packets when asked, and can
// drop its connections or refuse logins.
//
// Typical use in a test:
//
//   OwspFakeDeviceOptions o;
//   o.clipPath = wqtest::FixturePath("cif_25.h264");
//   o.user = "admin"; o.password = "1234"; o.channels = 8;
//   OwspFakeDevice device(o);
//   ASSERT_TRUE(device.Start());
//   parser->Prepare("127.0.0.1", device.Port(), "admin", "1234", 0, 0);
//   parser->StartStream();
//   device.WaitForLogins(1, 2000);
//   device.SendAlarm({/*channel*/ 0, /*kind*/ 2, /*state*/ 1});
//   device.WaitForPtzRequests(2, 2000);
//   device.DropConnections();
//
// The program owsp_device (main.cpp) runs one from the command line.
//
// Wire format (both directions): a 4-byte big-endian length L of what follows,
// a 4-byte little-endian packet word, then items of (u16 type, u16 length,
// value), little-endian. One frame-data item holds one whole frame, so frames
// above 65,535 bytes cannot be carried: the device leaves them out of the clip
// and counts them (OversizeFramesSkipped).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Cuts an Annex-B H.264 byte stream into access units (one per frame), each
// with its start codes and every NAL unit of the frame.
struct OwspClipFrame {
    std::vector<uint8_t> bytes;
    bool keyFrame = false;
};
std::vector<OwspClipFrame> OwspCutAccessUnits(const std::vector<uint8_t> &stream);

struct OwspFakeDeviceOptions {
    std::string clipPath;             // Annex-B H.264 clip; empty: no video is sent
    double fps = 25.0;                // frames per second per connection; 0 or less: as fast as the socket allows
    bool loop = true;                 // start the clip again at its end; false: send it once
    std::string user = "admin";       // the one account the device knows
    std::string password;             // its password ("" accepts an empty password)
    int channels = 4;                 // count sent in the device-information item; 0: no such item
    int userRefusedResult = 2;        // login result for an unknown user (the client shows "Invalid user")
    int passwordRefusedResult = 3;    // login result for a wrong password
    bool streamAfterRefusal = false;  // send device information and video after a refused login too
    bool alternateItemTypes = false;  // frame items 115/116/118 instead of 99/100/102
    int port = 0;                     // 0: an ephemeral port (see Port())
};

struct OwspLoginRecord {
    std::vector<uint8_t> bytes;  // the whole request as received (length word included)
    std::string user;
    std::string password;
    int channel = 0;             // 0-based channel asked for
    int result = 0;              // login result sent back
};

struct OwspPtzRecord {
    std::vector<uint8_t> bytes;  // the whole request as received
    uint32_t word = 0;           // the u32 at the start of the item's value
    int channel = 0;
    int command = 0;
    std::chrono::steady_clock::time_point when;
};

struct OwspFakeAlarm {
    int channel = 0;
    int kind = 2;    // 2 motion, 3 video loss, ...
    int state = 1;   // 1 raised; the client ignores any other state
    int year = 2014;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

class OwspFakeDevice {
public:
    explicit OwspFakeDevice(OwspFakeDeviceOptions options = OwspFakeDeviceOptions());
    ~OwspFakeDevice();  // stops
    OwspFakeDevice(const OwspFakeDevice &) = delete;
    OwspFakeDevice &operator=(const OwspFakeDevice &) = delete;

    // Reads the clip and starts listening. False when the clip cannot be read
    // or holds no frame, or the port cannot be bound.
    bool Start();
    // Closes every connection and the listening socket; waits for all threads.
    void Stop();
    int Port() const { return m_port; }

    size_t ClipFrameCount() const { return m_frames.size(); }
    size_t OversizeFramesSkipped() const { return m_oversize; }

    // ---- connection control
    // Sends `result` as the login result of every later login, whatever the
    // credentials; kCheckCredentials (the default) checks them again.
    static constexpr int kCheckCredentials = -0x7fffffff - 1;
    void SetLoginResult(int result);
    // false: new connections are closed as soon as they are accepted.
    void SetAcceptConnections(bool accept);
    // Closes every open connection (the clients see the device go quiet).
    void DropConnections();
    int ConnectionCount() const;     // open now
    int TotalConnections() const;    // accepted since Start

    // ---- what the device received
    std::vector<OwspLoginRecord> Logins() const;
    bool WaitForLogins(size_t count, int timeoutMs) const;
    std::vector<OwspPtzRecord> PtzRequests() const;
    bool WaitForPtzRequests(size_t count, int timeoutMs) const;
    uint64_t FramesSent() const { return m_framesSent.load(); }
    // Bytes written to clients so far, all connections together.
    uint64_t BytesSent() const { return m_bytesSent.load(); }

    // ---- sending on request, to every connection that has logged in
    // (these wait while a client does not read; DropConnections frees them)
    void SendAlarm(const OwspFakeAlarm &alarm);
    // As one write.
    void SendRaw(const std::vector<uint8_t> &bytes);
    // In pieces cut at the given offsets (ascending), pausing between pieces
    // so that the client sees them in separate reads. No frame is sent in
    // between.
    void SendRawInPieces(const std::vector<uint8_t> &bytes, const std::vector<size_t> &cuts, int pauseMs);

    // ---- packet building (for hand-made packets)
    static std::vector<uint8_t> Item(uint16_t type, const std::vector<uint8_t> &value);
    // Length word (computed) + packet word + the items.
    static std::vector<uint8_t> Packet(const std::vector<std::vector<uint8_t>> &items, uint32_t word = 0);
    // A packet whose length word is given as is, with these bytes behind it.
    static std::vector<uint8_t> PacketWithLength(uint32_t length, const std::vector<uint8_t> &rest);
    static std::vector<uint8_t> LoginResultItem(int result);
    static std::vector<uint8_t> DeviceInfoItem(int channels);
    static std::vector<uint8_t> AlarmItem(const OwspFakeAlarm &alarm);
    static std::vector<uint8_t> FrameInfoItem(uint32_t timeStamp, bool alternate = false);
    static std::vector<uint8_t> FrameDataItem(const uint8_t *data, size_t length, bool keyFrame, bool alternate = false);

private:
    struct Connection {
        int fd = -1;
        std::mutex sendLock;  // one writer at a time
        std::mutex fdLock;    // shutdown and close; close also holds sendLock
        std::atomic<bool> loggedIn{false};
        std::atomic<bool> finished{false};
        std::thread thread;
    };

    void AcceptLoop();
    void Serve(std::shared_ptr<Connection> c);
    bool HandlePacket(Connection &c, const std::vector<uint8_t> &packet, bool &startVideo);
    bool SendOn(Connection &c, const uint8_t *data, size_t length);
    std::vector<std::shared_ptr<Connection>> LoggedIn() const;
    void ReapFinished();

    OwspFakeDeviceOptions m_options;
    std::vector<OwspClipFrame> m_frames;
    size_t m_oversize = 0;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_accept{true};
    std::atomic<int> m_loginResult{kCheckCredentials};
    std::atomic<uint64_t> m_framesSent{0};
    std::atomic<uint64_t> m_bytesSent{0};
    std::atomic<int> m_total{0};
    std::thread m_acceptThread;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<OwspLoginRecord> m_logins;
    std::vector<OwspPtzRecord> m_ptz;
};

