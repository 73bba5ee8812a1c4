// The service's start-up with an unusable owner identity: the report on
// standard error, byte for byte, and no socket.
#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.hpp"

namespace velora::test {
namespace {

// Starts the real service in a sandbox with different owner ids in its environment and checks how
// it ends. Each row of STARTUP_CASES pairs environment overrides with the exact report expected.
// The first test runs the rows one after the other in a single sandbox, waiting for each service
// to exit before the next start. The second test starts the service with ids that are oddly
// written but valid and expects it to listen.
struct StartupCase {
  const char* name;
  EnvOverrides env;
  std::string report;
};

// Shared by two rows: with both variables missing, the report still names the user variable alone,
// because it is read first.
const std::string UID_NOT_SET =
    "Error: ZORV_HELPER_OWNER_UID is not set\n\nCaused by:\n    environment variable not found\n";

// std::nullopt removes a variable, and what a row leaves out keeps the sandbox's usable default:
// "gid root" sets only the group and still gets past the user check. The numbers sit at the edge
// of 32 bits: 4294967296 is 2^32 and does not fit, while 4294967295 fits but equals -1 as an
// unsigned id. A report numbers its causes only when there is more than one.
const std::vector<StartupCase> STARTUP_CASES = {
    {"uid unset", {{"ZORV_HELPER_OWNER_UID", std::nullopt}}, UID_NOT_SET},
    {"both unset", {{"ZORV_HELPER_OWNER_UID", std::nullopt}, {"ZORV_HELPER_OWNER_GID", std::nullopt}}, UID_NOT_SET},
    {"uid with a letter",
     {{"ZORV_HELPER_OWNER_UID", "1x"}},
     "Error: ZORV_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n"
     "    0: expected an unsigned ID\n    1: invalid digit found in string\n"},
    {"uid empty",
     {{"ZORV_HELPER_OWNER_UID", ""}},
     "Error: ZORV_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n"
     "    0: expected an unsigned ID\n    1: cannot parse integer from empty string\n"},
    {"uid too large",
     {{"ZORV_HELPER_OWNER_UID", "4294967296"}},
     "Error: ZORV_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n"
     "    0: expected an unsigned ID\n    1: number too large to fit in target type\n"},
    {"uid root",
     {{"ZORV_HELPER_OWNER_UID", " +0 "}},
     "Error: ZORV_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n    expected a non-root ID\n"},
    {"uid that set-id calls read as no change",
     {{"ZORV_HELPER_OWNER_UID", "4294967295"}},
     "Error: ZORV_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n"
     "    expected an ID other than 4294967295\n"},
    {"uid not utf-8",
     {{"ZORV_HELPER_OWNER_UID", "\xff" "10\"0\\"}},
     "Error: ZORV_HELPER_OWNER_UID is not set\n\nCaused by:\n"
     "    environment variable was not valid unicode: \"\\xFF10\\\"0\\\\\"\n"},
    {"gid unset",
     {{"ZORV_HELPER_OWNER_UID", "1000"}, {"ZORV_HELPER_OWNER_GID", std::nullopt}},
     "Error: ZORV_HELPER_OWNER_GID is not set\n\nCaused by:\n    environment variable not found\n"},
    {"gid root",
     {{"ZORV_HELPER_OWNER_GID", "0"}},
     "Error: ZORV_HELPER_OWNER_GID is not a usable ID\n\nCaused by:\n    expected a non-root ID\n"},
    {"gid that set-id calls read as no change",
     {{"ZORV_HELPER_OWNER_GID", "4294967295"}},
     "Error: ZORV_HELPER_OWNER_GID is not a usable ID\n\nCaused by:\n"
     "    expected an ID other than 4294967295\n"},
    // The group variable is not even read once the user variable fails.
    {"both unusable",
     {{"ZORV_HELPER_OWNER_UID", "-1"}, {"ZORV_HELPER_OWNER_GID", "\xff"}},
     "Error: ZORV_HELPER_OWNER_UID is not a usable ID\n\nCaused by:\n"
     "    0: expected an unsigned ID\n    1: invalid digit found in string\n"},
};

TEST(StartupReport, UnusableOwnerIdentityIsReportedAndNoSocketIsMade) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  for (const auto& c : STARTUP_CASES) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sandbox.start_service(c.env));
    auto status = sandbox.wait_service_exit(20s);
    // No status after 20 seconds means that the service took the ids and went on running.
    ASSERT_TRUE(status.has_value()) << "the service kept running";
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED comes first.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << describe_status(*status);
    EXPECT_EQ(sandbox.service_stderr(), c.report);
    EXPECT_EQ(sandbox.service_stdout(), "");
    EXPECT_FALSE(sandbox.exists(CONTROL_SOCKET));
  }
}

// The counterpart: the same sandbox with usable ids does listen, so the
// missing socket above means something.
TEST(StartupReport, UsableOwnerIdentityWithBlanksStartsTheService) {
  Sandbox sandbox;
  ASSERT_TRUE(sandbox.ready());
  // Surrounding blanks, a plus sign and leading zeros are all accepted, so both values read as
  // 1000.
  ASSERT_TRUE(sandbox.start_service({{"ZORV_HELPER_OWNER_UID", " 1000\n"}, {"ZORV_HELPER_OWNER_GID", "+01000"}}));
  ASSERT_TRUE(sandbox.wait_for_socket(20s));
  // SIGTERM is the orderly way to stop: the service must exit by itself with status 0 and an empty
  // standard error, not die from the signal.
  ASSERT_TRUE(sandbox.signal_service(SIGTERM));
  auto status = sandbox.wait_service_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(*status);
  EXPECT_EQ(sandbox.service_stderr(), "");
}

}  // namespace
}  // namespace velora::test
