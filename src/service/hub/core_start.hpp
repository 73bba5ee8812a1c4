#pragma once

#include <optional>
#include <string>

#include "http/exchange.hpp"
#include "service/hub/params.hpp"

namespace velora {

// The refusal of a start whose address or session id is malformed, checked
// in that order; nothing when both are well-formed. The first step of
// start_request, and what a front checks before it hands a start on.
std::optional<http::Reply> start_form_refusal(const StartParams& params);

// The reply when a start could not be run at all (no thread for it, say).
http::Reply start_task_failed(const std::string& description);

// POST /start, on a blocking-pool thread: checks the address and session,
// replaces any running Core, verifies and spawns ZorvCore under the owner's
// real ids with root's effective ids, and records it.
http::Reply start_request(const StartParams& params);

}  // namespace velora
