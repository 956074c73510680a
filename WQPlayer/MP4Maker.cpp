#include "MP4Maker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "MP4FileSystem.h"
#include "MP4Journal.h"
#include "MP4RecordFiles.h"
#include "MP4Recovery.h"
#include "TimeText.h"
#include "WQLog.h"

using namespace MP4JournalFormat;

// ------------------------------------------------------------------ sample file

// A file written through a small buffer of our own, so that we always know
// how many bytes really reached the file (`committed`): after a failed write
// the file is cut back to whole samples instead of ending in a torn one.
class MP4SampleFile {
public:
    static constexpr size_t kBufferSize = 64 * 1024;
    static constexpr uint64_t kWriteBackStep = 8ull << 20;

    ~MP4SampleFile() { close(); }

    bool openNew(const std::string &path) {
        close();
        const int fd = MP4Fs().open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_TRUNC, 0666);
        if (fd < 0) return false;
        adoptNew(fd, path, -1);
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
        m_synced = 0;
        m_used = 0;
        m_error = false;
        if (m_buf.size() != kBufferSize) m_buf.assign(kBufferSize, 0);
    }

    bool isOpen() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }
    // The file was found under another name (its folder moved).
    void renamed(const std::string &path) { m_path = path; }
    uint64_t size() const { return m_committed + m_used; }
    uint64_t committed() const { return m_committed; }
    bool failed() const { return m_error; }
    size_t memoryInUse() const { return m_buf.capacity(); }
    int fd() const { return m_fd; }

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
        MP4FileSystem &fs = MP4Fs();
        // The write position moves back too, or the next write would leave a hole.
        if (fs.ftruncate(m_fd, off_t(length)) != 0 || fs.lseek(m_fd, off_t(length), SEEK_SET) != off_t(length))
            return false;
        m_committed = length;
        m_writeBackFrom = std::min(m_writeBackFrom, length);
        m_synced = std::min(m_synced, length);
        m_error = false;
        return true;
    }

    // What reached the file is durable, its size included (a power cut
    // keeps it).
    bool makeDurable() {
        if (m_fd < 0 || m_committed == m_synced) return true;
        if (MP4Fs().fdatasync(m_fd) != 0) return false;
        m_synced = m_writeBackFrom = m_committed;
        return true;
    }

    bool sync() { return m_fd >= 0 && MP4Fs().fsync(m_fd) == 0; }

    NameCheck checkName() const { return CheckName(m_path, m_fd); }
    bool stillNamed() const { return checkName() == NameCheck::Same; }

    void close() {
        MP4FileSystem &fs = MP4Fs();
        if (m_fd >= 0) {
            if (m_used) flush();
            fs.close(m_fd);
            m_fd = -1;
        }
        if (m_lockFd >= 0) {
            fs.close(m_lockFd);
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
        MP4FileSystem &fs = MP4Fs();
        size_t done = 0;
        while (done < n) {
            ssize_t w = fs.write(m_fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = ENOSPC;
                m_error = true;
                m_committed += done;
                return false;
            }
            done += size_t(w);
        }
        m_committed += n;
        // Start writing back every few MiB without waiting, so that the
        // sync that makes it durable, or finishes a long recording, has
        // little left to do.
        if (m_committed - m_writeBackFrom >= kWriteBackStep) {
            fs.writeBack(m_fd, off_t(m_writeBackFrom), off_t(m_committed - m_writeBackFrom));
            m_writeBackFrom = m_committed;
        }
        return true;
    }

    int m_fd = -1;
    int m_lockFd = -1;
    std::string m_path;
    std::vector<uint8_t> m_buf;
    size_t m_used = 0;
    uint64_t m_committed = 0;
    uint64_t m_writeBackFrom = 0;
    uint64_t m_synced = 0;
    bool m_error = false;
};

