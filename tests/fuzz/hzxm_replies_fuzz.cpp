// JSON device protocol readers called directly: the first byte picks one.
//   0 login reply (a whole message, head and body)
//   1 file-list reply body, 2 alarm body, 3 monitor or playback action reply
//   4 device time text, 5 packed device time (the next four bytes)
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "HzxmParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t which = in.Byte() % 6;
    const std::string text(reinterpret_cast<const char *>(in.Rest()), in.RestSize());
    static HzxmParser parser;   // one for all inputs: see hzxm_command_fuzz.cpp
    parser.ClearLists();
    switch (which) {
    case 0: {
        parser.ParseLoginReply(in.Rest(), in.RestSize());
        if (parser.KeepAliveIntervalMs() < 0) abort();
        break;
    }
    case 1: {
        parser.ParseFileList(text);
        VideoFileCopy file;
        while (_VideoFileInfo *f = parser.GetNextVideoFile(file))
            if (f->nFileNameLength >= sizeof f->VideoFileName) abort();
        break;
    }
    case 2: parser.ParseAlarm(text); break;
    case 3: parser.CheckActionReply(text); break;
    case 4: {
        const _DateTime t = ParseDeviceTime(text);
        char back[20];
        FormatDeviceTime(t, back);
        if (back[19] != 0) abort();
        break;
    }
    default: {
        _DateTime t{};
        UnpackDeviceTime(in.Word(), &t);
        break;
    }
    }
    return 0;
}
