#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "monitor/core/core_stop.hpp"
#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

constexpr const char* RUNNING = "0123456789abcdef0123456789abcdef";
constexpr const char* OTHER = "fedcba9876543210fedcba9876543210";

struct Answer {
  unsigned status;
  std::string body;
  bool operator==(const Answer&) const = default;
};

void PrintTo(const Answer& answer, std::ostream* out) {
  *out << answer.status << " " << answer.body;
}

Answer stop(const std::string& session_id) {
  Reply reply = stop_request(StopParams{session_id});
  EXPECT_EQ(
      reply.headers,
      (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"}}));
  return {reply.status, reply.body};
}

std::string stop_body(const std::string& session_id, bool stopped, const char* reason = nullptr) {
  std::string body =
      "{\"sessionId\":\"" + session_id + "\",\"stopped\":" + (stopped ? "true" : "false");
  if (reason != nullptr) body += std::string(",\"reason\":\"") + reason + "\"";
  return body + "}";
}

class Stop : public testing::Test {
 protected:
  // A double recorded under RUNNING, ready once its report is there.
  pid_t record_running(const std::vector<std::string>& steps = {}) {
    auto all = steps;
    all.push_back("report ready");
    auto child = spawn(double_command(dir, script(all)));
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      return -1;
    }
    pid_t pid = child->pid();
    record_core(std::move(*child), RUNNING);
    if (!await_report(dir, "ready").has_value()) ADD_FAILURE() << "the double did not get ready";
    return pid;
  }
  // The recorded pid, or -1 when the slot is empty.
  pid_t recorded_pid() {
    auto slot = lock_surviving_poison(MANAGED_CORE);
    return *slot ? (*slot)->child.pid() : -1;
  }
  bool running(pid_t pid) { return ::kill(pid, 0) == 0 && process_state(pid) != 'Z'; }

  EmptySlotAfterwards empty_slot_afterwards;
  ScratchDir dir;
};

TEST_F(Stop, MalformedSessionIdIsRefusedWithoutLookingAtTheCore) {
  pid_t pid = record_running();
  ASSERT_GT(pid, 0);
  const Answer refused{400,
                       "{\"code\":\"invalidRequest\",\"message\":\"invalid Core session ID\"}"};
  for (const std::string& id :
       {std::string("0123456789ABCDEF0123456789abcdef"), std::string(RUNNING).substr(1),
        std::string(RUNNING) + "0", std::string(), std::string(32, 'g'),
        std::string(RUNNING).replace(5, 1, " ")}) {
    EXPECT_EQ(stop(id), refused) << id;
  }
  EXPECT_EQ(recorded_pid(), pid);
  EXPECT_TRUE(running(pid));
  auto slot = lock_surviving_poison(MANAGED_CORE);
  ASSERT_TRUE(release_managed_core(*slot).ok());
}

TEST_F(Stop, NothingRecordedIsNotRunning) {
  EXPECT_EQ(stop(RUNNING), (Answer{200, stop_body(RUNNING, false, "notRunning")}));
}

TEST_F(Stop, OnlyAnEmptySlotThatIsFreeMakesAShortStop) {
  EXPECT_TRUE(stop_finds_no_core());
  {
    // A start or stop holds the slot: the stop would wait for it.
    auto slot = lock_surviving_poison(MANAGED_CORE);
    bool while_held = true;
    std::thread([&] { while_held = stop_finds_no_core(); }).join();
    EXPECT_FALSE(while_held);
  }
  pid_t pid = record_running();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(stop_finds_no_core());
  EXPECT_EQ(stop(RUNNING), (Answer{200, stop_body(RUNNING, true)}));
  EXPECT_TRUE(stop_finds_no_core());
}

TEST_F(Stop, AnotherSessionsCoreIsLeftAloneAndNotNamed) {
  pid_t pid = record_running();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(stop(OTHER), (Answer{409, stop_body(OTHER, false, "sessionMismatch")}));
  EXPECT_EQ(recorded_pid(), pid);
  EXPECT_TRUE(running(pid));
  EXPECT_EQ(stop(RUNNING), (Answer{200, stop_body(RUNNING, true)}));
}

TEST_F(Stop, SameSessionStopsOnceThenFindsNothing) {
  pid_t pid = record_running({"term ignore"});
  ASSERT_GT(pid, 0);
  auto start = Clock::now();
  EXPECT_EQ(stop(RUNNING), (Answer{200, stop_body(RUNNING, true)}));
  EXPECT_GE(elapsed_since(start), 3000ms);
  EXPECT_EQ(recorded_pid(), -1);
  EXPECT_FALSE(running(pid));
  EXPECT_EQ(stop(RUNNING), (Answer{200, stop_body(RUNNING, false, "notRunning")}));
}

TEST_F(Stop, FailedReleaseIsLoggedAndKeepsTheRecord) {
  pid_t pid = record_running();
  ASSERT_GT(pid, 0);
  Tracer tracer(pid);
  auto start = Clock::now();
  EXPECT_EQ(
      stop(RUNNING),
      (Answer{
          500,
          "{\"code\":\"coreStopFailed\",\"message\":\"Core did not exit after termination\"}"}));
  EXPECT_GE(elapsed_since(start), 4500ms);
  auto entries = log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(),
            "Helper could not stop the managed Core: Core did not exit after termination");
  EXPECT_EQ(recorded_pid(), pid);
  tracer.detach();
  EXPECT_EQ(stop(RUNNING), (Answer{200, stop_body(RUNNING, true)}));
}

}  // namespace
}  // namespace velora
