#pragma once

#include "support/result.hpp"

namespace velora::front {

// The front, in a process the monitor started with the descriptors of
// channel/handoff.hpp: enters its sandbox before it reads a client's byte,
// then serves the control socket until SIGTERM or SIGINT and the drain.
// Starts and stops go to the monitor; pings and GET /logs are answered here.
// Returns only on a failure or after the drain: the caller ends the process
// (with _exit: nothing of the front is to run at exit).
Result<void> run_front(unsigned io_threads);

}  // namespace velora::front
