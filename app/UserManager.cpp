#include "UserManager.h"

#include "FilePathManager.h"
#include "WQLog.h"

UserManager &UserManager::defaultUserManager() {
    static UserManager *store = new UserManager(FilePathManager::userFilePath());
    return *store;
}

UserManager::UserManager(std::string filePath) : _filePath(std::move(filePath)) {
    PlistValue root;
    if (PropertyList::readFile(_filePath, root) == PropertyList::ReadResult::Ok && root.dict())
        _userManagerData = *root.dict();
}

bool UserManager::loginUserCheck() const {
    auto it = _userManagerData.find("kLoginUserCheck");
    bool on = false;
    std::string shown = "(null)";
    if (it != _userManagerData.end()) {
        if (auto n = it->second.integer()) {
            on = *n != 0;
            shown = std::to_string(*n);
        } else if (auto b = std::get_if<bool>(&it->second.value)) {
            on = *b;
            shown = on ? "1" : "0";
        } else if (auto s = it->second.text()) {
            on = std::atoll(s->c_str()) != 0;
            shown = *s;
        }
    }
    WQLog("user check %s", shown.c_str());
    return on;
}
