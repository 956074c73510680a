// Recording (queue mode): the file in the record folder, its journal and
// the durable records it receives, the once-a-second name check, a disk
// that goes away, the splits, and the finish under the recording's name as
// its own syncs end.
#include "MP4Maker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "MP4FileSystem.h"
#include "MP4Journal.h"
#include "MP4RecordFiles.h"
#include "MP4SampleFile.h"
#include "WQLog.h"

using namespace MP4JournalFormat;

namespace {

std::string TemporaryFolder() {
    const char *tmp = std::getenv("TMPDIR");
    return (tmp && *tmp) ? tmp : "/tmp";
}

}  // namespace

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
    _member.reset();
    _durableJournalled = MP4DiskSync::Marks();
    int fd = -1, lockFd = -1;
    std::string path;
    // A folder removed right as the file is made is made again, a few times.
    bool made = false;
    for (int attempt = 0; attempt < 3 && !made; ++attempt) {
        made = makeFolderOnOwnDisk(folder) &&
               CreateRecordPart(folder, _fileStartTime, ChannelValue(_targetChannel), &fd, &lockFd, &path);
        if (!made && errno != ENOENT) break;
    }
    if (!made && errno == EXDEV && _diskKnown) {
        // The disk went away between two files (a split's).
        diskGone(folder);
        return false;
    }
    if (!made) {
        WQLog("cannot create a recording file in %s: %s", folder.c_str(), std::strerror(errno));
        // The failure is what the owner hears of; a lost file before it
        // would only be a second message about the same folder.
        _lostPending = false;
        return false;
    }
    _file->adoptNew(fd, path, lockFd);
    struct stat st;
    if (!_diskKnown && MP4Fs().fstat(fd, &st) == 0) {
        _disk = st.st_dev;
        _diskKnown = true;
    }
    if (_onNewFile) _onNewFile(path);
    // The head's mdat covers no media until the stop writes its size.
    const std::vector<uint8_t> head = _index.head(0);
    const bool ok = _file->append(head.data(), head.size()) && _file->flush();
    if (ok && _hasTarget) {
        // Everything a stop would use that is not in the frames themselves,
        // timing state included, so a recovered file is the one a stop at
        // the same frame writes.
        _journal->sets = MP4ParameterSets();
        _journal->fps = _index.fps;
        if (!_journal->create(JournalPathOf(_file->path()),
                              _index.journalHeader(int64_t(_fileStartTime), ChannelValue(_targetChannel))))
            WQLog("no journal for %s (%s): a crash would lose it", _file->path().c_str(), std::strerror(errno));
    }
    if (ok) {
        _member = MP4DiskSync::Join(_file->fd(), _journal->isOpen() ? _journal->fd() : -1);
        if (!_member) {
            WQLog("cannot make %s durable (%s): the recording stops", _file->path().c_str(), std::strerror(errno));
            return false;
        }
        _member->wrote(_file->inKernel(), _journal->inKernel());
        // The names of the new ".part" and its journal are entries of the
        // folder: without this a power cut could keep the bytes and lose
        // the names that lead to them.
        _member->askFolder(folder);
    }
    return ok;
}

