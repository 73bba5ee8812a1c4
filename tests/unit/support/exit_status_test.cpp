/*
 * Tests the names given to signals and the text made from a wait status. Statuses are first built
 * by hand, which covers core dumps and chosen signal numbers without producing them. Then
 * wait_status_of() forks real children that exit or kill themselves, so the same text is checked
 * against what waitpid() reports.
 */
#include "support/exit_status.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace velora {
namespace {

TEST(SignalName, NamesEveryStandardLinuxSignal) {
  const char* const expected[] = {
      "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
      "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
      "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
      "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
  for (int signal = 1; signal <= 31; ++signal) {
    // Signal numbers start at 1 and the array at 0, so signal 17 is compared with expected[16],
    // "SIGCHLD".
    EXPECT_EQ(signal_name(signal), expected[signal - 1]) << "signal " << signal;
  }
  // The table agrees with this system's own numbering where it has the macro.
  EXPECT_EQ(signal_name(SIGABRT), "SIGABRT");
  EXPECT_EQ(signal_name(SIGCHLD), "SIGCHLD");
  EXPECT_EQ(signal_name(SIGIO), "SIGIO");
  EXPECT_EQ(signal_name(SIGSTKFLT), "SIGSTKFLT");
  EXPECT_EQ(signal_name(SIGPWR), "SIGPWR");
  EXPECT_EQ(signal_name(SIGSYS), "SIGSYS");
}

TEST(SignalName, HasNoNameOutsideTheStandardRange) {
  // SIGRTMIN and SIGRTMAX are read at run time because the C library may reserve some real-time
  // signals. With glibc they usually repeat the literals 34 and 64.
  for (int signal : {-1, 0, 32, 34, SIGRTMIN, SIGRTMAX, 64, 65}) {
    EXPECT_EQ(signal_name(signal), "") << "signal " << signal;
  }
}

// Wait statuses as the kernel encodes them.
constexpr int exited(int code) { return code << 8; }
// The low seven bits hold the signal, 0x80 marks a core dump and the exit code sits in the next
// byte up. SIGABRT with a core is 6 | 128 = 134, while exited(1) is 256.
constexpr int core_dumped(int signal) { return signal | 0x80; }

TEST(ExitStatusText, DescribesSyntheticWaitStatuses) {
  const struct {
    int status;
    const char* text;
  } cases[] = {
      {exited(0), "exit status: 0"},
      {exited(1), "exit status: 1"},
      {exited(127), "exit status: 127"},
      {exited(255), "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGTERM, "signal: 15 (SIGTERM)"},
      {SIGSYS, "signal: 31 (SIGSYS)"},
      {core_dumped(SIGABRT), "signal: 6 (SIGABRT) (core dumped)"},
      {core_dumped(SIGSEGV), "signal: 11 (SIGSEGV) (core dumped)"},
      // Real-time signals have no name: nothing follows the number.
      {34, "signal: 34"},
      {64, "signal: 64"},
      {core_dumped(40), "signal: 40 (core dumped)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_status_text(c.status), c.text) << "status " << c.status;
  }
}

// Forks a child that runs `body`, which must end the process, and returns its wait status.
int wait_status_of(const std::function<void()>& body) {
  // The child leaves through _exit, so it neither runs the test program's exit handlers nor
  // flushes its copied stdio buffers. A body that returns by mistake shows up as exit status 100.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(100);
  }
  EXPECT_GT(pid, 0);
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means trying again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(ExitStatusText, DescribesRealChildren) {
  EXPECT_EQ(exit_status_text(wait_status_of([] { ::_exit(0); })), "exit status: 0");
  EXPECT_EQ(exit_status_text(wait_status_of([] { ::_exit(3); })), "exit status: 3");
  EXPECT_EQ(exit_status_text(wait_status_of([] { ::raise(SIGKILL); })), "signal: 9 (SIGKILL)");
  // A child inherits ignored signals, so the default action is restored before raising. SIGKILL
  // needs no such step, as it cannot be ignored.
  EXPECT_EQ(exit_status_text(wait_status_of([] {
              ::signal(SIGTERM, SIG_DFL);
              ::raise(SIGTERM);
            })),
            "signal: 15 (SIGTERM)");
  EXPECT_EQ(exit_status_text(wait_status_of([] {
              ::signal(SIGUSR1, SIG_DFL);
              ::raise(SIGUSR1);
            })),
            "signal: 10 (SIGUSR1)");
  int realtime = SIGRTMIN + 2;
  EXPECT_EQ(exit_status_text(wait_status_of([realtime] {
              ::signal(realtime, SIG_DFL);
              ::raise(realtime);
            })),
            "signal: " + std::to_string(realtime));
}

}  // namespace
}  // namespace velora
