#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "service/hub/lock.hpp"
#include "support/process.hpp"
#include "support/result.hpp"

namespace velora {

// The one Core this helper started and has not reaped yet.
struct ManagedCore {
  std::string session_id;
  Child child;

  // Checks at once, then again whenever the Core's pidfd says it has ended,
  // or every 20 ms where there is no pidfd, on the monotonic clock. True once
  // the Core has ended (its status stored in `child`, what was left of its
  // process group killed), false if it still ran at a check made at or
  // after the deadline.
  Result<bool> wait_for_exit(std::chrono::nanoseconds limit);
};

using ManagedCoreSlot = std::optional<ManagedCore>;

inline constexpr ProcessWide<ManagedCoreSlot> MANAGED_CORE{};

inline constexpr std::chrono::seconds CORE_TERM_WAIT{3};
inline constexpr std::chrono::milliseconds CORE_KILL_WAIT{1500};
inline constexpr std::chrono::milliseconds CORE_POLL_STEP{20};

// Stops and reaps the recorded Core and its process group: SIGTERM, up to
// 3 s, SIGKILL, up to 1.5 s.
// The caller holds the slot locked throughout. On success the slot is empty;
// on failure it keeps the same record.
Result<void> release_managed_core(ManagedCoreSlot& slot);

}  // namespace velora
