/*
 * Writes log lines to the console, to a daily file and to an optional user queue, and can serve
 * them to local TCP readers through a background thread. One never-destroyed LogState holds two
 * mutexes: lock guards the file, the shared line buffer and the server pointer, and queueLock
 * guards the user's queue. WriteInfo and WriteError format and write under lock, release it, then
 * push a fixed record under queueLock. Lines reach a running server through its own queue.
 * ServerBody broadcasts them to readers, and StopLogServer hands the server's freeing to whichever
 * side finishes last.
 */
#include "VxaLog.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "VxaSocket.h"

namespace {

// "[提示]" and "[日志]" as GBK bytes: the log's files and consoles are read
// with that code page.
const char kInfoTag[] = "[\xCC\xE1\xCA\xBE]";
const char kFileTag[] = "[\xC8\xD5\xD6\xBE]";

// Lines per file before rotation; VXA_F_LOG_Test_SetLineLimit can lower it.
const int kDefaultLineLimit = 500000;
// Reader slots; a connection arriving while every slot is taken is closed at once.
const int kMaxReaders = 100;
// At most this many message characters go into a record, after its time stamp.
const int kRecordTextChars = 489;

struct Server;

// Both mutexes are created when the state is first built, on the first G() call.
struct LogState {
    VXA_H_MUTEX lock = VXA_F_THREAD_Mutex_Create();
    VXA_H_MUTEX queueLock = VXA_F_THREAD_Mutex_Create();
    VXA_H_QUEUE queue = nullptr;  // under queueLock
    char dir[256] = "";
    // Date of the current file; a change of date starts the line count again.
    char date[16] = "";
    // Lines this process has written to the current file since the day began or the last rotation.
    int lines = 0;
    // Set before mkdir, so creating the directory is tried once until ResetDay clears it.
    bool dirMade = false;
    std::atomic<int> echo{1};
    std::atomic<int> infoToFile{0};
    std::atomic<time_t (*)()> clock{nullptr};
    std::atomic<int> lineLimit{kDefaultLineLimit};
    std::string line;          // shared line buffer, under lock
    Server *server = nullptr;  // under lock
};

LogState &G() {
    // Never destroyed: threads that outlive main may still write.
    static LogState *state = new LogState;
    return *state;
}

time_t Now() {
    auto clock = G().clock.load();
    return clock ? clock() : time(nullptr);
}

// ---------------------------------------------------------------- server

struct Server {
    // readers slots hold -1 when free. popBuf and popCap are the buffer PopData reuses. lastCheck
    // is when readers were last probed. endLock with ended and abandoned decides who frees the
    // server.
    VXA_H_THREAD thread = nullptr;
    std::atomic<int> run{1};
    int listenSocket = -1;
    int readers[kMaxReaders];
    VXA_H_QUEUE queue = nullptr;
    char *popBuf = nullptr;
    int popCap = 0;
    int64_t lastCheck = 0;
    std::atomic<int> readerCount{0};
    VXA_H_MUTEX endLock = nullptr;
    bool ended = false;
    bool abandoned = false;
};

// Read by ReaderCount without taking the log lock.
std::atomic<Server *> g_serverForCount{nullptr};

// Call only when the thread has ended or never started; closes every open reader and the listening
// socket, then frees queue, buffer, mutex and the server.
void FreeServer(Server *s) {
    for (int &r : s->readers)
        if (r >= 0) {
            VXA_F_SYS_SOCKET_Close(r);
            r = -1;
        }
    VXA_F_SYS_SOCKET_Close(s->listenSocket);
    VXA_F_TOOLS_QUEUE_UninitQueue(&s->queue);
    VXA_F_TOOLS_QUEUE_FreeBuf(&s->popBuf);
    VXA_F_THREAD_Mutex_Destroy(s->endLock);
    delete s;
}

// Sends the whole buffer within one 2 s deadline shared by all partial sends. For example, if 400
// of 1000 bytes go out, the remaining 600 get only the time left. Code -1 retries until the
// deadline passes.
bool SendWhole(int sock, const char *data, int len) {
    int64_t deadline = VXA_F_THREAD_NowMs() + 2000;
    while (len > 0) {
        int left = static_cast<int>(deadline - VXA_F_THREAD_NowMs());
        if (left < 1) return false;
        int code = 0, sent = 0;
        char err[64];
        if (!VXA_F_SYS_SOCKET_WaitSend(sock, data, len, &code, err, sizeof err, left, &sent)) {
            if (code == -1) continue;
            return false;
        }
        data += sent;
        len -= sent;
    }
    return true;
}

// Each turn accepts every waiting reader, broadcasts at most one queued line, and probes readers
// every 5 s. After run is cleared it records that it ended and frees the server itself if
// StopLogServer gave up waiting.
void ServerBody(void *user) {
    auto *s = static_cast<Server *>(user);
    while (s->run.load()) {
        // Every reader waiting now is taken (not one per 100 ms turn), so a
        // burst of readers is served at once.
        char ip[16];
        uint16_t port;
        int fd;
        while ((fd = VXA_F_SYS_SOCKET_Accept(s->listenSocket, ip, &port)) >= 0) {
            bool placed = false;
            for (int &r : s->readers)
                if (r < 0) {
                    r = fd;
                    placed = true;
                    break;
                }
            if (placed) {
                // Put in the same mode 0 the listening socket was given.
                VXA_F_SYS_SOCKET_SetBlockMode(fd, 0);
                ++s->readerCount;
            } else {
                VXA_F_SYS_SOCKET_Close(fd);
            }
        }
        int len = 0;
        // Waits up to 100 ms for a line, which paces the loop and how soon a cleared run flag is
        // noticed.
        if (VXA_F_TOOLS_QUEUE_PopData(s->queue, &s->popBuf, &s->popCap, &len, 100)) {
            for (int &r : s->readers) {
                if (r < 0) continue;
                // A reader that cannot take the whole line within 2 s is dropped, so it slows the
                // others only once.
                if (!SendWhole(r, s->popBuf, len)) {
                    VXA_F_SYS_SOCKET_Close(r);
                    r = -1;
                    --s->readerCount;
                }
            }
        }
        int64_t now = VXA_F_THREAD_NowMs();
        if (now - s->lastCheck > 5000) {
            s->lastCheck = now;
            for (int &r : s->readers) {
                if (r < 0) continue;
                char scratch[256];
                int n = sizeof scratch, code = 0;
                char err[64];
                // Anything read is discarded. A failed receive closes the reader unless its code
                // is 1.
                if (!VXA_F_SYS_SOCKET_Recv(r, scratch, &n, &code, err, sizeof err) && code != 1) {
                    VXA_F_SYS_SOCKET_Close(r);
                    r = -1;
                    --s->readerCount;
                }
            }
        }
    }
    VXA_F_THREAD_Mutex_Lock(s->endLock);
    s->ended = true;
    bool orphan = s->abandoned;
    VXA_F_THREAD_Mutex_Unlock(s->endLock);
    if (orphan) FreeServer(s);
}

// Under the log lock.
void ServeLine(const std::string &line) {
    Server *s = G().server;
    if (!s) return;
    std::string withEnd = line + "\r\n";
    VXA_F_TOOLS_QUEUE_PushData(s->queue, withEnd.data(), static_cast<int>(withEnd.size()), 0);
}

// ---------------------------------------------------------------- lines

void LocalParts(time_t t, tm *out) {
    // If conversion fails the fields are zeroed, so strftime still reads defined values.
    if (!localtime_r(&t, out)) std::memset(out, 0, sizeof *out);
}

// Console line of an info message, under the log lock.
void WriteConsole(const char *msg) {
    LogState &g = G();
    tm parts;
    LocalParts(Now(), &parts);
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &parts);
    try {
        g.line.assign(clock);
        g.line.append("    ").append(kInfoTag).append("  ").append(msg);
    } catch (const std::bad_alloc &) {
        return;
    }
    if (g.echo.load()) {
        std::fwrite(g.line.data(), 1, g.line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    ServeLine(g.line);
}

// File line, under the log lock. With `echoAndServe` the line is also
// printed and served (failure lines); an info line that was already printed
// by WriteConsole only goes to the file.
void WriteFile(const char *msg, bool echoAndServe) {
    LogState &g = G();
    const char *dir = g.dir[0] ? g.dir : ".";
    if (!g.dirMade && std::strcmp(dir, ".") != 0) {
        g.dirMade = true;
        mkdir(dir, 0775);
    }
    time_t now = Now();
    tm parts;
    LocalParts(now, &parts);
    char date[16];
    strftime(date, sizeof date, "%Y%m%d", &parts);
    if (std::strcmp(date, g.date) != 0) {
        std::memcpy(g.date, date, sizeof date);
        g.lines = 0;
    }
    std::string path;
    char clock[16];
    strftime(clock, sizeof clock, "%H:%M:%S", &parts);
    try {
        path.assign(dir).append("/Log").append(date).append(".txt");
        g.line.assign(clock);
        g.line.append("    ").append(kFileTag).append("  ").append(msg);
    } catch (const std::bad_alloc &) {
        return;
    }
    int limit = g.lineLimit.load();
    // With a limit of 3, the fourth line renames the full file to ".1", replacing an older one. It
    // then goes into a new file and the count becomes 1. If renaming fails the file is truncated,
    // and if that fails too the line is dropped.
    if (g.lines >= limit) {
        // The full file is kept once as "<name>.1" instead of being emptied.
        g.lines = 0;
        std::string aside = path + ".1";
        if (std::rename(path.c_str(), aside.c_str()) != 0) {
            FILE *f = std::fopen(path.c_str(), "w");
            if (!f) return;
            std::fclose(f);
        }
    }
    // The file is opened per line, so rotation and date changes need no handle to be reopened.
    if (FILE *f = std::fopen(path.c_str(), "a+")) {
        std::fwrite(g.line.data(), 1, g.line.size(), f);
        std::fputc('\n', f);
        ++g.lines;
        std::fclose(f);
    }
    if (echoAndServe) {
        if (g.echo.load()) {
            std::fwrite(g.line.data(), 1, g.line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        ServeLine(g.line);
    }
}

// Zeroes the record, stamps "YYYY-MM-DD hh:mm:ss", and stores stamp, two spaces and the capped
// text. With no queue set nothing is pushed and 1 is returned.
int PushMsg(int level, const char *msg) {
    LogState &g = G();
    VXA_S_LOG_MSG rec;
    std::memset(&rec, 0, sizeof rec);
    tm parts;
    LocalParts(Now(), &parts);
    strftime(rec.szTime, sizeof rec.szTime, "%Y-%m-%d %H:%M:%S", &parts);
    rec.iLevel = level;
    std::snprintf(rec.szText, sizeof rec.szText, "%s  %.*s", rec.szTime, kRecordTextChars, msg);
    VXA_F_THREAD_Mutex_Lock(g.queueLock);
    int ok = 1;
    if (g.queue) ok = VXA_F_TOOLS_QUEUE_PushData(g.queue, &rec, sizeof rec, 0);
    VXA_F_THREAD_Mutex_Unlock(g.queueLock);
    return ok;
}

}  // namespace

// A null message logs as empty. The console line is always built; the file gets it only while
// info-to-file is on. The queue push happens after the log lock is released.
int VXA_F_LOG_WriteInfo(const char *msg) {
    if (!msg) msg = "";
    LogState &g = G();
    VXA_F_THREAD_Mutex_Lock(g.lock);
    WriteConsole(msg);
    if (g.infoToFile.load()) WriteFile(msg, false);
    VXA_F_THREAD_Mutex_Unlock(g.lock);
    return PushMsg(VXA_LOG_LEVEL_INFO, msg);
}

// Failure lines always go to the file, and also to the console and server, at the level the caller
// gives.
int VXA_F_LOG_WriteError(const char *msg, int level) {
    if (!msg) msg = "";
    LogState &g = G();
    VXA_F_THREAD_Mutex_Lock(g.lock);
    WriteFile(msg, true);
    VXA_F_THREAD_Mutex_Unlock(g.lock);
    return PushMsg(level, msg);
}

namespace {
// Formats into 1024 stack bytes using a copy of ap, since formatting consumes the list. A
// 1500-character result gives n = 1500, so it is formatted again into 1501 bytes and trimmed to
// 1500. A formatting error returns 0.
int WriteFormatted(bool error, const char *fmt, va_list ap) {
    char stackBuf[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, copy);
    va_end(copy);
    if (n < 0) return 0;
    if (static_cast<size_t>(n) < sizeof stackBuf)
        return error ? VXA_F_LOG_WriteError(stackBuf, VXA_LOG_LEVEL_ERROR) : VXA_F_LOG_WriteInfo(stackBuf);
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), fmt, ap);
    big.resize(static_cast<size_t>(n));
    return error ? VXA_F_LOG_WriteError(big.c_str(), VXA_LOG_LEVEL_ERROR) : VXA_F_LOG_WriteInfo(big.c_str());
}
}  // namespace

int VXA_F_LOG_Info(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = WriteFormatted(false, fmt, ap);
    va_end(ap);
    return r;
}

int VXA_F_LOG_Error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = WriteFormatted(true, fmt, ap);
    va_end(ap);
    return r;
}

