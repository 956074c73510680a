// The walk of a recording's media into access units (H264AccessUnits.h):
// the parameter sets and slice headers it reads, the zero rule each unit
// must pass, and the SPS limits (rate, levels) the recovery applies.
#include "H264AccessUnits.h"
#include "H264Bits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

namespace {

using Bytes = std::vector<uint8_t>;

// A slice header up to redundant_pic_cnt takes at most a few hundred bits
// even with every Exp-Golomb code at its longest and emulation prevention
// bytes in between; only this much of a slice is read.
constexpr size_t kSliceHeaderBytes = 384;

using BitReader = H264BitReader;

// H.264's levels (Table A-1) at their largest: the macroblocks of one
// picture (MaxFS) and of the pictures a decoder keeps (MaxDpbMbs).
constexpr uint64_t kMaxDpbMbs = 696320;
constexpr uint32_t kMaxDpbFrames = 16;

// An SPS within the ranges H.264 gives its fields (7.4.2.1.1) and a picture
// the recorder takes (H264SpsPictureSize).
bool SpsInRange(const H264Sps &s) {
    return s.id <= 31 && s.bitDepthLumaMinus8 <= 6 && s.bitDepthChromaMinus8 <= 6 && s.log2MaxFrameNumMinus4 <= 12 &&
           (s.pocType != 0 || s.log2MaxPocLsbMinus4 <= 12) && s.maxNumRefFrames <= kMaxDpbFrames &&
           s.widthInMbsMinus1 < 1024 && s.heightInMapUnitsMinus1 < 1024;
}

// What the walk needs of an SPS.
struct Sps {
    std::shared_ptr<const Bytes> unit;   // the NAL unit, header byte first
    uint32_t id = 0;
    bool separateColourPlane = false;
    int log2MaxFrameNum = 0;
    uint32_t pocType = 0;
    int log2MaxPocLsb = 0;
    bool deltaPicOrderAlwaysZero = false;
    bool frameMbsOnly = true;
    uint64_t frameMbs = 0;   // macroblocks of a frame
    int width = 0, height = 0;
    bool withinLevels = false;
};

// False when the unit is no SPS a conforming stream can hold; one that is
// but claims more than H264SpsWithinLevels allows parses with
// `withinLevels` false.
bool ParseSps(const uint8_t *unit, size_t n, Sps *s) {
    H264Sps sps;
    if (!H264ReadSps(unit, n, &sps) || !SpsInRange(sps)) return false;
    if (!H264SpsPictureSize(unit, n, &s->width, &s->height)) return false;
    s->id = sps.id;
    s->separateColourPlane = sps.separateColourPlane;
    s->log2MaxFrameNum = int(sps.log2MaxFrameNumMinus4) + 4;
    s->pocType = sps.pocType;
    s->log2MaxPocLsb = sps.pocType == 0 ? int(sps.log2MaxPocLsbMinus4) + 4 : 0;
    s->deltaPicOrderAlwaysZero = sps.deltaPicOrderAlwaysZero;
    s->frameMbsOnly = sps.frameMbsOnly;
    s->frameMbs = sps.frameMbs();
    s->withinLevels = H264SpsWithinLevels(sps);
    return true;
}

// What the walk needs of a PPS.
struct Pps {
    std::shared_ptr<const Bytes> unit;
    uint32_t id = 0;
    uint32_t spsId = 0;
    bool bottomFieldPicOrderPresent = false;
    bool redundantPicCntPresent = false;
};

bool ParsePps(const uint8_t *unit, size_t n, Pps *p) {
    if (n < 2 || (unit[0] & 0x1F) != 8) return false;
    BitReader r(H264Rbsp(unit + 1, n - 1));
    p->id = r.ue();
    p->spsId = r.ue();
    if (p->id > 255 || p->spsId > 31) return false;
    r.bit();  // entropy_coding_mode_flag
    p->bottomFieldPicOrderPresent = r.bit() != 0;
    const uint32_t sliceGroups = r.ue() + 1;
    if (sliceGroups > 8) return false;
    if (sliceGroups > 1) {
        const uint32_t mapType = r.ue();
        if (mapType == 0) {
            for (uint32_t i = 0; i < sliceGroups && !r.failed(); ++i) r.ue();  // run_length_minus1
        } else if (mapType == 2) {
            for (uint32_t i = 0; i + 1 < sliceGroups && !r.failed(); ++i) {
                r.ue();  // top_left
                r.ue();  // bottom_right
            }
        } else if (mapType >= 3 && mapType <= 5) {
            r.bit();  // slice_group_change_direction_flag
            r.ue();   // slice_group_change_rate_minus1
        } else if (mapType == 6) {
            const uint64_t units = uint64_t(r.ue()) + 1;
            const int idBits = sliceGroups > 4 ? 3 : sliceGroups > 2 ? 2 : 1;
            // Each id takes at least one bit: a claimed count past the PPS's
            // bits fails the read instead of looping long.
            for (uint64_t i = 0; i < units && !r.failed(); ++i) r.bits(idBits);
        } else if (mapType != 1) {
            return false;
        }
    }
    if (r.ue() > 31 || r.ue() > 31) return false;  // num_ref_idx_l0/l1_default_active_minus1
    r.bit();                                       // weighted_pred_flag
    if (r.bits(2) > 2) return false;               // weighted_bipred_idc
    const int32_t qp = r.se(), qs = r.se(), chromaOffset = r.se();
    if (qp < -62 || qp > 25 || qs < -26 || qs > 25 || chromaOffset < -12 || chromaOffset > 12) return false;
    r.bit();  // deblocking_filter_control_present_flag
    r.bit();  // constrained_intra_pred_flag
    p->redundantPicCntPresent = r.bit() != 0;
    return !r.failed();
}

// The slice header fields that tell pictures apart (H.264 7.4.1.2.4).
struct Slice {
    uint32_t ppsId = 0;
    uint32_t frameNum = 0;
    bool field = false;
    bool bottom = false;
    bool ref = false;   // nal_ref_idc != 0
    bool idr = false;
    uint32_t idrPicId = 0;
    uint32_t pocType = 0;
    uint32_t pocLsb = 0;
    int32_t deltaBottom = 0;
    int32_t delta0 = 0;
    int32_t delta1 = 0;
    uint32_t redundantPicCnt = 0;
};

using SpsTable = std::array<std::shared_ptr<const Sps>, 32>;
using PpsTable = std::array<std::shared_ptr<const Pps>, 256>;

// Parses the start of a slice (type 1, 2 or 5; header byte first) with the
// PPS and SPS it names. False when they are unknown or the header is not one
// a conforming stream can hold.
bool ParseSlice(const uint8_t *unit, size_t n, const SpsTable &spss, const PpsTable &ppss, Slice *s,
                std::shared_ptr<const Sps> *spsUsed, std::shared_ptr<const Pps> *ppsUsed) {
    if (n < 2) return false;
    const int refIdc = (unit[0] >> 5) & 3;
    s->idr = (unit[0] & 0x1F) == 5;
    s->ref = refIdc != 0;
    if (s->idr && !s->ref) return false;
    BitReader r(H264Rbsp(unit + 1, n - 1));
    const uint32_t firstMb = r.ue();
    const uint32_t sliceType = r.ue();
    s->ppsId = r.ue();
    if (r.failed() || sliceType > 9 || s->ppsId > 255) return false;
    // An IDR picture holds only I or SI slices.
    if (s->idr && sliceType % 5 != 2 && sliceType % 5 != 4) return false;
    const std::shared_ptr<const Pps> &pps = ppss[s->ppsId];
    if (!pps) return false;
    const std::shared_ptr<const Sps> &sps = spss[pps->spsId];
    if (!sps) return false;
    if (firstMb >= sps->frameMbs) return false;
    if (sps->separateColourPlane && r.bits(2) > 2) return false;  // colour_plane_id
    s->frameNum = r.bits(sps->log2MaxFrameNum);
    if (s->idr && s->frameNum != 0) return false;
    if (!sps->frameMbsOnly) {
        s->field = r.bit() != 0;
        if (s->field) s->bottom = r.bit() != 0;
    }
    if (s->idr) {
        s->idrPicId = r.ue();
        if (s->idrPicId > 65535) return false;
    }
    s->pocType = sps->pocType;
    if (sps->pocType == 0) {
        s->pocLsb = r.bits(sps->log2MaxPocLsb);
        if (pps->bottomFieldPicOrderPresent && !s->field) s->deltaBottom = r.se();
    }
    if (sps->pocType == 1 && !sps->deltaPicOrderAlwaysZero) {
        s->delta0 = r.se();
        if (pps->bottomFieldPicOrderPresent && !s->field) s->delta1 = r.se();
    }
    if (pps->redundantPicCntPresent) {
        s->redundantPicCnt = r.ue();
        if (s->redundantPicCnt > 127) return false;
    }
    if (r.failed()) return false;
    *spsUsed = sps;
    *ppsUsed = pps;
    return true;
}

// H.264 7.4.1.2.4: `cur`, a primary slice, starts another primary coded
// picture than `prev`, the primary slice before it.
bool StartsNewPicture(const Slice &prev, const Slice &cur) {
    if (cur.frameNum != prev.frameNum || cur.ppsId != prev.ppsId || cur.field != prev.field) return true;
    if (cur.field && cur.bottom != prev.bottom) return true;
    if (cur.ref != prev.ref) return true;  // nal_ref_idc differs with one of them 0
    if (cur.pocType == 0 && prev.pocType == 0 && (cur.pocLsb != prev.pocLsb || cur.deltaBottom != prev.deltaBottom))
        return true;
    if (cur.pocType == 1 && prev.pocType == 1 && (cur.delta0 != prev.delta0 || cur.delta1 != prev.delta1))
        return true;
    if (cur.idr != prev.idr) return true;
    return cur.idr && prev.idr && cur.idrPicId != prev.idrPicId;
}

// Bytes of a sample read at a time by the zero rule.
constexpr size_t kEscapeCheckPiece = 64 * 1024;

// The NAL unit at [at, at + n) holds no 00 00 00, 00 00 01 nor 00 00 02
// and does not end in 00. `piece` is the caller's buffer.
bool UnitEscaped(H264ByteSource &source, uint64_t at, uint32_t n, std::vector<uint8_t> &piece) {
    piece.resize(kEscapeCheckPiece);
    int zeros = 0;   // zero bytes right before the byte at hand
    for (uint64_t done = 0; done < n;) {
        const size_t m = size_t(std::min<uint64_t>(piece.size(), n - done));
        if (!source.read(at + done, piece.data(), m)) return false;
        const uint8_t *p = piece.data();
        size_t i = 0;
        // The bytes the last piece ended on.
        for (; i < m && i < 2; ++i) {
            if (zeros >= 2 && p[i] <= 2) return false;
            zeros = p[i] == 0 ? zeros + 1 : 0;
        }
        // Inside the piece a pattern needs p[i] <= 2 and two zeros before it:
        // a byte above 2 lets the scan skip ahead by three.
        while (i < m) {
            if (p[i] > 2) {
                i += 3;
            } else if (p[i - 1] == 0 && p[i - 2] == 0) {
                return false;
            } else {
                ++i;
            }
        }
        if (m >= 2) zeros = p[m - 1] != 0 ? 0 : p[m - 2] != 0 ? 1 : 2;
        done += m;
    }
    return zeros == 0;
}

// Bytes of a unit (from its header byte on) holding 00 00 00, 00 00 01 or
// 00 00 02, which no escaped unit holds.
bool HoldsUnescapedZeros(const uint8_t *p, size_t n) {
    for (size_t i = 2; i < n; ++i)
        if (p[i] <= 2 && p[i - 1] == 0 && p[i - 2] == 0) return true;
    return false;
}

// Every unit of the sample at [offset, offset + size): length-prefixed,
// filling it exactly, each whole by the zero rule.
bool SampleUnitsEscaped(H264ByteSource &source, uint64_t offset, uint64_t size, std::vector<uint8_t> &piece) {
    for (uint64_t p = 0; p < size;) {
        uint8_t b[4];
        if (size - p < 4 || !source.read(offset + p, b, sizeof b)) return false;
        const uint32_t n = H264BigEndian32(b);
        if (n == 0 || n > size - p - 4) return false;
        if (!UnitEscaped(source, offset + p + 4, n, piece)) return false;
        p += 4 + uint64_t(n);
    }
    return true;
}

// One access unit of the walk.
struct AccessUnit {
    uint64_t start = 0;
    bool hasPicture = false;   // its primary coded picture has begun
    bool key = false;
    bool pairedWithHeld = false;  // second field of the held first field
    Slice first;                  // its first primary slice
    std::shared_ptr<const Sps> sps;
    std::shared_ptr<const Pps> pps;
};

class Walker {
public:
    Walker(H264ByteSource &source, uint64_t from, uint64_t end, const MP4ParameterSets &known,
           const H264WalkLimits &limits, const std::function<bool(const H264WalkedSample &)> &onSample)
        : m_source(source), m_from(from), m_end(end), m_limits(limits), m_onSample(onSample) {
        m_result.keptEnd = from;
        Sps sps;
        if (!known.sps.empty() && ParseSps(known.sps.data(), known.sps.size(), &sps)) {
            m_knownPastLevels = !sps.withinLevels;
            sps.unit = std::make_shared<const Bytes>(known.sps);
            m_size = {sps.width, sps.height};
            m_spss[sps.id] = std::make_shared<const Sps>(std::move(sps));
        }
        Pps pps;
        if (!known.pps.empty() && ParsePps(known.pps.data(), known.pps.size(), &pps)) {
            pps.unit = std::make_shared<const Bytes>(known.pps);
            m_ppss[pps.id] = std::make_shared<const Pps>(std::move(pps));
        }
    }

