#include "MP4Recovery.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MP4FileSystem.h"
#include "MP4Journal.h"
#include "MP4Maker.h"
#include "MP4RecordFiles.h"
#include "MP4RecordIndex.h"
#include "TimeText.h"
#include "WQLog.h"

using namespace MP4JournalFormat;

namespace {

constexpr size_t kMaxFrameBytes = MP4Maker::kMaxFrameBytes;

// Where the written bytes from `from` on end: the file's end, or the first
// hole before it (blocks a crash left unwritten). Holes are told by file
// system block, so zeros in the block where the written bytes end count as
// written.
uint64_t WrittenEnd(int fd, uint64_t from, uint64_t fileSize) {
    if (from >= fileSize) return fileSize;
    const off_t hole = MP4Fs().lseek(fd, off_t(from), SEEK_HOLE);
    return hole >= 0 && uint64_t(hole) >= from && uint64_t(hole) < fileSize ? uint64_t(hole) : fileSize;
}

// Small pieces of a file before `end`, read through a window of fixed size.
class MediaWindow {
public:
    MediaWindow(int fd, uint64_t end) : m_fd(fd), m_end(end), m_buf(kWindow) {}

    // The n bytes at `at`; false unless all of them lie before the end.
    bool read(uint64_t at, uint8_t *out, size_t n) {
        if (at > m_end || n > m_end - at) return false;
        if (n > kWindow) return ReadAt(m_fd, at, out, n);
        if (at < m_held || at + n > m_held + m_heldBytes) {
            m_heldBytes = std::min<uint64_t>(kWindow, m_end - at);
            if (!ReadAt(m_fd, at, m_buf.data(), size_t(m_heldBytes))) {
                m_heldBytes = 0;
                return false;
            }
            m_held = at;
        }
        std::memcpy(out, m_buf.data() + (at - m_held), n);
        return true;
    }

private:
    static constexpr size_t kWindow = 64 * 1024;
    int m_fd;
    uint64_t m_end;
    std::vector<uint8_t> m_buf;
    uint64_t m_held = 0, m_heldBytes = 0;
};

uint32_t BigEndian32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// One NAL unit of a ".part" as the recorder writes it: its 32-bit length,
// then the unit. A unit is taken only with its forbidden bit clear and a type
// a camera's stream carries (1 to 12: slices and their partitions, SEI,
// parameter sets, delimiter, end of sequence or stream, filler).
struct WalkedUnit {
    uint32_t length = 0;
    int type = 0;
    bool firstMbZero = false;   // a slice whose first_mb_in_slice is 0
};

// A sample as the recorder writes it: NAL units, each behind its 32-bit
// length, filling it exactly, and all of it written: no hole (never written,
// or allocated but unwritten after a power loss) inside it. Media a crash
// left unwritten (a short file, blocks never written, or zeros where a
// length should be) fails this. Only the length prefixes make a sample
// whole, so only they are read, through the window: a frame of any claimed
// size costs the same memory.
bool WholeSampleAt(int fd, MediaWindow &media, uint64_t offset, uint64_t size, uint64_t fileSize) {
    if (size == 0 || WrittenEnd(fd, offset, fileSize) < offset + size) return false;
    for (uint64_t p = 0; p < size;) {
        uint8_t b[4];
        if (size - p < 4 || !media.read(offset + p, b, 4)) return false;
        const uint32_t n = BigEndian32(b);
        if (n == 0 || n > size - p - 4) return false;
        p += 4 + uint64_t(n);
    }
    return true;
}

enum class UnitRead { Whole, Cut, Bad };

// Whole: the unit lies before `end`. Cut: it runs past `end`; its type (and
// whether it is a slice with first_mb_in_slice 0) is filled in when its
// first bytes lie before `end`, 0 otherwise. Bad: it is not a unit at all.
UnitRead ReadUnit(MediaWindow &media, uint64_t at, uint64_t end, WalkedUnit *unit) {
    uint8_t b[6];
    unit->type = 0;
    unit->firstMbZero = false;
    if (at >= end) return UnitRead::Cut;
    if (!media.read(at, b, size_t(std::min<uint64_t>(5, end - at)))) return UnitRead::Bad;
    if (end - at < 5) return UnitRead::Cut;
    unit->length = BigEndian32(b);
    const uint8_t header = b[4];
    const int type = header & 0x1F;
    if (unit->length == 0 || (header & 0x80) || type == 0 || type > 12) return UnitRead::Bad;
    const bool cut = unit->length > end - at - 4;
    if (type == 1 || type == 2 || type == 5) {
        // first_mb_in_slice is the slice header's first field, ue(v): 0 is a
        // single 1 bit.
        if (unit->length < 2) return UnitRead::Bad;
        if (end - at < 6) return UnitRead::Cut;
        if (!media.read(at + 5, b + 5, 1)) return UnitRead::Bad;
        unit->firstMbZero = (b[5] & 0x80) != 0;
    }
    unit->type = type;
    return cut ? UnitRead::Cut : UnitRead::Whole;
}

bool IsSlice(int type) { return type >= 1 && type <= 5; }

// The bytes from `from` to `to` are holes or zeros: nothing was written
// there. Reads at most 64 MiB of them; more counts as written.
bool NothingWritten(int fd, uint64_t from, uint64_t to) {
    std::vector<uint8_t> buf;
    uint64_t budget = 64ull << 20;
    uint64_t pos = from;
    while (pos < to) {
        const off_t data = MP4Fs().lseek(fd, off_t(pos), SEEK_DATA);
        if (data < 0) return errno == ENXIO;   // nothing but a hole to the end
        if (uint64_t(data) >= to) return true;
        const off_t hole = MP4Fs().lseek(fd, data, SEEK_HOLE);
        const uint64_t stop = hole > data ? std::min<uint64_t>(uint64_t(hole), to) : to;
        for (uint64_t p = uint64_t(data); p < stop;) {
            const size_t n = size_t(std::min<uint64_t>(stop - p, 64 * 1024));
            if (n > budget) return false;
            budget -= n;
            buf.resize(n);
            if (!ReadAt(fd, p, buf.data(), n)) return false;
            if (std::any_of(buf.begin(), buf.end(), [](uint8_t c) { return c != 0; })) return false;
            p += n;
        }
        pos = stop;
    }
    return true;
}

// A ".part" that holds no picture: past its head, whole units none of which
// is a slice, then at most a unit its end cuts off, or nothing but zeros and
// holes. Such a file gives no frame however often it is tried.
bool HoldsNoPicture(int fd, uint64_t fileSize) {
    uint64_t p = uint64_t(MP4Chunk::kHeadSize);
    if (fileSize <= p) return true;
    MediaWindow media(fd, fileSize);
    WalkedUnit unit;
    for (;;) {
        const UnitRead r = ReadUnit(media, p, fileSize, &unit);
        if (r == UnitRead::Whole) {
            if (IsSlice(unit.type)) return false;
            p += 4 + uint64_t(unit.length);
            continue;
        }
        // A unit cut off by the file's end, with no hole before it: the rest
        // of the file is that unit's written beginning.
        if (r == UnitRead::Cut && WrittenEnd(fd, p, fileSize) == fileSize) return true;
        return NothingWritten(fd, p, fileSize);
    }
}

// The largest channel value a channel text gives (ChannelValue).
constexpr int32_t kLargestChannel = 9999999;
// The largest parameter set a walk keeps for the index; a larger "SPS" or
// "PPS" is not one.
constexpr uint32_t kLargestParameterSet = 32 * 1024;

const char kPartSuffix[] = ".mp4.part";
const char kJournalSuffix[] = ".mp4.part.idx";
const char kNewJournalSuffix[] = ".mp4.part.idx.new";
const char kNewPartSuffix[] = ".mp4.part.new";
// What the recorder names its ".part" files; only those are taken for the
// leftovers of a killed start.
const char kPartPrefix[] = "rec-";

bool HasSuffix(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

struct Leftovers {
    std::vector<std::string> journals, parts, newJournals, newParts;
};

void FindLeftovers(const std::string &folder, int depth, Leftovers &out) {
    std::vector<std::string> names;
    if (MP4Fs().listFolder(folder.c_str(), &names) != 0) return;
    std::vector<std::string> subfolders;
    for (const std::string &name : names) {
        const std::string path = JoinPath(folder, name);
        struct stat st;
        if (MP4Fs().lstat(path.c_str(), &st) != 0) continue;   // links are not followed
        if (S_ISDIR(st.st_mode)) {
            if (depth > 0) subfolders.push_back(path);
        } else if (S_ISREG(st.st_mode)) {
            if (HasSuffix(name, kJournalSuffix)) out.journals.push_back(path);
            else if (HasSuffix(name, kNewJournalSuffix)) out.newJournals.push_back(path);
            else if (HasSuffix(name, kNewPartSuffix) && name.compare(0, std::strlen(kPartPrefix), kPartPrefix) == 0)
                out.newParts.push_back(path);
            else if (HasSuffix(name, kPartSuffix) && name.compare(0, std::strlen(kPartPrefix), kPartPrefix) == 0)
                out.parts.push_back(path);
        }
    }
    for (const auto &sub : subfolders) FindLeftovers(sub, depth - 1, out);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) MP4Fs().close(fd);
    }
};

