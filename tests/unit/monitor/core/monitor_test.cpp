#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "monitor/core/core_monitor.hpp"
#include "support/utf8.hpp"
#include "support/wire.hpp"
#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

constexpr const char* SESSION = "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb";
constexpr const char* OTHER_SESSION = "ccccccccccccccccdddddddddddddddd";
const std::string FFFD = "\xEF\xBF\xBD";
const std::string ELLIPSIS = "\xE2\x80\xA6";
constexpr std::size_t LIMIT = 64 * 1024;

struct PipeEnds {
  UniqueFd read, write;
};

PipeEnds make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe failed";
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A unique first entry, so that a test reads only what came after it.
std::string mark_log(const std::string& what) {
  static std::atomic<int> counter{0};
  std::string marker = "-- " + what + " " + std::to_string(++counter) + " --";
  log_message(marker);
  return marker;
}

std::vector<std::string> entries_after(const std::string& marker) {
  auto entries = log_entries_from(marker);
  if (entries.empty()) {
    ADD_FAILURE() << "marker " << marker << " is gone from the log";
    return {};
  }
  entries.erase(entries.begin());
  return entries;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

struct Forwarding {
  const char* name;
  std::string bytes;
  std::vector<std::string> entries;
};

void PrintTo(const Forwarding& forwarding, std::ostream* out) { *out << forwarding.name; }

class ReadCoreOutput : public testing::TestWithParam<Forwarding> {};

// The whole stream is in the pipe before reading starts, so each read takes
// exactly 8192 bytes while that many are left: the cases at that boundary
// split a line, or a CR LF, between two reads.
TEST_P(ReadCoreOutput, ForwardsEachValidLine) {
  std::string marker = mark_log(GetParam().name);
  PipeEnds pipe = make_pipe();
  ASSERT_LT(GetParam().bytes.size(), 65536u) << "must fit in the pipe";
  ASSERT_TRUE(write_all(pipe.write.get(), GetParam().bytes));
  pipe.write.reset();

  read_core_output(std::move(pipe.read));

  EXPECT_EQ(entries_after(marker), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, ReadCoreOutput,
    testing::Values(
        Forwarding{"LinesCrLfAndEmpty", "a\r\nb\n\nc", {"a", "b", "", "c"}},
        Forwarding{"OnlyOneCarriageReturnGoes", "x\r\r\n", {"x\r"}},
        Forwarding{"InnerCarriageReturnAndBlanksStay", " mid\rdle \t\n", {" mid\rdle \t"}},
        Forwarding{"LastLineWithoutFeedKeepsItsCarriageReturn", "one\ntail\r", {"one", "tail\r"}},
        Forwarding{"MultibyteUtf8", "caf\xc3\xa9 \xe2\x9c\x93\n", {"caf\xc3\xa9 \xe2\x9c\x93"}},
        Forwarding{"EmptyStream", "", {}}, Forwarding{"LoneFeed", "\n", {""}},
        // Each maximal invalid subpart becomes one U+FFFD, and forwarding goes on.
        Forwarding{"InvalidByteIsReplaced",
                   "ok\nbad \xff line\nafter\n",
                   {"ok", "bad " + FFFD + " line", "after"}},
        Forwarding{
            "IncompleteSequenceIsOneReplacement", "ok\n\xe2\x9c\nafter\n", {"ok", FFFD, "after"}},
        Forwarding{"InvalidLastLine", "ok\n\xff", {"ok", FFFD}},
        Forwarding{"EncodedSurrogateIsThreeReplacements",
                   "ok\n\xed\xa0\x80\nafter\n",
                   {"ok", FFFD + FFFD + FFFD, "after"}},
        Forwarding{"InvalidCarriageReturnPairStays", "\xc3\r\n", {FFFD}},
        Forwarding{"LongLineAcrossReads",
                   std::string(20000, 'x') + "\nend\n",
                   {std::string(20000, 'x'), "end"}},
        Forwarding{"CrLfSplitBetweenReads",
                   std::string(8191, 'y') + "\r\nnext\n",
                   {std::string(8191, 'y'), "next"}},
        Forwarding{
            "FeedAloneInTheSecondRead", std::string(8192, 'z') + "\n", {std::string(8192, 'z')}}),
    [](const testing::TestParamInfo<Forwarding>& info) { return info.param.name; });

// The bytes of VmHWM (peak resident memory) in /proc/self/status.
std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

struct LongLine {
  const char* name;
  std::string line;   // written with a line feed after it
  std::string entry;  // what the log gets for it
};

// An entry keeps the first 64 KiB of its line, ended between two characters,
// and counts the rest. Each line is written by a thread of its own while
// the monitor reads, and a short line after it shows forwarding goes on.
TEST(Monitor, LongLinesAreCutOnACharacterBoundary) {
  const std::string a(LIMIT, 'a');
  const std::string euro = "\xE2\x82\xAC", face = "\xF0\x9F\x98\x80";
  const LongLine cases[] = {
      {"exactly 64 KiB", a, a},
      {"exactly 64 KiB before CR LF", a + "\r", a},
      {"one byte more", a + "b", a + " [" + ELLIPSIS + " 1 byte cut]"},
      {"the carriage return is not counted as cut", a + std::string(100, 'b') + "\r",
       a + " [" + ELLIPSIS + " 100 bytes cut]"},
      {"a character across the limit goes whole", std::string(LIMIT - 1, 'a') + euro + "z",
       std::string(LIMIT - 1, 'a') + " [" + ELLIPSIS + " 4 bytes cut]"},
      {"a four-byte character just short of the limit stays",
       std::string(LIMIT - 4, 'a') + face + "z",
       std::string(LIMIT - 4, 'a') + face + " [" + ELLIPSIS + " 1 byte cut]"},
      {"a four-byte character one byte over the limit goes whole",
       std::string(LIMIT - 3, 'a') + face,
       std::string(LIMIT - 3, 'a') + " [" + ELLIPSIS + " 4 bytes cut]"},
      // Replacements are three bytes each: the entry, not the line, is bounded.
      {"invalid bytes", std::string(70000, '\xff'),
       [] {
         std::string kept;
         for (std::size_t i = 0; i < LIMIT / 3; ++i) kept += FFFD;
         return kept + " [" + ELLIPSIS + " " + std::to_string(70000 - LIMIT / 3) + " bytes cut]";
       }()},
      {"ten megabytes", std::string(10'000'000, 'm'),
       std::string(LIMIT, 'm') + " [" + ELLIPSIS + " " + std::to_string(10'000'000 - LIMIT) +
           " bytes cut]"},
  };
  for (const LongLine& c : cases) {
    SCOPED_TRACE(c.name);
    std::string marker = mark_log(c.name);
    PipeEnds pipe = make_pipe();
    std::thread writer([fd = std::move(pipe.write), &c]() mutable {
      EXPECT_TRUE(write_all(fd.get(), c.line + "\nnext\n"));
    });
    read_core_output(std::move(pipe.read));
    writer.join();
    auto entries = entries_after(marker);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].size(), c.entry.size());
    EXPECT_TRUE(entries[0] == c.entry) << "differs from the expected entry";
    EXPECT_EQ(entries[1], "next");
  }
}

