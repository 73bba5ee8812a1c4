#pragma once
// What the monitor has to send one front: the replies to its starts and
// stops, and the lines its log buffer took, for the front's copy. Any thread
// queues; the monitor's loop sends, never waiting on the front.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora::monitor {

class FrontOutbox {
 public:
  FrontOutbox();
  FrontOutbox(const FrontOutbox&) = delete;
  FrontOutbox& operator=(const FrontOutbox&) = delete;

  // Readable while something waits that the loop has not been told of.
  int wake_fd() const { return wake_.get(); }
  // Called by the loop before it sends, so that a push after it wakes it again.
  void clear_wake();
  // Wakes the loop with nothing queued: something it waits on has changed.
  void wake();

  // A log entry. Beyond LOG_CAPACITY entries waiting the oldest waiting one
  // goes: the front's copy keeps no more than the buffer, so it would drop
  // that entry anyway. Never blocks or throws; called under the log's lock.
  void push_log(std::string_view entry) noexcept;
  // An encoded reply record; never dropped while the outbox is open. The
  // loop itself, which sends before it waits again, need not be woken.
  void push_reply(std::string record, bool wake = true);
  // No more records: the front has gone.
  void close();

  // Replies queued and not yet taken by the channel.
  std::size_t replies_waiting();

  // Sends what waits, without blocking, until the channel takes no more.
  // True when something still waits (then poll for POLLOUT); an error when
  // the channel failed.
  Result<bool> send_waiting(int channel);

 private:
  struct Item {
    std::string record;
    bool log;
  };
  void wake_locked();

  UniqueFd wake_;
  std::mutex mutex_;
  std::deque<Item> items_;
  std::size_t logs_ = 0;
  std::size_t replies_ = 0;
  bool woken_ = false;
  bool closed_ = false;
};

}  // namespace velora::monitor
