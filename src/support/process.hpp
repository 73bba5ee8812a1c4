#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora {

enum class Stdio { Inherit, Null, Pipe };

// What to start. The program is started directly, never through a shell.
struct Command {
  // A path, or a bare name looked up in PATH (resolved before the fork).
  std::string program;
  // The whole argv, argv[0] included.
  std::vector<std::string> argv;
  std::optional<std::string> working_directory;
  // When set, the child executes this open file itself (execveat with an
  // empty path) rather than looking `program` up again, so the file that was
  // checked through this descriptor is the file that runs. `argv` is kept.
  int program_fd = -1;
  // Names of variables of the helper's environment that the child does not
  // get; the rest it inherits unchanged.
  std::vector<std::string> withheld_environment;
  Stdio stdin_mode = Stdio::Inherit;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  // Runs in the child after the streams, the working directory and SIGPIPE
  // are set up and before exec. Returns 0 or an errno. It must only make
  // async-signal-safe calls and allocate nothing.
  std::function<int()> before_exec;
  // The child leads a process group of its own, so that whatever it starts
  // can be signalled with it (see Child).
  bool new_process_group = false;
  // The child's soft RLIMIT_NOFILE, set before exec (the hard limit stays).
  std::optional<rlim_t> descriptor_soft_limit;
  // Descriptors the child gets open across exec, as 3, 4, ... in this order.
  // Every other descriptor above 2 is still closed by the exec.
  std::vector<int> handed_descriptors;
};

// A started child. Dropping it closes its pipes; it neither signals nor waits.
//
// A child that leads its own process group takes the group with it: once its
// end is seen, and before it is reaped, whatever is left of the group gets
// SIGKILL. Until it is reaped the child's pid is taken, so no other process
// can lead a group of that number and the signal reaches only processes the
// child started (and that stayed in its group). After the reaping the number
// is free again, which is why the group is never signalled then.
class Child {
 public:
  Child(pid_t pid, UniqueFd stdout_pipe, UniqueFd stderr_pipe, UniqueFd pidfd = UniqueFd(),
        bool leads_group = false)
      : pid_(pid),
        leads_group_(leads_group),
        stdout_(std::move(stdout_pipe)),
        stderr_(std::move(stderr_pipe)),
        pidfd_(std::move(pidfd)) {}
  Child(Child&&) = default;
  Child& operator=(Child&&) = default;

  pid_t pid() const { return pid_; }
  bool leads_group() const { return leads_group_; }
  // The wait status once collected; after that the pid may belong to another process.
  std::optional<int> status() const { return status_; }

  // Sends `signal` to the child and, when it leads one, to its whole group.
  // 0 or the errno of the signal to the child; ESRCH once its status has
  // been collected.
  int signal(int signal);

  // Non-blocking: the status if the child has ended (stored, and returned
  // again on later calls without asking the system), empty while it runs.
  Result<std::optional<int>> try_wait();
  // Blocks until the child has ended.
  Result<int> wait();

  // A descriptor that becomes readable when the child ends (a pidfd), or an
  // empty one where the kernel has none. The child's own is kept.
  UniqueFd duplicate_pidfd() const;
  int pidfd() const { return pidfd_.get(); }

  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

 private:
  // Reaps with these waitpid flags; a group leader's group is killed first.
  Result<std::optional<int>> reap(int flags);

  pid_t pid_;
  bool leads_group_;
  std::optional<int> status_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd pidfd_;
};

// What waiting on a pidfd gave.
enum class PidfdWait {
  Readable,     // the process has ended, or a poll was interrupted: check again
  TimedOut,     // still running at the end of the timeout
  Unavailable,  // no pidfd, or poll refused it: the caller polls on its own
};

// Waits up to `timeout` (rounded up to whole milliseconds) for `pidfd` to
// become readable. Never reaps.
PidfdWait wait_for_pidfd(int pidfd, std::chrono::nanoseconds timeout);

// Starts the command. A failure in the child before exec comes back as that
// errno (the failed child reaped); every descriptor above 2 is close-on-exec
// in the child, so it inherits nothing but its standard streams.
Result<Child> spawn(const Command& command);

struct CapturedOutput {
  int status;  // wait status
  std::string out;
  std::string err;
};

// Starts the command with stdout and stderr captured (stdin as given), reads
// both to the end and waits for it.
Result<CapturedOutput> run_and_capture(Command command);

// Starts the command and waits for it; returns its wait status.
Result<int> run_and_wait(const Command& command);

// Makes this process the reaper of its descendants' orphans: a process whose
// parent ends becomes this process's child, not init's, so that it stays
// within reach. For the service only, before it starts anything.
Result<void> adopt_orphans();

// Once adopt_orphans() has succeeded: sends SIGKILL to every child of this
// process but `kept` (-1 for none) and reaps each by its pid, again and again
// while killing them hands their own children over, until none is left or
// the deadline has passed; one round is made even past the deadline. A
// killed child that cannot be reaped (a zombie its tracer holds, say) is
// kept aside: later calls only try to reap it, without waiting, and kill it
// no more. Returns how many children were still unreaped at the end, those
// kept aside included. Without adopt_orphans() it returns 0 and touches
// nothing: the process's other children are then its own business.
//
// As PID 1 of a PID namespace the process inherits every orphan of the
// namespace, not only its descendants': there a child that started before
// `born_since` (clock ticks since boot, as process_start_ticks reads them)
// is left alone. An ordinary reaper gets only its own descendants' orphans
// and ends them all.
//
// The caller makes sure that no other thread starts or reaps a child
// meanwhile. Signalling is safe since a child's pid cannot name another
// process before it is reaped, and only this function reaps these.
Result<std::size_t> end_adopted_children(pid_t kept, std::chrono::steady_clock::time_point deadline,
                                         unsigned long long born_since = 0);

// Starts the command as spawn() does, as a child that no sweep of
// end_adopted_children() ends: it is exempt from the moment it exists until
// end_sweep_exemption() is called for it, once it has been reaped.
Result<Child> spawn_exempt_from_sweeps(const Command& command);
void end_sweep_exemption(pid_t pid);

// When the process started, in clock ticks since boot; empty when it is gone.
std::optional<unsigned long long> process_start_ticks(pid_t pid);

}  // namespace velora