    H264WalkResult run();

private:
    // What handling one unit gives: go on, or stop (m_result filled in).
    enum class Step { Next, Stop };

    Step stop(H264WalkStop why, uint64_t at) {
        m_result.stop = why;
        m_result.stopAt = at;
        return Step::Stop;
    }
    // Where the next access unit starts when one starts now: at the first
    // unit that may begin one (pending) or at the unit at hand.
    uint64_t boundary(uint64_t at) const { return m_pending ? *m_pending : at; }
    Step unit(uint64_t at, uint32_t length, uint8_t header);
    Step slice(uint64_t at, uint32_t length, uint8_t header);
    Step parameterSet(uint64_t at, uint32_t length, uint8_t header);
    Step beginPicture(const Slice &s, const std::shared_ptr<const Sps> &sps, const std::shared_ptr<const Pps> &pps);
    Step completeAccessUnit(uint64_t end);
    Step hand(const AccessUnit &first, uint64_t end, bool key);
    Step atBox(uint64_t at);

    H264ByteSource &m_source;
    const uint64_t m_from, m_end;
    const H264WalkLimits m_limits;
    const std::function<bool(const H264WalkedSample &)> &m_onSample;
    H264WalkResult m_result;
    bool m_handedAny = false;
    bool m_knownPastLevels = false;   // the SPS the media starts with claims too much
    std::vector<uint8_t> m_piece;     // the zero rule's reading buffer