// After each round that made more of the file durable, the journal says
// how far in a durable record: a recovery trusts the frames up to there
// (MP4Durability.h).
void MP4Maker::appendDurableRecord() {
    if (!_member || !_journal->isOpen()) return;
    const MP4DiskSync::Marks m = _member->durable();
    const MP4DiskSync::Marks &last = _durableJournalled;
    if (m.round == last.round || (m.part == last.part && m.journal == last.journal)) return;
    _durableJournalled = m;
    Durable d;
    d.partBytes = m.part;
    d.journalBytes = m.journal;
    _journal->append(kDurable, EncodeDurable(d));
    _member->wrote(_file->inKernel(), _journal->inKernel());
}
// About once a second of recording: a file that lost its name is noticed.
// Durability is the rounds' (MP4DiskSync): nothing here waits for them.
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
// and the recording starts again, in a new file, at the next key frame, in
// its folder made again on its own disk. Where that folder is on another
// disk now, the file was not removed: its disk went away under it.
void MP4Maker::dropLostFile() {
    const bool folderBack = !_hasTarget || makeFolderOnOwnDisk(_targetFolder);
    if (!folderBack && errno == EXDEV) {
        leaveFileOnGoneDisk();
        return;
    }
    const int folderErr = errno;
    WQLog("recording file %s was taken away (its folder removed or replaced): "
          "the recording goes on in a new file from the next key frame",
          _file->path().c_str());
    _file->forget();
    // A journal that still has its name goes only once the member's
    // descriptor of it is closed too (MP4RecordFiles.h).
    if (_member && NamesOpenFile(_journal->path(), _journal->fd())) _member->releaseFiles();
    _journal->removeIfNamed();
    _member.reset();
    resetTables();
    // A folder that cannot be made again ends the recording now, with that
    // one failure to tell rather than a loss followed by a failure.
    if (!folderBack) {
        WQLog("cannot make the record folder %s again: %s", _targetFolder.c_str(), std::strerror(folderErr));
        _failed = true;
        return;
    }
    _awaitingKeyFrame = true;
    _lostPending = true;
    ++_losses;
}

// A recording makes its folder again only on the disk it began on. A disk
// unmounted under it (a USB disk pulled out) leaves the empty mount point,
// on the disk beneath: a folder made there would fill the system disk with
// a recording the user put elsewhere.
bool MP4Maker::makeFolderOnOwnDisk(const std::string &folder) {
    return _diskKnown ? MakeFoldersOn(folder, _disk) : MakeFolders(folder);
}

bool MP4Maker::onOwnDisk(const std::string &folder) const {
    dev_t now = 0;
    return !_diskKnown || (FolderDevice(folder, &now) && now == _disk);
}

// The disk of the record folder went away: the recording ends, and its
// owner is told once, by the folder.
void MP4Maker::diskGone(const std::string &folder) {
    if (!_diskGoneTold) {
        _diskGoneTold = true;
        _diskGonePending = folder;
        WQLog("the record folder %s is no longer on the disk the recording began on (unmounted, or another "
              "mounted there): the recording ends; what it wrote stays on its disk for the next start there",
              folder.c_str());
    }
    // The failure is that message; a loss told before it would be a second one.
    _lostPending = false;
    _awaitingKeyFrame = false;
    _failed = true;
}

// The file being recorded lost its name because its disk went away: it is
// left as a crash leaves it, ".part" and journal closed and named where they
// were, for a recovery when the disk is back.
void MP4Maker::leaveFileOnGoneDisk() {
    WQLog("recording file %s kept unfinished on its disk", _file->path().c_str());
    _file->forget();   // a failed close loses nothing the journal does not say
    _journal->close();
    _member.reset();
    resetTables();
    diskGone(_targetFolder);
}

// Converts the frame into `_sample` (its own parameter sets into
// `_frameSets`); 0 when it is empty or larger than any camera sends.
size_t MP4Maker::convertFrame(const char *data, int length, bool *key) {
    // This frame's own parameter sets: the file keeps the first ones met.
    _frameSets.sps.clear();
    _frameSets.pps.clear();
    const size_t n = ConvertAnnexBToLengthPrefixed(reinterpret_cast<const uint8_t *>(data), size_t(length), _sample,
                                                   &_frameSets, key);
    if (n > kMaxFrameBytes) {
        WQLog("frame of %zu bytes refused: larger than any camera sends", n);
        return 0;
    }
    return n;
}

// After a lost file the next file starts at a key frame, as a new recording
// would: with its parameter sets and the picture size they give. False while
// no key frame has come.
bool MP4Maker::restartAfterLoss(bool key) {
    if (!key) return false;
    _awaitingKeyFrame = false;
    _index.sets = MP4ParameterSets();
    int w = 0, h = 0;
    if (H264SpsPictureSize(_frameSets.sps.data(), _frameSets.sps.size(), &w, &h)) takePictureSize(w, h);
    return true;
}

