/*
 * Holds the lock's settings and its one user in a property-list dictionary that is read from a
 * file at construction and written back through saved(). Passwords are stored as salted yescrypt
 * crypt(3) strings, and checkUser() recomputes them with the stored string as the setting.
 * isHashed() accepts only the method and costs this program writes. A stored clear text that
 * matches is rehashed and saved. load() has three outcomes: a readable dictionary is taken as it
 * is, a missing file gets defaults, and an unreadable file is renamed aside or, failing that,
 * blocks every later save.
 */
#include "UserManager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "FilePathManager.h"
#include "Localization.h"
#include "Secrets.h"
#include "WQAlert.h"
#include "TimeText.h"
#include "WQLog.h"

namespace {

// Uses lstat, so a dangling symbolic link still counts as existing. It is used to pick a free
// aside name and to decide whether the folder must be made.
bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Text before the last '/': "Config/user.data" gives "Config", and a name without a slash gives an
// empty string.
std::string ParentFolder(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// crypt(3) of a password with a stored setting; empty when the setting is
// not one crypt understands.
std::string Crypt(const std::string &password, const std::string &setting) {
    // crypt_rn works in the caller's work area, zeroed here before use. Each call has its own
    // area, so calls share no state.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char *out = crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
    // crypt_rn signals failure by null or by a token starting with '*'. Both become an empty
    // string, which every caller treats as failure.
    if (!out || out[0] == '*') return std::string();
    return out;
}

// Equal texts, compared in time that does not depend on where they differ.
bool SameText(const std::string &a, const std::string &b) {
    // A length mismatch already sets diff, but the loop still runs over the shorter length. "abc"
    // against "abd" differs at index 2, and "ab" against "abc" fails on size alone.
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

// Shared by every store and read at each hashPassword() call. Hashes already stored keep the cost
// they were written with.
std::atomic<unsigned long> g_hashCost{0};

// The costs this program hashes with: 1 (tests) up to the method's default,
// which is what cost 0 gives.
constexpr unsigned long kLowestCost = 1, kDefaultCost = 5;
constexpr char kMethod[] = "$y$";
constexpr size_t kHashLength = 43;

bool CryptAlphabet(char c) {
    return c == '.' || c == '/' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The parameter field ("j9T") yescrypt writes for a cost.
std::string CostParameters(unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    static const char kFixed[16] = {};
    // The salt passed here only completes the generated setting. Everything after the parameter
    // field is thrown away.
    if (!crypt_gensalt_rn(kMethod, cost, kFixed, sizeof kFixed, setting, sizeof setting)) return std::string();
    const std::string text = setting;
    // sizeof kMethod - 1 is 3, the prefix length without its terminating null. The field runs from
    // there to the next '$'.
    const size_t end = text.find('$', sizeof kMethod - 1);
    return end == std::string::npos ? std::string() : text.substr(sizeof kMethod - 1, end - (sizeof kMethod - 1));
}

// "$<id>$...": a crypt(3) string of some method.
bool LooksLikeCrypt(const std::string &stored) {
    // "$6$rounds=…" and "$2b$31$…" pass: one or more lowercase letters or digits follow the first
    // '$', then another '$'. "secret" fails at its first character, and "$$x" fails because the id
    // is empty.
    if (stored.size() < 3 || stored[0] != '$') return false;
    size_t i = 1;
    while (i < stored.size() && ((stored[i] >= 'a' && stored[i] <= 'z') || (stored[i] >= '0' && stored[i] <= '9')))
        ++i;
    return i > 1 && i < stored.size() && stored[i] == '$';
}

}  // namespace

void UserManager::setHashCost(unsigned long cost) { g_hashCost = cost; }

std::string UserManager::hashPassword(const std::string &password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // A random salt from the system.
    if (!crypt_gensalt_rn("$y$", g_hashCost.load(), nullptr, 0, setting, sizeof setting)) return std::string();
    return Crypt(password, setting);
}

bool UserManager::isHashed(const std::string &stored) {
    // Checking a password costs what its stored setting asks for, so only
    // the method and costs this program writes are taken: "$y$", a cost from
    // the lowest to the default, a salt and a hash of yescrypt's alphabet.
    static const std::vector<std::string> accepted = [] {
        std::vector<std::string> list;
        // Built once on first use: the parameter fields for costs 1 through 5. Stored fields are
        // then matched as exact text and never parsed.
        for (unsigned long cost = kLowestCost; cost <= kDefaultCost; ++cost) list.push_back(CostParameters(cost));
        return list;
    }();
    if (stored.compare(0, sizeof kMethod - 1, kMethod) != 0) return false;
    const size_t paramsEnd = stored.find('$', sizeof kMethod - 1);
    if (paramsEnd == std::string::npos) return false;
    const std::string params = stored.substr(sizeof kMethod - 1, paramsEnd - (sizeof kMethod - 1));
    if (params.empty() || std::find(accepted.begin(), accepted.end(), params) == accepted.end()) return false;
    const size_t saltEnd = stored.find('$', paramsEnd + 1);
    // Requires a salt of 1 to 86 characters, so a '$' directly after the parameters is refused.
    if (saltEnd == std::string::npos || saltEnd == paramsEnd + 1 || saltEnd - paramsEnd - 1 > 86) return false;
    // Exactly kHashLength (43) characters must follow the last '$'.
    if (stored.size() - saltEnd - 1 != kHashLength) return false;
    // Covers salt and hash, skipping the '$' between them. The parameter field was already matched
    // exactly.
    for (size_t i = paramsEnd + 1; i < stored.size(); ++i)
        if (i != saltEnd && !CryptAlphabet(stored[i])) return false;
    return true;
}

UserManager &UserManager::defaultUserManager() {
    // Built once and never deleted. The alert for a file that could not be read therefore appears
    // at most once per run.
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
    // A readable file whose root is not a dictionary takes the same path as an unparsable one and
    // is moved aside.
    if (r == PropertyList::ReadResult::Ok && !root.dict()) {
        r = PropertyList::ReadResult::Unparsable;
        error = "root is not a dictionary";
    }
    if (r == PropertyList::ReadResult::Ok) {
        _userManagerData = *root.dict();
        return;
    }
    // A missing file skips the rename and goes straight to the defaults.
    if (r != PropertyList::ReadResult::Missing) {
        // Keep what is there for the user; the new file goes beside it.
        const std::string stamp = FileTimeTextOrNow(std::time(nullptr));
        std::string aside = _filePath + ".unreadable-" + stamp;
        for (int n = 2; Exists(aside) && n < 1000; ++n)
            aside = _filePath + ".unreadable-" + stamp + "-" + std::to_string(n);
        if (::rename(_filePath.c_str(), aside.c_str()) == 0) {
            _keptAsidePath = aside;
            _loadProblem = "kept as " + aside + " (" + error + ")";
            WQLog("Lock file %s could not be read (%s); kept as %s", _filePath.c_str(), error.c_str(), aside.c_str());
        } else {
            // Every later saved() now returns 0 without writing, while the defaults in memory
            // still work for this run.
            _saveBlocked = true;
            _loadProblem = "left in place, not saved over (" + error + "; " + std::strerror(errno) + ")";
            WQLog("Lock file %s could not be read (%s) nor moved aside; the lock will not be saved",
                  _filePath.c_str(), error.c_str());
        }
    }
    // Lock off and no users. saved() writes this, or returns 0 at once when saving is blocked.
    _userManagerData = PlistDict{{kLoginUserCheck, PlistValue(0)}};
    WQLog("userManagerData lock 0, users 0");
    saved();
}

int UserManager::saved() {
    if (_saveBlocked) {
        WQLog("Lock file not saved: the unreadable file at %s is kept", _filePath.c_str());
        return 0;
    }
    // A first save may land in a folder that was never made.
    if (!Exists(_filePath)) FilePathManager::createFolder(ParentFolder(_filePath));
    WQLog("save _userManagerData lock %d, users %d", loginUserCheck() ? 1 : 0, userCount());
    std::string error;
    // On failure the in-memory data is left as it is, and 0 is returned.
    if (!PropertyList::writeFileAtomically(_filePath, PropertyList::serialize(PlistValue(_userManagerData)),
                                           &error)) {
        WQLog("Lock file not saved to %s: %s", _filePath.c_str(), error.c_str());
        return 0;
    }
    return 1;
}

int UserManager::addUser(const PlistDict &user) {
    // Works on a copy, so the caller's dictionary keeps its own value.
    PlistDict stored = user;
    auto it = stored.find(kLoginPassword);
    const std::string *clear = it == stored.end() ? nullptr : it->second.text();
    // An absent or non-text password is hashed as the empty password, which is a valid password.
    std::string hash = hashPassword(clear ? *clear : std::string());
    if (hash.empty()) {
        WQLog("user not added: the password could not be hashed");
        return 0;
    }
    if (it != stored.end() && clear) {
        // The copy of the typed text goes before its place is reused.
        std::string &copy = std::get<std::string>(it->second.value);
        WipeSecret(copy.data(), copy.size());
    }
    stored[kLoginPassword] = PlistValue(hash);
    auto name = stored.find(kLoginUserName);
    const std::string *nameText = name == stored.end() ? nullptr : name->second.text();
    WQLog("user %s", nameText ? nameText->c_str() : "(none)");
    // Earlier users are dropped, leaving a one-element list. Nothing is written until the caller
    // calls saved().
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
    // A missing or non-text password is checked as the empty string.
    const std::string *typed = g == given.end() ? nullptr : g->second.text();
    static const std::string kNone;
    const std::string &password = typed ? *typed : kNone;
    auto list = _userManagerData.find(kLoginUserItem);
    if (list == _userManagerData.end() || !list->second.array()) return 0;
    // Taken as a mutable reference because a matching clear text is replaced in place.
    PlistArray &users = std::get<PlistArray>(list->second.value);
    for (size_t i = 0; i < users.size(); ++i) {
        const std::string *stored = PasswordOf(users[i]);
        // Entries that are not dictionaries or have no text password are skipped.
        if (!stored) continue;
        WQLog("user item %zu", i);
        if (isHashed(*stored)) {
            // With the stored string as the setting, the right password reproduces the whole
            // stored string.
            const std::string computed = Crypt(password, *stored);
            if (!computed.empty() && SameText(computed, *stored)) return 1;
            continue;
        }
        if (LooksLikeCrypt(*stored)) {
            // Another method or cost, which this program never writes: its
            // check could run for minutes, so it matches nothing.
            WQLog("user item %zu: a password hash of a kind this program does not write; not checked", i);
            continue;
        }
        // A value from before passwords were hashed.
        if (SameText(*stored, password)) {
            std::string hash = hashPassword(password);
            // If hashing or saving fails, the login still succeeds and the clear text stays for
            // the next good login.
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
        // Accepts an integer, a bool or text, in that order. Text goes through atoll, so "1" is on
        // and "abc" is off.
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

int UserManager::setLoginUserCheck(bool on) {
    auto it = _userManagerData.find(kLoginUserCheck);
    std::optional<PlistValue> before;
    // The previous value, kept so a failed save can be undone.
    if (it != _userManagerData.end()) before = it->second;
    _userManagerData[kLoginUserCheck] = PlistValue(on ? 1 : 0);
    WQLog("setLoginUserCheck %d, users %d", on ? 1 : 0, userCount());
    if (saved()) return 1;
    // Puts memory back to what the file still holds: the old value, or no key at all.
    if (before)
        _userManagerData[kLoginUserCheck] = *before;
    else
        _userManagerData.erase(kLoginUserCheck);
    return 0;
}
