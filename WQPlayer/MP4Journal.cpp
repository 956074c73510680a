// A recording's journal: its records encoded and decoded, the writer that
// appends them behind the recording, and the reader a recovery uses.
#include "MP4Journal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "MP4FileSystem.h"
#include "MP4RecordFiles.h"
#include "WQLog.h"

namespace {

// Encodes each journal record as a type byte, a zero byte, a 2-byte little-endian payload length,
// the payload, and a 4-byte FNV-1a checksum over everything before it. Typed Encode/Decode pairs
// build and check each payload field by field. MP4Journal starts the file through CreateLockedFile
// with the header record as its content, then appends whole records with WriteAll and stops for
// good at the first failed write. MP4JournalReader buffers the file through pread and returns
// records in order until one is short, malformed or fails its checksum, keeping any read error and
// the offset where it happened.
void PutLE(std::vector<uint8_t> &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint64_t GetLE(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    // Reads from the highest byte down, reversing PutLE: bytes 0x34 0x12 with bytes=2 give 0x1234.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

uint32_t Fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    // FNV-1a step: xor the byte in, then multiply, wrapping at 32 bits.
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

// Reads a payload field by field; a read past its end marks it bad.
struct PayloadReader {
    const std::vector<uint8_t> &bytes;
    size_t pos = 0;
    bool bad = false;
    uint64_t take(int n) {
        // Once bad, every later take returns 0, so a decoder can read all its fields and check
        // whole() once at the end.
        if (bad || pos + size_t(n) > bytes.size()) {
            bad = true;
            return 0;
        }
        uint64_t v = GetLE(bytes.data() + pos, n);
        pos += size_t(n);
        return v;
    }
    std::vector<uint8_t> takeBytes(size_t n) {
        if (bad || pos + n > bytes.size()) {
            bad = true;
            return {};
        }
        std::vector<uint8_t> v(bytes.begin() + long(pos), bytes.begin() + long(pos + n));
        pos += n;
        return v;
    }
    // Bytes left over also make the record unacceptable, not only a read past its end.
    bool whole() const { return !bad && pos == bytes.size(); }
};

}  // namespace

namespace MP4JournalFormat {

std::vector<uint8_t> EncodeHeader(const Header &h) {
    std::vector<uint8_t> p;
    PutLE(p, h.version, 4);
    PutLE(p, uint64_t(h.startTime), 8);
    PutLE(p, uint32_t(h.channel), 4);
    PutLE(p, uint32_t(h.fps), 4);
    PutLE(p, h.fpsKnown ? 1 : 0, 1);
    PutLE(p, uint32_t(h.width), 4);
    PutLE(p, uint32_t(h.height), 4);
    PutLE(p, h.sizeKnown ? 1 : 0, 1);
    PutLE(p, uint64_t(h.lastStampMs), 8);
    PutLE(p, uint64_t(h.gapSum), 8);
    PutLE(p, uint64_t(h.gapCount), 8);
    uint64_t carryBits = 0;
    static_assert(sizeof carryBits == sizeof h.durationCarry, "double is 64 bits");
    // The double's bit pattern is stored, so the value comes back exactly.
    std::memcpy(&carryBits, &h.durationCarry, sizeof carryBits);
    PutLE(p, carryBits, 8);
    return p;
}

bool DecodeHeader(const Record &rec, Header *h) {
    if (rec.type != kHeader) return false;
    PayloadReader r{rec.payload};
    const uint64_t version = r.take(4);
    // A version outside the supported range is refused before any field is read.
    if (version < kFirstVersion || version > kVersion) return false;
    h->version = uint32_t(version);
    h->startTime = int64_t(r.take(8));
    h->channel = int32_t(uint32_t(r.take(4)));
    h->fps = int32_t(uint32_t(r.take(4)));
    h->fpsKnown = r.take(1) != 0;
    h->width = int32_t(uint32_t(r.take(4)));
    h->height = int32_t(uint32_t(r.take(4)));
    h->sizeKnown = r.take(1) != 0;
    h->lastStampMs = int64_t(r.take(8));
    h->gapSum = int64_t(r.take(8));
    h->gapCount = int64_t(r.take(8));
    const uint64_t carryBits = r.take(8);
    std::memcpy(&h->durationCarry, &carryBits, sizeof carryBits);
    // On false, *h may already hold the fields read before the failure.
    return r.whole();
}

std::vector<uint8_t> EncodeSample(const Sample &s, uint32_t version) {
    std::vector<uint8_t> p;
    PutLE(p, s.offset, 8);
    PutLE(p, s.size, 4);
    PutLE(p, s.key ? 1 : 0, 1);
    PutLE(p, uint64_t(s.stampMs), 8);
    // A sample payload is 21 bytes, or 25 bytes with the checksum from kChecksumVersion on, so
    // decoding must be given the header's version.
    if (version >= kChecksumVersion) PutLE(p, s.crc, 4);
    return p;
}

bool DecodeSample(const Record &rec, uint32_t version, Sample *s) {
    if (rec.type != kSample) return false;
    PayloadReader r{rec.payload};
    s->offset = r.take(8);
    s->size = uint32_t(r.take(4));
    const uint64_t key = r.take(1);
    s->key = key != 0;
    s->stampMs = int64_t(r.take(8));
    s->crc = version >= kChecksumVersion ? uint32_t(r.take(4)) : 0;
    // The key byte must be exactly 0 or 1.
    return r.whole() && key <= 1;
}

std::vector<uint8_t> EncodeParameterSets(const MP4ParameterSets &sets) {
    std::vector<uint8_t> p;
    // Too large for one record: an empty payload is returned, and no exception is raised.
    if (sets.sps.size() + sets.pps.size() + 4 > kLargestPayload) return p;
    PutLE(p, sets.sps.size(), 2);
    p.insert(p.end(), sets.sps.begin(), sets.sps.end());
    PutLE(p, sets.pps.size(), 2);
    p.insert(p.end(), sets.pps.begin(), sets.pps.end());
    return p;
}

bool DecodeParameterSets(const Record &rec, MP4ParameterSets *sets) {
    if (rec.type != kParameterSets) return false;
    PayloadReader r{rec.payload};
    // Each length prefix is read before its bytes. A length that reaches past the payload marks
    // the reader bad.
    sets->sps = r.takeBytes(size_t(r.take(2)));
    sets->pps = r.takeBytes(size_t(r.take(2)));
    return r.whole();
}

std::vector<uint8_t> EncodeRate(int32_t fps) {
    std::vector<uint8_t> p;
    PutLE(p, uint32_t(fps), 4);
    return p;
}

bool DecodeRate(const Record &rec, int32_t *fps) {
    if (rec.type != kRate) return false;
    PayloadReader r{rec.payload};
    *fps = int32_t(uint32_t(r.take(4)));
    return r.whole();
}

std::vector<uint8_t> EncodeDurable(const Durable &d) {
    std::vector<uint8_t> p;
    PutLE(p, d.partBytes, 8);
    PutLE(p, d.journalBytes, 8);
    return p;
}

bool DecodeDurable(const Record &rec, Durable *d) {
    if (rec.type != kDurable) return false;
    PayloadReader r{rec.payload};
    d->partBytes = r.take(8);
    d->journalBytes = r.take(8);
    return r.whole();
}

std::vector<uint8_t> EncodeRecord(Type type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> rec;
    rec.reserve(payload.size() + 8);
    rec.push_back(type);
    rec.push_back(0);
    PutLE(rec, payload.size(), 2);
    rec.insert(rec.end(), payload.begin(), payload.end());
    // The checksum covers the type, the zero byte, the length and the payload. A 25-byte sample
    // payload makes a 33-byte record.
    PutLE(rec, Fnv1a(rec.data(), rec.size()), 4);
    return rec;
}

}  // namespace MP4JournalFormat

using namespace MP4JournalFormat;

bool MP4Journal::create(const std::string &path, const Header &header) {
    // Releases any earlier journal and resets its state before a new one is started.
    close();
    const std::vector<uint8_t> rec = EncodeRecord(kHeader, EncodeHeader(header));
    m_fd = CreateLockedFile(path, rec.data(), rec.size());
    if (m_fd < 0) return false;
    m_path = path;
    // Counts the bytes handed to the kernel by create and append.
    m_inKernel = rec.size();
    return true;
}

bool MP4Journal::append(Type type, const std::vector<uint8_t> &payload) {
    // Payloads above kLargestPayload are refused, since the 2-byte length field in EncodeRecord
    // must hold the size.
    if (m_fd < 0 || m_error || payload.size() > kLargestPayload) return false;
    const std::vector<uint8_t> rec = EncodeRecord(type, payload);
    if (!WriteAll(m_fd, rec.data(), rec.size())) {
        // Nothing may follow a torn record: the journal ends here, said once
        // (every later append returns at once).
        m_error = true;
        WQLog("cannot write the journal of recording %s (%s): the recording goes on without it; "
              "a crash would leave what follows to be found in the file alone",
              PartPathOf(m_path).c_str(), std::strerror(errno));
        return false;
    }
    m_inKernel += rec.size();
    return true;
}

// Closed before its name goes: a FUSE file system would keep the name of a
// journal still open as a hidden one (MP4RecordFiles.h). The name is removed
// only while it leads to this journal: a recovery may have taken it meanwhile.
void MP4Journal::remove() { removeIfNamed(); }

void MP4Journal::removeIfNamed() {
    // Copied because close() clears m_path.
    const std::string path = m_path;
    // The file's id is taken only while the path still names this open descriptor. Otherwise an
    // empty FileId goes to RemoveNameOf.
    const FileId id = path.empty() || !NamesOpenFile(path, m_fd) ? FileId() : IdOf(m_fd);
    close();
    RemoveNameOf(path, id);
}

void MP4Journal::close() {
    if (m_fd >= 0) MP4Fs().close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_inKernel = 0;
    // Clearing the error lets the same object create a new journal.
    m_error = false;
}

bool MP4JournalReader::next(Record &rec) {
    // Eight bytes are the smallest record: a 4-byte head and a 4-byte checksum.
    if (!fill(8)) return false;
    const uint8_t *p = m_buf.data() + m_begin;
    const size_t len = size_t(GetLE(p + 2, 2));
    // A nonzero second byte, or a record cut short by the end of the file, ends the reading.
    if (p[1] != 0 || !fill(8 + len)) return false;
    // Taken again because fill may have moved the bytes to the front of the buffer.
    p = m_buf.data() + m_begin;
    if (uint32_t(GetLE(p + 4 + len, 4)) != Fnv1a(p, 4 + len)) return false;
    rec.type = p[0];
    rec.payload.assign(p + 4, p + 4 + len);
    // Only a record that passed every check is consumed.
    m_begin += 8 + len;
    return true;
}

bool MP4JournalReader::fill(size_t need) {
    if (m_end - m_begin >= need) return true;
    // Moves the unread bytes to the front, so the rest of the buffer is free for the next reads at
    // m_fileOffset.
    std::memmove(m_buf.data(), m_buf.data() + m_begin, m_end - m_begin);
    m_end -= m_begin;
    m_begin = 0;
    MP4FileSystem &fs = MP4Fs();
    while (m_end < need) {
        const ssize_t r = fs.pread(m_fd, m_buf.data() + m_end, m_buf.size() - m_end, off_t(m_fileOffset));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // EIO stands in when a failed pread leaves errno at 0, so a recorded error is never 0.
            m_error = errno != 0 ? errno : EIO;
            m_errorAt = m_fileOffset;
        }
        // At the end of the file (r==0) the function returns false without setting m_error, which
        // tells a clean end apart from a failed read.
        if (r <= 0) return false;
        m_end += size_t(r);
        m_fileOffset += uint64_t(r);
    }
    return true;
}
