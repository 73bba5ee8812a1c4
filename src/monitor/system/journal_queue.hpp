#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "shared/log_buffer.hpp"

namespace velora {

// How long a flush waits for the journal to take anything at all.
inline constexpr std::chrono::milliseconds FLUSH_PROGRESS_WINDOW{50};

// Sends one line to the system log; false when it did not get there.
using JournalSend = bool (*)(const LogLine& line);

// "N log lines were not sent to the journal": what goes ahead of the next
// line that reaches the journal after some were lost.
std::string unsent_lines_note(std::size_t count);

// The lines on their way to the system log, and the one thread that sends
// them. Writers only ever append under a short lock: a journal that stops
// reading holds up that thread alone, never a request, a monitor or a holder
// of the Core lock. While the queue holds `max_lines` lines or `max_bytes` of
// text, a new line is dropped and counted; the next line that goes out is
// preceded by the note of how many were lost, those that failed to send
// included.
class JournalQueue {
 public:
  JournalQueue(JournalSend send, std::size_t max_lines, std::size_t max_bytes)
      : send_(send), max_lines_(max_lines), max_bytes_(max_bytes) {}
  JournalQueue(const JournalQueue&) = delete;
  JournalQueue& operator=(const JournalQueue&) = delete;

  // On the writer's thread; never waits for the journal, never throws.
  void offer(const LogLine& line) noexcept;

  // The sending thread's loop: sends the lines in their order until close()
  // has been called and nothing is left.
  void run();
  void close();

  // Waits until every line offered so far has gone out (or was lost), until
  // the deadline, or until no line has left for FLUSH_PROGRESS_WINDOW; true
  // when nothing is left.
  bool flush(std::chrono::steady_clock::time_point deadline);

 private:
  struct Queued {
    std::string text;
    LogSource source;
    LogPriority priority;
    pid_t core_pid;
    std::size_t dropped_before;  // lines dropped between this one and the one before
  };

  const JournalSend send_;
  const std::size_t max_lines_;
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::deque<Queued> lines_;
  std::size_t bytes_ = 0;
  std::size_t dropped_ = 0;
  bool sending_ = false;
  bool closed_ = false;
  std::size_t sent_ = 0;  // lines the sending thread is done with
};

}  // namespace velora
