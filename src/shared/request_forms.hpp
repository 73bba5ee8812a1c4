#pragma once
// The checks and failure replies of a start and a stop that both sides make
// the same way: the front before it hands a request on, the monitor again on
// the record, as if an attacker had written it.

#include <optional>
#include <string>

#include "shared/params.hpp"
#include "shared/reply.hpp"

namespace velora {

// The refusal of a start whose address or session id is malformed, checked
// in that order; nothing when both are well-formed.
std::optional<Reply> start_form_refusal(const StartParams& params);

// The refusal of a stop whose session id is malformed.
std::optional<Reply> stop_form_refusal(const StopParams& params);

// The replies when a start or a stop could not be run at all (no thread for
// it, no monitor to take it, say).
Reply start_task_failed(const std::string& description);
Reply stop_task_failed(const std::string& description);

}  // namespace velora
