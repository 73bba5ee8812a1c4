/*
 * Runs the helper service, programs and test functions in a world of their own, made of a mount
 * and a PID namespace. The constructor forks a launcher, whose child becomes the namespace's init,
 * builds the file system and reports over a pipe. From then on work goes through Inside::spawn: a
 * joiner child enters the namespaces, forks the real process and sends its pid, then its exit, as
 * frames. Output returns through memfds or a result pipe. tear_down closes the control pipe,
 * whereupon the launcher kills the init and the whole namespace with it.
 */
#include "support/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <thread>

#include "support/exit_status.hpp"
#include "support/wire.hpp"

extern char** environ;

namespace velora::test {
namespace {

using Clock = std::chrono::steady_clock;

// Margins over a caller's timeout for the machinery around it.
constexpr auto SETUP_TIMEOUT = 20s;
// The joiner kills at the caller's timeout itself and the parent waits this much longer. With a
// timeout of 30 s the parent gives up after 40 s, which leaves time for the report of a timed-out
// run to arrive.
constexpr auto REPORT_MARGIN = 10s;

// The default argument reads errno at the point of the call, so nothing that could change errno
// may stand between the failed call and this one.
std::string errno_text(const std::string& what, int error = errno) {
  return what + ": " + std::strerror(error);
}


// In a fresh child: nothing of the test process's descriptors but these
// survives, so that no pipe of another sandbox is held open by this one.
void close_other_fds(std::vector<int> keep) {
  keep.push_back(0);
  keep.push_back(1);
  keep.push_back(2);
  std::sort(keep.begin(), keep.end());
  // `next` is the lowest descriptor not dealt with yet. For keep {7, 5} the sorted list is 0, 1,
  // 2, 5, 7, and the ranges closed are 3 to 4, 6 to 6 and 8 upwards. A duplicate finds `next`
  // already past it and closes nothing.
  unsigned next = 0;
  for (int fd : keep) {
    if (fd < 0) continue;
    auto ufd = static_cast<unsigned>(fd);
    if (ufd > next) ::close_range(next, ufd - 1, 0);
    next = std::max(next, ufd + 1);
  }
  ::close_range(next, ~0U, 0);
}

// A child of this process dies with it, whatever kills the test.
void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come any more. A changed
  // parent pid shows that case, and the child ends by itself.
  if (::getppid() != parent) ::_exit(1);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps a child of this process, waiting at most until the deadline.
std::optional<int> wait_child(pid_t pid, Clock::time_point deadline) {
  // A pidfd turns readable when its process ends, so poll wakes at once. Each round tries waitpid
  // before it looks at the clock, so a deadline that is already past still reaps a child that has
  // ended; kill_and_reap relies on this.
  UniqueFd pidfd(pidfd_open(pid));
  while (true) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    // poll takes its timeout as an int of milliseconds, so the wait is capped at 1 << 30, about 12
    // days, and the loop goes round again for the rest. Less than a whole millisecond left counts
    // as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd) {
      pollfd waiting{pidfd.get(), POLLIN, 0};
      ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
}

void kill_and_reap(pid_t pid) {
  // A child that has already ended is only collected here, without a signal.
  if (wait_child(pid, Clock::now()).has_value()) return;
  ::kill(pid, SIGKILL);
  (void)wait_child(pid, Clock::now() + 10s);
}

UniqueFd make_memfd(const char* name) { return UniqueFd(::memfd_create(name, MFD_CLOEXEC)); }

// Reads with an offset of its own. The memfd is the stdout or stderr of a process that may still
// be writing, and both sides share one file position; a plain read with a seek would move the
// place where that process writes next. A negative descriptor gives an empty string.
std::string read_memfd(int fd) {
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  while (fd >= 0) {
    ssize_t got = ::pread(fd, buffer, sizeof(buffer), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return content;
}

std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& base,
                                   const EnvOverrides& overrides) {
  std::vector<std::pair<std::string, std::string>> vars = base;
  // Sanitizer builds of the helper read their settings from here.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) vars.emplace_back(name, value);
  }
  // Overrides come last, so they beat both the base and the sanitizer settings. The old entry is
  // removed before the new one is added, which keeps a name from appearing twice; an override
  // without a value only removes, as {"PATH", nullopt} would leave no PATH at all.
  for (const auto& [name, value] : overrides) {
    const std::string& overridden = name;
    std::erase_if(vars, [&](const auto& var) { return var.first == overridden; });
    if (value) vars.emplace_back(name, *value);
  }
  std::vector<std::string> env;
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  return env;
}

const std::pair<std::string, std::string> BASE_PATH{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"};

// Parent directories of `path` that are missing, made root-owned 0755.
bool make_parents(const std::string& path) {
  // The search starts at 1 to skip the root's slash, and the last component is left out: for
  // "/a/b/c" this makes "/a" and "/a/b". One that exists already keeps its mode and owner.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::string write_file_inside(const std::string& path, std::string_view content, mode_t mode, uid_t uid, gid_t gid) {
  if (!make_parents(path)) return errno_text("make parents of " + path);
  // Opened as 0600 so that the content is closed to others until owner and mode are set.
  // O_NOFOLLOW makes a symbolic link at the path itself an error.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return errno_text("open " + path);
  if (!write_all(fd.get(), content)) return errno_text("write " + path);
  // The owner comes before the mode, because a change of owner can clear the set-user-ID and
  // set-group-ID bits. fchmod does not heed the umask, so the file gets exactly `mode`.
  if (::fchown(fd.get(), uid, gid) != 0) return errno_text("chown " + path);
  if (::fchmod(fd.get(), mode) != 0) return errno_text("chmod " + path);
  return {};
}

std::string copy_into(int source, const std::string& path, mode_t mode) {
  std::string content;
  char buffer[65536];
  off_t offset = 0;
  while (true) {
    ssize_t got = ::pread(source, buffer, sizeof(buffer), offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_text("read the source of " + path);
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return write_file_inside(path, content, mode, 0, 0);
}

std::string mount_tmpfs(const char* target, const char* mode) {
  std::string options = std::string("mode=") + mode;
  if (::mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return errno_text(std::string("mount tmpfs on ") + target);
  }
  return {};
}

// ---------------------------------------------------------------- the front's account

// Ids from here up are far above what distributions hand out to users.
constexpr std::uint64_t ACCOUNT_ID_BASE = 2000000000;
// The kernel's largest pid (PID_MAX_LIMIT): ids of one init's pid stepped by
// this never meet those of another's.
constexpr std::uint64_t ACCOUNT_ID_STRIDE = 4194304;

struct AccountFile {
  const char* path;
  bool required;
  std::string content{};
  struct stat st {};
  // Stays false, with no failure reported, for an optional file the host lacks. Such a file is
  // neither copied nor mounted over.
  bool present = false;
};

std::string read_account_file(AccountFile& file) {
  UniqueFd fd(::open(file.path, O_RDONLY | O_CLOEXEC));
  if (!fd && errno == ENOENT && !file.required) return {};
  if (!fd) return errno_text(std::string("open ") + file.path);
  if (::fstat(fd.get(), &file.st) != 0) return errno_text(std::string("fstat ") + file.path);
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(fd.get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno_text(std::string("read ") + file.path);
    if (got == 0) break;
    file.content.append(buffer, static_cast<std::size_t>(got));
  }
  file.present = true;
  return {};
}

// The third field of every line: the uids of passwd, the gids of group.
std::vector<std::uint64_t> ids_in(const std::string& content) {
  std::vector<std::uint64_t> ids;
  std::istringstream lines(content);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    // Three reads leave the third field in `field`: "daemon:x:2:2:..." leaves "2".
    for (int i = 0; i < 3 && std::getline(fields, field, ':'); ++i) {
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long id = std::strtoull(field.c_str(), &end, 10);
    // Only a field that is a number from start to end counts. A "12x" stops short of the
    // terminator, and errno shows a value too large for the type.
    if (!field.empty() && *end == '\0' && errno == 0) ids.push_back(id);
  }
  return ids;
}

std::optional<uid_t> free_account_id(pid_t host_pid, const std::vector<std::uint64_t>& taken) {
  // (uid_t)-1 means "no id" to the kernel's calls.
  constexpr std::uint64_t LAST = std::numeric_limits<uid_t>::max() - 1;
  // Host pids of two live inits differ, so their sandboxes start from different ids. Pid 1234
  // gives 2000001234, and if that is taken the next try is 2004195538. The sum is kept in 64 bits,
  // so stepping past LAST ends the loop instead of wrapping round to small ids.
  for (std::uint64_t id = ACCOUNT_ID_BASE + static_cast<std::uint64_t>(host_pid); id <= LAST;
       id += ACCOUNT_ID_STRIDE) {
    if (std::find(taken.begin(), taken.end(), id) == taken.end()) return static_cast<uid_t>(id);
  }
  return std::nullopt;
}

// The host's file, any line of the account taken out, and `line` added.
std::string account_copy(const std::string& host, const std::string& line) {
  // Each line is written back with a newline, so a host file whose last line has none cannot run
  // into the added entry. The colon in the comparison keeps accounts whose names merely begin with
  // this one. An empty `line` means that the account is only taken out.
  std::string copy;
  std::istringstream lines(host);
  for (std::string entry; std::getline(lines, entry);) {
    if (!entry.starts_with(std::string(FRONT_ACCOUNT_NAME) + ":")) copy += entry + "\n";
  }
  if (!line.empty()) copy += line + "\n";
  return copy;
}

// The account files as private copies over the host's: written to a tmpfs
// of their own, bind-mounted over /etc's, and the tmpfs detached, so that
// only the bind mounts hold it and nothing shows in /run. The copies stay
// linked there, so a test may still mount its own over them. They keep the
// host files' modes and owners (shadow stays unreadable to the front).
std::string install_account_files(const SandboxOptions& options, pid_t host_pid,
                                  std::optional<uid_t>& account_id) {
  AccountFile files[] = {
      {"/etc/passwd", true}, {"/etc/group", true}, {"/etc/shadow", false}, {"/etc/gshadow", false}};
  for (auto& file : files) {
    if (auto failed = read_account_file(file); !failed.empty()) return failed;
  }
  // One number serves as both uid and gid, so it must be free in passwd and in group. The owner's
  // ids are added because they need not be in either file, and the front must not end up sharing
  // them.
  std::vector<std::uint64_t> taken = ids_in(files[0].content);
  for (auto id : ids_in(files[1].content)) taken.push_back(id);
  taken.push_back(options.owner_uid);
  taken.push_back(options.owner_gid);
  std::string name = FRONT_ACCOUNT_NAME;
  std::string lines[4];
  if (options.with_front_account) {
    account_id = free_account_id(host_pid, taken);
    if (!account_id) return "no free id for the account " + name;
    std::string id = std::to_string(*account_id);
    // The four lines stand in the order of `files`, since the loop below pairs them by index.
    // Without the front's account they stay empty, and the copies then hold the host's entries
    // less any of that name.
    lines[0] = name + ":x:" + id + ":" + id + ":Velora helper front:/nonexistent:/usr/sbin/nologin";
    lines[1] = name + ":x:" + id + ":";
    lines[2] = name + ":!*:::::::";
    lines[3] = name + ":!*::";
  }
  // /run is the sandbox's own tmpfs by now, so this directory does not appear on the host.
  const std::string scratch = "/run/sandbox-accounts";
  if (::mkdir(scratch.c_str(), 0700) != 0) return errno_text("mkdir " + scratch);
  if (auto failed = mount_tmpfs(scratch.c_str(), "0700"); !failed.empty()) return failed;
  for (std::size_t i = 0; i < std::size(files); ++i) {
    const AccountFile& file = files[i];
    if (!file.present) continue;
    // Dropping the four characters of "/etc" turns "/etc/passwd" into
    // "/run/sandbox-accounts/passwd".
    std::string copy = scratch + std::string(file.path).substr(4);
    if (auto failed = write_file_inside(copy, account_copy(file.content, lines[i]),
                                        file.st.st_mode & 07777, file.st.st_uid, file.st.st_gid);
        !failed.empty()) {
      return failed;
    }
    if (::mount(copy.c_str(), file.path, nullptr, MS_BIND, nullptr) != 0) {
      return errno_text(std::string("bind a copy over ") + file.path);
    }
  }
  if (::umount2(scratch.c_str(), MNT_DETACH) != 0) return errno_text("detach " + scratch);
  if (::rmdir(scratch.c_str()) != 0) return errno_text("rmdir " + scratch);
  return {};
}

// The sandbox's file system, made by its init inside the new namespaces.
// Sources are opened before the mounts, which may hide where they lie.
std::string prepare_world(const SandboxOptions& options, pid_t host_pid,
                          std::optional<uid_t>& account_id) {
  UniqueFd helper(::open(options.helper.c_str(), O_RDONLY | O_CLOEXEC));
  if (!helper) return errno_text("open " + options.helper);
  UniqueFd core;
  if (options.core == CoreKind::File) {
    core.reset(::open(options.core_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!core) return errno_text("open " + options.core_source);
  }
  // Has to come before any other mount. A new mount namespace starts as a copy that may still
  // share propagation with the host's, and without this step the mounts below could show up there.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("make / private");
  // Made by a process inside the new PID namespace, so it lists the sandbox's processes by their
  // inside pids. From here on /proc no longer gives host pids, which is why the caller passes
  // `host_pid` in.
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return errno_text("mount proc");
  }
  for (auto [target, mode] : {std::pair{"/run", "0755"}, std::pair{"/tmp", "1777"},
                              std::pair{UNIT_DIR, "0755"}, std::pair{"/opt", "0755"}}) {
    if (auto failed = mount_tmpfs(target, mode); !failed.empty()) return failed;
  }
  // Comes after the loop above, because it keeps its scratch directory in the new /run.
  if (auto failed = install_account_files(options, host_pid, account_id); !failed.empty()) {
    return failed;
  }
  ::umask(0);
  // The umask was cleared just above, so mkdir gives exactly the modes named from here on.
  if (options.runtime_dir) {
    if (::mkdir(RUNTIME_DIR, 0755) != 0) return errno_text("mkdir /run/zorv");
    if (::chown(RUNTIME_DIR, 0, options.owner_gid) != 0) return errno_text("chown /run/zorv");
  }
  if (::mkdir(HELPER_DIR, 0755) != 0) return errno_text("mkdir /opt/velora");
  if (auto failed = copy_into(helper.get(), HELPER_PATH, 0755); !failed.empty()) return failed;
  if (options.core == CoreKind::File) {
    if (auto failed = copy_into(core.get(), CORE_PATH, 0755); !failed.empty()) return failed;
  } else if (options.core == CoreKind::Directory) {
    if (::mkdir(CORE_PATH, 0755) != 0) return errno_text("mkdir /opt/velora/ZorvCore");
  }
  // Written last, so a file given for a path that was filled above, such as the helper's or an
  // account file's, replaces the content there.
  for (const auto& file : options.extra_files) {
    if (auto failed = write_file_inside(file.path, file.content, file.mode, file.uid, file.gid); !failed.empty()) {
      return failed;
    }
  }
  return {};
}

// The init of the PID namespace, which inherits each orphan in it and must reap them all. SIGCHLD
// has to be blocked before this is called: then a child that ends between two waits leaves the
// signal pending rather than lost. Several exits can merge into one signal, so the inner loop
// reaps until no ended child is left.
[[noreturn]] void run_init() {
  for (;;) {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    siginfo_t info;
    ::sigwaitinfo(&chld, &info);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// Gives SIGCHLD a disposition that is not to ignore it. The init keeps the signal blocked and
// takes it with sigwaitinfo, so this body does not run there.
void no_op(int) {}

// The order matters: once the uid is no longer root's, the process has lost the right to change
// its groups. All three ids of each kind are set, real, effective and saved, so there is no way
// back to root. The first step that fails ends it and is named in the returned text.
std::string drop_to(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0) return errno_text("setgroups");
  if (::setresgid(gid, gid, gid) != 0) return errno_text("setresgid " + std::to_string(gid));
  if (::setresuid(uid, uid, uid) != 0) return errno_text("setresuid " + std::to_string(uid));
  if (::chdir("/") != 0) return errno_text("chdir /");
  return {};
}

// The pointers lead into `strings`, which must stay alive and unchanged until the exec. The null
// at the end is what execve needs to find the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A program's run inside: the ids, the streams and the exec.
[[noreturn]] void exec_inside(uid_t uid, gid_t gid, int out, int err, std::vector<std::string> argv,
                              std::vector<std::string> env) {
  // A failure here is kept and not reported at once: the streams are set up first, so that the
  // text below lands in the captured stderr.
  std::string failure = drop_to(uid, gid);
  int null = ::open("/dev/null", O_RDWR);
  // dup2's copies do not carry close-on-exec, so descriptors 0, 1 and 2 survive the exec while the
  // memfds they were made from are closed by it.
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    failure = errno_text("set up standard streams");
  }
  if (failure.empty()) {
    auto args = c_strings(argv);
    auto vars = c_strings(env);
    ::execve(args[0], args.data(), vars.data());
    // Reached only when execve failed. It takes args[0] as a path and does not search PATH, so
    // callers give the program's full path.
    failure = errno_text("exec " + argv[0]);
  }
  std::string text = "sandbox: " + failure + "\n";
  write_all(2, text);
  ::_exit(127);
}

// `status` is a raw wait status and stays -1 until a well-formed exit frame was read, so a reader
// can tell a missing report from an exit with code 0.
struct ExitReport {
  int status = -1;
  bool timed_out = false;
  std::string failure;  // the machinery's own failure
};

}  // namespace

// A negative status means that no end was reported, so it is kept away from the wait macros.
bool RunResult::exited(int code) const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string describe_status(int wait_status) {
  if (wait_status < 0) return "not run";
  return exit_status_text(wait_status);
}

// A process inside: `pid` (host view) is the grandchild living in the
// namespaces, `joiner` our child that joined them, waits for it and reports
// on `status`: first a frame with the pid, then one with the exit.
struct Spawned {
  pid_t joiner = -1;
  pid_t pid = -1;
  UniqueFd status;
  std::string failure;
};

// The test process's side of one sandbox. The constructor fills it, and a non-empty `failure`
// makes call, run, start_service and listen_socket refuse to work. The namespace descriptors stay
// open for as long as processes are to be sent inside.
struct Sandbox::Inside {
  pid_t launcher = -1;
  UniqueFd control;
  pid_t init_pid = -1;
  UniqueFd mnt_ns;
  UniqueFd pid_ns;
  std::string pid_ns_name;
  std::optional<AccountIds> front_account;
  std::string failure;
  // Joiners not reaped yet. finish() takes out the ones it has waited for; the rest, such as a
  // running service's or a socket holder's, are left for tear_down.
  std::vector<pid_t> joiners;
  // Processes that stay until the sandbox goes (socket holders).
  std::vector<Spawned> holders;

  // `inside_pid` is the service's pid in the sandbox's namespace, for code that runs in there,
  // while `process.pid` is the host's number for the same process. `exit` stays empty until
  // wait_service_exit has read the exit frame, and start_service goes by it to tell whether a
  // service still runs.
  struct Service {
    Spawned process;
    pid_t inside_pid = -1;
    UniqueFd out;
    UniqueFd err;
    std::optional<int> exit;
  };
  std::optional<Service> service;

  // Runs `body` (which must not return) in a grandchild inside. With a
  // timeout the joiner kills it when the time runs out.
  Spawned spawn(const std::function<void()>& body, std::vector<int> keep,
                std::optional<std::chrono::milliseconds> kill_after) {
    // Returns as soon as the pid frame is read and leaves the exit frame in the pipe for finish().
    // What `body` uses must be listed in `keep`, because the joiner closes the other descriptors.
    // On failure `pid` is negative and `failure` holds the reason.
    Spawned spawned;
    Pipe status = make_pipe();
    if (!status.read) {
      spawned.failure = errno_text("pipe");
      return spawned;
    }
    // Taken before the fork, so that the child can compare it with its parent and notice that this
    // process has died in between.
    pid_t parent = ::getpid();
    pid_t joiner = ::fork();
    if (joiner < 0) {
      spawned.failure = errno_text("fork");
      return spawned;
    }
    if (joiner == 0) {
      die_with_parent(parent);
      int report = status.write.get();
      keep.push_back(report);
      keep.push_back(mnt_ns.get());
      keep.push_back(pid_ns.get());
      close_other_fds(keep);
      auto fail = [&](const std::string& what) {
        write_all(report, frame(WireWriter().add("error").add(errno_text(what)).take()));
        ::_exit(1);
      };
      if (::setns(mnt_ns.get(), CLONE_NEWNS) != 0) fail("join the mount namespace");
      if (::setns(pid_ns.get(), CLONE_NEWPID) != 0) fail("join the PID namespace");
      ::close(mnt_ns.get());
      ::close(pid_ns.get());
      // Joining a PID namespace does not move the caller, only the children it forks afterwards,
      // so it takes this second fork to get a process inside. The joiner stays in the host's
      // namespace, and fork gives it the child's pid by the host's count.
      pid_t child = ::fork();
      if (child < 0) fail("fork inside");
      // The child gives up the report pipe before the body runs. If it kept it, a long-lived
      // service would hold the pipe open after its joiner had died, and a reader would see no end
      // of file.
      if (child == 0) {
        ::close(report);
        body();
        ::_exit(127);
      }
      write_all(report, frame(WireWriter().add("pid").add_int(child).take()));
      bool timed_out = false;
      // Without a timeout the joiner goes straight to the blocking waitpid below. With one it
      // polls the child's pidfd until the child ends or the time is up; either way the wait and
      // the exit frame follow, so a killed child is reaped and reported too, with `timed_out` set.
      if (kill_after) {
        UniqueFd pidfd(pidfd_open(child));
        pollfd waiting{pidfd.get(), POLLIN, 0};
        auto deadline = Clock::now() + *kill_after;
        while (true) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          if (left.count() <= 0) {
            timed_out = true;
            ::kill(child, SIGKILL);
            break;
          }
          int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
          if (ready > 0) break;
          if (ready < 0 && errno != EINTR) break;
        }
      }
      int child_status = 0;
      while (::waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
      }
      write_all(report, frame(WireWriter().add("exit").add_int(child_status).add_int(timed_out).take()));
      ::_exit(0);
    }
    // Leaves the joiner's as the last write end, so if the joiner dies early the read below meets
    // the end of the pipe and need not sit out SETUP_TIMEOUT.
    status.write.reset();
    joiners.push_back(joiner);
    spawned.joiner = joiner;
    spawned.status = std::move(status.read);
    std::string first = read_frame(spawned.status.get(), Clock::now() + SETUP_TIMEOUT).value_or("");
    WireReader reader(first);
    auto kind = reader.next();
    if (kind == "pid") {
      spawned.pid = static_cast<pid_t>(reader.next_int().value_or(-1));
    } else if (kind == "error") {
      spawned.failure = reader.next().value_or("");
    } else {
      spawned.failure = "the joining child sent no report";
    }
    // Covers an error frame, no frame and a frame without a usable number. The joiner is collected
    // here, so a caller that sees a negative pid has nothing left to clean up.
    if (spawned.pid < 0) {
      if (spawned.failure.empty()) spawned.failure = "malformed report from the joining child";
      reap(spawned.joiner);
    }
    return spawned;
  }

  // The exit of a spawned process, once its joiner reports it.
  ExitReport finish(Spawned& spawned, Clock::time_point deadline) {
    // To be called once per spawned process, since the exit frame can be read from the pipe only
    // once. If no frame comes in time the joiner is not reaped here but stays in `joiners` for
    // tear_down.
    ExitReport report;
    auto exit_frame = read_frame(spawned.status.get(), deadline);
    if (!exit_frame) {
      report.failure = "no exit report from inside before the deadline";
      return report;
    }
    WireReader reader(*exit_frame);
    auto kind = reader.next();
    auto status = reader.next_int();
    auto timed_out = reader.next_int();
    if (kind != "exit" || !status || !timed_out) {
      report.failure = "malformed exit report";
    } else {
      report.status = static_cast<int>(*status);
      report.timed_out = *timed_out != 0;
    }
    reap(spawned.joiner);
    return report;
  }

  void reap(pid_t joiner) {
    if (joiner < 0) return;
    kill_and_reap_after(joiner, Clock::now() + 10s);
    std::erase(joiners, joiner);
  }

  static void kill_and_reap_after(pid_t pid, Clock::time_point deadline) {
    // Lets the process end by itself until the deadline and uses the kill only after that.
    if (wait_child(pid, deadline).has_value()) return;
    kill_and_reap(pid);
  }

  // Runs fn inside under the ids; its string comes back through a pipe.
  std::string call(uid_t uid, gid_t gid, const std::function<std::string()>& fn, std::chrono::milliseconds timeout) {
    if (!failure.empty()) return "sandbox: not ready: " + failure;
    Pipe result = make_pipe();
    if (!result.read) return "sandbox: " + errno_text("pipe");
    int result_write = result.write.get();
    auto body = [&] {
      std::string out;
      std::string dropped = drop_to(uid, gid);
      if (!dropped.empty()) {
        out = "sandbox: " + dropped;
      } else {
        // An exception must not leave this block: in the forked child it would unwind into a copy
        // of the test that is running outside. It goes back as text like any other failure.
        try {
          out = fn();
        } catch (const std::exception& e) {
          out = std::string("sandbox: the function threw: ") + e.what();
        } catch (...) {
          out = "sandbox: the function threw";
        }
      }
      write_all(result_write, frame(out));
      ::_exit(0);
    };
    Spawned spawned = spawn(body, {result_write}, timeout);
    // With our copy closed, a child that dies without an answer ends the pipe, and read_frame does
    // not have to wait for the deadline.
    result.write.reset();
    if (spawned.pid < 0) return "sandbox: " + spawned.failure;
    auto deadline = Clock::now() + timeout + REPORT_MARGIN;
    // The result is read before the exit is waited for. A result larger than the pipe's buffer
    // blocks the child in its write until someone reads, so the other order would hold both sides
    // until the timeout.
    auto out = read_frame(result.read.get(), deadline);
    ExitReport exit = finish(spawned, deadline);
    // An answer that arrived counts, whatever the exit report says. Only without one are the texts
    // below built, with the timeout first because the kill also explains the status.
    if (out) return std::move(*out);
    if (exit.timed_out) return "sandbox: the function did not return within " + std::to_string(timeout.count()) + " ms";
    if (!exit.failure.empty()) return "sandbox: " + exit.failure;
    return "sandbox: the child inside ended with " + describe_status(exit.status) + " before returning";
  }

  RunResult run(uid_t uid, gid_t gid, std::vector<std::string> argv, std::vector<std::string> env,
                std::chrono::milliseconds timeout) {
    RunResult result;
    if (!failure.empty()) {
      result.failure = "not ready: " + failure;
      return result;
    }
    // A memfd takes any amount of output without a reader, so the program cannot block on a full
    // pipe while this side waits for its end.
    UniqueFd out = make_memfd("stdout");
    UniqueFd err = make_memfd("stderr");
    if (!out || !err) {
      result.failure = errno_text("memfd_create");
      return result;
    }
    auto body = [&] { exec_inside(uid, gid, out.get(), err.get(), argv, env); };
    Spawned spawned = spawn(body, {out.get(), err.get()}, timeout);
    if (spawned.pid < 0) {
      result.failure = spawned.failure;
      return result;
    }
    ExitReport exit = finish(spawned, Clock::now() + timeout + REPORT_MARGIN);
    // Read before the outcome is looked at, so the output up to the kill is there for a timed-out
    // run as well.
    result.out = read_memfd(out.get());
    result.err = read_memfd(err.get());
    if (exit.timed_out) {
      result.failure = argv[0] + " did not end within " + std::to_string(timeout.count()) + " ms";
    } else if (!exit.failure.empty()) {
      result.failure = exit.failure;
    } else {
      result.status = exit.status;
    }
    return result;
  }

  void tear_down() {
    // Closing the control pipe makes the launcher kill our init, and with it
    // every process in the PID namespace.
    control.reset();
    // The launcher goes first. It ends after the init is dead, and with the init go the processes
    // in the namespace, so the joiners' waits return and they normally end without being killed.
    if (launcher > 0) kill_and_reap_after(launcher, Clock::now() + 10s);
    for (pid_t joiner : joiners) kill_and_reap_after(joiner, Clock::now() + 10s);
    joiners.clear();
    holders.clear();
    mnt_ns.reset();
    pid_ns.reset();
  }
};

namespace {

// The launcher: makes the namespaces, forks our init into them and waits for
// the control pipe to close.
[[noreturn]] void run_launcher(pid_t parent, int control, int report, const SandboxOptions& options) {
  die_with_parent(parent);
  close_other_fds({control, report});
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
    write_all(report, frame(WireWriter().add("error").add(errno_text("unshare")).take()));
    ::_exit(1);
  }
  // The first child after the unshare becomes pid 1 of the new PID namespace. The launcher itself
  // stays in the host's, and the init's death takes the namespace's other processes along.
  pid_t init = ::fork();
  if (init < 0) {
    write_all(report, frame(WireWriter().add("error").add(errno_text("fork init")).take()));
    ::_exit(1);
  }
  if (init == 0) {
    // Seen from inside, the launcher is no pid at all, so there is nothing to compare with.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(control);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    ::signal(SIGCHLD, no_op);
    // The host's /proc still names us by our host pid.
    char self[32] = {};
    // getpid() would say 1 in here. This must run before prepare_world, which mounts a new proc
    // over the one that still knows the host pid.
    ssize_t length = ::readlink("/proc/self", self, sizeof(self) - 1);
    std::optional<uid_t> account_id;
    std::string failure =
        length > 0
            ? prepare_world(options, static_cast<pid_t>(std::strtol(self, nullptr, 10)), account_id)
            : errno_text("readlink /proc/self");
    // The ready frame holds the host pid as text and then the account's id, with -1 for no
    // account. The constructor reads the fields in the same order.
    if (failure.empty()) {
      write_all(report, frame(WireWriter()
                                  .add("ready")
                                  .add(std::string(self, static_cast<std::size_t>(length)))
                                  .add_int(account_id ? std::int64_t{*account_id} : -1)
                                  .take()));
    } else {
      write_all(report, frame(WireWriter().add("error").add(failure).take()));
    }
    ::close(report);
    // Entered after a failure too: the init then stays until the control pipe closes, and
    // tear_down works the same way for a sandbox that never got ready.
    run_init();
  }
  ::close(report);
  char byte;
  // No byte is ever written to this pipe; the read returns when the last write end is closed, by
  // tear_down or by the test process's death. Joiners inherit a copy of that end and drop it in
  // close_other_fds. A joiner that kept it would hold off the end of file for as long as it lives.
  while (true) {
    ssize_t got = ::read(control, &byte, 1);
    if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  ::kill(init, SIGKILL);
  while (::waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)), inside_(std::make_unique<Inside>()) {
  Inside& in = *inside_;
  Pipe control = make_pipe();
  Pipe report = make_pipe();
  if (!control.read || !report.read) {
    in.failure = errno_text("pipe");
  } else {
    pid_t parent = ::getpid();
    pid_t launcher = ::fork();
    if (launcher < 0) {
      in.failure = errno_text("fork");
    } else if (launcher == 0) {
      run_launcher(parent, control.read.get(), report.write.get(), options_);
    } else {
      in.launcher = launcher;
      in.control = std::move(control.write);
      // Only the launcher needs these two ends. With our write end of the report closed, a setup
      // that dies early ends the pipe instead of running into SETUP_TIMEOUT.
      control.read.reset();
      report.write.reset();
      auto ready = read_frame(report.read.get(), Clock::now() + SETUP_TIMEOUT);
      std::string report_text = ready.value_or("");
      WireReader reader(report_text);
      auto kind = reader.next();
      auto detail = reader.next();
      auto account = reader.next_int();
      // A missing number and the -1 of a sandbox without the account both leave front_account
      // empty.
      if (account && *account >= 0) {
        in.front_account = AccountIds{static_cast<uid_t>(*account), static_cast<gid_t>(*account)};
      }
      if (!ready) {
        in.failure = "the sandbox's init sent no report";
      } else if (kind == "ready" && detail) {
        in.init_pid = static_cast<pid_t>(std::strtol(detail->c_str(), nullptr, 10));
        std::string ns = "/proc/" + *detail + "/ns/";
        // An open descriptor names the namespace itself, so later joins do not have to look the
        // init up by its pid again.
        in.mnt_ns.reset(::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
        in.pid_ns.reset(::open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC));
        char name[64] = {};
        ssize_t length = ::readlink((ns + "pid").c_str(), name, sizeof(name) - 1);
        if (!in.mnt_ns || !in.pid_ns || length <= 0) {
          in.failure = errno_text("open the namespaces of the sandbox's init");
        } else {
          in.pid_ns_name.assign(name, static_cast<std::size_t>(length));
        }
      } else {
        in.failure = detail.value_or("malformed report from the sandbox's init");
      }
    }
  }
  // A constructor can return no result, so the failure is recorded with the test, which runs on.
  // ready() tells whether the sandbox can be used.
  if (!in.failure.empty()) ADD_FAILURE() << "sandbox: " << in.failure;
}

Sandbox::~Sandbox() { inside_->tear_down(); }

bool Sandbox::ready() const { return inside_->failure.empty(); }

const std::string& Sandbox::pid_namespace() const { return inside_->pid_ns_name; }

std::optional<AccountIds> Sandbox::front_account() const { return inside_->front_account; }

// ---------------------------------------------------------------- service

::testing::AssertionResult Sandbox::start_service(const EnvOverrides& env) {
  Inside& in = *inside_;
  if (!ready()) return ::testing::AssertionFailure() << "sandbox not ready: " << in.failure;
  // `exit` is filled only by wait_service_exit, also by way of service_running. After a service
  // has ended, one of them must have seen its exit before the next can start.
  if (in.service && !in.service->exit) {
    return ::testing::AssertionFailure() << "a service is still running in this sandbox";
  }
  Inside::Service service;
  service.out = make_memfd("service-stdout");
  service.err = make_memfd("service-stderr");
  if (!service.out || !service.err) return ::testing::AssertionFailure() << errno_text("memfd_create");
  std::vector<std::pair<std::string, std::string>> base = {
      BASE_PATH,
      {"ZORV_HELPER_OWNER_UID", std::to_string(owner_uid())},
      {"ZORV_HELPER_OWNER_GID", std::to_string(owner_gid())}};
  // systemd sets this variable to the device and inode of the stream, as in "1:42", and a program
  // compares them with its own stderr. The memfd's numbers make the captured stderr pass that
  // comparison.
  if (options_.stderr_as_journal_stream) {
    struct stat st;
    if (::fstat(service.err.get(), &st) != 0) return ::testing::AssertionFailure() << errno_text("fstat");
    base.emplace_back("JOURNAL_STREAM", std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  std::vector<std::string> env_vars = build_env(base, env);
  int out = service.out.get();
  int err = service.err.get();
  gid_t gid = owner_gid();
  // The service runs as root but with the owner's group as its only one, as drop_to also clears
  // the supplementary groups.
  auto body = [&] { exec_inside(0, gid, out, err, {HELPER_PATH}, env_vars); };
  service.process = in.spawn(body, {out, err}, std::nullopt);
  if (service.process.pid < 0) {
    return ::testing::AssertionFailure() << "start the service: " << service.process.failure;
  }
  // NSpid lists the pid in each namespace, ours last.
  std::ifstream status("/proc/" + std::to_string(service.process.pid) + "/status");
  // A line "NSpid: 4711 2" leaves 2 in inside_pid, because each number read replaces the one
  // before.
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("NSpid:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    for (pid_t pid; fields >> pid;) service.inside_pid = pid;
  }
  in.service = std::move(service);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Sandbox::wait_for_socket(std::chrono::milliseconds timeout) {
  Inside& in = *inside_;
  if (!in.service) return ::testing::AssertionFailure() << "no service was started";
  pid_t service = in.service->inside_pid;
  // Root's connection is closed unanswered by the service and logs nothing.
  std::string outcome = as_root(
      [service, timeout] {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
          if (connect_unix(CONTROL_SOCKET).fd) return std::string("listening");
          // Signal 0 sends nothing and only asks whether the pid exists. ESRCH means that the
          // service has ended and its joiner has reaped it.
          if (::kill(service, 0) != 0 && errno == ESRCH) {
            // The attempt above may have come just before the socket opened, so one more decides
            // now that the started process is gone.
            if (connect_unix(CONTROL_SOCKET).fd) return std::string("listening");
            return std::string("the service ended");
          }
          std::this_thread::sleep_for(5ms);
        }
        // The call around this function gets 5 s more than the loop, so this text arrives rather
        // than the call's own report of a timeout.
        return "no connection within " + std::to_string(timeout.count()) + " ms";
      },
      timeout + 5s);
  if (outcome == "listening") return ::testing::AssertionSuccess();
  if (outcome == "the service ended") {
    auto status = wait_service_exit(5s);
    return ::testing::AssertionFailure() << "the service ended with "
                                         << (status ? describe_status(*status) : std::string("an unknown status"))
                                         << " before its socket accepted; its stderr:\n" << service_stderr();
  }
  return ::testing::AssertionFailure() << outcome << "; the service's stderr:\n" << service_stderr();
}

pid_t Sandbox::service_pid() const { return inside_->service ? inside_->service->process.pid : -1; }

pid_t Sandbox::service_pid_inside() const { return inside_->service ? inside_->service->inside_pid : -1; }

namespace {

// A child of `parent` in this /proc whose user is `uid`: the front.
pid_t child_running_as(const std::string& proc, pid_t parent, uid_t uid) {
  // Whole lines are compared for the parent, and the tab after the uid keeps 100 from matching
  // 1000. The first number of the Uid line is the real uid. A process that ends during the scan
  // yields no lines and is passed over.
  const std::string parent_line = "PPid:\t" + std::to_string(parent);
  const std::string uid_line = "Uid:\t" + std::to_string(uid) + "\t";
  DIR* dir = ::opendir(proc.c_str());
  if (dir == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(proc + "/" + name + "/status");
    bool child = false, account = false;
    for (std::string line; std::getline(status, line);) {
      if (line == parent_line) child = true;
      if (line.starts_with(uid_line)) account = true;
    }
    if (child && account) {
      found = static_cast<pid_t>(std::stol(name));
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

pid_t Sandbox::front_pid(std::chrono::milliseconds timeout) {
  const pid_t service = service_pid();
  const uid_t uid = front_account_id();
  // An id of 0 stands for no account here, and there is no front to look for then.
  if (service < 0 || uid == 0) return -1;
  for (auto deadline = Clock::now() + timeout;;) {
    // The search runs before the clock is checked, so a timeout of zero still makes one attempt.
    if (pid_t found = child_running_as("/proc", service, uid); found > 0) return found;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

pid_t Sandbox::front_pid_inside(std::chrono::milliseconds timeout) {
  const pid_t service = service_pid_inside();
  const uid_t uid = front_account_id();
  if (service < 0 || uid == 0) return -1;
  for (auto deadline = Clock::now() + timeout;;) {
    // The search runs in the sandbox, whose /proc numbers processes by the inner namespace, so
    // both the parent's pid and the result are inside pids. Each attempt is a process of its own,
    // and the number comes back as text.
    std::string found = as_root([service, uid] {
      return std::to_string(child_running_as("/proc", service, uid));
    });
    if (pid_t pid = static_cast<pid_t>(std::atol(found.c_str())); pid > 0) return pid;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(10ms);
  }
}

::testing::AssertionResult Sandbox::signal_service(int signal) {
  auto& service = inside_->service;
  if (!service) return ::testing::AssertionFailure() << "no service was started";
  if (service->exit) return ::testing::AssertionFailure() << "the service has already ended";
  // Not yet reported as ended, so its joiner has not reaped it: the pid is still its own.
  if (::kill(service->process.pid, signal) != 0) return ::testing::AssertionFailure() << errno_text("kill");
  return ::testing::AssertionSuccess();
}

std::optional<int> Sandbox::wait_service_exit(std::chrono::milliseconds timeout) {
  auto& service = inside_->service;
  if (!service) return std::nullopt;
  // The exit frame can be read only once, so later calls are answered from the stored status.
  if (service->exit) return service->exit;
  auto deadline = Clock::now() + timeout;
  // Poll first so that a running service keeps its report channel for a later wait.
  pollfd waiting{service->process.status.get(), POLLIN, 0};
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (::poll(&waiting, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return std::nullopt;
  // The poll above only says that something has arrived. The extra second lets the whole frame be
  // read even when the timeout was 0 or is used up.
  ExitReport exit = inside_->finish(service->process, deadline + 1s);
  if (exit.status < 0) {
    ADD_FAILURE() << "sandbox: waiting for the service: " << exit.failure;
    return std::nullopt;
  }
  service->exit = exit.status;
  return service->exit;
}

bool Sandbox::service_running() {
  if (!inside_->service) return false;
  // Not a pure question: if the service has ended, this stores its exit and reaps its joiner,
  // which clears the way for another start_service.
  return !wait_service_exit(0ms).has_value();
}

std::string Sandbox::service_stdout() const {
  return inside_->service ? read_memfd(inside_->service->out.get()) : std::string();
}

std::string Sandbox::service_stderr() const {
  return inside_->service ? read_memfd(inside_->service->err.get()) : std::string();
}

// ---------------------------------------------------------------- programs

RunResult Sandbox::run_helper(const std::vector<std::string>& args, const EnvOverrides& env,
                              std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{HELPER_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, env, timeout);
}

RunResult Sandbox::run_program(const std::vector<std::string>& argv, const EnvOverrides& env,
                               std::chrono::milliseconds timeout) {
  if (argv.empty()) {
    RunResult none;
    none.failure = "no program given";
    return none;
  }
  RunResult result = inside_->run(0, 0, argv, build_env({BASE_PATH}, env), timeout);
  // Recorded for a run that could not be made or ran out of time. A program that ends with a
  // non-zero code has no `failure` and is left for the test to judge.
  if (!result.failure.empty()) ADD_FAILURE() << "sandbox: run " << argv[0] << ": " << result.failure;
  return result;
}

// ---------------------------------------------------------------- code inside

std::string Sandbox::as_user(uid_t uid, gid_t gid, std::function<std::string()> fn, std::chrono::milliseconds timeout) {
  std::string out = inside_->call(uid, gid, fn, timeout);
  // The prefix is the one sign of a failed call, so a function run inside must not return text
  // that begins with it.
  if (out.starts_with("sandbox: ")) ADD_FAILURE() << out;
  return out;
}

std::string Sandbox::as_owner(std::function<std::string()> fn, std::chrono::milliseconds timeout) {
  return as_user(owner_uid(), owner_gid(), std::move(fn), timeout);
}

std::string Sandbox::as_root(std::function<std::string()> fn, std::chrono::milliseconds timeout) {
  return as_user(0, 0, std::move(fn), timeout);
}

HttpResult Sandbox::http(const HttpRequest& request) { return http_as(owner_uid(), owner_gid(), request); }

HttpResult Sandbox::http_as(uid_t uid, gid_t gid, const HttpRequest& request) {
  // The lambda runs in a forked child, which works on its own copy of the request; nothing but the
  // encoded string gets back. The 10 s on top let the client's own timeout end the exchange first,
  // so the result carries its error.
  return decode_http_result(
      as_user(uid, gid, [&] { return encode(http_request(request)); }, request.timeout + 10s));
}

RawResult Sandbox::raw(const RawRequest& request) { return raw_as(owner_uid(), owner_gid(), request); }

RawResult Sandbox::raw_as(uid_t uid, gid_t gid, const RawRequest& request) {
  return decode_raw_result(as_user(uid, gid, [&] { return encode(raw_exchange(request)); }, request.timeout + 10s));
}

// ---------------------------------------------------------------- files

namespace {
::testing::AssertionResult outcome(const std::string& failure) {
  // The file functions return an empty text for success and the reason otherwise.
  if (failure.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << failure;
}
}  // namespace

::testing::AssertionResult Sandbox::write_file(const std::string& path, const std::string& content, mode_t mode,
                                               uid_t uid, gid_t gid) {
  // Goes to inside_->call and not through as_root, so a failure is only returned to the caller and
  // not also recorded with ADD_FAILURE.
  return outcome(inside_->call(0, 0, [&] { return write_file_inside(path, content, mode, uid, gid); }, 30s));
}

::testing::AssertionResult Sandbox::make_directory(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  return outcome(inside_->call(0, 0, [&] {
    ::umask(0);
    // The child inherits the test process's umask, which is cleared above because mkdir would
    // otherwise take its bits off `mode`.
    if (!make_parents(path)) return errno_text("make parents of " + path);
    if (::mkdir(path.c_str(), mode) != 0) return errno_text("mkdir " + path);
    if (::chown(path.c_str(), uid, gid) != 0) return errno_text("chown " + path);
    return std::string();
  }, 30s));
}

::testing::AssertionResult Sandbox::make_symlink(const std::string& target, const std::string& path) {
  return outcome(inside_->call(0, 0, [&] {
    // The target is stored as given and need not exist. Missing parents of `path` are an error
    // here, as they are not made.
    if (::symlink(target.c_str(), path.c_str()) != 0) return errno_text("symlink " + path);
    return std::string();
  }, 30s));
}

::testing::AssertionResult Sandbox::remove(const std::string& path) {
  return outcome(inside_->call(0, 0, [&] {
    // Removes a file, a symbolic link itself or an empty directory; one with entries in it is an
    // error.
    if (::remove(path.c_str()) != 0) return errno_text("remove " + path);
    return std::string();
  }, 30s));
}

std::optional<std::string> Sandbox::read_file(const std::string& path) {
  std::string out = as_root([&] {
    std::ifstream in(path, std::ios::binary);
    // The leading word tells an empty file, which is found with empty content, from one that
    // cannot be opened.
    if (!in) return WireWriter().add("missing").take();
    std::ostringstream content;
    content << in.rdbuf();
    return WireWriter().add("found").add(content.str()).take();
  });
  WireReader reader(out);
  auto kind = reader.next();
  auto content = reader.next();
  if (kind == "found" && content) return content;
  return std::nullopt;
}

std::optional<FileInfo> Sandbox::file_info(const std::string& path) {
  std::string out = as_root([&] {
    struct stat st {};
    // lstat does not follow a symbolic link at the path, so a test sees the link's own type, owner
    // and size.
    if (::lstat(path.c_str(), &st) != 0) return WireWriter().add("missing").take();
    return WireWriter().add("found").add_int(st.st_mode).add_int(st.st_uid).add_int(st.st_gid).add_int(st.st_size).take();
  });
  WireReader reader(out);
  if (reader.next() != "found") return std::nullopt;
  FileInfo info;
  info.mode = static_cast<mode_t>(reader.next_int().value_or(0));
  info.uid = static_cast<uid_t>(reader.next_int().value_or(0));
  info.gid = static_cast<gid_t>(reader.next_int().value_or(0));
  info.size = static_cast<off_t>(reader.next_int().value_or(0));
  // The zeros filled in above for missing numbers would look like a real file of root's, so the
  // reader's state is checked before they are handed out.
  if (!reader.ok()) return std::nullopt;
  return info;
}

std::vector<std::string> Sandbox::list_directory(const std::string& path) {
  std::string out = as_root([&] {
    WireWriter writer;
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as an empty one. The names are
    // sorted below because readdir promises no order.
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) writer.add(name);
    return writer.take();
  });
  std::vector<std::string> names;
  WireReader reader(out);
  while (!reader.at_end()) {
    auto name = reader.next();
    if (!name) break;
    names.push_back(std::move(*name));
  }
  return names;
}

::testing::AssertionResult Sandbox::listen_socket(const std::string& path, uid_t uid, gid_t gid) {
  Inside& in = *inside_;
  if (!ready()) return ::testing::AssertionFailure() << "sandbox not ready: " << in.failure;
  Pipe result = make_pipe();
  if (!result.read) return ::testing::AssertionFailure() << errno_text("pipe");
  int result_write = result.write.get();
  auto body = [&] {
    auto fail = [&](const std::string& what) {
      write_all(result_write, frame(what));
      ::_exit(1);
    };
    // The ids are dropped before the bind, so the socket's file belongs to `uid` and `gid`.
    if (auto dropped = drop_to(uid, gid); !dropped.empty()) fail(dropped);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte must be left for the terminator, which the zeroed address supplies: with the 108
    // bytes of Linux the longest path is 107.
    if (path.size() >= sizeof(address.sun_path)) fail("path too long: " + path);
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno_text("socket"));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) fail(errno_text("bind " + path));
    if (::listen(fd, 64) != 0) fail(errno_text("listen " + path));
    // An empty frame means success and is sent only after listen, so clients can connect as soon
    // as the method has returned.
    write_all(result_write, frame(""));
    ::close(result_write);
    // Connections are held open, never read: the socket only has to be there.
    std::vector<int> held;
    for (;;) {
      int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      // Up to 256 connections stay open; later ones are accepted and closed at once, which bounds
      // the descriptors in use.
      if (connection >= 0 && held.size() < 256) held.push_back(connection);
      else if (connection >= 0) ::close(connection);
    }
  };
  Spawned spawned = in.spawn(body, {result_write}, std::nullopt);
  result.write.reset();
  if (spawned.pid < 0) return ::testing::AssertionFailure() << "listen on " << path << ": " << spawned.failure;
  auto answer = read_frame(result.read.get(), Clock::now() + SETUP_TIMEOUT);
  // The holder lives until the sandbox goes; its joiner is reaped then.
  if (answer && answer->empty()) {
    in.holders.push_back(std::move(spawned));
    return ::testing::AssertionSuccess();
  }
  // The child ends by itself after it has sent a reason, so its exit is normally here at once and
  // the joiner can be reaped.
  in.finish(spawned, Clock::now() + 5s);
  return ::testing::AssertionFailure() << "listen on " << path << ": " << answer.value_or("no report");
}

}  // namespace velora::test
