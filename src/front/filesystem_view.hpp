#pragma once
// What the front may open of the file system: the directories it reads from
// and its own entries in /proc, read-only, and nothing else. Landlock needs
// no privilege and no namespace, so the same confinement holds under the
// service manager's sandbox, which allows neither.

#include <string>
#include <vector>

#include "support/result.hpp"

namespace velora::front {

// Restricts the calling thread, and every thread it starts, to reading files
// and listing directories beneath `directories` and beneath its own
// /proc/PID; it may create, write, remove, rename, link or execute nothing,
// anywhere. Paths are absolute and must exist. No_new_privs must be set
// already. False, with nothing changed, when the kernel has no Landlock or a
// container's system call filter keeps it from the process.
Result<bool> confine_filesystem_view(const std::vector<std::string>& directories);

}  // namespace velora::front
