#include "ZslbMctpFake.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../common/ConnectionThreads.h"

namespace {

using Clock = std::chrono::steady_clock;
// Every poll waits at most this long, so each loop checks m_stop at least this often and Stop
// takes effect within about that time.
constexpr int kPollMs = 20;
// A head longer than this with no blank line is handed to Decode as it is, which then records the
// fault.
constexpr size_t kMaxRequestHead = 1024;
// A larger Content-Length stops reading after the head, so the request is recorded without its
// body.
constexpr size_t kMaxRequestBody = 8192;
// Once a request's first byte has arrived, the rest must come within this time; a partial request
// is then returned for Decode.
constexpr int kRequestReadMs = 10000;

// One function of the service: its sequence numbers, what it does and the
// segments its request carries. Segment tokens: "n" the 4-byte channel count
// (1 to 16), "sel" a 4-byte stream selector (0 or 1), "one" the 4-byte value
// 1, "E" n entries of the record, "R" the whole record, or a byte count.
struct Function {
    const char *name;
    // The only sequence numbers Decode accepts for this function; a function may have several, and
    // functions may share one.
    std::vector<int> cseqs;
    // Reply returns the record for 'g', writes the request into it for 's', and for 'f' does
    // neither, answering with no segments.
    char kind;             // 'g' get, 's' set, 'f' save
    // A key of Records(); "video" is not one, so the "sel" segment must come before any "E" to
    // replace it with "main" or "sub".
    const char *record;    // "" none; "video" main or sub by selector
    // Decode checks the request's segments by position against these, both their count and each
    // size.
    std::vector<std::string> segments;
};

// Several functions share a record (GetUserList and ModifyUserInfo both use "user"), so a set is
// seen by the next get of any of them.
const std::vector<Function> &Functions() {
    static const std::vector<Function> table = {
        {"HI_SRDK_SYS_USERMNG_GetUserList", {80}, 'g', "user", {}},
        {"HI_SRDK_SYS_USERMNG_AddUser", {85}, 's', "adduser", {"R"}},
        {"HI_SRDK_SYS_USERMNG_DelUser", {85}, 's', "deluser", {"R"}},
        {"HI_SRDK_SYS_USERMNG_ModifyUserInfo", {84}, 's', "user", {"R"}},
        {"HI_SRDK_SYS_GetUserPrewPri", {46}, 'g', "prewpri", {"240"}},
        {"HI_SRDK_SYS_SetUserPrewPri", {84}, 's', "prewpri", {"R"}},
        {"HI_SRDK_SYS_GetSystemAttr", {58}, 'g', "system", {}},
        {"HI_SRDK_SYS_SetSystemAttr", {68}, 's', "system", {"R"}},
        {"HI_SRDK_SYS_GetDaylightAttr", {57}, 'g', "daylight", {}},
        {"HI_SRDK_SYS_SetDaylightAttr", {67}, 's', "daylight", {"R"}},
        {"HI_SRDK_DEV_GetDeviceInfo", {30}, 'g', "devinfo", {}},
        {"HI_SRDK_DEV_GetHddInfo", {84}, 'g', "hdd", {}},
        {"HI_SRDK_DEV_SaveFlash", {17, 19, 27, 87}, 'f', "", {}},
        {"HI_SRDK_DEV_GetPtzAttr", {22}, 'g', "ptz", {"n"}},
        {"HI_SRDK_DEV_SetPtzAttr", {26}, 's', "ptz", {"E", "n"}},
        {"HI_SRDK_MEDIA_GetVideoAttr", {1, 2}, 'g', "video", {"sel", "n"}},
        {"HI_SRDK_MEDIA_SetVideoAttr", {15, 16}, 's', "video", {"sel", "E", "n"}},
        {"HI_SRDK_ALARM_GetMDAttr", {2}, 'g', "md", {"n"}},
        {"HI_SRDK_ALARM_SetMDAttr", {20}, 's', "md", {"E", "n"}},
        {"HI_SRDK_ALARM_GetAlarmInAttr", {3}, 'g', "alarmin", {}},
        {"HI_SRDK_ALARM_SetAlarmInAttr", {18}, 's', "alarmin", {"R"}},
        {"HI_SRDK_ALARM_GetAlarmOutAttr", {4}, 'g', "alarmout", {}},
        {"HI_SRDK_ALARM_SetAlarmOutAttr", {18, 19}, 's', "alarmout", {"192"}},
        {"HI_SRDK_RECORDER_GetRecordAttr", {8}, 'g', "recattr", {"n"}},
        {"HI_SRDK_RECORDER_SetRecordAttr", {83}, 's', "recattr", {"E", "n"}},
        {"HI_SRDK_RECORDER_GetRecordSchedule", {9}, 'g', "recsched", {"n"}},
        {"HI_SRDK_RECORDER_SetRecordSchedule", {84}, 's', "recsched", {"E", "n"}},
        {"HI_SRDK_NET_Network_DHCP_Client_GetAttr", {31}, 'g', "dhcp", {}},
        {"HI_SRDK_NET_Network_DHCP_Client_SetAttr", {32}, 's', "dhcp", {"R"}},
        {"HI_SRDK_NET_Network_GetNetdevAttr", {32}, 'g', "netdev", {"64"}},
        {"HI_SRDK_NET_Network_SetNetdevAttr", {42}, 's', "netdev", {"64", "R"}},
        {"HI_SRDK_NET_Network_GetDNSList", {33}, 'g', "dns", {}},
        {"HI_SRDK_NET_Network_SetDNSList", {43}, 's', "dns", {"R"}},
        {"HI_SRDK_NET_Network_GetDefaultGateway", {34}, 'g', "gateway", {}},
        {"HI_SRDK_NET_Network_SetDefaultGateway", {44}, 's', "gateway", {"R"}},
        {"HI_SRDK_NET_GetWebServerPort", {35}, 'g', "webport", {}},
        {"HI_SRDK_NET_SetWebServerPort", {45}, 's', "webport", {"R"}},
        {"HI_SRDK_NET_GetMctpServerPort", {36}, 'g', "mctpport", {}},
        {"HI_SRDK_NET_SetMctpServerPort", {46}, 's', "mctpport", {"R"}},
        {"HI_SRDK_NET_GetPppoeAttr", {37}, 'g', "pppoe", {}},
        {"HI_SRDK_NET_SetPppoeAttr", {47}, 's', "pppoe", {"R"}},
        {"HI_SRDK_NET_GetDdnsAttr", {38}, 'g', "ddns", {"one"}},
        {"HI_SRDK_NET_SetDdnsAttr", {48}, 's', "ddns", {"R", "one"}},
        {"HI_SRDK_NET_MOBILE_GetOwspAttr", {51}, 'g', "owsp", {}},
        {"HI_SRDK_NET_MOBILE_SetOwspAttr", {60}, 's', "owsp", {"R"}},
        {"HI_SRDK_NET_MOBILE_GetAttr", {52, 62}, 'g', "mobile", {}},
        {"HI_SRDK_NET_MOBILE_SetAttr", {63}, 's', "mobile", {"R"}},
        {"HI_SRDK_NET_GetEmailAttr", {53}, 'g', "email", {}},
        {"HI_SRDK_NET_SetEmailAttr", {63}, 's', "email", {"R"}},
        {"HI_SRDK_BWIP_GetAttr", {54}, 'g', "bwip", {}},
        {"HI_SRDK_BWIP_SetAttr", {64}, 's', "bwip", {"R"}},
        {"HI_SRDK_NETSMS_GetAttr", {55}, 'g', "sms", {}},
        {"HI_SRDK_NETSMS_SetAttr", {65}, 's', "sms", {"R"}},
        {"HI_SRDK_FTP_GetAttr", {56}, 'g', "ftp", {}},
        {"HI_SRDK_FTP_SetAttr", {65}, 's', "ftp", {"R"}},
    };
    return table;
}

// Linear search by exact name; nullptr for a name not in the table, which Decode reports as an
// unknown function.
const Function *FindFunction(const std::string &name) {
    for (const auto &f : Functions())
        if (name == f.name) return &f;
    return nullptr;
}

// Callers must give four readable bytes; Decode checks the size of every segment read this way
// before Reply reads it again.
uint32_t Le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A line "<label><decimal>\r\n" at `at`; advances `at`. Digits only.
bool NumberLine(const std::string &text, size_t &at, const std::string &label, const std::string &end,
                long &value) {
    if (text.compare(at, label.size(), label) != 0) return false;
    size_t p = at + label.size();
    size_t q = p;
    while (q < text.size() && q - p < 9 && text[q] >= '0' && text[q] <= '9') ++q;
    if (q == p || text.compare(q, end.size(), end) != 0) return false;
    value = std::stol(text.substr(p, q - p));
    at = q + end.size();
    return true;
}

// Moves `at` only on a match, so a failed check leaves the position at the line that broke the
// layout.
bool ExactLine(const std::string &text, size_t &at, const std::string &line) {
    if (text.compare(at, line.size(), line) != 0) return false;
    at += line.size();
    return true;
}

std::string Sockname(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return "";
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

}  // namespace

// Size of one record and whether it repeats per channel; per-channel records are stored for 16
// channels. The map orders names, so a name's position is its alphabetical rank.
const std::map<std::string, ZslbMctpFake::RecordInfo> &ZslbMctpFake::Records() {
    static const std::map<std::string, RecordInfo> records = {
        {"user", {240, false}},    {"prewpri", {240, false}}, {"system", {56, false}},  {"daylight", {48, false}},
        {"devinfo", {472, false}}, {"hdd", {712, false}},     {"ptz", {48, true}},      {"main", {72, true}},
        {"sub", {72, true}},       {"md", {112, true}},       {"alarmin", {88, false}}, {"alarmout", {240, false}},
        {"recattr", {56, true}},   {"recsched", {208, true}}, {"dhcp", {104, false}},   {"netdev", {112, false}},
        {"dns", {8, false}},       {"gateway", {72, false}},  {"webport", {2, false}},  {"mctpport", {2, false}},
        {"pppoe", {200, false}},   {"ddns", {336, false}},    {"owsp", {40, false}},    {"mobile", {48, false}},
        {"email", {3376, false}},  {"bwip", {520, false}},    {"sms", {160, false}},    {"ftp", {124, false}},
        {"adduser", {64, false}},  {"deluser", {248, false}},
    };
    return records;
}

// Empty for an unknown name. Byte i of the record at alphabetical rank k is 1 + (k*53 + i*7) %
// 255, so every byte is 1 to 255 before the fixed fields below; for "adduser" (k 0) bytes 0 and 1
// are 1 and 8.
std::vector<uint8_t> ZslbMctpFake::InitialRecord(const std::string &name, bool loginFlag) {
    const auto &all = Records();
    auto it = all.find(name);
    if (it == all.end()) return {};
    const size_t k = size_t(std::distance(all.begin(), it));
    std::vector<uint8_t> r(it->second.size * (it->second.perChannel ? 16 : 1));
    for (size_t i = 0; i < r.size(); ++i) r[i] = uint8_t(1 + (k * 53 + i * 7) % 255);
    // Five bytes: the four characters and their terminating zero, at offset 96.
    if (name == "devinfo") std::memcpy(r.data() + 96, "9612", 5);
    // The only byte that depends on the constructor's loginFlag.
    if (name == "user") r[205] = loginFlag ? 1 : 0;
    if (name == "system") {
        // The video system: a small number, as devices send it.
        const uint8_t videoSystem[4] = {1, 0, 0, 0};
        // Bytes 4 to 7 hold 1 as a little-endian word instead of the pattern.
        std::memcpy(r.data() + 4, videoSystem, 4);
    }
    return r;
}

// Every record is filled before Start, so the first get of any function already has data.
ZslbMctpFake::ZslbMctpFake(int port, bool loginFlag) : m_requestedPort(port), m_loginFlag(loginFlag) {
    for (const auto &r : Records()) m_records[r.first] = InitialRecord(r.first, loginFlag);
}

ZslbMctpFake::~ZslbMctpFake() { Stop(); }

// The second listener reuses the port the first one got; when it fails m_listen2 stays negative
// and AcceptLoop polls only the first. m_stop is cleared here so Start works again after Stop.
bool ZslbMctpFake::Start() {
    m_listen = toolconnections::ListenOnLoopback(m_requestedPort, &m_port, "127.0.0.1");
    if (m_listen < 0) return false;
    int second = 0;
    m_listen2 = toolconnections::ListenOnLoopback(m_port, &second, "127.0.0.2");
    m_stop = false;
    m_acceptThread = std::thread(&ZslbMctpFake::AcceptLoop, this);
    return true;
}

// The accept thread is joined first so no connection is added afterwards; the list is taken out
// under the lock but joined outside it, because each Serve takes m_lock as its last step. A second
// call finds nothing to join and both descriptors already at -1.
void ZslbMctpFake::Stop() {
    m_stop = true;
    if (m_acceptThread.joinable()) m_acceptThread.join();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> l(m_lock);
        all.swap(m_connections);
    }
    for (auto &c : all)
        if (c->thread.joinable()) c->thread.join();
    for (int *fd : {&m_listen, &m_listen2})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void ZslbMctpFake::AcceptLoop() {
    while (!m_stop) {
        pollfd p[2] = {{m_listen, POLLIN, 0}, {m_listen2, POLLIN, 0}};
        // With no second listener only the first pollfd is passed; a timeout or error just
        // rechecks m_stop.
        if (poll(p, m_listen2 >= 0 ? 2 : 1, kPollMs) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || !(p[i].revents & POLLIN)) continue;
            int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            // Without Nagle's delay the small pieces Write sends apart leave at once and tend to
            // reach the client as separate reads.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            c->local = Sockname(fd);
            // Joins threads of connections that have finished, so the list holds only live ones
            // and threads do not pile up.
            Reap();
            std::lock_guard<std::mutex> l(m_lock);
            // Ids start at 1 and count every accepted connection, so Connects() includes those
            // already reaped.
            c->id = ++m_connects;
            m_connections.push_back(c);
            // The thread is started while the lock is held, so the connection is in the list with
            // its thread before Stop or Reap can look at it.
            c->thread = std::thread(&ZslbMctpFake::Serve, this, c);
            m_changed.notify_all();
        }
    }
}

