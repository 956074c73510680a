// The recording's names on the disk: making a locked ".part", giving a
// finished file its final name, and removing a name only while it leads to
// the file meant, on file systems with and without RENAME_NOREPLACE.
#include "MP4RecordFiles.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <unistd.h>

#include "MP4FileSystem.h"
#include "TimeText.h"

const char kRecordPartPrefix[] = "rec-";
const char kRecordPartSuffix[] = ".mp4.part";
const char kRecordJournalSuffix[] = ".idx";
const char kRecordNewSuffix[] = ".new";
const char kDownloadPartSuffix[] = ".part";
const char kHiddenNamePrefix[] = ".fuse_hidden";
const char kGhostNamePrefix[] = ".ghost-ntfs-3g-";

std::string JournalPathOf(const std::string &partPath) { return partPath + kRecordJournalSuffix; }

std::string PartPathOf(const std::string &journalPath) {
    for (const std::string &ending : {std::string(kRecordJournalSuffix), std::string(kRecordJournalSuffix) + kRecordNewSuffix}) {
        if (journalPath.size() > ending.size() &&
            journalPath.compare(journalPath.size() - ending.size(), ending.size(), ending) == 0)
            return journalPath.substr(0, journalPath.size() - ending.size());
    }
    return std::string();
}

std::string JoinPath(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

std::string FolderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int ChannelValue(const std::string &text) {
    const char *p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = (*p++ == '-');
    long v = 0;
    while (*p >= '0' && *p <= '9' && v < 1000000) v = v * 10 + (*p++ - '0');
    return int(negative ? -v : v);
}

std::string RecordingStem(int channel, time_t start) {
    char name[64];
    std::snprintf(name, sizeof name, "%02d-%s", channel + 1, FileTimeTextOrNow(start).c_str());
    return name;
}

namespace {

bool AllDigits(const std::string &s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

std::string RandomSuffix() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 6; ++i) s += kChars[rd() % (sizeof kChars - 1)];
    return s;
}

}  // namespace

bool ParsePartName(const std::string &path, PartName *out) {
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t prefix = std::strlen(kRecordPartPrefix), suffix = std::strlen(kRecordPartSuffix);
    if (name.size() < prefix + suffix || name.compare(0, prefix, kRecordPartPrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kRecordPartSuffix) != 0)
        return false;
    // "yyyyMMdd-HHmmss"
    const size_t t = prefix;
    if (!AllDigits(name, t, 8) || name.size() < t + 15 || name[t + 8] != '-' || !AllDigits(name, t + 9, 6))
        return false;
    struct tm tm = {};
    auto num = [&](size_t at, size_t n) { return std::atoi(name.substr(at, n).c_str()); };
    tm.tm_year = num(t, 4) - 1900;
    tm.tm_mon = num(t + 4, 2) - 1;
    tm.tm_mday = num(t + 6, 2);
    tm.tm_hour = num(t + 9, 2);
    tm.tm_min = num(t + 11, 2);
    tm.tm_sec = num(t + 13, 2);
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return false;
    const time_t start = std::mktime(&tm);
    if (start == time_t(-1)) return false;
    out->start = start;
    out->hasChannel = false;
    out->channel = 0;
    // "-c<channel>-" follows the time in the names that carry it.
    size_t p = t + 15;
    if (name.compare(p, 2, "-c") == 0) {
        size_t q = p + 2;
        const bool negative = q < name.size() && name[q] == '-';
        if (negative) ++q;
        size_t digits = 0;
        long v = 0;
        while (q + digits < name.size() && name[q + digits] >= '0' && name[q + digits] <= '9' && digits < 8) {
            v = v * 10 + (name[q + digits] - '0');
            ++digits;
        }
        if (digits > 0 && q + digits < name.size() && name[q + digits] == '-') {
            out->hasChannel = true;
            out->channel = int(negative ? -v : v);
        }
    }
    return true;
}

bool IsFinishedName(const std::string &name) {
    // "%02d-yyyyMMdd-HHmmss.mp4", "-N" before ".mp4" when that was taken.
    size_t p = 0;
    while (p < name.size() && name[p] >= '0' && name[p] <= '9') ++p;
    if (p < 2 || p > 8 || p >= name.size() || name[p] != '-') return false;
    ++p;
    if (!AllDigits(name, p, 8) || name.size() < p + 15 || name[p + 8] != '-' || !AllDigits(name, p + 9, 6))
        return false;
    p += 15;
    if (p < name.size() && name[p] == '-') {
        const size_t digits = ++p;
        while (p < name.size() && name[p] >= '0' && name[p] <= '9') ++p;
        if (p == digits || p - digits > 4) return false;
    }
    return name.compare(p, std::string::npos, ".mp4") == 0;
}

