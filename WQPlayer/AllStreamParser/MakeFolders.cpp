#include "MakeFolders.h"

#include <sys/stat.h>

bool MakeFolders(const std::string &folder) {
    if (folder.empty()) return false;
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Each prefix ending at a slash, then the whole path; failures on the
    // way (a prefix that exists) are judged by the final check alone.
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
        ::mkdir(folder.substr(0, slash).c_str(), 0755);
    ::mkdir(folder.c_str(), 0755);
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
