#pragma once

#include <sys/types.h>

#include <string>

namespace velora {

// What the service is doing, for the service manager's status line.
enum class ServicePhase { Serving, Draining, Releasing };

// "Serving on /run/zorv/helper.sock", "Draining connections" or "Stopping";
// while a Core runs, "; Core running with pid N" follows.
std::string service_status_text(ServicePhase phase, pid_t core_pid);

// Readiness and status for the service manager, sent only when it asked for
// them by setting NOTIFY_SOCKET; without it every call does nothing.
// Thread-safe: status updates leave in the order they were made.
//
// READY=1 once the control socket is bound and has its mode.
void notify_ready();
// STOPPING=1 as the shutdown begins; the Core status after it no longer
// brings back "Serving".
void notify_stopping();
// The connections have drained and the Core is being stopped.
void notify_releasing();
// A Core started (its pid) or ended (0); installed as the hub's Core status sink.
void notify_core(pid_t core_pid);

}  // namespace velora
