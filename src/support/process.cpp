#include "support/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

extern char** environ;

namespace velora {

namespace {

// The program's path: as given when it holds a slash, else the first
// executable regular file of that name along PATH (as execvp searches).
Result<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return Error::from_errno(ENOENT);
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  int failure = ENOENT;
  while (true) {
    std::size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? "." : std::string(dir);
    candidate += '/';
    candidate += program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Error::from_errno(failure);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::last_os_error();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// What the child's standard stream `target` becomes: -1 keeps the inherited one.
struct StreamPlan {
  int source = -1;
};

[[noreturn]] void fail_in_child(int error_fd, int error) {
  while (::write(error_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  const char* program;
  int program_fd;
  char* const* argv;
  char* const* envp;
  const char* working_directory;
  StreamPlan streams[3];
  int error_fd;
  int fd_limit;
  bool new_process_group;
  std::optional<rlimit> descriptor_limit;
  const std::function<int()>* before_exec;
  const int* handed;
  std::size_t handed_count;
};

// Everything between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void run_child(const ChildPlan& plan) {
  int error_fd = plan.error_fd;
  int program_fd = plan.program_fd;
  // Handlers installed by the helper (the runtime's signal listeners) must not
  // run in the child; ignored signals other than SIGPIPE stay ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
      ::signal(sig, SIG_DFL);
    }
  }
  // Before anything the parent could signal the group for: spawn returns only
  // after exec, so the group exists by then.
  if (plan.new_process_group && ::setpgid(0, 0) != 0) fail_in_child(error_fd, errno);
  for (int target = 0; target < 3; ++target) {
    int source = plan.streams[target].source;
    if (source < 0) continue;
    if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) fail_in_child(error_fd, errno);
    } else if (::dup2(source, target) < 0) {
      fail_in_child(error_fd, errno);
    }
  }
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
    fail_in_child(error_fd, errno);
  }
  if (plan.descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*plan.descriptor_limit) != 0) {
    fail_in_child(error_fd, errno);
  }
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (*plan.before_exec) {
    int error = (*plan.before_exec)();
    if (error != 0) fail_in_child(error_fd, error);
  }
  // Second line of defence: whatever the helper left inheritable stays behind.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.fd_limit; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && fd != error_fd) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (plan.handed_count > 0) {
    // Every source, the program and the error pipe first go above the targets, so that
    // placing one descriptor never closes another still to be placed.
    const int above = 3 + static_cast<int>(plan.handed_count);
    int moved_error = ::fcntl(error_fd, F_DUPFD_CLOEXEC, above);
    if (moved_error < 0) fail_in_child(error_fd, errno);
    error_fd = moved_error;
    if (program_fd >= 0) {
      program_fd = ::fcntl(program_fd, F_DUPFD_CLOEXEC, above);
      if (program_fd < 0) fail_in_child(error_fd, errno);
    }
    int sources[16];
    if (plan.handed_count > sizeof sources / sizeof sources[0]) fail_in_child(error_fd, EINVAL);
    for (std::size_t i = 0; i < plan.handed_count; ++i) {
      sources[i] = ::fcntl(plan.handed[i], F_DUPFD_CLOEXEC, above);
      if (sources[i] < 0) fail_in_child(error_fd, errno);
    }
    for (std::size_t i = 0; i < plan.handed_count; ++i) {
      // dup2 leaves the new descriptor open across exec.
      if (::dup2(sources[i], 3 + static_cast<int>(i)) < 0) fail_in_child(error_fd, errno);
    }
  }
  if (program_fd >= 0) {
    ::syscall(SYS_execveat, program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  } else {
    ::execve(plan.program, plan.argv, plan.envp);
  }
  fail_in_child(error_fd, errno);
}

// The child's environment: the helper's own entries, less the withheld
// names. Built before the fork, since the child may not allocate.
std::vector<char*> child_environment(const std::vector<std::string>& withheld) {
  std::vector<char*> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool kept = true;
    for (const auto& name_withheld : withheld) kept = kept && name != name_withheld;
    if (kept) entries.push_back(*entry);
  }
  entries.push_back(nullptr);
  return entries;
}

int descriptor_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(limit.rlim_cur);
}

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

