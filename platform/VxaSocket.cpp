/*
 * Wraps POSIX IPv4 sockets and local-time conversions behind small C-style calls. Most calls
 * return 1 or 0, or a descriptor, and where asked they report a numeric code and an error text
 * through caller buffers. The send and receive calls pass MSG_DONTWAIT, so they never wait
 * themselves. The Wait variants first poll through PollOne for up to the time-out and then make
 * the same single attempt. Calls interrupted by a signal are retried. A connect can either wait a
 * bounded time, or be started here and completed later through WaitConnect.
 */
#include "VxaSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VxaThread.h"

namespace {

// The largest piece SendAll gives one send: 3000 bytes go out as 1460, 1460 and 80 when each is
// taken whole.
const int kChunk = 1460;

void CopyErr(char *out, int size, const char *text) {
    if (!out || size <= 0) return;
    std::snprintf(out, static_cast<size_t>(size), "%s", text);
}

void CopySysErr(char *out, int size, int err) {
    char buf[256];
    // The GNU strerror_r returns the text pointer, which may point to a static string rather than
    // buf, so the returned pointer is what gets copied.
    const char *text = strerror_r(err, buf, sizeof buf);
    CopyErr(out, size, text);
}

void SetCode(int *out, int code) {
    if (out) *out = code;
}

bool MakeAddr(const char *ip, uint16_t port, sockaddr_in *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    // A null IP means any local address, which suits Bind. The connect and send-to calls refuse a
    // null IP themselves.
    if (!ip) {
        addr->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    // IsIpText refuses the broadcast address before inet_pton parses the text again into addr.
    if (!VXA_F_SYS_SOCKET_IsIpText(ip)) return false;
    return inet_pton(AF_INET, ip, &addr->sin_addr) == 1;
}

void AddrToText(const sockaddr_in &addr, char *out_ip, uint16_t *out_port) {
    if (out_ip) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        // out_ip needs INET_ADDRSTRLEN (16) bytes, since the copy includes the terminator.
        std::memcpy(out_ip, text, std::strlen(text) + 1);
    }
    if (out_port) *out_port = ntohs(addr.sin_port);
}

// poll for one event, retrying after signals with the time that is left.
// >0 ready, 0 time-out, <0 error.
int PollOne(int fd, short events, int timeoutMs) {
    if (fd < 0) return -1;
    // A time-out of 0 or less polls once without waiting. The deadline is fixed up front, so a
    // retry after a signal waits only the time left: for 500 ms with a signal at 200 ms, the next
    // poll waits about 300.
    int64_t deadline = VXA_F_THREAD_NowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        pollfd p{fd, events, 0};
        int64_t left = deadline - VXA_F_THREAD_NowMs();
        if (left < 0) left = 0;
        int rc = poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        // An invalid descriptor counts as an error. POLLERR or POLLHUP still count as ready, and
        // the send or recv that follows then reports the failure.
        if (rc > 0 && (p.revents & POLLNVAL)) return -1;
        return rc;
    }
}

}  // namespace

int VXA_F_SYS_SOCKET_IsIpText(const char *ip) {
    if (!ip) return 0;
    in_addr a;
    if (inet_pton(AF_INET, ip, &a) != 1) return 0;
    // Only dotted IPv4 text parses, and the broadcast address is refused.
    return a.s_addr == htonl(INADDR_BROADCAST) ? 0 : 1;
}

int VXA_F_SYS_SOCKET_InitSocketLib() { return 1; }

void VXA_F_SYS_SOCKET_UninitSocketLib() {}

int VXA_F_SYS_SOCKET_Create(int in_iUdp) {
    // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
    int fd = socket(AF_INET, (in_iUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    return fd < 0 ? -1 : fd;
}

int VXA_F_SYS_SOCKET_SetBlockMode(int s, int in_iMode) {
    if (s < 0) return 0;
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0) return 0;
    // Mode 0 makes the socket non-blocking; any other value clears O_NONBLOCK.
    flags = in_iMode == 0 ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) == 0 ? 1 : 0;
}

