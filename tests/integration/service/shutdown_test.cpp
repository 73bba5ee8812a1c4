// Orderly shutdown from outside: what happens to connections held open when
// SIGTERM or SIGINT arrives, and the exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

#include "support/sandbox.hpp"

namespace velora::test {
namespace {

constexpr const char* MARKER = "/tmp/client-ready";

// The owner holds a connection: sends `bytes` (maybe nothing), reads the
// reply if one is due, leaves a marker, then waits for the service to close
// the connection. Returns "closed" or what went wrong.
std::future<std::string> hold_connection(Sandbox& sandbox, std::string bytes) {
  // Runs on its own thread so that the test can send the signal while the client still waits. The
  // sandbox is captured by reference and must outlive the future. Declaring the future after the
  // sandbox ensures this even when an assertion returns early, because the destructor of a
  // std::async future waits for the task.
  return std::async(std::launch::async, [&sandbox, bytes] {
    return sandbox.as_owner(
        [bytes] {
          Connected connection = connect_unix(CONTROL_SOCKET);
          if (!connection.fd) return std::string("connect failed");
          std::string received;
          if (!bytes.empty()) {
            if (::send(connection.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return std::string("send failed");
            bool closed = read_until(connection.fd.get(), received, std::chrono::steady_clock::now() + 5s,
                                     [](std::string_view r) { return r.find("\r\n\r\n") != std::string_view::npos; });
            // rfind with position 0 tests for a prefix only. A close at this point is a failure
            // too, since the connection has to stay open after the exchange.
            if (closed || received.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return "no reply: " + received;
            // From here on, any byte received counts as unexpected, so the reply read above must
            // not be mixed in.
            received.clear();
          }
          // Written only after the exchange, so the signal meets an idle connection. With empty
          // `bytes` it says just that the connect succeeded.
          std::ofstream(MARKER) << "ready";
          // With no stop condition, only the close or the 20 s limit ends this read. Together with
          // the 5 s for the reply it stays within the 40 s given to as_owner.
          bool closed = read_until(connection.fd.get(), received, std::chrono::steady_clock::now() + 20s);
          return closed && received.empty() ? std::string("closed") : "still open: " + received;
        },
        40s);
  });
}

::testing::AssertionResult wait_for_marker(Sandbox& sandbox) {
  // Ten seconds leave room for the 5 s the client may spend waiting for its reply.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sandbox.exists(MARKER)) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionFailure() << "the client never got its connection ready";
}

// A failed ASSERT here returns from this helper only; the calling test goes on.
void expect_clean_exit(Sandbox& sandbox, std::chrono::milliseconds within) {
  auto status = sandbox.wait_service_exit(within);
  ASSERT_TRUE(status) << "the service did not stop in time";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  // The socket file outlives the service. NewConnectionsAreRefusedOnceTheDrainBegins relies on
  // that.
  EXPECT_TRUE(sandbox.exists(CONTROL_SOCKET));
}

TEST(Shutdown, IdleConnectionsDoNotDelayEitherSignal) {
  struct Case {
    const char* what;
    int signal;
    std::string bytes;
  };
  const Case cases[] = {
      {"SIGTERM, keep-alive connection after one exchange", SIGTERM,
       "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"SIGINT, keep-alive connection after one exchange", SIGINT,
       "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"SIGTERM, connection that has sent nothing", SIGTERM, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    ASSERT_TRUE(sandbox.ready());
    ASSERT_TRUE(sandbox.start_service());
    ASSERT_TRUE(sandbox.wait_for_socket());
    auto client = hold_connection(sandbox, c.bytes);
    ASSERT_TRUE(wait_for_marker(sandbox));
    ASSERT_TRUE(sandbox.signal_service(c.signal));
    // The client would hold on for 20 s, so an exit within 5 s shows that the service did not wait
    // for it to leave.
    expect_clean_exit(sandbox, 5s);
    EXPECT_EQ(client.get(), "closed");
  }
}

TEST(Shutdown, ASecondSignalDuringTheDrainChangesNothing) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  ASSERT_TRUE(sandbox.signal_service(SIGINT));
  expect_clean_exit(sandbox, 5s);
}

TEST(Shutdown, NewConnectionsAreRefusedOnceTheDrainBegins) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service());
  ASSERT_TRUE(sandbox.wait_for_socket());
  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  expect_clean_exit(sandbox, 5s);
  RawRequest request;
  request.bytes = "GET /logs HTTP/1.1\r\n\r\n";
  // The probe runs after the exit. A socket file nobody listens on gives ECONNREFUSED, whereas a
  // removed one would give ENOENT.
  EXPECT_EQ(sandbox.raw(request).connect_errno, ECONNREFUSED);
}

}  // namespace
}  // namespace velora::test
