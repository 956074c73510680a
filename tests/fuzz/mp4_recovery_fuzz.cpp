// Recovery of the recordings a killed process left: a ".part" file of media
// and its journal, both made from the input in a folder of their own, then
// MP4Maker::recoverRecordings() on that folder. Input, little-endian:
//   byte 0       flags: bit 0 - seal the journal (each whole record gets the
//                right checksum, so the fuzzer explores what records say
//                instead of forging hashes); what stands in the ".part"'s
//                place, the first of these bits set: bit 1 - a symbolic link
//                to a file in another folder, bit 2 - a second name of a file
//                whose first is in another folder, bit 3 - nothing, bit 4 - a
//                FIFO, bit 5 - a folder; none: the ".part" file itself;
//                bit 6 - the journal is cut after sealing, bit 7 - a byte of
//                it is changed after sealing (and cutting): a torn or damaged
//                log, whatever the seal
//   bytes 1-4    bytes of ".part" content that follow (clamped to the input)
//   bytes 5-8    bytes of hole (zeros taking no room) after that content, so
//                a journal may claim a frame of gigabytes that is there
//   bytes 9-12   bytes of hole after the journal's content
//   with bit 6   4 bytes: the journal's length after the cut (none when that
//                is past its end)
//   with bit 7   4 bytes: where the changed byte is (modulo the journal's
//                length), then 1 byte XORed into it
//   then         the ".part" content, then the journal's (the rest)
// Every file the recovery returns must be a recording in the folder, named
// "NN-yyyyMMdd-HHmmss[-n].mp4", whose top-level boxes tile it from an ftyp
// on, whose sample table libavformat reads packet for packet, whose samples
// each last at most the longest gap a recording takes (10 s), whose media is
// the ".part"'s own written bytes (none of it from the hole after them) with
// each sample the ".part"'s bytes where the samples before it end, made of
// whole NAL units, and which is no bigger than that media and its index;
// the ".part" and its journal are gone then. A recovery that returns nothing
// leaves the ".part" and its journal as they were (same file, size and
// bytes), unless the ".part" held no picture, when both may be gone.
// Whatever is not the recording's own file is left exactly as it was, and
// gives no recording; nothing else appears in the folder.
// The recovery's memory does not follow what the files claim: the process's
// peak grows by less than 256 MiB across it (seen even in a replay, where no
// memory limit of libFuzzer applies).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "MP4Maker.h"

namespace {

// Both on one file system, so a hard link can join them; in memory, where
// the sync that finishes a recording costs nothing.
const fuzz::ScratchFolder &Records() {
    static const fuzz::ScratchFolder folder("wq-fuzz-recovery", "/dev/shm");
    return folder;
}
const fuzz::ScratchFolder &Elsewhere() {
    static const fuzz::ScratchFolder folder("wq-fuzz-recovery-out", "/dev/shm");
    return folder;
}

const char kPartName[] = "rec-20260314-101500-AbCdEf.mp4.part";
const char kJournalName[] = "rec-20260314-101500-AbCdEf.mp4.part.idx";
const char kOutsideName[] = "kept.bin";

// The block size by which a file system in memory tells holes from data.
constexpr uint64_t kBlock = 4096;
// Room for an index: the tables (16 bytes a sample covers stsz, stco, stts
// and stss) and two parameter sets of up to 64 KiB.
constexpr uint64_t kIndexRoom = 256u << 10;
// The longest a sample lasts: the longest good gap between time stamps.
constexpr uint64_t kLongestSampleMs = 10001;
// What a recovery may add to the process's peak memory: its buffers are a
// few MiB whatever the files' length.
constexpr long kMostRecoveryKb = 256 << 10;

long PeakKb() {
    struct rusage u;
    return getrusage(RUSAGE_SELF, &u) == 0 ? u.ru_maxrss : 0;
}

enum class Stand { File, SymbolicLink, SecondName, Nothing, Fifo, Folder };

Stand StandOf(uint8_t flags) {
    if (flags & 0x02) return Stand::SymbolicLink;
    if (flags & 0x04) return Stand::SecondName;
    if (flags & 0x08) return Stand::Nothing;
    if (flags & 0x10) return Stand::Fifo;
    if (flags & 0x20) return Stand::Folder;
    return Stand::File;
}

uint32_t Fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Each whole record (type, 0, 16-bit length, payload, 32-bit hash) gets the
// hash of what precedes it; a record running past the end stays as it is.
void Seal(std::vector<uint8_t> &log) {
    size_t at = 0;
    while (at + 8 <= log.size()) {
        const size_t len = size_t(log[at + 2]) | size_t(log[at + 3]) << 8;
        if (at + 8 + len > log.size()) return;
        const uint32_t h = Fnv1a(log.data() + at, 4 + len);
        for (int i = 0; i < 4; ++i) log[at + 4 + len + size_t(i)] = uint8_t(h >> (8 * i));
        at += 8 + len;
    }
}

// A file of `size` bytes, then a hole of `hole` bytes.
void MakeFile(const std::string &path, const uint8_t *data, size_t size, uint32_t hole) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(fd, data + done, size - done);
        if (w <= 0) abort();
        done += size_t(w);
    }
    if (hole && ftruncate(fd, off_t(size) + off_t(hole)) != 0) abort();
    close(fd);
}