// Longer paths are cut to fit 255 characters plus the zero.
void VXA_F_LOG_SetLogDir(const char *dir) {
    LogState &g = G();
    VXA_F_THREAD_Mutex_Lock(g.lock);
    std::snprintf(g.dir, sizeof g.dir, "%s", dir ? dir : "");
    VXA_F_THREAD_Mutex_Unlock(g.lock);
}

// Replaces any earlier queue; pushes start on the next message.
void VXA_F_LOG_SetMsgQueue(VXA_H_QUEUE q) {
    LogState &g = G();
    VXA_F_THREAD_Mutex_Lock(g.queueLock);
    g.queue = q;
    VXA_F_THREAD_Mutex_Unlock(g.queueLock);
}

// Clears only when q is the current queue and returns 1 then. Pushes hold queueLock, so once this
// returns no push to q is still running.
int VXA_F_LOG_DetachMsgQueue(VXA_H_QUEUE q) {
    LogState &g = G();
    VXA_F_THREAD_Mutex_Lock(g.queueLock);
    int was = (q && g.queue == q) ? 1 : 0;
    if (was) g.queue = nullptr;
    VXA_F_THREAD_Mutex_Unlock(g.queueLock);
    return was;
}

void VXA_F_LOG_SetPrintEnable(int flag) { G().echo.store(flag ? 1 : 0); }

