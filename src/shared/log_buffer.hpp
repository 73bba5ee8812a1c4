#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "shared/lock.hpp"

namespace velora {

inline constexpr std::size_t LOG_CAPACITY = 100;
// The most of one line of a child's output that an entry keeps.
inline constexpr std::size_t LOG_LINE_LIMIT = 64 * 1024;

// The last LOG_CAPACITY lines the helper and its Core had to say, oldest first.
struct LogQueue {
  LogQueue();
  std::deque<std::string> entries;
  // The joined entries as last taken, while a reader still holds them and
  // no line came since: readers of an unchanged buffer share one copy.
  std::weak_ptr<const std::string> snapshot;
};

inline constexpr ProcessWide<LogQueue> LOGS{};

// Syslog levels, as a system log takes them.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };
// A front's lines are its own: the monitor's are Helper's.
enum class LogSource { Helper, Core, Front };

// What a sink learns of one line: the buffer keeps only the text.
struct LogLine {
  std::string_view text;
  LogSource source;
  LogPriority priority;
  pid_t core_pid;  // 0 when the line concerns no particular Core
};

// Called with every line before it enters the buffer, on the writer's thread,
// outside the buffer's lock (a writer may hold the managed Core slot's). It
// must not throw or log. The service host installs one when it has a system
// log to copy the lines to; nullptr removes it.
using LogSink = void (*)(const LogLine&);
void set_log_sink(LogSink sink);

// Appends one line (no terminator) of the helper's own, dropping the oldest
// beyond the bound.
void log_message(std::string line, LogPriority priority = LogPriority::Info, pid_t core_pid = 0);

// The same line with fuller words for the system log than the buffer keeps:
// where what GET /logs shows of it is fixed (a launch failure's bare error
// text), the administrator still reads what it is about.
void log_message_with_system_text(std::string line, std::string_view system_text,
                                  LogPriority priority, pid_t core_pid = 0);

// A line for the system log alone, not the buffer: GET /logs stays as it is
// where the service's answer says enough to its client, while the
// administrator learns of it (a refused Core, a Core a start replaced).
void log_system_only(std::string_view line, LogPriority priority, pid_t core_pid = 0);

// Appends one line the Core with that pid wrote to its standard error.
void log_core_output(std::string line, pid_t core_pid);

// The monitor keeps its front's copy of the buffer current: a follower is
// called with each entry as it enters the buffer, under the buffer's lock and
// so in the buffer's order, except for the lines the front itself told
// (log_front_line), which the front's copy has already. It must not block,
// throw or log.
using LogFollower = void (*)(void* context, const std::string& entry);
// Installs `follower`, called with `context` (nullptr removes it; it is not
// called again once this returns), and returns, under the same lock,
// every entry the buffer holds now, oldest first: a fresh copy made of them
// and then of what the follower is given misses no line and has none twice.
std::deque<std::string> follow_log(LogFollower follower, void* context);

// A line the front logged, and has in its copy already: into the buffer and
// to the sink as log_message() does, as the front's, but not to the follower.
void log_front_line(std::string line, LogPriority priority);

// A line the front wrote to its standard error: as the front's, and to the
// follower too, since the front's copy has not had it.
void log_front_output(std::string line, LogPriority priority);

// The front's copy: an entry the monitor's buffer took, appended as it is,
// to no sink (the monitor's has had it).
void append_log_entry(std::string entry);

// Every entry, oldest first, joined by single line feeds: the body of GET /logs.
std::string log_snapshot();

// The same, immutable and shared: while the buffer is unchanged, every
// caller gets the one copy that an earlier caller still holds. It is freed
// with its last holder.
std::shared_ptr<const std::string> shared_log_snapshot();

}  // namespace velora
