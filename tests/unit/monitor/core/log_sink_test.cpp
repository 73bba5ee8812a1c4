// What the service host's hooks are told: every log line with its source,
// priority and Core pid while the buffer keeps the bare text, and each change
// of the managed Core slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitor/core/core_monitor.hpp"
#include "monitor/core/core_status.hpp"
#include "monitor/core/managed_core.hpp"
#include "shared/log_buffer.hpp"
#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

// Records are stored and watched under this one id; a watch for any other session would leave the
// record alone and log nothing.
constexpr const char* SESSION = "0123456789abcdef0123456789abcdef";

// Owns a copy of the text, so a captured line can still be compared after the logging call has
// returned.
struct SeenLine {
  std::string text;
  LogSource source;
  LogPriority priority;
  pid_t core_pid;
  bool operator==(const SeenLine&) const = default;
};

// GoogleTest finds this operator when a comparison fails; without it a mismatch would be printed
// as raw bytes. The priority appears as its number.
std::ostream& operator<<(std::ostream& out, const SeenLine& line) {
  return out << "{\"" << line.text << "\", " << (line.source == LogSource::Core ? "core" : "helper")
             << ", priority " << static_cast<int>(line.priority) << ", pid " << line.core_pid
             << "}";
}

// The sinks are registered as plain function pointers and can carry no state, so what they see is
// gathered here. One mutex guards both vectors.
std::mutex seen_mutex;
std::vector<SeenLine> seen_lines;
std::vector<pid_t> seen_status;

void capture_line(const LogLine& line) {
  std::lock_guard lock(seen_mutex);
  seen_lines.push_back({std::string(line.text), line.source, line.priority, line.core_pid});
}

// A pid of 0 means that the slot has become empty.
void capture_status(pid_t core_pid) {
  std::lock_guard lock(seen_mutex);
  seen_status.push_back(core_pid);
}

class Hooks : public ::testing::Test {
 protected:
  // Both vectors are emptied before the sinks go in, so a test compares whole vectors without
  // finding an earlier test's entries.
  void SetUp() override {
    std::lock_guard lock(seen_mutex);
    seen_lines.clear();
    seen_status.clear();
    set_log_sink(&capture_line);
    set_core_status_sink(&capture_status);
  }
  // The sinks go first, so the cleanup release below is no longer captured.
  void TearDown() override {
    set_log_sink(nullptr);
    set_core_status_sink(nullptr);
    auto slot = lock_surviving_poison(MANAGED_CORE);
    // A test that stopped at a failed ASSERT may have left its Core recorded. Releasing it under
    // the slot's lock keeps it from the next test.
    if (*slot) (void)release_managed_core(*slot);
  }
  // Returns a copy made under the lock, so the caller compares without holding the mutex.
  static std::vector<SeenLine> lines() {
    std::lock_guard lock(seen_mutex);
    return seen_lines;
  }
  static std::vector<pid_t> status() {
    std::lock_guard lock(seen_mutex);
    return seen_status;
  }
};

// Needs at least one argument: the first doubles as the program, and is read before the vector is
// moved from.
Child spawn_program(std::vector<std::string> argv) {
  Command command;
  command.program = argv[0];
  command.argv = std::move(argv);
  auto child = spawn(command);
  EXPECT_TRUE(child.ok());
  return std::move(*child);
}

TEST_F(Hooks, TheSinkLearnsSourcePriorityAndPidWhileTheBufferKeepsTheText) {
  // A line long enough to live outside the string's own storage, and a short one.
  const std::string long_line(300, 'x');
  // Left out, the priority is Info and the pid 0, which stands for no Core.
  log_message("plain");
  log_message("refused", LogPriority::Warning);
  log_message("failed for a Core", LogPriority::Error, 41);
  // The percent sign must come through as it is: a line is text, not a format string.
  log_core_output("50% done", 42);
  log_core_output(long_line, 42);
  log_core_output("", 42);
  // Lines that say more to the system log than the buffer keeps, or only there.
  log_system_only("for the system log alone", LogPriority::Warning, 43);
  // The sink gets the second text and the buffer the first.
  log_message_with_system_text("bare text", "what failed: bare text", LogPriority::Error);

  std::vector<SeenLine> expected = {
      {"plain", LogSource::Helper, LogPriority::Info, 0},
      {"refused", LogSource::Helper, LogPriority::Warning, 0},
      {"failed for a Core", LogSource::Helper, LogPriority::Error, 41},
      {"50% done", LogSource::Core, LogPriority::Info, 42},
      {long_line, LogSource::Core, LogPriority::Info, 42},
      {"", LogSource::Core, LogPriority::Info, 42},
      {"for the system log alone", LogSource::Helper, LogPriority::Warning, 43},
      {"what failed: bare text", LogSource::Helper, LogPriority::Error, 0},
  };
  EXPECT_EQ(lines(), expected);
  // Seven entries for the eight lines above: the one meant for the system log alone must be absent
  // here.
  EXPECT_EQ(log_entries_from("plain"),
            (std::vector<std::string>{"plain", "refused", "failed for a Core", "50% done",
                                      long_line, "", "bare text"}));
}