    SpsTable m_spss;
    PpsTable m_ppss;
    std::optional<std::pair<int, int>> m_size;   // the picture size of the walk

    AccessUnit m_cur;
    Slice m_lastPrimary;   // the last primary slice of m_cur
    // A complete access unit holding a first field: handed over with its
    // second field, or alone once the next picture shows it has none.
    std::optional<AccessUnit> m_held;
    uint64_t m_heldEnd = 0;
    // After m_cur's last slice so far: the first of the units (types 14 to
    // 18) that begin the next access unit if a new picture follows, and stay
    // in this one if another slice of this picture does.
    std::optional<uint64_t> m_pending;
};

H264WalkResult Walker::run() {
    m_cur.start = m_from;
    uint64_t at = m_from;
    if (m_knownPastLevels) {
        stop(H264WalkStop::PastLevels, m_from);
        return m_result;
    }
    for (;;) {
        if (at >= m_end) {
            stop(H264WalkStop::End, m_end);
            break;
        }
        uint8_t head[16];
        const size_t avail = size_t(std::min<uint64_t>(sizeof head, m_end - at));
        if (!m_source.read(at, head, avail)) {
            stop(H264WalkStop::End, at);
            break;
        }
        // The index the recorder writes right after the last whole frame.
        if (avail >= 8 && std::memcmp(head + 4, "moov", 4) == 0 &&
            (avail < 16 || std::memcmp(head + 12, "mvhd", 4) == 0)) {
            atBox(at);
            break;
        }
        if (avail < 4) {
            stop(H264WalkStop::End, at);
            break;
        }
        const uint32_t length = H264BigEndian32(head);
        if (length == 0) {
            stop(H264WalkStop::NotAUnit, at);
            break;
        }
        if (avail < 5) {
            stop(H264WalkStop::End, at);
            break;
        }
        const uint8_t header = head[4];
        if (header & 0x80) {
            stop(H264WalkStop::NotAUnit, at);
            break;
        }
        // A unit the written end cuts off proves nothing, not even that the
        // access unit before it ended: its bytes past the tear may be anything.
        if (length > m_end - at - 4) {
            stop(H264WalkStop::End, at);
            break;
        }
        // A NAL unit never ends in a zero byte (H.264 7.4.1), and the
        // recorder stores units without the zeros that may follow them. One
        // that does is a torn unit the file system completed with the zeros
        // of the block the tear ended in: its header may even parse.
        uint8_t last = 0;
        if (!m_source.read(at + 4 + uint64_t(length) - 1, &last, 1) || last == 0) {
            stop(H264WalkStop::NotAUnit, at);
            break;
        }
        // A unit that is no slice counts by its type, or is a parameter set
        // read whole: one the zero rule finds torn may not stand where it
        // was written (a second field's slice whose header became zeros
        // reads as a unit of type 0), so nothing before it has evidence.
        // Slices are read for their header here, and whole when their
        // sample is handed over.
        const int type = header & 0x1F;
        const bool slice = (type >= 1 && type <= 5) || type == 20 || type == 21;
        if (!slice && length <= m_limits.maxSampleBytes && !UnitEscaped(m_source, at + 4, length, m_piece)) {
            stop(H264WalkStop::Torn, at);
            break;
        }
        if (unit(at, length, header) == Step::Stop) break;
        const uint64_t unitEnd = at + 4 + uint64_t(length);
        // The smallest sample this unit can end up in.
        const uint64_t holder = m_pending ? *m_pending : (m_cur.pairedWithHeld && m_held ? m_held->start : m_cur.start);
        if (unitEnd - holder > m_limits.maxSampleBytes) {
            stop(H264WalkStop::TooLarge, holder);
            break;
        }
        at = unitEnd;
    }
    return m_result;
}

Walker::Step Walker::unit(uint64_t at, uint32_t length, uint8_t header) {
    const int type = header & 0x1F;
    switch (type) {
    case 1:
    case 2:
    case 5:
        return slice(at, length, header);
    case 3:
    case 4:
        // Data partitions B and C carry no picture header: they go with the
        // partition A before them. Without one they belong to nothing known.
        if (!m_cur.hasPicture) return stop(H264WalkStop::NotAUnit, at);
        m_pending.reset();
        return Step::Next;
    case 6:
    case 9:
        // A delimiter comes first in an access unit and SEI comes before its
        // picture: after a slice either one begins the next access unit.
        if (m_cur.hasPicture) return completeAccessUnit(boundary(at));
        return Step::Next;
    case 7:
    case 8:
        return parameterSet(at, length, header);
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
        // A prefix unit comes before every base-layer slice, so whether it
        // begins a new access unit shows only at the slice after it.
        if (m_cur.hasPicture && !m_pending) m_pending = at;
        return Step::Next;
    default:
        // 10 to 13, 19 to 23, 0 and 24 to 31 (end of sequence or stream,
        // filler, SPS extension, auxiliary and extension slices, unspecified
        // types cameras fill with their own data) stay where they are.
        return Step::Next;
    }
}

Walker::Step Walker::slice(uint64_t at, uint32_t length, uint8_t header) {
    const size_t n = std::min<size_t>(length, kSliceHeaderBytes);
    Bytes bytes(n);
    bytes[0] = header;
    if (n > 1 && !m_source.read(at + 5, bytes.data() + 1, n - 1)) return stop(H264WalkStop::End, at);
    // A slice header the zero rule finds torn tells nothing of where its
    // picture starts: the picture before it keeps no evidence either.
    if (HoldsUnescapedZeros(bytes.data(), n)) return stop(H264WalkStop::Torn, at);
    Slice s;
    std::shared_ptr<const Sps> sps;
    std::shared_ptr<const Pps> pps;
    // A slice the walk cannot read might begin the next picture or belong to
    // this one: nothing after it can be cut with certainty, and the access
    // unit it would close has no evidence of its end. The walk ends there.
    if (!ParseSlice(bytes.data(), n, m_spss, m_ppss, &s, &sps, &pps)) return stop(H264WalkStop::NotAUnit, at);
    if (s.redundantPicCnt > 0) {
        // A redundant picture follows its primary picture in the same access
        // unit; it never begins one.
        if (!m_cur.hasPicture) return stop(H264WalkStop::NotAUnit, at);
        m_pending.reset();
        return Step::Next;
    }
    if (!m_cur.hasPicture) {
        if (beginPicture(s, sps, pps) == Step::Stop) return Step::Stop;
    } else if (StartsNewPicture(m_lastPrimary, s)) {
        if (completeAccessUnit(boundary(at)) == Step::Stop) return Step::Stop;
        if (beginPicture(s, sps, pps) == Step::Stop) return Step::Stop;
    } else {
        m_pending.reset();   // the units before it were inside this picture
    }
    m_lastPrimary = s;
    if (s.idr) m_cur.key = true;
    return Step::Next;
}

// An SPS or PPS after a slice begins the next access unit. H.264 would let
// one sit between two slices of a picture, but encoders put them before a
// picture; so a parameter set whole before a tear keeps the frame before it
// (a tear lands most often in a key frame's large slice, right after its
// SPS and PPS). It counts only when it parses.
Walker::Step Walker::parameterSet(uint64_t at, uint32_t length, uint8_t header) {
    if (length > m_limits.maxParameterSetBytes) return stop(H264WalkStop::TooLarge, at);
    auto unit = std::make_shared<Bytes>(length);
    (*unit)[0] = header;
    if (length > 1 && !m_source.read(at + 5, unit->data() + 1, length - 1)) return stop(H264WalkStop::End, at);
    if ((header & 0x1F) == 7) {
        Sps sps;
        if (!ParseSps(unit->data(), unit->size(), &sps)) return stop(H264WalkStop::NotAUnit, at);
        if (!sps.withinLevels) return stop(H264WalkStop::PastLevels, at);
        if (m_size && (sps.width != m_size->first || sps.height != m_size->second))
            return stop(H264WalkStop::NewPictureSize, m_cur.hasPicture ? boundary(at) : m_cur.start);
        if (m_cur.hasPicture && completeAccessUnit(boundary(at)) == Step::Stop) return Step::Stop;
        sps.unit = std::move(unit);
        const uint32_t id = sps.id;
        m_spss[id] = std::make_shared<const Sps>(std::move(sps));
    } else {
        Pps pps;
        if (!ParsePps(unit->data(), unit->size(), &pps)) return stop(H264WalkStop::NotAUnit, at);
        if (m_cur.hasPicture && completeAccessUnit(boundary(at)) == Step::Stop) return Step::Stop;
        pps.unit = std::move(unit);
        const uint32_t id = pps.id;
        m_ppss[id] = std::make_shared<const Pps>(std::move(pps));
    }
    return Step::Next;
}

// Fields that make one frame (a complementary field pair): opposite parity,
// the same frame_num, both reference or both not, and the second an IDR
// picture only when the first is one.
bool CompletesFieldPair(const Slice &first, const Slice &second) {
    return first.field && second.field && first.bottom != second.bottom && first.frameNum == second.frameNum &&
           first.ref == second.ref && (!second.idr || first.idr);
}

Walker::Step Walker::beginPicture(const Slice &s, const std::shared_ptr<const Sps> &sps,
                                  const std::shared_ptr<const Pps> &pps) {
    m_cur.hasPicture = true;
    m_cur.first = s;
    m_cur.sps = sps;
    m_cur.pps = pps;
    if (!m_size) m_size = std::make_pair(sps->width, sps->height);
    if (m_held) {
        if (CompletesFieldPair(m_held->first, s)) {
            m_cur.pairedWithHeld = true;
        } else {
            // The field before has no second field: it is a frame of its own.
            const AccessUnit held = *m_held;
            m_held.reset();
            return hand(held, m_heldEnd, held.key);
        }
    }
    return Step::Next;
}

// m_cur ends at `end` (the next access unit's first unit lies whole there):
// hand it over, or hold it when it is a first field.
Walker::Step Walker::completeAccessUnit(uint64_t end) {
    const AccessUnit done = m_cur;
    m_cur = AccessUnit();
    m_cur.start = end;
    m_pending.reset();
    if (done.pairedWithHeld && m_held) {
        const AccessUnit first = *m_held;
        m_held.reset();
        return hand(first, end, first.key || done.key);
    }
    if (done.first.field) {
        m_held = done;
        m_heldEnd = end;
        return Step::Next;
    }
    return hand(done, end, done.key);
}

Walker::Step Walker::hand(const AccessUnit &first, uint64_t end, bool key) {
    H264WalkedSample sample;
    sample.offset = first.start;
    sample.size = end - first.start;
    sample.key = key;
    // Bytes no escaped unit holds are where a tear's gap was filled (with
    // zeros, or an older file's bytes) and later bytes written after it: the
    // headers around them read whole, and a decoder may pass them too.
    if (!SampleUnitsEscaped(m_source, sample.offset, sample.size, m_piece))
        return stop(H264WalkStop::Torn, sample.offset);
    if (m_onSample && !m_onSample(sample)) return stop(H264WalkStop::Refused, sample.offset);
    if (!m_handedAny) {
        m_handedAny = true;
        m_result.firstSets.sps = *first.sps->unit;
        m_result.firstSets.pps = *first.pps->unit;
    }
    m_result.keptEnd = end;
    return Step::Next;
}

Walker::Step Walker::atBox(uint64_t at) {
    // The recorder writes its index right after the last whole frame, so
    // the access unit before the box is whole, and a field still waiting for
    // its second field has none.
    if (m_cur.hasPicture && completeAccessUnit(boundary(at)) == Step::Stop) return Step::Stop;
    if (m_held) {
        const AccessUnit held = *m_held;
        m_held.reset();
        if (hand(held, m_heldEnd, held.key) == Step::Stop) return Step::Stop;
    }
    return stop(H264WalkStop::Box, at);
}

}  // namespace

