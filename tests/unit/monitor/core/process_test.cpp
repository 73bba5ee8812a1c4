/*
 * Checks how child processes are started, watched, signalled and reaped, and what a child
 * inherits. Most tests build a command for a scripted double, spawn it and wait for the report
 * file it writes into a scratch directory, which shows the child's own view of its ids, arguments,
 * descriptors and signals. The later ones run the system shell instead, by name or through an open
 * descriptor. Several tests compare process-wide state, such as the children or open descriptors
 * of the test process, so each must collect what it starts.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "unit/monitor/core/supervision_support.hpp"

namespace velora {
namespace {

using namespace test;

// One way for a spawn to fail, with the errno that the caller must get back.
struct SpawnFailure {
  const char* name;
  int expected_errno;
  // Shapes the command that must fail; the directory is the test's own.
  std::function<void(Command&, const ScratchDir&)> shape;
};

// Names the case in GoogleTest's output, which would otherwise dump the struct's bytes.
void PrintTo(const SpawnFailure& failure, std::ostream* out) { *out << failure.name; }

class SpawnFailures : public testing::TestWithParam<SpawnFailure> {};

TEST_P(SpawnFailures, ComeBackAsTheirErrnoAndLeaveNothingBehind) {
  ScratchDir dir;
  // Mode 0644 has no execute bit for anyone, so executing the file is refused with EACCES even for
  // root.
  dir.write("not-executable", "#!/bin/sh\nexit 0\n", std::filesystem::perms(0644));
  Command command = double_command(dir, "exit 0");
  // Applied to a command that would otherwise work, so the one change made here is what makes the
  // spawn fail.
  GetParam().shape(command, dir);
  ASSERT_TRUE(has_no_children());
  // Counted after the scratch directory and its file exist, so that any difference later comes
  // from the spawn.
  const std::size_t descriptors_before = open_descriptor_count();

  auto child = spawn(command);

  ASSERT_FALSE(child.ok()) << "started pid " << child->pid();
  EXPECT_EQ(child.error().os_error(), GetParam().expected_errno);
  EXPECT_EQ(child.error().message(), os_error_text(GetParam().expected_errno));
  // A child that got as far as a failing exec or before_exec step did exist, so spawn itself has
  // to reap it before returning the error.
  EXPECT_TRUE(has_no_children()) << "the failed child was not reaped";
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
}

INSTANTIATE_TEST_SUITE_P(
    Process, SpawnFailures,
    testing::Values(
        SpawnFailure{"MissingPath", ENOENT,
                     [](Command& c, const ScratchDir& d) { c.program = d.file("missing"); }},
        SpawnFailure{"MissingBareName", ENOENT,
                     [](Command& c, const ScratchDir&) { c.program = "velora-no-such-program"; }},
        SpawnFailure{"NotExecutable", EACCES,
                     [](Command& c, const ScratchDir& d) { c.program = d.file("not-executable"); }},
        SpawnFailure{"MissingWorkingDirectory", ENOENT,
                     [](Command& c, const ScratchDir& d) { c.working_directory = d.file("gone"); }},
        SpawnFailure{"BeforeExecStep", ENOTSUP,
                     [](Command& c, const ScratchDir&) { c.before_exec = [] { return ENOTSUP; }; }},
        SpawnFailure{"BeforeExecAfterPipes", EPERM,
                     [](Command& c, const ScratchDir&) {
                       // With both pipes and the null input set up before the step fails, the
                       // descriptor count shows whether the error path closes them all.
                       c.stdout_mode = Stdio::Pipe;
                       c.stderr_mode = Stdio::Pipe;
                       c.stdin_mode = Stdio::Null;
                       // A nonzero return from this step is taken as the errno of the failure, and
                       // the program is never executed.
                       c.before_exec = [] { return EPERM; };
                     }}),
    [](const testing::TestParamInfo<SpawnFailure>& info) { return info.param.name; });

TEST(Process, ChildInheritsOnlyItsStandardStreams) {
  ScratchDir dir;
  // Descriptors the helper would leak if spawning relied on everyone
  // remembering close-on-exec.
  UniqueFd plain(::open("/dev/null", O_RDONLY));
  int fds[2];
  // Plain pipe, without O_CLOEXEC: an exec alone would pass both ends on, so their absence from
  // the report is the work of spawn.
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd pipe_read(fds[0]), pipe_write(fds[1]);
  ASSERT_TRUE(plain);

  Command command = double_command(dir, script({"report report", "exit 0"}));
  command.stderr_mode = Stdio::Pipe;
  auto child = spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto report = await_report(dir, "report");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->descriptors, (std::vector<int>{0, 1, 2}));
  // With descriptors 0, 1 and 2 reported, the last target belongs to stderr, the one stream set to
  // a pipe.
  EXPECT_TRUE(report->descriptor_targets.back().starts_with("pipe:"))
      << report->descriptor_targets.back();
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

TEST(Process, ArgumentsAndWorkingDirectoryAreTheCommands) {
  ScratchDir dir;
  // A space, an empty argument and a byte that is not UTF-8: each would be split, lost or altered
  // if a shell or a text conversion came between.
  Command command =
      double_command(dir, script({"report report", "exit 0"}), {"two words", "", "\xff-raw"});
  auto child = spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto report = await_report(dir, "report");
  ASSERT_TRUE(report.has_value());
  // The kernel reports a working directory with its symbolic links resolved, so the expected path
  // must be resolved too.
  EXPECT_EQ(report->cwd, std::filesystem::canonical(dir.path()).string());
  // The double's own path comes first, as argv[0], ahead of the three extra arguments.
  EXPECT_EQ(report->argv, (std::vector<std::string>{CORE_DOUBLE, "two words", "", "\xff-raw"}));
  EXPECT_EQ(report->pid, child->pid());
  ASSERT_TRUE(child->wait().ok());
}

// The helper ignores SIGPIPE and its runtime blocks signals on some threads;
// none of that may reach the child, or a Core would be deaf to signals or
// survive writing into a closed pipe.
TEST(Process, ChildStartsWithDefaultSigpipeAndAnEmptySignalMask) {
  ScratchDir dir;
  struct sigaction ignore {
  }, previous_pipe{};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, and so does the signal mask set below. The child
  // therefore has clean values only if spawn resets them.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

  auto child = spawn(double_command(dir, script({"report report", "exit 0"})));

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  // Checked after the mask and the SIGPIPE action are restored: a failing ASSERT leaves the test
  // at once and would hand the changed state to later tests.
  ASSERT_TRUE(child.ok()) << child.error().message();
  auto report = await_report(dir, "report");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->blocked, 0u);
  // Looks at the SIGPIPE bit alone, since other ignored signals may come from whatever started the
  // test.
  EXPECT_EQ(report->ignored & signal_bit(SIGPIPE), 0u);
  ASSERT_TRUE(child->wait().ok());
}

TEST(Process, StderrPipeCarriesTheChildsBytesToTheEnd) {
  ScratchDir dir;
  // 10 bytes and then 100000 more, beyond the 64 KiB a Linux pipe holds by default. The child
  // blocks until the loop below drains the pipe, so waiting for it before reading would hang.
  const std::string bytes = std::string("one\r\ntwo\xff\n") + std::string(100000, 'z');
  Command command = double_command(dir, script({write_step(bytes), "exit 0"}));
  command.stderr_mode = Stdio::Pipe;
  auto child = spawn(command);
  ASSERT_TRUE(child.ok()) << child.error().message();
  UniqueFd err = child->take_stderr();
  ASSERT_TRUE(err);
  std::string received;
  char buffer[4096];
  // Read returns 0 once every write end is closed, which also requires that the parent kept no
  // copy of its own.
  for (ssize_t n; (n = ::read(err.get(), buffer, sizeof buffer)) != 0;) {
    // An interrupted read has taken nothing, so it is repeated; any other error fails the
    // assertion below.
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(received, bytes);
  ASSERT_TRUE(child->wait().ok());
}

TEST(Process, TryWaitStoresTheStatusOnceCollected) {
  ScratchDir dir;
  // The double exits when told to by a signal, so the first look finds it running however slow the
  // machine is.
  auto running =
      spawn(double_command(dir, script({"report started", "wait-signal USR1", "exit 4"})));
  ASSERT_TRUE(running.ok()) << running.error().message();
  Child& child = *running;
  ASSERT_TRUE(await_report(dir, "started").has_value());

  // A running child gives success with an empty status, which callers must tell apart from a
  // failed wait.
  auto still = child.try_wait();
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
  EXPECT_FALSE(child.status().has_value());

  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  std::optional<int> collected;
  // The signal takes effect at its own time, so the end is polled for; the first call that sees it
  // reaps the child.
  ASSERT_TRUE(eventually([&] {
    auto waited = child.try_wait();
    if (waited.ok()) collected = *waited;
    return collected.has_value();
  }));
  EXPECT_TRUE(WIFEXITED(*collected) && WEXITSTATUS(*collected) == 4);
  EXPECT_EQ(child.status(), collected);

  // The system no longer knows the child; the handle still does.
  int raw;
  // Proves the child was reaped: a raw waitpid has nothing left to find.
  EXPECT_EQ(::waitpid(child.pid(), &raw, WNOHANG), -1);
  // Both calls from here on must answer from the stored status. Asking the system again would
  // fail, or could meet another process under a reused pid.
  auto again = child.try_wait();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, collected);
  auto blocking = child.wait();
  ASSERT_TRUE(blocking.ok());
  EXPECT_EQ(*blocking, *collected);
}

TEST(Process, TryWaitOfAProcessThatIsNoChildFails) {
  // The parent is a live process but no child of this one, so waiting for it is refused with
  // ECHILD.
  Child stranger(::getppid(), UniqueFd(), UniqueFd());
  auto waited = stranger.try_wait();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().os_error(), ECHILD);
  // A failed wait must not pass for an end: no status is stored.
  EXPECT_FALSE(stranger.status().has_value());
}

// The pid a double's `fork-child` step wrote into dir.
pid_t child_pid_in(const ScratchDir& dir, const std::string& name) {
  // The file may not be there yet, so it is polled for. The assignment inside the condition keeps
  // the text of the successful read; -1 means that it never came.
  std::optional<std::string> text;
  if (!eventually([&] { return (text = dir.read(name)).has_value(); })) return -1;
  return static_cast<pid_t>(std::stol(*text));
}

// State 0 means there is no such process any more. A zombie counts as ended too, because the kid
// is not ours to reap and its new parent may take a while.
bool ended(pid_t pid) {
  return eventually([&] {
    char state = process_state(pid);
    return state == 0 || state == 'Z';
  });
}

// The result is handed back unchecked so that each test can assert on it.
Result<Child> spawn_leader(const ScratchDir& dir, const std::vector<std::string>& steps) {
  Command command = double_command(dir, script(steps));
  command.new_process_group = true;
  return spawn(command);
}

// A leader's signals reach its whole group.
TEST(Process, ChildLeadingItsGroupIsSignalledWithIt) {
  ScratchDir dir;
  // The steps run in order, so once "ready" is reported the kid has been forked.
  auto spawned = spawn_leader(dir, {"fork-child kid", "report ready"});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  Child& leader = *spawned;
  ASSERT_TRUE(leader.leads_group());
  ASSERT_TRUE(await_report(dir, "ready").has_value());
  pid_t kid = child_pid_in(dir, "kid");
  ASSERT_GT(kid, 0);
  // The leader's pid is the group's number, and the kid inherits the group through the fork.
  EXPECT_EQ(::getpgid(leader.pid()), leader.pid());
  EXPECT_EQ(::getpgid(kid), leader.pid());

  // Returns 0 or an errno directly instead of setting errno.
  EXPECT_EQ(leader.signal(SIGTERM), 0);
  // Before the leader's end is collected: the signal itself ended the kid.
  EXPECT_TRUE(ended(kid));
  auto status = leader.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  // Collected: nothing is signalled any more, the number may be reused.
  EXPECT_EQ(leader.signal(SIGTERM), ESRCH);
}

// What is left of the group when the leader's end is collected is killed
// before the leader is reaped, while its pid still holds the group's number.
TEST(Process, ChildLeadingItsGroupTakesWhatIsLeftOfItAlong) {
  ScratchDir dir;
  // The kid ignores SIGTERM, so a mere request to end would leave it running and the last check
  // would fail.
  auto spawned = spawn_leader(
      dir, {"fork-child kid ignore-term", "report ready", "wait-signal USR1", "exit 3"});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  Child& leader = *spawned;
  ASSERT_TRUE(await_report(dir, "ready").has_value());
  pid_t kid = child_pid_in(dir, "kid");
  ASSERT_GT(kid, 0);

  // Sent with a plain kill to the one pid, because the handle's own signal method would reach the
  // kid as well.
  ASSERT_EQ(::kill(leader.pid(), SIGUSR1), 0);
  ASSERT_TRUE(eventually([&] { return process_state(leader.pid()) == 'Z'; }));
  // Read while the leader is an uncollected zombie. A living kid here shows that the collection
  // below ends it, not the leader's exit.
  char kid_state = process_state(kid);
  EXPECT_TRUE(kid_state != 0 && kid_state != 'Z')
      << "the kid went before its leader's end was collected";

  std::optional<int> status;
  ASSERT_TRUE(eventually([&] {
    // The call that collects the leader also kills the rest of its group.
    auto waited = leader.try_wait();
    if (waited.ok()) status = *waited;
    return status.has_value();
  }));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3);
  EXPECT_TRUE(ended(kid)) << "the kid outlived its leader's end";
}

TEST(Process, PidfdTellsTheChildsEndWithoutReapingIt) {
  ScratchDir dir;
  auto spawned = spawn(double_command(dir, script({"report ready", "wait-signal USR1", "exit 0"})));
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  Child& child = *spawned;
  ASSERT_TRUE(await_report(dir, "ready").has_value());
  if (child.pidfd() < 0) GTEST_SKIP() << "no pidfd on this kernel";
  // A descriptor of its own, which a watcher can keep while the handle closes the original.
  UniqueFd watch = child.duplicate_pidfd();
  ASSERT_TRUE(watch);
  EXPECT_NE(watch.get(), child.pidfd());
  // Nothing has ended yet, so the short wait must run out.
  EXPECT_EQ(wait_for_pidfd(watch.get(), 20ms), PidfdWait::TimedOut);
  ASSERT_EQ(::kill(child.pid(), SIGUSR1), 0);
  EXPECT_EQ(wait_for_pidfd(watch.get(), 10s), PidfdWait::Readable);
  // Still a zombie: a readable pidfd tells of the end and leaves the status to be collected.
  EXPECT_EQ(process_state(child.pid()), 'Z');
  auto waited = child.try_wait();
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(waited->has_value());
  // The handle drops its pidfd on reaping; the duplicate stays open until its owner closes it.
  EXPECT_EQ(child.pidfd(), -1) << "kept after the reaping";
  // Without a descriptor the answer is Unavailable, not TimedOut, so a caller can tell that it has
  // to watch in another way.
  EXPECT_EQ(wait_for_pidfd(-1, 10s), PidfdWait::Unavailable);
}

TEST(Process, RunAndCaptureFindsTheProgramOnPathAndReadsBothStreams) {
  Command command;
  // A name without a slash is looked up on PATH.
  command.program = "sh";
  command.argv = {"sh", "-c", "printf out; printf err >&2; exit 7"};
  // The exit status 7 belongs to the result: a program that ran and failed is not an error of the
  // call.
  auto captured = run_and_capture(command);
  ASSERT_TRUE(captured.ok()) << captured.error().message();
  EXPECT_EQ(captured->out, "out");
  EXPECT_EQ(captured->err, "err");
  EXPECT_TRUE(WIFEXITED(captured->status) && WEXITSTATUS(captured->status) == 7);
  EXPECT_TRUE(has_no_children());
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// The descriptor decides what runs, not the path, which may name another
// file by now (or nothing); argv stays as given. Without execute permission
// the open file is refused like a path would be.
// The front gets exactly its two descriptors, at 3 and 4, whatever numbers
// they had, the program's own descriptor among them included.
TEST(Process, HandedDescriptorsArriveInOrderAndNothingElse) {
  UniqueFd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  UniqueFd first_read(first[0]), first_write(first[1]), second_read(second[0]),
      second_write(second[1]);
  ASSERT_TRUE(shell);
  // The link of a pipe descriptor holds the pipe's inode number, so equal texts in two processes
  // mean the same pipe whatever the descriptor numbers.
  auto target = [](int fd) {
    char link[64];
    ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    return std::string(link, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  Command command;
  command.program = "/bin/sh";
  command.program_fd = shell.get();
  // Handed in the other order than they were made: placing one must not
  // close the other, nor the program's descriptor.
  command.handed_descriptors = {second_write.get(), first_write.get()};
  // The tools inherit 3 and 4 from the shell, and each reads its own /proc/self. If 5 is not open,
  // ls complains to /dev/null and prints nothing.
  command.argv = {
      "sh", "-c",
      "readlink /proc/self/fd/3; readlink /proc/self/fd/4; ls /proc/self/fd/5 2>/dev/null"};
  auto captured = run_and_capture(command);
  ASSERT_TRUE(captured.ok()) << captured.error().message();
  std::istringstream lines(captured->out);
  std::string at3, at4, rest;
  std::getline(lines, at3);
  std::getline(lines, at4);
  // Without a third line this getline leaves the string empty, which is the outcome wanted.
  std::getline(lines, rest);
  EXPECT_EQ(at3, target(second_write.get()));
  EXPECT_EQ(at4, target(first_write.get()));
  EXPECT_EQ(rest, "") << "a descriptor beyond the handed ones: " << captured->out;
}

TEST(Process, ProgramDescriptorRunsTheFileItNames) {
  UniqueFd shell(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(shell);
  Command command;
  // The path does not exist, so a spawn that went by path would fail with ENOENT; the exit status
  // 7 shows that the descriptor was used.
  command.program = "/nonexistent/ZorvCore";
  command.program_fd = shell.get();
  command.argv = {"/nonexistent/ZorvCore", "-c", "exit 7"};
  auto status = run_and_wait(command);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;

  char path[] = "/tmp/program-fd-XXXXXX";
  // mkstemp creates the file with mode 0600, without execute permission. The open descriptor
  // outlives the removal of the name.
  UniqueFd plain(::mkstemp(path));
  ASSERT_TRUE(plain);
  ::unlink(path);
  // Everything else in the command stays the same. EACCES must then come from the open file
  // itself, as the missing path would give ENOENT.
  command.program_fd = plain.get();
  auto refused = spawn(command);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().os_error(), EACCES);
}

}  // namespace
}  // namespace velora
