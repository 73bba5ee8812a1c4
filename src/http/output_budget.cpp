#include "http/output_budget.hpp"

#include <utility>

#include "http/codec.hpp"

namespace velora::http {

bool OutputBudget::has_room(std::size_t own, std::size_t counted) const {
  if (own >= OUTPUT_BOUND) return false;
  // A connection that holds nothing takes one request whatever the others
  // hold: no client can be starved by others that do not read.
  if (own == 0) return true;
  return total() - counted + own < limit_;
}

void OutputBudget::update(std::size_t before, std::size_t after) {
  if (before == after) return;
  std::size_t total;
  if (after > before) {
    total = total_.fetch_add(after - before) + (after - before);
  } else {
    total = total_.fetch_sub(before - after) - (before - after);
  }
  if (total < limit_ && has_waiters_.load()) wake_all();
}

void OutputBudget::wait(std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(std::move(wake));
    has_waiters_.store(true);
  }
  // The total may have fallen meanwhile, before the waiter was there to see.
  if (total() < limit_) wake_all();
}

void OutputBudget::wake_all() {
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
    has_waiters_.store(false);
  }
  for (auto& wake : woken) wake();
}

}  // namespace velora::http
