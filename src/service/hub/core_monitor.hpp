#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora {

inline constexpr std::size_t CORE_READ_CHUNK = 8192;
inline constexpr std::chrono::milliseconds CORE_EXIT_WATCH{500};

// Starts the Core's detached monitor thread: it forwards the Core's standard
// error to the log buffer line by line, then watches for the Core's own end.
// Fails only when the thread cannot be created; the pipe is closed then.
// The Core's pid goes with each forwarded line, for the system log.
Result<void> launch(UniqueFd stderr_pipe, std::string session_id, pid_t core_pid = 0);

// The first phase, on the calling thread: each line of the stream that is
// valid UTF-8 becomes one log entry (its line feed and one carriage return
// before it removed), until the end of the stream or a failed read. The first
// invalid line ends the forwarding, but the stream is still read to its end:
// the Core's SIGPIPE is at its default, so a pipe closed under it would kill a
// Core for one line it was entitled to write.
void read_core_output(UniqueFd stderr_pipe, pid_t core_pid = 0);

// The second phase: for up to 500 ms, checks every 20 ms under the slot's lock
// whether the Core recorded under `session_id` has ended. If so, logs
// "Core exited on its own: {}" and empties the slot. Silent otherwise.
void watch_core_exit(const std::string& session_id);

}  // namespace velora
