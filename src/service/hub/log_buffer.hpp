#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "service/hub/lock.hpp"

namespace velora {

inline constexpr std::size_t LOG_CAPACITY = 100;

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
enum class LogSource { Helper, Core };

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

// Appends one line the Core with that pid wrote to its standard error.
void log_core_output(std::string line, pid_t core_pid);

// Every entry, oldest first, joined by single line feeds: the body of GET /logs.
std::string log_snapshot();

// The same, immutable and shared: while the buffer is unchanged, every
// caller gets the one copy that an earlier caller still holds. It is freed
// with its last holder.
std::shared_ptr<const std::string> shared_log_snapshot();

}  // namespace velora
