// A hostile program in the front's place on the channel: the service runs the
// helper's image built with tests/front/hostile_front_main.cpp, whose fronts
// play the cases a test leaves in the sandbox, one case a front's life, and
// then serve as the helper's own front, so that GET /logs shows what the
// monitor made of each. The monitor must refuse every malformed record with
// its reason, end that front and start the next, answer a sound record as it
// would the owner's, and keep its one Core through all of it.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "front/hostile_cases.hpp"
#include "integration/supervision/supervision_fixture.hpp"
#include "monitor/run_monitor.hpp"

namespace velora::test {
namespace {

using namespace hostile;

const std::string REFUSED = "Helper refused a record from its front: ";
const std::string KILLED = "Helper front ended: signal: 9 (SIGKILL)";

// The test's own end of the front that serves when the cases are left is
// one front death; the rest of what a service allows go to the cases.
constexpr std::size_t CASES_PER_SERVICE = monitor::FRONT_DEATHS_ALLOWED - 1;

SandboxOptions hostile_service() {
  SandboxOptions options;
  options.helper = HOSTILE_HELPER_BINARY;
  return options;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

class HostileFront : public Supervision {
 protected:
  HostileFront() : Supervision(hostile_service()) {}

  // Leaves `cases` for the next fronts and kills the one that serves, so
  // that the next front plays the first case.
  void play(const std::vector<std::string>& cases) {
    std::string text;
    for (const auto& name : cases) text += name + "\n";
    ASSERT_TRUE(sandbox.write_file(CASES_PATH, text));
    ASSERT_TRUE(sandbox.write_file(STARTED_PATH, "0"));
    cases_ = cases;
    const pid_t front = sandbox.front_pid_inside();
    ASSERT_GT(front, 0) << "no front serves";
    ASSERT_EQ(sandbox.as_root([front] {
      return std::string(::kill(front, SIGKILL) == 0 ? "killed" : std::strerror(errno));
    }),
              "killed");
  }

  // Until the front after the last case, the helper's own, has started. Its
  // copy of the monitor's log comes over the channel after its start, and it
  // may answer GET /logs before the copy is whole: see front_lines_once().
  void wait_for_own_front() {
    const std::string count = std::to_string(cases_.size() + 1);
    std::string started;
    bool ended = eventually(
        [&] {
          started = sandbox.read_file(STARTED_PATH).value_or("");
          return started == count;
        },
        30s);
    const std::size_t playing = started.empty() ? 0 : std::stoul(started);
    ASSERT_TRUE(ended) << "the front of case "
                       << (playing > 0 && playing <= cases_.size() ? cases_[playing - 1] : "?")
                       << " did not end (fronts started: " << started << ")"
                       << (sandbox.service_running()
                               ? ""
                               : "; the service ended, its stderr:\n" + sandbox.service_stderr());
  }

  // What the monitor logged of its fronts, and what they reported, in order.
  std::vector<std::string> front_lines() {
    std::vector<std::string> lines;
    for (auto& entry : logs()) {
      if (entry.starts_with("Helper front") || entry.starts_with("Helper refused") ||
          entry.starts_with("Helper lost") || entry.starts_with("Hostile front")) {
        lines.push_back(std::move(entry));
      }
    }
    return lines;
  }
  // The same, once at least `count` of them have reached this front's copy.
  std::vector<std::string> front_lines_once(std::size_t count) {
    std::vector<std::string> lines;
    eventually([&] {
      lines = front_lines();
      return lines.size() >= count;
    });
    return lines;
  }

  std::vector<std::string> cases_;
};

// --- malformed records: each refused with its reason, its front killed ---

struct Refusal {
  std::string name;  // the case, as hostile_front_main.cpp names it
  std::string why;   // the reason the monitor logs
};

const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> table = {
      {"truncated", "start record of 72 bytes, expected 73"},
      {"oversized", "record of more than 65606 bytes"},
      {"unknown_type", "unknown record type 9"},
      {"reply_record", "unknown record type 5"},
      {"descriptor", "record came with control data"},
      {"descriptors", "record came with control data"},
      {"control_socket_address", "start record holds an invalid Core address"},
      {"address_length", "start record address length 200 exceeds 31"},
      {"address_padding", "start record address padding is not zero"},
      {"bad_session", "stop record holds an invalid Core session ID"},
      {"log_line_feed", "a log line that holds a line break or a NUL"},
      {"second_ready", "the front said twice that it accepts"},
      {"unread_replies", "more than 256 starts and stops unanswered"},
  };
  return table;
}

// The table, CASES_PER_SERVICE cases a service.
std::vector<Refusal> chunk(int index) {
  const auto& table = refusals();
  const std::size_t first = static_cast<std::size_t>(index) * CASES_PER_SERVICE;
  const std::size_t last = std::min(table.size(), first + CASES_PER_SERVICE);
  return {table.begin() + static_cast<std::ptrdiff_t>(first),
          table.begin() + static_cast<std::ptrdiff_t>(last)};
}

int chunk_count() {
  return static_cast<int>((refusals().size() + CASES_PER_SERVICE - 1) / CASES_PER_SERVICE);
}

class MalformedRecords : public HostileFront, public ::testing::WithParamInterface<int> {};

TEST_P(MalformedRecords, AreRefusedAndEndTheirFrontWhileTheCoreRuns) {
  const pid_t core = start_core();
  ASSERT_GT(core, 0);
  std::vector<std::string> names;
  std::vector<std::string> expected = {KILLED};
  for (const auto& refusal : chunk(GetParam())) {
    names.push_back(refusal.name);
    expected.push_back(REFUSED + refusal.why);
    expected.push_back(KILLED);
  }
  ASSERT_NO_FATAL_FAILURE(play(names));
  ASSERT_NO_FATAL_FAILURE(wait_for_own_front());
  auto lines = front_lines_once(expected.size());
  EXPECT_EQ(lines, expected) << joined(lines);
  // No record reached the Core: the one started before runs on, alone.
  EXPECT_EQ(helper_children(), (std::vector<std::pair<pid_t, char>>{{core, 'S'}}));
  EXPECT_EQ(stop(CASE_SESSION), (Answer{200, stop_body(CASE_SESSION, true)}));
  EXPECT_TRUE(helper_children().empty());
  EXPECT_TRUE(sandbox.service_running());
}

INSTANTIATE_TEST_SUITE_P(Table, MalformedRecords, ::testing::Range(0, chunk_count()),
                         [](const ::testing::TestParamInfo<int>& info) {
                           std::string name;
                           for (const auto& refusal : chunk(info.param)) {
                             name += (name.empty() ? "" : "_") + refusal.name;
                           }
                           return name;
                         });

// --- a sound record is answered as the owner's would be ---

TEST_F(HostileFront, AnotherUsersSocketAsAddressIsAnsweredAndTheFrontLivesOn) {
  ASSERT_TRUE(sandbox.listen_socket(STRANGER_ADDRESS, 1001, 1001));
  const pid_t core = start_core();
  ASSERT_GT(core, 0);
  ASSERT_NO_FATAL_FAILURE(play({"stranger_socket"}));
  ASSERT_NO_FATAL_FAILURE(wait_for_own_front());
  // Answered, then the front's own line after it taken: no refusal, and the
  // front ended by itself, not by the monitor's SIGKILL.
  auto lines = front_lines_once(3);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       KILLED,
                       std::string(REPLY_REPORT) + "1: 400 " +
                           error_body("invalidRequest",
                                      "Core address is not a socket owned by the Helper owner"),
                       "Helper front ended: exit status: 0"}))
      << joined(lines);
  EXPECT_EQ(helper_children(), (std::vector<std::pair<pid_t, char>>{{core, 'S'}}));
  EXPECT_TRUE(sandbox.service_running());
}

