#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "shared/log_buffer.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora {

inline constexpr std::size_t CORE_READ_CHUNK = 8192;
inline constexpr std::chrono::milliseconds CORE_EXIT_WATCH{500};
// The longest step between two checks of a Core whose pidfd cannot tell its end.
inline constexpr std::chrono::milliseconds CORE_WATCH_STEP_LIMIT{1000};
// The most of one line that an entry keeps; the rest is counted, not held.
inline constexpr std::size_t CORE_LINE_LIMIT = LOG_LINE_LIMIT;

// Starts the Core's detached monitor thread: it forwards the Core's standard
// error to the log buffer line by line, then watches for the Core's own end,
// for the Core's whole life where it has the pidfd.
// `exit_watch`, the Core's pidfd where there is one, ends the forwarding when
// the Core ends although a process it started still holds the pipe. The
// Core's pid goes with each forwarded line, for the system log.
// Fails only when the thread cannot be created; the descriptors are closed then.
Result<void> launch(UniqueFd stderr_pipe, std::string session_id, UniqueFd exit_watch = UniqueFd(),
                    pid_t core_pid = 0);

// The monitor thread's body: read_core_output's forwarding into `buffer`
// (CORE_READ_CHUNK bytes), then watch_core_exit. A failure in either is
// logged as "Helper could not forward the Core's output: {}" or "Helper
// could not watch for the Core's end: {}" (the latter once), and the Core is
// still watched to its end: its exit is logged and its slot emptied as ever.
void monitor_core(UniqueFd stderr_pipe, const std::string& session_id, UniqueFd exit_watch,
                  pid_t core_pid, std::unique_ptr<char[]> buffer);

// The first phase, on the calling thread: each line of the stream becomes one
// log entry, its line feed and one carriage return before it removed, each
// invalid UTF-8 sequence replaced by U+FFFD. An entry keeps at most the first
// 64 KiB of its line, cut between two characters, and then says how many
// bytes were cut: " [… N bytes cut]". It reads to the end of the stream, a
// failed read, or the Core's end as `exit_watch` tells it; after that end
// only what is already in the pipe is read.
void read_core_output(UniqueFd stderr_pipe, UniqueFd exit_watch = UniqueFd(), pid_t core_pid = 0);

// The second phase: checks under the slot's lock whether the Core recorded
// under `session_id` has ended, again whenever its pidfd `exit_watch` wakes,
// for as long as that Core is recorded. If so, logs "Core exited on its own:
// {}", empties the slot, reports the change and ends what the Core left
// behind, as when its standard error is still open. Without a pidfd it
// checks every 20 ms for up to 500 ms only, and is silent after that.
// With `core_pid`, a record of another pid under the same session is not its Core.
void watch_core_exit(const std::string& session_id, int exit_watch = -1, pid_t core_pid = 0);

}  // namespace velora
