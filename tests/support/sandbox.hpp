#pragma once
// READY
//
// A private world for one integration test: its own mount namespace with
// tmpfs on /run, /tmp, /etc/systemd/system and /opt, private copies of the
// account files that hold the front's system account, and its own PID
// namespace whose PID 1 is a small init of ours. Destroying the Sandbox kills
// that init, which ends every process inside (a leaked Core included), and the
// mounts go with the last process.
//
// The test process never joins: every action inside runs in a forked child
// that joins both namespaces and forks again, so that the grandchild lives in
// the PID namespace. Results come back through pipes, each wait with a deadline.
// A Sandbox is driven from the test's own thread, one call at a time.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.hpp"
#include "test_paths.hpp"

namespace velora::test {

using namespace std::chrono_literals;

inline constexpr const char* HELPER_DIR = "/opt/velora";
inline constexpr const char* HELPER_PATH = "/opt/velora/VeloraHelperService";
inline constexpr const char* CORE_PATH = "/opt/velora/ZorvCore";
inline constexpr const char* RUNTIME_DIR = "/run/zorv";
inline constexpr const char* UNIT_DIR = "/etc/systemd/system";
inline constexpr const char* UNIT_PATH = "/etc/systemd/system/zorv-helper.service";

// The system account the service's front runs as.
inline constexpr const char* FRONT_ACCOUNT_NAME = "_zorv-helper";

// What lies at /opt/velora/ZorvCore.
enum class CoreKind { File, None, Directory };

struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ExtraFile {
  std::string path{};  // inside; missing parent directories are made root-owned 0755
  std::string content{};
  mode_t mode = 0644;
  uid_t uid = 0;
  gid_t gid = 0;
};

struct SandboxOptions {
  uid_t owner_uid = 1000;
  gid_t owner_gid = 1000;
  // /run/zorv as systemd makes it: mode 0755, root:owner_gid.
  bool runtime_dir = true;
  // The program copied to /opt/velora/VeloraHelperService.
  std::string helper = HELPER_BINARY;
  CoreKind core = CoreKind::File;
  // The file copied to /opt/velora/ZorvCore when `core` is File.
  std::string core_source = CORE_DOUBLE;
  std::vector<ExtraFile> extra_files{};
  // The service's JOURNAL_STREAM names its standard error, as when the
  // service manager connects it to the journal.
  bool stderr_as_journal_stream = false;
  // /etc/passwd and /etc/group, and /etc/shadow and /etc/gshadow where the
  // host has them, are always private copies bind-mounted over the host's,
  // which are never written. They hold FRONT_ACCOUNT_NAME, a user whose
  // primary group is a group of that name, with ids of this sandbox's own
  // (see front_account()); false leaves the account out of them, even where
  // the host has one.
  bool with_front_account = true;
};

// Environment changes over the base (PATH, and for the service the owner
// variables): a value sets the variable, nullopt removes it. Values are bytes.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunResult {
  int status = -1;  // wait status; -1 when the program could not be run or timed out
  std::string out{};
  std::string err{};
  std::string failure{};  // why status is -1

  bool exited(int code) const;
};

struct FileInfo {
  mode_t mode = 0;  // st_mode: type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  off_t size = 0;

  mode_t permissions() const { return mode & 07777; }
  bool is_socket() const { return S_ISSOCK(mode); }
  bool is_directory() const { return S_ISDIR(mode); }
  bool is_regular() const { return S_ISREG(mode); }
};

