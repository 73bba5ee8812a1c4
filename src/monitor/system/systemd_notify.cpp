#include "monitor/system/systemd_notify.hpp"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "monitor/system/control_socket.hpp"

namespace velora {

namespace {

// One message for the service manager: the flags it carries and the status
// line as it was when the message was made.
struct Notification {
  bool ready = false;
  bool stopping = false;
  std::string status;

  std::string text() const {
    std::string message;
    if (ready) message += "READY=1\n";
    if (stopping) message += "STOPPING=1\n";
    return message + "STATUS=" + status;
  }
};

// The state the status line is made of, and the messages not sent yet. One
// thread sends them, so that a manager that does not read holds up only it:
// an update, made under the Core lock, only appends under this short lock.
struct NotifyState {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable settled;
  ServicePhase phase = ServicePhase::Serving;
  pid_t core_pid = 0;
  std::deque<Notification> pending;
  bool sending = false;
  bool thread_started = false;
  std::size_t sent = 0;  // messages the sending thread is done with
};

NotifyState& notify_state() {
  // Never destroyed: a monitor thread may report a Core's end while the process exits.
  static NotifyState* const state = new NotifyState();
  return *state;
}

bool manager_listens() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

// The environment is kept (unset_environment 0): later updates need it.
[[noreturn]] void send_pending(NotifyState& state) {
  std::unique_lock lock(state.mutex);
  while (true) {
    state.wake.wait(lock, [&state] { return !state.pending.empty(); });
    std::string message = state.pending.front().text();
    state.pending.pop_front();
    state.sending = true;
    lock.unlock();
    (void)sd_notify(0, message.c_str());
    lock.lock();
    state.sending = false;
    ++state.sent;
    if (state.pending.empty()) state.settled.notify_all();
  }
}

// Under the state's lock. Past NOTIFY_BACKLOG messages the newest takes the
// place of the last one waiting, keeping its flags: the latest status wins
// and a readiness or stopping notice is never lost.
void queue(NotifyState& state, Notification notification) {
  if (state.pending.size() >= NOTIFY_BACKLOG) {
    Notification& last = state.pending.back();
    notification.ready = notification.ready || last.ready;
    notification.stopping = notification.stopping || last.stopping;
    last = std::move(notification);
  } else {
    state.pending.push_back(std::move(notification));
  }
  if (!state.thread_started) {
    try {
      std::thread([&state] { send_pending(state); }).detach();
      state.thread_started = true;
    } catch (...) {
      // Kept queued: the next update tries again to start the thread.
      return;
    }
  }
  state.wake.notify_one();
}

void update(bool ready, bool stopping, ServicePhase phase) {
  if (!manager_listens()) return;
  NotifyState& state = notify_state();
  try {
    std::lock_guard lock(state.mutex);
    state.phase = phase;
    queue(state, Notification{ready, stopping, service_status_text(state.phase, state.core_pid)});
  } catch (...) {
    // The service goes on without telling its manager this once.
  }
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

void notify_ready() { update(true, false, ServicePhase::Serving); }

void notify_stopping() { update(false, true, ServicePhase::Draining); }

void notify_releasing() { update(false, false, ServicePhase::Releasing); }

void notify_core(pid_t core_pid) {
  if (!manager_listens()) return;
  NotifyState& state = notify_state();
  try {
    std::lock_guard lock(state.mutex);
    state.core_pid = core_pid;
    queue(state, Notification{false, false, service_status_text(state.phase, state.core_pid)});
  } catch (...) {
  }
}

bool flush_notifications(std::chrono::steady_clock::time_point deadline) {
  NotifyState& state = notify_state();
  std::unique_lock lock(state.mutex);
  auto settled = [&state] { return state.pending.empty() && !state.sending; };
  if (!state.thread_started) return state.pending.empty();
  while (!settled()) {
    // A manager that took nothing for a whole window does not read.
    const std::size_t before = state.sent;
    const auto window_end =
        std::min(deadline, std::chrono::steady_clock::now() + NOTIFY_FLUSH_PROGRESS_WINDOW);
    if (state.settled.wait_until(lock, window_end, settled)) return true;
    if (state.sent == before || std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

}  // namespace velora
