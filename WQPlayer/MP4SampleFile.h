#pragma once
// A recording's or download's file written through a small buffer of its
// own, so that how many bytes really reached the kernel (`inKernel`) is
// always known: after a failed write the file is cut back to whole samples
// instead of ending in a torn one. Every call goes through MP4Fs().
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MP4RecordFiles.h"

class MP4SampleFile {
public:
    static constexpr size_t kBufferSize = 64 * 1024;
    // Write-back of what reached the file is started every this many bytes.
    static constexpr uint64_t kWriteBackStep = 8ull << 20;

    ~MP4SampleFile() { close(); }

    // Creates (or empties) `path` and takes it over.
    bool openNew(const std::string &path);
    // Takes over a new, empty file already open as `fd` under `path`;
    // `lockFd` (or -1) is another descriptor of it that holds its lock.
    void adoptNew(int fd, const std::string &path, int lockFd);

    bool isOpen() const { return m_fd >= 0; }
    const std::string &path() const { return m_path; }
    // The file was found under another name (its folder moved).
    void renamed(const std::string &path) { m_path = path; }
    uint64_t size() const { return m_inKernel + m_used; }
    // Bytes handed to the kernel so far: written, not yet known durable.
    uint64_t inKernel() const { return m_inKernel; }
    bool failed() const { return m_error; }
    size_t memoryInUse() const { return m_buf.capacity(); }
    int fd() const { return m_fd; }

    bool append(const uint8_t *data, size_t n);
    bool flush();
    // Writes over bytes that already reached the file.
    bool writeAt(uint64_t offset, const uint8_t *data, size_t n);
    // Cuts the file back to `length` bytes (after a failed write).
    bool truncate(uint64_t length);
    // What reached the kernel is durable, its size included (fsync: a
    // download's finish; a recording's files are made durable by rounds and
    // own syncs, MP4Durability.h).
    bool sync();

    NameCheck checkName() const { return CheckName(m_path, m_fd); }
    bool stillNamed() const { return checkName() == NameCheck::Same; }

    // Writes what the buffer holds and closes the file. False with errno set
    // when that last write or the close failed (a network share may tell a
    // lost write only at the close): the file's end is then not known to
    // be on the disk.
    bool close();
    // The same, without keeping the descriptor's name in mind (after a
    // rename, or for a file let go).
    bool forget();

private:
    bool writeAll(const uint8_t *data, size_t n);

    int m_fd = -1;
    int m_lockFd = -1;
    std::string m_path;
    std::vector<uint8_t> m_buf;
    size_t m_used = 0;
    uint64_t m_inKernel = 0;
    uint64_t m_writeBackFrom = 0;
    bool m_error = false;
};

// Copies a whole file into a new, locked recording file of `folder`
// (CreateRecordPart), left open in `to` and synced. False when it cannot
// be read, made or written; nothing is left behind then.
bool CopyIntoRecordFolder(const std::string &from, const std::string &folder, int channel, MP4SampleFile &to);
