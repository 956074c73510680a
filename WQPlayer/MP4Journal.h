#pragma once
// The journal of a recording file, "<part>.idx" beside its ".part": its byte
// layout, its writer and its reader. What a journal proves, and when each
// record is written, is told in MP4Durability.h; how a recovery reads one,
// in MP4Recovery.h.
//
// Format. A sequence of records, each:
//     type            1 byte
//     0               1 byte
//     payload length  16 bits, little-endian
//     payload         that many bytes
//     check           FNV-1a (32 bits, little-endian) of all the bytes above
// The first record that is torn, fails its check or has a nonzero second
// byte ends the journal: nothing after it is read.
//
// Records (payload fields little-endian):
//   1 header (first, once): version 32 (3; 2 and 1 in journals of earlier
//     builds: 1 holds no durable records, neither holds checksums), start
//     time 64 (seconds since 1970), channel 32, rate 32, rate known 8, width
//     32, height 32, size known 8, last stamp 64 (ms, -1 none), sum of good
//     gaps 64 (ms), good gaps 64, rounding carry 64 (an IEEE double): the
//     recorder's state when the file began, so a recovered file is timed as
//     a stop would time it.
//   2 sample: file offset 64, size 32, key 8, stamp 64 (ms, -1 none), then
//     (version 3) the CRC-32C (Crc32c.h) of the frame's bytes as written to
//     the ".part": the `size` bytes at `offset`, length prefixes included.
//     Written only after the frame's bytes reached the kernel.
//   3 parameter sets: SPS length 16, SPS, PPS length 16, PPS (written when
//     they change, before the first sample that uses them).
//   4 rate: frames a second 32 (written when it changes, before a sample).
//   5 durable (version 2 on): bytes of the ".part" 64, bytes of this
//     journal 64: a durable mark, written between samples after the round
//     that set it ended.
// Before each sample record come at most one parameter-set record and one
// rate record; samples follow each other in the file with no gap.
//
// A version-1 journal proves every sample it names, as it always did;
// versions 1 and 2 carry no checksum, and their frames are read as those
// builds read them.
#include <cstdint>
#include <string>
#include <vector>

#include "MP4Chunk.h"

namespace MP4JournalFormat {
enum Type : uint8_t { kHeader = 1, kSample = 2, kParameterSets = 3, kRate = 4, kDurable = 5 };
constexpr uint32_t kVersion = 3;
constexpr uint32_t kFirstVersion = 1;     // no durable records
constexpr uint32_t kDurableVersion = 2;   // durable records, no checksums
constexpr uint32_t kChecksumVersion = 3;  // each sample's checksum
constexpr size_t kLargestPayload = 0xFFFF;

struct Record {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
};

struct Header {
    uint32_t version = kVersion;   // as read; a new journal is always written as kVersion
    int64_t startTime = 0;
    int32_t channel = 0;
    int32_t fps = 0;
    bool fpsKnown = false;
    int32_t width = 0;
    int32_t height = 0;
    bool sizeKnown = false;
    int64_t lastStampMs = -1;
    int64_t gapSum = 0;
    int64_t gapCount = 0;
    double durationCarry = 0;
};

struct Sample {
    uint64_t offset = 0;
    uint32_t size = 0;
    bool key = false;
    int64_t stampMs = -1;
    uint32_t crc = 0;   // CRC-32C of the frame's bytes (version 3 on)
};

struct Durable {
    uint64_t partBytes = 0;
    uint64_t journalBytes = 0;
};

std::vector<uint8_t> EncodeHeader(const Header &h);
// False for a record that is not a header of a known version, whole and alone.
bool DecodeHeader(const Record &rec, Header *h);
// A sample record as a journal of `version` holds it (a checksum from version 3 on).
std::vector<uint8_t> EncodeSample(const Sample &s, uint32_t version = kVersion);
bool DecodeSample(const Record &rec, uint32_t version, Sample *s);
std::vector<uint8_t> EncodeParameterSets(const MP4ParameterSets &sets);   // empty when too large
bool DecodeParameterSets(const Record &rec, MP4ParameterSets *sets);
std::vector<uint8_t> EncodeRate(int32_t fps);
bool DecodeRate(const Record &rec, int32_t *fps);
std::vector<uint8_t> EncodeDurable(const Durable &d);
bool DecodeDurable(const Record &rec, Durable *d);
// A whole record as it goes to the file.
std::vector<uint8_t> EncodeRecord(Type type, const std::vector<uint8_t> &payload);
}  // namespace MP4JournalFormat

// Writes a journal. Created under its name, locked, with its header (the
// locks: MP4Durability.h; the names: MP4RecordFiles.h).
class MP4Journal {
public:
    ~MP4Journal() { close(); }

    bool create(const std::string &path, const MP4JournalFormat::Header &header);
    bool isOpen() const { return m_fd >= 0; }
    // Bytes of the journal handed to the kernel so far (not yet known
    // durable).
    uint64_t inKernel() const { return m_inKernel; }
    int fd() const { return m_fd; }
    const std::string &path() const { return m_path; }
    // False when the record did not reach the file whole: the journal then
    // ends for good (nothing may follow a torn record), the failure is
    // logged once, naming the recording and the error, and the recording
    // goes on without it.
    bool append(MP4JournalFormat::Type type, const std::vector<uint8_t> &payload);
    // The journal's name changed with its folder: follow it.
    void renamed(const std::string &path) { m_path = path; }
    // The recording was finished: the journal goes. Closed first, then its
    // name removed; where the member still holds it, the caller decides
    // whether to take the member's descriptors back first (MP4Durability.h,
    // rule 6).
    void remove();
    // The recording's file is gone for sure: its journal goes too, but only a
    // name that still leads to this journal (not one put in its place).
    void removeIfNamed();
    void close();

    // What was last written, so that only changes are logged.
    MP4ParameterSets sets;
    int fps = 0;

private:
    int m_fd = -1;
    std::string m_path;
    bool m_error = false;
    uint64_t m_inKernel = 0;
};

// Reads a journal record by record through a buffer of fixed size, however
// long the file: a journal of any length costs the same memory. The first
// damaged or torn record ends it, and so does a read that fails; error()
// tells the two apart.
class MP4JournalReader {
public:
    static constexpr size_t kLargestRecord = 8 + MP4JournalFormat::kLargestPayload;
    explicit MP4JournalReader(int fd) : m_fd(fd), m_buf(2 * kLargestRecord) {}
    bool next(MP4JournalFormat::Record &rec);
    // Bytes of whole records read so far.
    uint64_t consumed() const { return m_fileOffset - (m_end - m_begin); }
    // The errno of a read that failed (what follows is then unknown, not
    // absent), 0 when the journal ended by itself.
    int error() const { return m_error; }
    // Where in the journal the read that failed began.
    uint64_t errorAt() const { return m_errorAt; }

private:
    bool fill(size_t need);
    int m_fd;
    int m_error = 0;
    uint64_t m_errorAt = 0;
    std::vector<uint8_t> m_buf;
    size_t m_begin = 0, m_end = 0;
    uint64_t m_fileOffset = 0;
};
