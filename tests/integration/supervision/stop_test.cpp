// POST /stop against the real helper: only the session's own Core is
// stopped, and a Core that will not die keeps its record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "integration/supervision/supervision_fixture.hpp"

namespace velora::test {
namespace {

using CoreStop = Supervision;

// The waits a stop promises: 3 s after SIGTERM, then 1.5 s after SIGKILL.
constexpr auto TERM_WAIT = 3000ms;
constexpr auto KILL_WAIT = 1500ms;
// What a loaded machine may add to a reply on top of them: the request's
// round trip. A stop that waited its waits twice over still shows.
constexpr auto SLACK = 3000ms;

TEST_F(CoreStop, OnlyTheSessionsOwnCoreIsStopped) {
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);

  std::string upper = SESSION;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  EXPECT_EQ(stop(upper), (Answer{400, error_body("invalidRequest", "invalid Core session ID")}));
  EXPECT_EQ(stop(OTHER_SESSION), (Answer{409, stop_body(OTHER_SESSION, false, "sessionMismatch")}));
  EXPECT_TRUE(alive(pid));
  // The Core's line has its own way to the log: it is there before the stop,
  // so that what the stop adds to the log shows below.
  ASSERT_TRUE(eventually([&] { return logged(DEFAULT_CORE_LINE); }));

  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
  EXPECT_TRUE(helper_children().empty());
  // Stopped by request: the monitor stays silent.
  EXPECT_EQ(logs(), std::vector<std::string>{DEFAULT_CORE_LINE});
}

TEST_F(CoreStop, CoreThatIgnoresSigtermIsStoppedAfterThreeSeconds) {
  core_script({"term ignore", "report /tmp/ready"});
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(report("/tmp/ready").has_value());
  auto began = Clock::now();
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  auto took = Clock::now() - began;
  EXPECT_GE(took, TERM_WAIT);
  // A killed Core's end cuts the wait after SIGKILL short: a stop that sat
  // it out would take all of it.
  EXPECT_LT(took, TERM_WAIT + KILL_WAIT) << "the stop waited out its SIGKILL";
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(helper_children().empty());
}

TEST_F(CoreStop, CoreThatOutlivesSigkillKeepsItsRecordAndIsTriedAgain) {
  core_script({"report /tmp/ready"});
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(report("/tmp/ready").has_value());
  pid_t tracer = trace(pid);
  ASSERT_GT(tracer, 0);

  const Answer failed{500, error_body("coreStopFailed", "Core did not exit after termination")};
  const std::string line =
      "Helper could not stop the managed Core: Core did not exit after termination";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto began = Clock::now();
    EXPECT_EQ(stop(), failed);
    auto took = Clock::now() - began;
    EXPECT_GE(took, TERM_WAIT + KILL_WAIT);
    EXPECT_LT(took, TERM_WAIT + KILL_WAIT + SLACK) << "the stop waited longer than it promises";
    EXPECT_EQ(logs(), std::vector<std::string>(attempt, line));
  }
  // Once nothing hides its end any more, the next stop reaps it.
  end_tracer(tracer);
  EXPECT_TRUE(stops_after_its_tracer());
  EXPECT_TRUE(helper_children().empty());
}

}  // namespace
}  // namespace velora::test