int VXA_F_SYS_SOCKET_Bind(int s, const char *in_szIp, uint16_t in_usPort) {
    sockaddr_in addr;
    if (s < 0 || !MakeAddr(in_szIp, in_usPort, &addr)) return 0;
    int one = 1;
    // Lets a listener rebind a port still held by old connections in TIME_WAIT. A failure here is
    // ignored, and bind decides the result.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 ? 1 : 0;
}

int VXA_F_SYS_SOCKET_Listen(int s) {
    if (s < 0) return 0;
    return listen(s, 5) == 0 ? 1 : 0;
}

int VXA_F_SYS_SOCKET_Accept(int s, char *out_szIp, uint16_t *out_pusPort) {
    if (s < 0) return -1;
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    int fd = accept4(s, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    AddrToText(addr, out_szIp, out_pusPort);
    return fd;
}

int VXA_F_SYS_SOCKET_BlockConnect(int s, const char *in_szIp, uint16_t in_usPort) {
    sockaddr_in addr;
    // Meant for a non-blocking socket: an attempt still in progress returns 1, and WaitConnect
    // must then follow. A null IP passes MakeAddr as any address but is refused here.
    if (s < 0 || !MakeAddr(in_szIp, in_usPort, &addr) || !in_szIp) return 0;
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 1;
    return (errno == EINPROGRESS || errno == EALREADY) ? 1 : 0;
}

int VXA_F_SYS_SOCKET_Connect(int s, const char *in_szIp, uint16_t in_usPort, int in_iTimeoutMs) {
    sockaddr_in addr;
    if (s < 0 || !in_szIp || !MakeAddr(in_szIp, in_usPort, &addr)) return 0;
    int rc;
    do {
        rc = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 1;
    if (errno != EINPROGRESS) return 0;
    // With no time-out, an attempt in progress returns 1 before anyone knows whether it will
    // succeed.
    if (in_iTimeoutMs < 1) return 1;
    if (PollOne(s, POLLOUT, in_iTimeoutMs) <= 0) return 0;
    // Writable also means "refused": only SO_ERROR 0 is a connection.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
    return 1;
}

int VXA_F_SYS_SOCKET_WaitConnect(int s, int in_iTimeoutMs) {
    // Returns 0 when the socket became writable, 1 on time-out and 2 on a poll error. A time-out
    // under 1 ms returns 0 without polling.
    if (in_iTimeoutMs < 1) return 0;
    int rc = PollOne(s, POLLOUT, in_iTimeoutMs);
    if (rc < 0) return 2;
    return rc == 0 ? 1 : 0;
}

int VXA_F_SYS_SOCKET_Send(int s, const char *in_pData, int in_iLen, int *out_piCode, char *out_szErr, int in_iErrSize,
                          int *out_piSent) {
    // Codes: 0 when sent, with *out_piSent possibly fewer than in_iLen; -1 would block; -2 for a
    // bad argument or a socket error.
    if (out_piSent) *out_piSent = 0;
    if (s < 0 || !in_pData || in_iLen < 0) {
        SetCode(out_piCode, -2);
        CopyErr(out_szErr, in_iErrSize, "invalid argument");
        return 0;
    }
    if (in_iLen == 0) {
        SetCode(out_piCode, 0);
        return 1;
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns writing to a closed peer into EPIPE instead of SIGPIPE, and
        // MSG_DONTWAIT keeps even a blocking socket from waiting.
        n = send(s, in_pData, static_cast<size_t>(in_iLen), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        if (out_piSent) *out_piSent = static_cast<int>(n);
        SetCode(out_piCode, 0);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetCode(out_piCode, -1);
        CopyErr(out_szErr, in_iErrSize, "would block");
        return 0;
    }
    int err = errno;
    SetCode(out_piCode, -2);
    CopySysErr(out_szErr, in_iErrSize, err);
    return 0;
}

int VXA_F_SYS_SOCKET_WaitSend(int s, const char *in_pData, int in_iLen, int *out_piCode, char *out_szErr,
                              int in_iErrSize, int in_iTimeoutMs, int *out_piSent) {
    if (out_piSent) *out_piSent = 0;
    // A time-out leaves code 1 and a poll failure -2. A time-out of 0 or less skips the poll and
    // tries at once.
    if (in_iTimeoutMs > 0) {
        int rc = PollOne(s, POLLOUT, in_iTimeoutMs);
        if (rc < 0) {
            SetCode(out_piCode, -2);
            CopyErr(out_szErr, in_iErrSize, "select error");
            return 0;
        }
        if (rc == 0) {
            SetCode(out_piCode, 1);
            CopyErr(out_szErr, in_iErrSize, "time out");
            return 0;
        }
    }
    return VXA_F_SYS_SOCKET_Send(s, in_pData, in_iLen, out_piCode, out_szErr, in_iErrSize, out_piSent);
}

int VXA_F_SYS_SOCKET_Recv(int s, char *out_pBuf, int *inout_piLen, int *out_piCode, char *out_szErr,
                          int in_iErrSize) {
    // Codes: 0 with return 1 for data, 0 with return 0 when the peer closed, 1 for no data yet, -1
    // for bad input or a socket error. The code alone cannot tell data from a close.
    if (!out_pBuf || !inout_piLen) {
        SetCode(out_piCode, -1);
        CopyErr(out_szErr, in_iErrSize,
                "VXA_F_SYS_SOCKET_Recv out_pRecvDataBuf or inout_pRecvDataLen is NULL.");
        return 0;
    }
    if (s < 0 || *inout_piLen <= 0) {
        SetCode(out_piCode, -1);
        CopyErr(out_szErr, in_iErrSize, "invalid argument");
        return 0;
    }
    ssize_t n;
    do {
        // One read of at most *inout_piLen bytes. The length is rewritten with the number that
        // arrived, or with 0 on any failure.
        n = recv(s, out_pBuf, static_cast<size_t>(*inout_piLen), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *inout_piLen = static_cast<int>(n);
        SetCode(out_piCode, 0);
        return 1;
    }
    *inout_piLen = 0;
    if (n == 0) {
        SetCode(out_piCode, 0);
        CopyErr(out_szErr, in_iErrSize, "VXA_F_SYS_SOCKET_Recv peer close.");
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetCode(out_piCode, 1);
        CopyErr(out_szErr, in_iErrSize, "no data.");
        return 0;
    }
    int err = errno;
    SetCode(out_piCode, -1);
    CopySysErr(out_szErr, in_iErrSize, err);
    return 0;
}

int VXA_F_SYS_SOCKET_WaitRecv(int s, char *out_pBuf, int *inout_piLen, int *out_piCode, char *out_szErr,
                              int in_iErrSize, int in_iTimeoutMs) {
    // A time-out here reports code 2, while Recv uses 1 for no data, so callers can tell the two
    // apart. A time-out of 0 or less reads at once.
    if (in_iTimeoutMs > 0) {
        int rc = PollOne(s, POLLIN, in_iTimeoutMs);
        if (rc < 0) {
            SetCode(out_piCode, -1);
            CopyErr(out_szErr, in_iErrSize, "select error");
            if (inout_piLen) *inout_piLen = 0;
            return 0;
        }
        if (rc == 0) {
            SetCode(out_piCode, 2);
            CopyErr(out_szErr, in_iErrSize, "time out");
            if (inout_piLen) *inout_piLen = 0;
            return 0;
        }
    }
    return VXA_F_SYS_SOCKET_Recv(s, out_pBuf, inout_piLen, out_piCode, out_szErr, in_iErrSize);
}

int VXA_F_SYS_SOCKET_SendAll(int s, char *inout_pBuf, int *inout_piLen, int *out_piCode, char *out_szErr,
                             int in_iErrSize) {
    if (!inout_pBuf || !inout_piLen || *inout_piLen < 0) {
        SetCode(out_piCode, -2);
        CopyErr(out_szErr, in_iErrSize, "invalid argument");
        return 0;
    }
    int total = *inout_piLen;
    int done = 0;
    int ok = 1;
    SetCode(out_piCode, 0);
    // The loop stops at the first failed Send, leaving that call's code and text, for example -1
    // when the socket buffer is full.
    while (done < total) {
        int chunk = total - done < kChunk ? total - done : kChunk;
        int sent = 0;
        if (!VXA_F_SYS_SOCKET_Send(s, inout_pBuf + done, chunk, out_piCode, out_szErr, in_iErrSize, &sent)) {
            ok = 0;
            break;
        }
        // A chunk taken only in part goes on from where the socket stopped.
        done += sent;
    }
    // Unsent bytes move to the front and *inout_piLen becomes their count, so a retry can pass the
    // same buffer. Example: of 3000 bytes, 1460 go out and the next send would block, so 1540
    // bytes remain at offset 0 and 0 is returned.
    if (done > 0 && done < total) std::memmove(inout_pBuf, inout_pBuf + done, static_cast<size_t>(total - done));
    *inout_piLen = total - done;
    return ok;
}

int VXA_F_SYS_SOCKET_SendTo(int s, const char *in_pData, int in_iLen, const char *in_szIp, uint16_t in_usPort,
                            int *out_piCode, char *out_szErr, int in_iErrSize) {
    sockaddr_in addr;
    if (s < 0 || !in_pData || in_iLen < 0 || !in_szIp || !MakeAddr(in_szIp, in_usPort, &addr)) {
        SetCode(out_piCode, -2);
        CopyErr(out_szErr, in_iErrSize, "invalid argument");
        return 0;
    }
    ssize_t n;
    do {
        n = sendto(s, in_pData, static_cast<size_t>(in_iLen), MSG_NOSIGNAL | MSG_DONTWAIT,
                   reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (n < 0 && errno == EINTR);
    // A UDP datagram goes out whole or not at all, so no sent count is returned and any
    // non-negative result is success.
    if (n >= 0) {
        SetCode(out_piCode, 0);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        SetCode(out_piCode, -1);
        CopyErr(out_szErr, in_iErrSize, "would block");
        return 0;
    }
    int err = errno;
    SetCode(out_piCode, -2);
    CopySysErr(out_szErr, in_iErrSize, err);
    return 0;
}

int VXA_F_SYS_SOCKET_RecvFrom(int s, char *out_pBuf, int *inout_piLen, char *out_szIp, uint16_t *out_pusPort,
                              char *out_szErr, int in_iErrSize) {
    // Unlike Recv, there is no code output, so failures are told only by the return value and the
    // text.
    if (!out_pBuf || !inout_piLen) {
        CopyErr(out_szErr, in_iErrSize,
                "VXA_F_SYS_SOCKET_RecvFrom out_pRecvDataBuf or inout_pRecvDataLen is NULL.");
        return 0;
    }
    if (s < 0 || *inout_piLen <= 0) {
        CopyErr(out_szErr, in_iErrSize, "invalid argument");
        return 0;
    }
    sockaddr_in addr;
    socklen_t alen = sizeof addr;
    ssize_t n;
    do {
        n = recvfrom(s, out_pBuf, static_cast<size_t>(*inout_piLen), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                     &alen);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *inout_piLen = static_cast<int>(n);
        AddrToText(addr, out_szIp, out_pusPort);
        return 1;
    }
    *inout_piLen = 0;
    // A zero-length datagram counts as a failure.
    if (n == 0) {
        CopyErr(out_szErr, in_iErrSize, "VXA_F_SYS_SOCKET_RecvFrom no recv data");
        return 0;
    }
    int err = errno;
    // For would-block, the text carries recvfrom's return value instead of a system message.
    if (err == EAGAIN || err == EWOULDBLOCK) {
        char text[96];
        std::snprintf(text, sizeof text, "VXA_F_SYS_SOCKET_RecvFrom recvfrom fail, ret=%d.", static_cast<int>(n));
        CopyErr(out_szErr, in_iErrSize, text);
    } else {
        CopySysErr(out_szErr, in_iErrSize, err);
    }
    return 0;
}

int VXA_F_SYS_SOCKET_GetSocketLocalAddr(int s, char *out_szIp, uint16_t *out_pusPort) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    // Only IPv4 addresses are reported; any other family returns 0.
    if (s < 0 || getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    AddrToText(addr, out_szIp, out_pusPort);
    return 1;
}

int VXA_F_SYS_SOCKET_GetSocketPeerAddr(int s, char *out_szIp, uint16_t *out_pusPort) {
    sockaddr_in addr;
    socklen_t len = sizeof addr;
    if (s < 0 || getpeername(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.sin_family != AF_INET)
        return 0;
    AddrToText(addr, out_szIp, out_pusPort);
    return 1;
}

int VXA_F_SYS_SOCKET_SetRecvBufSize(int s, int in_iBytes) {
    if (s < 0 || in_iBytes < 0) return 0;
    // Negative sizes are refused before setsockopt; the kernel may still adjust the size it
    // applies.
    return setsockopt(s, SOL_SOCKET, SO_RCVBUF, &in_iBytes, sizeof in_iBytes) == 0 ? 1 : 0;
}

int VXA_F_SYS_SOCKET_SetSendBufSize(int s, int in_iBytes) {
    if (s < 0 || in_iBytes < 0) return 0;
    return setsockopt(s, SOL_SOCKET, SO_SNDBUF, &in_iBytes, sizeof in_iBytes) == 0 ? 1 : 0;
}

int VXA_F_SYS_SOCKET_SetNoDelay(int s) {
    if (s < 0) return 0;
    int one = 1;
    // Turns off Nagle's algorithm, so small writes go out at once instead of being held back to
    // combine.
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 1 : 0;
}

void VXA_F_SYS_SOCKET_Close(int s) {
    if (s >= 0) close(s);
}

int VXA_F_SYS_SOCKET_GetHostIp(const char *, char *) { return 1; }

void VXA_F_SYS_SOCKET_Sleep(int in_iMs) {
    if (in_iMs <= 0) return;
    // Example: 1500 ms becomes 1 s and 500000000 ns. After a signal, nanosleep writes the time
    // left back into ts, and the loop sleeps only that.
    timespec ts{in_iMs / 1000, static_cast<long>(in_iMs % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Swaps the two bytes whatever the host byte order: 0x1234 becomes 0x3412.
uint16_t VXA_F_SYS_SOCKET_Htons(uint16_t v) { return static_cast<uint16_t>((v << 8) | (v >> 8)); }

// ---------------------------------------------------------------- time

int VXA_F_SYS_TIME_ToParts(time_t t, int *y, int *mo, int *d, int *h, int *mi, int *s) {
    // Breaks t into local-time parts, adding 1900 to the year and 1 to the month. Null out
    // pointers are skipped.
    tm parts;
    if (!localtime_r(&t, &parts)) return 0;
    if (y) *y = parts.tm_year + 1900;
    if (mo) *mo = parts.tm_mon + 1;
    if (d) *d = parts.tm_mday;
    if (h) *h = parts.tm_hour;
    if (mi) *mi = parts.tm_min;
    if (s) *s = parts.tm_sec;
    return 1;
}

time_t VXA_F_SYS_TIME_FromParts(int y, int mo, int d, int h, int mi, int s) {
    tm parts{};
    parts.tm_year = y - 1900;
    parts.tm_mon = mo - 1;
    parts.tm_mday = d;
    parts.tm_hour = h;
    parts.tm_min = mi;
    parts.tm_sec = s;
    // The value -1 lets mktime decide whether daylight saving applies. mktime also normalises
    // out-of-range fields, so month 13 becomes January of the next year, and it returns -1 when
    // the time cannot be represented.
    parts.tm_isdst = -1;
    return mktime(&parts);
}

time_t VXA_F_SYS_TIME_FromText(const char *in_szText) {
    if (!in_szText) return -1;
    int y, mo, d, h, mi, s;
    // Expects "YYYY-MM-DD hh:mm:ss". Each %Nd reads at most N digits, and fewer than six fields
    // gives -1.
    if (std::sscanf(in_szText, "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
    return VXA_F_SYS_TIME_FromParts(y, mo, d, h, mi, s);
}

int VXA_F_SYS_TIME_ToText(time_t t, char *out_szText) {
    if (!out_szText) return 0;
    int y, mo, d, h, mi, s;
    if (!VXA_F_SYS_TIME_ToParts(t, &y, &mo, &d, &h, &mi, &s)) return 0;
    // out_szText must hold 20 bytes: 19 characters and the terminator.
    std::snprintf(out_szText, 20, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", y, mo, d, h, mi, s);
    return 1;
}
