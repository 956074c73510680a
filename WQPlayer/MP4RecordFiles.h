#pragma once
// The files of a recording on the disk: their names, the locks that tell a
// running recording from a leftover, and the few file operations the
// recorder and the recovery share. The rules they keep (the locks, the
// order of a finish, why no name of a file still open goes) are told in
// MP4Durability.h. Every call goes through MP4Fs().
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
// Making the files (CreateRecordPart, CreateLockedFile): the ".part" is
// made without a name (O_TMPFILE), locked, and only then linked under its
// name; where the file system cannot do that (vfat, exFAT, NFS, CIFS,
// FUSE), under its name with O_EXCL while its maker holds the folder
// (FolderHold, shared), locked before the folder is let go. A maker that
// finds the lock taken lets the file go to the recovery and starts again
// under a new name. The journal is made under its name with O_EXCL once
// its ".part" is locked, and locked. Files named "<part>.new" and
// "<part>.idx.new" were made by earlier versions, renamed once locked: a
// recovery still removes one whose lock is free (a start killed half-way).
//
// The final name (GiveFinalName): by renameat2(RENAME_NOREPLACE); lacking
// it, by link(2) (a name taken fails, and the next one is tried), the
// ".part" name removed by DropLeftName once every descriptor of the file is
// closed; where link(2) is refused too (exFAT), by a rename once the name
// is checked free, one such rename at a time in this process.
//
// Hidden names: a FUSE file system keeps a name of a file that is open
// under a hidden second name until its last descriptor closes, and a power
// cut (or a crash of its daemon) keeps both: ntfs-3g and exfat-fuse a name
// unlinked (".fuse_hidden..."), lowntfs-3g a name unlinked or renamed away
// (".ghost-ntfs-3g-..."); NFS does the same with ".nfs..." names. FUSE may
// also learn of a close after close(2) returned, so a name removed right
// after can still be hidden for that moment. The recovery settles a hidden
// name that is a second name of a recording's file in the same folder
// (MP4Recovery.h).
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

#include "MP4FileSystem.h"   // MakeFolders, WriteAll, PwriteAll, ReadAt

// Recording names: the pieces, and the whole endings they make.
extern const char kRecordPartPrefix[];     // "rec-"
extern const char kRecordPartSuffix[];     // ".mp4.part"
extern const char kRecordJournalSuffix[];  // ".idx", after the ".part" name
extern const char kRecordNewSuffix[];      // ".new": a file of an earlier version not yet under its name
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

// Which file a descriptor is, so that a name is removed only while it leads
// to that file (known is false when fstat failed).
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};
FileId IdOf(int fd);
// Removes `path` only while it names the regular file `id`: checked, then
// unlinked (a file another program puts in its place between the two is
// the one race left). True when it was removed.
bool RemoveNameOf(const std::string &path, const FileId &id);

// A recording's final name, given by GiveFinalName.
struct FinalName {
    std::string path;   // "<folder>/<stem>.mp4" or "<stem>-N.mp4"
    // The name the file still has besides it ("" none): removed by
    // DropLeftName once every descriptor of the file is closed.
    std::string left;
    FileId id;
    // Moved by renameat2(RENAME_NOREPLACE). When not, the file system may
    // keep names of open files (FUSE): any name of the file or of its
    // journal goes only once every descriptor of them is closed.
    bool noReplace = false;
};
// Gives the file open as `fd` and named `from` the name "<stem>.mp4" in
// `folder`, or "<stem>-2.mp4", ... when that is taken: an existing
// recording is never replaced. Renamed where the file system can rename
// without replacing; else linked (out->left is then `from`), or where it
// has no links either, renamed once the name is checked free. 0 on success,
// else an errno (EXDEV: another file system) and no name was made.
int GiveFinalName(const std::string &from, int fd, const std::string &folder, const std::string &stem,
                  FinalName *out);
// Removes the name GiveFinalName left (only while it names the same file).
// Call it once no descriptor of the file is open in this process.
void DropLeftName(const FinalName &name);

// A finished recording's name: "%02d-yyyyMMdd-HHmmss.mp4" or "...-N.mp4".
bool IsFinishedName(const std::string &name);
// The hidden name a FUSE file system gives an open file whose name was
// unlinked (".fuse_hidden...") or, lowntfs-3g, unlinked or renamed away
// (".ghost-ntfs-3g-...").
extern const char kHiddenNamePrefix[];
extern const char kGhostNamePrefix[];
bool IsHiddenName(const std::string &name);

// A shared (creating) or exclusive (removing, never waiting) flock(2) on a
// record folder itself, held until release() or the end of the object:
// what keeps a recovery from removing a ".part" its creator has made but
// not yet locked. Not held (held() false) where the folder cannot be
// opened or locked, or, exclusive, while any creator holds it.
class FolderHold {
public:
    FolderHold(const std::string &folder, bool exclusive);
    ~FolderHold() { release(); }
    FolderHold(const FolderHold &) = delete;
    FolderHold &operator=(const FolderHold &) = delete;
    bool held() const { return m_fd >= 0; }
    void release();

private:
    int m_fd = -1;
};

// A new, empty, locked ".part" in `folder` for a recording that began at
// `start` on `channel`, following the lock protocol above. On success *fd is
// open for writing, *lockFd (or -1) is a second descriptor that holds the
// lock, and *path is its name. False with errno set otherwise.
bool CreateRecordPart(const std::string &folder, time_t start, int channel, int *fd, int *lockFd,
                      std::string *path);
// Creates `path` (never over an existing file), locks it and writes
// `header` to it (the journal). Returns its descriptor, locked, or -1 with
// errno set and no file left.
int CreateLockedFile(const std::string &path, const uint8_t *header, size_t n);

// Another descriptor (this process's or another's) holds the file's lock.
bool LockedElsewhere(int fd);