// Opens a leftover for a look without following a link or waiting on a pipe
// or device, and only when it is a plain file with one name, the very file
// the name leads to. -1 otherwise.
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

bool Exists(const std::string &path) {
    struct stat st;
    return MP4Fs().lstat(path.c_str(), &st) == 0;
}

void UnlinkIfNamed(const std::string &path, int fd) {
    if (NamesOpenFile(path, fd)) MP4Fs().unlink(path.c_str());
}

// A start killed before its journal had its name: a ".part" with no
// journal, perhaps beside the journal it was writing.
void RemoveKilledStart(const std::string &partPath) {
    struct stat st;
    const int fd = OpenOwnFile(partPath, O_RDONLY, &st);
    if (fd < 0) return;
    FdCloser closer{fd};
    // A recording that runs holds its ".part" locked from before its name
    // exists; one whose journal was named meanwhile is a recording.
    if (LockedElsewhere(fd) || Exists(partPath + ".idx")) return;
    // Without a journal there is no channel to name a file by: only a
    // ".part" with no picture in it goes.
    if (!HoldsNoPicture(fd, uint64_t(st.st_size))) return;
    WQLog("removing %s: left by a recording killed as it started", partPath.c_str());
    const std::string newJournal = partPath + ".idx.new";
    struct stat js;
    const int jfd = OpenOwnFile(newJournal, O_RDONLY, &js);
    if (jfd >= 0) {
        if (!LockedElsewhere(jfd)) UnlinkIfNamed(newJournal, jfd);
        MP4Fs().close(jfd);
    }
    UnlinkIfNamed(partPath, fd);
}



