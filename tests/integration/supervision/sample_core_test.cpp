// The sample Core as the helper starts it, with the owner's real ids and
// root's effective ones: it talks only to a listener of its real user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "integration/supervision/supervision_fixture.hpp"

namespace velora::test {
namespace {

SandboxOptions sample_core_options() {
  SandboxOptions options;
  options.helper = RELEASE_HELPER_BINARY;  // pinned to the sample Core
  options.core_source = SAMPLE_CORE;
  return options;
}

class SampleCore : public Supervision {
 protected:
  SampleCore() : Supervision(sample_core_options()) {}

  // Runs the Core at `address` as the helper would, until it exits or 10 s
  // have passed (then it is killed): "exit N" or "running", then its
  // standard error.
  std::string run_core(const std::string& address) {
    const uid_t uid = sandbox.owner_uid();
    const gid_t gid = sandbox.owner_gid();
    return sandbox.as_root([address, uid, gid] {
      int err[2];
      if (::pipe2(err, O_CLOEXEC) != 0) return std::string("pipe failed");
      pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        if (::syscall(SYS_setresgid, gid, 0, 0) != 0 || ::syscall(SYS_setresuid, uid, 0, 0) != 0)
          ::_exit(126);
        ::execl(CORE_PATH, CORE_PATH, address.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(err[1]);
      std::string text;
      char buffer[4096];
      const auto deadline = Clock::now() + 10s;
      int status = 0;
      bool ended = false;
      while (Clock::now() < deadline) {
        pollfd watched{err[0], POLLIN, 0};
        if (::poll(&watched, 1, 20) > 0) {
          ssize_t got = ::read(err[0], buffer, sizeof buffer);
          if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          ended = true;
          break;
        }
        // Running after its connect: that is all there is to see.
        if (text.find("connected") != std::string::npos ||
            text.find("could not connect") != std::string::npos)
          break;
      }
      if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      ::close(err[0]);
      return (ended ? describe_status(status) : std::string("running")) + "\n" + text;
    });
  }
};

// The connect runs with the owner's filesystem rights: a socket the owner may
// not write is refused by the kernel before any connection exists. One the
// owner may write is reached, and then its listener's uid is refused.
TEST_F(SampleCore, RefusesAListenerThatIsNotItsRealUser) {
  ASSERT_TRUE(sandbox.listen_socket("/tmp/ZorvSocket_4.sock", 0, 0));
  ASSERT_TRUE(sandbox.listen_socket("/tmp/ZorvSocket_5.sock", 0, 0));
  ASSERT_EQ(sandbox.as_root([] {
    if (::chmod("/tmp/ZorvSocket_4.sock", 0700) != 0) return std::string("chmod 4 failed");
    return std::string(::chmod("/tmp/ZorvSocket_5.sock", 0777) == 0 ? "" : "chmod 5 failed");
  }),
            "");
  struct Case {
    const char* address;
    std::string status;
    std::string line;
  };
  const Case cases[] = {
      {"/tmp/ZorvSocket_4.sock", "running",
       "ZorvCore could not connect to /tmp/ZorvSocket_4.sock: Permission denied"},
      {"/tmp/ZorvSocket_5.sock", "exit status: 1",
       "ZorvCore refuses /tmp/ZorvSocket_5.sock: its listener runs as uid 0, not as uid " +
           std::to_string(sandbox.owner_uid())},
      {ADDRESS, "running", std::string("ZorvCore connected to ") + ADDRESS},
  };
  for (const Case& c : cases) {
    std::string outcome = run_core(c.address);
    EXPECT_TRUE(outcome.starts_with(c.status + "\n")) << outcome;
    EXPECT_NE(outcome.find("\n" + c.line + "\n"), std::string::npos) << outcome;
  }
}

TEST_F(SampleCore, StartedByTheHelperItConnectsToTheOwnersSocket) {
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return logged(std::string("ZorvCore connected to ") + ADDRESS); }));
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  // Written as the Core ends; its standard error is not ordered with the
  // stop's reply, and may reach the log after it.
  EXPECT_TRUE(eventually([&] { return logged("ZorvCore stopping on SIGTERM"); }));
}

}  // namespace
}  // namespace velora::test
