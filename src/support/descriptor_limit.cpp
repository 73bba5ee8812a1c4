#include "support/descriptor_limit.hpp"

#include <atomic>

namespace velora {

namespace {

// RLIM_INFINITY stands for "not raised": a soft limit of infinity has nothing to raise.
std::atomic<rlim_t> original_soft{RLIM_INFINITY};

}  // namespace

void raise_descriptor_limit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) original_soft.store(soft);
}

std::optional<rlim_t> original_descriptor_soft_limit() {
  rlim_t soft = original_soft.load();
  if (soft == RLIM_INFINITY) return std::nullopt;
  return soft;
}

}  // namespace velora