void VXA_F_LOG_SetInfoToFile(int flag) { G().infoToFile.store(flag ? 1 : 0); }

// Returns 1 without starting another when one is already running. The listener binds to loopback
// and does not block. Any failing step frees everything built so far, and the server is published
// only once its thread runs.
int VXA_F_LOG_StartLogServer(uint16_t port) {
    LogState &g = G();
    VXA_F_THREAD_Mutex_Lock(g.lock);
    bool running = g.server != nullptr;
    VXA_F_THREAD_Mutex_Unlock(g.lock);
    if (running) return 1;

    auto *s = new (std::nothrow) Server;
    if (!s) return 0;
    for (int &r : s->readers) r = -1;
    s->endLock = VXA_F_THREAD_Mutex_Create();
    VXA_F_SYS_SOCKET_InitSocketLib();
    bool ok = s->endLock && VXA_F_TOOLS_QUEUE_InitQueue(&s->queue);
    if (ok) {
        s->listenSocket = VXA_F_SYS_SOCKET_Create(0);
        // Lines may name devices and accounts: readers on this machine only.
        ok = s->listenSocket >= 0 && VXA_F_SYS_SOCKET_SetBlockMode(s->listenSocket, 0) &&
             VXA_F_SYS_SOCKET_Bind(s->listenSocket, "127.0.0.1", port) && VXA_F_SYS_SOCKET_Listen(s->listenSocket);
    }
    if (ok) {
        // The first reader probe comes 5 s after start.
        s->lastCheck = VXA_F_THREAD_NowMs();
        s->thread = VXA_F_THREAD_CreateThread(ServerBody, s);
        ok = s->thread != nullptr;
    }
    if (!ok) {
        FreeServer(s);
        return 0;
    }
    VXA_F_THREAD_Mutex_Lock(g.lock);
    g.server = s;
    VXA_F_THREAD_Mutex_Unlock(g.lock);
    g_serverForCount.store(s);
    return 1;
}