// Finished connections are taken out under the lock and joined after it; finished is set as
// Serve's last step, so each join returns promptly.
void ZslbMctpFake::Reap() {
    std::vector<std::shared_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> l(m_lock);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished) {
                done.push_back(*it);
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &c : done)
        if (c->thread.joinable()) c->thread.join();
}

// ---------------------------------------------------------------- one connection

// Reads one request: the head up to its empty line, then the body by its
// Content-Length. False when the client closed (or the fake stops) first.
bool ZslbMctpFake::ReadRequest(Connection &c, std::vector<uint8_t> &bytes) {
    bytes.clear();
    size_t want = 0;   // 0 while the head is incomplete
    const auto end = Clock::now() + std::chrono::milliseconds(kRequestReadMs);
    bool started = false;
    while (!m_stop) {
        // Done once the body the head announced has fully arrived.
        if (want && bytes.size() >= want) return true;
        // The deadline counts only after the first byte, so a client idle between requests waits
        // until it closes or the fake stops.
        if (started && Clock::now() > end) return !bytes.empty();
        pollfd p{c.fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        uint8_t b[4096];
        // The head a byte at a time, then no more than the body.
        size_t ask = want ? std::min(sizeof b, want - bytes.size()) : 1;
        ssize_t n = recv(c.fd, b, ask, 0);
        // 0 is the client's orderly close; a receive error is treated the same way.
        if (n <= 0) return false;
        if (!started) started = true;
        bytes.insert(bytes.end(), b, b + n);
        if (!want) {
            if (bytes.size() >= 4 && std::memcmp(bytes.data() + bytes.size() - 4, "\r\n\r\n", 4) == 0) {
                std::string head(bytes.begin(), bytes.end());
                size_t at = head.find("Content-Length:");
                long length = 0;
                // NumberLine needs the blank line right after the digits, so Content-Length must
                // be the head's last line; otherwise the head is returned alone.
                if (at == std::string::npos || !NumberLine(head, at, "Content-Length:", "\r\n\r\n", length) ||
                    length < 0 || size_t(length) > kMaxRequestBody)
                    return true;   // Decode names the fault
                // Example: a 120-byte head with Content-Length:30 sets want to 150.
                want = bytes.size() + size_t(length);
            } else if (bytes.size() > kMaxRequestHead) {
                return true;
            }
        }
    }
    return false;
}

// Checks run in a fixed order and the first failure sets layoutError and returns what was read so
// far; each "return err = ..., r" stores the text, then returns r.
MctpSeenRequest ZslbMctpFake::Decode(const std::vector<uint8_t> &bytes) const {
    MctpSeenRequest r;
    r.bytes = bytes;
    std::string &err = r.layoutError;
    const std::string text(bytes.begin(), bytes.end());
    size_t at = 0;
    if (!ExactLine(text, at, "REMOTE ")) return err = "no REMOTE", r;
    size_t space = text.find(' ', at);
    if (space == std::string::npos) return err = "no function name", r;
    r.function = text.substr(at, space - at);
    at = space;
    if (!ExactLine(text, at, " MCTP/1.0\r\n")) return err = "request line", r;
    long cseq = 0, length = 0;
    if (!NumberLine(text, at, "CSeq:", "\r\n", cseq)) return err = "CSeq line", r;
    r.cseq = int(cseq);
    if (!ExactLine(text, at, "Accept:text/HDP\r\n")) return err = "Accept line", r;
    if (!ExactLine(text, at, "Content-Type:text/HDP\r\n")) return err = "Content-Type line", r;
    if (!ExactLine(text, at, "Func-Version:0x10\r\n")) return err = "Func-Version line", r;
    if (!NumberLine(text, at, "Content-Length:", "\r\n\r\n", length)) return err = "Content-Length line", r;
    // The Content-Length must equal exactly the bytes left after the head.
    if (size_t(length) != text.size() - at)
        return err = "Content-Length " + std::to_string(length) + " for a body of " + std::to_string(text.size() - at),
               r;
    long k = 0;
    // 0 to 3 segments; each must be numbered 1, 2, 3 in order, with a blank line between its
    // Data-Length and its raw bytes.
    if (!NumberLine(text, at, "Segment-Num:", "\r\n", k) || k > 3) return err = "Segment-Num line", r;
    for (long i = 1; i <= k; ++i) {
        long seq = 0, d = 0;
        if (!NumberLine(text, at, "Segment-Seq:", "\r\n", seq) || seq != i) return err = "Segment-Seq line", r;
        if (!NumberLine(text, at, "Data-Length:", "\r\n\r\n", d) || size_t(d) > text.size() - at)
            return err = "Data-Length line", r;
        r.segments.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at) + d);
        at += size_t(d);
    }
    // Nothing may follow the last segment.
    if (at != text.size()) return err = "bytes after the last segment", r;

    const Function *f = FindFunction(r.function);
    if (!f) return err = "unknown function " + r.function, r;
    if (std::find(f->cseqs.begin(), f->cseqs.end(), r.cseq) == f->cseqs.end())
        return err = "CSeq " + std::to_string(r.cseq) + " for " + r.function, r;
    if (r.segments.size() != f->segments.size()) return err = "segment count of " + r.function, r;
    // The channel count is the last segment where there is one.
    long n = 0;
    // The channel count is read before the other segments are sized, because "E" depends on it
    // even where "n" comes after "E", as in SetPtzAttr.
    for (size_t i = 0; i < f->segments.size(); ++i)
        if (f->segments[i] == "n") {
            if (r.segments[i].size() != 4) return err = "channel-count segment size", r;
            n = long(Le32(r.segments[i].data()));
            // 0 is allowed and then makes every "E" segment empty.
            if (n < 0 || n > 16) return err = "channel count " + std::to_string(n), r;
        }
    std::string record = f->record;
    for (size_t i = 0; i < f->segments.size(); ++i) {
        const std::string &t = f->segments[i];
        const auto &s = r.segments[i];
        size_t expect = 0;
        if (t == "n") continue;
        if (t == "sel") {
            if (s.size() != 4 || Le32(s.data()) > 1) return err = "stream selector", r;
            record = Le32(s.data()) == 0 ? "main" : "sub";
            // The selector picks both the record and the sequence number: gets need 1 or 2, sets
            // 15 or 16; GetVideoAttr with selector 1 needs CSeq 2.
            if (r.cseq != (f->kind == 'g' ? 1 : 15) + int(Le32(s.data()))) return err = "CSeq for the stream", r;
            continue;
        }
        if (t == "one") {
            if (s.size() != 4 || Le32(s.data()) != 1) return err = "value segment is not 1", r;
            continue;
        }
        if (t == "E")
            expect = Records().at(record).size * size_t(n);
        else if (t == "R")
            expect = Records().at(record).size;
        else
            expect = size_t(std::stoul(t));
        if (s.size() != expect)
            return err = "segment " + std::to_string(i + 1) + " of " + r.function + " holds " +
                         std::to_string(s.size()) + " bytes, not " + std::to_string(expect),
                   r;
    }
    return r;
}

