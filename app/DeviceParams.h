#pragma once
// The parameter dictionary: a device description as the application hands it
// to players and passes it in notifications. Keys are the texts below; a key
// whose value is unset is simply absent. Values are integers or texts.
//
// Never log a whole DeviceParams: it carries the device password.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "WQPlayer.h"

// One dictionary type from the device file to the players: the player's
// parameter map, read by the player through WQParams (built from it as is).
using DeviceParamValue = WQParamValue;
using DeviceParams = WQParamMap;

// The keys ("kName", "kAddress", "kPort", "kUserName", "kPassword",
// "kMaxChannelNumber", "kSettingPort", "kStreamType", "kChannelNumber") are the
// player's: one set of names serves the device file, the notifications and
// the players.

// Typed reads; absent keys or a value of the other kind give nullopt.
inline std::optional<int64_t> ParamInt(const DeviceParams &params, const std::string &key) {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    if (const int64_t *v = std::get_if<int64_t>(&it->second)) return *v;
    return std::nullopt;
}

inline std::optional<std::string> ParamText(const DeviceParams &params, const std::string &key) {
    auto it = params.find(key);
    if (it == params.end()) return std::nullopt;
    if (const std::string *v = std::get_if<std::string>(&it->second)) return *v;
    return std::nullopt;
}
