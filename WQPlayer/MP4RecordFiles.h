#pragma once
// The files of a recording on the disk: their names, the lock that tells a
// running recording from a leftover, and the few file operations the
// recorder and the recovery share. Every call goes through MP4Fs().
//
// Names, in the record folder:
//   "rec-<yyyyMMdd-HHmmss>-c<channel>-XXXXXX.mp4.part"  media being recorded
//   "<part>.idx"                                        its journal
//   "%02d-<yyyyMMdd-HHmmss>.mp4"                         a finished recording
// The ".part" name carries what the finished name needs (start time and
// channel), so a ".part" whose journal is lost or damaged can still be
// finished. ".part" files named before the channel was added
// ("rec-<time>-XXXXXX.mp4.part") are still recognised.
//
// The lock protocol. A recording holds an exclusive flock(2) on its ".part"
// and on its journal from before either carries its recording name until the
// file has its final name. A recovery takes a file only when it can take
// that lock itself, so it never mistakes a recording that runs (in this
// process or another) for one a kill left behind:
//   - the ".part" is made without a name (O_TMPFILE), locked, and only then
//     linked under its name; where the file system cannot do that (vfat,
//     exFAT, NFS, CIFS, FUSE), it is made as "<part>.new", locked (the lock
//     checked), and renamed to its name;
//   - the journal is made as "<part>.idx.new", locked, given its header and
//     renamed to "<part>.idx".
// A "<part>.new" or "<part>.idx.new" whose lock is free is what a start
// killed half-way left: recovery removes it. A creator that loses such a
// file to a recovery (its lock taken, or its name gone before the rename)
// starts again under a new name.
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

#include "MP4FileSystem.h"   // MakeFolders, WriteAll, PwriteAll, ReadAt

// Recording names: the pieces, and the whole endings they make.
extern const char kRecordPartPrefix[];     // "rec-"
extern const char kRecordPartSuffix[];     // ".mp4.part"
extern const char kRecordJournalSuffix[];  // ".idx", after the ".part" name
extern const char kRecordNewSuffix[];      // ".new": a file not yet under its name
extern const char kDownloadPartSuffix[];   // ".part": a download not yet under its name
inline const std::string kRecordJournalEnding = std::string(kRecordPartSuffix) + kRecordJournalSuffix;
inline const std::string kRecordNewPartEnding = std::string(kRecordPartSuffix) + kRecordNewSuffix;
inline const std::string kRecordNewJournalEnding = kRecordJournalEnding + kRecordNewSuffix;
// "<part>.idx": the journal of a ".part".
std::string JournalPathOf(const std::string &partPath);
// The ".part" a journal ("<part>.idx") or a journal being made
// ("<part>.idx.new") belongs to; "" when `path` is neither.
std::string PartPathOf(const std::string &journalPath);

std::string JoinPath(const std::string &folder, const std::string &name);
// The folder part of a path ("." when none).
std::string FolderOf(const std::string &path);
// The leading integer of a channel text ("0" -> 0); 0 when it has none.
int ChannelValue(const std::string &text);
// "%02d-yyyyMMdd-HHmmss": the channel + 1 and the time the file began.
std::string RecordingStem(int channel, time_t start);

// What a ".part" name tells: its start time, and its channel when the name
// carries one.
struct PartName {
    time_t start = 0;
    bool hasChannel = false;
    int channel = 0;
};
bool ParsePartName(const std::string &path, PartName *out);

void SyncFolder(const std::string &folder);

// Does `path` still name the regular file open as `fd`?
enum class NameCheck {
    Same,      // it does
    Lost,      // proof it does not: no such name (ENOENT, ENOTDIR), or another file there
    Unknown,   // the check itself failed (EIO, ESTALE of a soft mount...): ask again later
};
NameCheck CheckName(const std::string &path, int fd);
// Same, as a yes or no: only then may the name be moved or removed.
bool NamesOpenFile(const std::string &path, int fd);
// Where the open file is named now (its folder moved or renamed), from
// /proc/self/fd; "" when it has no name any more or it cannot be told.
std::string CurrentNameOf(int fd);

// Moves `from` to `to` unless `to` exists. 0 on success, else an errno.
int MoveNoReplace(const std::string &from, const std::string &to);
// Moves `from` into `folder` as "<stem>.mp4", or "<stem>-2.mp4", ... when
// that is taken: an existing recording is never replaced. 0 on success (the
// name in *to), else an errno.
int MoveUnderFreeName(const std::string &from, const std::string &folder, const std::string &stem, std::string *to);

// A new, empty, locked ".part" in `folder` for a recording that began at
// `start` on `channel`, following the lock protocol above. On success *fd is
// open for writing, *lockFd (or -1) is a second descriptor that holds the
// lock, and *path is its name. False with errno set otherwise.
bool CreateRecordPart(const std::string &folder, time_t start, int channel, int *fd, int *lockFd,
                      std::string *path);
// Creates, locks and writes `header` to a file and only then names it `path`
// (the journal). Returns its descriptor, locked, or -1.
int CreateLockedNamed(const std::string &path, const uint8_t *header, size_t n);

// Another descriptor (this process's or another's) holds the file's lock.
bool LockedElsewhere(int fd);
