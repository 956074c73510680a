#include "MP4Maker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <dirent.h>
#include <random>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MakeFolders.h"
#include "TimeText.h"
#include "WQLog.h"

// ------------------------------------------------------------------ sample file

namespace {

MP4WriteFunction g_writeFunction = nullptr;
MP4WriteBackFunction g_writeBackFunction = nullptr;

ssize_t SysWrite(int fd, const void *data, size_t n) {
    MP4WriteFunction fn = g_writeFunction;
    return fn ? fn(fd, data, n) : ::write(fd, data, n);
}

// Asks the kernel to start writing a range to the disk and returns at once:
// the thread that takes frames never waits for the disk.
void StartWriteBack(int fd, uint64_t from, uint64_t length) {
    if (fd < 0 || length == 0) return;
    MP4WriteBackFunction fn = g_writeBackFunction;
    if (fn)
        fn(fd, off_t(from), off_t(length));
    else
        ::sync_file_range(fd, off_t(from), off_t(length), SYNC_FILE_RANGE_WRITE);
}

// Writes all of `data` at `offset` through the same write as the media, so a
// failure a test injects there reaches these writes too.
bool WriteAllAt(int fd, uint64_t offset, const uint8_t *data, size_t n) {
    if (::lseek(fd, off_t(offset), SEEK_SET) != off_t(offset)) return false;
    size_t done = 0;
    while (done < n) {
        const ssize_t w = SysWrite(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = ENOSPC;
            return false;
        }
        done += size_t(w);
    }
    return true;
}

// Writes all of `data` at `offset` over bytes already in the file.
bool PwriteAll(int fd, uint64_t offset, const uint8_t *data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::pwrite(fd, data + done, n - done, off_t(offset + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// `path` names the regular file open as `fd` itself, not another file or a
// link put in its place since it was opened.
bool NamesOpenFile(const std::string &path, int fd) {
    struct stat open, named;
    return fd >= 0 && ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

void MP4SetWriteFunction(MP4WriteFunction fn) { g_writeFunction = fn; }
void MP4SetWriteBackFunction(MP4WriteBackFunction fn) { g_writeBackFunction = fn; }

// A file written through a small buffer of our own, so that we always know
// how many bytes really reached the file (`committed`): after a failed write
// the file is cut back to whole samples instead of ending in a torn one.
class MP4SampleFile {
public:
    static constexpr size_t kBufferSize = 64 * 1024;
    static constexpr uint64_t kWriteBackStep = 8ull << 20;

    ~MP4SampleFile() { close(); }

    bool openNew(const std::string &path, bool exclusive) {
        close();
        int flags = O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
        m_fd = ::open(path.c_str(), flags, 0666);
        if (m_fd < 0) return false;
        m_path = path;
        m_committed = 0;
        m_writeBackFrom = 0;
        m_used = 0;
        m_error = false;
        if (m_buf.size() != kBufferSize) m_buf.assign(kBufferSize, 0);
        return true;
    }

    // Takes over a new, empty file already open as `fd` under `path`;
    // `lockFd` (or -1) is another descriptor of it that holds its lock.
    void adoptNew(int fd, const std::string &path, int lockFd) {
        close();
        m_fd = fd;
        m_lockFd = lockFd;
        m_path = path;
        m_committed = 0;
        m_writeBackFrom = 0;
        m_used = 0;
        m_error = false;
        if (m_buf.size() != kBufferSize) m_buf.assign(kBufferSize, 0);
    }

    // Starts writing back what reached the file since the last call.
    void startWriteBack() {
        if (m_fd < 0 || m_committed <= m_writeBackFrom) return;
        StartWriteBack(m_fd, m_writeBackFrom, m_committed - m_writeBackFrom);
        m_writeBackFrom = m_committed;
    }

    bool isOpen() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }
    uint64_t size() const { return m_committed + m_used; }
    uint64_t committed() const { return m_committed; }
    bool failed() const { return m_error; }
    size_t memoryInUse() const { return m_buf.capacity(); }

    bool append(const uint8_t *data, size_t n) {
        if (m_fd < 0 || m_error) return false;
        if (n >= m_buf.size()) {
            // Large pieces go straight to the file.
            return flush() && writeAll(data, n);
        }
        if (m_used + n > m_buf.size() && !flush()) return false;
        std::memcpy(m_buf.data() + m_used, data, n);
        m_used += n;
        return true;
    }

    bool flush() {
        if (m_fd < 0 || m_error) return false;
        size_t n = m_used;
        m_used = 0;
        return writeAll(m_buf.data(), n);
    }

    // Writes over bytes that already reached the file.
    bool writeAt(uint64_t offset, const uint8_t *data, size_t n) {
        return m_fd >= 0 && offset + n <= m_committed && PwriteAll(m_fd, offset, data, n);
    }

    // Cuts the file back to `length` bytes (after a failed write).
    bool truncate(uint64_t length) {
        if (m_fd < 0 || length > m_committed) return false;
        m_used = 0;
        // The write position moves back too, or the next write would leave a hole.
        if (::ftruncate(m_fd, off_t(length)) != 0 || ::lseek(m_fd, off_t(length), SEEK_SET) != off_t(length))
            return false;
        m_committed = length;
        m_writeBackFrom = std::min(m_writeBackFrom, length);
        m_error = false;
        return true;
    }

    bool sync() { return m_fd >= 0 && ::fsync(m_fd) == 0; }

    // The file's name still leads to the open file itself, not to another
    // file or a link put in its place: only then may the name be moved.
    bool stillNamed() const { return NamesOpenFile(m_path, m_fd); }
    int fd() const { return m_fd; }

    void close() {
        if (m_fd >= 0) {
            if (m_used) flush();
            ::close(m_fd);
            m_fd = -1;
        }
        if (m_lockFd >= 0) {
            ::close(m_lockFd);
            m_lockFd = -1;
        }
    }

    // Closes without keeping the descriptor's name in mind (after a rename).
    void forget() {
        close();
        m_path.clear();
    }

private:
    bool writeAll(const uint8_t *data, size_t n) {
        size_t done = 0;
        while (done < n) {
            ssize_t w = SysWrite(m_fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                m_error = true;
                m_committed += done;
                return false;
            }
            done += size_t(w);
        }
        m_committed += n;
        // Start writing back every few MiB without waiting, so that the
        // fsync that finishes a long recording has little left to do and
        // the thread that stops it is not held up.
        if (m_committed - m_writeBackFrom >= kWriteBackStep) startWriteBack();
        return true;
    }

    int m_fd = -1;
    int m_lockFd = -1;
    std::string m_path;
    std::vector<uint8_t> m_buf;
    size_t m_used = 0;
    uint64_t m_committed = 0;
    uint64_t m_writeBackFrom = 0;
    bool m_error = false;
};


// ------------------------------------------------------------------ journal

namespace {

void PutLE(std::vector<uint8_t> &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint64_t GetLE(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

uint32_t Fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Reads a payload field by field; a read past its end marks it bad.
struct PayloadReader {
    const std::vector<uint8_t> &bytes;
    size_t pos = 0;
    bool bad = false;
    uint64_t take(int n) {
        if (bad || pos + size_t(n) > bytes.size()) {
            bad = true;
            return 0;
        }
        uint64_t v = GetLE(bytes.data() + pos, n);
        pos += size_t(n);
        return v;
    }
    std::vector<uint8_t> takeBytes(size_t n) {
        if (bad || pos + n > bytes.size()) {
            bad = true;
            return {};
        }
        std::vector<uint8_t> v(bytes.begin() + long(pos), bytes.begin() + long(pos + n));
        pos += n;
        return v;
    }
};

}  // namespace

// The log beside a recording's ".part" file. Records, little-endian:
// type (1 byte), 0, payload length (16 bits), payload, then FNV-1a (32 bits)
// of everything before it. The first damaged or torn record ends the log.
class MP4Journal {
public:
    enum Type : uint8_t { kHeader = 1, kSample = 2, kParameterSets = 3, kRate = 4 };
    static constexpr uint32_t kVersion = 1;

    struct Record {
        uint8_t type = 0;
        std::vector<uint8_t> payload;
    };

    ~MP4Journal() { close(); }

    // Creates and locks the journal, writes its header and only then gives
    // it its name: a recovery never finds a journal it could take from a
    // recording that still runs.
    bool create(const std::string &path, const std::vector<uint8_t> &header) {
        close();
        const std::string temp = path + ".new";
        m_fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (m_fd < 0) return false;
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0 || !append(kHeader, header) ||
            ::rename(temp.c_str(), path.c_str()) != 0) {
            ::unlink(temp.c_str());
            close();
            return false;
        }
        m_path = path;
        return true;
    }

    bool isOpen() const { return m_fd >= 0; }

    bool append(Type type, const std::vector<uint8_t> &payload) {
        if (m_fd < 0 || m_error || payload.size() > 0xFFFF) return false;
        std::vector<uint8_t> rec;
        rec.reserve(payload.size() + 8);
        rec.push_back(type);
        rec.push_back(0);
        PutLE(rec, payload.size(), 2);
        rec.insert(rec.end(), payload.begin(), payload.end());
        PutLE(rec, Fnv1a(rec.data(), rec.size()), 4);
        size_t done = 0;
        while (done < rec.size()) {
            ssize_t w = SysWrite(m_fd, rec.data() + done, rec.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // Nothing may follow a torn record: the log ends here.
                m_error = true;
                return false;
            }
            done += size_t(w);
        }
        m_committed += rec.size();
        return true;
    }

    // Starts writing back the records written since the last call.
    void startWriteBack() {
        if (m_fd < 0 || m_committed <= m_writeBackFrom) return;
        StartWriteBack(m_fd, m_writeBackFrom, m_committed - m_writeBackFrom);
        m_writeBackFrom = m_committed;
    }

    // The recording was finished: the journal goes, and its lock with it.
    void remove() {
        if (m_fd >= 0 && !m_path.empty()) ::unlink(m_path.c_str());
        close();
    }

    // The recording's file was taken away: its log goes too, but only a name
    // that still leads to this log (not one put in its place).
    void removeIfNamed() {
        if (!m_path.empty() && NamesOpenFile(m_path, m_fd)) ::unlink(m_path.c_str());
        close();
    }

    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        m_path.clear();
        m_committed = m_writeBackFrom = 0;
        m_error = false;
    }

    // What was last written, so that only changes are logged.
    MP4ParameterSets sets;
    int fps = 0;

private:
    int m_fd = -1;
    std::string m_path;
    bool m_error = false;
    uint64_t m_committed = 0;
    uint64_t m_writeBackFrom = 0;
};

namespace {

// Reads a journal record by record through a buffer of fixed size, however
// long the file: a log of any length costs the same memory. The first
// damaged or torn record ends it.
class MP4JournalReader {
public:
    static constexpr size_t kLargestRecord = 8 + 0xFFFF;

    explicit MP4JournalReader(int fd) : m_fd(fd), m_buf(2 * kLargestRecord) {}

    bool next(MP4Journal::Record &rec) {
        if (!fill(8)) return false;
        const uint8_t *p = m_buf.data() + m_begin;
        const size_t len = size_t(GetLE(p + 2, 2));
        if (p[1] != 0 || !fill(8 + len)) return false;
        p = m_buf.data() + m_begin;
        if (uint32_t(GetLE(p + 4 + len, 4)) != Fnv1a(p, 4 + len)) return false;
        rec.type = p[0];
        rec.payload.assign(p + 4, p + 4 + len);
        m_begin += 8 + len;
        return true;
    }

private:
    // At least `need` unread bytes in the buffer, unless the file ends first.
    bool fill(size_t need) {
        if (m_end - m_begin >= need) return true;
        std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
        while (m_end < need) {
            const ssize_t r = ::pread(m_fd, m_buf.data() + m_end, m_buf.size() - m_end, off_t(m_fileOffset));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            m_end += size_t(r);
            m_fileOffset += uint64_t(r);
        }
        return true;
    }

    int m_fd;
    std::vector<uint8_t> m_buf;
    size_t m_begin = 0, m_end = 0;
    uint64_t m_fileOffset = 0;
};

// ------------------------------------------------------------------ helpers

std::string JoinPath(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

void SyncFolder(const std::string &folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The leading integer of a channel text ("0" -> 0); 0 when it has none.
int ChannelValue(const std::string &text) {
    const char *p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = (*p++ == '-');
    long v = 0;
    while (*p >= '0' && *p <= '9' && v < 1000000) v = v * 10 + (*p++ - '0');
    return int(negative ? -v : v);
}

// Moves `from` to `to` unless `to` exists. 0 on success, else an errno.
int MoveNoReplace(const std::string &from, const std::string &to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
    // File systems without the flag: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    err = errno;
    if (err == EEXIST || err == EXDEV) return err;
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string RandomSuffix() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 6; ++i) s += kChars[rd() % (sizeof kChars - 1)];
    return s;
}

// Creates a new temporary recording file in `folder`:
// "rec-<time>-XXXXXX.mp4.part". Never an ".mp4" name: the browsers list only
// finished recordings.
// The file carries a lock from before it has a name until it is finished,
// so a start of the application that meets it never takes a recording that
// still runs for one a kill left behind. Where the file system can, it is
// made without a name, locked and only then named; elsewhere it is locked
// right after it is made.
bool CreateTemporary(MP4SampleFile &file, const std::string &folder, time_t now) {
    const std::string stamp = FileTimeTextOrNow(now);
    auto nameFor = [&] { return JoinPath(folder, "rec-" + stamp + "-" + RandomSuffix() + ".mp4.part"); };
    {
        const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0) {
            char self[64];
            std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                for (int attempt = 0; attempt < 20; ++attempt) {
                    const std::string path = nameFor();
                    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                        // Written through a descriptor opened by its name, so
                        // that what lists open files shows the name; the first
                        // one keeps holding the lock.
                        const int named = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
                        struct stat a, b;
                        if (named >= 0 && ::fstat(named, &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
                            a.st_ino == b.st_ino) {
                            file.adoptNew(named, path, fd);
                        } else {
                            if (named >= 0) ::close(named);
                            file.adoptNew(fd, path, -1);
                        }
                        return true;
                    }
                    if (errno != EEXIST) break;
                }
            }
            ::close(fd);
        }
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string path = nameFor();
        if (file.openNew(path, true)) {
            ::flock(file.fd(), LOCK_EX | LOCK_NB);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

std::string TemporaryFolder() {
    const char *tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? tmp : "/tmp";
}

// Copies a whole file into a new temporary file of `folder`.
bool CopyInto(const std::string &from, const std::string &folder, MP4SampleFile &to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = CreateTemporary(to, folder, std::time(nullptr));
    std::vector<uint8_t> buf(1 << 20);
    while (ok) {
        ssize_t r = ::read(in, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        ok = to.append(buf.data(), size_t(r));
    }
    ::close(in);
    ok = ok && to.flush() && to.sync();
    if (!ok && to.isOpen()) {
        std::string path = to.path();
        to.forget();
        ::unlink(path.c_str());
    }
    return ok;
}

}  // namespace

// ------------------------------------------------------------------ MP4Maker

MP4Maker::MP4Maker() : _file(new MP4SampleFile), _journal(new MP4Journal) {}

MP4Maker::~MP4Maker() {
    if (_streaming) {
        if (_file->isOpen()) stop();
    } else if (_file->isOpen()) {
        if (_hasTarget) {
            writeMP4ToPath(_targetFolder, _targetChannel);
        } else {
            _file->flush();
            WQLog("recording left unfinished in %s", _file->path().c_str());
            _file->forget();
        }
    }
}

int MP4Maker::initMP4(int fps, int width, int height) {
    // Each known value counts on its own: a stream of unknown rate keeps its size.
    if (fps > 0) _fps = fps;
    _fpsKnown = fps > 0;
    if (width > 0) _width = width;
    if (height > 0) _height = height;
    _sizeKnown = width > 0 && height > 0;
    _framesCount = 0;
    _framesSize = 0;
    return 1;
}

void MP4Maker::setClock(std::function<time_t()> wallSeconds, std::function<int64_t()> steadyMs) {
    _wallClock = std::move(wallSeconds);
    _steadyClock = std::move(steadyMs);
}

time_t MP4Maker::wallNow() const { return _wallClock ? _wallClock() : std::time(nullptr); }

int64_t MP4Maker::steadyNowMs() const {
    if (_steadyClock) return _steadyClock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MP4Maker::setFrameRate(int fps) {
    if (fps > 0 && !_fpsKnown) _fps = fps;
}

void MP4Maker::setStreamParameterSets(const MP4ParameterSets &sets) { _streamSets = sets; }

void MP4Maker::setFileLimits(int maxSamples, uint64_t maxFileBytes) {
    if (maxSamples > 0) _maxSamples = maxSamples;
    if (maxFileBytes > uint64_t(MP4Chunk::kHeadSize)) _maxFileBytes = std::min(maxFileBytes, MP4Chunk::kMaxFileOffset);
}

void MP4Maker::resetTables() {
    if (!_mp4Chunk || _mp4Chunk->TableCapacity() != _maxSamples) {
        _mp4Chunk.reset(new MP4Chunk(_maxSamples, 64));
    }
    _mp4Chunk->Reset();
    _mp4Chunk->SetWriterParameters(_fps, _width, _height);
    _framesCount = 0;
    _framesSize = 0;
}

std::string MP4Maker::temporaryPath() const {
    return _file->isOpen() ? _file->path() : std::string();
}

size_t MP4Maker::memoryInUse() const {
    size_t n = sizeof(*this) + _file->memoryInUse() + _sample.capacity() + _paramSets.sps.capacity() +
               _paramSets.pps.capacity() + _frameSets.sps.capacity() + _frameSets.pps.capacity();
    if (_mp4Chunk) n += _mp4Chunk->MemoryInUse();
    return n;
}

// ------------------------------------------------------------------ queue mode

void MP4Maker::setRecordTarget(const std::string &folder, const std::string &channelText) {
    _targetFolder = folder;
    _targetChannel = channelText;
    _hasTarget = !folder.empty();
}

bool MP4Maker::openQueueFile() {
    resetTables();
    std::string folder = _hasTarget ? _targetFolder : TemporaryFolder();
    _fileStartTime = wallNow();
    _fileStartMs = steadyNowMs();
    _lastDiskCheckMs = _fileStartMs;
    if (!MakeFolders(folder) || !CreateTemporary(*_file, folder, _fileStartTime)) {
        WQLog("cannot create a recording file in %s: %s", folder.c_str(), std::strerror(errno));
        return false;
    }
    _mp4Chunk->RewindBuffer();
    _mp4Chunk->WriteHead(0);
    const bool ok = _file->append(_mp4Chunk->GetBuffer(), _mp4Chunk->GetSize()) && _file->flush();
    _mp4Chunk->RewindBuffer();
    if (ok && _hasTarget) {
        // Everything a stop would use that is not in the frames themselves,
        // timing state included, so a recovered file is the one a stop at
        // the same frame writes.
        std::vector<uint8_t> h;
        PutLE(h, MP4Journal::kVersion, 4);
        PutLE(h, uint64_t(int64_t(_fileStartTime)), 8);
        PutLE(h, uint32_t(ChannelValue(_targetChannel)), 4);
        PutLE(h, uint32_t(_fps), 4);
        PutLE(h, _fpsKnown ? 1 : 0, 1);
        PutLE(h, uint32_t(_width), 4);
        PutLE(h, uint32_t(_height), 4);
        PutLE(h, _sizeKnown ? 1 : 0, 1);
        PutLE(h, uint64_t(_lastStampMs), 8);
        PutLE(h, uint64_t(std::llround(_gapSum)), 8);
        PutLE(h, uint64_t(_gapCount), 8);
        uint64_t carryBits = 0;
        static_assert(sizeof carryBits == sizeof _durationCarry, "double is 64 bits");
        std::memcpy(&carryBits, &_durationCarry, sizeof carryBits);
        PutLE(h, carryBits, 8);
        _journal->sets = MP4ParameterSets();
        _journal->fps = _fps;
        if (!_journal->create(_file->path() + ".idx", h))
            WQLog("no journal for %s (%s): a crash would lose it", _file->path().c_str(), std::strerror(errno));
    }
    return ok;
}

// Logs the parameter sets and rate when they changed since the last frame.
void MP4Maker::journalState() {
    if (_paramSets.sps != _journal->sets.sps || _paramSets.pps != _journal->sets.pps) {
        std::vector<uint8_t> p;
        if (_paramSets.sps.size() + _paramSets.pps.size() + 4 <= 0xFFFF) {
            PutLE(p, _paramSets.sps.size(), 2);
            p.insert(p.end(), _paramSets.sps.begin(), _paramSets.sps.end());
            PutLE(p, _paramSets.pps.size(), 2);
            p.insert(p.end(), _paramSets.pps.begin(), _paramSets.pps.end());
            _journal->append(MP4Journal::kParameterSets, p);
        }
        _journal->sets = _paramSets;
    }
    if (_fps != _journal->fps) {
        std::vector<uint8_t> p;
        PutLE(p, uint32_t(_fps), 4);
        _journal->append(MP4Journal::kRate, p);
        _journal->fps = _fps;
    }
}

bool MP4Maker::appendSample(const std::vector<uint8_t> &sample, bool keyFrame, int64_t timeStampMs) {
    const uint64_t offset = uint64_t(MP4Chunk::kHeadSize) + uint64_t(_framesSize);
    if (!_mp4Chunk->CanAddSample(offset, int(sample.size()))) return false;
    // Each sample goes to the file at once: a process that dies loses
    // nothing it was given, and memory holds no media.
    if (!_file->append(sample.data(), sample.size()) || !_file->flush()) {
        WQLog("recording write failed: %s", std::strerror(errno));
        _failed = true;
        return false;
    }
    // Only a download logs each sample; a live recording would flood the output.
    if (!_mp4Chunk->AddSampleEntry(offset, int(sample.size()), keyFrame, !_streaming)) return false;
    if (_journal->isOpen()) {
        // Only after the frame's bytes: a record never names media the file lacks.
        journalState();
        std::vector<uint8_t> p;
        PutLE(p, offset, 8);
        PutLE(p, uint32_t(sample.size()), 4);
        PutLE(p, keyFrame ? 1 : 0, 1);
        PutLE(p, uint64_t(timeStampMs), 8);
        _journal->append(MP4Journal::kSample, p);
    }
    _framesCount += 1;
    _framesSize += (long long)sample.size();
    return true;
}

// About once a second of recording, on the thread that feeds the recorder:
// a file that lost its name is noticed, or else what the file and its
// journal received is handed to the disk. Write-back is only started, never
// waited for: an fsync here would hold up the video.
void MP4Maker::checkDiskIfDue() {
    if (!_hasTarget || !_file->isOpen()) return;
    const int64_t now = steadyNowMs();
    if (now - _lastDiskCheckMs < kDiskCheckIntervalMs && now >= _lastDiskCheckMs) return;
    _lastDiskCheckMs = now;
    if (!_file->stillNamed()) {
        dropLostFile();
        return;
    }
    _file->startWriteBack();
    _journal->startWriteBack();
}

// The file being recorded has lost its name: nobody can ever open what it
// holds, and every further frame would fill the disk for nothing. It is let
// go, and the recording starts again, in a new file, at the next key frame.
void MP4Maker::dropLostFile() {
    WQLog("recording file %s was taken away (its folder removed or replaced): "
          "the recording goes on in a new file from the next key frame",
          _file->path().c_str());
    _file->forget();
    _journal->removeIfNamed();
    _framesCount = 0;
    _framesSize = 0;
    _awaitingKeyFrame = true;
    _lostPending = true;
}

int MP4Maker::addH264Frame(const char *data, int length, int64_t timeStampMs) {
    if (_streaming || _failed || !data || length <= 0) return 0;
    bool key = false;
    // This frame's own parameter sets: the file keeps the first ones met.
    _frameSets.sps.clear();
    _frameSets.pps.clear();
    size_t n = ConvertAnnexBToLengthPrefixed(reinterpret_cast<const uint8_t *>(data), size_t(length), _sample,
                                             &_frameSets, &key);
    if (n == 0) return 0;
    if (n > kMaxFrameBytes) {
        WQLog("frame of %zu bytes refused: larger than any camera sends", n);
        return 0;
    }
    checkDiskIfDue();
    if (_awaitingKeyFrame) {
        if (!key) return 0;
        // The new file starts as a new recording would: with this key
        // frame's parameter sets and the picture size they give.
        _awaitingKeyFrame = false;
        _paramSets = MP4ParameterSets();
        int w = 0, h = 0;
        if (H264SpsPictureSize(_frameSets.sps.data(), _frameSets.sps.size(), &w, &h)) {
            _width = w;
            _height = h;
            _sizeKnown = true;
        }
    }
    // A key frame whose SPS gives another picture size (the camera's
    // resolution was changed): the sample entry and picture size of a file
    // describe all its samples, so the recording continues in a new file
    // with the new parameter sets and size.
    int newW = 0, newH = 0, oldW = 0, oldH = 0;
    if (key && _framesCount > 0 && _hasTarget && _file->isOpen() && !_frameSets.sps.empty() &&
        _frameSets.sps != _paramSets.sps &&
        H264SpsPictureSize(_frameSets.sps.data(), _frameSets.sps.size(), &newW, &newH) &&
        H264SpsPictureSize(_paramSets.sps.data(), _paramSets.sps.size(), &oldW, &oldH) &&
        (newW != oldW || newH != oldH)) {
        std::string path;
        if (!finishQueueFile(_targetFolder, _targetChannel, &path)) {
            _failed = true;
            return 0;
        }
        _paramSets = MP4ParameterSets();
        _width = newW;
        _height = newH;
        _sizeKnown = true;
    }
    if (_paramSets.sps.empty() && !_frameSets.sps.empty()) _paramSets.sps = _frameSets.sps;
    if (_paramSets.pps.empty() && !_frameSets.pps.empty()) _paramSets.pps = _frameSets.pps;
    if (_paramSets.sps.empty() && !_streamSets.sps.empty()) _paramSets.sps = _streamSets.sps;
    if (_paramSets.pps.empty() && !_streamSets.pps.empty()) _paramSets.pps = _streamSets.pps;
    if (!_file->isOpen() && !openQueueFile()) {
        _failed = true;
        return 0;
    }
    if (uint64_t(MP4Chunk::kHeadSize) + n > _maxFileBytes) {
        WQLog("frame of %zu bytes does not fit a recording file", n);
        return 0;
    }

    // Close to a file's capacity, the recording continues in a new file,
    // starting at a key frame when one comes in time.
    const uint64_t offset = uint64_t(MP4Chunk::kHeadSize) + uint64_t(_framesSize);
    const int sampleReserve = std::min(_maxSamples / 4, 1500);
    const uint64_t byteReserve = std::min<uint64_t>(_maxFileBytes / 4, 64ull << 20);
    const bool full = _framesCount >= _maxSamples || offset + n > _maxFileBytes ||
                      !_mp4Chunk->CanAddSample(offset, int(n));
    const bool nearlyFull = _framesCount >= _maxSamples - sampleReserve || offset + n + byteReserve > _maxFileBytes;
    // A file that has run its longest time ends before this key frame.
    const bool timeUp = key && _maxFileSeconds > 0 && _hasTarget &&
                        steadyNowMs() - _fileStartMs >= int64_t(_maxFileSeconds) * 1000;
    if (_framesCount > 0 && (full || (key && nearlyFull) || timeUp)) {
        if (!_file->stillNamed()) {
            // Taken away since the last check: nothing to finish. The frame
            // then starts the new file if it can.
            dropLostFile();
            return addH264Frame(data, length, timeStampMs);
        } else if (!rollOver()) {
            return 0;
        }
    }
    if (!appendSample(_sample, key, timeStampMs)) return 0;
    timeSample(timeStampMs);
    return 1;
}

// The sample just appended lasts the fallback for now; the previous one lasts
// until this one's stamp when the gap is believable.
void MP4Maker::timeSample(int64_t timeStampMs) {
    const int index = _mp4Chunk->SampleCount() - 1;
    if (index < 0) return;
    if (index > 0 && timeStampMs >= 0 && _lastStampMs >= 0) {
        const int64_t gap = timeStampMs - _lastStampMs;
        if (gap > 0 && gap <= 10000) {
            _mp4Chunk->SetSampleDuration(index - 1, uint32_t(gap));
            _gapSum += double(gap);
            ++_gapCount;
        }
    }
    _mp4Chunk->SetSampleDuration(index, fallbackDuration());
    _lastStampMs = timeStampMs;
}

uint32_t MP4Maker::fallbackDuration() {
    const double exact = (_gapCount > 0 ? _gapSum / double(_gapCount) : 1000.0 / double(_fps > 0 ? _fps : 25)) +
                         _durationCarry;
    const double whole = std::floor(exact + 0.5);
    _durationCarry = exact - whole;
    // A comparison NaN fails: a NaN never reaches the conversion.
    return whole >= 1 ? uint32_t(whole) : 1u;
}

bool MP4Maker::rollOver() {
    if (!_hasTarget) {
        // Without a folder there is no name to finish a file under: keep what we have.
        if (!_failed) WQLog("recording file full, frames dropped until it is written");
        return false;
    }
    std::string path;
    if (!finishQueueFile(_targetFolder, _targetChannel, &path)) {
        _failed = true;
        return false;
    }
    return openQueueFile();
}


bool MP4Maker::cutBackTo(uint64_t fileOffset) {
    _mp4Chunk->TruncateSamples(fileOffset);
    _framesCount = _mp4Chunk->SampleCount();
    _framesSize = (long long)_mp4Chunk->MediaSize();
    return _file->truncate(uint64_t(MP4Chunk::kHeadSize) + uint64_t(_framesSize));
}

// What the index describes besides the samples: picture size, rate, timing
// and parameter sets.
void MP4Maker::prepareIndex() {
    // A picture size nobody told us is read from the stream's SPS rather
    // than left at the default: players size the picture by it.
    int spsW = 0, spsH = 0;
    if (!_sizeKnown && H264SpsPictureSize(_paramSets.sps.data(), _paramSets.sps.size(), &spsW, &spsH)) {
        _width = spsW;
        _height = spsH;
        _sizeKnown = true;
    }
    _mp4Chunk->SetWriterParameters(_fps, _width, _height);
    // A recording whose frames carried usable stamps is timed by them; one
    // without keeps one tick per frame at its rate (as a download does).
    _mp4Chunk->UseSampleDurations(!_streaming && _gapCount > 0);
    _mp4Chunk->SetParameterSets(_paramSets.sps.data(), int(_paramSets.sps.size()), _paramSets.pps.data(),
                                int(_paramSets.pps.size()));
}

bool MP4Maker::writeIndex() {
    if (!_file->isOpen() || !_mp4Chunk) return false;
    // Media that did not fully reach the disk is cut off, so the index
    // describes only whole samples.
    if ((!_file->flush() || _file->failed()) &&
        (_file->committed() < uint64_t(MP4Chunk::kHeadSize) || !cutBackTo(_file->committed()))) {
        return false;
    }
    prepareIndex();
    // On a full disk the index may not fit after the media: give up the last
    // frames to make room rather than lose the whole recording.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t mediaEnd = _file->size();
        const size_t moovSize = _mp4Chunk->MoovSize();
        _mp4Chunk->RewindBuffer();
        if (!_mp4Chunk->ReserveBuffer(moovSize)) return false;
        _mp4Chunk->WriteMoov();
        if (_mp4Chunk->Overflowed()) return false;
        if (_file->append(_mp4Chunk->GetBuffer(), _mp4Chunk->GetSize()) && _file->flush()) {
            _mp4Chunk->RewindBuffer();
            return true;
        }
        WQLog("index does not fit (%s), dropping the last frames", std::strerror(errno));
        const uint64_t room = uint64_t(moovSize) * 2 + 4096;
        const uint64_t keep = mediaEnd > room + MP4Chunk::kHeadSize ? mediaEnd - room : MP4Chunk::kHeadSize;
        if (!cutBackTo(keep)) return false;
    }
    return false;
}

namespace {

// Moves `from` into `folder` as "<stem>.mp4", or "<stem>-2.mp4", ... when
// that is taken: an existing recording is never replaced. 0 on success (the
// name in *to), else an errno.
int MoveUnderFreeName(const std::string &from, const std::string &folder, const std::string &stem,
                      std::string *to) {
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const std::string path =
            JoinPath(folder, attempt == 1 ? stem + ".mp4" : stem + "-" + std::to_string(attempt) + ".mp4");
        const int err = MoveNoReplace(from, path);
        if (err == 0) *to = path;
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

// "%02d-yyyyMMdd-HHmmss": the channel + 1 and the time the file began, so a
// recording is listed under the day and time it started.
std::string RecordingStem(const std::string &channelText, time_t start) {
    char name[64];
    std::snprintf(name, sizeof name, "%02d-%s", ChannelValue(channelText) + 1, FileTimeTextOrNow(start).c_str());
    return name;
}

}  // namespace

bool MP4Maker::finishQueueFile(const std::string &folder, const std::string &channelText, std::string *finalPath) {
    finalPath->clear();
    if (!_file->isOpen()) return false;

    bool ok = writeIndex();
    const uint32_t mdat = uint32_t(uint64_t(_framesSize) + 8);
    const uint8_t sizeField[4] = {uint8_t(mdat >> 24), uint8_t(mdat >> 16), uint8_t(mdat >> 8), uint8_t(mdat)};
    ok = ok && _file->writeAt(MP4Chunk::kMdatSizeOffset, sizeField, 4) && _file->sync();
    if (ok && !_file->stillNamed()) {
        // Something else took the temporary file's name: moving the name
        // would publish that instead of this recording.
        errno = ESTALE;
        ok = false;
    }
    const uint64_t fileBytes = _file->size();
    const std::string tempPath = _file->path();
    _mp4Chunk->RewindBuffer();
    if (!ok) {
        // The journal stays: the next start can still recover the file.
        WQLog("recording kept unfinished in %s: %s", tempPath.c_str(), std::strerror(errno));
        _file->forget();
        _journal->close();
        return false;
    }

    MakeFolders(folder);
    const std::string stem = RecordingStem(channelText, _fileStartTime);
    // The file stays open, and so locked, until it has its final name.
    std::string path;
    int err = MoveUnderFreeName(tempPath, folder, stem, &path);
    std::string copied;
    if (err == EXDEV) {
        // The temporary file lives on another file system: copy it over first.
        MP4SampleFile copy;
        if (CopyInto(tempPath, folder, copy)) {
            copied = copy.path();
            err = MoveUnderFreeName(copied, folder, stem, &path);
            copy.forget();
            if (err == 0) ::unlink(tempPath.c_str());
        }
    }
    _file->forget();
    if (err != 0) {
        errno = err;
        WQLog("recording kept unfinished in %s: %s", tempPath.c_str(), std::strerror(errno));
        if (!copied.empty()) ::unlink(copied.c_str());
        _journal->close();
        return false;
    }
    _journal->remove();
    SyncFolder(folder);
    WQLog("save video %s", path.c_str());
    std::printf("%llu\n\n", (unsigned long long)fileBytes);
    *finalPath = path;
    _finished.push_back(path);
    return true;
}

std::string MP4Maker::writeMP4ToPath(const std::string &folder, const std::string &channelText) {
    if (_streaming) return std::string();
    if (!_file->isOpen()) {
        // Not a single frame was recorded: an empty but complete file.
        if (!_finished.empty() || _failed) return std::string();
        std::string saved = _targetFolder;
        bool had = _hasTarget;
        setRecordTarget(folder, channelText);
        bool opened = openQueueFile();
        _targetFolder = saved;
        _hasTarget = had;
        if (!opened) return std::string();
    }
    std::string path;
    finishQueueFile(folder, channelText, &path);
    _framesCount = 0;
    _framesSize = 0;
    return path;
}


// ------------------------------------------------------------------ recovery

namespace {

bool ReadAt(int fd, uint64_t offset, uint8_t *out, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, out + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

// Where the written bytes from `from` on end: the file's end, or the first
// hole before it (blocks a crash left unwritten). Holes are told by file
// system block, so zeros in the block where the written bytes end count as
// written.
uint64_t WrittenEnd(int fd, uint64_t from, uint64_t fileSize) {
    if (from >= fileSize) return fileSize;
    const off_t hole = ::lseek(fd, off_t(from), SEEK_HOLE);
    return hole >= 0 && uint64_t(hole) >= from && uint64_t(hole) < fileSize ? uint64_t(hole) : fileSize;
}

// Small pieces of a file before `end`, read through a window of fixed size.
class MediaWindow {
public:
    MediaWindow(int fd, uint64_t end) : m_fd(fd), m_end(end), m_buf(kWindow) {}

    // The n bytes at `at`; false unless all of them lie before the end.
    bool read(uint64_t at, uint8_t *out, size_t n) {
        if (at > m_end || n > m_end - at) return false;
        if (n > kWindow) return ReadAt(m_fd, at, out, n);
        if (at < m_held || at + n > m_held + m_heldBytes) {
            m_heldBytes = std::min<uint64_t>(kWindow, m_end - at);
            if (!ReadAt(m_fd, at, m_buf.data(), size_t(m_heldBytes))) {
                m_heldBytes = 0;
                return false;
            }
            m_held = at;
        }
        std::memcpy(out, m_buf.data() + (at - m_held), n);
        return true;
    }

private:
    static constexpr size_t kWindow = 64 * 1024;
    int m_fd;
    uint64_t m_end;
    std::vector<uint8_t> m_buf;
    uint64_t m_held = 0, m_heldBytes = 0;
};

uint32_t BigEndian32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// One NAL unit of a ".part" as the recorder writes it: its 32-bit length,
// then the unit. A unit is taken only with its forbidden bit clear and a type
// a camera's stream carries (1 to 12: slices and their partitions, SEI,
// parameter sets, delimiter, end of sequence or stream, filler).
struct WalkedUnit {
    uint32_t length = 0;
    int type = 0;
    bool firstMbZero = false;   // a slice whose first_mb_in_slice is 0
};

// A sample as the recorder writes it: NAL units, each behind its 32-bit
// length, filling it exactly, and all of it written: no hole (never written,
// or allocated but unwritten after a power loss) inside it. Media a crash
// left unwritten (a short file, blocks never written, or zeros where a
// length should be) fails this. Only the length prefixes make a sample
// whole, so only they are read, through the window: a frame of any claimed
// size costs the same memory.
bool WholeSampleAt(int fd, MediaWindow &media, uint64_t offset, uint64_t size, uint64_t fileSize) {
    if (size == 0 || WrittenEnd(fd, offset, fileSize) < offset + size) return false;
    for (uint64_t p = 0; p < size;) {
        uint8_t b[4];
        if (size - p < 4 || !media.read(offset + p, b, 4)) return false;
        const uint32_t n = BigEndian32(b);
        if (n == 0 || n > size - p - 4) return false;
        p += 4 + uint64_t(n);
    }
    return true;
}

enum class UnitRead { Whole, Cut, Bad };

// Whole: the unit lies before `end`. Cut: it runs past `end`; its type (and
// whether it is a slice with first_mb_in_slice 0) is filled in when its
// first bytes lie before `end`, 0 otherwise. Bad: it is not a unit at all.
UnitRead ReadUnit(MediaWindow &media, uint64_t at, uint64_t end, WalkedUnit *unit) {
    uint8_t b[6];
    unit->type = 0;
    unit->firstMbZero = false;
    if (at >= end) return UnitRead::Cut;
    if (!media.read(at, b, size_t(std::min<uint64_t>(5, end - at)))) return UnitRead::Bad;
    if (end - at < 5) return UnitRead::Cut;
    unit->length = BigEndian32(b);
    const uint8_t header = b[4];
    const int type = header & 0x1F;
    if (unit->length == 0 || (header & 0x80) || type == 0 || type > 12) return UnitRead::Bad;
    const bool cut = unit->length > end - at - 4;
    if (type == 1 || type == 2 || type == 5) {
        // first_mb_in_slice is the slice header's first field, ue(v): 0 is a
        // single 1 bit.
        if (unit->length < 2) return UnitRead::Bad;
        if (end - at < 6) return UnitRead::Cut;
        if (!media.read(at + 5, b + 5, 1)) return UnitRead::Bad;
        unit->firstMbZero = (b[5] & 0x80) != 0;
    }
    unit->type = type;
    return cut ? UnitRead::Cut : UnitRead::Whole;
}

bool IsSlice(int type) { return type >= 1 && type <= 5; }

// The bytes from `from` to `to` are holes or zeros: nothing was written
// there. Reads at most 64 MiB of them; more counts as written.
bool NothingWritten(int fd, uint64_t from, uint64_t to) {
    std::vector<uint8_t> buf;
    uint64_t budget = 64ull << 20;
    uint64_t pos = from;
    while (pos < to) {
        const off_t data = ::lseek(fd, off_t(pos), SEEK_DATA);
        if (data < 0) return errno == ENXIO;   // nothing but a hole to the end
        if (uint64_t(data) >= to) return true;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        const uint64_t stop = hole > data ? std::min<uint64_t>(uint64_t(hole), to) : to;
        for (uint64_t p = uint64_t(data); p < stop;) {
            const size_t n = size_t(std::min<uint64_t>(stop - p, 64 * 1024));
            if (n > budget) return false;
            budget -= n;
            buf.resize(n);
            if (!ReadAt(fd, p, buf.data(), n)) return false;
            if (std::any_of(buf.begin(), buf.end(), [](uint8_t c) { return c != 0; })) return false;
            p += n;
        }
        pos = stop;
    }
    return true;
}

// A ".part" that holds no picture: past its head, whole units none of which
// is a slice, then at most a unit its end cuts off, or nothing but zeros and
// holes. Such a file gives no frame however often it is tried.
bool HoldsNoPicture(int fd, uint64_t fileSize) {
    uint64_t p = uint64_t(MP4Chunk::kHeadSize);
    if (fileSize <= p) return true;
    MediaWindow media(fd, fileSize);
    WalkedUnit unit;
    for (;;) {
        const UnitRead r = ReadUnit(media, p, fileSize, &unit);
        if (r == UnitRead::Whole) {
            if (IsSlice(unit.type)) return false;
            p += 4 + uint64_t(unit.length);
            continue;
        }
        // A unit cut off by the file's end, with no hole before it: the rest
        // of the file is that unit's written beginning.
        if (r == UnitRead::Cut && WrittenEnd(fd, p, fileSize) == fileSize) return true;
        return NothingWritten(fd, p, fileSize);
    }
}

// The first record of a journal, as openQueueFile writes it.
struct JournalHeader {
    int64_t startTime = 0;
    int32_t channel = 0;
    int32_t fps = 0;
    bool fpsKnown = false;
    int32_t width = 0;
    int32_t height = 0;
    bool sizeKnown = false;
    int64_t lastStampMs = -1;
    int64_t gapSum = 0;
    int64_t gapCount = 0;
    double durationCarry = 0;
};

// False for a record that is not a header of this version, whole and alone.
bool ReadJournalHeader(const MP4Journal::Record &rec, JournalHeader *h) {
    if (rec.type != MP4Journal::kHeader) return false;
    PayloadReader r{rec.payload};
    if (r.take(4) != MP4Journal::kVersion) return false;
    h->startTime = int64_t(r.take(8));
    h->channel = int32_t(uint32_t(r.take(4)));
    h->fps = int32_t(uint32_t(r.take(4)));
    h->fpsKnown = r.take(1) != 0;
    h->width = int32_t(uint32_t(r.take(4)));
    h->height = int32_t(uint32_t(r.take(4)));
    h->sizeKnown = r.take(1) != 0;
    h->lastStampMs = int64_t(r.take(8));
    h->gapSum = int64_t(r.take(8));
    h->gapCount = int64_t(r.take(8));
    const uint64_t carryBits = r.take(8);
    std::memcpy(&h->durationCarry, &carryBits, sizeof carryBits);
    return !r.bad && r.pos == rec.payload.size();
}

// The largest channel value a channel text gives (ChannelValue).
constexpr int32_t kLargestChannel = 9999999;
// The largest picture side a sample entry holds (16 bits).
constexpr int32_t kLargestSide = 0xFFFF;
// A good gap between two stamps (timeSample): 1 to 10,000 ms.
constexpr int64_t kLongestGapMs = 10000;
// The largest parameter set a walk keeps for the index; a larger "SPS" or
// "PPS" is not one.
constexpr uint32_t kLargestParameterSet = 32 * 1024;

const char kPartSuffix[] = ".mp4.part";
const char kJournalSuffix[] = ".mp4.part.idx";
const char kNewJournalSuffix[] = ".mp4.part.idx.new";
// What the recorder names its ".part" files; only those are taken for the
// leftovers of a killed start.
const char kPartPrefix[] = "rec-";

bool HasSuffix(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

struct Leftovers {
    std::vector<std::string> journals, parts, newJournals;
};

void FindLeftovers(const std::string &folder, int depth, Leftovers &out) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> subfolders;
    while (struct dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = JoinPath(folder, name);
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;   // links are not followed
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0) subfolders.push_back(path);
        } else if (S_ISREG(st.st_mode)) {
            if (HasSuffix(name, kJournalSuffix)) out.journals.push_back(path);
            else if (HasSuffix(name, kNewJournalSuffix)) out.newJournals.push_back(path);
            else if (HasSuffix(name, kPartSuffix) && name.compare(0, std::strlen(kPartPrefix), kPartPrefix) == 0)
                out.parts.push_back(path);
        }
    }
    ::closedir(dir);
    for (const auto &sub : subfolders) FindLeftovers(sub, depth - 1, out);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens a leftover for a look without following a link or waiting on a pipe
// or device, and only when it is a plain file with one name, the very file
// the name leads to. -1 otherwise.
int OpenOwnFile(const std::string &path, int flags, struct stat *st) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1 || !NamesOpenFile(path, fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Another process (or another recorder of ours) holds the file's lock: a
// recording that still runs.
bool LockedElsewhere(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) != 0; }

bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void UnlinkIfNamed(const std::string &path, int fd) {
    if (NamesOpenFile(path, fd)) ::unlink(path.c_str());
}

// A start killed before its journal had its name: a ".part" with no
// journal, perhaps beside the journal it was writing.
void RemoveKilledStart(const std::string &partPath) {
    struct stat st;
    const int fd = OpenOwnFile(partPath, O_RDONLY, &st);
    if (fd < 0) return;
    FdCloser closer{fd};
    // A recording that runs holds its ".part" locked from before its name
    // exists; one whose journal was named meanwhile is a recording.
    if (LockedElsewhere(fd) || Exists(partPath + ".idx")) return;
    // Without a journal there is no channel to name a file by: only a
    // ".part" with no picture in it goes.
    if (!HoldsNoPicture(fd, uint64_t(st.st_size))) return;
    WQLog("removing %s: left by a recording killed as it started", partPath.c_str());
    const std::string newJournal = partPath + ".idx.new";
    struct stat js;
    const int jfd = OpenOwnFile(newJournal, O_RDONLY, &js);
    if (jfd >= 0) {
        if (!LockedElsewhere(jfd)) UnlinkIfNamed(newJournal, jfd);
        ::close(jfd);
    }
    UnlinkIfNamed(partPath, fd);
}

}  // namespace

std::vector<std::string> MP4Maker::recoverRecordings(const std::string &folder) {
    std::vector<std::string> recovered;
    if (folder.empty()) return recovered;
    Leftovers found;
    FindLeftovers(folder, 4, found);
    std::sort(found.journals.begin(), found.journals.end());
    for (const auto &journal : found.journals) {
        std::string path = recoverPart(journal);
        if (!path.empty()) recovered.push_back(path);
    }
    // A start killed before its journal had its name: a ".part" with no
    // journal, perhaps beside the journal it was writing.
    for (const auto &part : found.parts) {
        if (!Exists(part + ".idx")) RemoveKilledStart(part);
    }
    for (const auto &newJournal : found.newJournals) {
        const std::string part = newJournal.substr(0, newJournal.size() - std::strlen(".idx.new"));
        struct stat st;
        if (Exists(part)) {
            // Its recording's ".part" is locked while it runs.
            const int partFd = OpenOwnFile(part, O_RDONLY, &st);
            if (partFd < 0) continue;
            FdCloser closer{partFd};
            if (LockedElsewhere(partFd)) continue;
        }
        const int fd = OpenOwnFile(newJournal, O_RDONLY, &st);
        if (fd < 0) continue;
        FdCloser closer{fd};
        if (LockedElsewhere(fd)) continue;
        WQLog("removing %s: left by a recording killed as it started", newJournal.c_str());
        UnlinkIfNamed(newJournal, fd);
    }
    return recovered;
}


std::string MP4Maker::recoverPart(const std::string &journalPath) {
    const std::string dataPath = journalPath.substr(0, journalPath.size() - 4);   // without ".idx"
    // Neither file is opened through a link, and a pipe or device put in
    // their place is not waited on.
    const int fd = ::open(journalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::string();
    FdCloser closer{fd};
    // A recording that still runs holds the lock; one that finished meanwhile
    // has removed the name.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !NamesOpenFile(journalPath, fd)) return std::string();
    // A log that is a second name of another file would see that name
    // removed: like a ".part" of that kind, it is left alone, with its ".part".
    struct stat js;
    if (::fstat(fd, &js) != 0 || js.st_nlink != 1) {
        WQLog("leaving %s and its recording as they are: the log is not a file of its own", journalPath.c_str());
        return std::string();
    }

    MP4JournalReader reader(fd);
    MP4Journal::Record rec;
    JournalHeader h;
    const bool anyRecord = reader.next(rec);
    if (anyRecord && !ReadJournalHeader(rec, &h)) return std::string();   // another kind: left alone

    // Only the recording's own file is finished: not a link, not a second
    // name of a file kept elsewhere (whose other name would see it cut and
    // rewritten), and nothing that is not a file, which is not even opened
    // (opening a device can act on it).
    struct stat ds;
    if (::lstat(dataPath.c_str(), &ds) != 0) {
        // The media is gone (finished just before a crash): nothing to keep.
        if (errno == ENOENT) ::unlink(journalPath.c_str());
        return std::string();
    }
    if (!S_ISREG(ds.st_mode) || ds.st_nlink != 1) {
        WQLog("leaving %s as it is: not a file of its own", dataPath.c_str());
        return std::string();
    }
    const int dataFd = ::open(dataPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (dataFd < 0) {
        WQLog("leaving %s as it is: %s", dataPath.c_str(), std::strerror(errno));
        return std::string();
    }
    FdCloser dataCloser{dataFd};
    // What was opened is what was looked at, not something put in its place.
    const struct stat looked = ds;
    if (::fstat(dataFd, &ds) != 0 || !S_ISREG(ds.st_mode) || ds.st_nlink != 1 || ds.st_dev != looked.st_dev ||
        ds.st_ino != looked.st_ino) {
        WQLog("leaving %s as it is: not a file of its own", dataPath.c_str());
        return std::string();
    }
    const uint64_t dataSize = uint64_t(ds.st_size);
    auto removePair = [&](const char *why) {
        WQLog("removing %s and its log: %s", dataPath.c_str(), why);
        UnlinkIfNamed(dataPath, dataFd);
        UnlinkIfNamed(journalPath, fd);
    };

    if (!anyRecord) {
        // A log with no whole record, as a file system check can leave one:
        // without its header there is no channel to name a file by.
        if (HoldsNoPicture(dataFd, dataSize))
            removePair("its log holds nothing and it holds no picture");
        else
            WQLog("leaving %s as it is: its log holds no header to name it by", dataPath.c_str());
        return std::string();
    }

    // The header holds what the index needs besides the frames; a value no
    // recording can hold gives way to what a recorder starts with.
    MP4Maker m;
    std::string text;
    if (h.startTime >= 0 && FileTimeText(time_t(h.startTime), &text)) {
        m._fileStartTime = time_t(h.startTime);
    } else {
        m._fileStartTime = ds.st_mtime >= 0 && FileTimeText(ds.st_mtime, &text) ? ds.st_mtime : std::time(nullptr);
        WQLog("%s: start time unusable, named by its last change", dataPath.c_str());
    }
    const int32_t channel = h.channel >= 0 && h.channel <= kLargestChannel ? h.channel : 0;
    if (h.fps > 0) {
        m._fps = h.fps;
        m._fpsKnown = h.fpsKnown;
    }
    if (h.width >= 1 && h.width <= kLargestSide && h.height >= 1 && h.height <= kLargestSide) {
        m._width = h.width;
        m._height = h.height;
        m._sizeKnown = h.sizeKnown;
    }
    m._lastStampMs = h.lastStampMs;
    // Every good gap lasts 1 to 10,000 ms.
    if (h.gapCount >= 0 && h.gapCount <= INT64_MAX / kLongestGapMs && h.gapSum >= h.gapCount &&
        h.gapSum <= h.gapCount * kLongestGapMs) {
        m._gapSum = double(h.gapSum);
        m._gapCount = long(h.gapCount);
    }
    // Rounding leaves at most half a millisecond either way.
    if (std::isfinite(h.durationCarry) && std::fabs(h.durationCarry) <= 0.5) m._durationCarry = h.durationCarry;
    const size_t slash = dataPath.rfind('/');
    m.setRecordTarget(slash == std::string::npos ? "." : slash == 0 ? "/" : dataPath.substr(0, slash),
                      std::to_string(channel));

    // The log runs as the recorder writes it: before each frame at most one
    // change of parameter sets and one of rate, then the frame at the end of
    // the media before it. The first record that cannot belong ends it, so
    // its length costs no more than the frames of the ".part" can justify.
    m.resetTables();
    MediaWindow media(dataFd, dataSize);
    bool setsSeen = false, rateSeen = false;   // since the last frame
    while (reader.next(rec)) {
        PayloadReader r{rec.payload};
        if (rec.type == MP4Journal::kParameterSets) {
            MP4ParameterSets sets;
            sets.sps = r.takeBytes(size_t(r.take(2)));
            sets.pps = r.takeBytes(size_t(r.take(2)));
            // Within one file the sets are only ever filled in, each change logged once.
            const bool fillsIn = (m._paramSets.sps.empty() || sets.sps == m._paramSets.sps) &&
                                 (m._paramSets.pps.empty() || sets.pps == m._paramSets.pps) &&
                                 (sets.sps != m._paramSets.sps || sets.pps != m._paramSets.pps);
            if (setsSeen || r.bad || r.pos != rec.payload.size() || !fillsIn) break;
            m._paramSets = std::move(sets);
            setsSeen = true;
        } else if (rec.type == MP4Journal::kRate) {
            const int32_t fps = int32_t(uint32_t(r.take(4)));
            if (rateSeen || r.bad || r.pos != rec.payload.size() || fps <= 0) break;
            m._fps = fps;
            rateSeen = true;
        } else if (rec.type == MP4Journal::kSample) {
            const uint64_t offset = r.take(8);
            const uint64_t size = r.take(4);
            const uint64_t key = r.take(1);
            const int64_t stamp = int64_t(r.take(8));
            const uint64_t expected = uint64_t(MP4Chunk::kHeadSize) + uint64_t(m._framesSize);
            if (r.bad || r.pos != rec.payload.size() || key > 1 || offset != expected || size == 0 ||
                size > kMaxFrameBytes || offset > dataSize || size > dataSize - offset ||
                !m._mp4Chunk->CanAddSample(offset, int(size)))
                break;
            if (!WholeSampleAt(dataFd, media, offset, size, dataSize)) break;
            if (!m._mp4Chunk->AddSampleEntry(offset, int(size), key != 0, true)) break;
            m._framesCount += 1;
            m._framesSize += (long long)size;
            m.timeSample(stamp);
            setsSeen = rateSeen = false;
        } else {
            break;
        }
    }

    // Whatever the log says, the ".part" may hold more: the frames a power
    // cut left past the log's last good record.
    const long logged = m._framesCount;
    m.walkFrames(dataFd, dataSize);
    if (m._framesCount == 0) {
        if (HoldsNoPicture(dataFd, dataSize))
            removePair("it holds no picture");
        else
            WQLog("leaving %s as it is: no whole frame found in it", dataPath.c_str());
        return std::string();
    }
    if (m._framesCount > logged)
        WQLog("%s: %ld frames past its log taken from the file itself", dataPath.c_str(), m._framesCount - logged);
    std::string path;
    if (!m.finishRecovered(dataFd, dataPath, dataSize, &path)) return std::string();
    UnlinkIfNamed(journalPath, fd);
    WQLog("recovered %ld frames of an interrupted recording into %s", m._framesCount, path.c_str());
    return path;
}

// Cuts the ".part" past the last frame taken into frames, NAL unit by NAL
// unit, where H.264 starts a new access unit: a delimiter, SPS, PPS or SEI
// after a picture's slices, or a slice whose first_mb_in_slice is 0. A frame
// is taken once the next frame's start follows it; the frame the walk ends
// in is given up, as nothing shows it is whole.
void MP4Maker::walkFrames(int fd, uint64_t fileSize) {
    uint64_t p = uint64_t(MP4Chunk::kHeadSize) + uint64_t(_framesSize);
    const uint64_t end = WrittenEnd(fd, p, fileSize);
    MediaWindow media(fd, end);
    uint64_t frameStart = p;
    bool hasSlice = false, key = false;
    MP4ParameterSets sets;   // the frame's own
    WalkedUnit unit;
    for (;;) {
        const UnitRead read = ReadUnit(media, p, end, &unit);
        if (read == UnitRead::Bad) return;
        // The start of the next frame shows the frame before it whole, even
        // where the next frame itself was cut off.
        const bool startsFrame = hasSlice && ((unit.type >= 6 && unit.type <= 9) || unit.firstMbZero);
        if (startsFrame) {
            if (!addRecoveredFrame(frameStart, p - frameStart, key, sets)) return;
            frameStart = p;
            hasSlice = key = false;
            sets = MP4ParameterSets();
        }
        if (read == UnitRead::Cut) return;
        if (p + 4 + unit.length - frameStart > kMaxFrameBytes) return;
        if ((unit.type == 7 && sets.sps.empty()) || (unit.type == 8 && sets.pps.empty())) {
            if (unit.length > kLargestParameterSet) return;
            std::vector<uint8_t> &store = unit.type == 7 ? sets.sps : sets.pps;
            store.resize(unit.length);
            if (!media.read(p + 4, store.data(), unit.length)) return;
        }
        if (unit.type == 5) key = true;
        if (IsSlice(unit.type)) hasSlice = true;
        p += 4 + uint64_t(unit.length);
    }
}

bool MP4Maker::addRecoveredFrame(uint64_t offset, uint64_t size, bool key, const MP4ParameterSets &sets) {
    if (_framesCount >= _maxSamples || !_mp4Chunk->CanAddSample(offset, int(size))) return false;
    // The recorder never puts two picture sizes in one file.
    int w = 0, h = 0, ow = 0, oh = 0;
    if (!sets.sps.empty() && !_paramSets.sps.empty() && sets.sps != _paramSets.sps &&
        H264SpsPictureSize(sets.sps.data(), sets.sps.size(), &w, &h) &&
        H264SpsPictureSize(_paramSets.sps.data(), _paramSets.sps.size(), &ow, &oh) && (w != ow || h != oh))
        return false;
    if (_paramSets.sps.empty()) _paramSets.sps = sets.sps;
    if (_paramSets.pps.empty()) _paramSets.pps = sets.pps;
    if (!_mp4Chunk->AddSampleEntry(offset, int(size), key, true)) return false;
    _framesCount += 1;
    _framesSize += (long long)size;
    // No stamp tells how long these frames last: each lasts one frame at the
    // recording's rate, and so does the frame before the first of them,
    // whose length the next stamp would have given.
    const int index = _mp4Chunk->SampleCount() - 1;
    if (index > 0 && !_rateTimed) _mp4Chunk->SetSampleDuration(index - 1, rateDuration());
    _mp4Chunk->SetSampleDuration(index, rateDuration());
    _rateTimed = true;
    return true;
}

uint32_t MP4Maker::rateDuration() {
    const double exact = 1000.0 / double(_fps > 0 ? _fps : MP4Chunk::kDefaultFps) + _rateCarry;
    const double whole = std::floor(exact + 0.5);
    _rateCarry = exact - whole;
    return whole >= 1 ? uint32_t(whole) : 1u;
}

// Writes the index of the frames taken after the last one and gives the file
// its name. Frames that are safe on the disk can wait for the next start:
// nothing is cut to make room, and when any step fails, every byte written
// is put back and the ".part" is left as it was.
bool MP4Maker::finishRecovered(int fd, const std::string &partPath, uint64_t fileSize, std::string *finalPath) {
    const uint64_t mediaEnd = uint64_t(MP4Chunk::kHeadSize) + uint64_t(_framesSize);
    prepareIndex();
    _mp4Chunk->RewindBuffer();
    if (!_mp4Chunk->ReserveBuffer(_mp4Chunk->MoovSize())) return false;
    _mp4Chunk->WriteMoov();
    if (_mp4Chunk->Overflowed()) return false;
    const std::vector<uint8_t> moov(_mp4Chunk->GetBuffer(), _mp4Chunk->GetBuffer() + _mp4Chunk->GetSize());
    _mp4Chunk->RewindBuffer();
    _mp4Chunk->WriteHead(0);
    std::vector<uint8_t> head(_mp4Chunk->GetBuffer(), _mp4Chunk->GetBuffer() + _mp4Chunk->GetSize());
    _mp4Chunk->RewindBuffer();
    const uint32_t mdat = uint32_t(uint64_t(_framesSize) + 8);
    for (int i = 0; i < 4; ++i) head[size_t(MP4Chunk::kMdatSizeOffset + i)] = uint8_t(mdat >> (24 - 8 * i));

    // What the index and the head will cover, to put back should a step fail.
    const uint64_t newEnd = mediaEnd + moov.size();
    std::vector<uint8_t> oldHead(size_t(std::min<uint64_t>(head.size(), fileSize)));
    std::vector<uint8_t> oldTail(size_t(std::min<uint64_t>(moov.size(), fileSize - mediaEnd)));
    if (!ReadAt(fd, 0, oldHead.data(), oldHead.size()) || !ReadAt(fd, mediaEnd, oldTail.data(), oldTail.size())) {
        WQLog("cannot read %s: %s", partPath.c_str(), std::strerror(errno));
        return false;
    }
    auto keepAsItWas = [&](int err) {
        // Plain pwrite: these bytes were on the disk already and need no new room.
        const bool putBack = PwriteAll(fd, mediaEnd, oldTail.data(), oldTail.size()) &&
                             PwriteAll(fd, 0, oldHead.data(), oldHead.size()) &&
                             ::ftruncate(fd, off_t(fileSize)) == 0 && ::fsync(fd) == 0;
        WQLog("cannot finish the recording %s (%s): %s for the next start to try again", partPath.c_str(),
              std::strerror(err), putBack ? "it is kept as it was, with its log," : "it is kept, with its log,");
        return false;
    };
    // Room for the index first: a full disk fails here, before any byte
    // changes. (A file system that cannot reserve room is simply written.)
    if (newEnd > fileSize && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(fileSize), off_t(newEnd - fileSize)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        WQLog("cannot finish the recording %s (%s): it is kept as it was, with its log, for the next start to try again",
              partPath.c_str(), std::strerror(errno));
        return false;
    }
    if (!WriteAllAt(fd, mediaEnd, moov.data(), moov.size()) || !WriteAllAt(fd, 0, head.data(), head.size()) ||
        ::fsync(fd) != 0)
        return keepAsItWas(errno);
    // Something else took the name meanwhile: moving it would publish that.
    if (!NamesOpenFile(partPath, fd)) return keepAsItWas(ESTALE);
    const std::string folder = _targetFolder;
    MakeFolders(folder);
    const int err = MoveUnderFreeName(partPath, folder, RecordingStem(_targetChannel, _fileStartTime), finalPath);
    if (err != 0) {
        finalPath->clear();
        return keepAsItWas(err);
    }
    // Whatever lay past the frames taken (a torn frame, or the start of an
    // index a stop began) goes now that the file is whole under its name.
    if (fileSize > newEnd && ::ftruncate(fd, off_t(newEnd)) != 0)
        WQLog("%s: bytes past its index kept: %s", finalPath->c_str(), std::strerror(errno));
    ::fsync(fd);
    SyncFolder(folder);
    WQLog("save video %s", finalPath->c_str());
    std::printf("%llu\n\n", (unsigned long long)newEnd);
    _finished.push_back(*finalPath);
    return true;
}

// ------------------------------------------------------------------ streaming mode

int MP4Maker::start(const char *path) {
    _streaming = true;
    _failed = false;
    _streamIncomplete = false;
    if (!path || !*path || std::strlen(path) >= sizeof _savePath) {
        _failed = true;
        return 0;
    }
    std::snprintf(_savePath, sizeof _savePath, "%s", path);
    // The media goes to a temporary file beside the target, renamed to it
    // once the index is written: an interrupted download never leaves a file
    // without its index under the name asked for.
    const std::string temp = std::string(_savePath) + ".part";
    if (!_file->openNew(temp, false)) {
        WQLog("cannot create %s: %s", temp.c_str(), std::strerror(errno));
        _failed = true;
        return 0;
    }
    writeMP4Header();
    return 1;
}

void MP4Maker::writeMP4Header() {
    resetTables();
    _mp4Chunk->RewindBuffer();
    _mp4Chunk->WriteHead(0);
    if (_file->isOpen() && !_file->append(_mp4Chunk->GetBuffer(), _mp4Chunk->GetSize())) _failed = true;
    _mp4Chunk->RewindBuffer();
    _framesSize = 0;
    _framesCount = 0;
}

int MP4Maker::writeH264Frame(const char *data, int length) {
    if (!data || length <= 0) return 0;
    if (!_streaming || _failed || !_file->isOpen() || !_mp4Chunk) return 0;
    bool key = false;
    size_t n = ConvertAnnexBToLengthPrefixed(reinterpret_cast<const uint8_t *>(data), size_t(length), _sample,
                                             &_paramSets, &key);
    if (n == 0 || n > kMaxFrameBytes) return 0;
    const uint64_t offset = uint64_t(MP4Chunk::kHeadSize) + uint64_t(_framesSize);
    if (_framesCount >= _maxSamples || offset + n > _maxFileBytes || !_mp4Chunk->CanAddSample(offset, int(n))) {
        // The file is full: the index cannot describe more samples.
        return 0;
    }
    return appendSample(_sample, key, -1) ? 1 : 0;
}

void MP4Maker::writeMP4TrackLength() {
    if (!_file->isOpen()) return;
    // Cut a torn last sample off so the size matches the samples indexed.
    if ((!_file->flush() || _file->failed()) && _file->committed() >= uint64_t(MP4Chunk::kHeadSize))
        cutBackTo(_file->committed());
    const uint32_t v = uint32_t(uint64_t(_framesSize) + 8);
    WQLog("mdta size %d,0x%02d%02d%02d%02d", int(v), int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
          int(v & 0xFF));
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    if (!_file->writeAt(MP4Chunk::kMdatSizeOffset, b, 4)) {
        WQLog("cannot write the media size of %s", _savePath);
        _streamIncomplete = true;
    }
}

void MP4Maker::writeMP4Tailer() {
    if (!_file->isOpen() || !_mp4Chunk) return;
    if (!writeIndex()) {
        WQLog("cannot write the index of %s", _savePath);
        _streamIncomplete = true;
    }
}

void MP4Maker::stop() {
    if (!_streaming || !_file->isOpen()) return;
    _streamIncomplete = false;
    writeMP4TrackLength();
    const long long media = _framesSize;
    writeMP4Tailer();
    // Frames given up to make room for the index change the size field.
    if (_framesSize != media) {
        _streamIncomplete = false;
        writeMP4TrackLength();
    }
    const bool complete = !_streamIncomplete && _file->sync();
    const std::string temp = _file->path();
    _file->forget();
    if (!complete) {
        WQLog("download kept unfinished in %s", temp.c_str());
        return;
    }
    // The download replaces a file of its name, as creating it would have.
    if (::rename(temp.c_str(), _savePath) != 0) {
        WQLog("download kept unfinished in %s: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    const std::string target(_savePath);
    const size_t slash = target.rfind('/');
    SyncFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash));
}
