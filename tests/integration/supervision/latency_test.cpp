// How soon a stop of a Core that ends at once on SIGTERM is answered, and
// how soon the service exits after SIGTERM with such a Core running. These
// print their figures; they assert only the answers, never a duration.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "integration/supervision/supervision_fixture.hpp"

namespace velora::test {
namespace {

using Micros = std::chrono::microseconds;

std::string figures(std::vector<long> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  std::ostringstream out;
  out << "median " << at(0.5) << " us, p90 " << at(0.9) << " us, max " << samples.back()
      << " us over " << samples.size();
  return out.str();
}

using StopLatency = Supervision;

// Each round trip comes from one client process inside, so that the figure
// is the helper's and not the sandbox's way in. Beside it, the same request
// with nothing to stop: the difference is the release.
TEST_F(StopLatency, StopOfACoreThatEndsOnSigterm) {
  constexpr int ROUNDS = 50;
  core_script({"term default"});
  std::string outcome = sandbox.as_owner(
      [] {
        curl_global_init(CURL_GLOBAL_ALL);
        std::vector<long> stopping, idle;
        std::string unexpected;
        auto timed = [](const HttpRequest& request, HttpResult& result) {
          auto began = Clock::now();
          result = http_request(request);
          return std::chrono::duration_cast<Micros>(Clock::now() - began).count();
        };
        for (int round = 0; round < ROUNDS; ++round) {
          HttpResult result;
          if (!pid_of(result = http_request(start_request_for(SESSION)))) {
            unexpected += "start: " + result.error + result.body + "\n";
            continue;
          }
          stopping.push_back(timed(stop_request_for(SESSION), result));
          if (result.body != stop_body(SESSION, true)) unexpected += "stop: " + result.body + "\n";
          idle.push_back(timed(stop_request_for(SESSION), result));
          if (result.body != stop_body(SESSION, false, "notRunning"))
            unexpected += "idle stop: " + result.body + "\n";
        }
        if (!unexpected.empty() || stopping.empty()) return "unexpected:\n" + unexpected;
        return "POST /stop of a running Core: " + figures(stopping) +
               "\nPOST /stop with nothing to stop: " + figures(idle);
      },
      120s);
  ASSERT_FALSE(outcome.starts_with("unexpected")) << outcome;
  std::printf("%s\n", outcome.c_str());
  RecordProperty("figures", outcome);
}

TEST_F(StopLatency, ShutdownWithACoreThatEndsOnSigterm) {
  constexpr int ROUNDS = 10;
  core_script({"term default", "report /tmp/ready"});
  std::vector<long> samples;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_TRUE(sandbox.start_service());
      ASSERT_TRUE(sandbox.wait_for_socket());
    }
    ASSERT_TRUE(sandbox.remove("/tmp/ready") || !sandbox.exists("/tmp/ready"));
    pid_t pid = start_core();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(report("/tmp/ready").has_value());
    auto began = Clock::now();
    ASSERT_TRUE(sandbox.signal_service(SIGTERM));
    auto status = sandbox.wait_service_exit(20s);
    samples.push_back(std::chrono::duration_cast<Micros>(Clock::now() - began).count());
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
    EXPECT_EQ(sandbox.service_stderr(), "");
    EXPECT_FALSE(alive(pid));
  }
  std::string outcome = "SIGTERM to exit with a running Core: " + figures(samples);
  std::printf("%s\n", outcome.c_str());
  RecordProperty("figures", outcome);
}

}  // namespace
}  // namespace velora::test
