// What the helper makes of its Core's standard error and of the Core's own
// end, as a client reads it through GET /logs.
#include <gtest/gtest.h>

#include "integration/supervision/supervision_fixture.hpp"

namespace velora::test {
namespace {

using CoreMonitor = Supervision;

TEST_F(CoreMonitor, LinesAndTheCoresOwnExitReachTheLog) {
  struct Case {
    const char* what;
    std::string bytes;
    int exit_status;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"CR LF, LF and an empty line",
       "first\na\r\nb\n\nc",
       3,
       {"first", "a", "b", "", "c", "Core exited on its own: exit status: 3"}},
      {"only one carriage return goes",
       "second\nx\r\r\n",
       0,
       {"second", "x\r", "Core exited on its own: exit status: 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core_script({write_step(c.bytes), "exit " + std::to_string(c.exit_status)});
    ASSERT_GT(start_core(), 0);
    EXPECT_EQ(logs_between(c.entries.front(), c.entries.back()), c.entries);
    // The monitor emptied the slot: there is nothing left to stop.
    EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
    EXPECT_TRUE(helper_children().empty());
  }
}

TEST_F(CoreMonitor, InvalidLineEndsForwardingButTheCoreWritesOn) {
  core_script({write_step("valid\n"), write_step("bad \xff byte\n"), write_step("not forwarded\n"),
               "sleep 200", write_step(std::string(200000, 'w') + "\n"), "report /tmp/alive"});
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  // The double fails or dies of SIGPIPE if any of its writes fails.
  ASSERT_TRUE(report("/tmp/alive").has_value());
  EXPECT_TRUE(alive(pid));
  auto entries = logs();
  EXPECT_EQ(entries, std::vector<std::string>{"valid"});
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_EQ(logs(), std::vector<std::string>{"valid"});
}

TEST_F(CoreMonitor, CoreKilledFromOutsideIsLoggedAndCleared) {
  core_script({"report /tmp/ready"});
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(report("/tmp/ready").has_value());
  sandbox.as_root([pid] {
    ::kill(pid, SIGKILL);
    return std::string();
  });
  EXPECT_TRUE(eventually([&] { return logged("Core exited on its own: signal: 9 (SIGKILL)"); }));
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
  EXPECT_TRUE(helper_children().empty());
}

TEST_F(CoreMonitor, CoreWithoutStandardErrorStaysRecordedAndIsStillStopped) {
  core_script({"close-stderr", "report /tmp/ready"});
  pid_t pid = start_core();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(report("/tmp/ready").has_value());
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, true)}));
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace velora::test
