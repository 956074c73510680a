// A recording's or download's file behind its small write buffer: what
// reached the file is always known, and a failed write is cut back.
#include "MP4SampleFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "MP4FileSystem.h"

bool MP4SampleFile::openNew(const std::string &path) {
    close();
    const int fd = MP4Fs().open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_TRUNC, 0666);
    if (fd < 0) return false;
    adoptNew(fd, path, -1);
    return true;
}

void MP4SampleFile::adoptNew(int fd, const std::string &path, int lockFd) {
    close();
    m_fd = fd;
    m_lockFd = lockFd;
    m_path = path;
    m_inKernel = 0;
    m_writeBackFrom = 0;
    m_used = 0;
    m_error = false;
    if (m_buf.size() != kBufferSize) m_buf.assign(kBufferSize, 0);
}

bool MP4SampleFile::append(const uint8_t *data, size_t n) {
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

bool MP4SampleFile::flush() {
    if (m_fd < 0 || m_error) return false;
    size_t n = m_used;
    m_used = 0;
    return writeAll(m_buf.data(), n);
}

bool MP4SampleFile::writeAt(uint64_t offset, const uint8_t *data, size_t n) {
    return m_fd >= 0 && offset + n <= m_inKernel && PwriteAll(m_fd, offset, data, n);
}

bool MP4SampleFile::truncate(uint64_t length) {
    if (m_fd < 0 || length > m_inKernel) return false;
    m_used = 0;
    MP4FileSystem &fs = MP4Fs();
    // The write position moves back too, or the next write would leave a hole.
    if (fs.ftruncate(m_fd, off_t(length)) != 0 || fs.lseek(m_fd, off_t(length), SEEK_SET) != off_t(length))
        return false;
    m_inKernel = length;
    m_writeBackFrom = std::min(m_writeBackFrom, length);
    m_error = false;
    return true;
}

bool MP4SampleFile::sync() { return m_fd >= 0 && MP4Fs().fsync(m_fd) == 0; }

bool MP4SampleFile::close() {
    MP4FileSystem &fs = MP4Fs();
    bool ok = true;
    int err = 0;
    if (m_fd >= 0) {
        if (m_used && !flush()) {
            ok = false;
            err = errno;
        }
        if (fs.close(m_fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        m_fd = -1;
    }
    if (m_lockFd >= 0) {
        fs.close(m_lockFd);
        m_lockFd = -1;
    }
    if (!ok) errno = err;
    return ok;
}

bool MP4SampleFile::forget() {
    const bool ok = close();
    m_path.clear();
    return ok;
}

bool MP4SampleFile::writeAll(const uint8_t *data, size_t n) {
    size_t done = 0;
    const bool ok = WriteAll(m_fd, data, n, &done);
    m_inKernel += done;
    if (!ok) {
        m_error = true;
        return false;
    }
    // Start writing back every few MiB without waiting, so that the round
    // that makes it durable, or the own fdatasync that finishes a long
    // recording, has little left to do.
    if (m_inKernel - m_writeBackFrom >= kWriteBackStep) {
        MP4Fs().writeBack(m_fd, off_t(m_writeBackFrom), off_t(m_inKernel - m_writeBackFrom));
        m_writeBackFrom = m_inKernel;
    }
    return true;
}

bool CopyIntoRecordFolder(const std::string &from, const std::string &folder, int channel, MP4SampleFile &to) {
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