void MP4Maker::takePictureSize(int width, int height) {
    _index.width = width;
    _index.height = height;
    _index.sizeKnown = true;
}

// A key frame whose SPS gives another picture size (the camera's resolution
// was changed): the sample entry and picture size of a file describe all its
// samples, so the recording continues in a new file with the new parameter
// sets and size (in *width, *height).
bool MP4Maker::sizeChanged(bool key, int *width, int *height) const {
    int oldW = 0, oldH = 0;
    return key && _index.count() > 0 && _hasTarget && _file->isOpen() && !_frameSets.sps.empty() &&
           _frameSets.sps != _index.sets.sps &&
           H264SpsPictureSize(_frameSets.sps.data(), _frameSets.sps.size(), width, height) &&
           H264SpsPictureSize(_index.sets.sps.data(), _index.sets.sps.size(), &oldW, &oldH) &&
           (*width != oldW || *height != oldH);
}

// Whether the file ends before this frame of `n` bytes: a new picture size,
// the file's capacity (before a key frame when one comes in time), its
// longest time, or a file moved away with its folder (finished where it is
// now, at a key frame).
bool MP4Maker::splitDue(bool key, size_t n, bool newSize) const {
    if (!_file->isOpen() || _index.count() == 0) return false;
    const uint64_t offset = _index.mediaEnd();
    const int sampleReserve = std::min(_maxSamples / 4, 1500);
    const uint64_t byteReserve = std::min<uint64_t>(_maxFileBytes / 4, 64ull << 20);
    const bool full = _index.count() >= _maxSamples || offset + n > _maxFileBytes || !_index.canAdd(offset, n);
    const bool nearlyFull = _index.count() >= _maxSamples - sampleReserve || offset + n + byteReserve > _maxFileBytes;
    const bool timeUp = key && _maxFileSeconds > 0 && _hasTarget &&
                        steadyNowMs() - _fileStartMs >= int64_t(_maxFileSeconds) * 1000;
    const bool movedAway = key && _movedAway;
    return newSize || full || (key && nearlyFull) || timeUp || movedAway;
}

// Finishes the file before the frame that starts the next one.
MP4Maker::SplitEnd MP4Maker::endFileForSplit() {
    // Whatever ends the file, it must still be ours to finish: one taken
    // away since the last check has nothing to finish, and the frame then
    // starts the new file if it can.
    if (!_movedAway && _file->checkName() == NameCheck::Lost) {
        nameLost();
        if (_failed) return SplitEnd::Refused;
        if (_awaitingKeyFrame) return SplitEnd::FileLost;
    }
    if (!_hasTarget) {
        // Without a folder there is no name to finish a file under: keep what we have.
        if (!_failed) WQLog("recording file full, frames dropped until it is written");
        return SplitEnd::Refused;
    }
    const bool wasMoved = _movedAway;
    const std::string folder = wasMoved ? FolderOf(_file->path()) : _targetFolder;
    // The finish goes on as its own syncs end: this frame starts the next file
    // without waiting for the disk.
    if (!beginFinish(folder, _targetChannel, wasMoved) && !wasMoved) {
        _failed = true;
        return SplitEnd::Refused;
    }
    // A moved file that cannot be finished is kept where it went, with its
    // journal; the recording itself goes on in the record folder.
    _movedAway = false;
    return _failed ? SplitEnd::Refused : SplitEnd::Done;
}

// Appends the converted frame to the file, opened first when there is none.
int MP4Maker::appendFrame(bool key, int64_t timeStampMs) {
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
    appendDurableRecord();
    return 1;
}

