#pragma once
// The one "mkdir -p" of the program: recordings, snapshots, the device list
// and the lock file all make their folders through it.
#include <string>

// Creates `folder` with any missing parents (mode 0755 before the umask).
// True when a folder is there afterwards; false for an empty path or when
// something else (a file, no permission) is in the way.
bool MakeFolders(const std::string &folder);
