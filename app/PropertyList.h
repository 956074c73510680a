#pragma once
// XML property lists (the format Python's plistlib and the original platform
// read): parse, write, and an atomic owner-only file write.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::map<std::string, PlistValue>;

struct PlistValue {
    // <string>, <integer>, <true/>/<false/>, <real>, <array>, <dict>.
    // <data> and <date> are kept as their text.
    std::variant<std::string, int64_t, bool, double, PlistArray, PlistDict> value;

    PlistValue() : value(std::string()) {}
    PlistValue(std::string s) : value(std::move(s)) {}
    PlistValue(const char *s) : value(std::string(s)) {}
    PlistValue(int64_t n) : value(n) {}
    PlistValue(int n) : value(static_cast<int64_t>(n)) {}
    PlistValue(bool b) : value(b) {}
    PlistValue(double d) : value(d) {}
    PlistValue(PlistArray a) : value(std::move(a)) {}
    PlistValue(PlistDict d) : value(std::move(d)) {}

    const std::string *text() const { return std::get_if<std::string>(&value); }
    const int64_t *integer() const { return std::get_if<int64_t>(&value); }
    const PlistArray *array() const { return std::get_if<PlistArray>(&value); }
    const PlistDict *dict() const { return std::get_if<PlistDict>(&value); }
};

namespace PropertyList {
// Parses an XML property list; false (with a reason) when it is not one.
bool parse(const std::string &xml, PlistValue &out, std::string *error = nullptr);
std::string serialize(const PlistValue &root);

enum class ReadResult { Ok, Missing, Unreadable, Unparsable };
ReadResult readFile(const std::string &path, PlistValue &out, std::string *error = nullptr);

// Writes the file atomically: a temporary file beside it (mode 0600), flushed,
// then renamed over the old one. The old file survives any failure.
bool writeFileAtomically(const std::string &path, const std::string &contents, std::string *error = nullptr);
}  // namespace PropertyList
