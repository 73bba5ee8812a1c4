#include "monitor/core/core_monitor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "monitor/core/core_status.hpp"
#include "monitor/core/managed_core.hpp"
#include "shared/log_buffer.hpp"
#include "support/exit_status.hpp"
#include "support/line_splitter.hpp"
#include "support/process.hpp"

namespace velora {

namespace {

// One log entry a line of the Core's standard error.
class LineForwarder {
 public:
  explicit LineForwarder(pid_t core_pid)
      : splitter_(CORE_LINE_LIMIT, [core_pid](std::string_view held, std::size_t dropped) {
          log_core_output(bounded_entry(held, dropped, CORE_LINE_LIMIT), core_pid);
        }) {}

  void feed(std::string_view bytes) { splitter_.feed(bytes); }
  void finish() { splitter_.finish(); }

 private:
  LineSplitter splitter_;
};

bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

// After the Core's end: what it wrote is in the pipe already, so at most one
// pipe's worth is read, however much a descendant that holds the pipe adds.
void drain_what_is_there(int pipe, char* buffer, LineForwarder& forwarder) {
  int capacity = ::fcntl(pipe, F_GETPIPE_SZ);
  std::size_t left = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536;
  while (left > 0) {
    ssize_t got = ::read(pipe, buffer, std::min(left, CORE_READ_CHUNK));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    forwarder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    left -= std::min(left, static_cast<std::size_t>(got));
  }
}

// Reads until the end of the stream, a failed read, or, with `exit_watch`
// (the Core's pidfd), the Core's end, whichever comes first.
void read_with(UniqueFd pipe, int exit_watch, char* buffer, pid_t core_pid) {
  LineForwarder forwarder(core_pid);
  if (exit_watch >= 0 && !set_nonblocking(pipe.get(), true)) exit_watch = -1;
  while (true) {
    if (exit_watch >= 0) {
      pollfd watched[2] = {{pipe.get(), POLLIN, 0}, {exit_watch, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        // Without the watch, plain blocking reads as before.
        exit_watch = -1;
        if (!set_nonblocking(pipe.get(), false)) break;
        continue;
      }
      if (watched[1].revents != 0) {
        drain_what_is_there(pipe.get(), buffer, forwarder);
        break;
      }
    }
    ssize_t got = ::read(pipe.get(), buffer, CORE_READ_CHUNK);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    forwarder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
  forwarder.finish();
}

}  // namespace

void read_core_output(UniqueFd stderr_pipe, UniqueFd exit_watch, pid_t core_pid) {
  auto buffer = std::make_unique<char[]>(CORE_READ_CHUNK);
  read_with(std::move(stderr_pipe), exit_watch.get(), buffer.get(), core_pid);
}

namespace {

// Whether the pidfd reads as ended right now: a poll woken by a signal is
// no sign of the end.
bool pidfd_readable(int pidfd) {
  return wait_for_pidfd(pidfd, std::chrono::nanoseconds(0)) == PidfdWait::Readable;
}

}  // namespace

void watch_core_exit(const std::string& session_id, int exit_watch, pid_t core_pid) {
  // With a pidfd the watch lasts as long as the Core: a Core that closed its
  // standard error (as daemons do) is still noticed when it ends. Without
  // one, only for the fixed steps of CORE_EXIT_WATCH.
  const bool whole_life = exit_watch >= 0;
  const auto deadline = std::chrono::steady_clock::now() + CORE_EXIT_WATCH;
  auto step = std::chrono::duration_cast<std::chrono::milliseconds>(CORE_POLL_STEP);
  while (true) {
    {
      auto slot = lock_surviving_poison(MANAGED_CORE);
      // A Core that replaced ours under the same session has a monitor of its own.
      if (!*slot || (*slot)->session_id != session_id ||
          (core_pid > 0 && (*slot)->child.pid() != core_pid)) {
        return;
      }
      auto status = (*slot)->child.try_wait();
      if (!status) return;
      if (status->has_value()) {
        log_message("Core exited on its own: " + exit_status_text(**status), LogPriority::Warning,
                    (*slot)->child.pid());
        slot->reset();
        report_core_status(0);
        end_core_leftovers(*slot, std::chrono::steady_clock::now() + CORE_KILL_WAIT);
        return;
      }
    }
    // As in ManagedCore::wait_for_exit: a pidfd that reads as ended without
    // an end to collect (a tracer holds it) is given up for growing steps.
    if (exit_watch >= 0 && pidfd_readable(exit_watch)) exit_watch = -1;
    if (exit_watch >= 0) {
      if (wait_for_pidfd(exit_watch, std::chrono::hours(24)) == PidfdWait::Unavailable) {
        exit_watch = -1;
      }
      continue;
    }
    if (!whole_life && std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(step);
    if (whole_life) step = std::min(step * 2, CORE_WATCH_STEP_LIMIT);
  }
}

namespace {

std::string failure_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

// Logs the failure in flight as "Helper could not {what}: {why}". Never
// throws: a log that fails too leaves the line out, not the watch.
void log_failure(const char* what, pid_t core_pid) noexcept {
  try {
    log_message(std::string("Helper could not ") + what + ": " + failure_text(), LogPriority::Error,
                core_pid);
  } catch (...) {
  }
}

}  // namespace

void monitor_core(UniqueFd stderr_pipe, const std::string& session_id, UniqueFd exit_watch,
                  pid_t core_pid, std::unique_ptr<char[]> buffer) {
  try {
    read_with(std::move(stderr_pipe), exit_watch.get(), buffer.get(), core_pid);
  } catch (...) {
    log_failure("forward the Core's output", core_pid);
  }
  buffer.reset();
  // Whatever failed, the Core is watched to its end: else its slot would
  // hold a Core long gone, and its end go unlogged.
  bool logged = false;
  while (true) {
    try {
      watch_core_exit(session_id, exit_watch.get(), core_pid);
      return;
    } catch (...) {
      // Once: a failure that keeps coming would fill the log.
      if (!logged) log_failure("watch for the Core's end", core_pid);
      logged = true;
    }
    std::this_thread::sleep_for(CORE_WATCH_STEP_LIMIT);
  }
}

Result<void> launch(UniqueFd stderr_pipe, std::string session_id, UniqueFd exit_watch,
                    pid_t core_pid) {
  try {
    auto buffer = std::make_unique<char[]>(CORE_READ_CHUNK);
    std::thread([pipe = std::move(stderr_pipe), session = std::move(session_id),
                 watch = std::move(exit_watch), buffer = std::move(buffer), core_pid]() mutable {
      monitor_core(std::move(pipe), session, std::move(watch), core_pid, std::move(buffer));
    }).detach();
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value()).context("start Core monitor thread");
  } catch (const std::exception& e) {
    return Error(e.what()).context("start Core monitor thread");
  }
  return {};
}

}  // namespace velora
