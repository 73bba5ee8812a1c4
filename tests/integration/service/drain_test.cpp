// Shutdown while a start is being handled: the reply still arrives, and the
// Core it started is released before the service exits, even when its client
// has already gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <sstream>
#include <thread>

#include "support/sandbox.hpp"

namespace velora::test {
namespace {

constexpr const char* ADDRESS = "/tmp/ZorvSocket_1.sock";
constexpr const char* FIRST_SESSION = "0123456789abcdef0123456789abcdef";
constexpr const char* SECOND_SESSION = "fedcba9876543210fedcba9876543210";
// Each Core takes 1.5 s to end after SIGTERM, so a start that replaces one
// is in the middle of its release for that long.
constexpr const char* SLOW_TO_STOP = "term exit 0 1500";

HttpRequest start(const char* session) {
  HttpRequest request;
  request.method = "POST";
  request.target = "/start";
  request.headers = {"Content-Type: application/json"};
  request.body = std::string("{\"address\":\"") + ADDRESS + "\",\"sessionId\":\"" + session + "\"}";
  return request;
}

std::optional<pid_t> pid_of(const HttpResult& reply) {
  auto at = reply.body.find("\"pid\":");
  if (reply.status != 200 || at == std::string::npos) return {};
  return static_cast<pid_t>(std::stol(reply.body.substr(at + 6)));
}

// True once the Core sleeps in its SIGTERM handler (nanosleep) rather than
// waiting in pause(): the release that the second start runs has begun.
::testing::AssertionResult wait_until_terminating(Sandbox& sandbox, pid_t core) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  const std::string path = "/proc/" + std::to_string(core) + "/syscall";
  while (std::chrono::steady_clock::now() < deadline) {
    auto syscall = sandbox.read_file(path);
    // nanosleep, or clock_nanosleep as the C library issues it.
    if (syscall && (syscall->rfind("35 ", 0) == 0 || syscall->rfind("230 ", 0) == 0)) {
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(10ms);
  }
  auto last = sandbox.read_file(path);
  return ::testing::AssertionFailure() << "the first Core was never seen stopping: "
                                       << (last ? "in system call " + *last : std::string("it is gone"));
}

struct Case {
  const char* what;
  bool client_stays;
};

class DrainWithStartInFlight : public ::testing::TestWithParam<Case> {};

TEST_P(DrainWithStartInFlight, StartCompletesAndItsCoreIsReleased) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service({{"CORE_DOUBLE_SCRIPT", SLOW_TO_STOP}}));
  ASSERT_TRUE(sandbox.wait_for_socket());
  ASSERT_TRUE(sandbox.listen_owner_socket(ADDRESS));
  auto first = pid_of(sandbox.http(start(FIRST_SESSION)));
  ASSERT_TRUE(first);

  std::future<HttpResult> second = std::async(std::launch::async, [&] {
    HttpRequest request = start(SECOND_SESSION);
    if (!GetParam().client_stays) request.timeout = 1000ms;  // gives up during the release
    return sandbox.http(request);
  });
  ASSERT_TRUE(wait_until_terminating(sandbox, *first));
  ASSERT_TRUE(sandbox.signal_service(SIGTERM));

  HttpResult reply = second.get();
  if (GetParam().client_stays) {
    ASSERT_TRUE(reply.ok()) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(pid_of(reply)) << reply.body;
  }
  auto status = sandbox.wait_service_exit(15s);
  ASSERT_TRUE(status) << "the service did not stop in time";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);

  // No Core outlives the service: only the sandbox's own processes are left.
  for (const auto& entry : sandbox.list_directory("/proc")) {
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = sandbox.read_file("/proc/" + entry + "/cmdline");
    if (cmdline) {
      EXPECT_EQ(cmdline->find("ZorvCore"), std::string::npos) << "left running: " << *cmdline;
    }
  }
}

// The listener closes before anything else: a client that connects once the
// monitor has taken the signal is refused at once, while a start that began
// before it is still running (its Core takes the whole release, 3 s, to be
// killed) and still gets its reply.
TEST(Shutdown, ConnectsDuringTheDrainAreRefusedWhileAStartIsInFlight) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  ASSERT_TRUE(sandbox.start_service({{"CORE_DOUBLE_SCRIPT", "term exit 0 8000"}}));
  ASSERT_TRUE(sandbox.wait_for_socket());
  ASSERT_TRUE(sandbox.listen_owner_socket(ADDRESS));
  auto first = pid_of(sandbox.http(start(FIRST_SESSION)));
  ASSERT_TRUE(first);
  std::future<HttpResult> second =
      std::async(std::launch::async, [&] { return sandbox.http(start(SECOND_SESSION)); });
  ASSERT_TRUE(wait_until_terminating(sandbox, *first));
  ASSERT_TRUE(sandbox.signal_service(SIGTERM));

  // Until the monitor has taken the signal a connection is still served;
  // from then on each is refused. None is left waiting unanswered.
  RawRequest logs;
  logs.bytes = "GET /logs HTTP/1.1\r\nConnection: close\r\n\r\n";
  logs.timeout = 20s;
  bool refused = false, in_flight_when_refused = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    RawResult result = sandbox.raw(logs);
    if (result.connect_errno == ECONNREFUSED) {
      refused = true;
      in_flight_when_refused = second.wait_for(0s) != std::future_status::ready;
      break;
    }
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_TRUE(result.received.starts_with("HTTP/1.1 200 ")) << result.received;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(in_flight_when_refused) << "refused only once the start had been answered";

  HttpResult reply = second.get();
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto status = sandbox.wait_service_exit(20s);
  ASSERT_TRUE(status) << "the service did not stop in time";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
}

INSTANTIATE_TEST_SUITE_P(Shutdown, DrainWithStartInFlight,
                         ::testing::Values(Case{"client waits", true}, Case{"client gone", false}),
                         [](const auto& info) { return info.param.client_stays ? "ClientWaits" : "ClientGone"; });

}  // namespace
}  // namespace velora::test
