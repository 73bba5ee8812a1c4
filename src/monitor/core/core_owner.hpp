#pragma once

#include <cstdint>

#include "support/process.hpp"

namespace velora {

// Makes the Core run with the owner's real ids and root's effective and saved
// ids: in the new process, before exec, setresgid(gid, 0, 0) and then
// setresuid(uid, 0, 0). A failure of either fails the spawn with its errno;
// the user ids stay untouched when the group call fails.
void adopt_core_owner(Command& command, std::uint32_t uid, std::uint32_t gid);

}  // namespace velora
