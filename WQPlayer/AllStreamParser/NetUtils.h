#pragma once
// Plain functions over IPv4 TCP socket descriptors, shared by every device
// protocol client. A descriptor of -1 means "no socket": every function given
// -1 fails (or does nothing) without touching any descriptor.
//
// Waiting uses poll(), so descriptors above 1023 work too. Sends never raise
// SIGPIPE and always send the whole buffer (or fail).
#include <pthread.h>

#include <atomic>
#include <functional>

// IPv4 stream socket, no options set; -1 on failure.
int CreateTcpSocket();

// Connects within the connect time-out (15 s by default). The socket is left
// non-blocking. On failure the socket has been closed and -1 is returned, so
// the caller must forget the descriptor; 0 means connected.
int ConnectWithTimeout(int sock, const char *address, int port);
// The same, given up early (socket closed, -1) as soon as *cancel reads true,
// so that whoever stops a client never waits for a device that does not answer
// or for a name service that is slow to resolve its host name.
int ConnectWithTimeout(int sock, const char *address, int port, const std::atomic<bool> *cancel);
// The same within `timeoutMs` instead of the connect time-out: for a request
// that must not hold its caller long (a goodbye to a device that may be gone).
int ConnectWithTimeout(int sock, const char *address, int port, const std::atomic<bool> *cancel, int timeoutMs);
// The same, given up as soon as `cancelled` (asked every few milliseconds)
// answers true; an empty one never does.
int ConnectUnless(int sock, const char *address, int port, const std::function<bool()> &cancelled, int timeoutMs);

// Sends all `length` bytes (waiting for room while the peer is slow, up to the
// receive time-out per stall). Returns `length`, or -1 on any failure.
int SendData(int sock, const void *data, int length);

// Zero-fills `size` bytes, waits up to the receive time-out (15 s by default)
// for data, then one recv. -1: the wait failed; 0: nothing arrived or the peer
// closed; otherwise the bytes received (or -1 on a receive error).
int RecvWithTimeout(int sock, void *buffer, int size);

// Like RecvWithTimeout without clearing the buffer and without waiting.
int RecvIfReady(int sock, void *buffer, int size);

// Waits up to `timeoutMs` with poll() for data, then one recv of at most
// `size` bytes (the buffer is not cleared). >0 the bytes received; 0 nothing
// arrived within the time; -1 a receive error or a bad descriptor. A peer that
// has closed the connection reads as silence: the call then waits out its
// time and returns 0, so a caller's no-data rule still counts the time and
// never spins; *peerClosed (when given) is set true in that case.
int RecvWait(int sock, void *buffer, int size, int timeoutMs, bool *peerClosed = nullptr);

// Closes the descriptor; -1 for "no socket".
int CloseSocket(int sock);

// Closes a connection so that what was sent still reaches the peer. A plain
// close of a socket that holds unread incoming data makes the kernel reset the
// connection, and the peer loses requests it has not read yet (a PTZ stop sent
// just before). This shuts down the sending side (the peer reads everything
// sent, then the end of the stream), reads and drops whatever arrives until
// the peer closes too or the drain time (GetCloseDrainMs) has passed, then
// closes. -1 for "no socket".
int CloseSocketGracefully(int sock);

void SleepMs(int milliseconds);

// POSIX thread, detached when `detached` is non-zero. 0 or the error number.
int StartThread(pthread_t *handle, int detached, void *(*routine)(void *), void *argument);

// -1 for null, 0 when any character is a letter, 1 otherwise.
int IsIpAddress(const char *address);

// Writes the first IPv4 address of `name` as dotted text into `out` (at least
// 16 bytes). 1 on success, -1 when the name does not resolve (out untouched).
// Safe to call from several threads at once.
int ResolveHostName(const char *name, char *out);

// Time-outs that tests shorten. A value of 0 or less restores the default.
constexpr int kDefaultConnectTimeoutMs = 15000;
constexpr int kDefaultRecvTimeoutMs = 15000;
void SetConnectTimeoutMs(int milliseconds);
int GetConnectTimeoutMs();
void SetRecvTimeoutMs(int milliseconds);
int GetRecvTimeoutMs();
// Longest wait of CloseSocketGracefully for the peer's end of stream.
constexpr int kDefaultCloseDrainMs = 200;
void SetCloseDrainMs(int milliseconds);
int GetCloseDrainMs();

// The lookup ConnectWithTimeout uses for host names (ResolveHostName when
// null, the default); tests put in a slow one.
typedef int (*HostResolver)(const char *name, char *out);
void SetHostResolver(HostResolver resolver);
