#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "service/hub/lock.hpp"

namespace velora {

inline constexpr std::size_t LOG_CAPACITY = 100;

// The last LOG_CAPACITY lines the helper and its Core had to say, oldest first.
struct LogQueue {
  LogQueue();
  std::deque<std::string> entries;
};

inline constexpr ProcessWide<LogQueue> LOGS{};

// Appends one line (no terminator), dropping the oldest beyond the bound.
void log_message(std::string line);

// Every entry, oldest first, joined by single line feeds: the body of GET /logs.
std::string log_snapshot();

}  // namespace velora
