#include "support/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

// Everything between fork and exec: async-signal-safe calls only, no allocation.
[[noreturn]] void run_child(const char* program, int program_fd, char* const* argv,
                            char* const* envp, const char* working_directory,
                            const StreamPlan (&streams)[3], int error_fd, int fd_limit,
                            const std::function<int()>& before_exec) {
  // Handlers installed by the helper (the runtime's signal listeners) must not
  // run in the child; ignored signals other than SIGPIPE stay ignored.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
      ::signal(sig, SIG_DFL);
    }
  }
  for (int target = 0; target < 3; ++target) {
    int source = streams[target].source;
    if (source < 0) continue;
    if (source == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) fail_in_child(error_fd, errno);
    } else if (::dup2(source, target) < 0) {
      fail_in_child(error_fd, errno);
    }
  }
  if (working_directory != nullptr && ::chdir(working_directory) != 0) {
    fail_in_child(error_fd, errno);
  }
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (before_exec) {
    int error = before_exec();
    if (error != 0) fail_in_child(error_fd, error);
  }
  // Second line of defence: whatever the helper left inheritable stays behind.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < fd_limit; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && fd != error_fd) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  if (program_fd >= 0) {
    ::syscall(SYS_execveat, program_fd, "", argv, envp, AT_EMPTY_PATH);
  } else {
    ::execve(program, argv, envp);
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

}  // namespace

Result<std::optional<int>> Child::try_wait() {
  if (status_) return status_;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Error::last_os_error();
  if (result == 0) return std::optional<int>();
  status_ = status;
  return status_;
}

Result<int> Child::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) return Error::last_os_error();
  status_ = status;
  return status;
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

  const char* working_directory =
      command.working_directory ? command.working_directory->c_str() : nullptr;
  const int fd_limit = descriptor_limit();
  std::vector<char*> envp = child_environment(command.withheld_environment);

  // Signals stay blocked across the fork so that no handler of the helper
  // runs in the child before it has reset them.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) {
    run_child(program->c_str(), command.program_fd, argv.data(), envp.data(), working_directory,
              streams, error_pipe->write.get(), fd_limit, command.before_exec);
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
  return Child(pid, std::move(out_pipe.read), std::move(err_pipe.read));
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
    if (out) { fds[count] = {out.get(), POLLIN, 0}; owners[count] = &out; sinks[count++] = &captured.out; }
    if (err) { fds[count] = {err.get(), POLLIN, 0}; owners[count] = &err; sinks[count++] = &captured.err; }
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

Result<int> run_and_wait(const Command& command) {
  auto child = spawn(command);
  if (!child) return std::move(child).error();
  return child->wait();
}

}  // namespace velora
