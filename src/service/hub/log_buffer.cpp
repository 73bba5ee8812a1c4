#include "service/hub/log_buffer.hpp"

namespace velora {

// std::deque has no reserve: filling and emptying it once makes it allocate
// its blocks for LOG_CAPACITY entries up front, and it keeps the block map.
LogQueue::LogQueue() : entries(LOG_CAPACITY) { entries.clear(); }

void log_message(std::string line) {
  auto logs = lock_surviving_poison(LOGS);
  while (logs->entries.size() >= LOG_CAPACITY) logs->entries.pop_front();
  logs->entries.push_back(std::move(line));
}

std::string log_snapshot() {
  auto logs = lock_surviving_poison(LOGS);
  std::size_t size = 0;
  for (const auto& entry : logs->entries) size += entry.size() + 1;
  std::string body;
  body.reserve(size);
  bool first = true;
  for (const auto& entry : logs->entries) {
    if (!first) body += '\n';
    body += entry;
    first = false;
  }
  return body;
}

}  // namespace velora
