// A reaper of orphans ends what it adopted, generation by generation, and
// nothing else: not the child it keeps, not one exempt from sweeps while it
// is, not the children of a process that never asked for orphans.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "support/process.hpp"

namespace velora {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void run_forever() {
  while (true) ::pause();
}

bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// What the reaper found, as its exit status.
enum Outcome {
  Ended = 0,
  NotAdopted,
  SetUpFailed,
  SweepFailed,
  SomeLeft,
  DaemonLives,
  GrandchildLives,
  KeptGone,
  ExemptGone,
  ExemptLives,
};

// In a process of its own, since adopting orphans is for a process's whole
// life: a kept child, and a daemon that a short-lived intermediate started in
// a session of its own, ignoring SIGTERM, with a command name full of blanks
// and parentheses, and with a child of its own. Once the intermediate has
// gone the daemon is the reaper's child; its own child becomes one only when
// the daemon is killed.
[[noreturn]] void reaper() {
  if (!adopt_orphans()) ::_exit(NotAdopted);
  pid_t kept = ::fork();
  if (kept == 0) run_forever();
  // A child the process keeps for itself (the front), exempt from sweeps.
  Command sleeper;
  sleeper.program = "sleep";
  sleeper.argv = {"sleep", "60"};
  auto exempt = spawn_exempt_from_sweeps(sleeper);
  pid_t found[2] = {-1, -1};
  // A failing check leaves nothing running behind it, and signals no pid
  // that may have been reaped and taken by another process since.
  auto fail = [&](Outcome outcome) {
    if (kept > 0) ::kill(kept, SIGKILL);
    if (exempt && !exempt->status()) exempt->signal(SIGKILL);
    for (pid_t pid : found) {
      if (pid > 0 && !reaped(pid)) ::kill(pid, SIGKILL);
    }
    ::_exit(outcome);
  };
  int pids[2];
  if (kept < 0 || !exempt || ::pipe(pids) != 0) fail(SetUpFailed);
  pid_t intermediate = ::fork();
  if (intermediate == 0) {
    if (::fork() == 0) {
      ::setsid();
      ::signal(SIGTERM, SIG_IGN);
      ::prctl(PR_SET_NAME, ") 1 (x) S 1");
      pid_t daemon[2] = {::getpid(), ::fork()};
      if (daemon[1] == 0) run_forever();
      (void)!::write(pids[1], daemon, sizeof daemon);
      run_forever();
    }
    ::_exit(0);
  }
  if (intermediate < 0 || ::read(pids[0], found, sizeof found) != sizeof found) {
    fail(SetUpFailed);
  }
  ::waitpid(intermediate, nullptr, 0);

  auto left = end_adopted_children(kept, Clock::now() + std::chrono::seconds(5));
  if (!left) fail(SweepFailed);
  if (*left != 0) fail(SomeLeft);
  if (!reaped(found[0])) fail(DaemonLives);
  if (!reaped(found[1])) fail(GrandchildLives);
  if (::waitpid(kept, nullptr, WNOHANG) != 0) fail(KeptGone);
  if (::waitpid(exempt->pid(), nullptr, WNOHANG) != 0) fail(ExemptGone);
  // Once its exemption ends it is a child like any other.
  end_sweep_exemption(exempt->pid());
  left = end_adopted_children(kept, Clock::now() + std::chrono::seconds(5));
  if (!left || *left != 0 || !reaped(exempt->pid())) fail(ExemptLives);
  ::kill(kept, SIGKILL);
  ::waitpid(kept, nullptr, 0);
  ::_exit(Ended);
}

// The reaper as an ordinary process, and as PID 1 of a PID namespace of its
// own (with that namespace's /proc), which gets every orphan anyway.
struct Placement {
  const char* name;
  bool own_pid_namespace;
};

void PrintTo(const Placement& placement, std::ostream* out) { *out << placement.name; }

class AdoptedChildren : public testing::TestWithParam<Placement> {};

// Runs the reaper in its namespace as PID 1; its exit status is passed on.
[[noreturn]] void reaper_as_namespace_init() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(SetUpFailed);
  pid_t init = ::fork();
  if (init < 0) ::_exit(SetUpFailed);
  if (init == 0) {
    if (::getpid() != 1 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
      ::_exit(SetUpFailed);
    }
    reaper();
  }
  int status = 0;
  while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : SetUpFailed);
}

