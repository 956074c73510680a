#pragma once
// Where the application keeps its files.
//
//   application home  $XDG_DATA_HOME (default ~/.local/share)/<edition>
//   device list       <home>/Config/Device.data
//   lock file         <home>/Config/user.data
//   recordings        "kRecordPath", else <Downloads>/<edition>/Record (created)
//   snapshots         "kImagePath",  else <Downloads>/<edition>/Image  (created)
// Downloads is $XDG_DOWNLOAD_DIR, else ~/Downloads. Any thread may call these.
#include <string>

class FilePathManager {
public:
    static std::string appHomeDirectory();
    static std::string deviceFilePath();
    static std::string userFilePath();
    static std::string videoFolderPath();
    static std::string imageFolderPath();
    static void saveVideoFolderPath(const std::string &path);
    static void saveImageFolderPath(const std::string &path);

    // The user's data folder ($XDG_DATA_HOME or ~/.local/share) and downloads
    // folder, without the edition.
    static std::string dataHome();
    static std::string downloadsFolder();
    // Creates a folder with all missing parents; true when it exists after.
    static bool createFolder(const std::string &path);
};
