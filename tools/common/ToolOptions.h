#pragma once
// Command lines of the fake devices: "--name value" pairs only. Header-only,
// so a tool takes it in with no library of its own.
#include <functional>
#include <string>

namespace tooloptions {

// Hands each "--name value" pair of argv to `take`, which answers false for a
// name or value it does not accept. False when an option lacks its value or
// `take` refuses one: the tool then prints its usage.
inline bool ParsePairs(int argc, char **argv, const std::function<bool(const std::string &, const char *)> &take)
{
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        if (!take(argv[i], argv[i + 1])) return false;
    }
    return true;
}

}  // namespace tooloptions