TEST_P(AdoptedChildren, AreEndedAndReapedGenerationByGenerationButTheKeptOneStays) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (GetParam().own_pid_namespace) reaper_as_namespace_init();
    reaper();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), Ended);
}

INSTANTIATE_TEST_SUITE_P(Process, AdoptedChildren,
                         testing::Values(Placement{"OrdinaryProcess", false},
                                         Placement{"PidNamespaceInit", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that did not adopt orphans keeps its children to itself.
TEST(AdoptedChildrenOfOthers, AProcessThatAdoptedNoneHasItsChildrenLeftAlone) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) run_forever();
  auto left = end_adopted_children(-1, Clock::now());
  ASSERT_TRUE(left.ok()) << left.error().message();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child was reaped";
  ::kill(child, SIGKILL);
  EXPECT_EQ(::waitpid(child, nullptr, 0), child);
}

// As PID 1 of a PID namespace the reaper inherits every orphan there. An
// orphan that started before the Core (here an unrelated daemon whose
// starter has gone) is none of the Core's and stays; the Core's own orphan
// goes.
[[noreturn]] void init_with_an_unrelated_orphan() {
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(SetUpFailed);
  pid_t init = ::fork();
  if (init < 0) ::_exit(SetUpFailed);
  if (init > 0) {
    int status = 0;
    while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : SetUpFailed);
  }
  if (::getpid() != 1 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
      !adopt_orphans()) {
    ::_exit(SetUpFailed);
  }
  // A starter that leaves a daemon behind and ends: the daemon is ours.
  int pids[2];
  if (::pipe(pids) != 0) ::_exit(SetUpFailed);
  auto orphan = [&pids] {
    pid_t starter = ::fork();
    if (starter == 0) {
      pid_t daemon = ::fork();
      if (daemon == 0) {
        ::setsid();
        run_forever();
      }
      (void)!::write(pids[1], &daemon, sizeof daemon);
      ::_exit(0);
    }
    pid_t daemon = -1;
    (void)!::read(pids[0], &daemon, sizeof daemon);
    ::waitpid(starter, nullptr, 0);
    return daemon;
  };
  const pid_t unrelated = orphan();
  auto unrelated_start = process_start_ticks(unrelated);
  if (unrelated <= 0 || !unrelated_start) ::_exit(SetUpFailed);
  // The Core starts a clock tick later at least, as any process started
  // after the orphan does once the tick has passed.
  pid_t core = -1;
  std::optional<unsigned long long> core_start;
  do {
    if (core > 0) {
      ::kill(core, SIGKILL);
      ::waitpid(core, nullptr, 0);
    }
    core = ::fork();
    if (core == 0) run_forever();
    core_start = process_start_ticks(core);
    if (!core_start) ::_exit(SetUpFailed);
    if (*core_start <= *unrelated_start) ::usleep(1000);
  } while (*core_start <= *unrelated_start);
  const pid_t cores_own = orphan();
  if (cores_own <= 0) ::_exit(SetUpFailed);

  auto left = end_adopted_children(core, Clock::now() + std::chrono::seconds(5), *core_start);
  Outcome outcome = Ended;
  if (!left || *left != 0) outcome = SweepFailed;
  if (!reaped(cores_own)) outcome = DaemonLives;
  if (::waitpid(unrelated, nullptr, WNOHANG) != 0) outcome = KeptGone;
  ::kill(unrelated, SIGKILL);
  ::kill(core, SIGKILL);
  ::_exit(outcome);
}

TEST(AdoptedChildrenOfANamespaceInit, OnlyThoseThatStartedSinceTheCoreAreEnded) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) init_with_an_unrelated_orphan();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), Ended);
}

}  // namespace
}  // namespace velora
