#pragma once

#include <chrono>
#include <cstddef>

#include "shared/owner_identity.hpp"
#include "support/result.hpp"

namespace velora::monitor {

inline constexpr std::size_t FRONT_DEATHS_ALLOWED = 5;
inline constexpr std::chrono::seconds FRONT_DEATH_WINDOW{60};

// The service as the service manager runs it, as root: binds the control
// socket, accepts on it and hands the owner's connections to the
// unprivileged front that serves them, keeps the managed
// Core, and does for the front what needs root (the starts and stops it
// hands over, validated as if the owner had written them), the system log
// and the service manager's status. A front that ends is logged and started
// again; more than FRONT_DEATHS_ALLOWED of them within FRONT_DEATH_WINDOW end
// the service with an error. SIGTERM or SIGINT: the front drains and ends,
// then the Core is released. To be called before any thread exists: it
// blocks those signals for every thread it starts.
Result<void> run_monitor(const OwnerIdentity& owner);

}  // namespace velora::monitor
