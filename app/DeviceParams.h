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

using DeviceParamValue = std::variant<int64_t, std::string>;
using DeviceParams = std::map<std::string, DeviceParamValue>;

// The keys ("kName", "kAddress", "kPort", "kUserName", "kPassword",
// "kMaxChannelNumber", "kSettingPort", "kStreamType", "kChannelNumber") are the
// player's: one set of names serves the device file, the notifications and
// the players. WQParams (the player's own map) converts with DeviceParamsToWQParams /
// DeviceParamsFromWQParams.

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

inline WQParams DeviceParamsToWQParams(const DeviceParams &params) {
    WQParams out;
    for (const auto &kv : params) {
        if (const int64_t *n = std::get_if<int64_t>(&kv.second))
            out.set(kv.first, static_cast<long long>(*n));
        else
            out.set(kv.first, std::get<std::string>(kv.second));
    }
    return out;
}

inline DeviceParams DeviceParamsFromWQParams(const WQParams &params) {
    DeviceParams out;
    for (const auto &kv : params.items()) {
        if (const long long *n = std::get_if<long long>(&kv.second))
            out[kv.first] = static_cast<int64_t>(*n);
        else
            out[kv.first] = std::get<std::string>(kv.second);
    }
    return out;
}
