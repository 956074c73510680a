/*
 * Runs one parser's session with a device over its media port: each login, live request, alarm
 * subscription, channel-count query and PTZ command opens a connection of its own. Prepare stores
 * the address and credentials and test-connects. StartStream then logs in when the user list asks
 * for it, reads past the live answer, hands the open socket to the receive thread and subscribes
 * to alarms. Alarm records are reassembled by one StreamAssembler and compared with the stored
 * state, so only newly raised alarms are queued. Stop sets m_abort, joins both threads, closes
 * their sockets, flushes the PTZ worker and empties every queue, in that order.
 */
#include "ZslbParser.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ByteOrder.h"
#include "NetUtils.h"
#include "Secrets.h"
#include "ThreadStart.h"
#include "ZslbWire.h"

namespace {

// Shared by every parser in the process; SetTimings and Timings copy it whole under g_timingsLock,
// so a reader never sees half of an update.
std::mutex g_timingsLock;
ZslbTimings g_timings;

using Clock = std::chrono::steady_clock;

// Milliseconds until `end`, clamped at zero: a deadline 30 ms in the past gives 0, never -30, so
// callers can use the result directly as a wait.
int MsLeft(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Alarm records: a little-endian type of 161 starts one; anything else is
// skipped a byte at a time until one does.
StreamAssembler::Length AlarmRecordLength(const uint8_t *front, size_t held) {
    // Fewer than two bytes cannot hold the type word, so they stay in the assembler for the next
    // feed.
    if (held < 2) return StreamAssembler::Length::NeedMore();
    if (ReadLE16(front) != zslb::kAlarmRecordType) return StreamAssembler::Length::Bad();
    // Alarm records are of fixed size; the assembler hands one on only once that many bytes are
    // held.
    return StreamAssembler::Length::Whole(zslb::kAlarmRecordSize);
}

// Stream chunks: a tag is taken only where 40 bytes follow its start, as
// the device's chunk heads need; anything else before a tag is skipped.
StreamAssembler::Length StreamChunkLength(const uint8_t *front, size_t held) {
    // The tag is tested only once more than kTagLookahead bytes are held.
    if (held <= zslb::kTagLookahead) return StreamAssembler::Length::NeedMore();
    if (!zslb::IsStreamTag(front)) return StreamAssembler::Length::Bad();
    zslb::Chunk c;
    // A tag whose chunk cannot be read yet is kept rather than skipped: the rest of its head or
    // body is still to arrive.
    if (!zslb::ReadChunk(front, held, c)) return StreamAssembler::Length::NeedMore();
    return StreamAssembler::Length::Whole(c.total);
}

}  // namespace

void ZslbParser::SetTimings(const ZslbTimings &timings) {
    std::lock_guard<std::mutex> l(g_timingsLock);
    g_timings = timings;
}

ZslbTimings ZslbParser::Timings() {
    std::lock_guard<std::mutex> l(g_timingsLock);
    return g_timings;
}

// Both assemblers skip a single byte after a Bad length and try again at the next offset. The
// alarm buffer holds 256 bytes and the stream buffer kStreamBufferSize.
ZslbParser::ZslbParser()
    : m_alarmBuffer(256, AlarmRecordLength, StreamAssembler::Resync::kSkipByte),
      m_stream(kStreamBufferSize, StreamChunkLength, StreamAssembler::Resync::kSkipByte) {}

// Stop ends the threads first. Taking m_configLock afterwards makes destruction wait until a
// configuration operation still running has left.
ZslbParser::~ZslbParser() {
    m_configAbort = true;   // a configuration exchange in progress gives up
    Stop();
    std::lock_guard<std::recursive_mutex> config(m_configLock);
}

// Returned as a copy under m_textLock, so a concurrent Prepare never shows a caller a half-written
// address.
std::string ZslbParser::Address() const {
    std::lock_guard<std::mutex> l(m_textLock);
    return m_deviceAddress;
}

// ---------------------------------------------------------------- connections

int ZslbParser::ConnectMedia() {
    int sock = CreateTcpSocket();
    if (sock < 0) return -1;
    std::string address = Address();
    // Passing &m_abort lets a Stop cut the connect short; on failure the socket is not closed
    // here.
    if (ConnectWithTimeout(sock, address.c_str(), MediaPort(), &m_abort) != 0) return -1;  // closed by it
    return sock;
}

// Waits in slices of at most 50 ms and checks m_abort between them. Example: timeoutMs 120 gives
// waits of 50, 50 and 20. Returns the first non-zero result, or 0 when the device closed or the
// time ran out.
int ZslbParser::RecvSome(int sock, uint8_t *buffer, int size, int timeoutMs) {
    // Slices, so that Stop need not wait out a whole receive time-out.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (m_abort) return -1;
        bool closed = false;
        int n = RecvWait(sock, buffer, size, std::min(MsLeft(end), 50), &closed);
        if (n != 0 || closed || MsLeft(end) == 0) return n;
    }
}

