#include "service/linux/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <mutex>

#include "service/linux/control_socket.hpp"

namespace velora {

namespace {

struct NotifyState {
  std::mutex mutex;
  ServicePhase phase = ServicePhase::Serving;
  pid_t core_pid = 0;
};

NotifyState& notify_state() {
  // Never destroyed: a monitor thread may report a Core's end while the process exits.
  static NotifyState* const state = new NotifyState();
  return *state;
}

bool manager_listens() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

// Under the state's lock, so that two updates cannot overtake each other.
// The environment is kept (unset_environment 0): later updates need it.
void send(const NotifyState& state, const char* prefix) {
  std::string message = prefix;
  message += "STATUS=" + service_status_text(state.phase, state.core_pid);
  (void)sd_notify(0, message.c_str());
}

void update(const char* prefix, ServicePhase phase) {
  if (!manager_listens()) return;
  NotifyState& state = notify_state();
  std::lock_guard lock(state.mutex);
  state.phase = phase;
  send(state, prefix);
}

}  // namespace

std::string service_status_text(ServicePhase phase, pid_t core_pid) {
  std::string text;
  switch (phase) {
    case ServicePhase::Serving:
      text = std::string("Serving on ") + SOCKET_PATH;
      break;
    case ServicePhase::Draining:
      text = "Draining connections";
      break;
    case ServicePhase::Releasing:
      text = "Stopping";
      break;
  }
  if (core_pid > 0) text += "; Core running with pid " + std::to_string(core_pid);
  return text;
}

void notify_ready() { update("READY=1\n", ServicePhase::Serving); }

void notify_stopping() { update("STOPPING=1\n", ServicePhase::Draining); }

void notify_releasing() { update("", ServicePhase::Releasing); }

void notify_core(pid_t core_pid) {
  if (!manager_listens()) return;
  NotifyState& state = notify_state();
  std::lock_guard lock(state.mutex);
  state.core_pid = core_pid;
  send(state, "");
}

}  // namespace velora
