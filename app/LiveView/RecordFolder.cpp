#include "LiveView/RecordFolder.h"

namespace {

constexpr size_t kMaxNameBytes = 255;   // NAME_MAX of Linux file systems

}  // namespace

std::string WQDeviceFolderName(const std::string &address, const std::string &port)
{
    std::string name = address + "_" + port;
    for (char &c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
    }
    if (name.size() > kMaxNameBytes) {
        // Keep the port visible: cut the address part, then drop any broken
        // UTF-8 sequence left at the cut so the name stays valid text.
        const std::string tail = "_" + port.substr(0, 64);
        size_t keep = kMaxNameBytes - tail.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep) + tail;
        for (char &c : name) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
        }
    }
    // A leading dot would hide the folder (and "." or ".." would leave it).
    for (size_t i = 0; i < name.size() && name[i] == '.'; ++i) name[i] = '_';
    if (name.empty()) name = "_";
    return name;
}

std::string WQDeviceRecordFolder(const std::string &recordFolder, const std::string &address,
                                 const std::string &port)
{
    std::string folder = recordFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty()) folder = ".";
    if (folder != "/") folder += "/";
    return folder + WQDeviceFolderName(address, port);
}
