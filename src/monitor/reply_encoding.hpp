#pragma once
// A start's or stop's reply as the record the front passes on.

#include <cstdint>
#include <string>

#include "shared/reply.hpp"

namespace velora::monitor {

// The reply when the handler's own cannot go: start_task_failed or
// stop_task_failed, told why.
using FailureReply = Reply (*)(const std::string& description);

// The encoded reply record. A reply no record carries (not JSON, a body past
// the record's capacity, a status out of range) is a fault of ours: the
// client gets `failure`'s reply, which says why, and never no answer.
std::string encode_reply(std::uint64_t request_id, const Reply& reply, FailureReply failure);

}  // namespace velora::monitor