// Adds to `have` until `want` bytes are in, asking for at most maxRead per receive; each receive
// gets a full time-out. Callers compare the returned total with `want` to detect a short answer.
int ZslbParser::ReadUpTo(int sock, uint8_t *buffer, int have, int want, int maxRead) {
    while (have < want) {
        int ask = std::min(want - have, maxRead);
        int n = RecvSome(sock, buffer + have, ask, GetRecvTimeoutMs());
        if (n <= 0) break;  // a device that closed or fell silent ends the wait
        have += n;
    }
    return have;
}

// ---------------------------------------------------------------- session

int ZslbParser::Open(const char *address, int port) {
    {
        std::lock_guard<std::mutex> l(m_textLock);
        CopyText(m_openAddress, address);
        m_openPort = port;
    }
    // The address is stored first and Stop runs before m_lifeLock is taken here: Stop takes that
    // non-recursive mutex itself. Open only creates a socket, kept as m_mediaSocket, and returns 1
    // when that worked.
    Stop();
    std::lock_guard<std::mutex> life(m_lifeLock);
    m_abort = false;
    int sock = CreateTcpSocket();
    m_mediaSocket = sock;
    m_status = Statue_READY;
    return sock >= 0 ? 1 : 0;
}

int ZslbParser::Prepare(const char *address, int port, const char *user, const char *password, int channel,
                        int streamType) {
    std::lock_guard<std::mutex> life(m_lifeLock);
    {
        std::lock_guard<std::mutex> l(m_textLock);
        CopyText(m_deviceAddress, address);
        CopyText(m_user, user);
        CopyText(m_password, password);
    }
    m_port = port;
    m_channel = channel;
    m_streamType = streamType;
    m_recordPlanChannels = 0;   // the device may not be the one the plans were read from
    // StopLocked because m_lifeLock is already held. m_abort is cleared afterwards so that a
    // leftover abort does not cut this connection test.
    StopLocked();
    m_abort = false;
    m_status = Statue_CONNECTING;
    // Only shows the device is reachable: the socket is closed at once, and status stays
    // CONNECTING on success.
    int sock = ConnectMedia();
    if (sock < 0) {
        std::printf("sock_test fail\n");
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    std::printf("sock_test successful\n");
    CloseSocket(sock);
    return 1;
}

int ZslbParser::InitSetupPort(int port) {
    m_setupPort = port;
    return port;
}

// Logs in only when the user list was read and it asks for a password; otherwise 1 without a
// login. The credentials are copied out so the lock is not held over network waits, and the
// password copy is wiped.
int ZslbParser::LoginIfNeeded() {
    if (QueryUserList() == 1 && m_loginPassword) {
        char user[256], password[256];
        {
            std::lock_guard<std::mutex> l(m_textLock);
            CopyText(user, m_user);
            CopyText(password, m_password);
        }
        int level = LoginDevice(user, password);
        WipeSecret(password, sizeof password);
        // Level 0 means refused or failed; levels 1 to 3 all pass.
        if (level == 0) return 0;
    }
    return 1;
}

int ZslbParser::StartStream() {
    std::lock_guard<std::mutex> life(m_lifeLock);
    m_playback = false;
    m_status = Statue_CONNECTING;
    if (!LoginIfNeeded()) {
        // A refused login has set -2 already.
        if (m_status == Statue_CONNECTING) m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    if (RequestRealStream() <= 0) {
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    // On failure StartReceiveThread has already closed the socket and set CONNECT_FAIL.
    if (!StartReceiveThread("Create DoSocketDataThread_ZSLB pthread error: %s\n")) return 0;
    // Its result is ignored: the live stream runs even when the alarm subscription fails.
    StartAlarm();
    return 1;
}

int ZslbParser::StartReceiveThread(const char *failureLine) {
    // Cleared before the start so the new thread does not quit at once. exchange(-1) makes sure
    // only one place closes the media socket.
    m_quit = false;
    if (!TryStartThread(m_receiveThread, [this] { DoSocketDataThread_ZSLB(); })) {
        m_quit = true;
        std::printf(failureLine, "cannot start a thread");
        CloseSocket(m_mediaSocket.exchange(-1));
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    return 1;
}

int ZslbParser::LoginDevice(const char *user, const char *password) {
    int sock = ConnectMedia();
    if (sock < 0) {
        m_status = Statue_CONNECT_FAIL;
        return 0;
    }
    // The request carries the password, so it is wiped as soon as it has been sent.
    zslb::Request request = zslb::LoginRequest(user, password);
    const int sent = SendData(sock, request.data(), int(request.size()));
    WipeSecret(request.data(), request.size());
    if (sent != int(request.size())) {
        CloseSocket(sock);
        return 0;
    }
    uint8_t answer[16];
    int level = 0;
    // A short or missing 16-byte answer leaves level 0 and status unchanged.
    if (ReadUpTo(sock, answer, 0, 16, 16) == 16) {
        const uint32_t code = zslb::ReadAnswerHead(answer).code;
        level = zslb::LoginLevel(code);
        if (level == 1) std::printf("\nNormal user");
        if (level == 2) std::printf("\nmanager");
        if (level == 3) std::printf("\nsuper user");
        // A negative level from LoginLevel means the credentials were rejected, which is the only
        // case that sets USER_ERROR.
        if (level < 0) {
            std::printf("\nuser or password error :%u\n", code);
            m_status = Statue_USER_ERROR;
            level = 0;
        }
    }
    CloseSocket(sock);
    return level;
}

int ZslbParser::DoLogin() {
    char user[256], password[256];
    {
        std::lock_guard<std::mutex> l(m_textLock);
        CopyText(user, m_user);
        CopyText(password, m_password);
    }
    int level = LoginDevice(user, password);
    WipeSecret(password, sizeof password);
    return level;
}

// A device's non-zero result code, as a failure value that is never positive.
static int NegatedCode(uint32_t code) { return code <= uint32_t(INT_MAX) ? -int(code) : -1; }

int ZslbParser::RequestRealStream() {
    int sock = ConnectMedia();
    if (sock < 0) return 0;
    // Stored before the exchange so a Stop can close it. `fail` clears it through exchange, so it
    // is closed once.
    m_mediaSocket = sock;
    char user[256], password[256];
    {
        std::lock_guard<std::mutex> l(m_textLock);
        CopyText(user, m_user);
        CopyText(password, m_password);
    }
    zslb::Request request = zslb::LiveRequest(m_channel, m_streamType, user, password);
    WipeSecret(password, sizeof password);
    auto fail = [&](int result) {
        CloseSocket(m_mediaSocket.exchange(-1));
        return result;
    };
    const int sent = SendData(sock, request.data(), int(request.size()));
    WipeSecret(request.data(), request.size());
    if (sent != int(request.size())) return fail(0);
    // Only the answer is read here, never a byte of the stream behind it.
    uint8_t buffer[3072];
    // want equals the head size, so ReadUpTo never asks for more than the head, whatever the
    // buffer's size.
    if (ReadUpTo(sock, buffer, 0, int(zslb::kAnswerHeadSize), 3072) < int(zslb::kAnswerHeadSize)) return fail(0);
    const zslb::AnswerHead head = zslb::ReadAnswerHead(buffer);
    // A device refusal comes back as the negated code, and 0 for any other failure, so callers
    // test for a result of at most 0.
    if (head.code != 0) return fail(NegatedCode(head.code));
    // Bounds the drain below, so a corrupt length cannot keep the thread reading for long.
    if (head.length > kMaxAnswerLength) return fail(0);
    // The answer is followed by 512 bytes that carry nothing for the client.
    uint64_t missing = uint64_t(head.length) + 512 > zslb::kAnswerHeadSize
                           ? uint64_t(head.length) + 512 - zslb::kAnswerHeadSize
                           : 0;
    // missing is computed in 64 bits so length + 512 cannot wrap, and it is clamped at 0 when the
    // head covers it. The rest is drained in pieces up to the buffer's size, each with a full
    // receive time-out.
    while (missing > 0) {
        int want = int(std::min<uint64_t>(missing, sizeof buffer));
        int n = RecvSome(sock, buffer, want, GetRecvTimeoutMs());
        if (n <= 0) return fail(0);
        missing -= uint64_t(n);
    }
    {
        std::lock_guard<std::mutex> l(m_streamLock);
        // Stale bytes from an earlier stream would otherwise be joined to the new stream's first
        // chunk.
        m_stream.Clear();
    }
    return 1;
}

void ZslbParser::Stop() {
    // Set before waiting for m_lifeLock, so a Prepare or StartStream holding it in a connect or
    // receive gives up and releases it.
    m_abort = true;  // a connect or read in progress gives up
    std::lock_guard<std::mutex> life(m_lifeLock);
    StopLocked();
}

void ZslbParser::StopLocked() {
    m_quit = true;
    // Joined before its socket is closed, so the thread never uses a closed descriptor.
    if (m_receiveThread.joinable()) {
        std::printf("sleep for ZslbParser stop\n");
        m_receiveThread.join();
    }
    int media = m_mediaSocket.exchange(-1);
    if (media >= 0) {
        CloseSocket(media);
        std::printf("close_to_socket sock\n");
    }
    // Also taken when StartAlarm's thread failed to start but a socket is still recorded.
    if (m_alarmThread.joinable() || m_alarmSocket >= 0) {
        StopAlarm();
        std::printf("close alarm sock\n");
    }
    // Requests still owed (a movement's stop) go out now, before Stop returns.
    m_ptz.Stop();
    // Runs after both threads are joined, so no producer adds to a list once it is emptied.
    ClearLists();
    m_status = Statue_STOPPED;
    std::printf("zslbparser end stop\n");
}

void ZslbParser::ClearLists() {
    m_video.ResetList();
    m_audio.ResetList();
    m_recordings.ResetList();
    m_alarms.ResetList();
    std::printf("ZSLB reset frameinfo list\n");
    std::lock_guard<std::mutex> l(m_streamLock);
    m_stream.Clear();
}

// Under m_streamLock because the receive thread feeds m_stream.
size_t ZslbParser::StreamBytesHeld() {
    std::lock_guard<std::mutex> l(m_streamLock);
    return m_stream.Held();
}

// ---------------------------------------------------------------- channel count

int ZslbParser::GetChannelNum() {
    // The 28-byte answer mixes byte orders: a little-endian state at offset 20, which must be 1,
    // and a big-endian device code at offset 24, which ChannelsForDeviceCode maps to a channel
    // count. Any failure returns 0.
    int sock = ConnectMedia();
    if (sock < 0) return 0;
    const zslb::Request request = zslb::ChannelCountRequest();
    if (SendData(sock, request.data(), int(request.size())) != int(request.size())) {
        std::printf("\nget number of channnel fail!");
        CloseSocket(sock);
        return 0;
    }
    uint8_t answer[28];
    int have = ReadUpTo(sock, answer, 0, 28, 28);
    CloseSocket(sock);
    if (have < 28) return 0;
    const uint32_t state = ReadLE32(answer + 20);
    if (state != 1) {
        std::printf("chstate id = %ld\n", long(state));
        return 0;
    }
    const uint32_t code = ReadBE32(answer + 24);
    if (code == 0x01009611) std::printf("d1_4\n");
    if (code == 0x01009617) std::printf("d1_8\n");
    const int channels = zslb::ChannelsForDeviceCode(code);
    std::printf("channelnum %d\n", channels);
    return channels;
}

// ---------------------------------------------------------------- alarms

void ZslbParser::QueueAlarm(int kind, int channel, const struct tm &when) {
    // No free note means the alarm is dropped. Every field is zeroed first; tm_year counts from
    // 1900 and tm_mon from 0, hence the +1900 and +1.
    _AlarmInfo *a = m_alarms.GetFreeNote();
    if (!a) return;
    std::memset(a, 0, sizeof *a);
    a->nAlarmType = int16_t(kind);
    a->Channel = int16_t(channel);
    a->AlarmTime.year = int16_t(when.tm_year + 1900);
    a->AlarmTime.month = int16_t(when.tm_mon + 1);
    a->AlarmTime.day = uint8_t(when.tm_mday);
    a->AlarmTime.hour = uint8_t(when.tm_hour);
    a->AlarmTime.minute = uint8_t(when.tm_min);
    a->AlarmTime.second = uint8_t(when.tm_sec);
    m_alarms.AddDataNote(a);
}

// An identical state returns 0 at once. raised keeps bits set now and clear before: old 0x01 and
// new 0x03 give 0x02. Alarms that only cleared queue nothing, but the state is still stored.
// Motion, input and video loss each take 16 bytes, one per channel.
int ZslbParser::CheckAlarmState(const uint8_t *state) {
    if (std::memcmp(state, m_alarmState, zslb::kAlarmStateSize) == 0) return 0;
    uint8_t raised[zslb::kAlarmStateSize];
    bool any = false;
    for (size_t i = 0; i < zslb::kAlarmStateSize; ++i) {
        raised[i] = uint8_t(state[i] & ~m_alarmState[i]);
        any = any || raised[i];
    }
    if (any) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        const struct {
            size_t first;
            int kind;
        } groups[] = {{zslb::kMotionBytes, 2}, {zslb::kInputBytes, 20}, {zslb::kVideoLossBytes, 3}};
        for (const auto &g : groups)
            for (int ch = 0; ch < 16; ++ch)
                if (raised[g.first + size_t(ch)]) QueueAlarm(g.kind, ch, local);
        // A raised disk byte is queued as kind 4 on the parser's own channel rather than a
        // per-channel one.
        if (raised[zslb::kDiskByte]) QueueAlarm(4, m_channel, local);
    }
    // Stored after the comparison, so the next record is compared against this one.
    std::memcpy(m_alarmState, state, zslb::kAlarmStateSize);
    return 1;
}

int ZslbParser::OnAlarmData(const uint8_t *bytes, size_t count) {
    int records = 0;
    // Partial records stay in m_alarmBuffer between calls. Each record's state starts 8 bytes in,
    // and returning true keeps the feed going.
    m_alarmBuffer.Feed(bytes, count, [&](const uint8_t *record, size_t) {
        CheckAlarmState(record + 8);
        ++records;
        return true;
    });
    return records;
}

int ZslbParser::StartAlarm() {
    int sock = ConnectMedia();
    if (sock < 0) return 0;
    const zslb::Request request = zslb::AlarmRequest(true);
    if (SendData(sock, request.data(), int(request.size())) != int(request.size())) {
        CloseSocket(sock);
        return 0;
    }
    // The whole answer record within one receive time-out, however it is cut.
    uint8_t record[zslb::kAlarmRecordSize] = {0};
    int have = 0;
    const auto end = Clock::now() + std::chrono::milliseconds(GetRecvTimeoutMs());
    // One deadline covers the whole record, however the device splits it across receives.
    while (have < int(sizeof record) && MsLeft(end) > 0) {
        int n = RecvSome(sock, record + have, int(sizeof record) - have, MsLeft(end));
        if (n <= 0) break;
        have += n;
    }
    if (have < int(sizeof record)) {
        CloseSocket(sock);
        return 0;
    }
    // When accepted, a kind-1 record is queued and the stored state zeroed, so every alarm already
    // set in the answer is queued as raised.
    if (ReadLE16(record) == zslb::kAlarmRecordType && ReadLE16(record + 2) == zslb::kAlarmAccepted) {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        QueueAlarm(1, m_channel, local);
        std::memset(m_alarmState, 0, sizeof m_alarmState);
        CheckAlarmState(record + 8);
    }
    // Leftover bytes from an earlier subscription must not be joined to this connection's records.
    m_alarmBuffer.Clear();
    m_alarmSocket = sock;
    m_alarmQuit = false;  // before the thread starts, so a quick StopAlarm is never missed
    if (!TryStartThread(m_alarmThread, [this] { DoAlarmThread_ZSLB(); })) {
        CloseSocket(m_alarmSocket.exchange(-1));
        return 0;
    }
    return 1;
}

// The poll period is read once, so a later SetTimings applies from the next subscription on. Each
// wake reads with a zero wait until nothing is left, then sleeps again. A closed connection or a
// receive error ends the thread, leaving the socket to StopAlarm.
void ZslbParser::DoAlarmThread_ZSLB() {
    std::vector<uint8_t> buffer(10240);
    const int period = Timings().alarmPollMs;
    while (!m_alarmQuit) {
        {
            std::unique_lock<std::mutex> l(m_alarmWakeLock);
            // The predicate lets StopAlarm's notify end the sleep early instead of after a full
            // period.
            m_alarmWake.wait_for(l, std::chrono::milliseconds(period), [this] { return m_alarmQuit.load(); });
        }
        if (m_alarmQuit) break;
        // Every poll, quiet or not, until the device closes the connection or
        // the subscription is stopped.
        while (!m_alarmQuit) {
            bool closed = false;
            int n = RecvWait(m_alarmSocket, buffer.data(), int(buffer.size()), 0, &closed);
            if (n < 0 || closed) return;
            if (n == 0) break;
            OnAlarmData(buffer.data(), size_t(n));
        }
    }
}

int ZslbParser::StopAlarm() {
    // Without a thread only the socket is closed; StartAlarm's failed start leads here.
    if (!m_alarmThread.joinable()) {
        CloseSocket(m_alarmSocket.exchange(-1));
        return 1;
    }
    {
        // Set under the wake lock, so the thread cannot check the flag, miss the notify and then
        // sleep a full period.
        std::lock_guard<std::mutex> l(m_alarmWakeLock);
        m_alarmQuit = true;
        m_alarmWake.notify_all();
    }
    // Joined before the socket is closed, so the thread never reads a closed descriptor.
    m_alarmThread.join();
    CloseSocket(m_alarmSocket.exchange(-1));

    // The cancellation: one short wait in all, so a device that has gone away
    // does not hold Stop.
    const int wait = Timings().alarmCancelWaitMs;
    const auto end = Clock::now() + std::chrono::milliseconds(wait);
    int sock = CreateTcpSocket();
    if (sock < 0) return 0;
    std::string address = Address();
    // No abort flag is passed: the cancellation still runs after Stop has set m_abort, and it is
    // bounded by `wait` instead. Reading uses whatever remains of the same deadline. Returns 1
    // even when the device never confirms.
    if (ConnectWithTimeout(sock, address.c_str(), MediaPort(), nullptr, wait) != 0) return 0;
    const zslb::Request request = zslb::AlarmRequest(false);
    if (SendData(sock, request.data(), int(request.size())) != int(request.size())) {
        CloseSocket(sock);
        return 0;
    }
    uint8_t record[zslb::kAlarmRecordSize] = {0};
    int have = 0;
    while (have < int(sizeof record) && MsLeft(end) > 0) {
        bool closed = false;
        int n = RecvWait(sock, record + have, int(sizeof record) - have, MsLeft(end), &closed);
        if (n <= 0) break;
        have += n;
    }
    if (have == int(sizeof record) && ReadLE16(record) == zslb::kAlarmRecordType &&
        ReadLE16(record + 2) == zslb::kAlarmCancelled)
        std::printf("alarm subscription cancelled\n");
    CloseSocket(sock);
    std::printf("END CLOSE_ALARME\n");
    return 1;
}

// ---------------------------------------------------------------- PTZ

namespace {
// One connection per command. A failed create or connect sends nothing and reports nothing.
void SendPtz(const std::string &address, int port, int channel, int code, int preset) {
    int sock = CreateTcpSocket();
    if (sock < 0) return;
    if (ConnectWithTimeout(sock, address.c_str(), port) != 0) return;
    const zslb::Request request = zslb::PtzRequest(channel, code, preset);
    SendData(sock, request.data(), int(request.size()));
    // No answer comes; let the request out before the connection ends.
    CloseSocketGracefully(sock);
}
}  // namespace

int ZslbParser::DoPtzControl(int command, int parameter, int channel) {
    const int code = zslb::PtzDeviceCode(command);
    int preset = 0;
    if (zslb::PtzIsPresetCode(code)) {
        // Presets run from 1 to 255. An out-of-range preset still returns 1.
        if (parameter < 1 || parameter > 255) return 1;  // no such preset: nothing is sent
        preset = parameter;
    }
    // Address and port are copied into the lambdas by value, so the worker never reads the
    // parser's fields later.
    const std::string address = Address();
    const int port = MediaPort();
    auto send = [=] { SendPtz(address, port, channel, code, preset); };
    // Commands without a stop are posted alone. Others get a second request with code 0 that goes
    // out ptzStopDelayMs later. Returns 1 when the worker accepted the post.
    if (!zslb::PtzNeedsStop(code)) return m_ptz.Post(send) ? 1 : 0;
    auto stop = [=] { SendPtz(address, port, channel, 0, 0); };
    return m_ptz.Post(send, stop, Timings().ptzStopDelayMs) ? 1 : 0;
}

// ---------------------------------------------------------------- queues

_FrameInfo *ZslbParser::GetNextFrame(FrameCopy &out) { return m_video.GetNextFrameCopy(out) ? &out.info : nullptr; }

int ZslbParser::GetVideoFrameLeft() { return m_video.GetLeftSize(); }

// Like every getter here, it copies into the caller's object and returns a pointer into that
// object, or null when the queue is empty.
_FrameInfo *ZslbParser::GetNextAudioFrame(FrameCopy &out) {
    return m_audio.GetNextFrameCopy(out) ? &out.info : nullptr;
}

_VideoFileInfo *ZslbParser::GetNextVideoFile(VideoFileCopy &out) {
    return m_recordings.GetNextVideoFileCopy(out) ? &out.info : nullptr;
}

_AlarmInfo *ZslbParser::GetNextAlarm(_AlarmInfo &out) { return m_alarms.GetNextAlarmCopy(out) ? &out : nullptr; }

_ChannelInfoSetting *ZslbParser::GetNextChanelInfo(_ChannelInfoSetting &out) {
    return m_channelSettings.GetNextChannelInfoCopy(out) ? &out : nullptr;
}

_NetworkSetting *ZslbParser::GetNextNetwork(_NetworkSetting &out) {
    return m_networks.GetNextNetworkCopy(out) ? &out : nullptr;
}

