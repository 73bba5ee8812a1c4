// A hostile program in the front's place on the channel: the service runs the
// helper's image built with tests/front/hostile_front_main.cpp, whose fronts
// play the cases a test leaves in the sandbox, one case a front's life, and
// then serve as the helper's own front, so that GET /logs shows what the
// monitor made of each. The monitor must refuse every malformed record with
// its reason, end that front and start the next, answer a sound record as it
// would the owner's, and keep its one Core through all of it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "channel/records.hpp"
#include "front/hostile_cases.hpp"
#include "integration/supervision/supervision_fixture.hpp"
#include "monitor/run_monitor.hpp"
#include "support/journal_stand_in.hpp"

namespace velora::test {
namespace {

using namespace hostile;

#ifdef SYS_poll
constexpr long POLL_CALL = SYS_poll;
#else
constexpr long POLL_CALL = SYS_ppoll;
#endif

const std::string REFUSED = "Helper refused a record from its front: ";
const std::string KILLED = "Helper front ended: signal: 9 (SIGKILL)";

// The test's own end of the front that serves when the cases are left is
// one front death; the rest of what a service allows go to the cases.
constexpr std::size_t CASES_PER_SERVICE = monitor::FRONT_DEATHS_ALLOWED - 1;

SandboxOptions hostile_service(bool journal = false) {
  SandboxOptions options;
  options.helper = HOSTILE_HELPER_BINARY;
  options.stderr_as_journal_stream = journal;
  return options;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

class HostileFront : public Supervision {
 protected:
  explicit HostileFront(bool journal = false) : Supervision(hostile_service(journal)) {}

  // Leaves `cases` for the next fronts and kills the one that serves, so
  // that the next front plays the first case.
  void play(const std::vector<std::string>& cases) {
    // The front that serves has taken its case, none, before it runs as its
    // account: the cases are for the fronts after it.
    const pid_t front = sandbox.front_pid_inside();
    ASSERT_GT(front, 0) << "no front serves";
    std::string text;
    for (const auto& name : cases) text += name + "\n";
    ASSERT_TRUE(sandbox.write_file(CASES_PATH, text));
    ASSERT_TRUE(sandbox.write_file(STARTED_PATH, "0"));
    cases_ = cases;
    ASSERT_EQ(sandbox.as_root([front] {
      return std::string(::kill(front, SIGKILL) == 0 ? "killed" : std::strerror(errno));
    }),
              "killed")
        << "front " << front << "; the log:" << joined(logs()) << "\nthe service's stderr:\n"
        << sandbox.service_stderr();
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
          entry.starts_with("Helper dropped") || entry.starts_with("Helper lost") ||
          entry.starts_with("Hostile front")) {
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
      {"log_escape", "a log line that holds a control character"},
      {"log_vertical_tab", "a log line that holds a control character"},
      {"log_line_separator", "a log line that holds a control character"},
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

// --- a taken-over front and the connections it is handed ---

// A connection to the helper's socket, as whoever calls it; empty, with
// errno set, when the connect fails.
UniqueFd connect_to_helper() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, CONTROL_SOCKET);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

// What an unconfined process of the owner's gets when a taken-over front
// passes it every descriptor it holds: the front's own ends of its two
// channels and that one connection, never a listening socket; and no other
// user's connection ever reaches the front.
TEST_F(HostileFront, PassingItsDescriptorsOnGivesNoListenerAndNoOtherUsersConnection) {
  ASSERT_NO_FATAL_FAILURE(play({"pass_descriptors"}));
  // A connection handed to the front that was just killed goes with it:
  // the case's front must have started first.
  ASSERT_TRUE(eventually([&] { return sandbox.read_file(STARTED_PATH).value_or("") == "1"; }, 30s));
  // Another member of the owner's group first: the monitor closes it at once.
  const std::string stranger = sandbox.as_user(
      1001, sandbox.owner_gid(),
      [] {
        UniqueFd fd = connect_to_helper();
        if (!fd) return std::string("connect: ") + std::strerror(errno);
        char byte;
        return ::recv(fd.get(), &byte, 1, 0) == 0 ? std::string("closed") : std::string("read");
      },
      30s);
  EXPECT_EQ(stranger, "closed");
  const std::string received = sandbox.as_owner(
      [] {
        UniqueFd fd = connect_to_helper();
        if (!fd) return std::string("connect: ") + std::strerror(errno);
        char text[16];
        iovec vector{text, sizeof text};
        alignas(cmsghdr) char control[CMSG_SPACE(16 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (::recvmsg(fd.get(), &message, MSG_CMSG_CLOEXEC) <= 0) return std::string("nothing");
        // Each descriptor as its type, and whether it listens.
        std::string kinds;
        for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
          std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof passed);
            UniqueFd owned(passed);
            int type = 0, listening = 0;
            socklen_t length = sizeof type;
            ::getsockopt(passed, SOL_SOCKET, SO_TYPE, &type, &length);
            length = sizeof listening;
            ::getsockopt(passed, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
            kinds += type == SOCK_SEQPACKET ? "seqpacket" : type == SOCK_STREAM ? "stream" : "other";
            kinds += listening ? "(listening) " : " ";
          }
        }
        return kinds;
      },
      30s);
  EXPECT_EQ(received, "seqpacket seqpacket stream ");
  ASSERT_NO_FATAL_FAILURE(wait_for_own_front());
  auto lines = front_lines_once(4);
  EXPECT_EQ(lines, (std::vector<std::string>{KILLED, TOOK_CONNECTION + std::to_string(sandbox.owner_uid()),
                                             PASSED_DESCRIPTORS,
                                             "Helper front ended: exit status: 0"}))
      << joined(lines);
}

// --- a flood of starts past the bound ---

// The Core is traced, so that a release cannot reap it: the first start of
// the flood holds the slot for 4.5 s a try and every other start waits for
// it, all of them unanswered when the one past the bound comes. The refused
// front goes; those of its starts not yet begun are dropped, the rest run
// to their end. Once the flood's address has gone and the tracer with it,
// none of them can start a Core, so the slot settles on what a release left: the traced Core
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

// Fronts that each hand over as many starts as a front may have in flight
// and then die, the starts slow as in the flood above: they stay with the
// monitor and count until they end, so that fronts one after another never
// make it run more than the one bound. The next front's records wait in its
// channel meanwhile; it is not ended for them, and is served once the
// starts are over.
TEST_F(HostileFront, StartsOfDeadFrontsHoldTheMonitorsBoundUntilTheyEnd) {
  constexpr std::size_t BOUND = channel::MAX_REQUESTS_IN_FLIGHT;
  ASSERT_TRUE(sandbox.listen_owner_socket(FLOOD_ADDRESS));
  const pid_t core = start_core(CASE_SESSION);
  ASSERT_GT(core, 0);
  const pid_t tracer = trace(core);
  ASSERT_GT(tracer, 0);
  const std::string tasks = "/proc/" + std::to_string(sandbox.service_pid_inside()) + "/task";
  std::size_t most = 0;
  auto threads = [&] {
    const std::size_t now = sandbox.list_directory(tasks).size();
    most = std::max(most, now);
    return now;
  };
  const std::vector<std::string> cases(CASES_PER_SERVICE, "flood_to_the_bound");
  ASSERT_NO_FATAL_FAILURE(play(cases));
  for (std::size_t playing = 1; playing <= cases.size(); ++playing) {
    // The front has sent all it had: it waits for its end, or in a send
    // the full channel holds.
    pid_t front = -1;
    ASSERT_TRUE(eventually(
        [&] {
          threads();
          if (sandbox.read_file(STARTED_PATH).value_or("") != std::to_string(playing)) return false;
          front = sandbox.front_pid_inside(0ms);
          if (front <= 0) return false;
          const std::string call = sandbox.as_root([front] {
            std::ifstream in("/proc/" + std::to_string(front) + "/syscall");
            std::string number;
            in >> number;
            return number;
          });
          // poll() is ppoll where the architecture has no poll call of its own.
          return call == std::to_string(POLL_CALL) || call == std::to_string(SYS_ppoll) ||
                 call == std::to_string(SYS_sendmsg);
        },
        30s))
        << "front " << playing << " did not send its starts";
    if (playing == 1) {
      // Every start of the first is with the monitor, a thread each.
      ASSERT_TRUE(eventually([&] { return threads() >= BOUND; }, 30s)) << threads();
    }
    ASSERT_EQ(sandbox.as_root([front] {
      return std::string(::kill(front, SIGKILL) == 0 ? "killed" : std::strerror(errno));
    }),
              "killed");
  }
  ASSERT_NO_FATAL_FAILURE(wait_for_own_front());
  ASSERT_TRUE(eventually([&] { return sandbox.front_pid_inside(0ms) > 0; }));
  threads();
  EXPECT_GE(most, BOUND);
  EXPECT_LT(most, 300u);
  EXPECT_TRUE(sandbox.service_running());

  // Without the address and the tracer the starts end; the front that
  // serves now is answered.
  ASSERT_TRUE(sandbox.remove(FLOOD_ADDRESS));
  end_tracer(tracer);
  // It waits for them: the one that holds the slot ends its try first.
  HttpRequest stopping = stop_request_for(CASE_SESSION);
  stopping.timeout = 60s;
  const Answer stopped = answer(stopping);
  EXPECT_TRUE(stopped == (Answer{200, stop_body(CASE_SESSION, true)}) ||
              stopped == (Answer{200, stop_body(CASE_SESSION, false, "notRunning")}))
      << stopped.status << " " << stopped.body;
  EXPECT_LT(threads(), 300u);
  EXPECT_TRUE(helper_children().empty());
  std::cout << "[ figures  ] most monitor threads: " << most << "\n";
}

// --- a front's own lines: marked as its own, bounded, never the monitor's ---

class HostileFrontWithJournal : public HostileFront {
 protected:
  HostileFrontWithJournal() : HostileFront(true) {}
};

// Lines written to the front's standard streams as the unit's journal
// stream would take a priority: standard output reaches nothing, standard
// error reaches the journal only through the monitor, as the front's lines
// at error, with their controls written out; GET /logs reads them as they
// were written.
TEST_F(HostileFrontWithJournal, ForgedStreamLinesReachTheJournalOnlyAsTheFrontsOwn) {
  JournalStandIn journal(sandbox.service_pid());
  ASSERT_EQ(journal.failure(), "");
  ASSERT_NO_FATAL_FAILURE(play({"forged_streams"}));
  ASSERT_NO_FATAL_FAILURE(wait_for_own_front());

  const std::string ended = KILLED;
  std::vector<JournalStandIn::Entry> entries;
  // The front the test ended, then the case's.
  int ends = 0;
  while (ends < 2) {
    auto entry = journal.next(10s);
    ASSERT_TRUE(entry.has_value()) << "no journal entry for the case's end; so far:" << [&] {
      std::string so_far;
      for (const auto& e : entries) so_far += "\n  " + e.priority + " " + e.source + " " + e.message;
      return so_far;
    }();
    if (entry->message == ended) ++ends;
    entries.push_back(std::move(*entry));
  }
  auto find = [&](const std::string& message) -> const JournalStandIn::Entry* {
    for (const auto& entry : entries) {
      if (entry.message == message) return &entry;
    }
    return nullptr;
  };
  struct Expected {
    std::string message, priority, source;
  };
  for (const Expected& expected : std::vector<Expected>{
           {FORGED_STDERR, "3", "front"},
           {"Hostile front \\x1B[31mred", "3", "front"},
           {"Hostile front wrote its streams", "6", "front"},
           {ended, "3", "helper"},
       }) {
    const auto* entry = find(expected.message);
    ASSERT_NE(entry, nullptr) << expected.message;
    EXPECT_EQ(entry->priority, expected.priority) << expected.message;
    EXPECT_EQ(entry->source, expected.source) << expected.message;
  }
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.message.find("forged on standard output"), std::string::npos);
    if (entry.source == "front") {
      EXPECT_GE(std::stoi(entry.priority), 3) << entry.message;
    }
  }
  // Nothing of the front's on the unit's own stream.
  EXPECT_EQ(sandbox.service_stderr(), "");
  auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(), FORGED_STDERR), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), FORGED_STDOUT), lines.end());
}