// One ".part" being finished: the index its journal and its media give, and
// what its finished name needs.
class PartRecovery {
public:
    PartRecovery(std::string dataPath, int dataFd, uint64_t dataSize)
        : m_dataPath(std::move(dataPath)), m_dataFd(dataFd), m_dataSize(dataSize) {}

    // The header's state; false when it gives no start time (the ".part"'s
    // modification time then names the file).
    void begin(const Header &h, time_t modified);
    // The journal's records, as far as they are whole and agree with the media.
    void readLog(MP4JournalReader &reader);
    // The frames past the log's last good record.
    void walk();
    long frames() const { return m_index.count(); }
    bool finish(std::string *finalPath);

private:
    bool addWalkedFrame(uint64_t offset, uint64_t size, bool key, const MP4ParameterSets &sets);

    std::string m_dataPath;
    int m_dataFd;
    uint64_t m_dataSize;
    MP4RecordIndex m_index;
    time_t m_start = 0;
    int m_channel = 0;
};

void PartRecovery::begin(const Header &h, time_t modified) {
    std::string text;
    if (h.startTime >= 0 && FileTimeText(time_t(h.startTime), &text)) {
        m_start = time_t(h.startTime);
    } else {
        m_start = modified >= 0 && FileTimeText(modified, &text) ? modified : std::time(nullptr);
        WQLog("%s: start time unusable, named by its last change", m_dataPath.c_str());
    }
    m_channel = h.channel >= 0 && h.channel <= kLargestChannel ? h.channel : 0;
    m_index.applyJournalHeader(h);
    m_index.reset(MP4Chunk::kDefaultTableEntries);
}

