#pragma once

// The helper as systemd runs it, in its own sandbox, with the test Core
// double as ZorvCore and the owner's socket at ADDRESS; requests as the owner.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_double/double_script.hpp"
#include "support/sandbox.hpp"

namespace velora::test {

inline constexpr const char* ADDRESS = "/tmp/ZorvSocket_1.sock";
inline constexpr const char* SESSION = "0123456789abcdef0123456789abcdef";
inline constexpr const char* OTHER_SESSION = "fedcba9876543210fedcba9876543210";
inline constexpr const char* SCRIPT_PATH = "/opt/velora/core_double.script";
// What the double writes to standard error when it has no script.
inline constexpr const char* DEFAULT_CORE_LINE = "core double running";

using Clock = std::chrono::steady_clock;

inline HttpRequest post(const std::string& target, std::string body,
                        HttpVersion version = HttpVersion::Http1) {
  HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.headers = {"Content-Type: application/json"};
  request.body = std::move(body);
  request.version = version;
  return request;
}

inline HttpRequest start_request_for(const std::string& session,
                                     const std::string& address = ADDRESS,
                                     HttpVersion version = HttpVersion::Http1) {
  return post("/start", "{\"address\":\"" + address + "\",\"sessionId\":\"" + session + "\"}",
              version);
}

inline HttpRequest stop_request_for(const std::string& session,
                                    HttpVersion version = HttpVersion::Http1) {
  return post("/stop", "{\"sessionId\":\"" + session + "\"}", version);
}

inline std::string stop_body(const std::string& session, bool stopped,
                             const char* reason = nullptr) {
  std::string body =
      "{\"sessionId\":\"" + session + "\",\"stopped\":" + (stopped ? "true" : "false");
  if (reason != nullptr) body += std::string(",\"reason\":\"") + reason + "\"";
  return body + "}";
}

inline std::string error_body(const std::string& code, const std::string& message) {
  return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}";
}

// The pid of a successful start's reply.
inline std::optional<pid_t> pid_of(const HttpResult& reply) {
  auto at = reply.body.find("\"pid\":");
  if (reply.status != 200 || at == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(reply.body.substr(at + 6)));
}

// Status and body together, so that one comparison shows both.
struct Answer {
  long status;
  std::string body;
  bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << answer.status << " " << answer.body;
}

inline std::string read_host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A sandbox whose service's standard error is the journal's stream, for the
// tests that read the journal's entries.
inline SandboxOptions with_journal() {
  SandboxOptions options;
  options.stderr_as_journal_stream = true;
  return options;
}

class Supervision : public ::testing::Test {
 protected:
  explicit Supervision(SandboxOptions options = {}) : sandbox(std::move(options)) {}

  void SetUp() override {
    ASSERT_TRUE(sandbox.ready());
    ASSERT_TRUE(sandbox.start_service());
    ASSERT_TRUE(sandbox.wait_for_socket());
    ASSERT_TRUE(sandbox.listen_owner_socket(ADDRESS));
  }

  // Every test ends with an orderly shutdown, which releases any Core, and a
  // helper that said nothing on its standard error: a sanitizer build
  // reports there.
  void TearDown() override {
    if (!sandbox.ready() || !sandbox.service_running()) return;
    ASSERT_TRUE(sandbox.signal_service(SIGTERM));
    auto status = sandbox.wait_service_exit(20s);
    ASSERT_TRUE(status) << "the service did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_EQ(sandbox.service_stderr(), "");
  }

  // The Core double's behaviour for the next starts.
  void core_script(const std::vector<std::string>& steps) {
    ASSERT_TRUE(sandbox.write_file(SCRIPT_PATH, script(steps)));
  }

  Answer answer(const HttpRequest& request) {
    HttpResult result = sandbox.http(request);
    EXPECT_TRUE(result.ok()) << result.error;
    return {result.status, result.body};
  }
  HttpResult start(const std::string& session = SESSION, const std::string& address = ADDRESS) {
    HttpResult result = sandbox.http(start_request_for(session, address));
    EXPECT_TRUE(result.ok()) << result.error;
    return result;
  }
  // Starts a Core and returns its pid, or -1 after recording a failure.
  pid_t start_core(const std::string& session = SESSION) {
    HttpResult result = start(session);
    auto pid = pid_of(result);
    EXPECT_TRUE(pid.has_value()) << result.status << " " << result.body;
    if (pid) {
      EXPECT_EQ(result.body,
                "{\"sessionId\":\"" + session + "\",\"pid\":" + std::to_string(*pid) + "}");
    }
    return pid.value_or(-1);
  }
  Answer stop(const std::string& session = SESSION) { return answer(stop_request_for(session)); }