// Lines of random characters, invalid sequences among them, around the
// limit: each entry is valid UTF-8, the start of the line's full lossy form
// cut between two of its characters as late as the limit allows, and the
// note counts exactly the bytes of the line it does not stand for.
TEST(Monitor, CutEntriesAreTheStartOfTheLinesLossyForm) {
  const std::string tokens[] = {"a",    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                "\xFF", "\xE2\x82", "\xF0\x9F",     "\xED\xA0\x80",
                                "\r"};
  std::mt19937 random(20261222);
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    std::string line;
    const std::size_t length = LIMIT - 64 + random() % 128 + (i % 4 == 0 ? LIMIT : 0);
    while (line.size() < length) line += tokens[random() % std::size(tokens)];
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    std::string marker = mark_log("random line");
    PipeEnds pipe = make_pipe();
    std::thread writer([fd = std::move(pipe.write), &line]() mutable {
      EXPECT_TRUE(write_all(fd.get(), line + "\n"));
    });
    read_core_output(std::move(pipe.read));
    writer.join();
    auto entries = entries_after(marker);
    ASSERT_EQ(entries.size(), 1u);
    const std::string& entry = entries[0];
    ASSERT_TRUE(is_valid_utf8(entry));
    std::string body = line;
    if (body.back() == '\r') body.pop_back();
    const std::string whole = lossy_utf8(body);
    if (whole.size() <= LIMIT) {
      EXPECT_TRUE(entry == whole) << "a line that fits was changed beyond its replacements";
      continue;
    }
    const std::size_t note_at = entry.rfind(" [" + ELLIPSIS + " ");
    ASSERT_NE(note_at, std::string::npos);
    const std::string kept = entry.substr(0, note_at);
    EXPECT_LE(kept.size(), LIMIT);
    EXPECT_GE(kept.size(), LIMIT - 3) << "cut earlier than the limit needs";
    EXPECT_TRUE(whole.compare(0, kept.size(), kept) == 0) << "not the start of the lossy form";
    const std::size_t consumed = lossy_utf8_prefix(body, kept.size()).consumed;
    EXPECT_EQ(entry.substr(note_at),
              " [" + ELLIPSIS + " " + std::to_string(body.size() - consumed) +
                  (body.size() - consumed == 1 ? " byte cut]" : " bytes cut]"));
  }
}

