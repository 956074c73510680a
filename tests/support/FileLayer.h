#pragma once
// Gives the recorder back the real file layer once no sync thread can still
// be using a test's fake one: a file system's sync thread outlives its last
// recording while a folder of it still waits to be synced (a finish that
// failed), and a fake on the test's stack must outlive every round.
#include "MP4DiskSync.h"
#include "MP4FileSystem.h"

namespace wqtest {

inline void RestoreRealFileSystem(int waitMs = 5000) {
    MP4DiskSync::WaitForAll(waitMs);
    MP4SetFileSystem(nullptr);
}

}  // namespace wqtest
