#include "monitor/system/journal_queue.hpp"

#include <algorithm>
#include <utility>

namespace velora {

std::string unsent_lines_note(std::size_t count) {
  return std::to_string(count) + " log lines were not sent to the journal";
}

void JournalQueue::offer(const LogLine& line) noexcept {
  try {
    // Copied before the lock: the sending thread never waits for a copy.
    Queued queued{std::string(line.text), line.source, line.priority, line.core_pid, 0};
    std::lock_guard lock(mutex_);
    try {
      if (lines_.size() >= max_lines_ || bytes_ + queued.text.size() > max_bytes_) {
        ++dropped_;
        return;
      }
      queued.dropped_before = dropped_;
      const std::size_t size = queued.text.size();
      lines_.push_back(std::move(queued));
      bytes_ += size;
      dropped_ = 0;
    } catch (...) {
      ++dropped_;
      return;
    }
    wake_.notify_one();
  } catch (...) {
    // No memory for the copy, or no lock: the line is lost to the journal
    // alone, uncounted; the buffer keeps it.
  }
}

void JournalQueue::run() {
  std::size_t unsent = 0;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !lines_.empty() || closed_; });
    if (lines_.empty()) return;
    Queued line = std::move(lines_.front());
    lines_.pop_front();
    bytes_ -= line.text.size();
    sending_ = true;
    lock.unlock();

    unsent += line.dropped_before;
    if (unsent > 0) {
      std::string note = unsent_lines_note(unsent);
      if (send_(LogLine{note, LogSource::Helper, LogPriority::Warning, 0})) unsent = 0;
    }
    // A line never reaches the journal ahead of the note of those lost before it.
    if (unsent > 0 || !send_(LogLine{line.text, line.source, line.priority, line.core_pid})) {
      ++unsent;
    }

    lock.lock();
    sending_ = false;
    ++sent_;
    if (lines_.empty()) settled_.notify_all();
  }
}

void JournalQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_one();
}

bool JournalQueue::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  auto settled = [this] { return lines_.empty() && !sending_; };
  while (!settled()) {
    // A journal that took nothing for a whole window does not read: waiting
    // longer would only hold up the caller.
    const std::size_t before = sent_;
    const auto window_end =
        std::min(deadline, std::chrono::steady_clock::now() + FLUSH_PROGRESS_WINDOW);
    if (settled_.wait_until(lock, window_end, settled)) return true;
    if (sent_ == before || std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

}  // namespace velora
