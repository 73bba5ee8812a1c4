#pragma once

// Real child processes for the supervision tests: the Core double started
// from a private directory holding its script, reports read back, the slot
// and the log buffer looked at directly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_double/double_script.hpp"
#include "shared/log_buffer.hpp"
#include "monitor/core/managed_core.hpp"
#include "support/process.hpp"
#include "support/test_paths.hpp"
#include "support/unique_fd.hpp"

namespace velora::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits for a condition, checking every 5 ms, until the deadline.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velora-supervision-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content,
             std::filesystem::perms perms = std::filesystem::perms(0644)) const {
    std::ofstream(file(name), std::ios::binary | std::ios::trunc) << content;
    std::filesystem::permissions(file(name), perms);
  }
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  std::string path_;
};

// The double, run from `dir` with that script; the extra arguments follow argv[0].
inline Command double_command(const ScratchDir& dir, const std::string& script_text,
                              std::vector<std::string> extra_args = {}) {
  dir.write(DOUBLE_SCRIPT_FILE, script_text);
  Command command;
  command.program = CORE_DOUBLE;
  command.argv = {CORE_DOUBLE};
  command.argv.insert(command.argv.end(), extra_args.begin(), extra_args.end());
  command.working_directory = dir.path();
  return command;
}

// The report the double writes at `name` in dir, once it is there.
inline std::optional<DoubleReport> await_report(const ScratchDir& dir, const std::string& name,
                                                std::chrono::milliseconds timeout = 10s) {
  std::optional<std::string> text;
  if (!eventually([&] { return (text = dir.read(name)).has_value(); }, timeout))
    return std::nullopt;
  return parse_report(*text);
}

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// True when this process has no child at all, zombies included. A zombie
// found here is reaped, so one leak fails one test only.
inline bool has_no_children() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// The process state letter from /proc/PID/stat ('Z' for a zombie), or 0.
// Read raw: the process may be reaped between the open and the read, which
// fails with ESRCH, and a file stream throws on that.
inline char process_state(pid_t pid) {
  std::string text;
  UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  char buffer[1024];
  ssize_t got = fd ? ::read(fd.get(), buffer, sizeof buffer) : -1;
  if (got > 0) text.assign(buffer, static_cast<std::size_t>(got));
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return 0;
  return text[close + 2];
}

inline std::vector<std::string> log_entries() {
  auto logs = lock_surviving_poison(LOGS);
  return {logs->entries.begin(), logs->entries.end()};
}

// The entries from the first one equal to `first` on, or empty.
inline std::vector<std::string> log_entries_from(const std::string& first) {
  auto entries = log_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i] == first) return {entries.begin() + static_cast<long>(i), entries.end()};
  }
  return {};
}

inline bool log_contains(const std::string& entry) {
  for (const auto& e : log_entries()) {
    if (e == entry) return true;
  }
  return false;
}

// A process that attaches to `pid` with PTRACE_SEIZE and never waits for it.
// A tracee's SIGTERM only stops it, and once SIGKILL has ended it, it stays a
// zombie that only the tracer can see: the real parent's non-blocking wait
// keeps saying "still running". Ending the tracer hands the end back.
class Tracer {
 public:
  explicit Tracer(pid_t pid) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    tracer_ = ::fork();
    if (tracer_ == 0) {
      ::close(ready[0]);
      char outcome = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &outcome, 1);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char outcome = 0;
    if (tracer_ < 0 || ::read(ready[0], &outcome, 1) != 1 || outcome != 'y') {
      ADD_FAILURE() << "could not attach to " << pid;
    }
    ::close(ready[0]);
  }
  ~Tracer() { detach(); }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  void detach() {
    if (tracer_ <= 0) return;
    ::kill(tracer_, SIGKILL);
    while (::waitpid(tracer_, nullptr, 0) < 0 && errno == EINTR) {
    }
    tracer_ = -1;
  }

 private:
  pid_t tracer_ = -1;
};

// Leaves the slot as it found it: empty. A Core a failed test left behind is
// killed and reaped, so that it cannot disturb the next test in this process.
class EmptySlotAfterwards {
 public:
  ~EmptySlotAfterwards() {
    auto slot = lock_surviving_poison(MANAGED_CORE);
    if (!*slot) return;
    ADD_FAILURE() << "a Core was left in the slot";
    if (!(*slot)->child.status()) ::kill((*slot)->child.pid(), SIGKILL);
    (void)(*slot)->child.wait();
    slot->reset();
  }
};

// Puts a started child into the slot under `session_id`.
inline void record_core(Child child, const std::string& session_id) {
  auto slot = lock_surviving_poison(MANAGED_CORE);
  *slot = ManagedCore{session_id, std::move(child)};
}

// The most a step that must not wait may take on a loaded machine: far
// below the release's waits (3 s after SIGTERM, 1.5 s after SIGKILL), so a
// step that sat out one of them still shows, and far above what scheduling
// under load adds to one that did not.
inline constexpr std::chrono::milliseconds NO_WAIT_LIMIT{1000};

inline std::chrono::milliseconds elapsed_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

}  // namespace velora::test