// A flood of the longest lines a log record carries: what the bound admits
// is kept, the rest is dropped and counted ahead of the front's end.
TEST_F(HostileFront, FloodOfLogLinesIsDroppedPastTheBoundWithACount) {
#ifdef __SANITIZE_ADDRESS__
  // Instrumented, the monitor takes the flood in no faster than the bound
  // lets it through: nothing is dropped. The normal build runs this test.
  GTEST_SKIP() << "needs a monitor that reads faster than the bound";
#endif
  ASSERT_NO_FATAL_FAILURE(play({"log_flood"}));
  ASSERT_NO_FATAL_FAILURE(wait_for_own_front());

  // Each line taken once the budget has refilled comes after the count of
  // those dropped before it; the rest of the count comes ahead of the end.
  // The buffer keeps the last 100 entries only, so the counts seen there are
  // a part of the whole (the bound's figures are the unit tests' to hold).
  auto lines = front_lines();
  // The flood's lines pushed the first front's end out of the buffer.
  ASSERT_GE(lines.size(), 2u) << joined(lines);
  EXPECT_EQ(lines.back(), KILLED);
  const std::regex note("Helper dropped ([0-9]+) log lines of its front");
  std::size_t dropped = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch count;
    ASSERT_TRUE(std::regex_match(lines[i], count, note)) << lines[i];
    dropped += std::stoul(count[1]);
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, FLOOD_LINES);
  const std::string flood_line(channel::LOG_TEXT_CAPACITY, FLOOD_FILL);
  EXPECT_TRUE(logged(flood_line));
  EXPECT_TRUE(sandbox.service_running());
}

}  // namespace
}  // namespace velora::test
