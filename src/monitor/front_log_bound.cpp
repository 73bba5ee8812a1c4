#include "monitor/front_log_bound.hpp"

#include <algorithm>
#include <utility>

namespace velora::monitor {

bool FrontLogBound::admit(std::size_t bytes, Clock::time_point now) {
  if (now > last_) {
    const std::chrono::duration<double> elapsed = now - last_;
    budget_ = std::min(burst_, budget_ + elapsed.count() * rate_);
    last_ = now;
  }
  const double cost = static_cast<double>(bytes) + 1;
  if (cost > budget_) {
    ++dropped_;
    return false;
  }
  budget_ -= cost;
  return true;
}

std::size_t FrontLogBound::take_dropped() { return std::exchange(dropped_, 0); }

}  // namespace velora::monitor