// The log runs as the recorder writes it: before each frame at most one
// change of parameter sets and one of rate, then the frame at the end of the
// media before it. The first record that cannot belong ends it, so its length
// costs no more than the frames of the ".part" can justify.
void PartRecovery::readLog(MP4JournalReader &reader) {
    MediaWindow media(m_dataFd, m_dataSize);
    bool setsSeen = false, rateSeen = false;   // since the last frame
    Record rec;
    while (reader.next(rec)) {
        if (rec.type == kParameterSets) {
            MP4ParameterSets sets;
            const bool whole = DecodeParameterSets(rec, &sets);
            // Within one file the sets are only ever filled in, each change logged once.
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
            const uint64_t expected = m_index.mediaEnd();
            if (!DecodeSample(rec, &s) || s.offset != expected || s.size == 0 || s.size > kMaxFrameBytes ||
                s.offset > m_dataSize || s.size > m_dataSize - s.offset || !m_index.canAdd(s.offset, s.size))
                break;
            if (!WholeSampleAt(m_dataFd, media, s.offset, s.size, m_dataSize)) break;
            if (!m_index.add(s.size, s.key, true)) break;
            m_index.timeByStamp(s.stampMs);
            setsSeen = rateSeen = false;
        } else {
            break;
        }
    }
}

// Cuts the ".part" past the last frame taken into frames, NAL unit by NAL
// unit, where H.264 starts a new access unit: a delimiter, SPS, PPS or SEI
// after a picture's slices, or a slice whose first_mb_in_slice is 0. A frame
// is taken once the next frame's start follows it; the frame the walk ends
// in is given up, as nothing shows it is whole.
void PartRecovery::walk() {
    uint64_t p = m_index.mediaEnd();
    const uint64_t end = WrittenEnd(m_dataFd, p, m_dataSize);
    MediaWindow media(m_dataFd, end);
    uint64_t frameStart = p;
    bool hasSlice = false, key = false;
    MP4ParameterSets sets;   // the frame's own
    WalkedUnit unit;
    for (;;) {
        const UnitRead read = ReadUnit(media, p, end, &unit);
        if (read == UnitRead::Bad) return;
        // The start of the next frame shows the frame before it whole, even
        // where the next frame itself was cut off.
        const bool startsFrame = hasSlice && ((unit.type >= 6 && unit.type <= 9) || unit.firstMbZero);
        if (startsFrame) {
            if (!addWalkedFrame(frameStart, p - frameStart, key, sets)) return;
            frameStart = p;
            hasSlice = key = false;
            sets = MP4ParameterSets();
        }
        if (read == UnitRead::Cut) return;
        if (p + 4 + unit.length - frameStart > kMaxFrameBytes) return;
        if ((unit.type == 7 && sets.sps.empty()) || (unit.type == 8 && sets.pps.empty())) {
            if (unit.length > kLargestParameterSet) return;
            std::vector<uint8_t> &store = unit.type == 7 ? sets.sps : sets.pps;
            store.resize(unit.length);
            if (!media.read(p + 4, store.data(), unit.length)) return;
        }
        if (unit.type == 5) key = true;
        if (IsSlice(unit.type)) hasSlice = true;
        p += 4 + uint64_t(unit.length);
    }
}

bool PartRecovery::addWalkedFrame(uint64_t offset, uint64_t size, bool key, const MP4ParameterSets &sets) {
    if (offset != m_index.mediaEnd() || !m_index.canAdd(offset, size)) return false;
    // The recorder never puts two picture sizes in one file.
    MP4ParameterSets &have = m_index.sets;
    int w = 0, h = 0, ow = 0, oh = 0;
    if (!sets.sps.empty() && !have.sps.empty() && sets.sps != have.sps &&
        H264SpsPictureSize(sets.sps.data(), sets.sps.size(), &w, &h) &&
        H264SpsPictureSize(have.sps.data(), have.sps.size(), &ow, &oh) && (w != ow || h != oh))
        return false;
    if (have.sps.empty()) have.sps = sets.sps;
    if (have.pps.empty()) have.pps = sets.pps;
    if (!m_index.add(size, key, true)) return false;
    // No stamp tells how long these frames last: each lasts one frame at the
    // recording's rate, and so does the frame before the first of them,
    // whose length the next stamp would have given.
    m_index.timeAtRate();
    return true;
}

