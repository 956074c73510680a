// The lock's user file (Config/user.data, an XML property list) read by the
// user store, then a password checked against what it holds (a stored clear
// text that matches is replaced by its hash and written back).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "UserManager.h"

namespace {

const fuzz::ScratchFolder &Scratch() {
    static const fuzz::ScratchFolder folder("wq-fuzz-users");
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    UserManager::setHashCost(1);   // the cheapest hashes: this is about reading
    const std::string path = Scratch().WriteFile("user.data", data, size);
    {
        UserManager users(path);
        users.loginUserCheck();
        users.userCount();
        PlistDict given;
        given[kLoginUserName] = PlistValue("admin");
        given[kLoginPassword] = PlistValue("pw");
        users.checkUser(given);
    }
    Scratch().Empty();
    return 0;
}
