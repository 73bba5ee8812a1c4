// The front's sandbox, entered by its own code in a probe program that runs
// as root in a test sandbox whose /etc/passwd and /etc/group are private
// copies, bind-mounted there, that hold the front's account.
#include "support/sandbox.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace velora::test {
namespace {

constexpr const char* PROBE_PATH = "/opt/probe/sandbox_probe";
constexpr const char* PASSWD_COPY = "/run/accounts/passwd";
constexpr const char* GROUP_COPY = "/run/accounts/group";
constexpr const char* ACCOUNT = "_zorv-helper";

// The kernel counts the account's threads across every process that runs
// under it: an id of this test process's own keeps runs at the same time
// from sharing that count.
unsigned account_id() { return 200000 + static_cast<unsigned>(::getpid() % 100000); }

std::string host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The host's account file, any line of the front's account taken out, and
// `line` added when it is not empty.
std::string account_file(const std::string& host_path, const std::string& line) {
  std::istringstream host(host_file(host_path));
  std::string copy, entry;
  while (std::getline(host, entry)) {
    if (!entry.starts_with(std::string(ACCOUNT) + ":")) copy += entry + "\n";
  }
  if (!line.empty()) copy += line + "\n";
  return copy;
}

struct Accounts {
  std::string passwd_line;
  std::string group_line;
};

Accounts front_account() {
  std::string id = std::to_string(account_id());
  return {std::string(ACCOUNT) + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin",
          std::string(ACCOUNT) + ":x:" + id + ":"};
}

class FrontSandboxTest : public ::testing::Test {
 protected:
  // A sandbox with the probe inside and these account lines over /etc's.
  std::unique_ptr<Sandbox> make_sandbox(const Accounts& accounts) {
    SandboxOptions options;
    options.extra_files = {
        {PROBE_PATH, host_file(SANDBOX_PROBE_BINARY), 0755},
        {PASSWD_COPY, account_file("/etc/passwd", accounts.passwd_line)},
        {GROUP_COPY, account_file("/etc/group", accounts.group_line)},
    };
    auto sandbox = std::make_unique<Sandbox>(options);
    if (!sandbox->ready()) return sandbox;
    std::string mounted = sandbox->as_root([] {
      for (auto [copy, target] :
           {std::pair{PASSWD_COPY, "/etc/passwd"}, std::pair{GROUP_COPY, "/etc/group"}}) {
        if (::mount(copy, target, nullptr, MS_BIND, nullptr) != 0) {
          return std::string("bind ") + target + ": " + std::strerror(errno);
        }
      }
      return std::string("mounted");
    });
    EXPECT_EQ(mounted, "mounted");
    return sandbox;
  }

  RunResult probe(Sandbox& sandbox, const std::string& mode) {
    // LeakSanitizer's check at exit traces the process from a child, which
    // the filter rightly refuses.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
    return sandbox.run_program({PROBE_PATH, mode}, {{"ASAN_OPTIONS", options}});
  }
};

// "Name:\tvalue" lines of the probe's output, values without trailing blanks.
std::map<std::string, std::string> fields(const std::string& out) {
  std::map<std::string, std::string> found;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    found[line.substr(0, colon)] = value;
  }
  return found;
}

// A limit line of /proc/self/limits: its soft and hard values.
std::string limit(const std::string& out, const std::string& name) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(name)) continue;
    std::istringstream words(line.substr(name.size()));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "(missing)";
}

TEST_F(FrontSandboxTest, TheFrontRunsAsItsAccountWithNothingLeft) {
  auto sandbox = make_sandbox(front_account());
  ASSERT_TRUE(sandbox->ready());
  RunResult run = probe(*sandbox, "serve");
  ASSERT_TRUE(run.exited(0)) << describe_status(run.status) << "\n" << run.err;
  std::string id = std::to_string(account_id());
  auto status = fields(run.out);
  EXPECT_EQ(status["Uid"], id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(status["Gid"], id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(status["Groups"], "");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(status[set], "0000000000000000") << set;
  }
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(status["Seccomp"], "2");
  // Not dumpable: the kernel hands the process's /proc entries to root.
  EXPECT_EQ(status["proc owner"], "0");
  EXPECT_EQ(limit(run.out, "Max core file size"), "0 0");
  // The probe's four threads and its own.
  EXPECT_EQ(limit(run.out, "Max processes"), "5 5");
}

TEST_F(FrontSandboxTest, WhatTheFrontMustNotDoFails) {
  auto sandbox = make_sandbox(front_account());
  ASSERT_TRUE(sandbox->ready());
  // The kernel's own refusal where the filter lets the call through (an
  // open for reading outside the account's rights or outside the view, a
  // thread beyond the plan; a read in the view is let through), the filter's ENOSYS for
  // clone3, and for everything else the filter's kill before the call runs.
  const std::map<std::string, std::string> refused{
      {"open-shadow", "Permission denied (os error 13)"},
      {"open-outside-view", "Permission denied (os error 13)"},
      {"open-in-view", "succeeded"},
      {"extra-thread", "Resource temporarily unavailable (os error 11)"},
      {"clone3", "Function not implemented (os error 38)"},
  };
  for (const auto& [attempt, error] : refused) {
    SCOPED_TRACE(attempt);
    RunResult run = probe(*sandbox, attempt);
    EXPECT_TRUE(run.exited(0)) << describe_status(run.status) << "\n" << run.err;
    EXPECT_EQ(run.out, "entered\n" + attempt + ": " + error + "\n");
  }
  for (const char* attempt :
       {"signal-root", "ptrace-root", "execve", "socket-inet", "socket-unix", "accept", "setuid-root", "fork",
        "open-for-writing", "map-executable", "ioctl-tiocsti"}) {
    SCOPED_TRACE(attempt);
    RunResult run = probe(*sandbox, attempt);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGSYS)
        << describe_status(run.status) << "\n"
        << run.out << run.err;
    EXPECT_EQ(run.out, "entered\n");
  }
}

TEST_F(FrontSandboxTest, NoUsableAccountMeansNoFront) {
  std::string id = std::to_string(account_id());
  const std::vector<std::pair<Accounts, std::string>> cases{
      {{"", ""}, "Error: system account _zorv-helper does not exist\n"},
      {{std::string(ACCOUNT) + ":x:0:" + id + "::/nonexistent:/usr/sbin/nologin", ""},
       "Error: system account _zorv-helper has root's ids\n"},
      {{std::string(ACCOUNT) + ":x:" + id + ":0::/nonexistent:/usr/sbin/nologin", ""},
       "Error: system account _zorv-helper has root's ids\n"},
  };
  for (const auto& [accounts, report] : cases) {
    SCOPED_TRACE(accounts.passwd_line);
    auto sandbox = make_sandbox(accounts);
    ASSERT_TRUE(sandbox->ready());
    RunResult run = probe(*sandbox, "serve");
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    EXPECT_EQ(run.err, report);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace velora::test
