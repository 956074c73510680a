// The system's side of the file layer, and the few loops (whole writes,
// exact reads, mkdir -p) every user of it shares.
#include "MP4FileSystem.h"

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

// Forwards each MP4FileSystem method straight to its system call, and builds on whichever object
// MP4Fs() returns the loops that callers share: whole writes, exact reads, recursive folder
// creation and a device check. MP4Fs() reads an atomic pointer that MP4SetFileSystem sets, and
// falls back to a heap object that is never freed, so the helpers below reach a test's replacement
// as soon as it is installed. The write and read loops retry on EINTR and resume after short
// transfers, and the folder helpers walk a path upward by its last slash.
int MP4FileSystem::open(const char *path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int MP4FileSystem::close(int fd) { return ::close(fd); }
ssize_t MP4FileSystem::write(int fd, const void *data, size_t n) { return ::write(fd, data, n); }
ssize_t MP4FileSystem::pwrite(int fd, const void *data, size_t n, off_t offset) {
    return ::pwrite(fd, data, n, offset);
}
ssize_t MP4FileSystem::pread(int fd, void *out, size_t n, off_t offset) { return ::pread(fd, out, n, offset); }
off_t MP4FileSystem::lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int MP4FileSystem::fsync(int fd) { return ::fsync(fd); }
int MP4FileSystem::fdatasync(int fd) { return ::fdatasync(fd); }
int MP4FileSystem::syncfs(int fd) { return ::syncfs(fd); }
int MP4FileSystem::fstatfs(int fd, struct statfs *st) { return ::fstatfs(fd, st); }
int MP4FileSystem::uname(struct utsname *name) { return ::uname(name); }
// F_DUPFD_CLOEXEC with a minimum of 0 returns the lowest free descriptor and marks it
// close-on-exec, so a program started by exec does not inherit the copy.
int MP4FileSystem::dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int MP4FileSystem::writeBack(int fd, off_t offset, off_t length) {
    return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}
int MP4FileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int MP4FileSystem::fallocate(int fd, int mode, off_t offset, off_t length) {
    return ::fallocate(fd, mode, offset, length);
}
int MP4FileSystem::fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int MP4FileSystem::lstat(const char *path, struct stat *st) { return ::lstat(path, st); }
int MP4FileSystem::stat(const char *path, struct stat *st) { return ::stat(path, st); }
ssize_t MP4FileSystem::readlink(const char *path, char *out, size_t n) { return ::readlink(path, out, n); }
int MP4FileSystem::flock(int fd, int operation) { return ::flock(fd, operation); }
int MP4FileSystem::rename(const char *from, const char *to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}
int MP4FileSystem::link(const char *from, const char *to) {
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}
int MP4FileSystem::unlink(const char *path) { return ::unlink(path); }
int MP4FileSystem::mkdir(const char *path, mode_t mode) { return ::mkdir(path, mode); }

int MP4FileSystem::listFolder(const char *path, std::vector<std::string> *names) {
    DIR *dir = ::opendir(path);
    if (!dir) return -1;
    // Cleared only after opendir succeeds, so a folder that cannot be opened leaves the caller's
    // vector as it was.
    names->clear();
    // readdir tells its end and its errors apart only by errno.
    for (;;) {
        // Reset before each call, so that an errno left over from earlier work is not read as a
        // failure when the listing simply ends.
        errno = 0;
        const struct dirent *e = ::readdir(dir);
        if (!e) break;
        const std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    // Kept before closedir, which may change errno itself.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) {
        // Part of a listing is discarded, so callers see either every name or none.
        names->clear();
        errno = err;
        return -1;
    }
    return 0;
}

namespace {

// The one write loop: at the file position when `offset` is negative.
bool WriteWhole(int fd, const uint8_t *data, size_t n, int64_t offset, size_t *written) {
    MP4FileSystem &fs = MP4Fs();
    size_t done = 0;
    bool ok = true;
    while (done < n) {
        // A negative offset selects write at the file position. Otherwise pwrite continues at
        // offset plus done: with n=10 at offset 100, a first pwrite of 4 bytes makes the next call
        // write 6 bytes at 104.
        const ssize_t w = offset < 0 ? fs.write(fd, data + done, n - done)
                                     : fs.pwrite(fd, data + done, n - done, off_t(offset + int64_t(done)));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that takes no bytes would loop forever, so it ends the loop and is reported
            // as a full disk.
            if (w == 0) errno = ENOSPC;
            ok = false;
            break;
        }
        done += size_t(w);
    }
    // Set on failure too, so a caller knows how many bytes reached the file.
    if (written) *written = done;
    return ok;
}

// Checks the path with lstat, makes its parent first by recursion, then makes the folder itself.
// For "a/b/c" it recurses to "a/b" and then to "a". The slash>0 test keeps "/x" from recursing
// into an empty root path.
bool MakeFoldersOnce(const std::string &folder) {
    if (folder.empty()) {
        errno = ENOENT;
        return false;
    }
    MP4FileSystem &fs = MP4Fs();
    struct stat st;
    if (fs.lstat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        // A link to a folder is followed, as mkdir -p does.
        if (!S_ISLNK(st.st_mode) || fs.stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        return true;
    }
    const size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = folder.substr(0, slash);
        if (!MakeFoldersOnce(parent)) return false;
    }
    if (fs.mkdir(folder.c_str(), 0755) == 0) return true;
    const int err = errno;
    // EEXIST counts as success when the path is a folder, such as one made by another process
    // between lstat and mkdir; stat follows a link to it.
    if (err == EEXIST && fs.stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = err;
    return false;
}

// Never destroyed: a recording's writer may still be finishing a file while
// the process's static objects are torn down.
MP4FileSystem *System() {
    // A local static is set up once even when several threads call this first.
    static MP4FileSystem *system = new MP4FileSystem;
    return system;
}
std::atomic<MP4FileSystem *> g_current{nullptr};
}  // namespace

MP4FileSystem &MP4Fs() {
    // Acquire pairs with the release store in MP4SetFileSystem, so an object built before it was
    // set is seen fully built.
    MP4FileSystem *fs = g_current.load(std::memory_order_acquire);
    return fs ? *fs : *System();
}

void MP4SetFileSystem(MP4FileSystem *fs) { g_current.store(fs, std::memory_order_release); }

bool WriteAll(int fd, const uint8_t *data, size_t n, size_t *written) { return WriteWhole(fd, data, n, -1, written); }

bool PwriteAll(int fd, uint64_t offset, const uint8_t *data, size_t n, size_t *written) {
    // Such an offset would turn negative as int64_t, which WriteWhole reads as "write at the file
    // position", so it is refused before any byte is written.
    if (offset > uint64_t(INT64_MAX)) {
        if (written) *written = 0;
        errno = EINVAL;
        return false;
    }
    return WriteWhole(fd, data, n, int64_t(offset), written);
}

bool ReadAt(int fd, uint64_t offset, uint8_t *out, size_t n) {
    MP4FileSystem &fs = MP4Fs();
    size_t done = 0;
    while (done < n) {
        const ssize_t r = fs.pread(fd, out + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR) continue;
        // r==0 means the file ended before n bytes were read.
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

bool MakeFolders(const std::string &folder) {
    // Only ENOENT is retried (a parent removed while its child was made), up to four attempts. Any
    // other error stops at once, and so does the ENOENT of an empty path.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (MakeFoldersOnce(folder)) return true;
        if (errno != ENOENT || folder.empty()) return false;
    }
    return false;
}

bool FolderDevice(const std::string &folder, dev_t *dev) {
    MP4FileSystem &fs = MP4Fs();
    // An empty path is looked up as the working folder.
    std::string at = folder.empty() ? std::string(".") : folder;
    for (;;) {
        struct stat st;
        if (fs.stat(at.c_str(), &st) == 0) {
            *dev = st.st_dev;
            return true;
        }
        // Only a missing component makes the search climb, and it stops at "/" or "." where
        // nothing is left to climb.
        if ((errno != ENOENT && errno != ENOTDIR) || at == "/" || at == ".") return false;
        while (at.size() > 1 && at.back() == '/') at.pop_back();
        const size_t slash = at.find_last_of('/');
        // Trailing slashes are stripped first, so "/mnt/disk/rec/" becomes "/mnt/disk/rec" and
        // then "/mnt/disk". A slash at index 0 leaves "/", and no slash leaves ".".
        at = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : at.substr(0, slash);
    }
}

bool MakeFoldersOn(const std::string &folder, dev_t dev) {
    dev_t now = 0;
    if (!FolderDevice(folder, &now)) return false;
    // The device is compared before anything is made, so nothing is created on the file system
    // that lies beneath a mount point.
    if (now != dev) {
        errno = EXDEV;
        return false;
    }
    return MakeFolders(folder);
}
