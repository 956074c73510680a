/*
 * Keeps the edition name behind a mutex and reads and writes preferences through a QSettings store
 * named after it, opened anew on each call. The info dictionary is rebuilt from the name on every
 * call, so valueOfInfoWithKey sees a rename at once. Typed getters return nullopt for an absent
 * key, and the named preferences fall back to fixed defaults.
 */
#include "ConfigParamTool.h"

#include <QSettings>
#include <QString>
#include <QVariant>
#include <mutex>

#include "WQLog.h"

namespace {
std::mutex g_nameLock;
// A function-local static, so the default is already in place on the first call; it is only
// touched under g_nameLock.
std::string &NameSlot() {
    static std::string name = "KeloPro";
    return name;
}

QString AppQ() { return QString::fromStdString(ConfigParamTool::appName()); }
}  // namespace

std::map<std::string, std::string> ConfigParamTool::infoDictionary() {
    return {{"CFBundleName", appName()}};
}

std::optional<std::string> ConfigParamTool::valueOfInfoWithKey(const std::string &key) {
    auto info = infoDictionary();
    auto it = info.find(key);
    if (it == info.end()) return std::nullopt;
    return it->second;
}

std::string ConfigParamTool::appName() {
    std::lock_guard<std::mutex> guard(g_nameLock);
    // Returns a copy, so a later setAppName cannot change what the caller holds.
    return NameSlot();
}

void ConfigParamTool::setAppName(const std::string &name) {
    std::lock_guard<std::mutex> guard(g_nameLock);
    NameSlot() = name;
}

std::optional<long long> ConfigParamTool::integerForKey(const std::string &key) {
    // The store's organization and application are both the current name, so after setAppName
    // every later read and write goes to another store.
    QSettings settings(AppQ(), AppQ());
    QVariant v = settings.value(QString::fromStdString(key));
    if (!v.isValid()) return std::nullopt;
    bool ok = false;
    long long n = v.toLongLong(&ok);
    // For example, a stored "abc" gives 0, not nullopt; only an absent key gives nullopt.
    if (!ok) return 0;  // a text that is no number reads as 0, like a number object would
    return n;
}

void ConfigParamTool::setIntegerForKey(const std::string &key, long long value, bool synchronize) {
    QSettings settings(AppQ(), AppQ());
    settings.setValue(QString::fromStdString(key), value);
    if (synchronize) settings.sync();
}

std::optional<std::string> ConfigParamTool::stringForKey(const std::string &key) {
    QSettings settings(AppQ(), AppQ());
    QVariant v = settings.value(QString::fromStdString(key));
    if (!v.isValid()) return std::nullopt;
    return v.toString().toStdString();
}

void ConfigParamTool::setStringForKey(const std::string &key, const std::string &value, bool synchronize) {
    QSettings settings(AppQ(), AppQ());
    settings.setValue(QString::fromStdString(key), QString::fromStdString(value));
    if (synchronize) settings.sync();
}

void ConfigParamTool::removeKey(const std::string &key) {
    QSettings settings(AppQ(), AppQ());
    settings.remove(QString::fromStdString(key));
    // Removal is always synced, unlike the setters, which take a synchronize flag.
    settings.sync();
}

bool ConfigParamTool::isShowTitle() { return integerForKey(WQDefaults::kShowTittle).value_or(0) != 0; }

void ConfigParamTool::setShowTitle(bool show) { setIntegerForKey(WQDefaults::kShowTittle, show ? 1 : 0); }

int ConfigParamTool::maxSecondRecord() {
    return static_cast<int>(integerForKey(WQDefaults::kMaxMinRecord).value_or(900));
}

void ConfigParamTool::setMaxSecondRecord(int seconds) { setIntegerForKey(WQDefaults::kMaxMinRecord, seconds); }

int ConfigParamTool::priority() { return static_cast<int>(integerForKey(WQDefaults::kPriorityType).value_or(0)); }

void ConfigParamTool::setPriority(int priority) {
    WQLog("Set Priority %s", priority ? "Fluency" : "RealTime");
    setIntegerForKey(WQDefaults::kPriorityType, priority);
}