// Unpublishes first so no new lines are queued, then clears run and waits up to 1000 ms. If the
// thread is still in a send, the endLock handoff makes sure exactly one side frees the server.
void VXA_F_LOG_StopLogServer() {
    LogState &g = G();
    VXA_F_THREAD_Mutex_Lock(g.lock);
    Server *s = g.server;
    g.server = nullptr;
    VXA_F_THREAD_Mutex_Unlock(g.lock);
    if (!s) return;
    g_serverForCount.store(nullptr);
    s->run.store(0);
    if (VXA_F_THREAD_StopThread(s->thread, 1000)) {
        FreeServer(s);
        return;
    }
    // Still sending to a slow reader: whoever finishes last frees it.
    VXA_F_THREAD_Mutex_Lock(s->endLock);
    bool ended = s->ended;
    s->abandoned = !ended;
    VXA_F_THREAD_Mutex_Unlock(s->endLock);
    if (ended) FreeServer(s);
}

void VXA_F_LOG_Test_SetClock(time_t (*clock)()) { G().clock.store(clock); }

// A limit of zero or less restores the default.
void VXA_F_LOG_Test_SetLineLimit(int limit) { G().lineLimit.store(limit > 0 ? limit : kDefaultLineLimit); }

// The next file write treats the day as new and tries mkdir again.
void VXA_F_LOG_Test_ResetDay() {
    LogState &g = G();
    VXA_F_THREAD_Mutex_Lock(g.lock);
    g.date[0] = 0;
    g.lines = 0;
    g.dirMade = false;
    VXA_F_THREAD_Mutex_Unlock(g.lock);
}

int VXA_F_LOG_Test_ReaderCount() {
    Server *s = g_serverForCount.load();
    return s ? s->readerCount.load() : 0;
}
