// What the server holds over all of its connections together: the budget of
// unsent output, the bound on open connections, and bodies that many
// replies share.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "h2_client.hpp"
#include "http/codec.hpp"
#include "http/output_budget.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace velora::http::test {
namespace {

// What arrives until a head is complete, the peer closes or 2 s pass.
std::string reply_head(int fd) {
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (received.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

TEST(OutputBudget, RoomDependsOnTheConnectionsOwnShareAndTheTotal) {
  OutputBudget budget(1000);
  budget.update(0, 900);  // another connection holds 900
  struct Case {
    const char* what;
    std::size_t own, counted;
    bool room;
  };
  const Case cases[] = {
      {"holding nothing, whatever the total", 0, 0, true},
      {"a little, under the total", 50, 0, true},
      {"enough to reach the total", 100, 0, false},
      {"its own share counted once", 90, 80, true},
      {"its own bound, under the total", OUTPUT_BOUND, OUTPUT_BOUND, false},
  };
  for (const Case& c : cases) {
    if (c.counted > 0) budget.update(0, c.counted);
    EXPECT_EQ(budget.has_room(c.own, c.counted), c.room) << c.what;
    if (c.counted > 0) budget.update(c.counted, 0);
  }
  EXPECT_EQ(budget.total(), 900u);
}

TEST(OutputBudget, WaitersWakeOnceTheTotalFallsUnderTheLimit) {
  OutputBudget budget(1000);
  budget.update(0, 1500);
  int woken = 0;
  budget.wait([&] { ++woken; });
  budget.wait([&] { ++woken; });
  budget.update(1500, 1200);
  EXPECT_EQ(woken, 0) << "still over";
  budget.update(1200, 999);
  EXPECT_EQ(woken, 2);
  budget.update(999, 0);
  EXPECT_EQ(woken, 2) << "each waiter wakes once";
  budget.wait([&] { ++woken; });
  EXPECT_EQ(woken, 3) << "under the limit already: at once";
}

TEST(Output, PiecesComeInOrderWithSharedBodiesBetweenTheText) {
  auto first = std::make_shared<const std::string>("AB");
  auto empty = std::make_shared<const std::string>();
  Output output;
  output.text = "head1;";
  output.append_shared(first);
  output.text += "head2;";
  output.append_shared(empty);
  output.append_shared(first);
  EXPECT_EQ(output.size(), 16u);
  std::vector<std::string> pieces;
  output.for_each([&](std::string_view piece) { pieces.emplace_back(piece); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"head1;", "AB", "head2;", "AB"}));
  Output other;
  other.swap(output);
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(other.size(), 16u);
}

// Connections that pipeline large replies and never read: past the budget
// none of them takes more than one more request, a fresh client is still
// answered, and each goes on as the others read.
TEST(ServerBudgetConcurrency, NonReadingConnectionsHoldTheBudgetAndResumeAsItDrains) {
  constexpr std::size_t BUDGET = 2 * FakeHandler::LARGE_BODY;
  constexpr std::size_t CLIENTS = 8, REQUESTS = 12;
  ServiceBounds bounds;
  bounds.output_budget = BUDGET;
  TestServer server(4, {}, bounds);
  std::string requests;
  for (std::size_t i = 0; i < REQUESTS; ++i) requests += get("/large");
  std::vector<UniqueFd> clients;
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    clients.push_back(server.connect());
    send_all(clients.back().get(), requests);
  }
  auto served = [&] { return server.handler().bodies().size(); };
  ASSERT_TRUE(eventually([&] { return served() >= CLIENTS; }));
  // The budget's worth, and per connection the reply being written (part of
  // it in the socket) and the one taken while it held nothing. Without the
  // budget each would take its own bound's worth.
  constexpr std::size_t AT_MOST = BUDGET / FakeHandler::LARGE_BODY + 1 + 2 * CLIENTS;
  EXPECT_FALSE(eventually([&] { return served() > AT_MOST; }, 300ms)) << served();
  EXPECT_GE(server.server().unsent_output(), BUDGET);

  UniqueFd other = server.connect();
  send_all(other.get(), get("/other"));
  auto answer = read_responses(other.get(), 1);
  ASSERT_EQ(answer.size(), 1u) << "a fresh client is answered";
  EXPECT_EQ(answer[0].body, "GET /other ");

  for (auto& client : clients) {
    auto responses = read_responses(client.get(), REQUESTS, 20s);
    ASSERT_EQ(responses.size(), REQUESTS) << "each resumes as the total drains";
    for (const auto& r : responses) EXPECT_EQ(r.body.size(), FakeHandler::LARGE_BODY);
  }
  EXPECT_TRUE(eventually([&] { return server.server().unsent_output() == 0; }));
}

// A connection past the bound is closed unanswered; the burst is told once,
// and again only after the open connections fell back.
TEST(ServerConnectionsConcurrency, PastTheBoundNewConnectionsAreClosedAndEachBurstToldOnce) {
  constexpr std::size_t BOUND = 8;
  std::atomic<int> bursts = 0;
  ServiceBounds bounds;
  bounds.connections = BOUND;
  bounds.on_full = [&] { ++bursts; };
  TestServer server(2, {}, bounds);
  auto answered = [](int fd) {
    // Sent as far as it goes: a refused connection may be closed already.
    std::string request = get("/here");
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return reply_head(fd).starts_with("HTTP/1.1 200 ");
  };
  std::vector<UniqueFd> open;
  for (std::size_t i = 0; i < BOUND; ++i) {
    open.push_back(server.connect());
    ASSERT_TRUE(answered(open.back().get())) << i;
  }
  for (int i = 0; i < 3; ++i) {
    UniqueFd refused = server.connect();
    ::send(refused.get(), "GET", 3, MSG_NOSIGNAL);
    EXPECT_TRUE(closes_without_more(refused.get())) << i;
  }
  EXPECT_EQ(bursts, 1);

  // One fewer: back to seven eighths, and a new connection is taken.
  open.pop_back();
  ASSERT_TRUE(eventually([&] {
    UniqueFd next = server.connect();
    if (!answered(next.get())) return false;
    open.push_back(std::move(next));
    return true;
  }));
  UniqueFd refused = server.connect();
  EXPECT_TRUE(closes_without_more(refused.get()));
  EXPECT_EQ(bursts, 2) << "a new burst";
}

TEST(SharedBody, IsSentWholeBetweenOwnBodiesOverBothProtocols) {
  TestServer server;
  const std::string& shared = *FakeHandler::shared_body();
  {
    UniqueFd client = server.connect();
    send_all(client.get(), get("/shared") + get("/own") + get("/shared"));
    auto responses = read_responses(client.get(), 3);
    ASSERT_EQ(responses.size(), 3u);
    EXPECT_EQ(responses[0].field("content-length"), std::to_string(shared.size()));
    EXPECT_TRUE(responses[0].body == shared);
    EXPECT_EQ(responses[1].body, "GET /own ");
    EXPECT_TRUE(responses[2].body == shared);
  }
  H2Client client(server.connect());
  auto one = client.submit(H2Client::request("GET", "/shared"));
  auto two = client.submit(H2Client::request("GET", "/shared"));
  ASSERT_TRUE(client.run_until_closed(one));
  ASSERT_TRUE(client.run_until_closed(two));
  EXPECT_TRUE(client.stream(one).body == shared);
  EXPECT_TRUE(client.stream(two).body == shared);
  EXPECT_TRUE(eventually([] { return FakeHandler::shared_body().use_count() == 1; }))
      << "no reply holds it any more";
}

}  // namespace
}  // namespace velora::http::test