namespace {

std::string TemporaryFolder() {
    const char *tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? tmp : "/tmp";
}

// Copies a whole file into a new recording file of `folder`.
bool CopyInto(const std::string &from, const std::string &folder, int channel, MP4SampleFile &to) {
    MP4FileSystem &fs = MP4Fs();
    const int in = fs.open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int fd = -1, lockFd = -1;
    std::string path;
    bool ok = CreateRecordPart(folder, std::time(nullptr), channel, &fd, &lockFd, &path);
    if (ok) to.adoptNew(fd, path, lockFd);
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t at = 0; ok;) {
        const ssize_t r = fs.pread(in, buf.data(), buf.size(), off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        at += uint64_t(r);
        ok = to.append(buf.data(), size_t(r));
    }
    fs.close(in);
    ok = ok && to.flush() && to.sync();
    if (!ok && to.isOpen()) {
        const std::string made = to.path();
        to.forget();
        fs.unlink(made.c_str());
    }
    return ok;
}

}  // namespace

// ------------------------------------------------------------------ MP4Maker

// A file whose index is written, on its way to its final name: it waits for
// the shared sync that makes it durable, is renamed, then waits for the sync
// of its folder.
struct MP4Maker::PendingFinish {
    enum Stage { Data, Folder } stage = Data;
    std::unique_ptr<MP4SampleFile> file;
    std::unique_ptr<MP4Journal> journal;
    std::unique_ptr<MP4DiskSync::Member> sync;
    std::string folder, stem, path;
    int channel = 0;
    bool moved = false;
    uint64_t bytes = 0;
    uint64_t dataTicket = 0, folderTicket = 0;
};

MP4Maker::MP4Maker() : _file(new MP4SampleFile), _journal(new MP4Journal) {}

MP4Maker::~MP4Maker() {
    if (!_streaming && !_file->isOpen()) finishPending(true, nullptr);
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
    if (fps > 0) _index.fps = fps;
    _index.fpsKnown = fps > 0;
    if (width > 0) _index.width = width;
    if (height > 0) _index.height = height;
    _index.sizeKnown = width > 0 && height > 0;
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
    if (fps > 0 && !_index.fpsKnown) _index.fps = fps;
}

void MP4Maker::setStreamParameterSets(const MP4ParameterSets &sets) { _streamSets = sets; }

void MP4Maker::setFileLimits(int maxSamples, uint64_t maxFileBytes) {
    if (maxSamples > 0) _maxSamples = maxSamples;
    if (maxFileBytes > uint64_t(MP4Chunk::kHeadSize)) _maxFileBytes = std::min(maxFileBytes, MP4Chunk::kMaxFileOffset);
}

void MP4Maker::resetTables() { _index.reset(_maxSamples); }

std::string MP4Maker::temporaryPath() const { return _file->isOpen() ? _file->path() : std::string(); }

size_t MP4Maker::memoryInUse() const {
    return sizeof(*this) + _file->memoryInUse() + _sample.capacity() + _frameSets.sps.capacity() +
           _frameSets.pps.capacity() + _index.memoryInUse();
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
    _lastDiskCheckMs = _diskClock ? _diskClock() : _fileStartMs;
    _movedAway = false;
    _sync.reset();
    _durableLogged = MP4DiskSync::Marks();
    int fd = -1, lockFd = -1;
    std::string path;
    // A folder removed right as the file is made is made again, a few times.
    bool made = false;
    for (int attempt = 0; attempt < 3 && !made; ++attempt) {
        made = MakeRecordFolders(folder) &&
               CreateRecordPart(folder, _fileStartTime, ChannelValue(_targetChannel), &fd, &lockFd, &path);
        if (!made && errno != ENOENT) break;
    }
    if (!made) {
        WQLog("cannot create a recording file in %s: %s", folder.c_str(), std::strerror(errno));
        // The failure is what the owner hears of; a lost file before it
        // would only be a second message about the same folder.
        _lostPending = false;
        return false;
    }
    _file->adoptNew(fd, path, lockFd);
    // The head's mdat covers no media until the stop writes its size.
    const std::vector<uint8_t> head = _index.head(0);
    const bool ok = _file->append(head.data(), head.size()) && _file->flush();
    if (ok && _hasTarget) {
        // Everything a stop would use that is not in the frames themselves,
        // timing state included, so a recovered file is the one a stop at
        // the same frame writes.
        _journal->sets = MP4ParameterSets();
        _journal->fps = _index.fps;
        if (!_journal->create(_file->path() + kRecordJournalSuffix,
                              _index.journalHeader(int64_t(_fileStartTime), ChannelValue(_targetChannel))))
            WQLog("no journal for %s (%s): a crash would lose it", _file->path().c_str(), std::strerror(errno));
    }
    if (ok) {
        _sync = MP4DiskSync::Join(_file->fd(), _journal->isOpen() ? _journal->fd() : -1);
        if (!_sync) {
            WQLog("cannot make %s durable (%s): the recording stops", _file->path().c_str(), std::strerror(errno));
            return false;
        }
        _sync->wrote(_file->committed(), _journal->committed());
        // The names of the new ".part" and its log are entries of the
        // folder: without this a power cut could keep the bytes and lose
        // the names that lead to them.
        _sync->askFolder(folder);
    }
    return ok;
}

