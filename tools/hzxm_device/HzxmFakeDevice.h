#pragma once
// A fake device of the JSON protocol family on loopback, for tests and for
// trying the client by hand: command and media connections on one port, login
// checked against the password digest, keep-alive replies, live video cut
// from a real H.264 clip, a record list, playback with pause, resume and seek,
// alarms on request and a PTZ log. A fake device-ID lookup service is here
// too.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaRecords.h"

namespace hzxmfake {

// One H.264 access unit of a clip (start codes kept).
struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool key = false;
};
// Cuts an Annex-B byte stream into access units (one slice per picture, as
// the clips are made).
std::vector<AccessUnit> CutAnnexB(const std::vector<uint8_t> &stream);
std::vector<uint8_t> ReadFile(const std::string &path);

struct Recording {
    std::string fileName;
    _DateTime start{};
    _DateTime end{};
    uint32_t sizeKb = 0;
    int channel = 0;   // 0-based; a file query lists the recordings of its channel
};
// One recording of a channel at given times (its end may fall on the next
// day), named the way the device names them.
Recording MakeRecording(int channel, const _DateTime &start, const _DateTime &end, uint32_t sizeKb, int serial = 0);
// count recordings of 5 minutes each on one day, from 10:00:00, named the way
// the device names them (channel + 1 at characters 18 to 20).
std::vector<Recording> MakeRecordings(int count, int channel, int year, int month, int day);
std::string TimeText(const _DateTime &t);
uint32_t PackDeviceTime(const _DateTime &t);

// A file query as the device read it.
struct FileQuery {
    std::string beginTime;
    std::string endTime;
    int channel = -1;
    std::string event;
    std::string type;
    std::string driverTypeMask;
};

// One message the device received.
struct Message {
    uint16_t id = 0;
    uint32_t session = 0;
    std::string body;
    bool media = false;   // arrived on a media connection
    int64_t atMs = 0;     // steady clock, milliseconds since the device started
};

struct DeviceOptions {
    std::string user = "admin";
    std::string password;
    int aliveIntervalSec = 20;
    int channelCount = 4;
    uint32_t sessionId = 0x1b;
    int forceLoginResult = 0;      // non-zero: reply this result whatever the credentials
    bool answerLogin = true;
    int loginDelayMs = 0;
    std::string clipPath;          // H.264 Annex-B clip for live and playback video
    int frameIntervalMs = 40;
    size_t packetBodyMax = 1400;   // unit bytes per media packet (units run across packets)
    size_t writePiece = 0;         // non-zero: write media in pieces this big, to split receives
    bool infoUnits = true;         // an information unit before each key frame
    bool audioUnits = true;        // an audio unit every fifth frame
    bool answerFileQuery = true;
    int garbageEvery = 0;          // non-zero: stray bytes on the media connection before every n-th frame
    bool answerActions = true;     // reply to monitor starts and playback actions
    int claimReplySplitMs = 0;     // non-zero: the claim reply comes in two pieces this far apart
    // Listed by a file query when of its channel and overlapping its span.
    std::vector<Recording> recordings;
    // Playback ends where the recording does: the media connection is closed
    // once the playback position reaches the recording's end time.
    bool closeAtRecordingEnd = false;
    _DateTime liveTime{2014, 3, 15, 10, 30, 45, 0};
    bool verbose = false;          // print what happens (by hand)
};

class FakeDevice {
public:
    explicit FakeDevice(DeviceOptions options);
    ~FakeDevice();
    FakeDevice(const FakeDevice &) = delete;
    FakeDevice &operator=(const FakeDevice &) = delete;

    // Listens on 127.0.0.1 (port 0: any free port).
    bool Start(int port = 0);
    void Stop();
    int Port() const { return m_port; }

