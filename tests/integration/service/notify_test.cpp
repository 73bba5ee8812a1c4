// The service and the service manager: readiness once the control socket is
// usable, the status line through a Core's life and the shutdown, the
// notification socket kept from the Core; and, with no manager listening and
// standard error not the journal, nothing beyond the log buffer.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/sandbox.hpp"
#include "support/unique_fd.hpp"

namespace velora::test {
namespace {

constexpr const char* ADDRESS = "/tmp/ZorvSocket_7.sock";
constexpr const char* SESSION = "0123456789abcdef0123456789abcdef";

// An abstract datagram socket in the test's own network namespace, which the
// sandbox shares: the service manager's end of NOTIFY_SOCKET.
class FakeManager {
 public:
  FakeManager() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    name_ = "velora-notify-" + std::to_string(::getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data(), name_.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  }
  std::string notify_socket() const { return "@" + name_; }

  // The next message, or "" when none comes within 10 s.
  std::string next() {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) return "";
    char buffer[1024];
    ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }

 private:
  UniqueFd fd_;
  std::string name_;
};

HttpRequest start_core() {
  HttpRequest request;
  request.method = "POST";
  request.target = "/start";
  request.headers = {"Content-Type: application/json"};
  request.body = std::string("{\"address\":\"") + ADDRESS + "\",\"sessionId\":\"" + SESSION + "\"}";
  return request;
}

TEST(ServiceManager, ReadyOnceTheSocketIsUsableThenStatusThroughCoreAndShutdown) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.listen_owner_socket(ADDRESS));
  FakeManager manager;
  ASSERT_TRUE(sandbox.start_service({{"NOTIFY_SOCKET", manager.notify_socket()}}));

  ASSERT_EQ(manager.next(), "READY=1\nSTATUS=Serving on /run/zorv/helper.sock");
  // Ready means bound with its mode: nothing about the socket is still to come.
  auto socket = sandbox.file_info(CONTROL_SOCKET);
  ASSERT_TRUE(socket.has_value());
  EXPECT_TRUE(socket->is_socket());
  EXPECT_EQ(socket->permissions(), 0660u);

  HttpResult started = sandbox.http(start_core());
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string pid =
      started.body.substr(started.body.find("\"pid\":") + 6,
                          started.body.find('}') - started.body.find("\"pid\":") - 6);
  EXPECT_EQ(manager.next(),
            "STATUS=Serving on /run/zorv/helper.sock; Core running with pid " + pid);

  auto environment = sandbox.read_file("/proc/" + pid + "/environ");
  ASSERT_TRUE(environment.has_value());
  EXPECT_NE(environment->find("ZORV_HELPER_OWNER_UID="), std::string::npos);
  EXPECT_EQ(environment->find("NOTIFY_SOCKET="), std::string::npos)
      << "the Core got the notification socket";
  auto own =
      sandbox.read_file("/proc/" + std::to_string(sandbox.service_pid_inside()) + "/environ");
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(own->find("NOTIFY_SOCKET=" + manager.notify_socket()), std::string::npos)
      << "the service lost its notification socket";

  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  EXPECT_EQ(manager.next(),
            "STOPPING=1\nSTATUS=Draining connections; Core running with pid " + pid);
  EXPECT_EQ(manager.next(), "STATUS=Stopping; Core running with pid " + pid);
  EXPECT_EQ(manager.next(), "STATUS=Stopping");
  auto status = sandbox.wait_service_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
}

TEST(ServiceManager, WithoutManagerOrJournalOnlyTheBufferHearsOfALine) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  // A stream of some other file: standard error is not the journal's.
  ASSERT_TRUE(
      sandbox.start_service({{"NOTIFY_SOCKET", std::nullopt}, {"JOURNAL_STREAM", "8:123456"}}));
  ASSERT_TRUE(sandbox.wait_for_socket());

  HttpRequest mismatch;
  mismatch.target = "/ping?coreSha256=00";
  EXPECT_EQ(sandbox.http(mismatch).status, 409);
  HttpRequest logs;
  logs.target = "/logs";
  EXPECT_EQ(sandbox.http(logs).body, "Helper ping rejected a Core SHA256 mismatch");

  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  ASSERT_TRUE(sandbox.wait_service_exit().has_value());
  EXPECT_EQ(sandbox.service_stdout(), "");
  EXPECT_EQ(sandbox.service_stderr(), "");
}

HttpRequest stop_core() {
  HttpRequest request;
  request.method = "POST";
  request.target = "/stop";
  request.headers = {"Content-Type: application/json"};
  request.body = std::string("{\"sessionId\":\"") + SESSION + "\"}";
  return request;
}

std::string pid_in(const HttpResult& started) {
  auto at = started.body.find("\"pid\":");
  if (at == std::string::npos) return "";
  return started.body.substr(at + 6, started.body.find('}') - at - 6);
}

// A manager that does not read: its socket's queue is soon full, and starts
// and stops go on being answered; once it reads again the status catches up
// with the Core's and the shutdown's.
TEST(ServiceManager, AManagerThatDoesNotReadHoldsUpNoStartOrStop) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.listen_owner_socket(ADDRESS));
  FakeManager manager;
  ASSERT_TRUE(sandbox.start_service({{"NOTIFY_SOCKET", manager.notify_socket()}}));
  ASSERT_TRUE(sandbox.wait_for_socket());

  // Two updates a cycle, well past what the socket's queue holds (512 on a
  // systemd host).
  for (int cycle = 0; cycle < 300; ++cycle) {
    SCOPED_TRACE(cycle);
    HttpResult started = sandbox.http(start_core());
    ASSERT_EQ(started.status, 200) << started.error << started.body;
    HttpResult stopped = sandbox.http(stop_core());
    ASSERT_EQ(stopped.status, 200) << stopped.error << stopped.body;
  }

  // Reading again: everything before the next Core's status arrives ahead of it.
  HttpResult started = sandbox.http(start_core());
  ASSERT_EQ(started.status, 200) << started.error << started.body;
  const std::string latest =
      "STATUS=Serving on /run/zorv/helper.sock; Core running with pid " + pid_in(started);
  std::string message;
  for (int read = 0; read < 200 && message != latest; ++read) {
    message = manager.next();
    if (message.empty()) break;
  }
  ASSERT_EQ(message, latest);
  ASSERT_EQ(sandbox.http(stop_core()).status, 200);
  EXPECT_EQ(manager.next(), "STATUS=Serving on /run/zorv/helper.sock");

  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=Draining connections");
  EXPECT_EQ(manager.next(), "STATUS=Stopping");
  auto status = sandbox.wait_service_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
}

}  // namespace
}  // namespace velora::test
