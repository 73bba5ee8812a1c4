#include "monitor/core/managed_core.hpp"

#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "monitor/core/core_status.hpp"
#include "shared/log_buffer.hpp"

namespace velora {

Result<bool> ManagedCore::wait_for_exit(std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A pidfd that is readable while the Core is not collectable (a tracer
  // holds its end) would make every wait return at once: from then on this
  // wait falls back to the fixed steps.
  bool pidfd_usable = true;
  bool woken = false;
  while (true) {
    auto status = child.try_wait();
    if (!status) return std::move(status).error();
    if (status->has_value()) return true;
    if (woken) pidfd_usable = false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    PidfdWait waited =
        pidfd_usable ? wait_for_pidfd(child.pidfd(), deadline - now) : PidfdWait::Unavailable;
    woken = waited == PidfdWait::Readable;
    if (waited == PidfdWait::Unavailable) std::this_thread::sleep_for(CORE_POLL_STEP);
  }
}

namespace {

// Set while an earlier sweep left something behind. Only a Core's end hands
// the helper new children, so with no Core recorded and nothing left over a
// release has nothing to look for.
std::atomic<bool> leftovers_pending{false};

// When the earliest Core whose descendants may still be about started: as
// the init of a PID namespace the helper inherits every orphan there, and
// only those that started since then may be a Core's.
std::atomic<unsigned long long> sweep_born_since{0};

}  // namespace

bool core_leftovers_pending() { return leftovers_pending; }

void note_core_started(pid_t core_pid) {
  if (leftovers_pending) return;
  if (auto started = process_start_ticks(core_pid)) sweep_born_since = *started;
}

void end_core_leftovers(const ManagedCoreSlot& slot,
                        std::chrono::steady_clock::time_point deadline) {
  auto left = end_adopted_children(slot ? slot->child.pid() : -1, deadline, sweep_born_since);
  leftovers_pending = !left || *left > 0;
  if (!left) {
    log_message("Helper could not look for processes a Core left behind: " + left.error().message(),
                LogPriority::Warning);
  } else if (*left > 0) {
    log_message("Helper could not end " + std::to_string(*left) +
                    (*left == 1 ? " process" : " processes") + " a Core left behind",
                LogPriority::Warning);
  }
}

namespace {

Result<void> stop_and_reap(ManagedCoreSlot& slot) {
  if (!slot) return {};
  ManagedCore& core = *slot;
  bool ended = false;
  // The Core leads its own process group, which the signals reach too: what
  // it started goes with it. A collected status means the pid may already
  // name another process: no signal goes to it (signal() refuses), and the
  // first check below finds the stored end.
  if (core.child.signal(SIGTERM) == 0) {
    auto waited = core.wait_for_exit(CORE_TERM_WAIT);
    if (!waited) return std::move(waited).error();
    ended = *waited;
  }
  if (!ended) {
    core.child.signal(SIGKILL);
    auto waited = core.wait_for_exit(CORE_KILL_WAIT);
    if (!waited) return std::move(waited).error();
    if (!*waited) return Error("Core did not exit after termination");
  }
  slot.reset();
  report_core_status(0);
  return {};
}

}  // namespace

Result<void> release_managed_core(ManagedCoreSlot& slot) {
  const auto deadline = std::chrono::steady_clock::now() + CORE_TERM_WAIT + CORE_KILL_WAIT;
  const bool had_core = slot.has_value();
  auto released = stop_and_reap(slot);
  // Also after a failed release, whose Core's daemons are the helper's
  // children already, and with nothing recorded when an earlier sweep left
  // something behind.
  if (had_core || leftovers_pending) end_core_leftovers(slot, deadline);
  return released;
}

}  // namespace velora
