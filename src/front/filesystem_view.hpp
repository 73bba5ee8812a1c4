#pragma once
// What the front sees of the file system: the directories it reads from and
// its own processes, read-only, and nothing else.

#include <string>
#include <vector>

#include "support/result.hpp"

namespace velora::front {

// Gives the calling process a mount namespace of its own whose root is an
// empty, read-only tmpfs holding only `directories` (each bound at its own
// path, read-only, without devices, set-id files or execution) and a /proc
// that shows the processes of the caller's user alone and no system files.
// To be called as root, single-threaded, before the ids change. Paths are
// absolute; a directory that does not exist is an error.
Result<void> confine_filesystem_view(const std::vector<std::string>& directories);

}  // namespace velora::front