// After each completed sync that made more of the file durable, the
// journal says how far: a recovery trusts the frames up to there.
void MP4Maker::logDurable() {
    if (!_sync || !_journal->isOpen()) return;
    const MP4DiskSync::Marks m = _sync->durable();
    if (m.round == _durableLogged.round || (m.part == _durableLogged.part && m.log == _durableLogged.log)) return;
    _durableLogged = m;
    Durable d;
    d.partBytes = m.part;
    d.logBytes = m.log;
    _journal->append(kDurable, EncodeDurable(d));
    _sync->wrote(_file->committed(), _journal->committed());
}

// Logs the parameter sets and rate when they changed since the last frame.
void MP4Maker::journalState() {
    if (_index.sets.sps != _journal->sets.sps || _index.sets.pps != _journal->sets.pps) {
        const std::vector<uint8_t> p = EncodeParameterSets(_index.sets);
        if (!p.empty()) _journal->append(kParameterSets, p);
        _journal->sets = _index.sets;
    }
    if (_index.fps != _journal->fps) {
        _journal->append(kRate, EncodeRate(_index.fps));
        _journal->fps = _index.fps;
    }
}

bool MP4Maker::appendSample(const std::vector<uint8_t> &sample, bool keyFrame, int64_t timeStampMs) {
    const uint64_t offset = _index.mediaEnd();
    if (!_index.canAdd(offset, sample.size())) return false;
    // Each sample goes to the file at once: a process that dies loses
    // nothing it was given, and memory holds no media.
    if (!_file->append(sample.data(), sample.size()) || !_file->flush()) {
        WQLog("recording write failed: %s", std::strerror(errno));
        _failed = true;
        return false;
    }
    // Only a download logs each sample; a live recording would flood the output.
    if (!_index.add(sample.size(), keyFrame, !_streaming)) return false;
    if (_journal->isOpen()) {
        // Only after the frame's bytes: a record never names media the file lacks.
        journalState();
        Sample s;
        s.offset = offset;
        s.size = uint32_t(sample.size());
        s.key = keyFrame;
        s.stampMs = timeStampMs;
        _journal->append(kSample, EncodeSample(s));
    }
    // The sync thread makes it durable; nothing here waits for it.
    if (_sync) _sync->wrote(_file->committed(), _journal->committed());
    return true;
}

// About once a second of recording: a file that lost its name is noticed.
// Durability is the sync thread's (MP4DiskSync): nothing here waits for it.
void MP4Maker::checkDiskIfDue() {
    if (!_hasTarget || !_file->isOpen()) return;
    const int64_t now = _diskClock ? _diskClock() : steadyNowMs();
    if (now - _lastDiskCheckMs < kDiskCheckIntervalMs && now >= _lastDiskCheckMs) return;
    _lastDiskCheckMs = now;
    switch (_movedAway ? NameCheck::Same : _file->checkName()) {
    case NameCheck::Lost:
        nameLost();
        return;
    case NameCheck::Unknown:
        // Proves nothing (a network share's I/O error): asked again next time.
        WQLog("cannot tell whether recording file %s still has its name (%s): asking again later",
              _file->path().c_str(), std::strerror(errno));
        break;
    case NameCheck::Same:
        break;
    }
}

