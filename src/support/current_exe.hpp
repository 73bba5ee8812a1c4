#pragma once

#include <string>

#include "support/result.hpp"

namespace velora {

// The running executable's path as the kernel reports it (/proc/self/exe):
// absolute, links resolved, raw bytes.
Result<std::string> current_exe();

// The same, read through `proc_self`, a descriptor of this process's own
// /proc directory (opened O_PATH): the kernel resolves one name instead of
// walking from the root, which a path read for every request notices.
Result<std::string> current_exe_at(int proc_self);

// The path without its last component ("/opt/x/VeloraHelperService" ->
// "/opt/x", "/VeloraHelperService" -> "/"); empty when there is none.
std::string parent_directory(const std::string& path);

}  // namespace velora