// --- a flood of starts past the bound ---

// The Core is traced, so that a release cannot reap it: the first start of
// the flood holds the slot for 4.5 s a try and every other start waits for
// it, all of them unanswered when the one past the bound comes. The refused
// front goes; its starts stay with the monitor and run to their end. Once
// the flood's address has gone and the tracer with it, none of them can
// start a Core, so the slot settles on what a release left: the traced Core
// or nothing.
TEST_F(HostileFront, FloodOfStartsPastTheBoundIsRefusedAndTheCoreSlotHolds) {
  ASSERT_TRUE(sandbox.listen_owner_socket(FLOOD_ADDRESS));
  const pid_t core = start_core(CASE_SESSION);
  ASSERT_GT(core, 0);
  const pid_t tracer = trace(core);
  ASSERT_GT(tracer, 0);
  ASSERT_NO_FATAL_FAILURE(play({"flood"}));
  ASSERT_NO_FATAL_FAILURE(wait_for_own_front());
  auto lines = front_lines_once(3);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       KILLED, REFUSED + "more than 256 starts and stops unanswered", KILLED}))
      << joined(lines);
  EXPECT_TRUE(sandbox.service_running());
  auto children = helper_children();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].first, core);

  ASSERT_TRUE(sandbox.remove(FLOOD_ADDRESS));
  end_tracer(tracer);
  const Answer stopped = stop(CASE_SESSION);
  EXPECT_TRUE(stopped == (Answer{200, stop_body(CASE_SESSION, true)}) ||
              stopped == (Answer{200, stop_body(CASE_SESSION, false, "notRunning")}))
      << stopped.status << " " << stopped.body;
  EXPECT_TRUE(helper_children().empty());
}

}  // namespace
}  // namespace velora::test
