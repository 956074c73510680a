// DDNS lookups that turn a device name into the dotted address to connect to.
#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "NetUtils.h"
#include "OwspParser.h"
#include "OwspWire.h"

namespace {

constexpr int kReplyLimit = 1024;

// A lookup result is used as a connection address only when it is a real
// IPv4 address; 0.0.0.0 would reach this machine instead of the device.
bool IsUsableIpv4(const char *text) {
    struct in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    return a.s_addr != 0;
}

// Control characters in the address would change the request itself.
bool HasControlCharacters(const char *text) {
    for (const char *p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return true;
    return false;
}

using Clock = std::chrono::steady_clock;

// One read that waits for data until `deadline` at the latest, in short
// slices so that a Stop (cancel) is seen at once. -1 cancelled or failed, 0
// nothing came in time or the service closed, else the bytes read.
int RecvBefore(int sock, void *buf, int size, Clock::time_point deadline, const std::atomic<bool> &cancel) {
    for (;;) {
        if (cancel.load()) return -1;
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (rest <= 0) return 0;
        struct pollfd p;
        p.fd = sock;
        p.events = POLLIN;
        p.revents = 0;
        int r = poll(&p, 1, static_cast<int>(rest < 20 ? rest : 20));
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0) return RecvIfReady(sock, buf, size);
    }
}

Clock::time_point ReadDeadline() { return Clock::now() + std::chrono::milliseconds(GetRecvTimeoutMs()); }

// Reads into buf until at least `want` bytes are held, the limit is reached,
// a read brings nothing or the receive time-out has passed in all. Returns the
// bytes held.
int ReadAtLeast(int sock, uint8_t *buf, int limit, int want, const std::atomic<bool> &cancel) {
    const auto deadline = ReadDeadline();
    int have = 0;
    while (have < want && have < limit) {
        int n = RecvBefore(sock, buf + have, limit - have, deadline, cancel);
        if (n <= 0) break;
        have += n;
    }
    return have;
}

}  // namespace

int OwspParser::ResolveDdnsHttp(const char *address) {
    if (!address || HasControlCharacters(address)) return -1;
    const OwspDdnsSettings settings = DdnsSettings();
    if (settings.httpWebHost.empty()) return -1;

    int sock = CreateTcpSocket();
    if (sock < 0) return -1;
    // The lookup runs inside StartStream: a Stop gives it up like the device's
    // own connect, so stopping a tile never waits for a DDNS service.
    if (ConnectWithTimeout(sock, settings.httpWebHost.c_str(), settings.httpPort, &m_abortConnect) != 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }
    std::string request =
        "GET / HTTP/1.1\r\nAccept-Language: zh-cn\r\nAccept-Encoding: gzip, deflate\r\n"
        "User-Agent: DDNS-dvr-v2.0\r\nHost: ";
    request += address;
    request += "\r\nConnection: Keep-Alive\r\n\r\n\r\n";
    if (SendData(sock, request.data(), static_cast<int>(request.size())) <= 0) {
        CloseSocket(sock);
        return -1;
    }

    // The reply is kept NUL-terminated so the text searches stop at its end.
    // It may arrive in pieces: read until the address and the header behind
    // it are both there, the headers end, the limit is reached, nothing more
    // comes or the receive time-out has passed in all (a service trickling
    // bytes must not hold the lookup much longer than one read would).
    char reply[kReplyLimit + 1] = {0};
    int have = 0;
    const char *start = nullptr;
    const char *end = nullptr;
    const auto deadline = ReadDeadline();
    while (have < kReplyLimit) {
        int n = RecvBefore(sock, reply + have, kReplyLimit - have, deadline, m_abortConnect);
        if (n <= 0) break;
        have += n;
        reply[have] = 0;
        start = std::strstr(reply, "http://");
        end = start ? std::strstr(start + 7, "Content-Length") : nullptr;
        if (end || std::strstr(reply, "\r\n\r\n")) break;  // found, or the headers ended without it
    }
    CloseSocket(sock);
    if (have <= 0 || !start || !end) return -1;

    const char *from = start + 7;
    const char *to = end - 2;  // the line end in front of the header
    if (to <= from) return -1;
    char found[256];
    size_t length = static_cast<size_t>(to - from);
    if (length > sizeof found - 1) length = sizeof found - 1;
    std::memcpy(found, from, length);
    found[length] = 0;
    if (!IsUsableIpv4(found)) return -1;

    std::lock_guard<std::mutex> lock(m_textLock);
    std::snprintf(m_resolvedAddress, sizeof m_resolvedAddress, "%s", found);
    return 1;
}

int OwspParser::ResolveDdnsTcp(const char *address) {
    if (!address) return -1;
    const OwspDdnsSettings settings = DdnsSettings();
    std::string host = settings.tcpHost;
    if (host.empty()) {
        const char *dot = std::strchr(address, '.');
        if (!dot) return -1;
        host = std::string("ddns") + dot;
    }

    int sock = CreateTcpSocket();
    if (sock < 0) return -1;
    if (ConnectWithTimeout(sock, host.c_str(), settings.tcpPort, &m_abortConnect) != 0) {
        SetStatus(Statue_CONNECT_FAIL);
        return -1;
    }

    // Greeting: two words to echo and the challenge. The service sends it in
    // one piece; a shorter greeting leaves the missing words zero.
    uint8_t greeting[kReplyLimit] = {0};
    int have = ReadAtLeast(sock, greeting, kReplyLimit, 12, m_abortConnect);
    if (have <= 0) {
        CloseSocket(sock);
        return -1;
    }
    uint8_t head[24] = {0};
    std::memcpy(head, greeting, have < 24 ? static_cast<size_t>(have) : sizeof head);
    const uint32_t wordA = ReadLE32(head);
    const uint32_t wordB = ReadLE32(head + 4);
    const uint32_t challenge = ReadLE32(head + 8);

    uint8_t request[112] = {0};
    WriteLE32(request, wordA);
    WriteLE32(request + 4, 3);
    WriteLE32(request + 8, 0);
    WriteLE32(request + 12, wordB);
    std::memcpy(request + 32, address, strnlen(address, 63));
    WriteLE32(request + 96, challenge * challenge);  // modulo 2^32
    if (SendData(sock, request, sizeof request) <= 0) {
        CloseSocket(sock);
        return -1;
    }

    // The address field ends at byte 16: a shorter reply has no address.
    uint8_t reply[kReplyLimit] = {0};
    have = ReadAtLeast(sock, reply, kReplyLimit, 16, m_abortConnect);
    CloseSocket(sock);
    if (have < 16) return -1;
    char found[32];
    std::snprintf(found, sizeof found, "%d.%d.%d.%d", reply[12], reply[13], reply[14], reply[15]);
    if (!IsUsableIpv4(found)) return -1;

    std::lock_guard<std::mutex> lock(m_textLock);
    std::snprintf(m_resolvedAddress, sizeof m_resolvedAddress, "%s", found);
    return 1;
}
