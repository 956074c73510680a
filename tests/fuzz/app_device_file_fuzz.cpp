// The device list file (Config/Device.data, an XML property list a user may
// have edited or a crash may have cut short) read by the device store. What
// it reads must survive a save and a second read unchanged in number: the
// list is never lost or grown on the way.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "NewDeviceManager.h"

namespace {

const std::string &Folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/wq-fuzz-devices-XXXXXX";
        const char *made = mkdtemp(name);
        if (!made) abort();
        std::atexit([] { rmdir(Folder().c_str()); });
        return std::string(made);
    }();
    return folder;
}

void Empty(const std::string &folder) {
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.') unlink((folder + "/" + e->d_name).c_str());
        closedir(dir);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = Folder() + "/Device.data";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    {
        NewDeviceManager store(path);
        if (store.loadProblem().empty()) {
            const int count = store.count();
            if (store.save() != 1) abort();
            NewDeviceManager again(path);
            if (!again.loadProblem().empty() || again.count() != count) abort();
        }
    }
    Empty(Folder());
    return 0;
}
