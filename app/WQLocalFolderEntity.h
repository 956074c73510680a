#pragma once
// The local browsers' folder scanner.
//
// Recordings: every file below a device's folder (subfolders included) whose
// extension is one of the filters and whose name, read as
// "CC?YYYYMMDD?HHMMSS" (channel + 1, then the time the recorder gave it), is
// of the wanted day becomes a recording record. Names shorter than the
// pattern read their missing fields as 0. A channel filter n >= 1 keeps the
// files whose channel field is n, and every file of the subfolder named n.
//
// Snapshots: the folder's own files (no subfolders) whose extension is one of
// the filters, listed once and cached.
//
// Paths are bytes as the file system gives them (names need not be UTF-8).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "MediaRecords.h"

// A date and time of the browsers (the fields of _DateTime).
class DateTime {
public:
    int16_t year() const { return _year; }
    void setYear(int16_t v) { _year = v; }
    int16_t month() const { return _month; }
    void setMonth(int16_t v) { _month = v; }
    uint8_t day() const { return _day; }
    void setDay(uint8_t v) { _day = v; }
    uint8_t hour() const { return _hour; }
    void setHour(uint8_t v) { _hour = v; }
    uint8_t minute() const { return _minute; }
    void setMinute(uint8_t v) { _minute = v; }
    uint8_t second() const { return _second; }
    void setSecond(uint8_t v) { _second = v; }
    int32_t minsecond() const { return _minsecond; }
    void setMinsecond(int32_t v) { _minsecond = v; }

private:
    int16_t _year = 0;
    int16_t _month = 0;
    uint8_t _day = 0;
    uint8_t _hour = 0;
    uint8_t _minute = 0;
    uint8_t _second = 0;
    int32_t _minsecond = 0;
};

// One file of the snapshot browser.
class LocalFileItem {
public:
    const std::string &fileName() const { return _fileName; }   // the full path
    void setFileName(const std::string &v) { _fileName = v; }
    int fileNameLength() const { return _fileNameLength; }
    void setFileNameLength(int v) { _fileNameLength = v; }
    int fileSize() const { return _fileSize; }
    void setFileSize(int v) { _fileSize = v; }
    int fileType() const { return _fileType; }
    void setFileType(int v) { _fileType = v; }
    int channel() const { return _channel; }
    void setChannel(int v) { _channel = v; }
    const DateTime &startTime() const { return _startTime; }
    void setStartTime(const DateTime &v) { _startTime = v; }
    const DateTime &endTime() const { return _endTime; }
    void setEndTime(const DateTime &v) { _endTime = v; }
    uint32_t param1() const { return nParam1; }
    void setParam1(uint32_t v) { nParam1 = v; }
    uint32_t param2() const { return nParam2; }
    void setParam2(uint32_t v) { nParam2 = v; }

    // As an image browser item: the path is the representation and the id;
    // the title is the file's name.
    const std::string &imageRepresentation() const { return _fileName; }
    const std::string &imageUID() const { return _fileName; }
    std::string imageTitle() const;

private:
    std::string _fileName;
    int _fileNameLength = 0;
    int _fileSize = 0;
    int _fileType = 0;
    int _channel = 0;
    DateTime _startTime;
    DateTime _endTime;
    uint32_t nParam1 = 0;
    uint32_t nParam2 = 0;
};

// One local recording: the record, whose pFileName points into path (the
// full path's bytes, no terminating zero counted). Copies share the buffer,
// so the pointer stays valid as long as any copy lives.
struct WQLocalRecord {
    _VideoFileInfo info{};
    std::shared_ptr<const std::string> path;
    // The path again, as bytes.
    std::string filePath() const { return path ? *path : std::string(); }
};

class WQLocalFolderEntity {
public:
    explicit WQLocalFolderEntity(std::string folder);

    const std::vector<std::string> &filters() const { return _filters; }
    void setFilters(std::vector<std::string> filters) { _filters = std::move(filters); }

    // The recordings of start's day (the end is not used); channel n >= 1
    // narrows them to channel n (see above), 0 takes every channel.
    std::vector<WQLocalRecord> childrenWithstart(const _DateTime &start, const _DateTime &end, int channel);
    std::vector<WQLocalRecord> children();
    // The recording scan of one folder.
    std::vector<WQLocalRecord> _children(const std::string &folder);
    // The snapshot scan; nothing when the folder cannot be listed. Cached:
    // later calls give the first result.
    std::optional<std::vector<std::shared_ptr<LocalFileItem>>> childrenImage();

    // The decimal field at [position, position + length) of a name, read as
    // its leading digits (blanks and a sign allowed first); characters past
    // the name's end are missing, and a field with no digits reads 0.
    static int nameField(const std::string &name, size_t position, size_t length);
    // The text after the last '.' of a name's last component ("" when none).
    static std::string extension(const std::string &name);

private:
    bool wanted(const std::string &name) const;

    std::mutex _lock;
    std::string _folerURL;
    std::optional<std::vector<std::shared_ptr<LocalFileItem>>> _imageChildren;
    std::vector<std::string> _filters;
    _DateTime _currentTime{};
    int _channel = 0;
};

// "%.1fM" of a size in bytes (1572864 gives "1.5M").
std::string WQLocalSizeText(uint32_t bytes);
