#include "monitor/core/core_owner.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

constexpr std::uint32_t OWNER_UID = 4321;
constexpr std::uint32_t OWNER_GID = 8765;

std::string own_groups_line() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Groups:\t")) return line.substr(8);
  }
  return "?";
}

TEST(AdoptCoreOwner, CoreGetsTheOwnersRealIdsAndRootsEffectiveAndSavedOnes) {
  ScratchDir dir;
  Command command = double_command(dir, script({"report report", "exit 0"}));
  adopt_core_owner(command, OWNER_UID, OWNER_GID);
  auto child = spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto report = await_report(dir, "report");
  ASSERT_TRUE(report.has_value());
  // The file system ids follow the effective ones.
  EXPECT_EQ(report->uid, (ProcessIds{OWNER_UID, 0, 0, 0}));
  EXPECT_EQ(report->gid, (ProcessIds{OWNER_GID, 0, 0, 0}));
  EXPECT_EQ(report->groups, own_groups_line());
  ASSERT_TRUE(child->wait().ok());
}

// Runs in the child before the owner step: takes one capability away, so the
// matching id call fails as it would for a helper that lacks the privilege.
int drop_capability(int capability) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return errno;
  data[capability / 32].effective &= ~(1u << (capability % 32));
  if (::syscall(SYS_capset, &header, data) != 0) return errno;
  return 0;
}

struct Refusal {
  const char* name;
  int capability;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class AdoptCoreOwnerFailure : public testing::TestWithParam<Refusal> {};

TEST_P(AdoptCoreOwnerFailure, FailsTheSpawnWithTheCallsErrno) {
  ScratchDir dir;
  Command command = double_command(dir, script({"report report", "exit 0"}));
  adopt_core_owner(command, OWNER_UID, OWNER_GID);
  std::function<int()> adopt = command.before_exec;
  const int capability = GetParam().capability;
  // A refused group call must leave the user ids as they were; a distinct
  // errno tells the test if they were touched.
  command.before_exec = [adopt, capability] {
    if (int dropped = drop_capability(capability); dropped != 0) return dropped;
    int error = adopt();
    uid_t real, effective, saved;
    ::getresuid(&real, &effective, &saved);
    if (error != 0 && capability == CAP_SETGID && (real != 0 || effective != 0 || saved != 0)) {
      return ENOTRECOVERABLE;
    }
    return error;
  };
  auto child = spawn(command);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().os_error(), EPERM);
  EXPECT_EQ(child.error().message(), "Operation not permitted (os error 1)");
  EXPECT_TRUE(has_no_children());
  EXPECT_FALSE(dir.read("report").has_value());
}

INSTANTIATE_TEST_SUITE_P(AdoptCoreOwner, AdoptCoreOwnerFailure,
                         testing::Values(Refusal{"GroupCall", CAP_SETGID},
                                         Refusal{"UserCall", CAP_SETUID}),
                         [](const testing::TestParamInfo<Refusal>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace velora