int MP4Maker::addH264Frame(const char *data, int length, int64_t timeStampMs) {
    if (_streaming || _failed || !data || length <= 0) return 0;
    bool key = false;
    const size_t n = convertFrame(data, length, &key);
    if (n == 0) return 0;
    checkDiskIfDue();
    runFinishes(false, nullptr);
    if (_failed) return 0;
    if (_awaitingKeyFrame && !restartAfterLoss(key)) return 0;
    int newW = 0, newH = 0;
    const bool newSize = sizeChanged(key, &newW, &newH);
    const bool split = splitDue(key, n, newSize);
    if (uint64_t(MP4Chunk::kHeadSize) + n > _maxFileBytes) {
        WQLog("frame of %zu bytes does not fit a recording file", n);
        return 0;
    }
    if (split) {
        switch (endFileForSplit()) {
        case SplitEnd::Refused:
            return 0;
        case SplitEnd::FileLost:
            return addH264Frame(data, length, timeStampMs);
        case SplitEnd::Done:
            break;
        }
        if (newSize) {
            _index.sets = MP4ParameterSets();
            takePictureSize(newW, newH);
        }
    }
    return appendFrame(key, timeStampMs);
}

// A finish, first step: the index and the media size are written and the
// file's own sync begins (beside the rounds); the file, its journal and its
// member go to the list of finishes in progress.
// False when the file is kept unfinished.
bool MP4Maker::beginFinish(const std::string &folder, const std::string &channelText, bool moved) {
    if (!_file->isOpen()) return false;
    bool ok = writeIndex();
    const uint32_t mdat = uint32_t(uint64_t(_index.mediaBytes()) + 8);
    const uint8_t sizeField[4] = {uint8_t(mdat >> 24), uint8_t(mdat >> 16), uint8_t(mdat >> 8), uint8_t(mdat)};
    ok = ok && _file->writeAt(MP4Chunk::kMdatSizeOffset, sizeField, 4);
    // Not a single frame reached the file, and it cannot be finished or the
    // recording failed: there is nothing to keep, nor an empty file to name.
    if (_index.count() == 0 && (!ok || _failed)) {
        discardEmptyFile();
        return false;
    }
    if (!ok) {
        // The journal stays: the next start can still recover the file.
        const std::string tempPath = _file->path();
        WQLog("recording kept unfinished in %s: %s", tempPath.c_str(), std::strerror(errno));
        if (!_file->forget()) closeFailed(tempPath);
        _journal->close();
        _member.reset();
        return false;
    }
    std::unique_ptr<PendingFinish> p(new PendingFinish);
    p->file = std::move(_file);
    p->journal = std::move(_journal);
    p->member = std::move(_member);
    _file.reset(new MP4SampleFile);
    _journal.reset(new MP4Journal);
    p->folder = folder;
    p->channel = ChannelValue(channelText);
    p->stem = RecordingStem(p->channel, _fileStartTime);
    p->moved = moved;
    p->losses = _losses;
    p->bytes = p->file->size();
    if (p->member) {
        p->member->wrote(p->bytes, p->journal->inKernel());
        // Nothing is written to the file or its journal after this. Its own
        // sync starts now, beside the rounds rather than behind them: on a
        // slow disk a round carries every recording's backlog.
        p->member->syncOwnFiles();
    }
    _pending.push_back(std::move(p));
    return true;
}

