#pragma once
// Files and commands the tests share: temporary folders, folder listings and
// the output of the real tools (ffprobe, ffmpeg, python3) a test checks with.
#include <ctime>
#include <string>
#include <vector>

namespace wqtest {

// A fresh folder under `base` ($TMPDIR or /tmp when empty), removed with
// everything in it when the object ends. path is empty when it could not be
// made.
struct TempDir {
    explicit TempDir(const std::string &base = "");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// The names in a folder, "." and ".." left out, sorted; empty when it cannot
// be read.
std::vector<std::string> ListFolder(const std::string &folder);

// A wall-clock moment in the machine's own time zone (month 1-12).
time_t LocalTime(int year, int month, int day, int hour, int minute, int second = 0);

// Runs a shell command and returns what it wrote to standard output; its exit
// status goes to *status when given (-1 when it could not be started).
std::string RunCommand(const std::string &command, int *status = nullptr);

}  // namespace wqtest
