/*
 * Builds the application's file locations from the XDG environment variables. When those are
 * missing or not absolute, it falls back to folders under HOME, or under /tmp when HOME is unset
 * or empty. Config files sit in the data folder joined with the application name. The video and
 * image folders come from a stored setting when there is one. Otherwise they are the downloads
 * folder, then the application name, then a leaf, and that folder is created at lookup. Saving a
 * folder only stores the setting, so the next lookup returns it as it is.
 */
#include "FilePathManager.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>

#include "ConfigParamTool.h"
#include "MP4FileSystem.h"
#include "WQLog.h"

namespace {
std::string HomeFolder() {
    const char *home = std::getenv("HOME");
    return home && *home ? home : "/tmp";
}

// Adds a separator only when a lacks a trailing slash: Join("/x/", "y") and Join("/x", "y") both
// give "/x/y". An empty a gives b unchanged.
std::string Join(const std::string &a, const std::string &b) {
    if (a.empty()) return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

// Shared by the video and image lookups. key selects the stored setting, leaf names the default
// subfolder, and the two texts are the log formats for the chosen and default cases.
std::string MediaFolder(const char *key, const char *leaf, const char *chosenText, const char *defaultText) {
    if (auto chosen = ConfigParamTool::stringForKey(key)) {
        // A folder the user chose is returned as it is; it is created by
        // whatever writes there.
        WQLog(chosenText, "FilePathManager", chosen->c_str());
        return *chosen;
    }
    std::string path =
        Join(Join(FilePathManager::downloadsFolder(), ConfigParamTool::appName()), leaf);
    // The default folder is created on every lookup, with any missing parents. The path is
    // returned whether or not creation succeeded.
    FilePathManager::createFolder(path);
    WQLog(defaultText, "FilePathManager", path.c_str());
    return path;
}
}  // namespace

std::string FilePathManager::dataHome() {
    const char *xdg = std::getenv("XDG_DATA_HOME");
    // Only an absolute value is used. A relative or empty XDG_DATA_HOME falls back to HOME plus
    // .local/share.
    if (xdg && *xdg == '/') return xdg;
    return Join(HomeFolder(), ".local/share");
}

std::string FilePathManager::downloadsFolder() {
    const char *xdg = std::getenv("XDG_DOWNLOAD_DIR");
    // Same rule: a relative value such as "Downloads" is ignored in favour of HOME/Downloads.
    if (xdg && *xdg == '/') return xdg;
    return Join(HomeFolder(), "Downloads");
}

bool FilePathManager::createFolder(const std::string &path) { return MakeFolders(path); }

std::string FilePathManager::appHomeDirectory() { return Join(dataHome(), ConfigParamTool::appName()); }

std::string FilePathManager::deviceFilePath() {
    std::string path = Join(appHomeDirectory(), "Config/Device.data");
    WQLog("%s:Device Path = %s", "FilePathManager", path.c_str());
    return path;
}

std::string FilePathManager::userFilePath() {
    std::string path = Join(appHomeDirectory(), "Config/user.data");
    WQLog("%s:User Path = %s", "FilePathManager", path.c_str());
    return path;
}

std::string FilePathManager::videoFolderPath() {
    return MediaFolder(WQDefaults::kRecordPath, "Record", "%s:User choose Video Path = %s", "%s:Video Path = %s");
}

std::string FilePathManager::imageFolderPath() {
    return MediaFolder(WQDefaults::kImagePath, "Image", "%s:User choose Image Path = %s", "%s:Image Path = %s");
}

void FilePathManager::saveVideoFolderPath(const std::string &path) {
    ConfigParamTool::setStringForKey(WQDefaults::kRecordPath, path);
}

void FilePathManager::saveImageFolderPath(const std::string &path) {
    WQLog("User choose image %s", path.c_str());
    ConfigParamTool::setStringForKey(WQDefaults::kImagePath, path);
}
