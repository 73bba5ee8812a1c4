#include "monitor/front_outbox.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "channel/records.hpp"
#include "shared/log_buffer.hpp"
#include "support/error.hpp"

namespace velora::monitor {

FrontOutbox::FrontOutbox() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void FrontOutbox::wake_locked() {
  if (woken_) return;
  woken_ = true;
  std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void FrontOutbox::clear_wake() {
  std::lock_guard lock(mutex_);
  std::uint64_t count;
  (void)!::read(wake_.get(), &count, sizeof count);
  woken_ = false;
}

void FrontOutbox::wake() {
  std::lock_guard lock(mutex_);
  wake_locked();
}

void FrontOutbox::push_log(std::string_view entry) noexcept {
  try {
    // An entry longer than a record carries keeps its start.
    entry = entry.substr(0, channel::LOG_TEXT_CAPACITY);
    auto record = channel::encode(channel::LogRecord{channel::Priority::Info, std::string(entry)});
    if (!record) return;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (logs_ >= LOG_CAPACITY) {
      auto oldest =
          std::find_if(items_.begin(), items_.end(), [](const Item& item) { return item.log; });
      items_.erase(oldest);
      --logs_;
    }
    items_.push_back(Item{std::move(*record), true});
    ++logs_;
    wake_locked();
  } catch (...) {
    // Out of memory: the copy misses a line rather than the monitor a thread.
  }
}

void FrontOutbox::push_reply(std::string record, bool wake) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  items_.push_back(Item{std::move(record), false});
  ++replies_;
  if (wake) wake_locked();
}

std::size_t FrontOutbox::replies_waiting() {
  std::lock_guard lock(mutex_);
  return replies_;
}

void FrontOutbox::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
  logs_ = 0;
  replies_ = 0;
}

Result<bool> FrontOutbox::send_waiting(int channel) {
  std::unique_lock lock(mutex_);
  while (!items_.empty()) {
    // Sent under the lock: it never waits, and the order stays the queue's.
    const Item& item = items_.front();
    ssize_t sent =
        ::send(channel, item.record.data(), item.record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return Error::last_os_error().context("send the front a record");
    }
    --(item.log ? logs_ : replies_);
    items_.pop_front();
  }
  return false;
}

}  // namespace velora::monitor