bool IsHiddenName(const std::string &name) {
    for (const char *prefix : {kHiddenNamePrefix, kGhostNamePrefix})
        if (name.compare(0, std::strlen(prefix), prefix) == 0) return true;
    return false;
}

void SyncFolder(const std::string &folder) {
    MP4FileSystem &fs = MP4Fs();
    const int fd = fs.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fs.fsync(fd);
        fs.close(fd);
    }
}

NameCheck CheckName(const std::string &path, int fd) {
    MP4FileSystem &fs = MP4Fs();
    struct stat open, named;
    if (fd < 0 || path.empty()) return NameCheck::Lost;
    if (fs.fstat(fd, &open) != 0) return NameCheck::Unknown;
    if (fs.lstat(path.c_str(), &named) != 0)
        return errno == ENOENT || errno == ENOTDIR ? NameCheck::Lost : NameCheck::Unknown;
    return S_ISREG(named.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino ? NameCheck::Same
                                                                                                : NameCheck::Lost;
}

bool NamesOpenFile(const std::string &path, int fd) { return CheckName(path, fd) == NameCheck::Same; }

std::string CurrentNameOf(int fd) {
    if (fd < 0) return std::string();
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    std::string buf(4096, '\0');
    const ssize_t n = MP4Fs().readlink(self, &buf[0], buf.size());
    if (n <= 0 || size_t(n) >= buf.size()) return std::string();
    buf.resize(size_t(n));
    // Only a name that leads back to this very file counts: "(deleted)" or a
    // name since taken by another file does not.
    return buf[0] == '/' && NamesOpenFile(buf, fd) ? buf : std::string();
}

namespace {

// Names made by checking that they are free and then renaming, where the
// file system cannot rename without replacing: one at a time in this
// process. Only this recorder makes such names, and only this process
// makes a name it checked; another process checking the same name at the
// same instant could still have its file replaced (a random ".part" name
// makes that all but impossible; two processes finishing recordings of one
// channel begun in the same second could meet there).
std::mutex g_checkedNames;

int RenameIfFree(const std::string &from, const std::string &to) {
    MP4FileSystem &fs = MP4Fs();
    std::lock_guard<std::mutex> g(g_checkedNames);
    struct stat st;
    if (fs.lstat(to.c_str(), &st) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return fs.rename(from.c_str(), to.c_str(), 0) == 0 ? 0 : errno;
}

bool NoReplaceUnsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }
// link(2) refused by a file system that has no hard links (vfat, exFAT).
bool LinkUnsupported(int err) { return err == EPERM || err == ENOSYS || err == ENOTSUP; }

}  // namespace

FileId IdOf(int fd) {
    FileId id;
    struct stat st;
    if (fd >= 0 && MP4Fs().fstat(fd, &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.known = true;
    }
    return id;
}

bool RemoveNameOf(const std::string &path, const FileId &id) {
    MP4FileSystem &fs = MP4Fs();
    struct stat st;
    if (!id.known || path.empty() || fs.lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != id.dev || st.st_ino != id.ino)
        return false;
    return fs.unlink(path.c_str()) == 0;
}

int GiveFinalName(const std::string &from, int fd, const std::string &folder, const std::string &stem,
                  FinalName *out) {
    MP4FileSystem &fs = MP4Fs();
    *out = FinalName();
    enum { Rename, Link, Checked } way = Rename;
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const std::string path =
            JoinPath(folder, attempt == 1 ? stem + ".mp4" : stem + "-" + std::to_string(attempt) + ".mp4");
        int err = 0;
        if (way == Rename) {
            if (fs.rename(from.c_str(), path.c_str(), RENAME_NOREPLACE) == 0) {
                out->path = path;
                out->noReplace = true;
                return 0;
            }
            err = errno;
            if (err == EEXIST) continue;
            if (!NoReplaceUnsupported(err)) return err;
            way = Link;
        }
        if (way == Link) {
            // Taken at once or refused (EEXIST): the file has both names
            // until its caller closed it and drops `from`.
            const FileId id = IdOf(fd);
            if (!id.known) return errno;
            if (fs.link(from.c_str(), path.c_str()) == 0) {
                out->path = path;
                out->left = from;
                out->id = id;
                return 0;
            }
            err = errno;
            if (err == EEXIST) continue;
            if (!LinkUnsupported(err)) return err;
            way = Checked;
        }
        err = RenameIfFree(from, path);
        if (err == 0) out->path = path;
        if (err != EEXIST) return err;
    }
    return EEXIST;
}

void DropLeftName(const FinalName &name) {
    if (!name.left.empty()) RemoveNameOf(name.left, name.id);
}

bool LockedElsewhere(int fd) { return MP4Fs().flock(fd, LOCK_EX | LOCK_NB) != 0; }

FolderHold::FolderHold(const std::string &folder, bool exclusive) {
    MP4FileSystem &fs = MP4Fs();
    m_fd = fs.open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) return;
    int r;
    do {
        r = fs.flock(m_fd, exclusive ? LOCK_EX | LOCK_NB : LOCK_SH);
    } while (r != 0 && errno == EINTR);
    if (r != 0) release();
}

