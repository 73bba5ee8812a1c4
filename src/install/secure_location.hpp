#pragma once

#include <string>

#include "support/result.hpp"

namespace velora {

// The path (links followed) must be owned by root and writable by neither
// group nor others: root will run what lies there.
Result<void> ensure_secure_location(const std::string& path);

// Every directory above `directory`, up to /, must be owned by root and
// writable by neither group nor others, unless it has the sticky bit. Whoever
// can write one of them could rename the directory below it away and put
// their own in its place.
Result<void> ensure_secure_ancestors(const std::string& directory);

}  // namespace velora