// The file being recorded no longer has its name. When its folder was moved
// or renamed, the file is still there under its new name: it goes on
// receiving frames up to the next key frame, and is finished there. When it
// is gone, it is let go.
void MP4Maker::nameLost() {
    const std::string now = CurrentNameOf(_file->fd());
    if (!now.empty()) {
        WQLog("recording file %s was moved to %s with its folder: it is finished there at the next key frame",
              _file->path().c_str(), now.c_str());
        _file->renamed(now);
        const std::string journalNow = CurrentNameOf(_journal->fd());
        if (!journalNow.empty()) _journal->renamed(journalNow);
        _movedAway = true;
        return;
    }
    dropLostFile();
}

// The file being recorded was removed: nobody can ever open what it holds,
// and every further frame would fill the disk for nothing. It is let go,
// and the recording starts again, in a new file, at the next key frame.
void MP4Maker::dropLostFile() {
    WQLog("recording file %s was taken away (its folder removed or replaced): "
          "the recording goes on in a new file from the next key frame",
          _file->path().c_str());
    _file->forget();
    _journal->removeIfNamed();
    _sync.reset();
    resetTables();
    // A folder that cannot be made again ends the recording now, with that
    // one failure to tell rather than a loss followed by a failure.
    if (_hasTarget && !MakeRecordFolders(_targetFolder)) {
        WQLog("cannot make the record folder %s again: %s", _targetFolder.c_str(), std::strerror(errno));
        _failed = true;
        return;
    }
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
    finishPending(false, nullptr);
    if (_failed) return 0;
    if (_awaitingKeyFrame) {
        if (!key) return 0;
        // The new file starts as a new recording would: with this key
        // frame's parameter sets and the picture size they give.
        _awaitingKeyFrame = false;
        _index.sets = MP4ParameterSets();
        int w = 0, h = 0;
        if (H264SpsPictureSize(_frameSets.sps.data(), _frameSets.sps.size(), &w, &h)) {
            _index.width = w;
            _index.height = h;
            _index.sizeKnown = true;
        }
    }
    // A key frame whose SPS gives another picture size (the camera's
    // resolution was changed): the sample entry and picture size of a file
    // describe all its samples, so the recording continues in a new file
    // with the new parameter sets and size.
    int newW = 0, newH = 0, oldW = 0, oldH = 0;
    const bool newSize = key && _index.count() > 0 && _hasTarget && _file->isOpen() && !_frameSets.sps.empty() &&
                         _frameSets.sps != _index.sets.sps &&
                         H264SpsPictureSize(_frameSets.sps.data(), _frameSets.sps.size(), &newW, &newH) &&
                         H264SpsPictureSize(_index.sets.sps.data(), _index.sets.sps.size(), &oldW, &oldH) &&
                         (newW != oldW || newH != oldH);

    // Close to a file's capacity, the recording continues in a new file,
    // starting at a key frame when one comes in time.
    const uint64_t offset = _index.mediaEnd();
    const int sampleReserve = std::min(_maxSamples / 4, 1500);
    const uint64_t byteReserve = std::min<uint64_t>(_maxFileBytes / 4, 64ull << 20);
    const bool full = _index.count() >= _maxSamples || offset + n > _maxFileBytes || !_index.canAdd(offset, n);
    const bool nearlyFull =
        _index.count() >= _maxSamples - sampleReserve || offset + n + byteReserve > _maxFileBytes;
    // A file that has run its longest time ends before this key frame.
    const bool timeUp = key && _maxFileSeconds > 0 && _hasTarget &&
                        steadyNowMs() - _fileStartMs >= int64_t(_maxFileSeconds) * 1000;
    // A file moved away with its folder is finished where it is now at
    // this key frame, which starts the next one in the record folder.
    const bool movedAway = key && _movedAway;
    if (uint64_t(MP4Chunk::kHeadSize) + n > _maxFileBytes) {
        WQLog("frame of %zu bytes does not fit a recording file", n);
        return 0;
    }
    if (_file->isOpen() && _index.count() > 0 && (newSize || full || (key && nearlyFull) || timeUp || movedAway)) {
        // Whatever ends the file, it must still be ours to finish: one
        // taken away since the last check has nothing to finish, and the
        // frame then starts the new file if it can.
        if (!_movedAway && _file->checkName() == NameCheck::Lost) {
            nameLost();
            if (_awaitingKeyFrame) return addH264Frame(data, length, timeStampMs);
        }
        if (!_hasTarget) {
            // Without a folder there is no name to finish a file under: keep what we have.
            if (!_failed) WQLog("recording file full, frames dropped until it is written");
            return 0;
        }
        const bool wasMoved = _movedAway;
        const std::string folder = wasMoved ? FolderOf(_file->path()) : _targetFolder;
        // The finish goes on as syncs arrive: this frame starts the next
        // file without waiting for the disk.
        if (!startFinish(folder, _targetChannel, wasMoved, false) && !wasMoved) {
            _failed = true;
            return 0;
        }
        // A moved file that cannot be finished is kept where it went, with
        // its journal; the recording itself goes on in the record folder.
        _movedAway = false;
        if (newSize) {
            _index.sets = MP4ParameterSets();
            _index.width = newW;
            _index.height = newH;
            _index.sizeKnown = true;
        }
    }
    if (_index.sets.sps.empty() && !_frameSets.sps.empty()) _index.sets.sps = _frameSets.sps;
    if (_index.sets.pps.empty() && !_frameSets.pps.empty()) _index.sets.pps = _frameSets.pps;
    if (_index.sets.sps.empty() && !_streamSets.sps.empty()) _index.sets.sps = _streamSets.sps;
    if (_index.sets.pps.empty() && !_streamSets.pps.empty()) _index.sets.pps = _streamSets.pps;
    if (!_file->isOpen() && !openQueueFile()) {
        _failed = true;
        return 0;
    }
    const long before = _index.count();
    const int64_t hold = _holdLastMs;
    _holdLastMs = 0;
    if (!appendSample(_sample, key, timeStampMs)) return 0;
    _index.timeByStamp(timeStampMs);
    // Only within one file: a gap before a file's first frame is not its own.
    if (hold > 0 && before > 0) _index.holdPrevious(hold);
    logDurable();
    return 1;
}

