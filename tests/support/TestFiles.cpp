/*
 * Helpers the tests share for files and processes. TempDir makes a private folder with mkdtemp and
 * deletes its whole tree when destroyed. ListFolder returns sorted entry names, LocalTime builds a
 * local time_t, and RunCommand captures a shell command's standard output.
 */
#include "TestFiles.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <ftw.h>

namespace wqtest {

TempDir::TempDir(const std::string &base) {
    std::string root = base;
    if (root.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        root = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = root + "/wqtest-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the six X's in place, so it needs a writable, terminated buffer; on failure
    // path stays empty and the destructor does nothing.
    if (mkdtemp(buf.data())) path = buf.data();
}

TempDir::~TempDir() {
    if (path.empty()) return;
    // FTW_DEPTH visits a folder's contents before the folder itself, so remove deletes each folder
    // once it is empty; FTW_PHYS removes symbolic links rather than following them.
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return std::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

std::vector<std::string> ListFolder(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string RunCommand(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose gives the wait status, not the bare exit code; read it with WEXITSTATUS.
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

}  // namespace wqtest
