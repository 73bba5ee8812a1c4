#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "h2_client.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace velora::http::test {
namespace {

using Clock = std::chrono::steady_clock;

// Well below the five seconds a stalled peer is given.
constexpr auto AT_ONCE = 2s;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

void answer_parked(const FakeHandler& handler, std::string text) {
  auto parked = handler.take_parked();
  ASSERT_TRUE(parked);
  std::thread pool_thread([&] { parked->done(FakeHandler::served(parked->head, text)); });
  pool_thread.join();
}

TEST(ServerShutdown, WithoutConnectionsDrainsAtOnce) {
  TestServer server;
  server.shutdown();
  EXPECT_TRUE(server.wait_drained(AT_ONCE));
}

// A connection is made on its worker thread after it is served: one served
// before the shutdown but not yet made there is drained all the same, and
// the drain waits for it.
TEST(ServerShutdown, ConnectionNotYetStartedIsDrainedAndWaitedFor) {
  boost::asio::io_context io(1);
  Server server({&io}, std::make_shared<FakeHandler>());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd client(pair[0]);
  UniqueFd served(pair[1]);
  ASSERT_TRUE(server.serve(std::move(served)));

  bool drained = false;
  server.shutdown([&] { drained = true; });
  EXPECT_FALSE(drained);
  // The worker runs only now: the connection starts, drains (idle, it
  // closes at once), and then the drain completes.
  io.run_for(AT_ONCE);
  EXPECT_TRUE(drained);
  EXPECT_TRUE(closes_without_more(client.get(), AT_ONCE));
}

TEST(ServerShutdown, IdleConnectionsCloseAtOnce) {
  TestServer server;
  UniqueFd after_exchange = server.connect();
  send_all(after_exchange.get(), get("/a"));
  ASSERT_EQ(read_responses(after_exchange.get(), 1).size(), 1u);
  UniqueFd silent = server.connect();
  H2Client h2(server.connect());
  auto id = h2.submit(H2Client::request("GET", "/a"));
  ASSERT_TRUE(h2.run_until_closed(id));

  server.shutdown();
  EXPECT_TRUE(closes_without_more(after_exchange.get(), AT_ONCE));
  EXPECT_TRUE(closes_without_more(silent.get(), AT_ONCE));
  // The established HTTP/2 connection is told to go away first.
  EXPECT_TRUE(h2.run_until([&] { return h2.connection_closed(); }, AT_ONCE));
  EXPECT_GE(h2.goaway_count(), 1);
  EXPECT_EQ(h2.goaway_last_stream(), id);
  EXPECT_TRUE(server.wait_drained(AT_ONCE));
  EXPECT_EQ(server.drained_count(), 1);
}

TEST(ServerShutdown, RequestInProgressFinishesWithItsReplyAndTakesNoOther) {
  TestServer server;
  UniqueFd client = server.connect();
  send_all(client.get(), get("/slow") + get("/never"));
  ASSERT_TRUE(server.handler().wait_parked(1));

  server.shutdown();
  EXPECT_TRUE(stays_silent(client.get(), 100ms));
  EXPECT_FALSE(server.drained()) << "the drain waits for the handler";

  answer_parked(server.handler(), "finished");
  auto responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET /slow finished");
  EXPECT_EQ(responses[0].field("connection"), "close");
  EXPECT_TRUE(closes_without_more(client.get()));
  EXPECT_TRUE(server.wait_drained());
  EXPECT_EQ(server.handler().heads().size(), 1u) << "the pipelined request was never read";
}

TEST(ServerShutdown, PartialRequestIsGivenUpWhenThePeerStalls) {
  TestServer server;
  UniqueFd client = server.connect();
  // One write: once the first reply is back, the partial second head has
  // been read along with it.
  send_all(client.get(), get("/a") + "GET /partial HTTP/1.1\r\nHo");
  ASSERT_EQ(read_responses(client.get(), 1).size(), 1u);

  auto started = Clock::now();
  server.shutdown();
  EXPECT_TRUE(stays_silent(client.get(), 1s)) << "a request in progress is waited for";
  EXPECT_TRUE(closes_without_more(client.get(), 10s));
  EXPECT_GE(Clock::now() - started, 4500ms);
  EXPECT_TRUE(server.wait_drained());
}

TEST(ServerShutdown, ConnectionAfterShutdownIsClosedAtOnce) {
  TestServer server;
  server.shutdown();
  ASSERT_TRUE(server.wait_drained());
  UniqueFd late = server.connect();
  EXPECT_TRUE(closes_without_more(late.get(), AT_ONCE));
}

TEST(ServerShutdown, Http2OpeningHandshakeClosesAtOnce) {
  for (std::string opening : {"PRI * HTTP/2.0\r\n", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}) {
    TestServer server;
    UniqueFd client = server.connect();
    send_all(client.get(), opening);
    server.shutdown();
    std::string ignored;  // the server's own SETTINGS may come first
    closes_without_more(client.get(), AT_ONCE, &ignored);
    EXPECT_TRUE(server.wait_drained(AT_ONCE)) << opening.size() << " bytes";
  }
}

TEST(ServerShutdown, Http2GoawayLetsAnOpenStreamComplete) {
  TestServer server;
  H2Client client(server.connect());
  auto open = client.submit(H2Client::request("GET", "/slow"));
  ASSERT_TRUE(client.run_until([&] { return server.handler().wait_parked(1, 0ms); }));

  server.shutdown();
  // The notice, then (after a ping round trip) the GOAWAY that names the
  // last stream taken.
  ASSERT_TRUE(client.run_until([&] { return client.goaway_count() >= 2; }));
  EXPECT_EQ(client.goaway_last_stream(), open);
  EXPECT_FALSE(client.stream(open).closed);
  EXPECT_FALSE(server.drained());

  answer_parked(server.handler(), "finished");
  ASSERT_TRUE(client.run_until_closed(open));
  EXPECT_EQ(client.stream(open).status, 200u);
  EXPECT_EQ(client.stream(open).body, "GET /slow finished");
  EXPECT_TRUE(client.run_until([&] { return client.connection_closed(); }));
  EXPECT_TRUE(server.wait_drained());
}

}  // namespace
}  // namespace velora::http::test
