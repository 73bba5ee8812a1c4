#include "monitor/front_log.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

#include "monitor/front_log_bound.hpp"

namespace velora::monitor {
namespace {

// The code point that starts at `at` of valid UTF-8, when it is one that
// reads as more than text; its length goes to `length`.
std::optional<std::uint32_t> control_at(std::string_view text, std::size_t at,
                                        std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  length = 1;
  if ((byte(0) < 0x20 && byte(0) != '\t') || byte(0) == 0x7F) return byte(0);
  if (byte(0) == 0xC2 && at + 1 < text.size() && byte(1) >= 0x80 && byte(1) <= 0x9F) {
    length = 2;
    return byte(1);
  }
  if (byte(0) == 0xE2 && at + 2 < text.size() && byte(1) == 0x80 &&
      (byte(2) == 0xA8 || byte(2) == 0xA9)) {
    length = 3;
    return 0x2000u + byte(2) - 0x80u;
  }
  return std::nullopt;
}

// One bound for the monitor's whole life: a front that ends, or is ended,
// hands its successor no fresh budget.
struct BoundedLog {
  std::mutex mutex;
  FrontLogBound bound{FRONT_LOG_BYTES_PER_SECOND, FRONT_LOG_BURST_BYTES,
                      std::chrono::steady_clock::now()};
  std::size_t untold = 0;  // dropped, and not yet in the log
};

BoundedLog& bounded_log() {
  static BoundedLog log;
  return log;
}

// Whether the line may go in; the count of those dropped before it is
// logged first.
bool take(std::size_t bytes) {
  std::size_t untold = 0;
  bool taken = false;
  {
    BoundedLog& log = bounded_log();
    std::lock_guard lock(log.mutex);
    taken = log.bound.admit(bytes, std::chrono::steady_clock::now());
    log.untold += log.bound.take_dropped();
    if (taken) untold = std::exchange(log.untold, 0);
  }
  if (untold > 0) log_message(dropped_front_lines_note(untold), LogPriority::Warning);
  return taken;
}

}  // namespace

std::optional<std::string> refused_log_text(std::string_view text) {
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return "a log line that holds a line break or a NUL";
  }
  std::size_t length = 0;
  for (std::size_t at = 0; at < text.size(); at += length) {
    if (control_at(text, at, length)) return "a log line that holds a control character";
  }
  return std::nullopt;
}

std::string escape_controls(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  std::size_t length = 0;
  for (std::size_t at = 0; at < text.size(); at += length) {
    auto control = control_at(text, at, length);
    if (!control) {
      escaped.append(text.substr(at, length));
      continue;
    }
    if (*control <= 0x7F) {
      escaped += "\\x";
    } else {
      escaped += "\\u";
      escaped += HEX[(*control >> 12) & 0xF];
      escaped += HEX[(*control >> 8) & 0xF];
    }
    escaped += HEX[(*control >> 4) & 0xF];
    escaped += HEX[*control & 0xF];
  }
  return escaped;
}

std::string dropped_front_lines_note(std::size_t count) {
  return "Helper dropped " + std::to_string(count) + " log lines of its front";
}

void log_front_record(std::string text, LogPriority priority) {
  if (take(text.size())) log_front_line(std::move(text), priority);
}

void log_front_output_line(std::string text) {
  if (take(text.size())) log_front_output(std::move(text), LogPriority::Error);
}

void report_dropped_front_lines() {
  std::size_t untold = 0;
  {
    BoundedLog& log = bounded_log();
    std::lock_guard lock(log.mutex);
    untold = std::exchange(log.untold, 0) + log.bound.take_dropped();
  }
  if (untold > 0) log_message(dropped_front_lines_note(untold), LogPriority::Warning);
}

}  // namespace velora::monitor