// Writes the index of the frames taken after the last one and gives the file
// its name. Frames that are safe on the disk can wait for the next start:
// nothing is cut to make room, and when any step fails, every byte written
// is put back and the ".part" is left as it was.
bool PartRecovery::finish(std::string *finalPath) {
    MP4FileSystem &fs = MP4Fs();
    const int fd = m_dataFd;
    const std::string &partPath = m_dataPath;
    const uint64_t fileSize = m_dataSize;
    const uint64_t mediaEnd = m_index.mediaEnd();
    m_index.prepare(true);
    std::vector<uint8_t> moov;
    if (!m_index.moov(&moov)) return false;
    const std::vector<uint8_t> head = m_index.head(uint64_t(m_index.mediaBytes()));

    // What the index and the head will cover, to put back should a step fail.
    const uint64_t newEnd = mediaEnd + moov.size();
    std::vector<uint8_t> oldHead(size_t(std::min<uint64_t>(head.size(), fileSize)));
    std::vector<uint8_t> oldTail(size_t(std::min<uint64_t>(moov.size(), fileSize - mediaEnd)));
    if (!ReadAt(fd, 0, oldHead.data(), oldHead.size()) || !ReadAt(fd, mediaEnd, oldTail.data(), oldTail.size())) {
        WQLog("cannot read %s: %s", partPath.c_str(), std::strerror(errno));
        return false;
    }
    auto keepAsItWas = [&](int err) {
        // These bytes were on the disk already and need no new room.
        const bool putBack = PwriteAll(fd, mediaEnd, oldTail.data(), oldTail.size()) &&
                             PwriteAll(fd, 0, oldHead.data(), oldHead.size()) &&
                             fs.ftruncate(fd, off_t(fileSize)) == 0 && fs.fsync(fd) == 0;
        WQLog("cannot finish the recording %s (%s): %s for the next start to try again", partPath.c_str(),
              std::strerror(err), putBack ? "it is kept as it was, with its log," : "it is kept, with its log,");
        return false;
    };
    // Room for the index first: a full disk fails here, before any byte
    // changes. (A file system that cannot reserve room is simply written.)
    if (newEnd > fileSize && fs.fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(fileSize), off_t(newEnd - fileSize)) != 0 &&
        (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) {
        WQLog("cannot finish the recording %s (%s): it is kept as it was, with its log, for the next start to try again",
              partPath.c_str(), std::strerror(errno));
        return false;
    }
    if (!PwriteAll(fd, mediaEnd, moov.data(), moov.size()) || !PwriteAll(fd, 0, head.data(), head.size()) ||
        fs.fsync(fd) != 0)
        return keepAsItWas(errno);
    // Something else took the name meanwhile: moving it would publish that.
    if (!NamesOpenFile(partPath, fd)) return keepAsItWas(ESTALE);
    const std::string folder = FolderOf(partPath);
    const int err = MoveUnderFreeName(partPath, folder, RecordingStem(m_channel, m_start), finalPath);
    if (err != 0) {
        finalPath->clear();
        return keepAsItWas(err);
    }
    // Whatever lay past the frames taken (a torn frame, or the start of an
    // index a stop began) goes now that the file is whole under its name.
    if (fileSize > newEnd && fs.ftruncate(fd, off_t(newEnd)) != 0)
        WQLog("%s: bytes past its index kept: %s", finalPath->c_str(), std::strerror(errno));
    fs.fsync(fd);
    SyncFolder(folder);
    WQLog("save video %s", finalPath->c_str());
    std::printf("%llu\n\n", (unsigned long long)newEnd);
    return true;
}

