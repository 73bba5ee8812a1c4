#include "service/hub/managed_core.hpp"

#include <signal.h>

#include <thread>

#include "service/hub/core_status.hpp"

namespace velora {

Result<bool> ManagedCore::wait_for_exit(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto status = child.try_wait();
    if (!status) return std::move(status).error();
    if (status->has_value()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(CORE_POLL_STEP);
  }
}

Result<void> release_managed_core(ManagedCoreSlot& slot) {
  if (!slot) return {};
  ManagedCore& core = *slot;
  bool ended = false;
  // A collected status means the pid may already name another process: no
  // signal goes to it, and the first check below finds the stored end.
  if (!core.child.status() && ::kill(core.child.pid(), SIGTERM) == 0) {
    auto waited = core.wait_for_exit(CORE_TERM_WAIT);
    if (!waited) return std::move(waited).error();
    ended = *waited;
  }
  if (!ended) {
    if (!core.child.status()) ::kill(core.child.pid(), SIGKILL);
    auto waited = core.wait_for_exit(CORE_KILL_WAIT);
    if (!waited) return std::move(waited).error();
    if (!*waited) return Error("Core did not exit after termination");
  }
  slot.reset();
  report_core_status(0);
  return {};
}

}  // namespace velora