// Moves a finish on as far as its own syncs allow (or, with `wait`, to its end):
// the file durable, then under its final name (renamed, or linked and its
// ".part" name removed once it is closed: MP4RecordFiles.h), then its folder
// durable. 0 while it waits, 1 once done, -1 when the file was kept
// unfinished, kTakenAway when it was taken away before it had its name.
int MP4Maker::advanceFinish(PendingFinish &p, bool wait) {
    if (p.stage == PendingFinish::Data) {
        if (p.member && !wait && !p.member->ownDone()) return 0;
        bool ok = p.member ? p.member->waitOwn() : p.file->sync();
        if (!ok && p.member) errno = EIO;
        bool taken = false;   // the ".part" lost its name: removed, replaced, or its disk gone
        if (ok && !p.file->stillNamed()) {
            // Moved with its folder since the last check (a stop, or the
            // own sync it waited for, came first): finished where it went.
            const std::string now = CurrentNameOf(p.file->fd());
            if (!now.empty() && CheckName(now, p.file->fd()) == NameCheck::Same) {
                WQLog("recording file %s was moved to %s with its folder: it is finished there",
                      p.file->path().c_str(), now.c_str());
                p.file->renamed(now);
                const std::string journalNow = CurrentNameOf(p.journal->fd());
                if (!journalNow.empty()) p.journal->renamed(journalNow);
                p.folder = FolderOf(now);
                p.moved = true;
            } else {
                // Something else took the temporary file's name: moving the
                // name would publish that instead of this recording.
                errno = ESTALE;
                ok = false;
                taken = true;
            }
        }
        const std::string tempPath = p.file->path();
        const FileId tempId = IdOf(p.file->fd());
        int err = ok ? 0 : errno;
        std::string copied;
        FinalName name;
        // A name of the file goes only once every descriptor of it is
        // closed, the member's too (MP4Durability.h).
        bool releaseFirst = false;
        if (ok) {
            // Its own folder only on its own disk; one the stop asked for
            // wherever that is (a copy goes there).
            if (p.folder == FolderOf(tempPath))
                makeFolderOnOwnDisk(p.folder);
            else
                MakeFolders(p.folder);
            // The file stays open, and so locked, until it has its final name.
            err = GiveFinalName(tempPath, p.file->fd(), p.folder, p.stem, &name);
            releaseFirst = err == 0 && !name.noReplace;
            if (err == EXDEV) {
                // The temporary file lives on another file system: copy it over first.
                MP4SampleFile copy;
                if (CopyIntoRecordFolder(tempPath, p.folder, p.channel, copy)) {
                    copied = copy.path();
                    err = GiveFinalName(copied, copy.fd(), p.folder, p.stem, &name);
                    if (!copy.forget()) closeFailed(copied);
                    DropLeftName(name);
                    // The temporary file's own name goes instead, once closed.
                    name.left = tempPath;
                    name.id = tempId;
                    releaseFirst = true;
                }
            }
        }
        if (err == 0 && releaseFirst && p.member) p.member->releaseFiles();
        // The folder went with it while the name was given.
        if (err != 0 && !taken) taken = CheckName(tempPath, p.file->fd()) == NameCheck::Lost;
        if (!p.file->forget()) closeFailed(tempPath);
        if (err != 0 && taken) {
            if (!copied.empty()) MP4Fs().unlink(copied.c_str());
            return finishTakenAway(p, tempPath);
        }
        if (err != 0) {
            errno = err;
            WQLog("recording kept unfinished in %s: %s", tempPath.c_str(), std::strerror(errno));
            if (!copied.empty()) MP4Fs().unlink(copied.c_str());
            p.journal->close();
            return -1;
        }
        DropLeftName(name);
        p.journal->remove();
        const std::string &path = name.path;
        WQLog("save video %s", path.c_str());
        std::printf("%llu\n\n", (unsigned long long)p.bytes);
        p.path = path;
        _finished.push_back(path);
        if (p.moved) _movedPending = path;
        p.stage = PendingFinish::Folder;
        if (!p.member) {
            SyncFolder(p.folder);
            return 1;
        }
        p.member->syncOwnFolder(p.folder);
    }
    if (!wait && !p.member->ownDone()) return 0;
    if (!p.member->waitOwn()) {
        // The rounds try the folder again until it works or is gone.
        p.member->askFolder(p.folder);
        WQLog("the name of %s is not durable yet: its folder is synced again at the next round", p.path.c_str());
    }
    return 1;
}

// A finish whose ".part" lost its name before it had its final one. Its
// disk gone: the file and its journal stay there as a crash leaves them, and
// the recording ends. Removed with its folder, or replaced: what it held is
// gone, and the recording goes on, as when the file being recorded is taken
// away.
int MP4Maker::finishTakenAway(PendingFinish &p, const std::string &tempPath) {
    const std::string folder = FolderOf(tempPath);
    if (!onOwnDisk(folder)) {
        WQLog("recording file %s kept unfinished on its disk", tempPath.c_str());
        p.journal->close();
        diskGone(folder);
        return -1;
    }
    WQLog("recording file %s was taken away before it was finished (its folder removed or replaced): "
          "the recording goes on",
          tempPath.c_str());
    // A journal that still has its name goes only once the member's
    // descriptor of it is closed too (MP4RecordFiles.h).
    if (p.member && NamesOpenFile(p.journal->path(), p.journal->fd())) p.member->releaseFiles();
    p.journal->removeIfNamed();
    return kTakenAway;
}

