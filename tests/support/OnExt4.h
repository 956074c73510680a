#pragma once
// The sync thread chooses how to make recordings durable by what their file
// system is (fstatfs's f_type) and the kernel's release. A test that watches
// syncfs calls says "ext4 on a current kernel" through this, wherever its
// temporary folder happens to be (tmpfs, overlay, a CI runner's disk).
#include <cstdio>
#include <sys/statfs.h>
#include <sys/utsname.h>

#include "MP4FileSystem.h"

namespace wqtest {

template <class Base = MP4FileSystem>
struct OnExt4 : Base {
    int fstatfs(int fd, struct statfs *st) override {
        const int r = Base::fstatfs(fd, st);
        if (r == 0) st->f_type = 0xEF53;   // EXT4_SUPER_MAGIC
        return r;
    }
    int uname(struct utsname *name) override {
        const int r = Base::uname(name);
        if (r == 0) std::snprintf(name->release, sizeof name->release, "%s", "6.1.0");
        return r;
    }
};

}  // namespace wqtest
