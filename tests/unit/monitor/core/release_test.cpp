#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>
#include <thread>

#include "monitor/core/managed_core.hpp"
#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

constexpr const char* SESSION = "0123456789abcdef0123456789abcdef";

// Starts the double with `steps` followed by a readiness report, records it,
// and returns its pid once the report shows its signal handling is in place.
pid_t record_ready_double(const ScratchDir& dir, std::vector<std::string> steps) {
  steps.push_back("report ready");
  auto child = spawn(double_command(dir, script(steps)));
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    return -1;
  }
  pid_t pid = child->pid();
  record_core(std::move(*child), SESSION);
  if (!await_report(dir, "ready").has_value()) ADD_FAILURE() << "the double did not get ready";
  return pid;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Release : public testing::Test {
 protected:
  EmptySlotAfterwards empty_slot_afterwards;
  ScratchDir dir;
};

TEST_F(Release, EmptySlotSucceedsAtOnce) {
  auto slot = lock_surviving_poison(MANAGED_CORE);
  auto start = Clock::now();
  EXPECT_TRUE(release_managed_core(*slot).ok());
  EXPECT_LT(elapsed_since(start), NO_WAIT_LIMIT);
  EXPECT_FALSE(slot->has_value());
}

// If SIGKILL had been sent, it would have come at 3 s, not before the Core's
// own exit one second after SIGTERM.
TEST_F(Release, CoreThatExitsOnSigtermIsNeverKilled) {
  pid_t pid = record_ready_double(dir, {"term exit 0 1000"});
  ASSERT_GT(pid, 0);
  auto slot = lock_surviving_poison(MANAGED_CORE);
  auto start = Clock::now();
  auto released = release_managed_core(*slot);
  auto took = elapsed_since(start);
  ASSERT_TRUE(released.ok()) << released.error().message();
  EXPECT_FALSE(slot->has_value());
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, CORE_TERM_WAIT) << "the release went on to SIGKILL";
  EXPECT_TRUE(gone(pid));
}

TEST_F(Release, CoreEndedBySigtermIsReapedWithinAPollingStep) {
  pid_t pid = record_ready_double(dir, {});
  ASSERT_GT(pid, 0);
  auto slot = lock_surviving_poison(MANAGED_CORE);
  auto start = Clock::now();
  ASSERT_TRUE(release_managed_core(*slot).ok());
  EXPECT_LT(elapsed_since(start), NO_WAIT_LIMIT);
  EXPECT_FALSE(slot->has_value());
  EXPECT_TRUE(gone(pid));
}

TEST_F(Release, CoreThatIgnoresSigtermIsKilledAfterThreeSeconds) {
  pid_t pid = record_ready_double(dir, {"term ignore"});
  ASSERT_GT(pid, 0);
  auto slot = lock_surviving_poison(MANAGED_CORE);
  auto start = Clock::now();
  auto released = release_managed_core(*slot);
  auto took = elapsed_since(start);
  ASSERT_TRUE(released.ok()) << released.error().message();
  EXPECT_FALSE(slot->has_value());
  EXPECT_GE(took, CORE_TERM_WAIT);
  // The killed Core's end cuts the wait after SIGKILL short.
  EXPECT_LT(took, CORE_TERM_WAIT + CORE_KILL_WAIT) << "the release waited out its SIGKILL";
  EXPECT_TRUE(gone(pid));
}

// That the first look comes before any sleep shows in
// WaitForExitChecksBeforeSleepingAndStopsAtTheDeadline; here, that the
// release takes the stored end and waits for nothing.
TEST_F(Release, CoreThatEndedUnreapedIsFoundWithoutSleeping) {
  auto child = spawn(double_command(dir, "exit 0"));
  ASSERT_TRUE(child.ok()) << child.error().message();
  pid_t pid = child->pid();
  record_core(std::move(*child), SESSION);
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }));

  auto slot = lock_surviving_poison(MANAGED_CORE);
  auto start = Clock::now();
  ASSERT_TRUE(release_managed_core(*slot).ok());
  EXPECT_LT(elapsed_since(start), NO_WAIT_LIMIT);
  EXPECT_FALSE(slot->has_value());
  EXPECT_TRUE(gone(pid));
}

TEST_F(Release, CoreThatOutlivesSigkillKeepsItsRecordAndIsTriedAgain) {
  pid_t pid = record_ready_double(dir, {});
  ASSERT_GT(pid, 0);
  Tracer tracer(pid);
  auto slot = lock_surviving_poison(MANAGED_CORE);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto start = Clock::now();
    auto released = release_managed_core(*slot);
    auto took = elapsed_since(start);
    ASSERT_FALSE(released.ok());
    EXPECT_EQ(released.error().message(), "Core did not exit after termination");
    EXPECT_FALSE(released.error().os_error().has_value());
    EXPECT_GE(took, CORE_TERM_WAIT + CORE_KILL_WAIT);
    EXPECT_LT(took, CORE_TERM_WAIT + CORE_KILL_WAIT + NO_WAIT_LIMIT);
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->child.pid(), pid);
    EXPECT_EQ((*slot)->session_id, SESSION);
  }
  // Without its tracer the killed Core is an ordinary zombie again.
  tracer.detach();
  auto start = Clock::now();
  ASSERT_TRUE(release_managed_core(*slot).ok());
  EXPECT_LT(elapsed_since(start), NO_WAIT_LIMIT);
  EXPECT_FALSE(slot->has_value());
}

TEST_F(Release, SlotStaysUsableAfterAHolderFailed) {
  std::thread failing([] {
    try {
      auto slot = lock_surviving_poison(MANAGED_CORE);
      throw std::runtime_error("failed while holding the slot");
    } catch (const std::runtime_error&) {
    }
  });
  failing.join();
  pid_t pid = record_ready_double(dir, {});
  ASSERT_GT(pid, 0);
  auto slot = lock_surviving_poison(MANAGED_CORE);
  ASSERT_TRUE(release_managed_core(*slot).ok());
  EXPECT_FALSE(slot->has_value());
}

TEST_F(Release, WaitForExitChecksBeforeSleepingAndStopsAtTheDeadline) {
  pid_t pid = record_ready_double(dir, {});
  ASSERT_GT(pid, 0);
  auto slot = lock_surviving_poison(MANAGED_CORE);
  ManagedCore& core = **slot;

  auto start = Clock::now();
  auto waited = core.wait_for_exit(std::chrono::milliseconds(100));
  auto took = elapsed_since(start);
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(*waited);
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 100ms + NO_WAIT_LIMIT) << "the wait went on past its deadline";

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }));
  // With no time at all, only a look before the first sleep finds the end.
  waited = core.wait_for_exit(std::chrono::seconds(0));
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(*waited);
  ASSERT_TRUE(core.child.status().has_value());
  EXPECT_TRUE(WIFSIGNALED(*core.child.status()) && WTERMSIG(*core.child.status()) == SIGKILL);

  // A collected status is all a later release needs: no signal goes to the pid.
  ASSERT_TRUE(release_managed_core(*slot).ok());
  EXPECT_FALSE(slot->has_value());
}

}  // namespace
}  // namespace velora
