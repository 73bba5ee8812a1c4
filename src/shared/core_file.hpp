#pragma once
// Where the Core lies: the one file this helper may start, beside its own
// executable. The front opens it for a ping, the monitor hashes and starts it.

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace velora {

inline constexpr std::string_view CORE_FILE_NAME = "ZorvCore";

// ZorvCore in the directory of the helper's own executable. The file itself
// is not looked at.
Result<std::string> core_path();
Result<std::string> core_path_beside(const std::string& helper_path);

}  // namespace velora
