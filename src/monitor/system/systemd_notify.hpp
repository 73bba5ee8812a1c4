#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace velora {

// What the service is doing, for the service manager's status line.
enum class ServicePhase { Serving, Draining, Releasing };

// "Serving on /run/zorv/helper.sock", "Draining connections" or "Stopping";
// while a Core runs, "; Core running with pid N" follows.
std::string service_status_text(ServicePhase phase, pid_t core_pid);

// Messages that may wait for the service manager at once; beyond them the
// newest replaces the last one waiting.
inline constexpr std::size_t NOTIFY_BACKLOG = 16;

// Readiness and status for the service manager, sent only when it asked for
// them by setting NOTIFY_SOCKET; without it every call does nothing.
// Thread-safe and never waiting for the manager: each call queues its
// message for one sending thread, and messages leave in the order they were
// made. A manager that stops reading gets, once it reads again, the latest
// status and every readiness and stopping notice.
//
// READY=1 once the front accepts on the control socket.
void notify_ready();
// STOPPING=1 as the shutdown begins; the Core status after it no longer
// brings back "Serving".
void notify_stopping();
// The connections have drained and the Core is being stopped.
void notify_releasing();
// A Core started (its pid) or ended (0); installed as the hub's Core status sink.
void notify_core(pid_t core_pid);

// How long a flush waits for the manager to take anything at all.
inline constexpr std::chrono::milliseconds NOTIFY_FLUSH_PROGRESS_WINDOW{50};

// Waits until every message queued so far has been sent, until the
// deadline, or until no message has left for NOTIFY_FLUSH_PROGRESS_WINDOW;
// true when nothing is left.
bool flush_notifications(std::chrono::steady_clock::time_point deadline);

}  // namespace velora
