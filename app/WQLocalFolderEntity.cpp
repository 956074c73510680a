/*
 * Scans a device folder on disk for recordings and snapshots. Walk and ListFolder gather the file
 * names, wanted keeps those whose extension is one of the filters, and nameField reads the channel
 * and time out of each name. For recordings, childrenWithstart stores the day and channel under
 * _lock, then children rescans on every call. For snapshots, childrenImage lists the folder's own
 * files once and keeps the list.
 */
#include "WQLocalFolderEntity.h"

#include <QFile>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>


namespace {

// With no '/' the whole string is the name, so a bare name comes back unchanged.
std::string LastComponent(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty base gives b as it is, and a base that already ends in '/' gets no second one.
std::string Join(const std::string &a, const std::string &b) {
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

// The entries of one folder, sorted by name; false when it cannot be listed.
bool ListFolder(const std::string &folder, std::vector<std::string> &names) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir) return false;
    // readdir gives entries in no set order, so sorting afterwards makes the results repeat from
    // one scan to the next.
    while (struct dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.push_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

// Every file below folder, as paths relative to it. Links to folders are not
// followed (no loops); the depth is bounded.
void Walk(const std::string &folder, const std::string &relative, int depth, std::vector<std::string> &files) {
    // The bound stops the recursion 33 levels down; anything deeper is skipped without a report.
    if (depth > 32) return;
    std::vector<std::string> names;
    if (!ListFolder(relative.empty() ? folder : Join(folder, relative), names)) return;
    for (const std::string &name : names) {
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        // lstat does not follow links, so a link to a folder is not S_ISDIR and is listed as a
        // file rather than walked. An entry that cannot be stat'ed is dropped.
        if (::lstat(Join(folder, rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            Walk(folder, rel, depth + 1, files);
        else
            files.push_back(rel);
    }
}

}  // namespace

std::string LocalFileItem::imageTitle() const { return LastComponent(_fileName); }

std::string WQLocalSizeText(uint32_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fM", static_cast<double>(bytes) / 1048576.0);
    return text;
}

WQLocalFolderEntity::WQLocalFolderEntity(std::string folder) : _folerURL(std::move(folder)) {}

int WQLocalFolderEntity::nameField(const std::string &name, size_t position, size_t length) {
    // A position past the end reads 0 rather than throwing from substr, and substr cuts the length
    // down to what remains. For example, " -7x" at position 0 with length 4 skips the blank, takes
    // the sign and reads -7.
    if (position >= name.size()) return 0;
    const std::string field = name.substr(position, length);
    size_t i = 0;
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) negative = field[i++] == '-';
    int value = 0;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i) value = value * 10 + (field[i] - '0');
    return negative ? -value : value;
}

std::string WQLocalFolderEntity::extension(const std::string &name) {
    const std::string last = LastComponent(name);
    size_t dot = last.rfind('.');
    // A leading dot (".mp4") counts as a hidden name with no extension.
    if (dot == std::string::npos || dot == 0) return std::string();
    return last.substr(dot + 1);
}

bool WQLocalFolderEntity::wanted(const std::string &name) const {
    const std::string ext = extension(name);
    // The match is exact and case-sensitive: "MP4" does not match a filter "mp4".
    return std::find(_filters.begin(), _filters.end(), ext) != _filters.end();
}

std::vector<WQLocalRecord> WQLocalFolderEntity::childrenWithstart(const _DateTime &start, const _DateTime &,
                                                                   int channel) {
    {
        std::lock_guard<std::mutex> guard(_lock);
        _currentTime = start;
        // A negative channel is stored as 0, which means every channel. _currentTime and _channel
        // are set under the lock before children() takes it again to scan.
        _channel = channel > 0 ? channel : 0;
    }
    return children();
}

std::vector<WQLocalRecord> WQLocalFolderEntity::children() { return _children(_folerURL); }

std::vector<WQLocalRecord> WQLocalFolderEntity::_children(const std::string &folder) {
    std::lock_guard<std::mutex> guard(_lock);
    std::vector<WQLocalRecord> result;
    if (folder.empty()) return result;
    std::vector<std::string> files;
    Walk(folder, std::string(), 0, files);
    const std::string channelFolder = std::to_string(_channel);
    for (const std::string &rel : files) {
        if (!wanted(rel)) continue;
        const std::string name = LastComponent(rel);
        const int channel = nameField(name, 0, 2);
        const int year = nameField(name, 3, 4);
        // Each date field is read only after the one before it matches, so most files of other
        // days are dropped after one field.
        if (year != _currentTime.year) continue;
        const int month = nameField(name, 7, 2);
        if (month != _currentTime.month) continue;
        const int day = nameField(name, 9, 2);
        if (day != _currentTime.day) continue;
        if (_channel > 0) {
            // This compares rel's first characters with, for example, "3/". A file is then kept
            // either by its own channel field or by sitting directly under the top-level folder
            // named after the channel.
            const bool inChannelFolder = rel.compare(0, channelFolder.size() + 1, channelFolder + "/") == 0;
            if (channel != _channel && !inChannelFolder) continue;
        }

        WQLocalRecord record;
        auto path = std::make_shared<std::string>(Join(folder, rel));
        _VideoFileInfo &info = record.info;
        // The record is zeroed first, so fields not set below (the end time, for one) stay 0.
        std::memset(&info, 0, sizeof info);
        info.pFileName = path->data();
        info.nFileNameLength = static_cast<uint32_t>(path->size());
        struct stat st;
        if (::stat(path->c_str(), &st) == 0)
            info.nFileSize = st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
        info.nFileType = 1;
        // Names carry channel + 1, so "03" is stored as Channel 2.
        info.Channel = static_cast<int16_t>(channel - 1);
        info.StartTime.year = static_cast<int16_t>(year);
        info.StartTime.month = static_cast<int16_t>(month);
        info.StartTime.day = static_cast<uint8_t>(day);
        info.StartTime.hour = static_cast<uint8_t>(nameField(name, 12, 2));
        info.StartTime.minute = static_cast<uint8_t>(nameField(name, 14, 2));
        info.StartTime.second = static_cast<uint8_t>(nameField(name, 16, 2));
        info.nParam1 = 1;
        record.path = std::move(path);
        result.push_back(std::move(record));
    }
    return result;
}

std::optional<std::vector<std::shared_ptr<LocalFileItem>>> WQLocalFolderEntity::childrenImage() {
    std::lock_guard<std::mutex> guard(_lock);
    // Only a successful listing is cached. A folder that cannot be listed returns nothing and is
    // tried again on the next call, and an empty folder path returns nothing every time.
    if (!_imageChildren && !_folerURL.empty()) {
        std::vector<std::string> names;
        if (!ListFolder(_folerURL, names)) return std::nullopt;
        std::vector<std::shared_ptr<LocalFileItem>> items;
        for (const std::string &name : names) {
            if (!wanted(name)) continue;
            auto item = std::make_shared<LocalFileItem>();
            const std::string path = Join(_folerURL, name);
            item->setFileName(path);
            // Unlike a recording's byte count of the full path, this counts the decoded characters
            // of the name alone.
            item->setFileNameLength(static_cast<int>(QFile::decodeName(name.c_str()).size()));
            struct stat st;
            if (::stat(path.c_str(), &st) == 0)
                item->setFileSize(st.st_size > 0x7FFFFFFFLL ? 0x7FFFFFFF : static_cast<int>(st.st_size));
            items.push_back(std::move(item));
        }
        _imageChildren = std::move(items);
    }
    return _imageChildren;
}