// "exit status: 1", "signal: 9 (SIGKILL)".
std::string describe_status(int wait_status);

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // False when the sandbox could not be made (a test failure is recorded then).
  bool ready() const;
  const SandboxOptions& options() const { return options_; }
  uid_t owner_uid() const { return options_.owner_uid; }
  gid_t owner_gid() const { return options_.owner_gid; }
  // The PID namespace's identity ("pid:[4026532001]"), as /proc/PID/ns/pid reads.
  const std::string& pid_namespace() const;
  // The front's account inside: uid and gid are one number, 2000000000 plus
  // the host pid of the sandbox's init (stepped by the kernel's largest pid
  // past ids the host's account files or the owner hold), so that sandboxes
  // alive at once never share it: the kernel counts a uid's threads across
  // the machine. nullopt when the options leave the account out.
  std::optional<AccountIds> front_account() const;

  // --- the service: the helper with no argument, as systemd runs it ---
  // Root, gid = owner gid, no supplementary groups, working directory /,
  // environment PATH, ZORV_HELPER_OWNER_UID/GID and the overrides; stdin
  // /dev/null, stdout and stderr captured. One service at a time; a new one
  // may start after the last has been waited for.
  ::testing::AssertionResult start_service(const EnvOverrides& env = {});
  // Until the control socket accepts connections; false when the service
  // ends first or the time runs out.
  ::testing::AssertionResult wait_for_socket(std::chrono::milliseconds timeout = 10s);
  pid_t service_pid() const;         // as the host sees it
  pid_t service_pid_inside() const;  // as the sandbox sees it
  // The service's front, the process that serves its socket as the front's
  // account, once it runs (as the host and as the sandbox sees it), or -1.
  pid_t front_pid(std::chrono::milliseconds timeout = 5s);
  pid_t front_pid_inside(std::chrono::milliseconds timeout = 5s);
  // The account's uid, or 0 when the options leave it out.
  uid_t front_account_id() const {
    auto ids = front_account();
    return ids ? ids->uid : 0;
  }
  ::testing::AssertionResult signal_service(int signal);
  // The wait status, or nullopt if it still runs after the timeout.
  std::optional<int> wait_service_exit(std::chrono::milliseconds timeout = 10s);
  bool service_running();
  std::string service_stdout() const;
  std::string service_stderr() const;

  // --- the helper with arguments, as root (gid 0), waited for ---
  RunResult run_helper(const std::vector<std::string>& args, const EnvOverrides& env = {},
                       std::chrono::milliseconds timeout = 30s);
  // Any program inside, as root; `argv[0]` is the path.
  RunResult run_program(const std::vector<std::string>& argv, const EnvOverrides& env = {},
                        std::chrono::milliseconds timeout = 30s);

  // --- code inside: fn runs in a child in the sandbox under these numeric
  // ids (no passwd entry needed, no supplementary groups) and its string comes
  // back. A child that dies, throws or overruns returns a failure text that
  // starts with "sandbox: ", and the test fails. The file operations below
  // report what went wrong in their AssertionResult. ---
  std::string as_user(uid_t uid, gid_t gid, std::function<std::string()> fn,
                      std::chrono::milliseconds timeout = 30s);
  std::string as_owner(std::function<std::string()> fn, std::chrono::milliseconds timeout = 30s);
  std::string as_root(std::function<std::string()> fn, std::chrono::milliseconds timeout = 30s);

  // --- clients of the control socket, as the owner or as given ids ---
  HttpResult http(const HttpRequest& request);
  HttpResult http_as(uid_t uid, gid_t gid, const HttpRequest& request);
  RawResult raw(const RawRequest& request);
  RawResult raw_as(uid_t uid, gid_t gid, const RawRequest& request);

  // --- files inside, as root ---
  ::testing::AssertionResult write_file(const std::string& path, const std::string& content, mode_t mode = 0644,
                  uid_t uid = 0, gid_t gid = 0);
  ::testing::AssertionResult make_directory(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
  ::testing::AssertionResult make_symlink(const std::string& target, const std::string& path);
  ::testing::AssertionResult remove(const std::string& path);  // a file, or an empty directory
  std::optional<std::string> read_file(const std::string& path);
  // lstat: a symbolic link is described as itself.
  std::optional<FileInfo> file_info(const std::string& path);
  bool exists(const std::string& path) { return file_info(path).has_value(); }
  // Names in the directory, sorted, without "." and "..".
  std::vector<std::string> list_directory(const std::string& path);

  // A Unix socket bound at `path` by a process running as uid/gid (so the
  // file is theirs), listening and accepting until the sandbox goes.
  ::testing::AssertionResult listen_socket(const std::string& path, uid_t uid, gid_t gid);
  ::testing::AssertionResult listen_owner_socket(const std::string& path) {
    return listen_socket(path, owner_uid(), owner_gid());
  }

  struct Inside;

 private:
  SandboxOptions options_;
  std::unique_ptr<Inside> inside_;
};

}  // namespace velora::test