// Moves every finish in progress on, in order. With `wait` (a stop) each is
// taken to its end; `lastPath` then receives the last one's final name.
void MP4Maker::runFinishes(bool wait, std::string *lastPath) {
    if (lastPath) lastPath->clear();
    while (!_pending.empty()) {
        PendingFinish &p = *_pending.front();
        const int result = advanceFinish(p, wait);
        if (result == 0) return;
        if (result < 0 && !p.moved) _failed = true;
        if (result == kTakenAway) {
            // Unless the file recorded after it was found taken away since
            // it began: the same folder removed, told then.
            if (!_failed && p.losses == _losses) _lostPending = true;
            // The file being recorded now most likely went with the same
            // folder: found out now, it is one loss to tell, not two.
            if (_file->isOpen() && !_movedAway && _file->checkName() == NameCheck::Lost) nameLost();
        }
        // Its disk gone, so is the file being recorded now, on the same disk.
        if (_diskGoneTold && _file->isOpen()) leaveFileOnGoneDisk();
        if (lastPath) *lastPath = result > 0 ? p.path : std::string();
        // The recording is over: nothing its member does may outlast it.
        if (p.member && wait && _pending.size() == 1 && !_member) p.member->leaveAndWait();
        _pending.erase(_pending.begin());
    }
}

// The file holds no frame: it goes, with its journal, unless another file
// took its name meanwhile. What ended the recording was told already.
void MP4Maker::discardEmptyFile() {
    const std::string path = _file->path();
    const FileId id = _file->checkName() == NameCheck::Same ? IdOf(_file->fd()) : FileId();
    // Every descriptor of the file and its journal closed before their
    // names go, the member's too (MP4Durability.h).
    if (_member) _member->releaseFiles();
    _file->forget();   // a failed close loses nothing: nothing was in it
    RemoveNameOf(path, id);
    _journal->removeIfNamed();
    _member.reset();
    WQLog("recording file %s removed: no frame reached it", path.c_str());
}

// A recording's file whose last write or close failed is treated as a failed
// write: what it holds is kept as far as a round or its own sync made it
// durable, and the recorder takes no more frames.
void MP4Maker::closeFailed(const std::string &path) {
    WQLog("recording write failed: closing %s: %s", path.c_str(), std::strerror(errno));
    _failed = true;
}

std::string MP4Maker::writeMP4ToPath(const std::string &folder, const std::string &channelText) {
    if (_streaming) return std::string();
    if (!_file->isOpen()) {
        // Not a single frame was recorded: an empty but complete file.
        if (!_finished.empty() || !_pending.empty() || _failed) {
            runFinishes(true, nullptr);
            return std::string();
        }
        std::string saved = _targetFolder;
        bool had = _hasTarget;
        setRecordTarget(folder, channelText);
        bool opened = openQueueFile();
        _targetFolder = saved;
        _hasTarget = had;
        if (!opened) {
            // Made, but its head could not be written or made durable.
            if (_file->isOpen()) {
                WQLog("cannot write an empty recording into %s: %s", folder.c_str(), std::strerror(errno));
                discardEmptyFile();
            }
            return std::string();
        }
    }
    std::string path;
    // A file moved away with its folder is finished where it went.
    const bool moved = _movedAway;
    const bool begun = beginFinish(moved ? FolderOf(_file->path()) : folder, channelText, moved);
    _movedAway = false;
    // Every finish begun, in order, this one last.
    runFinishes(true, begun ? &path : nullptr);
    resetTables();
    return path;
}

