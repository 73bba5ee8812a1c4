#pragma once

#include <optional>
#include <string>

#include "shared/params.hpp"
#include "shared/reply.hpp"

namespace velora {

// POST /stop, on a blocking-pool thread: stops the Core of that session only.
Reply stop_request(const StopParams& params);

// The reply to a stop that needs no waiting at all: one that is refused, or
// one that finds the slot free, no Core in it and nothing left behind by an
// earlier release. Nothing when the stop may have to wait (a Core to stop,
// the slot busy): then it is stop_request's, on the blocking pool.
std::optional<Reply> stop_at_once(const StopParams& params);

// Whether a stop handed over now would find no Core and nothing holding the
// slot, and so answer at once. Never waits: a slot that is busy counts as a
// long stop. The answer may be out of date by the time the stop runs.
bool stop_finds_no_core();

}  // namespace velora