std::string RecoverPart(const std::string &journalPath) {
    MP4FileSystem &fs = MP4Fs();
    const std::string dataPath = journalPath.substr(0, journalPath.size() - 4);   // without ".idx"
    // Neither file is opened through a link, and a pipe or device put in
    // their place is not waited on.
    const int fd = fs.open(journalPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::string();
    FdCloser closer{fd};
    // A recording that still runs holds the lock; one that finished meanwhile
    // has removed the name.
    if (LockedElsewhere(fd) || !NamesOpenFile(journalPath, fd)) return std::string();
    // A log that is a second name of another file would see that name
    // removed: like a ".part" of that kind, it is left alone, with its ".part".
    struct stat js;
    if (fs.fstat(fd, &js) != 0 || js.st_nlink != 1) {
        WQLog("leaving %s and its recording as they are: the log is not a file of its own", journalPath.c_str());
        return std::string();
    }

    MP4JournalReader reader(fd);
    Record rec;
    Header h;
    const bool anyRecord = reader.next(rec);
    if (anyRecord && !DecodeHeader(rec, &h)) return std::string();   // another kind: left alone

    // Only the recording's own file is finished: not a link, not a second
    // name of a file kept elsewhere (whose other name would see it cut and
    // rewritten), and nothing that is not a file, which is not even opened
    // (opening a device can act on it).
    struct stat ds;
    if (fs.lstat(dataPath.c_str(), &ds) != 0) {
        // The media is gone (finished just before a crash): nothing to keep.
        if (errno == ENOENT) fs.unlink(journalPath.c_str());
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
    const uint64_t dataSize = uint64_t(ds.st_size);
    auto removePair = [&](const char *why) {
        WQLog("removing %s and its log: %s", dataPath.c_str(), why);
        UnlinkIfNamed(dataPath, dataFd);
        UnlinkIfNamed(journalPath, fd);
    };

    if (!anyRecord) {
        // A log with no whole record, as a file system check can leave one:
        // without its header there is no channel to name a file by.
        if (HoldsNoPicture(dataFd, dataSize))
            removePair("its log holds nothing and it holds no picture");
        else
            WQLog("leaving %s as it is: its log holds no header to name it by", dataPath.c_str());
        return std::string();
    }

    PartRecovery part(dataPath, dataFd, dataSize);
    part.begin(h, ds.st_mtime);
    part.readLog(reader);
    // Whatever the log says, the ".part" may hold more: the frames a power
    // cut left past the log's last good record.
    const long logged = part.frames();
    part.walk();
    if (part.frames() == 0) {
        if (HoldsNoPicture(dataFd, dataSize))
            removePair("it holds no picture");
        else
            WQLog("leaving %s as it is: no whole frame found in it", dataPath.c_str());
        return std::string();
    }
    if (part.frames() > logged)
        WQLog("%s: %ld frames past its log taken from the file itself", dataPath.c_str(), part.frames() - logged);
    std::string path;
    if (!part.finish(&path)) return std::string();
    UnlinkIfNamed(journalPath, fd);
    WQLog("recovered %ld frames of an interrupted recording into %s", part.frames(), path.c_str());
    return path;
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
    UnlinkIfNamed(path, fd);
}

}  // namespace

std::vector<std::string> RecoverRecordings(const std::string &folder) {
    std::vector<std::string> recovered;
    if (folder.empty()) return recovered;
    Leftovers found;
    FindLeftovers(folder, 4, found);
    std::sort(found.journals.begin(), found.journals.end());
    for (const auto &journal : found.journals) {
        std::string path = RecoverPart(journal);
        if (!path.empty()) recovered.push_back(path);
    }
    // A start killed before its journal had its name: a ".part" with no
    // journal, perhaps beside the journal it was writing.
    for (const auto &part : found.parts) {
        if (!Exists(part + kRecordJournalSuffix)) RemoveKilledStart(part);
    }
    for (const auto &newPart : found.newParts) RemoveUnnamed(newPart);
    for (const auto &newJournal : found.newJournals) {
        const std::string part = newJournal.substr(0, newJournal.size() - std::strlen(".idx.new"));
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
