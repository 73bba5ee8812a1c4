#include "shared/log_buffer.hpp"

#include <atomic>

namespace velora {

namespace {

std::atomic<LogSink> log_sink{nullptr};
// Read and written under the buffer's lock only.
LogFollower log_follower = nullptr;
void* log_follower_context = nullptr;

void enter(std::string line, bool followed) {
  auto logs = lock_surviving_poison(LOGS);
  if (followed && log_follower != nullptr) log_follower(log_follower_context, line);
  while (logs->entries.size() >= LOG_CAPACITY) logs->entries.pop_front();
  logs->entries.push_back(std::move(line));
  logs->snapshot.reset();
}

// Outside the buffer's lock: a slow system log must not hold up GET /logs.
void to_sink(std::string_view text, LogSource source, LogPriority priority, pid_t core_pid) {
  if (LogSink sink = log_sink.load(std::memory_order_acquire)) {
    sink(LogLine{text, source, priority, core_pid});
  }
}

void append(std::string line, LogSource source, LogPriority priority, pid_t core_pid,
            bool followed = true) {
  to_sink(line, source, priority, core_pid);
  enter(std::move(line), followed);
}

std::string join_entries(const LogQueue& logs) {
  std::size_t size = 0;
  for (const auto& entry : logs.entries) size += entry.size() + 1;
  std::string body;
  body.reserve(size);
  bool first = true;
  for (const auto& entry : logs.entries) {
    if (!first) body += '\n';
    body += entry;
    first = false;
  }
  return body;
}

}  // namespace

void set_log_sink(LogSink sink) { log_sink.store(sink, std::memory_order_release); }

// std::deque has no reserve: filling and emptying it once makes it allocate
// its blocks for LOG_CAPACITY entries up front, and it keeps the block map.
LogQueue::LogQueue() : entries(LOG_CAPACITY) { entries.clear(); }

void log_message(std::string line, LogPriority priority, pid_t core_pid) {
  append(std::move(line), LogSource::Helper, priority, core_pid);
}

void log_message_with_system_text(std::string line, std::string_view system_text,
                                  LogPriority priority, pid_t core_pid) {
  to_sink(system_text, LogSource::Helper, priority, core_pid);
  enter(std::move(line), true);
}

void log_system_only(std::string_view line, LogPriority priority, pid_t core_pid) {
  to_sink(line, LogSource::Helper, priority, core_pid);
}

void log_core_output(std::string line, pid_t core_pid) {
  append(std::move(line), LogSource::Core, LogPriority::Info, core_pid);
}

std::deque<std::string> follow_log(LogFollower follower, void* context) {
  auto logs = lock_surviving_poison(LOGS);
  log_follower = follower;
  log_follower_context = context;
  return logs->entries;
}

void log_front_line(std::string line, LogPriority priority) {
  append(std::move(line), LogSource::Front, priority, 0, false);
}

void log_front_output(std::string line, LogPriority priority) {
  append(std::move(line), LogSource::Front, priority, 0);
}

void append_log_entry(std::string entry) { enter(std::move(entry), false); }

std::string log_snapshot() { return join_entries(*lock_surviving_poison(LOGS)); }

std::shared_ptr<const std::string> shared_log_snapshot() {
  auto logs = lock_surviving_poison(LOGS);
  if (auto shared = logs->snapshot.lock()) return shared;
  auto shared = std::make_shared<const std::string>(join_entries(*logs));
  logs->snapshot = shared;
  return shared;
}

}  // namespace velora
