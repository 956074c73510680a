/*
 * Keeps one process-wide key-to-text table, guarded by g_tableLock. SetDesStringsTable replaces
 * the table whole, and DesString looks a key up and falls back to the key itself.
 * localizedDescriptionWithCode picks an English text for a player status code and passes it
 * through that table.
 */
#include "StatusCodes.h"

#include <map>
#include <mutex>

namespace {
std::mutex g_tableLock;
std::map<std::string, std::string> &Table() {
    // A function-local static, built on the first call.
    static std::map<std::string, std::string> table;
    return table;
}
}  // namespace

void SetDesStringsTable(const std::pair<const char *, const char *> *entries, int count) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    // The old table is cleared, not merged. Through operator[] a later duplicate key wins:
    // ("a","x") then ("a","y") leaves "y".
    Table().clear();
    for (int i = 0; i < count; ++i) Table()[entries[i].first] = entries[i].second;
}

std::string DesString(const std::string &key) {
    std::lock_guard<std::mutex> lock(g_tableLock);
    auto it = Table().find(key);
    // A key with no entry comes back unchanged, so untranslated texts still show in English.
    return it == Table().end() ? key : it->second;
}

std::string WQPlayerDescription::localizedDescriptionWithCode(int code) {
    const char *text = nullptr;
    switch (code) {
    case Statue_READY: text = "Player Ready"; break;
    case Statue_PLAYING: text = "Playing"; break;
    case Statue_STOPPED: text = "Stopped"; break;
    case Statue_CONNECT_FAIL: text = "Connect to server fail"; break;
    case Statue_CONNECTING: text = "Connect to server..."; break;
    case Statue_CONNECTED: text = "Connect to server successfully"; break;
    case Statue_PAUSE: text = "Pause"; break;
    case Statue_PASSWORD_ERROR: text = "Invalid password"; break;
    case Statue_USER_ERROR: text = "Invalid user"; break;
    case Statue_LOGIN_FAIL:
    // Codes -4 to -8 share the login failure text.
    case -4: case -5: case -6: case -7: case -8: text = "Login fail"; break;
    case Statue_NET_ERROR: text = "Network error"; break;
    case Statue_NODATA_ERROR: text = "No response"; break;
    case Statue_CHANNEL_OVER: text = "Beyond the max channel"; break;
    case Statue_MAX_USER: text = "Max User error"; break;
    case Statue_RECORD_OVER: text = "Record file over"; break;
    case Statue_NO_AUTHORITY: text = "The user is limited of authority"; break;
    default: return std::string();  // -11 and unknown codes have no text
    }
    return DesString(text);
}
