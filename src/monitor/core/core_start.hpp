#pragma once

#include <optional>
#include <string>

#include "shared/params.hpp"
#include "shared/reply.hpp"

namespace velora {

// POST /start, on a blocking-pool thread: checks the address and session,
// replaces any running Core, verifies and spawns ZorvCore under the owner's
// real ids with root's effective ids, and records it.
Reply start_request(const StartParams& params);

}  // namespace velora
