#pragma once
// The monitor's one bound on starts and stops in flight, across its fronts:
// a front that dies leaves its jobs running, and they hold their places
// until they end, so that fronts started one after another never add up to
// more than the bound of threads and Core attempts.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "channel/records.hpp"
#include "monitor/front_outbox.hpp"

namespace velora::monitor {

class RequestBound {
 public:
  explicit RequestBound(std::size_t limit = channel::MAX_REQUESTS_IN_FLIGHT) : limit_(limit) {}
  RequestBound(const RequestBound&) = delete;
  RequestBound& operator=(const RequestBound&) = delete;

  // Whether a place is free now. When none is, `waiter` is woken once one
  // frees, so that its loop looks again.
  bool has_room(const std::shared_ptr<FrontOutbox>& waiter);
  // Takes a place; false at the bound, and nothing is taken then.
  bool take();
  // Gives back a place that take() gave.
  void release();

  std::size_t in_flight() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t in_flight_ = 0;
  std::vector<std::weak_ptr<FrontOutbox>> waiting_;
};

// The monitor's own, which every front's requests share.
RequestBound& monitor_request_bound();

}  // namespace velora::monitor
