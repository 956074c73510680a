// The device list file (Config/Device.data, an XML property list a user may
// have edited or a crash may have cut short) read by the device store. What
// it reads must survive a save and a second read unchanged in number: the
// list is never lost or grown on the way.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "NewDeviceManager.h"

namespace {

const fuzz::ScratchFolder &Scratch() {
    static const fuzz::ScratchFolder folder("wq-fuzz-devices");
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = Scratch().WriteFile("Device.data", data, size);
    {
        NewDeviceManager store(path);
        if (store.loadProblem().empty()) {
            const int count = store.count();
            if (store.save() != 1) abort();
            NewDeviceManager again(path);
            if (!again.loadProblem().empty() || again.count() != count) abort();
        }
    }
    Scratch().Empty();
    return 0;
}
