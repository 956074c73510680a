#pragma once
// The edition name and the user's preferences.
//
// The edition ("bundle name") is the file name the executable was started by
// (KeloPro, KeloProLite, vKeloSuper, KeloWQS); main() sets it with
// setAppName() before anything else runs. It also names the application's
// folders and its settings store.
//
// Preferences live in QSettings under the edition name (on Linux
// $XDG_CONFIG_HOME/<edition>/<edition>.conf); every write made here is synced
// to disk at once. Every operation may be called from any thread.
#include <map>
#include <optional>
#include <string>

// User-defaults keys, exactly as stored.
namespace WQDefaults {
constexpr char kShowTittle[] = "kShowTittle";
constexpr char kMaxMinRecord[] = "kMaxMinRecord";
constexpr char kPriorityType[] = "kPriorityType";
constexpr char kRecordPath[] = "kRecordPath";
constexpr char kImagePath[] = "kImagePath";
constexpr char kDefaultSreem1[] = "kDefaultSreem1";
constexpr char kDefaultSreem2[] = "kDefaultSreem2";
constexpr char kDefaultSreem3[] = "kDefaultSreem3";
constexpr char kDefaultSreemLayout[] = "kDefaultSreemLayout";
constexpr char PTZData[] = "PTZData";
constexpr char PTZSpeed[] = "PTZSpeed";
}  // namespace WQDefaults

class ConfigParamTool {
public:
    // The information dictionary of the program ("CFBundleName" = edition).
    static std::map<std::string, std::string> infoDictionary();
    static std::optional<std::string> valueOfInfoWithKey(const std::string &key);
    static std::string appName();
    static void setAppName(const std::string &name);

    static bool isShowTitle();                 // "kShowTittle", false when absent
    static void setShowTitle(bool show);
    static int maxSecondRecord();              // "kMaxMinRecord", 900 when absent
    static void setMaxSecondRecord(int seconds);
    static int priority();                     // "kPriorityType", 0 when absent
    static void setPriority(int priority);

    // Plain access to any user-defaults key, for the views that keep their own
    // keys (layout buttons, PTZ pop-ups). synchronize=false leaves the write to
    // be flushed later (the PTZ panel's own writes are not synced).
    static std::optional<long long> integerForKey(const std::string &key);
    static void setIntegerForKey(const std::string &key, long long value, bool synchronize = true);
    static std::optional<std::string> stringForKey(const std::string &key);
    static void setStringForKey(const std::string &key, const std::string &value, bool synchronize = true);
    static void removeKey(const std::string &key);
};