std::vector<uint8_t> ZslbMctpFake::Reply(const MctpSeenRequest &r, const MctpFault &fault) {
    // A request that broke the layout still gets the status lines, with a body of no segments.
    const Function *f = r.layoutError.empty() ? FindFunction(r.function) : nullptr;
    std::string body;
    if (f && f->kind == 'g') {
        std::string record = f->record;
        long n = 0;
        for (size_t i = 0; i < f->segments.size(); ++i) {
            if (f->segments[i] == "sel") record = Le32(r.segments[i].data()) == 0 ? "main" : "sub";
            if (f->segments[i] == "n") n = long(Le32(r.segments[i].data()));
        }
        std::vector<uint8_t> data;
        {
            std::lock_guard<std::mutex> l(m_lock);
            data = m_records[record];
        }
        // A per-channel record is stored for 16 channels but answered for n; "md" with n 2 returns
        // 224 bytes.
        if (Records().at(record).perChannel) data.resize(Records().at(record).size * size_t(n));
        body = "Segment-Num:1\r\nSegment-Seq:1\r\n";
        // "none" drops the Data-Length line, an empty value writes the true size, any other text
        // goes out as given.
        if (fault.dataLength != "none")
            body += "Data-Length:" + (fault.dataLength.empty() ? std::to_string(data.size()) : fault.dataLength);
        body += "\r\n\r\n";
        body.append(data.begin(), data.end());
    } else {
        body = "Segment-Num:0\r\n";
    }
    // Each data segment overwrites the start of the stored record, cut to its size; an "E" of n
    // entries replaces the first n channels and the 192-byte alarmout segment the first 192 of 240
    // bytes.
    if (f && f->kind == 's') {
        // The write takes effect.
        std::string record = f->record;
        long n = 0;
        for (size_t i = 0; i < f->segments.size(); ++i) {
            if (f->segments[i] == "sel") record = Le32(r.segments[i].data()) == 0 ? "main" : "sub";
            if (f->segments[i] == "n") n = long(Le32(r.segments[i].data()));
        }
        std::lock_guard<std::mutex> l(m_lock);
        std::vector<uint8_t> &stored = m_records[record];
        for (size_t i = 0; i < f->segments.size(); ++i) {
            const std::string &t = f->segments[i];
            if (t == "n" || t == "sel" || t == "one") continue;
            // Only SetNetdevAttr has two segments starting with "64": that segment is skipped and
            // the block after it is stored.
            if (f->segments.size() == 2 && t == "64") continue;   // the interface name before the block
            const auto &s = r.segments[i];
            std::copy(s.begin(), s.begin() + long(std::min(s.size(), stored.size())), stored.begin());
        }
        (void)n;
    }

    // contentLength works like dataLength: empty gives the true size, "none" drops the line, other
    // text is sent as given.
    const std::string length =
        fault.contentLength.empty() ? std::to_string(body.size()) : fault.contentLength;
    std::string lines;
    if (!fault.noStatus) lines += "MCTP/1.0 200 OK\r\n";
    lines += "CSeq:" + std::to_string(r.cseq) + "\r\n";
    if (!fault.noCode) lines += "Return-Code:" + std::to_string(fault.returnCode) + "\r\n";
    if (fault.lengthElsewhere) {
        lines += "Content-Type:text/HDP\r\nFunc-Version:0x10\r\n";
    } else {
        // The devices' head: the Content-Length digits start at byte 82.
        const size_t used = lines.size() + std::strlen("Content-Length:");
        if (used + 9 <= 82) lines += "Device:" + std::string(82 - used - 9, 'x') + "\r\n";
    }
    std::string head = lines;
    if (fault.contentLength != "none") head += "Content-Length:" + length + "\r\n";
    head += "\r\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bool ZslbMctpFake::Write(Connection &c, const std::vector<uint8_t> &bytes, const MctpFault &fault) {
    // Cut points: the fault's own, one every `trickle` bytes and the end, sorted; 250 bytes with
    // trickle 100 go out as 100, 100 and 50. Points past the end are clamped.
    std::vector<size_t> cuts = fault.cuts;
    if (fault.trickle)
        for (size_t at = fault.trickle; at < bytes.size(); at += fault.trickle) cuts.push_back(at);
    cuts.push_back(bytes.size());
    std::sort(cuts.begin(), cuts.end());
    size_t done = 0;
    for (size_t cut : cuts) {
        cut = std::min(cut, bytes.size());
        while (done < cut) {
            if (m_stop) return false;
            pollfd p{c.fd, POLLOUT, 0};
            if (poll(&p, 1, kPollMs) <= 0) continue;
            // Non-blocking after poll, so a full buffer only retries; MSG_NOSIGNAL turns a closed
            // peer into an error instead of a signal.
            ssize_t n = send(c.fd, bytes.data() + done, cut - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            done += size_t(n);
        }
        // Pieces apart, so that they tend to arrive in reads of their own.
        if (cut < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void ZslbMctpFake::Serve(std::shared_ptr<Connection> c) {
    std::vector<uint8_t> bytes;
    bool clientClosed = false, dropped = false;
    while (!m_stop) {
        if (!ReadRequest(*c, bytes)) {
            // A failed read counts as the client's close unless the fake is stopping; receive
            // errors are counted the same way.
            clientClosed = !m_stop;
            break;
        }
        MctpSeenRequest r = Decode(bytes);
        r.connection = c->id;
        r.local = c->local;
        MctpFault fault;
        {
            std::lock_guard<std::mutex> l(m_lock);
            auto it = m_faults.find(r.function);
            // The "" entry is the fault for every function without one of its own; with neither,
            // the default MctpFault applies.
            if (it == m_faults.end()) it = m_faults.find("");
            if (it != m_faults.end()) fault = it->second;
        }
        // The answer, and with it a set's write, is made before the request is recorded, so a test
        // woken by WaitForRequests already sees the new record.
        std::vector<uint8_t> reply = Reply(r, fault);
        {
            std::lock_guard<std::mutex> l(m_lock);
            m_requests.push_back(r);
            m_changed.notify_all();
        }
        if (fault.silent) continue;   // the next read sees the client's close
        if (fault.closeMidWait) {
            // Half the answer goes out in one piece without the fault's cuts, then the connection
            // closes and counts as dropped.
            reply.resize(reply.size() / 2);
            Write(*c, reply, MctpFault());
            dropped = true;
            break;
        }
        if (!Write(*c, reply, fault)) break;
    }
    // The descriptor is closed by its own thread before finished is set, so a reaped connection
    // holds no socket.
    close(c->fd);
    c->fd = -1;
    std::lock_guard<std::mutex> l(m_lock);
    if (clientClosed) ++m_closes;
    if (dropped) ++m_dropped;
    c->finished = true;
    m_changed.notify_all();
}

// ---------------------------------------------------------------- queries

std::vector<MctpSeenRequest> ZslbMctpFake::Requests() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_requests;
}

// Each entry reads "<function>: <error>", in arrival order.
std::vector<std::string> ZslbMctpFake::LayoutErrors() const {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> l(m_lock);
    for (const auto &r : m_requests)
        if (!r.layoutError.empty()) out.push_back(r.function + ": " + r.layoutError);
    return out;
}

// Counts every request since the start or the last ClearRequests, not only new ones.
bool ZslbMctpFake::WaitForRequests(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= count; });
}

int ZslbMctpFake::Connects() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_connects;
}