// A pidfd for our own unreaped child: its pid cannot name anyone else yet.
UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the child has ended, leaving it unreaped.
Result<bool> has_ended(pid_t pid, bool block) {
  siginfo_t info{};
  int result;
  do {
    result =
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Error::last_os_error();
  return info.si_pid != 0;
}

std::atomic<bool> orphans_adopted{false};

// What the sweep reads of a /proc/PID/stat line. The command name between
// the parentheses may hold blanks and parentheses itself, and the fields
// after it none: the last ')' ends it.
struct StatFields {
  char state = 0;
  pid_t parent = -1;
  unsigned long long start_ticks = 0;  // since boot, in clock ticks
};

std::optional<StatFields> parse_stat(std::string_view stat) {
  std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S PPID PGRP SESSION TTY TPGID FLAGS MINFLT CMINFLT MAJFLT CMAJFLT UTIME
  // STIME CUTIME CSTIME PRIORITY NICE THREADS ITREALVALUE STARTTIME ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  StatFields fields;
  fields.state = rest[1];
  rest.remove_prefix(3);
  auto next_number = [&rest](auto& value) {
    std::size_t digits = 0;
    value = 0;
    for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits) {
      if (value > (std::numeric_limits<std::remove_reference_t<decltype(value)>>::max() - 9) / 10) {
        return false;
      }
      value = value * 10 + (rest[digits] - '0');
    }
    if (digits == 0 || digits == rest.size() || rest[digits] != ' ') return false;
    rest.remove_prefix(digits + 1);
    return true;
  };
  if (!next_number(fields.parent)) return std::nullopt;
  // Fields that may be negative (the terminal group, the priority, the
  // nice value) are skipped as words.
  for (int skipped = 0; skipped < 17; ++skipped) {
    std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
  }
  if (!next_number(fields.start_ticks)) return std::nullopt;
  return fields;
}

