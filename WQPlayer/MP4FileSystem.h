#pragma once
// The one way the recorder, its journal and the recovery reach the file
// system. Every call a recording or a recovery makes goes through the object
// in use here, so a test can make any of them fail, stall or end the process
// at the very call it chooses: what a full disk, a slow USB disk, a soft NFS
// mount or a power cut does to a recording is then reproduced in-process.
//
// The default object calls the system. Each function keeps the system call's
// contract: -1 (or nullptr) with errno set on failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <vector>

class MP4FileSystem {
public:
    virtual ~MP4FileSystem() = default;

    virtual int open(const char *path, int flags, mode_t mode = 0);
    virtual int close(int fd);
    virtual ssize_t write(int fd, const void *data, size_t n);
    virtual ssize_t pwrite(int fd, const void *data, size_t n, off_t offset);
    virtual ssize_t pread(int fd, void *out, size_t n, off_t offset);
    virtual off_t lseek(int fd, off_t offset, int whence);
    virtual int fsync(int fd);
    virtual int fdatasync(int fd);
    // Makes everything written to the file system that holds `fd` durable
    // (syncfs): one journal commit and one cache flush for all its files.
    virtual int syncfs(int fd);
    // What kind of file system holds `fd` (f_type tells ext4 from FUSE...).
    virtual int fstatfs(int fd, struct statfs *st);
    // The running kernel (its release tells what syncfs reports).
    virtual int uname(struct utsname *name);
    // Another descriptor of the same open file (F_DUPFD_CLOEXEC).
    virtual int dup(int fd);
    // Starts write-back of a range without waiting for it (sync_file_range).
    virtual int writeBack(int fd, off_t offset, off_t length);
    virtual int ftruncate(int fd, off_t length);
    virtual int fallocate(int fd, int mode, off_t offset, off_t length);
    virtual int fstat(int fd, struct stat *st);
    virtual int lstat(const char *path, struct stat *st);
    virtual int stat(const char *path, struct stat *st);
    virtual ssize_t readlink(const char *path, char *out, size_t n);
    virtual int flock(int fd, int operation);
    // renameat2 with its flags (RENAME_NOREPLACE), relative to the working folder.
    virtual int rename(const char *from, const char *to, unsigned flags);
    // linkat(AT_FDCWD, from, AT_FDCWD, to, AT_SYMLINK_FOLLOW): also names an
    // O_TMPFILE file through "/proc/self/fd/N".
    virtual int link(const char *from, const char *to);
    virtual int unlink(const char *path);
    virtual int mkdir(const char *path, mode_t mode);
    // The names in a folder, without "." and "..". -1 with errno set when it
    // cannot be opened or a read of it fails part-way (the names are then
    // incomplete and left empty): an error is never taken for its end.
    virtual int listFolder(const char *path, std::vector<std::string> *names);
};

// The file system in use: the system's unless a test set another.
MP4FileSystem &MP4Fs();
// Tests put their own in place; nullptr restores the system's. Not for use
// while a recording or recovery runs on another thread, unless the object
// set is itself ready for that.
void MP4SetFileSystem(MP4FileSystem *fs);

// Whole writes through MP4Fs(), the one write loop of the recorder, its
// journal and the recovery: retried on EINTR, continued after a short write,
// a write that takes no byte reported as ENOSPC. False with errno set on
// failure; `written` (when given) receives how many bytes reached the file,
// on success or failure, so a caller can cut back to what is whole.
// At the file position:
bool WriteAll(int fd, const uint8_t *data, size_t n, size_t *written = nullptr);
// At `offset`, the file position left as it was:
bool PwriteAll(int fd, uint64_t offset, const uint8_t *data, size_t n, size_t *written = nullptr);
// Reads exactly `n` bytes at `offset`, retried on EINTR. False on an error
// or when the file ends first.
bool ReadAt(int fd, uint64_t offset, uint8_t *out, size_t n);

// "mkdir -p" through MP4Fs(): makes `folder` and its missing parents (mode
// 0755 before the umask). A link to a folder counts as the folder. True when
// a folder is there afterwards; false with errno set for an empty path or
// when something else (a file, no permission) is in the way. A parent removed
// while its child is made is made again from the top, a few times.
bool MakeFolders(const std::string &folder);
// The file system a folder is on (st_dev by stat(2) through MP4Fs(), links
// followed): the folder's own, or when it is missing that of the nearest of
// its parents that exists. False with errno set when none can be looked at.
bool FolderDevice(const std::string &folder, dev_t *dev);
// MakeFolders, but only on the file system `dev`: where the folder, or the
// nearest of its parents that exists, is on another one (the disk it was on
// unmounted, leaving the empty mount point of the disk beneath; another
// mounted in its place), nothing is made: false with errno EXDEV.
bool MakeFoldersOn(const std::string &folder, dev_t dev);
