// Several clients starting and stopping at once: the slot's lock keeps the
// helper to one Core, and nothing is left behind.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "integration/supervision/supervision_fixture.hpp"

namespace velora::test {
namespace {

using SupervisionConcurrency = Supervision;

std::string session_for(int client) {
  std::string session(32, '0');
  const std::string digits = std::to_string(client + 1);
  session.replace(32 - digits.size(), digits.size(), digits);
  return session;
}

TEST_F(SupervisionConcurrency, BurstOfStartsAndStopsLeavesOneCoreAtMost) {
  constexpr int CLIENTS = 8;
  constexpr int ROUNDS = 4;
  // The runtime makes some of its descriptors on first use: the count to
  // return to is the one after one start and stop over each protocol.
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2}) {
    HttpResult started = sandbox.http(start_request_for(SESSION, ADDRESS, version));
    ASSERT_TRUE(pid_of(started).has_value()) << started.error << started.body;
    HttpResult stopped = sandbox.http(stop_request_for(SESSION, version));
    ASSERT_EQ(stopped.body, stop_body(SESSION, true)) << stopped.error;
  }
  std::size_t descriptors_before = 0;
  eventually([&] {
    std::size_t now = helper_descriptors();
    bool settled = now == descriptors_before;
    descriptors_before = now;
    return settled;
  });

  // All clients run in one process inside, each on its own thread and its own
  // connections; every answer that is not one of the expected ones comes back.
  std::string unexpected = sandbox.as_owner(
      [] {
        curl_global_init(CURL_GLOBAL_ALL);
        std::mutex mutex;
        std::string unexpected;
        auto note = [&](const std::string& what, const HttpResult& result) {
          std::lock_guard lock(mutex);
          unexpected += what + ": " + result.error + " " + std::to_string(result.status) + " " +
                        result.body + "\n";
        };
        std::vector<std::thread> clients;
        for (int client = 0; client < CLIENTS; ++client) {
          clients.emplace_back([client, &note] {
            const std::string session = session_for(client);
            for (int round = 0; round < ROUNDS; ++round) {
              HttpVersion version =
                  (client + round) % 2 == 0 ? HttpVersion::Http1 : HttpVersion::Http2;
              HttpResult started = http_request(start_request_for(session, ADDRESS, version));
              if (!started.ok() || started.status != 200) note("start " + session, started);
              if ((client + round) % 2 != 0) continue;
              HttpResult stopped = http_request(stop_request_for(session, version));
              bool expected =
                  stopped.ok() && ((stopped.status == 200 &&
                                    (stopped.body == stop_body(session, true) ||
                                     stopped.body == stop_body(session, false, "notRunning"))) ||
                                   (stopped.status == 409 &&
                                    stopped.body == stop_body(session, false, "sessionMismatch")));
              if (!expected) note("stop " + session, stopped);
            }
          });
        }
        for (auto& thread : clients) thread.join();
        return unexpected;
      },
      120s);
  EXPECT_EQ(unexpected, "");

  auto children = helper_children();
  EXPECT_LE(children.size(), 1u);
  for (const auto& [pid, state] : children) EXPECT_NE(state, 'Z') << "zombie " << pid;

  // Exactly the one recorded Core, if any, answers to its session.
  int stopped = 0;
  for (int client = 0; client < CLIENTS; ++client) {
    Answer answer = stop(session_for(client));
    if (answer == Answer{200, stop_body(session_for(client), true)}) ++stopped;
  }
  EXPECT_EQ(stopped, static_cast<int>(children.size()));
  EXPECT_TRUE(helper_children().empty());
  EXPECT_TRUE(eventually([&] { return helper_descriptors() <= descriptors_before; }))
      << helper_descriptors() << " descriptors open, " << descriptors_before << " before";
  for (const auto& entry : logs()) EXPECT_EQ(entry, DEFAULT_CORE_LINE);
}

TEST_F(SupervisionConcurrency, ClientThatLeavesDuringItsStartStillGetsItsCore) {
  // Each Core takes 1.5 s to end after SIGTERM: the second start is inside
  // its release of the first when its client gives up.
  core_script({"term exit 0 1500", "report /tmp/ready"});
  pid_t first = start_core(OTHER_SESSION);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(report("/tmp/ready").has_value());
  ASSERT_TRUE(sandbox.remove("/tmp/ready"));

  HttpRequest impatient = start_request_for(SESSION);
  impatient.timeout = 300ms;
  HttpResult gave_up = sandbox.http(impatient);
  EXPECT_FALSE(gave_up.ok()) << "the start answered within " << impatient.timeout.count() << " ms";

  // The start goes on without its client: its Core reports in, and a stop
  // finds it recorded.
  auto second = report("/tmp/ready");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->pid, first);
  EXPECT_FALSE(alive(first));
  EXPECT_EQ(stop(SESSION), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_FALSE(alive(static_cast<pid_t>(second->pid)));
  EXPECT_TRUE(helper_children().empty());
}

}  // namespace
}  // namespace velora::test
