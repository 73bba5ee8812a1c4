// A reply that comes back from another thread (a blocking-pool thread in the
// service) is answered by that thread when the connection is free for it,
// and by the connection's worker thread otherwise. These tests stand in for
// the pool with threads of their own and keep the one worker thread busy
// where it must not be the one that answers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "h2_client.hpp"
#include "raw_client.hpp"
#include "test_server.hpp"

namespace velora::http::test {
namespace {

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// Answers the oldest parked request from a thread of its own, as a pool
// thread would, and waits until that thread is done with it.
void answer_from_another_thread(const FakeHandler& handler, std::string text,
                                std::size_t body_size = 0) {
  auto parked = handler.take_parked();
  ASSERT_TRUE(parked);
  Reply reply = FakeHandler::served(parked->head, std::move(text));
  if (body_size > 0) reply.body.resize(body_size, 'R');
  std::thread completing([&] { parked->done(std::move(reply)); });
  completing.join();
}

// The thread each target was served on.
std::thread::id served_on(const FakeHandler& handler, std::string_view target) {
  for (const auto& [served, thread] : handler.served_on()) {
    if (served == target) return thread;
  }
  return {};
}

// Keeps the server's one worker thread in a /hold request on a connection
// of its own, until release() or the end of the test.
class BusyWorker {
 public:
  explicit BusyWorker(TestServer& server) : server_(server), fd_(server.connect()) {
    send_all(fd_.get(), get("/hold"));
    held_ = server.handler().wait_holding();
  }
  ~BusyWorker() { release(); }
  bool held() const { return held_; }
  void release() { server_.handler().release_hold(); }
  int fd() const { return fd_.get(); }

 private:
  TestServer& server_;
  UniqueFd fd_;
  bool held_ = false;
};

TEST(ReplyHandOverConcurrency, Http1ReplyIsWrittenByTheCompletingThreadAndTheNextRequestRead) {
  TestServer server(1);
  UniqueFd client = server.connect();
  send_all(client.get(), get("/slow"));
  ASSERT_TRUE(server.handler().wait_parked(1));
  BusyWorker busy(server);
  ASSERT_TRUE(busy.held());

  answer_from_another_thread(server.handler(), "pong");
  // The only worker thread is busy elsewhere: this came from the completing thread.
  auto responses = read_responses(client.get(), 1, 2s);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 200u);
  EXPECT_EQ(responses[0].body, "GET /slow pong");

  // The connection goes on reading: the next request is read and served by
  // the worker thread once it is free.
  send_all(client.get(), get("/next"));
  busy.release();
  responses = read_responses(client.get(), 1);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].body, "GET /next ");
  EXPECT_EQ(served_on(server.handler(), "/next"), server.worker_threads().front());
  EXPECT_EQ(read_responses(busy.fd(), 1).size(), 1u);
}

TEST(ReplyHandOverConcurrency, Http2ReplyOfTheOnlyStreamIsWrittenByTheCompletingThread) {
  TestServer server(1);
  H2Client client(server.connect());
  auto slow = client.submit(H2Client::request("GET", "/slow"));
  ASSERT_TRUE(client.run_until([&] { return server.handler().wait_parked(1, 0ms); }));
  BusyWorker busy(server);
  ASSERT_TRUE(busy.held());

  answer_from_another_thread(server.handler(), "pong");
  ASSERT_TRUE(client.run_until_closed(slow, 2s));
  EXPECT_EQ(client.stream(slow).status, 200u);
  EXPECT_EQ(client.stream(slow).body, "GET /slow pong");

  busy.release();
  auto next = client.submit(H2Client::request("GET", "/next"));
  ASSERT_TRUE(client.run_until_closed(next));
  EXPECT_EQ(client.stream(next).body, "GET /next ");
}

TEST(ReplyHandOverConcurrency, PipelinedRequestsBehindAReplyAreAnsweredInOrderOnTheWorker) {
  TestServer server(1);
  UniqueFd client = server.connect();
  // The requests after /slow wait, unread by the handler, in the codec.
  send_all(client.get(), get("/slow") + get("/logs") + get("/third"));
  ASSERT_TRUE(server.handler().wait_parked(1));
  BusyWorker busy(server);
  ASSERT_TRUE(busy.held());

  answer_from_another_thread(server.handler(), "pong");
  // With requests waiting behind it, the reply is the worker's to write:
  // nothing comes while the worker is busy.
  EXPECT_TRUE(stays_silent(client.get(), 200ms));
  busy.release();
  auto responses = read_responses(client.get(), 3);
  ASSERT_EQ(responses.size(), 3u);
  EXPECT_EQ(responses[0].body, "GET /slow pong");
  EXPECT_EQ(responses[1].body, "GET /logs ");
  EXPECT_EQ(responses[2].body, "GET /third ");
  const std::thread::id worker = server.worker_threads().front();
  EXPECT_EQ(served_on(server.handler(), "/logs"), worker);
  EXPECT_EQ(served_on(server.handler(), "/third"), worker);
}

TEST(ReplyHandOverConcurrency, Http2ReplyWithAnotherStreamInFlightIsTheWorkers) {
  TestServer server(1);
  H2Client client(server.connect());
  auto first = client.submit(H2Client::request("GET", "/slow/1"));
  auto second = client.submit(H2Client::request("GET", "/slow/2"));
  ASSERT_TRUE(client.run_until([&] { return server.handler().wait_parked(2, 0ms); }));
  BusyWorker busy(server);
  ASSERT_TRUE(busy.held());

  answer_from_another_thread(server.handler(), "one");
  EXPECT_FALSE(client.run_until([&] { return client.stream(first).closed; }, 200ms))
      << "answered off the worker while another stream was in flight";
  busy.release();
  ASSERT_TRUE(client.run_until_closed(first));
  answer_from_another_thread(server.handler(), "two");
  ASSERT_TRUE(client.run_until_closed(second));
  EXPECT_EQ(client.stream(first).body, "GET /slow/1 one");
  EXPECT_EQ(client.stream(second).body, "GET /slow/2 two");
}