bool MP4Maker::cutBackTo(uint64_t fileOffset) {
    _index.truncate(fileOffset);
    return _file->truncate(_index.mediaEnd());
}

bool MP4Maker::writeIndex() {
    if (!_file->isOpen()) return false;
    // Media that did not fully reach the disk is cut off, so the index
    // describes only whole samples.
    if ((!_file->flush() || _file->failed()) &&
        (_file->committed() < uint64_t(MP4Chunk::kHeadSize) || !cutBackTo(_file->committed()))) {
        return false;
    }
    _index.prepare(!_streaming);
    // On a full disk the index may not fit after the media: give up the last
    // frames to make room rather than lose the whole recording.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t mediaEnd = _file->size();
        std::vector<uint8_t> moov;
        if (!_index.moov(&moov)) return false;
        if (_file->append(moov.data(), moov.size()) && _file->flush()) return true;
        WQLog("index does not fit (%s), dropping the last frames", std::strerror(errno));
        const uint64_t room = uint64_t(moov.size()) * 2 + 4096;
        const uint64_t keep = mediaEnd > room + MP4Chunk::kHeadSize ? mediaEnd - room : MP4Chunk::kHeadSize;
        if (!cutBackTo(keep)) return false;
    }
    return false;
}

// A finish, first step: the index and the media size are written and handed
// to the shared sync; the file, its journal and its place in the sync go to
// the list of finishes in progress. False when the file is kept unfinished.
bool MP4Maker::startFinish(const std::string &folder, const std::string &channelText, bool moved, bool soon) {
    if (!_file->isOpen()) return false;
    bool ok = writeIndex();
    const uint32_t mdat = uint32_t(uint64_t(_index.mediaBytes()) + 8);
    const uint8_t sizeField[4] = {uint8_t(mdat >> 24), uint8_t(mdat >> 16), uint8_t(mdat >> 8), uint8_t(mdat)};
    ok = ok && _file->writeAt(MP4Chunk::kMdatSizeOffset, sizeField, 4);
    if (!ok) {
        // The journal stays: the next start can still recover the file.
        WQLog("recording kept unfinished in %s: %s", _file->path().c_str(), std::strerror(errno));
        _file->forget();
        _journal->close();
        _sync.reset();
        return false;
    }
    std::unique_ptr<PendingFinish> p(new PendingFinish);
    p->file = std::move(_file);
    p->journal = std::move(_journal);
    p->sync = std::move(_sync);
    _file.reset(new MP4SampleFile);
    _journal.reset(new MP4Journal);
    p->folder = folder;
    p->channel = ChannelValue(channelText);
    p->stem = RecordingStem(p->channel, _fileStartTime);
    p->moved = moved;
    p->bytes = p->file->size();
    if (p->sync) {
        p->sync->wrote(p->bytes, p->journal->committed());
        p->dataTicket = p->sync->nextSync(soon);
    }
    _pending.push_back(std::move(p));
    return true;
}

