#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "shared/lock.hpp"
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
// 3 s, SIGKILL, up to 1.5 s. Then, within the same 4.5 s, whatever the
// helper has adopted from its Cores goes too (end_core_leftovers); with no
// Core recorded only when an earlier sweep left something behind.
// The caller holds the slot locked throughout. On success the slot is empty;
// on failure it keeps the same record.
Result<void> release_managed_core(ManagedCoreSlot& slot);

// Ends and reaps every process the helper adopted from its Cores (a
// descendant that left the Core's group is the helper's child once its
// parent has gone) but a Core still recorded in `slot`, trying until
// `deadline`. What it could not end is logged; it goes at the next release
// or Core end. The caller holds the slot locked, so that no Core is started
// or reaped meanwhile.
void end_core_leftovers(const ManagedCoreSlot& slot,
                        std::chrono::steady_clock::time_point deadline);

// Whether an earlier sweep left something behind that the next release is to
// try again.
bool core_leftovers_pending();

// Called with the slot locked once a Core has been spawned: as the init of a
// PID namespace the sweeps leave alone whatever started before the earliest
// Core whose descendants may still be about.
void note_core_started(pid_t core_pid);

}  // namespace velora
