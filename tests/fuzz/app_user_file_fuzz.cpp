// The lock's user file (Config/user.data, an XML property list) read by the
// user store, then a password checked against what it holds (a stored clear
// text that matches is replaced by its hash and written back).
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "UserManager.h"

namespace {

const std::string &Folder() {
    static const std::string folder = [] {
        char name[] = "/tmp/wq-fuzz-users-XXXXXX";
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
    UserManager::setHashCost(1);   // the cheapest hashes: this is about reading
    const std::string path = Folder() + "/user.data";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    {
        UserManager users(path);
        users.loginUserCheck();
        users.userCount();
        PlistDict given;
        given[kLoginUserName] = PlistValue("admin");
        given[kLoginPassword] = PlistValue("pw");
        users.checkUser(given);
    }
    Empty(Folder());
    return 0;
}
