#include "WQDeviceItem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>

std::string WQDeviceItem::description() const {
    const char *type = _iNodeType == 0 ? "DIR   " : _iNodeType == 1 ? "DVR   " : "CAMERA";
    char head[128];
    std::snprintf(head, sizeof head, "level %d,Id %3lu,ParentId %3lu,Type %s,Name ", _level, _dwNodeId,
                  _dwParentNodeId, type);
    return head + _nodeName + ",devId " + _devId;
}

std::string WQDeviceItem::decodeGb18030(const char *field, size_t width) {
    if (!field) return std::string();
    const size_t n = strnlen(field, width);
    if (n == 0) return std::string();
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    // GB 18030 characters are at most 4 bytes and UTF-8 ones at most 4 too.
    std::string out(n * 4 + 4, '\0');
    char *in = const_cast<char *>(field);
    size_t inLeft = n;
    char *dst = &out[0];
    size_t outLeft = out.size();
    bool ok = true;
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) continue;
        // EINVAL: an incomplete character at the end, as when a longer name
        // was cut to its field; the characters before it stand.
        if (errno != EINVAL) ok = false;
        break;
    }
    iconv_close(cd);
    if (!ok) return std::string();
    out.resize(out.size() - outLeft);
    return out;
}
