// The helper's command line, run as the real binary: every argument error is
// reported byte for byte before anything is touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace velora::test {
namespace {

struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  std::string report;
};

const std::string SURPLUS = "Error: helper accepts at most one command\n";

const std::vector<ArgumentCase> ARGUMENT_CASES = {
    {"capitals", {"INSTALL"}, "Error: unknown helper command: INSTALL\n"},
    {"mixed case", {"Uninstall"}, "Error: unknown helper command: Uninstall\n"},
    {"empty", {""}, "Error: unknown helper command: \n"},
    {"prefix", {"instal"}, "Error: unknown helper command: instal\n"},
    {"trailing blank", {"install "}, "Error: unknown helper command: install \n"},
    {"option-like", {"--help"}, "Error: unknown helper command: --help\n"},
    // Each maximal invalid sequence becomes one U+FFFD; valid bytes stay.
    {"invalid utf-8",
     {"a\xff" "b\xc3(\xe2\x82"},
     "Error: unknown helper command: a\xef\xbf\xbd" "b\xef\xbf\xbd(\xef\xbf\xbd\n"},
    {"valid multibyte", {"\xc3\xa9t\xc3\xa9"}, "Error: unknown helper command: \xc3\xa9t\xc3\xa9\n"},
    // The first argument is judged before the count.
    {"unknown then surplus", {"foo", "bar"}, "Error: unknown helper command: foo\n"},
    {"unknown then command", {"bogus", "install"}, "Error: unknown helper command: bogus\n"},
    {"install extra", {"install", "extra"}, SURPLUS},
    {"uninstall install", {"uninstall", "install"}, SURPLUS},
    {"install empty", {"install", ""}, SURPLUS},
    {"uninstall two more", {"uninstall", "a", "b"}, SURPLUS},
};

// systemctl and id stand-ins that leave a mark, so that a command which ran
// before the arguments were checked shows up.
SandboxOptions with_marking_tools() {
  SandboxOptions options;
  const std::string mark = "#!/bin/sh\necho \"$0 $*\" >> /tmp/tool-runs\n";
  options.extra_files = {{"/tmp/tools/systemctl", mark, 0755}, {"/tmp/tools/id", mark + "echo 1000\n", 0755}};
  return options;
}

TEST(CommandLine, ArgumentErrorsAreReportedExactlyAndLeaveNoTrace) {
  Sandbox sandbox(with_marking_tools());
  ASSERT_TRUE(sandbox.ready());
  // Everything an install would need, so only the argument check can stop it.
  const EnvOverrides env = {{"PATH", "/tmp/tools:/usr/sbin:/usr/bin:/sbin:/bin"},
                            {"SUDO_UID", "1000"},
                            {"PKEXEC_UID", "1000"},
                            {"ZORV_HELPER_OWNER_UID", "1000"},
                            {"ZORV_HELPER_OWNER_GID", "1000"}};
  for (const auto& c : ARGUMENT_CASES) {
    SCOPED_TRACE(c.name);
    RunResult run = sandbox.run_helper(c.args, env);
    EXPECT_TRUE(run.exited(1)) << describe_status(run.status);
    EXPECT_EQ(run.err, c.report);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(sandbox.list_directory(UNIT_DIR), std::vector<std::string>{});
    EXPECT_FALSE(sandbox.exists(CONTROL_SOCKET));
    EXPECT_FALSE(sandbox.exists("/tmp/tool-runs")) << sandbox.read_file("/tmp/tool-runs").value_or("");
  }
}

}  // namespace
}  // namespace velora::test
