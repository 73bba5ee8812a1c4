#pragma once

#include <sys/types.h>

namespace velora {

// Told whenever the managed Core slot gains a Core (its pid) or loses it (0),
// by whoever changed the slot, with the slot still locked, so the calls come
// in the slot's own order. The service host installs one to keep the service
// manager's status line current; without one nothing happens.
using CoreStatusSink = void (*)(pid_t core_pid);
void set_core_status_sink(CoreStatusSink sink);

void report_core_status(pid_t core_pid);

}  // namespace velora