int ZslbMctpFake::Closes() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_closes;
}

int ZslbMctpFake::Dropped() const {
    std::lock_guard<std::mutex> l(m_lock);
    return m_dropped;
}

bool ZslbMctpFake::WaitAllClosed(int timeoutMs) const {
    std::unique_lock<std::mutex> l(m_lock);
    return m_changed.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] {
        // Only connections still listed are checked; reaped ones had finished already.
        for (const auto &c : m_connections)
            if (!c->finished) return false;
        return true;
    });
}

void ZslbMctpFake::ClearRequests() {
    std::lock_guard<std::mutex> l(m_lock);
    m_requests.clear();
}

// A copy; empty for a name that is not stored.
std::vector<uint8_t> ZslbMctpFake::Record(const std::string &name) const {
    std::lock_guard<std::mutex> l(m_lock);
    auto it = m_records.find(name);
    return it == m_records.end() ? std::vector<uint8_t>() : it->second;
}

void ZslbMctpFake::SetRecord(const std::string &name, const std::vector<uint8_t> &bytes) {
    std::lock_guard<std::mutex> l(m_lock);
    std::vector<uint8_t> &r = m_records[name];
    // Overwrites only the record's start and never changes its size; an unknown name gets an empty
    // entry and nothing is copied.
    std::copy(bytes.begin(), bytes.begin() + long(std::min(bytes.size(), r.size())), r.begin());
}

void ZslbMctpFake::SetMediaPort(int port) {
    // Two bytes, low first: port 8000 (0x1F40) stores 0x40, 0x1F.
    SetRecord("mctpport", {uint8_t(port & 0xFF), uint8_t((port >> 8) & 0xFF)});
}

void ZslbMctpFake::SetFault(const std::string &function, const MctpFault &fault) {
    std::lock_guard<std::mutex> l(m_lock);
    // An empty function name sets the fault every function without its own uses.
    m_faults[function] = fault;
}

void ZslbMctpFake::ClearFaults() {
    std::lock_guard<std::mutex> l(m_lock);
    m_faults.clear();
}