bool ReadAt(int fd, uint64_t offset, void *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, static_cast<uint8_t *>(out) + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

uint32_t Be32At(int fd, uint64_t offset) {
    uint8_t b[4];
    if (!ReadAt(fd, offset, b, 4)) abort();
    return Be32(b);
}

struct Box {
    uint64_t at = 0, size = 0;   // size 0: not found
    uint64_t body() const { return at + 8; }
    uint64_t end() const { return at + size; }
};

// The first box of type `tag` among the boxes that must tile [begin, end)
// exactly (32-bit sizes, as every file we write has them).
Box Child(int fd, uint64_t begin, uint64_t end, const char tag[4]) {
    Box found;
    uint64_t at = begin;
    while (at < end) {
        uint8_t head[8];
        if (end - at < 8 || !ReadAt(fd, at, head, 8)) abort();
        const uint64_t size = Be32(head);
        if (size < 8 || size > end - at) abort();
        if (found.size == 0 && std::memcmp(head + 4, tag, 4) == 0) found = {at, size};
        at += size;
    }
    return found;
}

Box Path(int fd, Box box, std::initializer_list<const char *> tags) {
    for (const char *tag : tags) {
        box = Child(fd, box.body(), box.end(), tag);
        if (box.size == 0) abort();
    }
    return box;
}

// The ".part" as made: its content, then a hole.
struct Made {
    const uint8_t *part;
    size_t partSize;
    uint32_t partHole;

    // Its byte at `at` (the hole reads as zeros).
    uint8_t At(uint64_t at) const { return at < partSize ? part[at] : 0; }
};

// Whether the ".part" held no picture, walked here from its layout alone:
// past the 36-byte head, NAL units each behind a 32-bit big-endian length
// (not zero, forbidden bit clear, type 1 to 12), none of them a whole slice
// (types 1 to 5), then nothing, a unit the file's end cuts off, or nothing
// but zeros and holes.
bool HeldNoPicture(const Made &made) {
    const uint64_t fileSize = uint64_t(made.partSize) + made.partHole;
    // Holes are told by block: the one the content ends in is written.
    const uint64_t written = std::min(fileSize, (uint64_t(made.partSize) + kBlock - 1) / kBlock * kBlock);
    auto zerosFrom = [&](uint64_t p) {
        for (uint64_t i = p; i < made.partSize; ++i)
            if (made.part[i] != 0) return false;
        return true;
    };
    uint64_t p = 36;
    while (p < fileSize) {
        const uint64_t left = fileSize - p;
        uint8_t b[5];
        for (uint64_t i = 0; i < 5; ++i) b[i] = made.At(p + i);
        const uint64_t length = Be32(b);
        const int type = b[4] & 0x1F;
        const bool unit = left < 5 || (length != 0 && !(b[4] & 0x80) && type >= 1 && type <= 12);
        if (!unit) return zerosFrom(p);
        // Cut off: by the file's end only when no hole comes before it.
        if (left < 5 || length > left - 4) return written >= fileSize || zerosFrom(p);
        if (type <= 5) return false;
        p += 4 + length;
    }
    return true;
}

// Checks a file the recovery returned; its sample count.
uint64_t CheckRecording(const std::string &path, const Made &made) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) abort();
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) abort();
    const uint64_t fileSize = uint64_t(st.st_size);

    // Top level: boxes tiling the file from an ftyp on, the media in the
    // mdat after the 36-byte head.
    uint8_t head[8];
    if (!ReadAt(fd, 0, head, sizeof head) || std::memcmp(head + 4, "ftyp", 4) != 0) abort();
    const Box mdat = Child(fd, 0, fileSize, "mdat");
    const Box moov = Child(fd, 0, fileSize, "moov");
    if (mdat.size == 0 || mdat.at != 28 || moov.size == 0) abort();

    // Sample sizes.
    const Box stbl = Path(fd, moov, {"trak", "mdia", "minf", "stbl"});
    const Box stsz = Child(fd, stbl.body(), stbl.end(), "stsz");
    if (stsz.size < 20) abort();
    const uint32_t constant = Be32At(fd, stsz.body() + 4);
    const uint64_t count = Be32At(fd, stsz.body() + 8);
    if (count == 0 || count > uint64_t(MP4Chunk::kDefaultTableEntries)) abort();
    if (constant == 0 && stsz.size != 20 + 4 * count) abort();
    std::vector<uint32_t> sizes(count, constant);
    uint64_t media = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (constant == 0) sizes[i] = Be32At(fd, stsz.body() + 12 + 4 * i);
        media += sizes[i];
    }
    if (mdat.size != 8 + media) abort();

    // Every sample lasts at most the longest gap, and the runs cover them all.
    const Box mdhd = Path(fd, moov, {"trak", "mdia", "mdhd"});
    uint8_t version;
    if (!ReadAt(fd, mdhd.body(), &version, 1)) abort();
    const uint64_t scale = Be32At(fd, mdhd.body() + (version == 1 ? 20 : 12));
    const Box stts = Child(fd, stbl.body(), stbl.end(), "stts");
    if (stts.size < 16 || scale == 0) abort();
    const uint64_t runs = Be32At(fd, stts.body() + 4);
    if (stts.size != 16 + 8 * runs) abort();
    uint64_t timed = 0;
    for (uint64_t i = 0; i < runs; ++i) {
        timed += Be32At(fd, stts.body() + 8 + 8 * i);
        if (uint64_t(Be32At(fd, stts.body() + 12 + 8 * i)) * 1000 > scale * kLongestSampleMs) abort();
    }
    if (timed != count) abort();

    // The media is the ".part"'s own written bytes: no frame runs into its
    // hole. A file system tells a hole from data by whole blocks (pages, in
    // memory), so the block the written bytes end in counts as written.
    const uint64_t mediaEnd = 36 + media;
    const uint64_t written = (uint64_t(made.partSize) + kBlock - 1) / kBlock * kBlock;
    if (mediaEnd > written) abort();
    uint8_t buf[65536];
    for (uint64_t at = 36; at < mediaEnd; at += sizeof buf) {
        const size_t n = size_t(std::min<uint64_t>(sizeof buf, mediaEnd - at));
        if (!ReadAt(fd, at, buf, n)) abort();
        for (size_t i = 0; i < n; ++i)
            if (buf[i] != (at + i < made.partSize ? made.part[at + i] : 0)) abort();
    }
    if (fileSize > mediaEnd + kIndexRoom + 16 * count) abort();
    close(fd);

    // What a player reads: a packet per sample, of its size, holding the
    // ".part"'s bytes where the samples before it end, whole NAL units each
    // behind its length.
    AVFormatContext *ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) != 0) abort();
    const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) abort();
    AVPacket *packet = av_packet_alloc();
    if (!packet) abort();
    uint64_t read = 0, offset = 36;
    while (av_read_frame(ctx, packet) >= 0) {
        if (packet->stream_index == video) {
            if (read >= count || uint64_t(packet->size) != sizes[read] || packet->pos != int64_t(offset)) abort();
            const uint8_t *bytes = packet->data;
            const uint64_t n = sizes[read];
            for (uint64_t i = 0; i < n; ++i)
                if (bytes[i] != made.At(offset + i)) abort();
            for (uint64_t u = 0; u < n;) {
                if (n - u < 4) abort();
                const uint64_t length = Be32(bytes + u);
                if (length == 0 || length > n - u - 4) abort();
                u += 4 + length;
            }
            offset += n;
            ++read;
        }
        av_packet_unref(packet);
    }
    if (offset != mediaEnd) abort();
    if (read != count) abort();
    av_packet_free(&packet);
    avformat_close_input(&ctx);
    return count;
}

