// What the helper makes of its Core's standard error and of the Core's own
// end, as a client reads it through GET /logs.
#include <gtest/gtest.h>

#include <fstream>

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

// Peak resident memory of a process inside, reset first when asked.
std::size_t peak_resident_bytes(Sandbox& sandbox, pid_t pid, bool reset = false) {
  std::string text = sandbox.as_root([pid, reset] {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (reset) std::ofstream(proc + "/clear_refs") << "5";
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::to_string(std::stoul(line.substr(6)) * 1024);
    }
    return std::string("0");
  });
  return std::stoul(text);
}

// A line that is not UTF-8 is logged with U+FFFD in place of each invalid
// sequence; a line of any length costs at most 64 KiB and a note. Neither
// stops the forwarding, and the rest of a long line is never held.
TEST_F(CoreMonitor, InvalidAndLongLinesAreLoggedAndForwardingGoesOn) {
  const std::string FFFD = "\xEF\xBF\xBD", ELLIPSIS = "\xE2\x80\xA6";
  const std::size_t limit = 64 * 1024;
  const pid_t helper = sandbox.service_pid_inside();
  const std::size_t peak_before = peak_resident_bytes(sandbox, helper, true);
  core_script({write_step("valid\n"), write_step("bad \xff byte\n"), write_step("forwarded\n"),
               "write-repeat 6c 10000000", write_step("\n"), write_step("after the long one\n"),
               // 64 MB without a line feed, ended by the end of the stream.
               "write-repeat 7a 64000000", "exit 4"});
  ASSERT_GT(start_core(), 0);
  const std::vector<std::string> expected = {"valid",
                                             "bad " + FFFD + " byte",
                                             "forwarded",
                                             std::string(limit, 'l') + " [" + ELLIPSIS + " " +
                                                 std::to_string(10000000 - limit) + " bytes cut]",
                                             "after the long one",
                                             std::string(limit, 'z') + " [" + ELLIPSIS + " " +
                                                 std::to_string(64000000 - limit) + " bytes cut]",
                                             "Core exited on its own: exit status: 4"};
  EXPECT_TRUE(logs_between("valid", expected.back()) == expected)
      << "the log differs from the expected entries";
  // Half the longest line: room for a sanitizer's bookkeeping, none for the line.
  EXPECT_LT(peak_resident_bytes(sandbox, helper) - peak_before, std::size_t{32} << 20);
  EXPECT_EQ(stop(), (Answer{200, stop_body(SESSION, false, "notRunning")}));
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
