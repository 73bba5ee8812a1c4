#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "fake_handler.hpp"
#include "http/server.hpp"
#include "support/unique_fd.hpp"

namespace velora::http::test {
namespace {

using namespace std::chrono_literals;

// One end served, the other kept as the client's.
UniqueFd serve_pair(Server& server) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return UniqueFd();
  UniqueFd client(pair[0]);
  EXPECT_TRUE(server.serve(UniqueFd(pair[1])));
  return client;
}

// Runs the worker until `done` holds, for at most two seconds. A context
// that ran out of work stops, and is restarted for the next.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    io.restart();
    io.run_for(10ms);
  }
  return done();
}

void run_a_while(boost::asio::io_context& io) {
  io.restart();
  io.run_for(100ms);
}

// The idle hook fires once for each time the last connection goes, not
// while another is open, and not during the drain.
TEST(ServerIdle, HookRunsWhenTheLastConnectionEndsOutsideTheDrain) {
  boost::asio::io_context io(1);
  int idle_calls = 0;
  Server server({&io}, std::make_shared<FakeHandler>(), {}, [&] { ++idle_calls; });
  EXPECT_TRUE(server.idle());

  UniqueFd first = serve_pair(server);
  UniqueFd second = serve_pair(server);
  EXPECT_FALSE(server.idle()) << "connections about to be made count";
  run_a_while(io);
  EXPECT_FALSE(server.idle());

  first.reset();
  run_a_while(io);
  EXPECT_EQ(idle_calls, 0) << "another connection is still open";
  EXPECT_FALSE(server.idle());

  second.reset();
  EXPECT_TRUE(run_until(io, [&] { return idle_calls == 1; }));
  EXPECT_TRUE(server.idle());

  UniqueFd third = serve_pair(server);
  run_a_while(io);
  EXPECT_FALSE(server.idle());
  third.reset();
  EXPECT_TRUE(run_until(io, [&] { return idle_calls == 2; }));

  UniqueFd last = serve_pair(server);
  run_a_while(io);
  bool drained = false;
  server.shutdown([&] { drained = true; });
  EXPECT_TRUE(run_until(io, [&] { return drained; }));
  EXPECT_EQ(idle_calls, 2) << "the drain's end is not an idle service";
}

}  // namespace
}  // namespace velora::http::test