// A file's state, to tell that nothing touched it.
struct Untouched {
    std::string path;
    struct stat st {};
    const uint8_t *bytes = nullptr;
    size_t size = 0;

    void Take(const std::string &p, const uint8_t *b, size_t n) {
        path = p;
        bytes = b;
        size = n;
        if (stat(path.c_str(), &st) != 0) abort();
    }
    // `sameTime`: not even written to. A finish that failed puts back every
    // byte it wrote, which leaves the file as it was but for its time.
    void Check(bool sameTime = true) const {
        struct stat now;
        if (stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_size != st.st_size ||
            now.st_nlink != st.st_nlink ||
            (sameTime && (now.st_mtim.tv_sec != st.st_mtim.tv_sec || now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)))
            abort();
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) abort();
        // The content, then the hole as far as its first 64 KiB.
        const uint64_t upTo = std::min<uint64_t>(uint64_t(now.st_size), size + 65536);
        std::vector<uint8_t> got(upTo);
        if (!ReadAt(fd, 0, got.data(), got.size()) || (size > 0 && std::memcmp(got.data(), bytes, size) != 0) ||
            std::any_of(got.begin() + long(size), got.end(), [](uint8_t b) { return b != 0; }))
            abort();
        close(fd);
    }
};

bool IsRecordingName(const std::string &name) {
    size_t at = 0;
    auto digits = [&](size_t least, size_t most) {
        size_t n = 0;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9' && n < most) ++at, ++n;
        return n >= least;
    };
    auto is = [&](const char *text) {
        const size_t n = std::strlen(text);
        if (name.compare(at, n, text) != 0) return false;
        at += n;
        return true;
    };
    if (!digits(2, SIZE_MAX) || !is("-") || !digits(8, 8) || !is("-") || !digits(6, 6)) return false;
    if (at < name.size() && name[at] == '-') {
        ++at;
        if (!digits(1, SIZE_MAX)) return false;
    }
    return is(".mp4") && at == name.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t flags = in.Byte();
    const uint32_t partWord = in.Word();
    const uint32_t partHole = in.Word();
    const uint32_t logHole = in.Word();
    const uint32_t logCut = (flags & 0x40) ? in.Word() : UINT32_MAX;
    const uint32_t changedAt = (flags & 0x80) ? in.Word() : 0;
    const uint8_t changedBits = (flags & 0x80) ? in.Byte() : 0;
    const size_t partSize = std::min<size_t>(partWord, in.RestSize());
    const uint8_t *part = in.Rest();
    std::vector<uint8_t> log(part + partSize, in.Rest() + in.RestSize());
    if (flags & 0x01) Seal(log);
    if (logCut < log.size()) log.resize(logCut);
    if (!log.empty()) log[changedAt % log.size()] ^= changedBits;
    const Stand stand = StandOf(flags);

    const std::string folder = Records().Path();
    const std::string partPath = folder + "/" + kPartName;
    const std::string outside = Elsewhere().Path() + "/" + kOutsideName;
    Untouched kept;
    switch (stand) {
    case Stand::File:
        MakeFile(partPath, part, partSize, partHole);
        break;
    case Stand::SymbolicLink:
        MakeFile(outside, part, partSize, partHole);
        if (symlink(outside.c_str(), partPath.c_str()) != 0) abort();
        kept.Take(outside, part, partSize);
        break;
    case Stand::SecondName:
        MakeFile(outside, part, partSize, partHole);
        if (link(outside.c_str(), partPath.c_str()) != 0) abort();
        kept.Take(outside, part, partSize);
        break;
    case Stand::Nothing:
        break;
    case Stand::Fifo:
        if (mkfifo(partPath.c_str(), 0644) != 0) abort();
        break;
    case Stand::Folder:
        if (mkdir(partPath.c_str(), 0755) != 0) abort();
        break;
    }
    const std::string journalPath = folder + "/" + kJournalName;
    MakeFile(journalPath, log.data(), log.size(), logHole);
    Untouched partAsMade, journalAsMade;
    if (stand == Stand::File) partAsMade.Take(partPath, part, partSize);
    journalAsMade.Take(journalPath, log.data(), log.size());

    const long peakBefore = PeakKb();
    const std::vector<std::string> recovered = MP4Maker::recoverRecordings(folder);
    if (PeakKb() - peakBefore > kMostRecoveryKb) abort();

    const Made made{part, partSize, partHole};
    for (const std::string &path : recovered) {
        if (stand != Stand::File) abort();   // only the recording's own file is finished
        if (path.compare(0, folder.size() + 1, folder + "/") != 0 ||
            !IsRecordingName(path.substr(folder.size() + 1)))
            abort();
        CheckRecording(path, made);
    }
    if (recovered.size() > 1) abort();   // one ".part", one recording
    struct stat st;
    const bool partThere = lstat(partPath.c_str(), &st) == 0;
    const bool journalThere = lstat(journalPath.c_str(), &st) == 0;
    if (stand == Stand::File) {
        if (!recovered.empty()) {
            // Finished: the ".part" has its final name, and its log is done with.
            if (partThere || journalThere) abort();
        } else if (partThere || journalThere) {
            // Kept for the next start to try again, as it was.
            if (!partThere || !journalThere) abort();
            partAsMade.Check(false);
            journalAsMade.Check(false);
        } else if (!HeldNoPicture(made)) {
            abort();   // removed although it held a picture
        }
    }
    // Nothing else appears: no temporary file, no second recording.
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == ".." || name == kPartName || name == kJournalName) continue;
            if (recovered.empty() || folder + "/" + name != recovered[0]) abort();
        }
        closedir(dir);
    }
    switch (stand) {
    case Stand::SymbolicLink: {
        char target[4096];
        const ssize_t n = readlink(partPath.c_str(), target, sizeof target);
        if (n < 0 || std::string(target, size_t(n)) != outside) abort();
        kept.Check();
        break;
    }
    case Stand::SecondName:
        if (lstat(partPath.c_str(), &st) != 0 || st.st_ino != kept.st.st_ino) abort();
        kept.Check();
        break;
    case Stand::Fifo:
        if (lstat(partPath.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) abort();
        break;
    case Stand::Folder:
        if (lstat(partPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) abort();
        break;
    default:
        break;
    }

    Records().Empty();
    Elsewhere().Empty();
    return 0;
}