// The part of a line past the limit is dropped as it comes, never held: a
// 256 MiB line without a line feed, then the end of the stream.
TEST(Monitor, TheRestOfALongLineIsNotHeld) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t peak_before = peak_resident_bytes();
  ASSERT_GT(peak_before, 0u);
  std::string marker = mark_log("unbounded");
  PipeEnds pipe = make_pipe();
  constexpr std::size_t TOTAL = 256u << 20;
  std::thread writer([fd = std::move(pipe.write)]() mutable {
    const std::string chunk(1 << 20, 'u');
    for (std::size_t written = 0; written < TOTAL; written += chunk.size()) {
      if (!write_all(fd.get(), chunk)) {
        ADD_FAILURE() << "write failed";
        return;
      }
    }
  });
  read_core_output(std::move(pipe.read));
  writer.join();
  EXPECT_LT(peak_resident_bytes() - peak_before, std::size_t{16} << 20);
  EXPECT_EQ(entries_after(marker),
            std::vector<std::string>{std::string(LIMIT, 'u') + " [" + ELLIPSIS + " " +
                                     std::to_string(TOTAL - LIMIT) + " bytes cut]"});
}

class WatchCoreExit : public testing::Test {
 protected:
  // A double that is started and recorded under `session`, running or ended.
  pid_t record(const std::string& steps, const std::string& session = SESSION) {
    auto child = spawn(double_command(dir, steps));
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      return -1;
    }
    pid_t pid = child->pid();
    record_core(std::move(*child), session);
    return pid;
  }
  void release() {
    auto slot = lock_surviving_poison(MANAGED_CORE);
    ASSERT_TRUE(release_managed_core(*slot).ok());
  }
  bool recorded() { return lock_surviving_poison(MANAGED_CORE)->has_value(); }

  EmptySlotAfterwards empty_slot_afterwards;
  ScratchDir dir;
};

TEST_F(WatchCoreExit, CoreThatEndedByItselfIsLoggedAndCleared) {
  struct Case {
    std::string steps;
    std::function<void(pid_t)> end;
    std::string text;
  };
  const Case cases[] = {
      {"exit 3", [](pid_t) {}, "exit status: 3"},
      {"run", [](pid_t pid) { ::kill(pid, SIGKILL); }, "signal: 9 (SIGKILL)"},
      {"term default", [](pid_t pid) { ::kill(pid, SIGTERM); }, "signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string marker = mark_log(c.text);
    pid_t pid = record(c.steps);
    ASSERT_GT(pid, 0);
    c.end(pid);
    ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }));
    auto start = Clock::now();
    watch_core_exit(SESSION);
    // A watch that missed the end would have run out its window.
    EXPECT_LT(elapsed_since(start), CORE_EXIT_WATCH);
    EXPECT_EQ(entries_after(marker), std::vector<std::string>{"Core exited on its own: " + c.text});
    EXPECT_FALSE(recorded());
  }
}

TEST_F(WatchCoreExit, CoreThatEndsWithinTheWindowIsStillSeen) {
  std::string marker = mark_log("late end");
  pid_t pid = record(script({"report ready", "sleep 250", "exit 5"}));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(await_report(dir, "ready").has_value());
  // Running as the watch begins: the end it logs came after its first look.
  ASSERT_NE(process_state(pid), 'Z');
  watch_core_exit(SESSION);
  EXPECT_EQ(entries_after(marker),
            std::vector<std::string>{"Core exited on its own: exit status: 5"});
  EXPECT_FALSE(recorded());
}

TEST_F(WatchCoreExit, RunningCoreIsLeftRecordedAfterHalfASecond) {
  std::string marker = mark_log("running");
  pid_t pid = record("run");
  ASSERT_GT(pid, 0);
  auto start = Clock::now();
  watch_core_exit(SESSION);
  auto took = elapsed_since(start);
  EXPECT_GE(took, CORE_EXIT_WATCH);
  EXPECT_LT(took, CORE_EXIT_WATCH + NO_WAIT_LIMIT) << "the watch went on past its window";
  EXPECT_TRUE(entries_after(marker).empty());
  ASSERT_TRUE(recorded());
  EXPECT_EQ(lock_surviving_poison(MANAGED_CORE)->value().child.pid(), pid);
  release();
}