  // GET /logs, one entry per element.
  std::vector<std::string> logs() {
    HttpRequest request;
    request.target = "/logs";
    HttpResult result = sandbox.http(request);
    EXPECT_TRUE(result.ok()) << result.error;
    std::vector<std::string> entries;
    if (result.body.empty()) return entries;
    std::size_t start = 0;
    while (true) {
      std::size_t end = result.body.find('\n', start);
      entries.push_back(result.body.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return entries;
  }
  bool logged(const std::string& entry) {
    for (const auto& e : logs()) {
      if (e == entry) return true;
    }
    return false;
  }
  // The entries from the first one equal to `first` on, once `last` has come.
  std::vector<std::string> logs_between(const std::string& first, const std::string& last) {
    std::vector<std::string> found;
    eventually([&] {
      auto entries = logs();
      found.clear();
      bool on = false;
      for (const auto& entry : entries) {
        if (entry == first) on = true;
        if (on) found.push_back(entry);
        if (on && entry == last) return true;
      }
      return false;
    });
    return found;
  }

  bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      if (condition()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The process state letter inside ('Z' for a zombie), or 0 when it is gone.
  char state_of(pid_t pid) {
    auto stat = sandbox.read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return 0;
    auto close = stat->rfind(')');
    return close == std::string::npos || close + 2 >= stat->size() ? 0 : (*stat)[close + 2];
  }
  bool alive(pid_t pid) {
    char state = state_of(pid);
    return state != 0 && state != 'Z';
  }

  std::optional<DoubleReport> report(const std::string& path,
                                     std::chrono::milliseconds timeout = 10s) {
    std::optional<std::string> text;
    if (!eventually([&] { return (text = sandbox.read_file(path)).has_value(); }, timeout)) {
      ADD_FAILURE() << "no report at " << path;
      return std::nullopt;
    }
    return parse_report(*text);
  }

  // Processes inside whose parent is the helper, with their state letters:
  // what a Core left, never the front that serves the socket, which runs as
  // an account of its own.
  std::vector<std::pair<pid_t, char>> helper_children() {
    std::string out = sandbox.as_root([helper = sandbox.service_pid_inside()] {
      const passwd* front = ::getpwnam("_zorv-helper");
      const std::string front_uid = front ? std::to_string(front->pw_uid) : "";
      std::string found;
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        char state = 0;
        long parent = -1;
        for (std::string line; std::getline(status, line);) {
          if (line.starts_with("State:")) state = line[7];
          if (line.starts_with("PPid:")) parent = std::stol(line.substr(5));
          if (line.starts_with("Uid:\t" + front_uid + "\t")) parent = -1;
        }
        if (parent == helper) found += name + " " + state + "\n";
      }
      return found;
    });
    std::vector<std::pair<pid_t, char>> children;
    std::istringstream lines(out);
    for (std::string pid, state; lines >> pid >> state;)
      children.emplace_back(std::stoi(pid), state[0]);
    return children;
  }

  // Open descriptors of the helper.
  std::size_t helper_descriptors() {
    return sandbox.list_directory("/proc/" + std::to_string(sandbox.service_pid_inside()) + "/fd")
        .size();
  }

  // A process inside that attaches to `pid` with PTRACE_SEIZE and never
  // waits for it: a SIGTERM only stops the tracee, and after SIGKILL it is a
  // zombie that only the tracer sees, so the helper's waits keep finding it
  // running. Returns the tracer's pid, which end_tracer() kills.
  pid_t trace(pid_t pid) {
    std::string out = sandbox.as_root([pid] {
      int ready[2];
      if (::pipe(ready) != 0) return std::string("pipe failed");
      pid_t tracer = ::fork();
      if (tracer == 0) {
        char outcome = ::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &outcome, 1);
        while (true) ::pause();
      }
      char outcome = 0;
      if (tracer < 0 || ::read(ready[0], &outcome, 1) != 1 || outcome != 'y')
        return std::string("not traced");
      return std::to_string(tracer);
    });
    if (out.find_first_not_of("0123456789") != std::string::npos || out.empty()) {
      ADD_FAILURE() << "trace " << pid << ": " << out;
      return -1;
    }
    return std::stoi(out);
  }
  // Returns once the tracer has ended: its tracee is then its parent's again.
  void end_tracer(pid_t tracer) {
    if (tracer <= 0) return;
    sandbox.as_root([tracer] {
      ::kill(tracer, SIGKILL);
      return std::string();
    });
    EXPECT_TRUE(eventually([&] {
      char state = state_of(tracer);
      return state == 0 || state == 'Z';
    })) << "tracer " << tracer << " did not end";
  }

  // The stop that follows end_tracer(). The killed Core can be reaped again,
  // and two things race for it: this stop, and the Core's watch, which
  // checks at growing steps while a tracer hid its end. Either the stop
  // reaps it ("stopped":true, and the watch, finding the record gone, stays
  // silent), or the watch did first: it logged the end and emptied the
  // record before the stop could take it, so the stop finds no Core. Both
  // lines reach the front before the stop's reply does, so one /logs tells.
  ::testing::AssertionResult stops_after_its_tracer(const std::string& session = SESSION) {
    const std::string watch_line = "Core exited on its own: signal: 9 (SIGKILL)";
    const Answer replied = stop(session);
    const bool watch_reaped = logged(watch_line);
    const Answer reaped_by_stop{200, stop_body(session, true)};
    const Answer reaped_by_watch{200, stop_body(session, false, "notRunning")};
    if ((replied == reaped_by_stop && !watch_reaped) ||
        (replied == reaped_by_watch && watch_reaped)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the stop replied " << replied.status << " " << replied.body << ", and /logs "
           << (watch_reaped ? "holds" : "lacks") << " \"" << watch_line << "\"";
  }

  Sandbox sandbox;
};

}  // namespace velora::test
