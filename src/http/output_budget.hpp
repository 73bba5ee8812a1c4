#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace velora::http {

// The unsent reply bytes of every connection of a server together, and the
// connections that wait for them to drain. Each connection tells its own
// share after every turn; the codecs ask, before they take a request,
// whether there is room. Thread-safe.
class OutputBudget {
 public:
  explicit OutputBudget(std::size_t limit) : limit_(limit) {}
  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  // Whether a connection that now holds `own` bytes, of which `counted` are
  // in the total already, may take another request: under its own bound,
  // and under the budget unless it holds nothing.
  bool has_room(std::size_t own, std::size_t counted) const;

  // A connection's share changed from `before` to `after`. When the total
  // falls under the limit, every waiter is woken, on the caller's thread.
  void update(std::size_t before, std::size_t after);

  // `wake` runs once the total is under the limit again: at the next fall
  // under it, or at once when it is under already.
  void wait(std::function<void()> wake);

  std::size_t total() const { return total_.load(); }

 private:
  void wake_all();

  const std::size_t limit_;
  std::atomic<std::size_t> total_{0};
  std::atomic<bool> has_waiters_{false};
  std::mutex mutex_;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace velora::http
