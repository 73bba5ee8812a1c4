#pragma once

#include "http/exchange.hpp"
#include "service/hub/params.hpp"

namespace velora {

// POST /start, on a blocking-pool thread: checks the address and session,
// replaces any running Core, verifies and spawns ZorvCore under the owner's
// real ids with root's effective ids, and records it.
http::Reply start_request(const StartParams& params);

}  // namespace velora
