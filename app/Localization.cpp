/*
 * Looks up English keys in one process-wide table guarded by a mutex. A key with no entry comes
 * back unchanged, and installing a table replaces the whole map.
 */
#include "Localization.h"

#include <mutex>

namespace {
std::mutex g_lock;
std::map<std::string, std::string> &Table() {
    static std::map<std::string, std::string> table;
    return table;
}
}  // namespace

QString WQLocalized(const char *englishKey) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = Table().find(englishKey);
    return QString::fromStdString(it == Table().end() ? std::string(englishKey) : it->second);
}

void WQSetLocalizationTable(const std::map<std::string, std::string> &table) {
    std::lock_guard<std::mutex> guard(g_lock);
    Table() = table;
}