TEST_F(Hooks, WithoutASinkLinesOnlyEnterTheBuffer) {
  // Takes out the sink that SetUp installed; the buffer must fill regardless.
  set_log_sink(nullptr);
  log_message("unseen line", LogPriority::Error, 7);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(log_contains("unseen line"));
}

TEST_F(Hooks, ForwardedCoreLinesCarryTheCoresPid) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Four lines in 22 bytes: the carriage return before a feed goes, the empty line counts, and the
  // last needs no feed. All of it fits in the pipe, so one thread can write first and read
  // afterwards.
  const std::string bytes = "first\r\nsecond %s\n\nlast";
  ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  // With the write end still open the reader would never see the end of the stream, and the next
  // call would block.
  write_end.reset();
  read_core_output(std::move(read_end), UniqueFd(), 4242);

  std::vector<SeenLine> expected = {
      {"first", LogSource::Core, LogPriority::Info, 4242},
      {"second %s", LogSource::Core, LogPriority::Info, 4242},
      {"", LogSource::Core, LogPriority::Info, 4242},
      {"last", LogSource::Core, LogPriority::Info, 4242},
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(Hooks, ACoresOwnEndIsAWarningWithItsPidAndEmptiesTheStatus) {
  Child child = spawn_program({"/bin/sh", "-c", "exit 3"});
  // Taken now because the child is moved into the slot on the next line.
  const pid_t pid = child.pid();
  record_core(std::move(child), SESSION);
  watch_core_exit(SESSION);

  std::vector<SeenLine> expected = {
      {"Core exited on its own: exit status: 3", LogSource::Helper, LogPriority::Warning, pid}};
  EXPECT_EQ(lines(), expected);
  // Exactly one report: recording the Core tells the status sink nothing, its end tells it 0.
  EXPECT_EQ(status(), std::vector<pid_t>{0});
}

// A sink that fails on the Core's first line stands for any failure while
// the thread forwards (an allocation, say): the one line that fails is lost,
// the failure is logged, and the Core's end is still seen.
std::atomic<bool> fail_next_core_line{false};
// The exchange disarms the flag as it reads it, so one Core line throws and later ones pass.
// Helper lines never throw, which lets the report of the failure itself be captured.
void failing_on_a_core_line(const LogLine& line) {
  if (line.source == LogSource::Core && fail_next_core_line.exchange(false)) {
    throw std::runtime_error("the sink failed");
  }
  capture_line(line);
}

TEST_F(Hooks, AFailureInTheMonitorThreadIsLoggedAndTheCoreIsWatchedToItsEnd) {
  set_log_sink(&failing_on_a_core_line);
  fail_next_core_line = true;
  Command command;
  command.program = "/bin/sh";
  command.argv = {"/bin/sh", "-c", "echo lost >&2; exit 3"};
  command.stderr_mode = Stdio::Pipe;
  auto child = spawn(command);
  ASSERT_TRUE(child.ok());
  const pid_t pid = child->pid();
  // The pipe and a second pidfd are taken out before the child moves into the slot, since the
  // monitor needs both while the slot owns the child.
  UniqueFd pipe = child->take_stderr();
  UniqueFd pidfd = child->duplicate_pidfd();
  record_core(std::move(*child), SESSION);
  // Called directly instead of on a thread of its own, so everything has been logged once it
  // returns.
  monitor_core(std::move(pipe), SESSION, std::move(pidfd), pid,
               std::make_unique<char[]>(CORE_READ_CHUNK));

  // The text "lost" appears nowhere: the line that threw is not tried again.
  std::vector<SeenLine> expected = {
      {"Helper could not forward the Core's output: the sink failed", LogSource::Helper,
       LogPriority::Error, pid},
      {"Core exited on its own: exit status: 3", LogSource::Helper, LogPriority::Warning, pid}};
  EXPECT_EQ(lines(), expected);
  EXPECT_EQ(status(), std::vector<pid_t>{0});
  EXPECT_FALSE(*lock_surviving_poison(MANAGED_CORE));
}

TEST_F(Hooks, AReleaseReportsTheSlotEmptyAndAnEmptySlotReportsNothing) {
  // The sleep far outlasts the test, so the release meets a Core that is still running.
  record_core(spawn_program({"/bin/sleep", "30"}), SESSION);
  {
    auto slot = lock_surviving_poison(MANAGED_CORE);
    ASSERT_TRUE(release_managed_core(*slot).ok());
    // The slot is already empty: this succeeds too but reports nothing, hence the single 0 below.
    ASSERT_TRUE(release_managed_core(*slot).ok());
  }
  EXPECT_EQ(status(), std::vector<pid_t>{0});
}

}  // namespace
}  // namespace velora
