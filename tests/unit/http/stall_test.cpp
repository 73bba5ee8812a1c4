#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace velora::http::test {
namespace {

constexpr auto LIMIT = 200ms;
const StallLimits SHORT{LIMIT, 5s};

// True when the peer closes within the time, whatever it sends before.
bool closes(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
const std::string EMPTY_SETTINGS("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
// HEADERS on stream 1 for GET / (static table: :method GET, :scheme http,
// :path /; :authority localhost as a literal), with END_HEADERS but without
// END_STREAM: the request goes on.
const std::string OPEN_GET =
    std::string("\x00\x00\x0e\x01\x04\x00\x00\x00\x01\x82\x86\x84\x41\x09", 14) + "localhost";
// The same block without END_HEADERS: a CONTINUATION is due.
const std::string HALF_HEADERS("\x00\x00\x02\x01\x00\x00\x00\x00\x01\x82\x86", 11);

struct StallCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const StallCase& c, std::ostream* out) { *out << c.name; }

class PartialRequest : public testing::TestWithParam<StallCase> {};

// A request that has begun and then makes no progress closes its
// connection once the limit has passed.
TEST_P(PartialRequest, ClosesItsConnectionAfterTheStallLimit) {
  TestServer server(2, SHORT);
  UniqueFd client = server.connect();
  send_all(client.get(), GetParam().bytes);
  EXPECT_TRUE(closes(client.get(), 5s));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialRequest,
    testing::Values(StallCase{"Http1RequestLine", "GET /a HTT"},
                    StallCase{"Http1Fields", "GET /a HTTP/1.1\r\nHost: loc"},
                    StallCase{"Http1Body", "POST /a HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
                    // The rest of a refused request's body, read to keep the connection.
                    StallCase{"Http1UnreadBody",
                              "POST /missing HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"},
                    StallCase{"SecondPipelinedHead", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n"},
                    StallCase{"Http2Preface", PREFACE.substr(0, 20)},
                    StallCase{"Http2Headers", PREFACE + EMPTY_SETTINGS + HALF_HEADERS},
                    StallCase{"Http2Body", PREFACE + EMPTY_SETTINGS + OPEN_GET}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections that wait between requests, or on the handler, have no limit.
TEST(StallLimit, IdleAndServedConnectionsStayOpen) {
  TestServer server(2, SHORT);
  UniqueFd fresh = server.connect();

  UniqueFd http1 = server.connect();
  send_all(http1.get(), "GET /a HTTP/1.1\r\n\r\n");
  ASSERT_EQ(read_responses(http1.get(), 1).size(), 1u);

  H2Client http2(server.connect());
  auto id = http2.submit(H2Client::request("GET", "/a"));
  ASSERT_TRUE(http2.run_until_closed(id));

  UniqueFd slow = server.connect();
  send_all(slow.get(), "GET /slow HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(server.handler().wait_parked(1));

  EXPECT_TRUE(stays_silent(fresh.get(), 4 * LIMIT));
  EXPECT_TRUE(stays_silent(http1.get(), 0ms));
  EXPECT_TRUE(stays_silent(slow.get(), 0ms));
  EXPECT_TRUE(http2.run_until([] { return false; }, 50ms) == false && !http2.connection_closed());

  auto parked = server.handler().take_parked();
  parked->done(FakeHandler::served(parked->head, "late"));
  auto responses = read_responses(slow.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET /slow late");

  // Each still takes its next request.
  send_all(http1.get(), "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_responses(http1.get(), 1).size(), 1u);
  send_all(fresh.get(), "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_responses(fresh.get(), 1).size(), 1u);
}

// Context switches of every thread of this process but the calling one.
long other_threads_switches() {
  long total = 0;
  std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
  }
  return total;
}

// Whether every thread of this process but the calling one sleeps in the
// kernel: the server's threads waiting for work.
bool other_threads_asleep() {
  std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'S') {
      return false;
    }
  }
  return true;
}

// Once a request that had stalled for a while has completed, its timer is
// gone: an idle connection wakes no thread, not even when the limit passes.
TEST(StallLimit, IdleConnectionWakesNoThread) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread wakes up by itself";
#endif
  TestServer server(2, SHORT);
  UniqueFd client = server.connect();
  send_all(client.get(), "GET /a HTTP/1.1\r\n");
  ASSERT_TRUE(stays_silent(client.get(), LIMIT / 2));
  send_all(client.get(), "\r\n");
  ASSERT_EQ(read_responses(client.get(), 1).size(), 1u);

  // The server's thread goes back to its wait just after the reply; the
  // timer, had it stayed, would fire half a limit after that. The count
  // starts once every other thread is asleep, and its count held still over
  // a look a few milliseconds apart.
  long before = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    long now = other_threads_switches();
    if (now == before && other_threads_asleep()) break;
    before = now;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(other_threads_asleep()) << "the server's threads did not go back to their wait";
  std::this_thread::sleep_for(3 * LIMIT);  // a window for wake-ups to show, not a wait
  EXPECT_EQ(other_threads_switches(), before);
  EXPECT_TRUE(stays_silent(client.get(), 0ms));
}

// The limit is on a stretch without progress, not on the whole request.
TEST(StallLimit, ASlowButSteadyRequestIsAnswered) {
  TestServer server(2, SHORT);
  UniqueFd client = server.connect();
  const std::string request = "GET /steady HTTP/1.1\r\n\r\n";
  for (char byte : request) {
    send_all(client.get(), std::string_view(&byte, 1));
    std::this_thread::sleep_for(LIMIT / 4);  // pacing the client, 6 limits in all
  }
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET /steady ");
}

}  // namespace
}  // namespace velora::http::test
