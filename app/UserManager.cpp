#include "UserManager.h"

#include <atomic>
#include <cerrno>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/stat.h>

#include "FilePathManager.h"
#include "Localization.h"
#include "WQAlert.h"
#include "WQLog.h"

namespace {

bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string ParentFolder(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// crypt(3) of a password with a stored setting; empty when the setting is
// not one crypt understands.
std::string Crypt(const std::string &password, const std::string &setting) {
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    if (!out || out[0] == '*') return std::string();
    return out;
}

// Equal texts, compared in time that does not depend on where they differ.
bool SameText(const std::string &a, const std::string &b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

const std::string *PasswordOf(const PlistValue &user) {
    const PlistDict *dict = user.dict();
    if (!dict) return nullptr;
    auto it = dict->find(kLoginPassword);
    return it == dict->end() ? nullptr : it->second.text();
}

std::atomic<unsigned long> g_hashCost{0};

}  // namespace

void UserManager::setHashCost(unsigned long cost) { g_hashCost = cost; }

std::string UserManager::hashPassword(const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A random salt from the system.
    if (!crypt_gensalt_rn("$y$", g_hashCost.load(), nullptr, 0, setting, sizeof setting)) return std::string();
    return Crypt(password, setting);
}

bool UserManager::isHashed(const std::string &stored) {
    return !stored.empty() && stored[0] == '$' && !Crypt(std::string(), stored).empty();
}

UserManager &UserManager::defaultUserManager() {
    static UserManager *store = [] {
        auto *s = new UserManager(FilePathManager::userFilePath());
        if (!s->loadProblem().empty()) {
            QString text = WQLocalized("The password lock file could not be read.");
            if (!s->keptAsidePath().empty())
                text += " " + WQLocalized("It was kept as:") + " " + QString::fromStdString(s->keptAsidePath());
            WQAlert::showAlertOnlyMessage(text);
        }
        return s;
    }();
    return *store;
}

UserManager::UserManager(std::string filePath) : _filePath(std::move(filePath)) { load(); }

void UserManager::load() {
    PlistValue root;
    std::string error;
    PropertyList::ReadResult r = PropertyList::readFile(_filePath, root, &error);
    if (r == PropertyList::ReadResult::Ok && !root.dict()) {
        r = PropertyList::ReadResult::Unparsable;
        error = "root is not a dictionary";
    }
    if (r == PropertyList::ReadResult::Ok) {
        _userManagerData = *root.dict();
        return;
    }
    if (r != PropertyList::ReadResult::Missing) {
        // Keep what is there for the user; the new file goes beside it.
        char stamp[32];
        std::time_t now = std::time(nullptr);
        struct tm tmv;
        localtime_r(&now, &tmv);
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tmv);
        std::string aside = _filePath + ".unreadable-" + stamp;
        for (int n = 2; Exists(aside) && n < 1000; ++n)
            aside = _filePath + ".unreadable-" + stamp + "-" + std::to_string(n);
        if (::rename(_filePath.c_str(), aside.c_str()) == 0) {
            _keptAsidePath = aside;
            _loadProblem = "kept as " + aside + " (" + error + ")";
            WQLog("Lock file %s could not be read (%s); kept as %s", _filePath.c_str(), error.c_str(), aside.c_str());
        } else {
            _saveBlocked = true;
            _loadProblem = "left in place, not saved over (" + error + "; " + std::strerror(errno) + ")";
            WQLog("Lock file %s could not be read (%s) nor moved aside; the lock will not be saved",
                  _filePath.c_str(), error.c_str());
        }
    }
    _userManagerData = PlistDict{{kLoginUserCheck, PlistValue(0)}};
    WQLog("userManagerData lock 0, users 0");
    saved();
}

int UserManager::saved() {
    if (_saveBlocked) {
        WQLog("Lock file not saved: the unreadable file at %s is kept", _filePath.c_str());
        return 0;
    }
    if (!Exists(_filePath)) FilePathManager::createFolder(ParentFolder(_filePath));
    WQLog("save _userManagerData lock %d, users %d", loginUserCheck() ? 1 : 0, userCount());
    std::string error;
    if (!PropertyList::writeFileAtomically(_filePath, PropertyList::serialize(PlistValue(_userManagerData)),
                                           &error)) {
        WQLog("Lock file not saved to %s: %s", _filePath.c_str(), error.c_str());
        return 0;
    }
    return 1;
}

int UserManager::addUser(const PlistDict &user) {
    PlistDict stored = user;
    auto it = stored.find(kLoginPassword);
    const std::string *clear = it == stored.end() ? nullptr : it->second.text();
    std::string hash = hashPassword(clear ? *clear : std::string());
    if (hash.empty()) {
        WQLog("user not added: the password could not be hashed");
        return 0;
    }
    stored[kLoginPassword] = PlistValue(hash);
    auto name = stored.find(kLoginUserName);
    const std::string *nameText = name == stored.end() ? nullptr : name->second.text();
    WQLog("user %s", nameText ? nameText->c_str() : "(none)");
    _userManagerData[kLoginUserItem] = PlistValue(PlistArray{PlistValue(std::move(stored))});
    return 1;
}

const PlistArray *UserManager::allUser() const {
    auto it = _userManagerData.find(kLoginUserItem);
    return it == _userManagerData.end() ? nullptr : it->second.array();
}

int UserManager::userCount() const {
    const PlistArray *users = allUser();
    return users ? static_cast<int>(users->size()) : 0;
}

int UserManager::checkUser(const PlistDict &given) {
    auto g = given.find(kLoginPassword);
    const std::string *typed = g == given.end() ? nullptr : g->second.text();
    const std::string password = typed ? *typed : std::string();
    auto list = _userManagerData.find(kLoginUserItem);
    if (list == _userManagerData.end() || !list->second.array()) return 0;
    PlistArray &users = std::get<PlistArray>(list->second.value);
    for (size_t i = 0; i < users.size(); ++i) {
        const std::string *stored = PasswordOf(users[i]);
        if (!stored) continue;
        WQLog("user item %zu", i);
        if (!stored->empty() && (*stored)[0] == '$') {
            std::string computed = Crypt(password, *stored);
            if (!computed.empty()) {
                if (SameText(computed, *stored)) return 1;
                continue;
            }
        }
        // A value from before passwords were hashed.
        if (SameText(*stored, password)) {
            std::string hash = hashPassword(password);
            if (!hash.empty()) {
                std::get<PlistDict>(users[i].value)[kLoginPassword] = PlistValue(hash);
                saved();
            }
            return 1;
        }
    }
    return 0;
}

bool UserManager::loginUserCheck() const {
    auto it = _userManagerData.find(kLoginUserCheck);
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
            shown = on ? "1" : "0";
        }
    }
    WQLog("user check %s", shown.c_str());
    return on;
}

void UserManager::setLoginUserCheck(bool on) {
    _userManagerData[kLoginUserCheck] = PlistValue(on ? 1 : 0);
    WQLog("setLoginUserCheck %d, users %d", on ? 1 : 0, userCount());
    saved();
}
