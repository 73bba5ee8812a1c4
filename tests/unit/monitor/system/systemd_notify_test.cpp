// The status line for each phase, and what the service manager receives on
// its notification socket, here an abstract datagram socket of the test.
#include "monitor/system/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/unique_fd.hpp"

namespace velora {
namespace {

TEST(ServiceStatus, TextForEachPhaseWithAndWithoutACore) {
  struct Case {
    ServicePhase phase;
    pid_t core_pid;
    const char* text;
  };
  const Case cases[] = {
      {ServicePhase::Serving, 0, "Serving on /run/zorv/helper.sock"},
      {ServicePhase::Serving, 4242, "Serving on /run/zorv/helper.sock; Core running with pid 4242"},
      {ServicePhase::Draining, 0, "Draining connections"},
      {ServicePhase::Draining, 17, "Draining connections; Core running with pid 17"},
      {ServicePhase::Releasing, 17, "Stopping; Core running with pid 17"},
      {ServicePhase::Releasing, 0, "Stopping"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_status_text(c.phase, c.core_pid), c.text);
}

// Binds an abstract datagram socket and names it in NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    name_ = "velora-notify-test-" + std::to_string(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ::setenv("NOTIFY_SOCKET", ("@" + name_).c_str(), 1);
  }
  ~NotifySocket() { ::unsetenv("NOTIFY_SOCKET"); }

  // The next datagram, or "" when none comes within 10 s.
  std::string next() {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return "";
    char buffer[1024];
    ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }
  // True when nothing is waiting.
  bool empty() {
    pollfd ready{fd_.get(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

TEST(SystemdNotify, ReadinessStatusAndStoppingInTheOrderMade) {
  NotifySocket manager;
  notify_ready();
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Serving on /run/zorv/helper.sock");
  notify_core(4242);
  EXPECT_EQ(manager.next(), "STATUS=Serving on /run/zorv/helper.sock; Core running with pid 4242");
  notify_stopping();
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=Draining connections; Core running with pid 4242");
  notify_releasing();
  EXPECT_EQ(manager.next(), "STATUS=Stopping; Core running with pid 4242");
  // The Core's end during the shutdown does not bring "Serving" back.
  notify_core(0);
  EXPECT_EQ(manager.next(), "STATUS=Stopping");
  EXPECT_TRUE(manager.empty());
  // The variable stays for the calls that follow.
  EXPECT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
}

// A manager that does not read: its socket's queue fills, and updates go on
// returning at once; once it reads, it gets the messages in order, the last
// one the latest status with every readiness or stopping notice kept.
TEST(SystemdNotifyConcurrency, AManagerThatDoesNotReadHoldsUpNoUpdate) {
  NotifySocket manager;
  const auto before = std::chrono::steady_clock::now();
  notify_ready();
  for (pid_t pid = 1; pid <= 2000; ++pid) notify_core(pid);
  notify_stopping();
  notify_core(0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5))
      << "an update waited for the manager";

  std::vector<std::string> received;
  while (received.empty() || received.back() != "STOPPING=1\nSTATUS=Draining connections") {
    std::string message = manager.next();
    if (message.empty()) break;
    received.push_back(message);
  }
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), "STOPPING=1\nSTATUS=Draining connections");
  EXPECT_EQ(received.front(), "READY=1\nSTATUS=Serving on /run/zorv/helper.sock");
  if (received.size() > 1) {
    EXPECT_EQ(received[1], "STATUS=Serving on /run/zorv/helper.sock; Core running with pid 1");
  }
  // What the socket's queue and the backlog held, not every update.
  EXPECT_LT(received.size(), 2000u);
  EXPECT_TRUE(flush_notifications(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_TRUE(manager.empty());
}

}  // namespace
}  // namespace velora