void FolderHold::release() {
    if (m_fd >= 0) MP4Fs().close(m_fd);
    m_fd = -1;
}

bool CreateRecordPart(const std::string &folder, time_t start, int channel, int *fd, int *lockFd, std::string *path) {
    MP4FileSystem &fs = MP4Fs();
    const std::string stem = JoinPath(folder, std::string(kRecordPartPrefix) + FileTimeTextOrNow(start) + "-c" +
                                                  std::to_string(channel) + "-");
    auto nameFor = [&] { return stem + RandomSuffix() + kRecordPartSuffix; };
    *fd = *lockFd = -1;
    // Without a name first: locked before any recovery could see it.
    const int tmp = fs.open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (tmp >= 0) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", tmp);
        if (fs.flock(tmp, LOCK_EX | LOCK_NB) == 0) {
            for (int attempt = 0; attempt < 20; ++attempt) {
                const std::string name = nameFor();
                if (fs.link(self, name.c_str()) == 0) {
                    // Written through a descriptor opened by its name, so
                    // that what lists open files shows the name; the first
                    // one keeps holding the lock.
                    const int named = fs.open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
                    struct stat a, b;
                    if (named >= 0 && fs.fstat(named, &a) == 0 && fs.fstat(tmp, &b) == 0 && a.st_dev == b.st_dev &&
                        a.st_ino == b.st_ino) {
                        *fd = named;
                        *lockFd = tmp;
                    } else {
                        if (named >= 0) fs.close(named);
                        *fd = tmp;
                    }
                    *path = name;
                    return true;
                }
                if (errno != EEXIST) break;
            }
        }
        fs.close(tmp);
    }
    // Elsewhere: made under its own name and locked, the folder held from
    // before the file exists until it is locked (or lost), so that a
    // recovery never takes it for a start killed before its lock.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const std::string name = nameFor();
        FolderHold hold(folder, false);
        const int f = fs.open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // A recovery that took the lock first removes the file once this
        // lets the folder go: a new name. A file system that cannot lock at
        // all keeps recovery away too (it takes nothing it cannot lock), so
        // the file is used unlocked.
        if (fs.flock(f, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            fs.close(f);
            continue;
        }
        hold.release();
        if (NamesOpenFile(name, f)) {
            *fd = f;
            *path = name;
            return true;
        }
        // The name went under us (a folder removed meanwhile): a new one.
        fs.close(f);
    }
    errno = EEXIST;
    return false;
}

int CreateLockedFile(const std::string &path, const uint8_t *header, size_t n) {
    MP4FileSystem &fs = MP4Fs();
    const int f = fs.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f < 0) return -1;
    // A recovery holds it only for as long as it takes to find its ".part"
    // locked. (A file system that cannot lock: used unlocked, as above.)
    while (fs.flock(f, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (WriteAll(f, header, n)) return f;
    const int err = errno;
    // Closed first: a FUSE file system keeps an open file's unlinked name
    // as a hidden one.
    const FileId id = IdOf(f);
    fs.close(f);
    RemoveNameOf(path, id);
    errno = err;
    return -1;
}