std::optional<StatFields> read_stat(int directory, const char* name) {
  UniqueFd stat(::openat(directory, (std::string(name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return std::nullopt;  // gone meanwhile
  // Enough for every field up to the start time, the command name at most 15 bytes.
  char buffer[1024];
  ssize_t got;
  do {
    got = ::read(stat.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  return parse_stat(std::string_view(buffer, static_cast<std::size_t>(got)));
}

// Our pid in the namespace of this /proc may differ from getpid() where the
// two do not match, so each candidate is also asked of the kernel: waitid
// answers ECHILD for a process that is not our child.
bool is_own_child(pid_t pid) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  return result == 0;
}

// Children already sent SIGKILL that could not be reaped: a zombie that a
// tracer holds, or a process stuck in the kernel. Later sweeps only try to
// reap them, without waiting; their pids stay ours until then.
struct Unreapable {
  std::mutex mutex;
  std::vector<pid_t> pids;
  // Children the process keeps for itself, which no sweep ends.
  std::vector<pid_t> exempt;
};

Unreapable& unreapable() {
  static Unreapable* const kept = new Unreapable();
  return *kept;
}

bool listed(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The children of this process to sweep: not `kept`, not one listed as
// unreapable, and, for the init of a PID namespace, which inherits every
// orphan of the namespace, none that started before `born_since`.
Result<std::vector<pid_t>> own_children(pid_t kept, unsigned long long born_since,
                                        const std::vector<pid_t>& skipped) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return Error::last_os_error();
  const pid_t self = ::getpid();
  const bool namespace_init = self == 1;
  std::vector<pid_t> children;
  while (dirent* entry = ::readdir(proc.get())) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name)) {
      continue;
    }
    auto stat = read_stat(::dirfd(proc.get()), name);
    if (!stat || stat->parent != self) continue;
    if (namespace_init && stat->start_ticks < born_since) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
    if (pid != kept && !listed(skipped, pid) && is_own_child(pid)) children.push_back(pid);
  }
  return children;
}

// Reaps what it can of `pids` without blocking; keeps those still unreaped.
void reap_ended(std::vector<pid_t>& pids) {
  std::erase_if(pids, [](pid_t pid) {
    pid_t result;
    do {
      result = ::waitpid(pid, nullptr, WNOHANG);
    } while (result < 0 && errno == EINTR);
    return result != 0;  // reaped, or no longer ours to reap
  });
}

// Whether a tracer is attached to the process: while one is, only the tracer
// may see its end.
bool traced(int proc, pid_t pid) {
  UniqueFd status(::openat(proc, (std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!status) return false;
  std::string text(4096, '\0');
  ssize_t got;
  do {
    got = ::read(status.get(), text.data(), text.size());
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  text.resize(static_cast<std::size_t>(got));
  std::size_t field = text.find("\nTracerPid:");
  if (field == std::string::npos) return false;
  return std::strtol(text.c_str() + field + 11, nullptr, 10) != 0;
}

// Moves out of `pids` into `held` each that has ended but that its tracer
// holds: only the tracer may collect its end first, however long it takes.
// (A zombie with no tracer is only waiting for its other threads to end.)
// The state is read before the reaping, so a process whose tracer let go in
// between is reaped, never held.
void reap_or_hold(std::vector<pid_t>& pids, std::vector<pid_t>& held) {
  std::vector<pid_t> ended;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (pid_t pid : pids) {
    if (!proc) break;
    auto stat = read_stat(proc.get(), std::to_string(pid).c_str());
    if (stat && stat->state == 'Z' && traced(proc.get(), pid)) ended.push_back(pid);
  }
  reap_ended(pids);
  std::erase_if(pids, [&](pid_t pid) {
    if (!listed(ended, pid)) return false;
    held.push_back(pid);
    return true;
  });
}

}  // namespace

Result<void> adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return Error::last_os_error();
  orphans_adopted = true;
  return {};
}

Result<std::size_t> end_adopted_children(pid_t kept, std::chrono::steady_clock::time_point deadline,
                                         unsigned long long born_since) {
  if (!orphans_adopted) return std::size_t{0};
  Unreapable& held = unreapable();
  std::lock_guard lock(held.mutex);
  reap_ended(held.pids);
  // Past the deadline one more round kills what the last one handed over,
  // without waiting for it.
  for (bool last_round = false;; last_round = std::chrono::steady_clock::now() >= deadline) {
    auto found = own_children(kept, born_since, held.pids);
    if (!found) return std::move(found).error();
    std::erase_if(*found, [&held](pid_t pid) { return listed(held.exempt, pid); });
    if (found->empty()) return held.pids.size();
    std::vector<pid_t> left = std::move(*found);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    // A killed process ends within moments; one stuck in the kernel takes
    // longer, so the checks grow apart up to the polling step.
    auto step = std::chrono::milliseconds(1);
    while (true) {
      reap_or_hold(left, held.pids);
      if (left.empty()) break;
      const auto now = std::chrono::steady_clock::now();
      if (last_round || now >= deadline) {
        held.pids.insert(held.pids.end(), left.begin(), left.end());
        return held.pids.size();
      }
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(step, deadline - now));
      step = std::min(step * 2, std::chrono::milliseconds(20));
    }
    // Their own children are ours now: look again.
    if (last_round) {
      auto handed_over = own_children(kept, born_since, held.pids);
      if (!handed_over) return std::move(handed_over).error();
      std::erase_if(*handed_over, [&held](pid_t pid) { return listed(held.exempt, pid); });
      for (pid_t pid : *handed_over) ::kill(pid, SIGKILL);
      return handed_over->size() + held.pids.size();
    }
  }
}

Result<Child> spawn_exempt_from_sweeps(const Command& command) {
  // Under the sweep's lock: a sweep that lists the children between the
  // fork and the record would take the new child for a Core's.
  Unreapable& held = unreapable();
  std::lock_guard lock(held.mutex);
  auto child = spawn(command);
  if (child) held.exempt.push_back(child->pid());
  return child;
}

void end_sweep_exemption(pid_t pid) {
  Unreapable& held = unreapable();
  std::lock_guard lock(held.mutex);
  std::erase(held.exempt, pid);
}

std::optional<unsigned long long> process_start_ticks(pid_t pid) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  auto stat = read_stat(proc.get(), std::to_string(pid).c_str());
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

int Child::signal(int signal) {
  if (status_) return ESRCH;
  auto sent = [](pid_t target, int sig) { return ::kill(target, sig) == 0 ? 0 : errno; };
  if (!leads_group_) return sent(pid_, signal);
  // One signal reaches the child through its group; a child that moved to
  // another group gets its own, and the group still gets one.
  if (::getpgid(pid_) == pid_) return sent(-pid_, signal);
  int result = sent(pid_, signal);
  sent(-pid_, signal);
  return result;
}

UniqueFd Child::duplicate_pidfd() const {
  if (!pidfd_) return UniqueFd();
  return UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3));
}

Result<std::optional<int>> Child::reap(int flags) {
  // Only called once a group leader has ended: its unreaped pid still holds
  // the group's number (see the class comment).
  if (leads_group_) ::kill(-pid_, SIGKILL);
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, flags);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Error::last_os_error();
  if (result == 0) return std::optional<int>();
  status_ = status;
  pidfd_.reset();
  return status_;
}