H264WalkResult WalkAccessUnits(H264ByteSource &source, uint64_t from, uint64_t end, const MP4ParameterSets &known,
                               const H264WalkLimits &limits,
                               const std::function<bool(const H264WalkedSample &)> &onSample) {
    Walker walker(source, from, end, known, limits, onSample);
    return walker.run();
}

bool H264SpsFrameRate(const uint8_t *sps, size_t length, int *fps) {
    H264Sps parsed;
    if (!H264ReadSps(sps, length, &parsed) || !SpsInRange(parsed) || !parsed.hasTiming) return false;
    const uint32_t unitsInTick = parsed.numUnitsInTick;
    const uint32_t timeScale = parsed.timeScale;
    if (unitsInTick == 0 || timeScale == 0) return false;
    const double rate = double(timeScale) / (2.0 * double(unitsInTick));
    if (!(rate >= 0.5 && rate < 240.5)) return false;
    const long rounded = std::lround(rate);
    if (rounded < 1 || rounded > 240) return false;
    if (fps) *fps = int(rounded);
    return true;
}

bool H264SpsWithinLevels(const H264Sps &sps) {
    const uint64_t mbs = sps.frameMbs();
    if (mbs == 0 || mbs > kH264MaxFrameMbs) return false;
    if (sps.maxNumRefFrames > std::min<uint64_t>(kMaxDpbFrames, kMaxDpbMbs / mbs)) return false;
    // What libavcodec's H.264 decoder takes: one bit depth for luma and
    // chroma, of 8, 9, 10, 12 or 14 bits, and the colour planes together.
    if (sps.separateColourPlane || sps.bitDepthLumaMinus8 != sps.bitDepthChromaMinus8 || sps.bitDepthLumaMinus8 > 6)
        return false;
    const uint32_t depth = sps.bitDepthLumaMinus8 + 8;
    return depth == 8 || depth == 9 || depth == 10 || depth == 12 || depth == 14;
}

bool H264SampleUnitsEscaped(H264ByteSource &source, uint64_t offset, uint64_t size) {
    if (size == 0) return false;   // a sample holds at least one unit
    std::vector<uint8_t> piece;
    return SampleUnitsEscaped(source, offset, size, piece);
}
