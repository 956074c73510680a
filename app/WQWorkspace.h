#pragma once
// Opening a file or a folder with the desktop's default application (a
// snapshot in the image viewer, a media folder in the file manager). Every
// call goes through WQWorkspace::openPath, so a test can record it with a hook.
#include <functional>
#include <string>

class WQWorkspace {
public:
    // The path as bytes (names need not be UTF-8); true when the desktop
    // accepted it.
    static bool openPath(const std::string &path);

    using Hook = std::function<bool(const std::string &)>;
    static void setHook(Hook hook);
};