// A reply far larger than a Unix socket's buffer: the completing thread
// writes what the socket takes, the worker thread the rest, in order.
TEST(ReplyHandOverConcurrency, ReplyLargerThanTheSocketTakesIsFinishedByTheWorker) {
  constexpr std::size_t LARGE = 4 * 1024 * 1024;
  TestServer server(1);
  {
    UniqueFd client = server.connect();
    send_all(client.get(), get("/slow"));
    ASSERT_TRUE(server.handler().wait_parked(1));
    // The client reads nothing until the completing thread is done.
    answer_from_another_thread(server.handler(), "", LARGE);
    auto responses = read_responses(client.get(), 1, 10s);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body.size(), LARGE);
    EXPECT_EQ(std::count(responses[0].body.begin(), responses[0].body.end(), 'R'),
              static_cast<std::ptrdiff_t>(LARGE - std::string("GET /slow ").size()));
    send_all(client.get(), get("/after"));
    responses = read_responses(client.get(), 1);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "GET /after ");
  }
  {
    H2Client client(server.connect());
    auto slow = client.submit(H2Client::request("GET", "/slow"));
    ASSERT_TRUE(client.run_until([&] { return server.handler().wait_parked(1, 0ms); }));
    answer_from_another_thread(server.handler(), "", LARGE);
    ASSERT_TRUE(client.run_until_closed(slow, 10s));
    EXPECT_EQ(client.stream(slow).body.size(), LARGE);
    auto after = client.submit(H2Client::request("GET", "/after"));
    ASSERT_TRUE(client.run_until_closed(after));
    EXPECT_EQ(client.stream(after).body, "GET /after ");
  }
}

// The client goes while its reply is on the way: the completing thread's
// write fails or lands in a dead socket, and the connection ends there,
// whichever thread gets to it; nothing is left open.
TEST(ReplyHandOverConcurrency, ConnectionThatEndsWhileItsReplyIsWrittenEndsOnce) {
  TestServer server(2);
  for (int round = 0; round < 50; ++round) {
    UniqueFd client = server.connect();
    send_all(client.get(), get("/slow"));
    ASSERT_TRUE(server.handler().wait_parked(1));
    auto parked = server.handler().take_parked();
    ASSERT_TRUE(parked);
    Reply reply = FakeHandler::served(parked->head, "late");
    // Half of the rounds a reply larger than the socket takes, so that the
    // end also meets the worker thread writing the rest.
    if (round % 2 == 1) reply.body.resize(1024 * 1024, 'R');
    std::atomic<bool> go{false};
    std::thread completing([&] {
      while (!go.load()) {
      }
      parked->done(std::move(reply));
    });
    go = true;
    if (round % 3 == 0) std::this_thread::yield();
    client.reset();
    completing.join();
    ASSERT_TRUE(eventually([&] { return server.server().idle(); })) << "round " << round;
  }
}

// The shutdown's drain and a completing thread meet on one connection: the
// request in progress still gets its whole reply, then the connection
// closes and the drain completes, once.
TEST(ReplyHandOverConcurrency, DrainMeetingACompletingThreadFinishesTheExchange) {
  for (int round = 0; round < 30; ++round) {
    TestServer server(2);
    UniqueFd client = server.connect();
    send_all(client.get(), get("/slow"));
    ASSERT_TRUE(server.handler().wait_parked(1));
    auto parked = server.handler().take_parked();
    ASSERT_TRUE(parked);
    std::atomic<bool> go{false};
    std::thread completing([&] {
      while (!go.load()) {
      }
      parked->done(FakeHandler::served(parked->head, "late"));
    });
    go = true;
    if (round % 2 == 0) std::this_thread::yield();
    server.shutdown();
    completing.join();

    auto responses = read_responses(client.get(), 1);
    ASSERT_EQ(responses.size(), 1u) << "round " << round;
    EXPECT_EQ(responses[0].body, "GET /slow late");
    EXPECT_TRUE(closes_without_more(client.get())) << "round " << round;
    ASSERT_TRUE(server.wait_drained()) << "round " << round;
    EXPECT_EQ(server.drained_count(), 1);
  }
}

TEST(ReplyHandOverConcurrency, Http2DrainMeetingACompletingThreadFinishesTheStream) {
  for (int round = 0; round < 20; ++round) {
    TestServer server(2);
    H2Client client(server.connect());
    auto slow = client.submit(H2Client::request("GET", "/slow"));
    ASSERT_TRUE(client.run_until([&] { return server.handler().wait_parked(1, 0ms); }));
    auto parked = server.handler().take_parked();
    ASSERT_TRUE(parked);
    std::atomic<bool> go{false};
    std::thread completing([&] {
      while (!go.load()) {
      }
      parked->done(FakeHandler::served(parked->head, "late"));
    });
    go = true;
    server.shutdown();
    completing.join();

    ASSERT_TRUE(client.run_until_closed(slow)) << "round " << round;
    EXPECT_EQ(client.stream(slow).body, "GET /slow late");
    EXPECT_TRUE(client.run_until([&] { return client.connection_closed(); })) << "round " << round;
    EXPECT_GE(client.goaway_count(), 1);
    ASSERT_TRUE(server.wait_drained()) << "round " << round;
  }
}

}  // namespace
}  // namespace velora::http::test
