#pragma once

#include <string>

#include "support/result.hpp"

namespace velora {

// The running executable's path as the kernel reports it (/proc/self/exe):
// absolute, links resolved, raw bytes.
Result<std::string> current_exe();

// The path without its last component ("/opt/x/VeloraHelperService" ->
// "/opt/x", "/VeloraHelperService" -> "/"); empty when there is none.
std::string parent_directory(const std::string& path);

}  // namespace velora