// Moves a finish on as far as the syncs allow (or, with `wait`, to its end):
// the file durable, then renamed, then its folder durable. 0 while it
// waits, 1 once done, -1 when the file was kept unfinished.
int MP4Maker::advanceFinish(PendingFinish &p, bool wait) {
    if (p.stage == PendingFinish::Data) {
        if (p.sync && !wait && !p.sync->reached(p.dataTicket)) return 0;
        bool ok = p.sync ? p.sync->waitDurable(p.dataTicket, p.bytes, 0) : p.file->sync();
        if (!ok && p.sync) errno = EIO;
        if (ok && !p.file->stillNamed()) {
            // Something else took the temporary file's name: moving the name
            // would publish that instead of this recording.
            errno = ESTALE;
            ok = false;
        }
        const std::string tempPath = p.file->path();
        int err = ok ? 0 : errno;
        std::string path, copied;
        if (ok) {
            MakeRecordFolders(p.folder);
            // The file stays open, and so locked, until it has its final name.
            err = MoveUnderFreeName(tempPath, p.folder, p.stem, &path);
            if (err == EXDEV) {
                // The temporary file lives on another file system: copy it over first.
                MP4SampleFile copy;
                if (CopyInto(tempPath, p.folder, p.channel, copy)) {
                    copied = copy.path();
                    err = MoveUnderFreeName(copied, p.folder, p.stem, &path);
                    copy.forget();
                    if (err == 0) MP4Fs().unlink(tempPath.c_str());
                }
            }
        }
        p.file->forget();
        if (err != 0) {
            errno = err;
            WQLog("recording kept unfinished in %s: %s", tempPath.c_str(), std::strerror(errno));
            if (!copied.empty()) MP4Fs().unlink(copied.c_str());
            p.journal->close();
            return -1;
        }
        p.journal->remove();
        WQLog("save video %s", path.c_str());
        std::printf("%llu\n\n", (unsigned long long)p.bytes);
        p.path = path;
        _finished.push_back(path);
        if (p.moved) _movedPending = path;
        p.stage = PendingFinish::Folder;
        if (!p.sync) {
            SyncFolder(p.folder);
            return 1;
        }
        p.folderTicket = p.sync->askFolder(p.folder);
    }
    if (!wait && !p.sync->reached(p.folderTicket)) return 0;
    if (!p.sync->waitFolder(p.folder, p.folderTicket))
        WQLog("the name of %s is not durable yet: its folder is synced again at the next sync", p.path.c_str());
    return 1;
}

