#pragma once
// The local lock's store ("Config/user.data", an XML property list). For now
// only the lock switch "kLoginUserCheck" is read: it decides whether the
// window opens on the login view or on the live view.
#include <string>

#include "PropertyList.h"

class UserManager {
public:
    // The application's store over FilePathManager::userFilePath().
    static UserManager &defaultUserManager();
    explicit UserManager(std::string filePath);

    // "kLoginUserCheck" read as a boolean; false when absent.
    bool loginUserCheck() const;
    const PlistDict &userManagerData() const { return _userManagerData; }

private:
    std::string _filePath;
    PlistDict _userManagerData;
};
