// The front that serves the control socket, as it runs in the service: its
// account and confinement, what it holds, and what happens when it dies.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "integration/supervision/supervision_fixture.hpp"

namespace velora::test {
namespace {

using Clock = std::chrono::steady_clock;

// The fields of /proc/PID/status the confinement sets.
std::map<std::string, std::string> status_fields(Sandbox& sandbox, pid_t pid) {
  std::string text = sandbox.as_root([pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  });
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

// What each descriptor above the standard three names ("socket:[123]",
// "pipe:[456]", "anon_inode:[eventfd]"), by number.
std::map<int, std::string> descriptors(Sandbox& sandbox, pid_t pid) {
  std::string text = sandbox.as_root([pid] {
    std::string out;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      int fd = std::stoi(entry.path().filename());
      if (fd < 3) continue;
      std::error_code error;
      auto target = std::filesystem::read_symlink(entry.path(), error);
      if (!error) out += std::to_string(fd) + " " + target.string() + "\n";
    }
    return out;
  });
  std::map<int, std::string> found;
  std::istringstream lines(text);
  for (int fd; lines >> fd;) {
    std::string target;
    lines >> target;
    found[fd] = target;
  }
  return found;
}

std::set<std::string> targets(const std::map<int, std::string>& fds) {
  std::set<std::string> out;
  for (const auto& [fd, target] : fds) {
    // Event-loop descriptors all read alike; only real objects can be shared.
    if (!target.starts_with("anon_inode:")) out.insert(target);
  }
  return out;
}

class FrontProcess : public Supervision {
 protected:
  // A sanitizer would take the front's SIGSEGV for a fault of its own and
  // end it another way: here the signal is to kill it, as it would anywhere.
  void SetUp() override {
    ASSERT_TRUE(sandbox.ready());
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options =
        std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "handle_segv=0";
    ASSERT_TRUE(sandbox.start_service({{"ASAN_OPTIONS", options}}));
    ASSERT_TRUE(sandbox.wait_for_socket());
    ASSERT_TRUE(sandbox.listen_owner_socket(ADDRESS));
  }

  bool kill_front(pid_t front, int signal) {
    return sandbox.as_root([front, signal] {
      return std::string(::kill(front, signal) == 0 ? "sent" : std::strerror(errno));
    }) == "sent";
  }