// Moves every finish in progress on, in order. With `wait` (a stop) each is
// taken to its end; `lastPath` then receives the last one's final name.
void MP4Maker::finishPending(bool wait, std::string *lastPath) {
    if (lastPath) lastPath->clear();
    while (!_pending.empty()) {
        PendingFinish &p = *_pending.front();
        const int result = advanceFinish(p, wait);
        if (result == 0) return;
        if (result < 0 && !p.moved) _failed = true;
        if (lastPath) *lastPath = result > 0 ? p.path : std::string();
        // The recording is over: nothing its sync does may outlast it.
        if (p.sync && wait && _pending.size() == 1 && !_sync) p.sync->leaveAndWait();
        _pending.erase(_pending.begin());
    }
}

std::string MP4Maker::writeMP4ToPath(const std::string &folder, const std::string &channelText) {
    if (_streaming) return std::string();
    if (!_file->isOpen()) {
        // Not a single frame was recorded: an empty but complete file.
        if (!_finished.empty() || !_pending.empty() || _failed) {
            finishPending(true, nullptr);
            return std::string();
        }
        std::string saved = _targetFolder;
        bool had = _hasTarget;
        setRecordTarget(folder, channelText);
        bool opened = openQueueFile();
        _targetFolder = saved;
        _hasTarget = had;
        if (!opened) return std::string();
    }
    std::string path;
    // A file moved away with its folder is finished where it went.
    const bool moved = _movedAway;
    const bool begun = startFinish(moved ? FolderOf(_file->path()) : folder, channelText, moved, true);
    _movedAway = false;
    // Every finish begun, in order, this one last.
    finishPending(true, begun ? &path : nullptr);
    resetTables();
    return path;
}

std::vector<std::string> MP4Maker::recoverRecordings(const std::string &folder) {
    return RecoverRecordings(folder);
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
    if (!_file->openNew(temp)) {
        WQLog("cannot create %s: %s", temp.c_str(), std::strerror(errno));
        _failed = true;
        return 0;
    }
    writeMP4Header();
    return 1;
}

void MP4Maker::writeMP4Header() {
    resetTables();
    const std::vector<uint8_t> head = _index.head(0);
    if (_file->isOpen() && !_file->append(head.data(), head.size())) _failed = true;
}

int MP4Maker::writeH264Frame(const char *data, int length) {
    if (!data || length <= 0) return 0;
    if (!_streaming || _failed || !_file->isOpen()) return 0;
    bool key = false;
    size_t n = ConvertAnnexBToLengthPrefixed(reinterpret_cast<const uint8_t *>(data), size_t(length), _sample,
                                             &_index.sets, &key);
    if (n == 0 || n > kMaxFrameBytes) return 0;
    const uint64_t offset = _index.mediaEnd();
    if (_index.count() >= _maxSamples || offset + n > _maxFileBytes || !_index.canAdd(offset, n)) {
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
    const uint32_t v = uint32_t(uint64_t(_index.mediaBytes()) + 8);
    WQLog("mdta size %d,0x%02d%02d%02d%02d", int(v), int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
          int(v & 0xFF));
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    if (!_file->writeAt(MP4Chunk::kMdatSizeOffset, b, 4)) {
        WQLog("cannot write the media size of %s", _savePath);
        _streamIncomplete = true;
    }
}

void MP4Maker::writeMP4Tailer() {
    if (!_file->isOpen()) return;
    if (!writeIndex()) {
        WQLog("cannot write the index of %s", _savePath);
        _streamIncomplete = true;
    }
}

void MP4Maker::stop() {
    if (!_streaming || !_file->isOpen()) return;
    _streamIncomplete = false;
    writeMP4TrackLength();
    const long long media = _index.mediaBytes();
    writeMP4Tailer();
    // Frames given up to make room for the index change the size field.
    if (_index.mediaBytes() != media) {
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
    if (MP4Fs().rename(temp.c_str(), _savePath, 0) != 0) {
        WQLog("download kept unfinished in %s: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    SyncFolder(FolderOf(_savePath));
}
