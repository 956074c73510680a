#pragma once
// Paths the tests share: generated clips, the source tree and the build tree.
#include <string>

namespace wqtest {
inline std::string FixturePath(const std::string &name) { return std::string(WQ_FIXTURE_DIR) + "/" + name; }
inline std::string SourcePath(const std::string &rel) { return std::string(WQ_SOURCE_DIR) + "/" + rel; }
inline std::string BinaryPath(const std::string &rel) { return std::string(WQ_BINARY_DIR) + "/" + rel; }
}  // namespace wqtest