    std::vector<Message> Received();
    int CountOf(uint16_t id);
    // Waits until `count` messages with the id have arrived.
    bool WaitFor(uint16_t id, int count, int timeoutMs);
    std::vector<std::string> PtzLog();
    std::vector<FileQuery> FileQueries();
    // Actions of the playback requests (1420) in the order they came.
    std::vector<std::string> PlaybackActions();
    // Start time texts of the "Locate" requests.
    std::vector<std::string> LocateTimes();
    size_t VideoFramesSent() const { return m_framesSent.load(); }
    bool WaitFramesSent(size_t count, int timeoutMs);

    // Pushes an alarm on every command connection.
    void SendAlarm(int channel, const std::string &kind, const std::string &time);
    // Raw bytes on every command connection.
    void SendCommandBytes(const std::vector<uint8_t> &bytes);
    // Drops every command connection with a reset, so the client's next send
    // on it fails.
    void ResetCommandConnections();
    // Media stops (the connection stays open): the client must notice.
    void SetMediaSilent(bool silent) { m_silent.store(silent); }
    bool Paused() const { return m_paused.load(); }
    // Playback position (time of the next frame) as time text.
    std::string PlaybackPosition();

    // Builds a message: 20-byte head and body.
    static std::vector<uint8_t> MakeMessage(uint16_t id, uint32_t session, const std::string &body,
                                            uint8_t flag = 0xFF, uint8_t version = 1);

private:
    struct Connection;
    void AcceptLoop();
    void ServeConnection(std::shared_ptr<Connection> conn);
    void HandleMessage(const std::shared_ptr<Connection> &conn, const Message &msg);
    void StreamMedia(const std::shared_ptr<Connection> &conn);
    bool SendAll(const std::shared_ptr<Connection> &conn, const void *data, size_t length, bool media);
    void Reply(const std::shared_ptr<Connection> &conn, uint16_t id, const std::string &body);
    std::string Session() const;
    int64_t NowMs() const;

    DeviceOptions m_opt;
    std::vector<AccessUnit> m_units;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_quit{false};
    std::thread m_acceptThread;
    std::mutex m_connLock;
    std::vector<std::shared_ptr<Connection>> m_conns;
    std::vector<std::thread> m_connThreads;

    std::mutex m_lock;   // received messages, PTZ log, playback state
    std::condition_variable m_cond;
    std::vector<Message> m_received;
    std::vector<std::string> m_ptz;
    std::vector<FileQuery> m_queries;
    std::vector<std::string> m_actions;
    std::vector<std::string> m_locates;
    _DateTime m_playEnd{};   // end time of the recording being played
    _DateTime m_position{};
    std::atomic<bool> m_liveStarted{false};
    std::atomic<int> m_liveConnections{0};   // open connections that claimed live media
    std::atomic<bool> m_playStarted{false};
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_silent{false};
    std::atomic<int> m_restartAt{0};   // bumped by Locate: restart the clip at a key frame
    std::atomic<size_t> m_framesSent{0};
    int64_t m_startMs;
};

// Fake device-ID lookup service: answers one request per connection.
class FakeLookup {
public:
    FakeLookup();
    ~FakeLookup();
    bool Start();
    void Stop();
    int Port() const { return m_port; }
    // The reply: head word 4 (bytes 12 to 15) and the XML text; silent: never answer.
    void SetReply(uint32_t word, const std::string &xml, bool silent = false);
    // Sends the reply in two pieces this far apart (0: in one piece).
    void SetSplitMs(int ms) { m_splitMs.store(ms); }
    std::vector<uint8_t> LastRequest();
    int Requests() const { return m_requests.load(); }
    static std::string ReplyXml(const std::string &ip, int port);

private:
    void Loop();
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
    std::mutex m_lock;
    uint32_t m_word = 1;
    std::string m_xml;
    bool m_silent = false;
    std::vector<uint8_t> m_last;
    std::atomic<int> m_requests{0};
    std::atomic<int> m_splitMs{0};
};

}  // namespace hzxmfake