TEST_F(WatchCoreExit, AnotherSessionsRecordOrNoneEndsTheWatchSilently) {
  std::string marker = mark_log("not mine");
  // Each watch below ends at its first look: one that went on would run
  // out its window.
  auto start = Clock::now();
  watch_core_exit(SESSION);
  EXPECT_LT(elapsed_since(start), CORE_EXIT_WATCH);

  pid_t pid = record("exit 0", OTHER_SESSION);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }));
  start = Clock::now();
  watch_core_exit(SESSION);
  EXPECT_LT(elapsed_since(start), CORE_EXIT_WATCH);
  EXPECT_TRUE(entries_after(marker).empty());
  ASSERT_TRUE(recorded());
  EXPECT_EQ(process_state(pid), 'Z') << "another session's Core was reaped";
  release();
}

TEST_F(WatchCoreExit, FailingWaitEndsTheWatchAndKeepsTheRecord) {
  std::string marker = mark_log("wait fails");
  // Not a child of this process: waiting for it fails with ECHILD.
  record_core(Child(::getppid(), UniqueFd(), UniqueFd()), SESSION);
  auto start = Clock::now();
  watch_core_exit(SESSION);
  EXPECT_LT(elapsed_since(start), CORE_EXIT_WATCH);
  EXPECT_TRUE(entries_after(marker).empty());
  auto slot = lock_surviving_poison(MANAGED_CORE);
  ASSERT_TRUE(slot->has_value());
  // Dropping the record signals nothing.
  slot->reset();
}

// launch as the start sequence uses it: under the slot's lock, before the
// record is stored.
class Launch : public WatchCoreExit {
 protected:
  pid_t start_monitored(const std::string& steps) {
    auto slot = lock_surviving_poison(MANAGED_CORE);
    Command command = double_command(dir, steps);
    command.stderr_mode = Stdio::Pipe;
    auto child = spawn(command);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      return -1;
    }
    auto launched = launch(child->take_stderr(), SESSION);
    if (!launched.ok()) ADD_FAILURE() << launched.error().message();
    pid_t pid = child->pid();
    *slot = ManagedCore{SESSION, std::move(*child)};
    return pid;
  }
};

TEST_F(Launch, ForwardsTheCoresLinesThenLogsItsExit) {
  const int threads_before = thread_count();
  std::string marker = mark_log("launch");
  ASSERT_GT(start_monitored(script({write_step("a\r\nb\n\nc"), "exit 3"})), 0);
  ASSERT_TRUE(eventually([&] { return !recorded(); }));
  EXPECT_EQ(
      entries_after(marker),
      (std::vector<std::string>{"a", "b", "", "c", "Core exited on its own: exit status: 3"}));
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
      << "the monitor thread did not end";
}

TEST_F(Launch, CoreLinesGoOnAfterAnInvalidOneAndALongOne) {
  std::string marker = mark_log("invalid then more");
  pid_t pid = start_monitored(
      script({write_step("ok\n"), write_step("bad \xff\n"), write_step("after\n"), "sleep 100",
              write_step(std::string(200000, 'w') + "\n"), write_step("last\n"), "report alive"}));
  ASSERT_GT(pid, 0);
  // The double exits with a failure or dies of SIGPIPE if a write fails.
  ASSERT_TRUE(await_report(dir, "alive").has_value());
  EXPECT_NE(process_state(pid), 'Z');
  const std::vector<std::string> lines = {"ok", "bad " + FFFD, "after",
                                          std::string(LIMIT, 'w') + " [" + ELLIPSIS + " " +
                                              std::to_string(200000 - LIMIT) + " bytes cut]",
                                          "last"};
  EXPECT_TRUE(eventually([&] { return entries_after(marker) == lines; }));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !recorded(); }));
  auto with_exit = lines;
  with_exit.push_back("Core exited on its own: signal: 9 (SIGKILL)");
  EXPECT_EQ(entries_after(marker), with_exit);
}

TEST_F(Launch, CoreWithoutStderrStaysRecordedAndItsLaterEndIsNotLogged) {
  const int threads_before = thread_count();
  std::string marker = mark_log("closed stderr");
  pid_t pid = start_monitored(script({"close-stderr", "report ready"}));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(await_report(dir, "ready").has_value());
  ASSERT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
      << "the monitor thread did not end";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return process_state(pid) == 'Z'; }));
  EXPECT_TRUE(recorded());
  EXPECT_TRUE(entries_after(marker).empty());
  release();
  EXPECT_FALSE(recorded());
}

TEST_F(Launch, ReleasedCoreLogsNoExitLine) {
  const int threads_before = thread_count();
  std::string marker = mark_log("released");
  ASSERT_GT(start_monitored(script({write_step("hello\n"), "report ready"})), 0);
  ASSERT_TRUE(await_report(dir, "ready").has_value());
  release();
  ASSERT_TRUE(eventually([&] { return thread_count() <= threads_before; }))
      << "the monitor thread did not end";
  EXPECT_EQ(entries_after(marker), std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace velora
