// The status line for each phase, and what the service manager receives on
// its notification socket, here an abstract datagram socket of the test.
#include "service/linux/systemd_notify.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

}  // namespace
}  // namespace velora
