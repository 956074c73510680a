#include "MP4FileSystem.h"

#include <atomic>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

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
    names->clear();
    while (struct dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(dir);
    return 0;
}

namespace {
// Never destroyed: a recording's writer may still be finishing a file while
// the process's static objects are torn down.
MP4FileSystem *System() {
    static MP4FileSystem *system = new MP4FileSystem;
    return system;
}
std::atomic<MP4FileSystem *> g_current{nullptr};
}  // namespace

MP4FileSystem &MP4Fs() {
    MP4FileSystem *fs = g_current.load(std::memory_order_acquire);
    return fs ? *fs : *System();
}

void MP4SetFileSystem(MP4FileSystem *fs) { g_current.store(fs, std::memory_order_release); }
