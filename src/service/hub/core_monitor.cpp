#include "service/hub/core_monitor.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "service/hub/core_status.hpp"
#include "service/hub/log_buffer.hpp"
#include "service/hub/managed_core.hpp"
#include "support/exit_status.hpp"
#include "support/utf8.hpp"

namespace velora {

namespace {

class LineForwarder {
 public:
  explicit LineForwarder(pid_t core_pid) : core_pid_(core_pid) {}

  // False once a line that is not UTF-8 has been met.
  bool forwarding() const { return forwarding_; }

  void feed(std::string_view bytes) {
    while (forwarding_ && !bytes.empty()) {
      std::size_t feed_at = bytes.find('\n');
      if (feed_at == std::string_view::npos) {
        line_.append(bytes);
        return;
      }
      line_.append(bytes.substr(0, feed_at));
      bytes.remove_prefix(feed_at + 1);
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      emit();
    }
  }

  // The bytes after the last line feed are one more line.
  void finish() {
    if (forwarding_ && !line_.empty()) emit();
  }

 private:
  void emit() {
    if (!is_valid_utf8(line_)) {
      forwarding_ = false;
      line_ = std::string();
      return;
    }
    log_core_output(std::move(line_), core_pid_);
    line_ = std::string();
  }

  pid_t core_pid_;
  std::string line_;
  bool forwarding_ = true;
};

void read_with(UniqueFd pipe, char* buffer, pid_t core_pid) {
  LineForwarder forwarder(core_pid);
  while (true) {
    ssize_t got = ::read(pipe.get(), buffer, CORE_READ_CHUNK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return;
    if (got == 0) break;
    // Past an invalid line the bytes are read only to keep the pipe open.
    if (forwarder.forwarding()) {
      forwarder.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
  }
  forwarder.finish();
}

}  // namespace

void read_core_output(UniqueFd stderr_pipe, pid_t core_pid) {
  auto buffer = std::make_unique<char[]>(CORE_READ_CHUNK);
  read_with(std::move(stderr_pipe), buffer.get(), core_pid);
}

void watch_core_exit(const std::string& session_id) {
  const auto deadline = std::chrono::steady_clock::now() + CORE_EXIT_WATCH;
  while (true) {
    {
      auto slot = lock_surviving_poison(MANAGED_CORE);
      if (!*slot || (*slot)->session_id != session_id) return;
      auto status = (*slot)->child.try_wait();
      if (!status) return;
      if (status->has_value()) {
        log_message("Core exited on its own: " + exit_status_text(**status), LogPriority::Warning,
                    (*slot)->child.pid());
        slot->reset();
        report_core_status(0);
        return;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(CORE_POLL_STEP);
  }
}

Result<void> launch(UniqueFd stderr_pipe, std::string session_id, pid_t core_pid) {
  try {
    auto buffer = std::make_unique<char[]>(CORE_READ_CHUNK);
    std::thread([pipe = std::move(stderr_pipe), session = std::move(session_id),
                 buffer = std::move(buffer), core_pid]() mutable {
      // Whatever goes wrong in here ends this thread only, never the helper.
      try {
        read_with(std::move(pipe), buffer.get(), core_pid);
        buffer.reset();
        watch_core_exit(session);
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value()).context("start Core monitor thread");
  } catch (const std::exception& e) {
    return Error(e.what()).context("start Core monitor thread");
  }
  return {};
}

}  // namespace velora
