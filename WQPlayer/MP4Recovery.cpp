// How a leftover ".part" becomes a finished recording (MP4Recovery.h says
// what comes out):
//   1. Its frames: the journal's sample records, each checked against the
//      media. A journal that records what rounds made durable (version 2 on)
//      proves the samples up to its last durable record were written; the
//      samples it names past that are unproven (where the page cache
//      orders nothing, the journal can reach the disk before the bytes it
//      names): they must hold escaped units, and the decoder judges them
//      with the walked frames. A journal of version 3 also gives each frame's
//      checksum: every journalled frame, proven or unproven, is read whole (a
//      window at a time) and taken only when its bytes give it. The first
//      that does not ends the journal, and nothing from it on is taken, not even
//      by the walk: its bytes and all after them stay past the index, as a
//      torn frame's do. Otherwise the walk of the written media past the
//      journalled frames (up to the first hole) into access units, each timed at
//      the rate; then the decoder, from the last key frame before the frames
//      not proven, keeps those it decodes cleanly. With no usable journal
//      header, the walk starts right after the file's head. A read of the
//      media or of the journal that fails (not one the file's end cuts short)
//      ends all of this: what was found so far says nothing, and the
//      ".part" and its journal are left as they were (FileReads).
//   2. Its end: past the frames taken, every written byte stays; trailing
//      zeros and holes go. An index a finish began right after those frames
//      (the recorder's, or this recovery's own where its head says the
//      media ends) is not kept: the new index replaces it.
//   3. The finish: room first, then the index after the kept bytes and the
//      head covering them, an fsync, the final name (GiveFinalName), and
//      only then the cut of what lies past the index. Any failure before the
//      rename puts every byte back, so the next start finds it as it was.
//      Where the file system cannot rename without replacing, the final name
//      is linked instead, and the ".part" name and the journal go once both
//      are closed (MP4RecordFiles.h); a cut between the two leaves the names
//      the next start settles (SettleLinkedNames), keeping the final name
//      only for a file whose index is whole.
#include "MP4Recovery.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Crc32c.h"
#include "H264AccessUnits.h"
#include "H264Bits.h"
#include "H264FrameCheck.h"
#include "MP4FileSystem.h"
#include "MP4Journal.h"
#include "MP4RecordFiles.h"
#include "MP4RecordIndex.h"
#include "TimeText.h"
#include "WQLog.h"

using namespace MP4JournalFormat;

namespace {

constexpr uint64_t kHeadSize = uint64_t(MP4Chunk::kHeadSize);
// Zeros read in looking for where written bytes end; past this many, the
// rest counts as written (and is kept) rather than read on.
constexpr uint64_t kMostZerosRead = 64ull << 20;
// The largest channel value a channel text gives (ChannelValue).
constexpr int32_t kLargestChannel = 9999999;

std::atomic<bool> g_decoderCheck{true};
std::atomic<bool> g_stop{false};

// ------------------------------------------------------------------ reading the media

// A file being recovered, as it is read, and the first read of it that
// failed. A read that fails (EIO from a flaky disk, ESTALE from a soft
// mount) tells nothing of the bytes it did not read: taken for the file's
// end, a hole, or bytes that do not give their checksum, it would finish the
// recording short, and with its ".part" and journal gone nothing could take the
// rest back. So once a read of the file failed, every later one fails at
// once, and the recovery leaves the file and its journal as they were, for the
// next start. A read that the file's end cuts short is no failure.
class FileReads {
public:
    explicit FileReads(int fd) : m_fd(fd) {}

    // Exactly the n bytes at `at`: false when the file ends first or the
    // read fails (failed() tells which), retried on EINTR.
    bool read(uint64_t at, uint8_t *out, size_t n) {
        if (m_error) {
            errno = m_error;
            return false;
        }
        MP4FileSystem &fs = MP4Fs();
        for (size_t done = 0; done < n;) {
            const ssize_t r = fs.pread(m_fd, out + done, n - done, off_t(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                fail(errno, at + done);
                return false;
            }
            if (r == 0) return false;   // the file ends here
            done += size_t(r);
        }
        return true;
    }
    // lseek with SEEK_DATA or SEEK_HOLE. -1 with errno ENXIO when no data
    // lies past `at`, or EINVAL or EOPNOTSUPP when holes cannot be told;
    // any other error is a failed read.
    off_t seek(uint64_t at, int whence) {
        if (m_error) {
            errno = m_error;
            return -1;
        }
        const off_t r = MP4Fs().lseek(m_fd, off_t(at), whence);
        if (r < 0 && errno != ENXIO && errno != EINVAL && errno != EOPNOTSUPP) fail(errno, at);
        return r;
    }
    bool failed() const { return m_error != 0; }
    int error() const { return m_error; }
    uint64_t errorAt() const { return m_errorAt; }

private:
    void fail(int err, uint64_t at) {
        m_error = err != 0 ? err : EIO;
        m_errorAt = at;
        errno = m_error;
    }

    int m_fd;
    int m_error = 0;
    uint64_t m_errorAt = 0;
};

// A read of a recording's ".part" failed: it is left as it was, with its
// journal when it has one, for the next start.
void LeftUnread(const std::string &path, const FileReads &reads, bool withJournal) {
    WQLog("cannot read %s at %llu (%s): it is left as it was%s, for the next start to try again", path.c_str(),
          (unsigned long long)reads.errorAt(), std::strerror(reads.error()), withJournal ? ", with its journal" : "");
}

// Where the written bytes from `from` on end: the file's end, or the first
// hole before it (blocks a crash left unwritten). Holes are told by file
// system block, so zeros in the block where the written bytes end count as
// written.
uint64_t WrittenEnd(FileReads &file, uint64_t from, uint64_t fileSize) {
    if (from >= fileSize) return fileSize;
    const off_t hole = file.seek(from, SEEK_HOLE);
    return hole >= 0 && uint64_t(hole) >= from && uint64_t(hole) < fileSize ? uint64_t(hole) : fileSize;
}

// Small pieces of a file before `end`, read through a window of fixed size;
// larger pieces (a whole frame for the decoder) are read as they are asked.
class MediaWindow : public H264ByteSource {
public:
    MediaWindow(FileReads &file, uint64_t end) : m_file(file), m_end(end), m_buf(kWindow) {}

    // The n bytes at `at`; false unless all of them lie before the end and
    // could be read.
    bool read(uint64_t at, uint8_t *out, size_t n) override {
        if (at > m_end || n > m_end - at) return false;
        if (n > kWindow) return m_file.read(at, out, n);
        if (at < m_held || at + n > m_held + m_heldBytes) {
            m_heldBytes = std::min<uint64_t>(kWindow, m_end - at);
            if (!m_file.read(at, m_buf.data(), size_t(m_heldBytes))) {
                m_heldBytes = 0;
                return false;
            }
            m_held = at;
        }
        if (n) std::memcpy(out, m_buf.data() + (at - m_held), n);
        return true;
    }

