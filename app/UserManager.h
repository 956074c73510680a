#pragma once
// The local lock's store: "Config/user.data", an XML property list
//
//   {"kLoginUserCheck": 0 or 1,
//    "kLoginUserItem": [{"kLoginUserName": "admin", "kLoginPassword": <crypt string>}]}
//
// The lock guards this program's window only. The password is kept as a
// salted yescrypt crypt(3) string, never as typed; an empty password is a
// valid password. A file written before passwords were hashed holds the clear
// text: it still unlocks, and the first good login replaces it by its hash.
// A forgotten password cannot be read back: deleting the file (lock off, no
// password) is the way out.
//
// The file is written atomically, mode 0600. A file that exists but cannot be
// read is renamed aside (".unreadable-<date>-<time>") and reported, never
// written over; if it cannot be moved aside nothing is written.
//
// Nothing here logs a password or a stored hash: log lines carry the lock
// flag, user names and counts only.
//
// GUI thread only.
#include <string>

#include "PropertyList.h"

constexpr char kLoginUserCheck[] = "kLoginUserCheck";
constexpr char kLoginUserItem[] = "kLoginUserItem";
constexpr char kLoginUserName[] = "kLoginUserName";
constexpr char kLoginPassword[] = "kLoginPassword";
// The one user the lock knows.
constexpr char kLoginAdminName[] = "admin";

class UserManager {
public:
    // The application's store over FilePathManager::userFilePath(), read on
    // first use; a file kept aside is reported in a one-button alert.
    static UserManager &defaultUserManager();

    // A store over any file (tests); reads it at once. A missing file gives
    // {"kLoginUserCheck": 0}, written at once.
    explicit UserManager(std::string filePath);

    const PlistDict &userManagerData() const { return _userManagerData; }
    void setUserManagerData(PlistDict data) { _userManagerData = std::move(data); }

    // Replaces the user list by one holding only this user, its
    // "kLoginPassword" replaced by a fresh salted hash. 1, or 0 (nothing
    // changed) when the password could not be hashed. Does not write the file.
    int addUser(const PlistDict &user);
    // The list under "kLoginUserItem" (hashes, never clear text once hashed);
    // null when absent.
    const PlistArray *allUser() const;
    int userCount() const;
    // 1 when a stored user's password is the given dictionary's
    // "kLoginPassword" (exact, case-sensitive; the user name takes no part),
    // else 0. A stored clear text that matches is replaced by its hash and
    // the file is written.
    int checkUser(const PlistDict &given);

    // "kLoginUserCheck" read as a boolean; false when absent.
    bool loginUserCheck() const;
    // Stores 1 or 0, then saved(); the result of saved(). When the file
    // could not be written the flag is put back as it was.
    int setLoginUserCheck(bool on);
    // Writes the file; 1 on success, 0 on failure.
    int saved();

    const std::string &filePath() const { return _filePath; }
    // Set when the file found at start could not be used.
    const std::string &loadProblem() const { return _loadProblem; }
    const std::string &keptAsidePath() const { return _keptAsidePath; }

    // A new salted yescrypt string for a password; empty on failure.
    static std::string hashPassword(const std::string &password);
    // Whether a stored value is a hash this program writes: yescrypt at a
    // cost from 1 to the default. Any other crypt(3) string ("$2b$31$…",
    // "$6$rounds=…$…") matches no password: checking it could take minutes.
    static bool isHashed(const std::string &stored);
    // The yescrypt cost of new hashes: 0 is the method's default (a few
    // hundred milliseconds); tests take the cheapest, 1.
    static void setHashCost(unsigned long cost);

private:
    void load();

    std::string _filePath;
    PlistDict _userManagerData;
    std::string _loadProblem;
    std::string _keptAsidePath;
    bool _saveBlocked = false;
};
