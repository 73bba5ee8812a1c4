#include "monitor/request_bound.hpp"

#include <algorithm>
#include <utility>

namespace velora::monitor {

bool RequestBound::has_room(const std::shared_ptr<FrontOutbox>& waiter) {
  std::lock_guard lock(mutex_);
  if (in_flight_ < limit_) return true;
  // Asked on every round of the loop: each waiter is listed once.
  std::erase_if(waiting_,
                [](const std::weak_ptr<FrontOutbox>& listed) { return listed.expired(); });
  bool listed =
      std::any_of(waiting_.begin(), waiting_.end(),
                  [&](const std::weak_ptr<FrontOutbox>& w) { return w.lock() == waiter; });
  if (!listed) waiting_.push_back(waiter);
  return false;
}

bool RequestBound::take() {
  std::lock_guard lock(mutex_);
  if (in_flight_ >= limit_) return false;
  ++in_flight_;
  return true;
}

void RequestBound::release() {
  std::vector<std::weak_ptr<FrontOutbox>> woken;
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
    if (in_flight_ < limit_) woken.swap(waiting_);
  }
  // Outside the lock: a wake takes the outbox's own.
  for (const auto& listed : woken) {
    if (auto outbox = listed.lock()) outbox->wake();
  }
}

std::size_t RequestBound::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

RequestBound& monitor_request_bound() {
  // Never destroyed: a job that outlives the loop still gives its place back.
  static auto* bound = new RequestBound();
  return *bound;
}

}  // namespace velora::monitor