Result<std::optional<int>> Child::try_wait() {
  if (status_) return status_;
  if (leads_group_) {
    auto ended = has_ended(pid_, false);
    if (!ended) return std::move(ended).error();
    if (!*ended) return std::optional<int>();
  }
  return reap(WNOHANG);
}

Result<int> Child::wait() {
  if (status_) return *status_;
  if (leads_group_) {
    auto ended = has_ended(pid_, true);
    if (!ended) return std::move(ended).error();
  }
  auto reaped = reap(0);
  if (!reaped) return std::move(reaped).error();
  return **reaped;
}

Result<Child> spawn(const Command& command) {
  auto program = command.program_fd >= 0 ? Result<std::string>(command.program)
                                         : resolve_program(command.program);
  if (!program) return std::move(program).error();

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const auto& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  UniqueFd null_device;
  Pipe out_pipe, err_pipe;
  StreamPlan streams[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == Stdio::Null) {
      if (!null_device) {
        null_device.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!null_device) return Error::last_os_error();
      }
      streams[target].source = null_device.get();
    } else if (modes[target] == Stdio::Pipe) {
      if (target == 0) return Error::from_errno(EINVAL);
      auto made = make_pipe();
      if (!made) return std::move(made).error();
      Pipe& slot = target == 1 ? out_pipe : err_pipe;
      slot = std::move(*made);
      streams[target].source = slot.write.get();
    }
  }
  auto error_pipe = make_pipe();
  if (!error_pipe) return std::move(error_pipe).error();

  std::vector<char*> envp = child_environment(command.withheld_environment);
  ChildPlan plan{program->c_str(),
                 command.program_fd,
                 argv.data(),
                 envp.data(),
                 command.working_directory ? command.working_directory->c_str() : nullptr,
                 {streams[0], streams[1], streams[2]},
                 error_pipe->write.get(),
                 descriptor_limit(),
                 command.new_process_group,
                 std::nullopt,
                 &command.before_exec,
                 command.handed_descriptors.data(),
                 command.handed_descriptors.size()};
  if (command.descriptor_soft_limit) {
    rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::last_os_error();
    limit.rlim_cur = std::min(*command.descriptor_soft_limit, limit.rlim_max);
    plan.descriptor_limit = limit;
  }

  // Signals stay blocked across the fork so that no handler of the helper
  // runs in the child before it has reset them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    run_child(plan);
  }
  int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Error::from_errno(fork_error);

  error_pipe->write.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  null_device.reset();

  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(error_pipe->read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == sizeof child_error) {
    Child failed(pid, UniqueFd(), UniqueFd());
    (void)failed.wait();
    return Error::from_errno(child_error);
  }
  return Child(pid, std::move(out_pipe.read), std::move(err_pipe.read), open_pidfd(pid),
               command.new_process_group);
}

Result<CapturedOutput> run_and_capture(Command command) {
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto child = spawn(command);
  if (!child) return std::move(child).error();
  UniqueFd out = child->take_stdout(), err = child->take_stderr();
  CapturedOutput captured{0, {}, {}};
  char buffer[4096];
  while (out || err) {
    pollfd fds[2];
    nfds_t count = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out) {
      fds[count] = {out.get(), POLLIN, 0};
      owners[count] = &out;
      sinks[count++] = &captured.out;
    }
    if (err) {
      fds[count] = {err.get(), POLLIN, 0};
      owners[count] = &err;
      sinks[count++] = &captured.err;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      // Closing our ends lets a child blocked on a full pipe end, so the
      // wait below cannot hang.
      Error failed = Error::last_os_error();
      out.reset();
      err.reset();
      (void)child->wait();
      return failed;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owners[i]->reset();
      }
    }
  }
  auto status = child->wait();
  if (!status) return std::move(status).error();
  captured.status = *status;
  return captured;
}

PidfdWait wait_for_pidfd(int pidfd, std::chrono::nanoseconds timeout) {
  if (pidfd < 0) return PidfdWait::Unavailable;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, {})).count();
  pollfd watched{pidfd, POLLIN, 0};
  int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
  if (ready < 0) return errno == EINTR ? PidfdWait::Readable : PidfdWait::Unavailable;
  if (ready == 0) return PidfdWait::TimedOut;
  if (watched.revents & POLLNVAL) return PidfdWait::Unavailable;
  return PidfdWait::Readable;
}

Result<int> run_and_wait(const Command& command) {
  auto child = spawn(command);
  if (!child) return std::move(child).error();
  return child->wait();
}

}  // namespace velora
