// A child's environment is the helper's own less the names withheld, matched
// as whole names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace velora {
namespace {

// Runs env with the given names withheld and returns its VELORA_TEST_ lines. The prefix filter
// keeps the rest of the inherited environment out of the comparison, and a set makes the order of
// the lines irrelevant.
std::set<std::string> child_environment(std::vector<std::string> withheld) {
  Command command;
  command.program = "env";
  command.argv = {"env"};
  command.withheld_environment = std::move(withheld);
  auto captured = run_and_capture(command);
  EXPECT_TRUE(captured.ok());
  // ASSERT cannot be used in a function that returns a value, so failure is recorded above and an
  // empty set returned.
  if (!captured.ok()) return {};
  EXPECT_TRUE(WIFEXITED(captured->status) && WEXITSTATUS(captured->status) == 0);
  std::set<std::string> entries;
  std::istringstream lines(captured->out);
  // Splitting at newlines works because the values this test sets contain none.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("VELORA_TEST_", 0) == 0) entries.insert(line);
  }
  return entries;
}

TEST(WithheldEnvironment, OnlyTheNamedVariablesAreLeftOut) {
  ::setenv("VELORA_TEST_SOCKET", "/run/socket", 1);
  ::setenv("VELORA_TEST_SOCKET_PATH", "longer name", 1);
  ::setenv("VELORA_TEST_SOCKE", "shorter name", 1);
  ::setenv("VELORA_TEST_OTHER", "a=b", 1);
  // The names are close on purpose: VELORA_TEST_SOCKE is a prefix of VELORA_TEST_SOCKET, which is
  // a prefix of VELORA_TEST_SOCKET_PATH. Prefix matching in either direction would drop too much.
  const std::set<std::string> all = {"VELORA_TEST_SOCKET=/run/socket",
                                     "VELORA_TEST_SOCKET_PATH=longer name",
                                     "VELORA_TEST_SOCKE=shorter name", "VELORA_TEST_OTHER=a=b"};
  struct Case {
    std::vector<std::string> withheld;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, all},
      {{"VELORA_TEST_SOCKET"},
       {"VELORA_TEST_SOCKET_PATH=longer name", "VELORA_TEST_SOCKE=shorter name",
        "VELORA_TEST_OTHER=a=b"}},
      {{"VELORA_TEST_SOCKET", "VELORA_TEST_OTHER"},
       {"VELORA_TEST_SOCKET_PATH=longer name", "VELORA_TEST_SOCKE=shorter name"}},
      // A value is no name: "a" is not withheld by "VELORA_TEST_OTHER=a".
      {{"VELORA_TEST_OTHER=a", "NOT_SET_AT_ALL"}, all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child_environment(c.withheld), c.expected)
        << "withheld " << ::testing::PrintToString(c.withheld);
  }
  // The variables belong to the whole test process, so they are removed before other tests run.
  for (const char* name : {"VELORA_TEST_SOCKET", "VELORA_TEST_SOCKET_PATH", "VELORA_TEST_SOCKE",
                           "VELORA_TEST_OTHER"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace velora