  // The front that replaced `old`, once one runs and answers a ping.
  pid_t replacement_of(pid_t old, std::chrono::milliseconds* took) {
    auto killed_at = Clock::now();
    pid_t front = -1;
    bool answered = eventually(
        [&] {
          HttpRequest ping;
          ping.target = "/ping?coreSha256=0";
          HttpResult result = sandbox.http(ping);
          if (!result.ok() || result.status != 409) return false;
          front = sandbox.front_pid_inside(0ms);
          return front > 0 && front != old;
        },
        10s);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at);
    return answered ? front : -1;
  }
};

TEST_F(FrontProcess, RunsAsItsAccountConfinedAndHoldsNothingOfTheCore) {
  const pid_t core = start_core();
  ASSERT_GT(core, 0);
  const pid_t front = sandbox.front_pid_inside();
  ASSERT_GT(front, 0);
  const std::string id = std::to_string(sandbox.front_account_id());
  auto fields = status_fields(sandbox, front);
  EXPECT_EQ(fields["Uid"], id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(fields["Gid"], id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(fields["Groups"], "");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(fields[set], "0000000000000000") << set;
  }
  EXPECT_EQ(fields["NoNewPrivs"], "1");
  EXPECT_EQ(fields["Seccomp"], "2");

  // The front shares no open object with the root process, not even the
  // listener: its two descriptors are its own ends of the channels the
  // monitor made. Nothing it holds is the Core's.
  auto front_fds = descriptors(sandbox, front);
  ASSERT_TRUE(front_fds.count(3) && front_fds[3].starts_with("socket:")) << front_fds[3];
  ASSERT_TRUE(front_fds.count(4) && front_fds[4].starts_with("socket:")) << front_fds[4];
  std::set<std::string> shared_with_monitor;
  for (const auto& target : targets(descriptors(sandbox, sandbox.service_pid_inside()))) {
    if (targets(front_fds).count(target)) shared_with_monitor.insert(target);
  }
  EXPECT_EQ(shared_with_monitor, std::set<std::string>{});
  for (const auto& target : targets(descriptors(sandbox, core))) {
    EXPECT_EQ(targets(front_fds).count(target), 0u) << "the front holds the Core's " << target;
  }
}

TEST_F(FrontProcess, AFrontThatCrashesIsReplacedAndTheCoreRunsOn) {
  const pid_t core = start_core();
  ASSERT_GT(core, 0);
  const pid_t front = sandbox.front_pid_inside();
  ASSERT_GT(front, 0);
  ASSERT_TRUE(kill_front(front, SIGSEGV));
  std::chrono::milliseconds took{};
  const pid_t next = replacement_of(front, &took);
  ASSERT_GT(next, 0) << "no new front answered";
  // At once: a fresh exec of the helper, which a loaded machine or a
  // sanitizer slows, never a delay such as the service manager's 5 s before
  // it restarts a unit.
  EXPECT_LT(took, std::chrono::milliseconds(5000))
      << "a new front answered after " << took.count() << " ms";
  EXPECT_TRUE(alive(core));
  // The new front's copy of the log follows its start over the channel.
  EXPECT_TRUE(eventually([&] { return logged("Helper front ended: signal: 11 (SIGSEGV)"); }));
  // The new front reaches the same Core.
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_FALSE(alive(core));
}

TEST_F(FrontProcess, SixFrontDeathsWithinAMinuteEndTheServiceAndItsCore) {
  const pid_t core = start_core();
  ASSERT_GT(core, 0);
  pid_t front = sandbox.front_pid_inside();
  for (int death = 1; death <= 5; ++death) {
    SCOPED_TRACE("death " + std::to_string(death));
    ASSERT_TRUE(kill_front(front, SIGKILL));
    std::chrono::milliseconds took{};
    front = replacement_of(front, &took);
    ASSERT_GT(front, 0) << "no new front answered";
  }
  EXPECT_TRUE(alive(core));
  ASSERT_TRUE(kill_front(front, SIGKILL));
  auto status = sandbox.wait_service_exit(20s);
  ASSERT_TRUE(status) << "the service did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
  EXPECT_EQ(sandbox.service_stderr(), "Error: Helper front ended 6 times within 60 s\n");
  EXPECT_TRUE(eventually([&] { return !alive(core); })) << "the Core outlived the service";
}

class WithoutFrontAccount : public ::testing::Test {
 protected:
  static SandboxOptions options() {
    SandboxOptions options;
    options.with_front_account = false;
    return options;
  }
  Sandbox sandbox{options()};
};

TEST_F(WithoutFrontAccount, TheServiceRefusesToStartAndServesNothing) {
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  auto status = sandbox.wait_service_exit(10s);
  ASSERT_TRUE(status) << "the service did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
  EXPECT_EQ(sandbox.service_stderr(), "Error: system account _zorv-helper does not exist\n");
  EXPECT_FALSE(sandbox.exists(CONTROL_SOCKET));
}

// An account that shares an id with the owner: the owner could signal the
// front, and the owner's processes would count against its thread limit.
class FrontAccountOfTheOwner : public ::testing::TestWithParam<const char*> {
 protected:
  Sandbox sandbox;
};

TEST_P(FrontAccountOfTheOwner, IsRefusedBeforeAnythingIsBound) {
  ASSERT_TRUE(sandbox.ready());
  auto account = sandbox.front_account();
  ASSERT_TRUE(account);
  const std::string id = std::to_string(
      std::string(GetParam()) == "ZORV_HELPER_OWNER_UID" ? account->uid : account->gid);
  ASSERT_TRUE(sandbox.start_service({{GetParam(), id}}));
  auto status = sandbox.wait_service_exit(10s);
  ASSERT_TRUE(status) << "the service did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
  EXPECT_EQ(sandbox.service_stderr(), "Error: system account _zorv-helper has the owner's ids\n");
  EXPECT_FALSE(sandbox.exists(CONTROL_SOCKET));
}

INSTANTIATE_TEST_SUITE_P(Ids, FrontAccountOfTheOwner,
                         ::testing::Values("ZORV_HELPER_OWNER_UID", "ZORV_HELPER_OWNER_GID"));

}  // namespace
}  // namespace velora::test
