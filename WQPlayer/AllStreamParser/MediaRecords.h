#pragma once
// Plain records the device parsers hand to the player through the record queues.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#pragma pack(push, 4)
struct _DateTime {
    int16_t year;        // full year, e.g. 2014
    int16_t month;       // 1..12
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    int32_t minsecond;   // milliseconds
};
#pragma pack(pop)
static_assert(sizeof(_DateTime) == 12, "_DateTime is 12 bytes");
static_assert(offsetof(_DateTime, minsecond) == 8, "_DateTime layout");

struct _FrameInfo {
    uint8_t *pContent;     // payload, a malloc'd block owned by the record
    uint32_t nLength;      // payload length in bytes
    int32_t nMediaType;    // 0 video, 11 audio
    uint32_t nTimeStamp;   // milliseconds
    uint32_t nFrameRate;   // 0 when the device did not report one
    int32_t nWidth;
    int32_t nHeight;
    int32_t nFrameType;    // 1 key frame
};

struct _AlarmInfo {
    int16_t nAlarmType;    // 2 motion, 3 video loss, 4 disk low, 5 blind, 7 disk failure, 20 local input
    int16_t Channel;
    _DateTime AlarmTime;
    uint32_t nReserved1;
    uint32_t nReserved2;
};
static_assert(sizeof(_AlarmInfo) == 24, "_AlarmInfo is 24 bytes");

struct _VideoFileInfo {
    char *pFileName;            // heap copy of the name owned by the record, or null
    uint32_t nFileNameLength;
    char VideoFileName[128];    // zero-padded
    uint32_t nFileSize;
    int16_t nFileType;
    int16_t Channel;
    _DateTime StartTime;
    _DateTime EndTime;
    uint32_t nParam1;
    uint32_t nParam2;
};

// Caller-owned copy of a queued frame: the record with pContent pointing into
// data. The queue fills it while it holds its lock, so the producer can never
// reuse or free the payload while it is being copied.
//
// Copies and moves keep that promise: a copy's pContent points into the copy's
// own data (never into the original's), so copies may be kept in containers
// and outlive the original. A moved-from copy is left empty.
struct FrameCopy {
    _FrameInfo info{};
    std::vector<uint8_t> data;

    FrameCopy() = default;
    FrameCopy(const FrameCopy &other) : info(other.info), data(other.data) { info.pContent = Rebase(other); }
    FrameCopy(FrameCopy &&other) noexcept : info(other.info) {
        const ptrdiff_t at = Offset(other);
        data = std::move(other.data);
        info.pContent = at >= 0 ? data.data() + at : other.info.pContent;
        other.Reset();
    }
    FrameCopy &operator=(const FrameCopy &other) {
        if (this != &other) {
            info = other.info;
            data = other.data;
            info.pContent = Rebase(other);
        }
        return *this;
    }
    FrameCopy &operator=(FrameCopy &&other) noexcept {
        if (this != &other) {
            const ptrdiff_t at = Offset(other);
            info = other.info;
            data = std::move(other.data);
            info.pContent = at >= 0 ? data.data() + at : other.info.pContent;
            other.Reset();
        }
        return *this;
    }

private:
    // Where other's payload pointer lies inside other's data, or -1.
    static ptrdiff_t Offset(const FrameCopy &other) {
        const uint8_t *p = other.info.pContent;
        const uint8_t *b = other.data.data();
        if (!p || !b || p < b || p > b + other.data.size()) return -1;
        return p - b;
    }
    uint8_t *Rebase(const FrameCopy &other) {
        const ptrdiff_t at = Offset(other);
        return at >= 0 ? data.data() + at : other.info.pContent;
    }
    void Reset() {
        info = _FrameInfo{};
        data.clear();
    }
};

// Caller-owned copy of a queued recording description. info.pFileName points
// into name (or is null when the record had no name buffer); copies and moves
// point into their own name, and a moved-from copy is left empty.
struct VideoFileCopy {
    _VideoFileInfo info{};
    std::string name;

    VideoFileCopy() = default;
    VideoFileCopy(const VideoFileCopy &other) : info(other.info), name(other.name) {
        if (other.OwnsName()) info.pFileName = &name[0];
    }
    VideoFileCopy(VideoFileCopy &&other) noexcept : info(other.info) {
        const bool owned = other.OwnsName();
        name = std::move(other.name);
        if (owned) info.pFileName = &name[0];
        other.Reset();
    }
    VideoFileCopy &operator=(const VideoFileCopy &other) {
        if (this != &other) {
            info = other.info;
            name = other.name;
            if (other.OwnsName()) info.pFileName = &name[0];
        }
        return *this;
    }
    VideoFileCopy &operator=(VideoFileCopy &&other) noexcept {
        if (this != &other) {
            const bool owned = other.OwnsName();
            info = other.info;
            name = std::move(other.name);
            if (owned) info.pFileName = &name[0];
            other.Reset();
        }
        return *this;
    }

private:
    bool OwnsName() const {
        const char *p = info.pFileName;
        return p && p >= name.data() && p <= name.data() + name.size();
    }
    void Reset() {
        info = _VideoFileInfo{};
        name.clear();
    }
};

// Attaches a copy of bytes as the frame's payload (freeing any earlier one).
// Returns false when the block cannot be allocated.
bool SetFramePayload(_FrameInfo *frame, const void *bytes, uint32_t length);
// Attaches a copy of a recording name as the record's name buffer.
bool SetVideoFileName(_VideoFileInfo *file, const char *name, uint32_t length);