    // The CRC-32C of the n bytes at `at`, read a window at a time; false
    // unless all of them lie before the end and could be read.
    bool crc32c(uint64_t at, uint64_t n, uint32_t *crc) {
        if (at > m_end || n > m_end - at) return false;
        uint32_t c = 0;
        while (n > 0) {
            if (at < m_held || at >= m_held + m_heldBytes) {
                m_heldBytes = std::min<uint64_t>(kWindow, m_end - at);
                if (!m_file.read(at, m_buf.data(), size_t(m_heldBytes))) {
                    m_heldBytes = 0;
                    return false;
                }
                m_held = at;
            }
            const uint64_t piece = std::min(n, m_held + m_heldBytes - at);
            c = Crc32cExtend(c, m_buf.data() + (at - m_held), size_t(piece));
            at += piece;
            n -= piece;
        }
        *crc = c;
        return true;
    }

private:
    static constexpr size_t kWindow = 64 * 1024;
    FileReads &m_file;
    uint64_t m_end;
    std::vector<uint8_t> m_buf;
    uint64_t m_held = 0, m_heldBytes = 0;
};

// A sample as the recorder writes it: NAL units, each behind its 32-bit
// length, filling it exactly, and all of it written: no hole (never written,
// or allocated but unwritten after a power loss) inside it. Media a crash
// left unwritten (a short file, blocks never written, or zeros where a
// length should be) fails this. Only the length prefixes make a sample
// whole, so only they are read, through the window: a frame of any size
// it names costs the same memory.
bool WholeSampleAt(FileReads &file, MediaWindow &media, uint64_t offset, uint64_t size, uint64_t fileSize) {
    if (size == 0 || WrittenEnd(file, offset, fileSize) < offset + size) return false;
    for (uint64_t p = 0; p < size;) {
        uint8_t b[4];
        if (size - p < 4 || !media.read(offset + p, b, 4)) return false;
        const uint32_t n = H264BigEndian32(b);
        if (n == 0 || n > size - p - 4) return false;
        p += 4 + uint64_t(n);
    }
    return true;
}

// The bytes from `from` to `to` are holes or zeros: nothing was written
// there. Reads at most kMostZerosRead of them; more counts as written.
bool NothingWritten(FileReads &file, uint64_t from, uint64_t to) {
    std::vector<uint8_t> buf;
    uint64_t budget = kMostZerosRead;
    uint64_t pos = from;
    while (pos < to) {
        const off_t data = file.seek(pos, SEEK_DATA);
        if (data < 0) return errno == ENXIO;   // nothing but a hole to the end
        if (uint64_t(data) >= to) return true;
        const off_t hole = file.seek(uint64_t(data), SEEK_HOLE);
        const uint64_t stop = hole > data ? std::min<uint64_t>(uint64_t(hole), to) : to;
        for (uint64_t p = uint64_t(data); p < stop;) {
            const size_t n = size_t(std::min<uint64_t>(stop - p, 64 * 1024));
            if (n > budget) return false;
            budget -= n;
            buf.resize(n);
            if (!file.read(p, buf.data(), n)) return false;
            if (std::any_of(buf.begin(), buf.end(), [](uint8_t c) { return c != 0; })) return false;
            p += n;
        }
        pos = stop;
    }
    return true;
}

// Where the bytes written in [from, to) end: right after the last one that
// is neither zero nor in a hole (`from` when there is none). Each stretch of
// data is read from its end back, so trailing zeros cost their reading and
// the rest nothing; past kMostZerosRead of zeros, or a read that fails or
// ends early, everything up to `to` counts as written.
uint64_t LastWrittenEnd(FileReads &file, uint64_t from, uint64_t to) {
    std::vector<uint8_t> buf(64 * 1024);
    uint64_t last = from, budget = kMostZerosRead;
    for (uint64_t pos = from; pos < to;) {
        off_t data = file.seek(pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;   // a hole to the end
            data = off_t(pos);           // no way to tell holes: all of it is data
        }
        if (uint64_t(data) >= to) break;
        const off_t hole = file.seek(uint64_t(data), SEEK_HOLE);
        const uint64_t stop = hole > data ? std::min<uint64_t>(uint64_t(hole), to) : to;
        for (uint64_t end = stop; end > uint64_t(data);) {
            const size_t n = size_t(std::min<uint64_t>(buf.size(), end - uint64_t(data)));
            if (!file.read(end - n, buf.data(), n)) return to;
            size_t i = n;
            while (i > 0 && buf[i - 1] == 0) --i;
            if (i > 0) {
                last = end - n + i;
                break;
            }
            if (n > budget) return to;
            budget -= n;
            end -= n;
        }
        pos = stop;
    }
    return last;
}

// A slice of a picture: types 1 to 5 and a slice extension (20).
bool IsSlice(int type) { return (type >= 1 && type <= 5) || type == 20; }

// A ".part" that holds no picture: past its head, whole NAL units (a length
// that is not 0, the forbidden bit clear) none of which is a slice, then at
// most a unit the file's end cuts off (with no hole before it), or nothing
// but zeros and holes. Such a file gives no frame however often it is tried.
bool HoldsNoPicture(FileReads &file, uint64_t fileSize) {
    MediaWindow media(file, fileSize);
    for (uint64_t p = kHeadSize; p < fileSize;) {
        uint8_t b[5];
        const size_t n = size_t(std::min<uint64_t>(5, fileSize - p));
        if (!media.read(p, b, n)) return false;
        const uint64_t length = n == 5 ? H264BigEndian32(b) : 0;
        if (n == 5 && (length == 0 || (b[4] & 0x80))) return NothingWritten(file, p, fileSize);
        // Cut off by the file's end: the rest of the file is that unit's
        // written beginning, unless a hole shows the end was never written.
        if (n < 5 || length > fileSize - p - 4)
            return WrittenEnd(file, p, fileSize) == fileSize || NothingWritten(file, p, fileSize);
        if (IsSlice(b[4] & 0x1F)) return false;
        p += 4 + length;
    }
    return true;
}

// ------------------------------------------------------------------ the leftovers

const std::string kPartSuffix = kRecordPartSuffix;
const std::string &kJournalSuffix = kRecordJournalEnding;
const std::string &kNewJournalSuffix = kRecordNewJournalEnding;
const std::string &kNewPartSuffix = kRecordNewPartEnding;

bool HasSuffix(const std::string &s, const std::string &suffix) {
    const size_t n = suffix.size();
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool IsRecorderName(const std::string &name) {
    return name.compare(0, std::strlen(kRecordPartPrefix), kRecordPartPrefix) == 0;
}

// The names of one file with more than one (st_nlink) that are names the
// recorder makes or a FUSE file system's hidden names, in one folder.
struct LinkedNames {
    std::vector<std::string> names;
    nlink_t links = 0;
};

struct Leftovers {
    std::vector<std::string> journals, parts, newJournals, newParts;
    std::vector<LinkedNames> linked;
};

// A name a file of a recording can have besides another: a ".part", a
// journal or a ".new" of either, a finished recording's, or a hidden one.
bool MayBeLinkedName(const std::string &name) {
    return IsHiddenName(name) || IsFinishedName(name) ||
           (IsRecorderName(name) && (HasSuffix(name, kPartSuffix) || HasSuffix(name, kNewPartSuffix) ||
                                     HasSuffix(name, kJournalSuffix) || HasSuffix(name, kNewJournalSuffix)));
}

void FindLeftovers(const std::string &folder, int depth, Leftovers &out) {
    std::vector<std::string> names;
    if (MP4Fs().listFolder(folder.c_str(), &names) != 0) {
        WQLog("cannot list %s for recordings to finish (%s): passed over", folder.c_str(), std::strerror(errno));
        return;
    }
    std::vector<std::string> subfolders;
    std::map<std::pair<dev_t, ino_t>, LinkedNames> linked;
    for (const std::string &name : names) {
        const std::string path = JoinPath(folder, name);
        struct stat st;
        if (MP4Fs().lstat(path.c_str(), &st) != 0) continue;   // links are not followed
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0) subfolders.push_back(path);
        } else if (S_ISREG(st.st_mode)) {
            if (HasSuffix(name, kJournalSuffix)) out.journals.push_back(path);
            else if (HasSuffix(name, kNewJournalSuffix)) out.newJournals.push_back(path);
            else if (HasSuffix(name, kNewPartSuffix) && IsRecorderName(name)) out.newParts.push_back(path);
            else if (HasSuffix(name, kPartSuffix) && IsRecorderName(name)) out.parts.push_back(path);
            if (st.st_nlink > 1 && MayBeLinkedName(name)) {
                LinkedNames &l = linked[{st.st_dev, st.st_ino}];
                l.names.push_back(path);
                l.links = st.st_nlink;
            }
        }
    }
    for (auto &l : linked) out.linked.push_back(std::move(l.second));
    for (const auto &sub : subfolders) FindLeftovers(sub, depth - 1, out);
}

struct FdCloser {
    int fd;
    ~FdCloser() { close(); }
    void close() {
        if (fd >= 0) MP4Fs().close(fd);
        fd = -1;
    }
};

// Opens a leftover without following a link or waiting on a pipe or device,
// and only when it is a plain file with one name, the very file the name
// leads to. -1 otherwise.
int OpenOwnFile(const std::string &path, int flags, struct stat *st) {
    MP4FileSystem &fs = MP4Fs();
    const int fd = fs.open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (fs.fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_nlink != 1 || !NamesOpenFile(path, fd)) {
        fs.close(fd);
        return -1;
    }
    return fd;
}

// Whether `path` names anything. A look that fails for another reason than
// the name's absence (EIO) counts as a yes: a ".part" is then not taken for
// one without a journal, nor a journal for one without its ".part".
bool Exists(const std::string &path) {
    struct stat st;
    return MP4Fs().lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// Removes `path` when it still names the file open in `file`, closed
// first: a FUSE file system keeps an open file's unlinked name as a hidden
// one, which a power cut keeps (MP4RecordFiles.h).
void CloseAndRemove(const std::string &path, FdCloser &file) {
    const FileId id = NamesOpenFile(path, file.fd) ? IdOf(file.fd) : FileId();
    file.close();
    RemoveNameOf(path, id);
}

bool IsPartName(const std::string &name) { return IsRecorderName(name) && HasSuffix(name, kPartSuffix); }
bool IsNewPartName(const std::string &name) { return IsRecorderName(name) && HasSuffix(name, kNewPartSuffix); }
bool IsJournalName(const std::string &name) { return IsRecorderName(name) && HasSuffix(name, kJournalSuffix); }
bool IsNewJournalName(const std::string &name) { return IsRecorderName(name) && HasSuffix(name, kNewJournalSuffix); }

std::string NameIn(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A journal of a recording whose file has its final name: removed unless a
// recording still holds it.
void RemoveFinishedJournal(const std::string &path) {
    struct stat st;
    FdCloser f{OpenOwnFile(path, O_RDONLY, &st)};
    if (f.fd >= 0 && !LockedElsewhere(f.fd)) CloseAndRemove(path, f);
}

bool IndexIsWhole(FileReads &file, uint64_t fileSize);   // below
uint64_t HeadMediaEnd(FileReads &file);                   // below

// What the journal of a ".part" says of the index of the file linked to it.
enum class IndexCheck {
    Agrees,     // every sample the journal names is in the index, alike
    Disagrees,  // the index lacks one, holds another, or cannot be read
    NoJournal,      // no journal to check it against (none, or no usable header)
    Unread,     // a read failed: nothing is known
};

// The largest index box read back: far above what a file of the largest
// sample table holds.
constexpr uint64_t kLargestIndexBox = 64ull << 20;

// Checks a whole index (IndexIsWhole) against the journal beside the
// ".part" name: each sample record the journal holds whole names the index's
// sample of its rank, the same size at the same offset. A record is the
// recorder's own whatever reached the disk of the bytes it names, and the
// finish writes the index from the same samples: an index that differs, or
// whose tables cannot be read, is not the one the finish wrote.
IndexCheck CheckIndexAgainstJournal(FileReads &file, uint64_t fileSize, const std::string &path,
                                const std::string &journalPath) {
    MP4FileSystem &fs = MP4Fs();
    FdCloser journal{fs.open(journalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat js;
    if (journal.fd < 0 && errno == ENOENT) return IndexCheck::NoJournal;
    if (journal.fd < 0 || fs.fstat(journal.fd, &js) != 0 || !S_ISREG(js.st_mode)) {
        WQLog("cannot read the journal %s (%s): the names of %s are left as they are, for the next start",
              journalPath.c_str(), journal.fd < 0 ? std::strerror(errno) : "not a file", path.c_str());
        return IndexCheck::Unread;
    }
    MP4JournalReader reader(journal.fd);
    auto journalUnread = [&] {
        WQLog("cannot read the journal %s at %llu (%s): the names of %s are left as they are, for the next start",
              journalPath.c_str(), (unsigned long long)reader.errorAt(), std::strerror(reader.error()),
              path.c_str());
        return IndexCheck::Unread;
    };
    Record rec;
    Header h;
    if (!reader.next(rec) || !DecodeHeader(rec, &h)) return reader.error() ? journalUnread() : IndexCheck::NoJournal;

    const uint64_t at = HeadMediaEnd(file);
    uint8_t b[4];
    if (at > fileSize || !file.read(at, b, sizeof b)) return IndexCheck::Unread;
    std::vector<uint8_t> moov(
        size_t(std::min<uint64_t>({H264BigEndian32(b), fileSize - at, kLargestIndexBox})));
    if (!file.read(at, moov.data(), moov.size())) return IndexCheck::Unread;
    MP4IndexTables index;
    uint64_t badAt = 0;
    if (!ReadIndexTables(moov, &index, &badAt)) {
        WQLog("%s: its index cannot be read at %llu", path.c_str(), (unsigned long long)(at + badAt));
        return IndexCheck::Disagrees;
    }
    for (size_t n = 0;;) {
        const uint64_t recordAt = reader.consumed();
        if (!reader.next(rec)) return reader.error() ? journalUnread() : IndexCheck::Agrees;
        Sample s;
        if (rec.type != kSample) continue;
        if (!DecodeSample(rec, h.version, &s)) return IndexCheck::Agrees;   // where the journal ends
        const char *differs = n >= index.sizes.size()   ? "missing from its index"
                              : index.sizes[n] != s.size ? "of another size in its index"
                              : index.offsets[n] != s.offset ? "at another offset in its index"
                                                            : nullptr;
        if (differs) {
            WQLog("%s: the frame its journal %s names at %llu (sample %zu, at %llu in the media) is %s, at %llu",
                  path.c_str(), journalPath.c_str(), (unsigned long long)recordAt, n + 1,
                  (unsigned long long)s.offset, differs,
                  (unsigned long long)(at + (n < index.sizes.size() ? index.sizesAt + 4 * n : index.sizesAt)));
            return IndexCheck::Disagrees;
        }
        ++n;
    }
}

// One file with several names, all of them in this folder, all the
// recorder's or hidden ones: what a cut left of a finish (its ".part" and
// its final name, linked before the ".part" name was to go) or of a FUSE
// file system's hidden name of an open file. The file keeps the most
// finished name (the final one, else the ".part", else the ".new"; for a
// journal, its own name); the others go, and with a ".part" name its
// journal. A ".part" keeps its final name only when the file's index is
// whole and agrees with the ".part"'s journal (when it has one): else the
// final name goes, and the ".part" is recovered with its journal as any
// other. A file with a name elsewhere, two final names, a journal's name
// beside a media file's, or a lock held (a recording that runs or finishes
// right now) is left as it is, and so is one whose index or journal could
// not be read.
void SettleLinkedNames(const LinkedNames &l) {
    if (l.names.size() != size_t(l.links)) return;
    std::string finished, part, newPart, journal, newJournal;
    for (const std::string &path : l.names) {
        const std::string name = NameIn(path);
        std::string *slot = IsFinishedName(name)     ? &finished
                            : IsPartName(name)       ? &part
                            : IsNewPartName(name)    ? &newPart
                            : IsJournalName(name)    ? &journal
                            : IsNewJournalName(name) ? &newJournal
                                                     : nullptr;
        if (!slot) continue;   // a hidden name
        if (!slot->empty()) return;
        *slot = path;
    }
    const bool media = !finished.empty() || !part.empty() || !newPart.empty();
    if (media && (!journal.empty() || !newJournal.empty())) return;
    std::string keep = !finished.empty() ? finished
                       : !part.empty()   ? part
                       : !newPart.empty() ? newPart
                       : !journal.empty() ? journal
                                          : newJournal;
    if (keep.empty()) return;
    MP4FileSystem &fs = MP4Fs();
    FdCloser f{fs.open(keep.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
    struct stat st;
    if (f.fd < 0 || fs.fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != l.links ||
        !NamesOpenFile(keep, f.fd) || LockedElsewhere(f.fd))
        return;
    // A finish links the final name only once the index is written and
    // synced; a final name beside a ".part" of a file without a whole index
    // was not given by a finish that ran to its end (or its index was lost),
    // and would publish a file no player opens. So would an index that only
    // looks whole: its tables are checked against the journal.
    if (keep == finished && !part.empty()) {
        FileReads reads(f.fd);
        bool whole = IndexIsWhole(reads, uint64_t(st.st_size));
        if (whole && !reads.failed()) {
            const IndexCheck check = CheckIndexAgainstJournal(reads, uint64_t(st.st_size), keep, JournalPathOf(part));
            if (check == IndexCheck::Unread && !reads.failed()) return;
            whole = check != IndexCheck::Disagrees;
        }
        if (reads.failed()) {
            WQLog("cannot read %s at %llu (%s): its names are left as they are, for the next start", keep.c_str(),
                  (unsigned long long)reads.errorAt(), std::strerror(reads.error()));
            return;
        }
        if (!whole) {
            WQLog("%s has no whole index: %s is recovered instead", keep.c_str(), part.c_str());
            keep = part;
        }
    }
    const FileId id = IdOf(f.fd);
    // Closed before any name of it goes.
    f.close();
    for (const std::string &path : l.names) {
        if (path == keep) continue;
        WQLog("removing %s: a second name of %s left by a cut", path.c_str(), keep.c_str());
        RemoveNameOf(path, id);
        if (IsPartName(NameIn(path))) {
            RemoveFinishedJournal(JournalPathOf(path));
            RemoveFinishedJournal(JournalPathOf(path) + kRecordNewSuffix);
        }
    }
}

// ------------------------------------------------------------------ one recording

// The head's media box made to end at `end`: a 32-bit size when it fits;
// else the box begins 8 bytes earlier, in the place of the "free" box, with
// a 64-bit size (only bytes no recording wrote can carry it that far).
void CoverMediaTo(std::vector<uint8_t> &head, uint64_t end) {
    const size_t at = size_t(MP4Chunk::kMdatSizeOffset);
    const uint64_t size = end - at;
    if (size <= 0xFFFFFFFFull) {
        for (int i = 0; i < 4; ++i) head[at + size_t(i)] = uint8_t(size >> (24 - 8 * i));
        return;
    }
    const uint8_t box[8] = {0, 0, 0, 1, 'm', 'd', 'a', 't'};
    std::memcpy(&head[at - 8], box, sizeof box);
    for (int i = 0; i < 8; ++i) head[at + size_t(i)] = uint8_t((end - (at - 8)) >> (56 - 8 * i));
}

// An index box ("moov", its "mvhd" first) at `at` that nothing written
// follows: the last thing a finish writes.
bool IndexEndsFileAt(FileReads &file, uint64_t at, uint64_t fileSize) {
    uint8_t b[16];
    if (at > fileSize || fileSize - at < sizeof b || !file.read(at, b, sizeof b)) return false;
    if (std::memcmp(b + 4, "moov", 4) != 0 || std::memcmp(b + 12, "mvhd", 4) != 0 || H264BigEndian32(b) < sizeof b)
        return false;
    const uint64_t boxEnd = std::min(at + H264BigEndian32(b), fileSize);
    return LastWrittenEnd(file, boxEnd, fileSize) == boxEnd;
}

// Where the media box the head describes ends: 32-bit size after the free
// box, or the 64-bit size of a box in its place; 0 when it says nothing.
uint64_t HeadMediaEnd(FileReads &file) {
    uint8_t b[16];
    if (!file.read(uint64_t(MP4Chunk::kMdatSizeOffset) - 8, b, sizeof b)) return 0;
    if (std::memcmp(b + 12, "mdat", 4) == 0)
        return H264BigEndian32(b + 8) >= 8 ? uint64_t(MP4Chunk::kMdatSizeOffset) + H264BigEndian32(b + 8) : 0;
    if (H264BigEndian32(b) != 1 || std::memcmp(b + 4, "mdat", 4) != 0) return 0;
    const uint64_t size = uint64_t(H264BigEndian32(b + 8)) << 32 | H264BigEndian32(b + 12);
    return size >= 16 && size < (1ull << 62) ? uint64_t(MP4Chunk::kMdatSizeOffset) - 8 + size : 0;
}

// The file's index is whole: its head's media box ends where an index box
// begins that lies in the file whole, with nothing written past it. A
// finish writes the index, then the head, and syncs both before it names
// the file; a file the finish never reached, or reached only in part, has
// no such index.
bool IndexIsWhole(FileReads &file, uint64_t fileSize) {
    const uint64_t at = HeadMediaEnd(file);
    uint8_t b[4];
    if (at < kHeadSize || at > fileSize || fileSize - at < sizeof b || !file.read(at, b, sizeof b)) return false;
    return H264BigEndian32(b) <= fileSize - at && IndexEndsFileAt(file, at, fileSize);
}

// One ".part" being finished: the index its journal and its media give, and
// what its finished name needs.
class PartRecovery {
public:
    // `withJournal`: the ".part" has a journal (usable or not), left with it.
    PartRecovery(std::string dataPath, int dataFd, uint64_t dataSize, bool withJournal)
        : m_dataPath(std::move(dataPath)), m_dataFd(dataFd), m_dataSize(dataSize), m_withJournal(withJournal),
          m_reads(dataFd) {}

    // Named and timed by the journal's header.
    void begin(const Header &h, time_t modified);
    // Named by the ".part"'s own name, timed at the rate of its SPS: its
    // journal is missing or its header damaged.
    void beginAlone(time_t modified);
    // The journal's records, as far as they are whole and agree with the media.
    void readJournal(MP4JournalReader &reader);
    // The frames past the journal's last good record.
    void walk();
    long frames() const { return m_index.count(); }
    // Its SPS claims a picture no H.264 level allows: it is left as it is.
    bool pastLevels() const { return m_pastLevels; }
    // The reads of the ".part": once one failed, what was found says
    // nothing, and the file is left as it was (leftUnread() says so).
    FileReads &reads() { return m_reads; }
    void leftUnread() const { LeftUnread(m_dataPath, m_reads, m_withJournal); }
    bool finish(std::string *finalPath);
    // The name the finish left besides the final one (where it linked):
    // dropped once the file and its journal are closed.
    const FinalName &finalName() const { return m_final; }

private:
    void nameBy(time_t start, bool startUsable, int channel, time_t modified);
    uint64_t keptEnd();
    void addJournalled(const Sample &s);
    std::vector<H264WalkedSample> walkMedia(MediaWindow &media, uint64_t from, uint64_t end);
    size_t judge(MediaWindow &media, const std::vector<H264WalkedSample> &frames, size_t unproven,
                 const MP4ParameterSets &sets);
    void take(std::vector<H264WalkedSample> &frames, size_t unproven, MP4ParameterSets sets);

    std::string m_dataPath;
    int m_dataFd;
    uint64_t m_dataSize;
    bool m_withJournal;
    FileReads m_reads;
    MP4RecordIndex m_index;
    time_t m_start = 0;
    int m_channel = 0;
    bool m_rateJournalled = false;   // the journal gave the rate
    // The journalled samples from the last journalled key frame on: where the
    // decoder starts when the walked frames begin between key frames.
    std::vector<H264WalkedSample> m_sinceKey;
    H264WalkResult m_walk;
    uint32_t m_version = kVersion;
    // A journalled frame's bytes did not give its checksum: the journal ended there,
    // and nothing from that frame on is taken, by the journal or by the walk.
    bool m_damaged = false;
    // The recording's SPS claims more than H.264's levels allow (see walk()).
    bool m_pastLevels = false;
    // Journalled samples no durable record proves yet, then (after the journal) the
    // ones among them whose units are escaped: the decoder's to judge.
    std::vector<Sample> m_unproven;
    FinalName m_final;
};

void PartRecovery::addJournalled(const Sample &s) {
    if (!m_index.add(s.size, s.key, true)) return;
    m_index.timeByStamp(s.stampMs);
    if (s.key) m_sinceKey.clear();
    m_sinceKey.push_back({s.offset, s.size, s.key});
}

void PartRecovery::nameBy(time_t start, bool startUsable, int channel, time_t modified) {
    std::string text;
    if (startUsable && FileTimeText(start, &text)) {
        m_start = start;
    } else {
        m_start = modified >= 0 && FileTimeText(modified, &text) ? modified : std::time(nullptr);
        WQLog("%s: start time unusable, named by its last change", m_dataPath.c_str());
    }
    m_channel = channel >= 0 && channel <= kLargestChannel ? channel : 0;
    m_index.reset(MP4Chunk::kDefaultTableEntries);
}

void PartRecovery::begin(const Header &h, time_t modified) {
    m_version = h.version;
    m_index.applyJournalHeader(h);
    m_rateJournalled = true;
    nameBy(time_t(h.startTime), h.startTime >= 0, h.channel, modified);
}

void PartRecovery::beginAlone(time_t modified) {
    PartName name;
    const bool named = ParsePartName(m_dataPath, &name);
    if (!name.hasChannel)
        WQLog("%s: its name carries no channel: finished as channel 0's", m_dataPath.c_str());
    nameBy(name.start, named, name.hasChannel ? name.channel : 0, modified);
}

// The journal runs as the recorder writes it: before each frame at most one
// change of parameter sets and one of rate, then the frame at the end of the
// media before it. The first record that cannot belong ends it, so its length
// costs no more than the frames of the ".part" can justify. In a journal of
// version 3 each frame's bytes are read and must give its checksum; the
// first that do not end the journal and everything after them (m_damaged). A
// read of the ".part" that fails ends it too, and nothing is judged on it
// (the caller leaves the file as it was).
void PartRecovery::readJournal(MP4JournalReader &reader) {
    MediaWindow media(m_reads, m_dataSize);
    bool setsSeen = false, rateSeen = false;   // since the last frame
    Record rec;
    while (reader.next(rec)) {
        if (rec.type == kParameterSets) {
            MP4ParameterSets sets;
            const bool whole = DecodeParameterSets(rec, &sets);
            // Within one file the sets are only ever filled in, each change journalled once.
            const MP4ParameterSets &have = m_index.sets;
            const bool fillsIn = (have.sps.empty() || sets.sps == have.sps) &&
                                 (have.pps.empty() || sets.pps == have.pps) &&
                                 (sets.sps != have.sps || sets.pps != have.pps);
            if (setsSeen || !whole || !fillsIn) break;
            m_index.sets = std::move(sets);
            setsSeen = true;
        } else if (rec.type == kRate) {
            int32_t fps = 0;
            if (rateSeen || !DecodeRate(rec, &fps) || fps <= 0) break;
            m_index.fps = fps;
            rateSeen = true;
        } else if (rec.type == kSample) {
            Sample s;
            const uint64_t expected =
                m_unproven.empty() ? m_index.mediaEnd() : m_unproven.back().offset + m_unproven.back().size;
            const long room = long(m_index.chunk().TableCapacity()) - m_index.count() - long(m_unproven.size());
            if (!DecodeSample(rec, m_version, &s) || s.offset != expected || s.size == 0 || s.size > kMaxFrameBytes ||
                s.offset > m_dataSize || s.size > m_dataSize - s.offset || room <= 0 ||
                !m_index.canAdd(s.offset, s.size))
                break;
            // The length prefixes first: the window then holds the frame's
            // start, where its checksum begins to read.
            const bool whole = WholeSampleAt(m_reads, media, s.offset, s.size, m_dataSize);
            uint32_t crc = 0;
            const bool summed = m_version >= kChecksumVersion && media.crc32c(s.offset, s.size, &crc);
            // A read that failed tells nothing of the frame's bytes.
            if (m_reads.failed()) return;
            // Bytes that are not the ones written (another file's clusters,
            // zeros, a hole) end the journal, proven or not. They may still look
            // like a frame, and the frames after them too, so nothing from
            // here on is taken: neither the journal's unproven samples nor the walk's.
            if (m_version >= kChecksumVersion && (!summed || crc != s.crc)) {
                WQLog("%s: the frame the journal names at %llu does not hold the bytes written there: it and what "
                      "follows are kept past the index",
                      m_dataPath.c_str(), (unsigned long long)s.offset);
                m_damaged = true;
                break;
            }
            if (!whole) break;
            if (m_version >= kDurableVersion) {
                m_unproven.push_back(s);   // until a durable record covers it
            } else {
                // A journal of an earlier build: every sample it names counts, as it always did.
                addJournalled(s);
            }
            setsSeen = rateSeen = false;
        } else if (rec.type == kDurable && m_version >= kDurableVersion) {
            Durable d;
            if (!DecodeDurable(rec, &d)) break;
            size_t proven = 0;
            while (proven < m_unproven.size() &&
                   m_unproven[proven].offset + m_unproven[proven].size <= d.partBytes)
                addJournalled(m_unproven[proven++]);
            m_unproven.erase(m_unproven.begin(), m_unproven.begin() + long(proven));
        } else {
            break;
        }
    }
    // Past the last durable record the journal's samples are unproven: one whose
    // bytes are not units an encoder writes (zeros, other data) ends them
    // there, and the decoder judges the rest with the walked frames.
    size_t plausible = 0;
    while (plausible < m_unproven.size() &&
           H264SampleUnitsEscaped(media, m_unproven[plausible].offset, m_unproven[plausible].size))
        ++plausible;
    if (m_reads.failed()) return;
    if (plausible < m_unproven.size())
        WQLog("%s: the frame the journal names at %llu is not on the disk: it and what follows are kept past the index",
              m_dataPath.c_str(), (unsigned long long)m_unproven[plausible].offset);
    m_unproven.resize(plausible);
}

// Walks the written media past the journalled frames into access units, lets
// the decoder judge them, and takes the ones it decodes, each timed at the
// recording's rate.
void PartRecovery::walk() {
    const uint64_t from =
        m_unproven.empty() ? m_index.mediaEnd() : m_unproven.back().offset + m_unproven.back().size;
    // Up to the first hole. Zeros a file system filled the rest of a torn
    // unit's block with end the walk by themselves: a NAL unit never ends in
    // a zero byte, and a length of zero is not one.
    const uint64_t end = WrittenEnd(m_reads, from, m_dataSize);
    MediaWindow media(m_reads, end);
    // Past a journalled frame whose bytes are not the ones written, nothing is
    // walked: what follows it is kept, unindexed.
    std::vector<H264WalkedSample> walked;
    if (!m_damaged) walked = walkMedia(media, from, end);
    // A read that failed ended the walk: it is not where the frames end.
    if (m_reads.failed()) return;
    if (m_walk.stop == H264WalkStop::PastLevels) {
        // Met before any frame the walk took: the recording's own SPS, and
        // no frame of it is for this decoder. Met after frames it took under
        // an SPS within the levels: bytes the camera never sent there (older
        // data filling a tear), which end the walk as an unreadable unit
        // does; those frames are kept, and the bytes from it on past them.
        if (walked.empty()) {
            WQLog("leaving %s as it is: its SPS claims a picture larger, or more reference frames, than H.264's "
                  "levels allow, or a bit depth the decoder does not take",
                  m_dataPath.c_str());
            m_pastLevels = true;
            return;
        }
        WQLog("%s: an SPS at %llu claims more than H.264's levels allow, after whole frames: the walk ends there",
              m_dataPath.c_str(), (unsigned long long)m_walk.stopAt);
    }
    // A stop cuts the walk short: what it found is not all there is.
    if (g_stop) return;
    // The journalled frames no durable record proved are judged first, with the walked ones.
    std::vector<H264WalkedSample> candidates;
    for (const Sample &s : m_unproven) candidates.push_back({s.offset, s.size, s.key});
    const size_t unproven = candidates.size();
    candidates.insert(candidates.end(), walked.begin(), walked.end());
    if (candidates.empty()) return;

    MP4ParameterSets sets = m_index.sets;
    if (sets.sps.empty()) sets.sps = m_walk.firstSets.sps;
    if (sets.pps.empty()) sets.pps = m_walk.firstSets.pps;
    const size_t accepted = judge(media, candidates, unproven, sets);
    // The decoder's count was cut short too, or refused a frame it could not read.
    if (g_stop || m_reads.failed()) return;
    candidates.resize(accepted);
    take(candidates, unproven, std::move(sets));
}

// The access units of [from, end), as many as the index has room for.
std::vector<H264WalkedSample> PartRecovery::walkMedia(MediaWindow &media, uint64_t from, uint64_t end) {
    H264WalkLimits limits;
    limits.maxSampleBytes = kMaxFrameBytes;
    const long room = long(m_index.chunk().TableCapacity()) - m_index.count() - long(m_unproven.size());
    std::vector<H264WalkedSample> walked;
    m_walk = WalkAccessUnits(media, from, end, m_index.sets, limits, [&](const H264WalkedSample &s) {
        // No more than the index holds, none past its 32-bit offsets.
        if (long(walked.size()) >= room || s.offset + s.size > MP4Chunk::kMaxFileOffset) return false;
        if (g_stop) return false;
        walked.push_back(s);
        return true;
    });
    return walked;
}

// How many of the frames (the first `unproven` of them named by the journal past
// its last durable mark, then the walked ones) the decoder takes. The walk
// reads unit and slice headers and holds every unit to the zero rule: a torn
// frame whose gap older bytes (another file's blocks) fill in can still pass
// it. The decoder reads everything, from the last key frame on.
size_t PartRecovery::judge(MediaWindow &media, const std::vector<H264WalkedSample> &frames, size_t unproven,
                           const MP4ParameterSets &sets) {
    if (!g_decoderCheck) return frames.size();
    std::vector<H264WalkedSample> judged;
    if (!frames.front().key) judged = m_sinceKey;
    const size_t firstJudged = judged.size();
    judged.insert(judged.end(), frames.begin(), frames.end());
    const size_t accepted =
        H264CountDecodableSamples(media, judged, firstJudged, sets, [] { return g_stop.load(); });
    if (accepted < frames.size() && !m_reads.failed())
        WQLog("%s: the decoder refuses the frame at %llu %s: it and what follows are kept past the index",
              m_dataPath.c_str(), (unsigned long long)frames[accepted].offset,
              accepted < unproven ? "the journal names past its last durable mark" : "found past the journal");
    return accepted;
}

// Indexes the frames the decoder took: journalled ones with their stamps, walked
// ones at the recording's rate.
void PartRecovery::take(std::vector<H264WalkedSample> &frames, size_t unproven, MP4ParameterSets sets) {
    const size_t journalled = std::min(unproven, frames.size());
    for (size_t i = 0; i < journalled; ++i) addJournalled(m_unproven[i]);
    m_unproven.clear();
    frames.erase(frames.begin(), frames.begin() + long(journalled));
    if (frames.empty()) {
        if (journalled > 0) m_index.sets = std::move(sets);
        return;
    }
    m_index.sets = std::move(sets);
    if (!m_rateJournalled) {
        int fps = 0;
        m_index.fps = H264SpsFrameRate(m_index.sets.sps.data(), m_index.sets.sps.size(), &fps)
                          ? fps
                          : MP4Chunk::kDefaultFps;
    }
    for (const H264WalkedSample &s : frames) {
        if (!m_index.add(s.size, s.key, true)) break;
        // No stamp tells how long these frames last: each lasts one frame at
        // the recording's rate, and so does the frame before the first of
        // them, whose length the next stamp would have given.
        m_index.timeAtRate();
    }
}

// Where the bytes kept in the media box end: past the frames taken, every
// written byte stays, up to the last one that is neither zero nor in a
// hole. An index begun right after them is the exception: the recorder's
// (its finish cut short), or this recovery's own (a kill between its index
// and its rename): the new index takes its place.
uint64_t PartRecovery::keptEnd() {
    const uint64_t mediaEnd = m_index.mediaEnd();
    if (m_walk.stop == H264WalkStop::Box && m_walk.stopAt == mediaEnd &&
        IndexEndsFileAt(m_reads, mediaEnd, m_dataSize))
        return mediaEnd;
    const uint64_t covered = HeadMediaEnd(m_reads);
    if (covered > mediaEnd && IndexEndsFileAt(m_reads, covered, m_dataSize)) return covered;
    return LastWrittenEnd(m_reads, mediaEnd, m_dataSize);
}

// Writes the index after the kept bytes and gives the file its name. Frames
// that are safe on the disk can wait for the next start: nothing is cut to
// make room, and when any step fails, every byte written is put back and the
// ".part" is left as it was.
bool PartRecovery::finish(std::string *finalPath) {
    MP4FileSystem &fs = MP4Fs();
    const int fd = m_dataFd;
    const std::string &partPath = m_dataPath;
    const uint64_t fileSize = m_dataSize;
    const uint64_t mediaEnd = m_index.mediaEnd();
    const uint64_t kept = keptEnd();
    // Where the written bytes end, or whether an index was begun, is not
    // known: nothing is written.
    if (m_reads.failed()) {
        leftUnread();
        return false;
    }
    if (kept > mediaEnd)
        WQLog("%s: %llu bytes past its last whole frame kept in its media, past its index", partPath.c_str(),
              (unsigned long long)(kept - mediaEnd));
    m_index.prepare(true);
    std::vector<uint8_t> moov;
    if (!m_index.moov(&moov)) return false;
    std::vector<uint8_t> head = m_index.head(uint64_t(m_index.mediaBytes()));
    CoverMediaTo(head, kept);

    // What the index and the head will cover, to put back should a step fail.
    const uint64_t newEnd = kept + moov.size();
    std::vector<uint8_t> oldHead(size_t(std::min<uint64_t>(head.size(), fileSize)));
    std::vector<uint8_t> oldTail(size_t(std::min<uint64_t>(moov.size(), fileSize - kept)));
    if (!m_reads.read(0, oldHead.data(), oldHead.size()) || !m_reads.read(kept, oldTail.data(), oldTail.size())) {
        if (m_reads.failed()) leftUnread();
        else WQLog("cannot read %s: it ends early: it is kept, with its journal, for the next start", partPath.c_str());
        return false;
    }
    auto keepAsItWas = [&](int err) {
        // These bytes were on the disk already, and their room was reserved.
        const bool putBack = PwriteAll(fd, kept, oldTail.data(), oldTail.size()) &&
                             PwriteAll(fd, 0, oldHead.data(), oldHead.size()) &&
                             fs.ftruncate(fd, off_t(fileSize)) == 0 && fs.fsync(fd) == 0;
        WQLog("cannot finish the recording %s (%s): %s for the next start to try again", partPath.c_str(),
              std::strerror(err),
              putBack ? "it is kept as it was, with its journal," : "it is kept, with its journal,");
        return false;
    };
    // Room for the index first (holes where it goes included): a full disk
    // fails here, before any byte changes. (A file system that cannot
    // reserve room is simply written.)
    if (fs.fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(kept), off_t(newEnd - kept)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        WQLog("cannot finish the recording %s (%s): it is kept as it was, with its journal, for the next start to "
              "try again",
              partPath.c_str(), std::strerror(errno));
        return false;
    }
    if (!PwriteAll(fd, kept, moov.data(), moov.size()) || !PwriteAll(fd, 0, head.data(), head.size()) ||
        fs.fsync(fd) != 0)
        return keepAsItWas(errno);
    // Something else took the name meanwhile: moving it would publish that.
    if (!NamesOpenFile(partPath, fd)) return keepAsItWas(ESTALE);
    const std::string folder = FolderOf(partPath);
    const int err = GiveFinalName(partPath, fd, folder, RecordingStem(m_channel, m_start), &m_final);
    *finalPath = m_final.path;
    if (err != 0) {
        finalPath->clear();
        return keepAsItWas(err);
    }
    // Past the index lie only zeros, holes, or the index a stop began: they
    // go now that the file is whole under its name.
    if (fileSize > newEnd && fs.ftruncate(fd, off_t(newEnd)) != 0)
        WQLog("%s: bytes past its index kept: %s", finalPath->c_str(), std::strerror(errno));
    fs.fsync(fd);
    SyncFolder(folder);
    WQLog("save video %s", finalPath->c_str());
    std::printf("%llu\n\n", (unsigned long long)newEnd);
    return true;
}

// Finishes a ".part" whose walk found frames; the recovered file's path, or
// "" when the finish failed (the ".part" and its journal stay as they were).
// `journal` is null when it has no journal. Both are closed once the file
// has its final name, before the names it leaves go.
std::string Conclude(PartRecovery &part, const std::string &dataPath, FdCloser &data, const std::string &journalPath,
                     FdCloser *journal, long journalled) {
    if (part.frames() > journalled)
        WQLog("%s: %ld frames past its journal taken from the file itself", dataPath.c_str(),
              part.frames() - journalled);
    std::string path;
    if (!part.finish(&path)) return std::string();
    data.close();
    DropLeftName(part.finalName());
    if (journal) CloseAndRemove(journalPath, *journal);
    WQLog("recovered %ld frames of an interrupted recording into %s", part.frames(), path.c_str());
    return path;
}

std::string RecoverPart(const std::string &journalPath) {
    MP4FileSystem &fs = MP4Fs();
    const std::string dataPath = PartPathOf(journalPath);
    // Neither file is opened through a link, and a pipe or device put in
    // their place is not waited on.
    const int fd = fs.open(journalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::string();
    FdCloser closer{fd};
    // A recording that still runs holds the lock; one that finished meanwhile
    // has removed the name.
    if (LockedElsewhere(fd) || !NamesOpenFile(journalPath, fd)) return std::string();
    // A journal that is a second name of another file would see that name
    // removed: like a ".part" of that kind, it is left alone, with its ".part".
    struct stat js;
    if (fs.fstat(fd, &js) != 0 || js.st_nlink != 1) {
        WQLog("leaving %s and its recording as they are: the journal is not a file of its own", journalPath.c_str());
        return std::string();
    }

    // Only the recording's own file is finished: not a link, not a second
    // name of a file kept elsewhere (whose other name would see it cut and
    // rewritten), and nothing that is not a file, which is not even opened
    // (opening a device can act on it).
    struct stat ds;
    if (fs.lstat(dataPath.c_str(), &ds) != 0) {
        // The media is gone (finished just before a crash): nothing to keep.
        if (errno == ENOENT) CloseAndRemove(journalPath, closer);
        return std::string();
    }
    if (!S_ISREG(ds.st_mode) || ds.st_nlink != 1) {
        WQLog("leaving %s as it is: not a file of its own", dataPath.c_str());
        return std::string();
    }
    const int dataFd = fs.open(dataPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (dataFd < 0) {
        WQLog("leaving %s as it is: %s", dataPath.c_str(), std::strerror(errno));
        return std::string();
    }
    FdCloser dataCloser{dataFd};
    // What was opened is what was looked at, not something put in its place.
    const struct stat looked = ds;
    if (fs.fstat(dataFd, &ds) != 0 || !S_ISREG(ds.st_mode) || ds.st_nlink != 1 || ds.st_dev != looked.st_dev ||
        ds.st_ino != looked.st_ino) {
        WQLog("leaving %s as it is: not a file of its own", dataPath.c_str());
        return std::string();
    }
    if (LockedElsewhere(dataFd)) return std::string();   // still being recorded

    MP4JournalReader reader(fd);
    Record rec;
    Header h;
    PartRecovery part(dataPath, dataFd, uint64_t(ds.st_size), true);
    // A read of the journal that fails is not its end: what it did not read may
    // name frames, or their checksums.
    auto journalUnread = [&] {
        WQLog("cannot read the journal %s at %llu (%s): the recording %s is left as it was, with its journal, for "
              "the next start to try again",
              journalPath.c_str(), (unsigned long long)reader.errorAt(), std::strerror(reader.error()),
              dataPath.c_str());
        return std::string();
    };
    if (reader.next(rec) && DecodeHeader(rec, &h)) {
        part.begin(h, ds.st_mtime);
        part.readJournal(reader);
        if (reader.error()) return journalUnread();
        if (part.reads().failed()) {
            part.leftUnread();
            return std::string();
        }
    } else if (reader.error()) {
        return journalUnread();
    } else {
        // A journal whose first record is torn or damaged (as a file system
        // check can leave one) names nothing: the ".part" stands alone.
        WQLog("%s: its journal has no usable header: the recording is taken from its file and name alone",
              dataPath.c_str());
        part.beginAlone(ds.st_mtime);
    }
    // Whatever the journal says, the ".part" may hold more: the frames a power
    // cut left past the journal's last good record.
    const long journalled = part.frames();
    part.walk();
    // Stopped: left as it is, for the next start.
    if (g_stop) return std::string();
    if (part.reads().failed()) {
        part.leftUnread();
        return std::string();
    }
    if (part.pastLevels()) return std::string();
    if (part.frames() == 0) {
        const bool noPicture = HoldsNoPicture(part.reads(), uint64_t(ds.st_size));
        if (part.reads().failed()) {
            part.leftUnread();
        } else if (noPicture) {
            WQLog("removing %s and its journal: it holds no picture", dataPath.c_str());
            CloseAndRemove(dataPath, dataCloser);
            CloseAndRemove(journalPath, closer);
        } else {
            WQLog("leaving %s as it is: no whole frame found in it", dataPath.c_str());
        }
        return std::string();
    }
    return Conclude(part, dataPath, dataCloser, journalPath, &closer, journalled);
}

// A ".part" with no journal: a start killed before its journal had its
// name (a head and no picture: removed, with the journal it was writing), or
// a recording whose journal could not be made or was lost (finished from its
// file and name alone).
std::string RecoverLonePart(const std::string &partPath) {
    struct stat st;
    const int fd = OpenOwnFile(partPath, O_RDWR, &st);
    if (fd < 0) return std::string();
    FdCloser closer{fd};
    // A recording that runs holds its ".part" locked from before its name
    // exists; one whose journal was named meanwhile is a recording.
    if (LockedElsewhere(fd) || Exists(partPath + kRecordJournalSuffix)) return std::string();
    PartRecovery part(partPath, fd, uint64_t(st.st_size), false);
    part.beginAlone(st.st_mtime);
    part.walk();
    if (g_stop) return std::string();
    if (part.reads().failed()) {
        part.leftUnread();
        return std::string();
    }
    if (part.pastLevels()) return std::string();
    if (part.frames() > 0) return Conclude(part, partPath, closer, std::string(), nullptr, 0);
    const bool noPicture = HoldsNoPicture(part.reads(), uint64_t(st.st_size));
    if (part.reads().failed()) {
        part.leftUnread();
        return std::string();
    }
    if (!noPicture) {
        WQLog("leaving %s as it is: no whole frame found in it", partPath.c_str());
        return std::string();
    }
    // A start making its ".part" right now holds the folder from before the
    // file exists until it has the file's lock (MP4RecordFiles.h): only
    // while no start does is an unlocked file with nothing in it what a
    // killed start left. The lock this holds on it keeps one that comes
    // later from taking it.
    FolderHold noStart(FolderOf(partPath), true);
    if (!noStart.held()) return std::string();
    WQLog("removing %s: left by a recording killed as it started", partPath.c_str());
    const std::string newJournal = partPath + kRecordJournalSuffix + kRecordNewSuffix;
    struct stat js;
    FdCloser journal{OpenOwnFile(newJournal, O_RDONLY, &js)};
    if (journal.fd >= 0 && !LockedElsewhere(journal.fd)) CloseAndRemove(newJournal, journal);
    CloseAndRemove(partPath, closer);
    return std::string();
}

// A file a start killed before it had its name left ("<part>.new",
// "<part>.idx.new"): removed when nothing holds its lock.
void RemoveUnnamed(const std::string &path) {
    struct stat st;
    const int fd = OpenOwnFile(path, O_RDONLY, &st);
    if (fd < 0) return;
    FdCloser closer{fd};
    if (LockedElsewhere(fd)) return;
    WQLog("removing %s: left by a recording killed as it started", path.c_str());
    CloseAndRemove(path, closer);
}

}  // namespace

void SetRecoveryDecoderCheck(bool on) { g_decoderCheck = on; }

void RequestRecoveryStop() { g_stop = true; }
void ClearRecoveryStop() { g_stop = false; }
bool RecoveryStopRequested() { return g_stop; }

std::vector<std::string> RecoverRecordings(const std::string &folder) {
    std::vector<std::string> recovered;
    if (folder.empty()) return recovered;
    Leftovers found;
    FindLeftovers(folder, 4, found);
    std::sort(found.journals.begin(), found.journals.end());
    std::sort(found.parts.begin(), found.parts.end());
    // Second names first: a ".part" left with one name is then recovered
    // as any other, and one whose finish was cut after its link is gone.
    // Journals' first, so that a ".part"'s journal is a file of its own
    // when the ".part"'s names are settled.
    std::stable_partition(found.linked.begin(), found.linked.end(), [](const LinkedNames &l) {
        return std::any_of(l.names.begin(), l.names.end(), [](const std::string &path) {
            const std::string name = NameIn(path);
            return IsJournalName(name) || IsNewJournalName(name);
        });
    });
    for (const LinkedNames &l : found.linked) {
        if (g_stop) return recovered;
        SettleLinkedNames(l);
    }
    // A stop is looked at before each file.
    for (const auto &journal : found.journals) {
        if (g_stop) return recovered;
        std::string path = RecoverPart(journal);
        if (!path.empty()) recovered.push_back(path);
    }
    for (const auto &part : found.parts) {
        if (g_stop) return recovered;
        if (Exists(part + kRecordJournalSuffix)) continue;
        std::string path = RecoverLonePart(part);
        if (!path.empty()) recovered.push_back(path);
    }
    for (const auto &newPart : found.newParts) {
        if (g_stop) return recovered;
        RemoveUnnamed(newPart);
    }
    for (const auto &newJournal : found.newJournals) {
        if (g_stop) return recovered;
        const std::string part = PartPathOf(newJournal);
        struct stat st;
        if (Exists(part)) {
            // Its recording's ".part" is locked while it runs.
            const int partFd = OpenOwnFile(part, O_RDONLY, &st);
            if (partFd < 0) continue;
            FdCloser closer{partFd};
            if (LockedElsewhere(partFd)) continue;
        }
        RemoveUnnamed(newJournal);
    }
    return recovered;
}
