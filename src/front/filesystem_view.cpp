#include "front/filesystem_view.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "support/error.hpp"
#include "support/unique_fd.hpp"

namespace velora::front {
namespace {

// The kernel's structures, as its interface fixes them; the ruleset's is
// extensible, and a shorter one handles file system rights only.
struct RulesetAttributes {
  std::uint64_t handled_access_fs;
};
struct [[gnu::packed]] PathBeneathAttributes {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr unsigned CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr std::uint64_t READ_FILE = 1ULL << 2;
constexpr std::uint64_t READ_DIR = 1ULL << 3;
// Every file system right of the first version (execute, write, read, and
// making and removing each kind of entry)...
constexpr std::uint64_t RIGHTS_OF_VERSION_1 = (1ULL << 13) - 1;
// ...then linking or renaming across directories (2), truncating (3) and
// device ioctls (5).
constexpr std::uint64_t REFER = 1ULL << 13;
constexpr std::uint64_t TRUNCATE = 1ULL << 14;
constexpr std::uint64_t IOCTL_DEV = 1ULL << 15;

std::uint64_t handled_rights(long version) {
  std::uint64_t rights = RIGHTS_OF_VERSION_1;
  if (version >= 2) rights |= REFER;
  if (version >= 3) rights |= TRUNCATE;
  if (version >= 5) rights |= IOCTL_DEV;
  return rights;
}

Result<void> allow_reading_beneath(int ruleset, const std::string& directory) {
  UniqueFd path(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!path) return Error::last_os_error().context("open " + directory + " for the front's view");
  PathBeneathAttributes rule{READ_FILE | READ_DIR, path.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset, RULE_PATH_BENEATH, &rule, 0) != 0) {
    return Error::last_os_error().context("let the front read " + directory);
  }
  return {};
}

}  // namespace

Result<bool> confine_filesystem_view(const std::vector<std::string>& directories) {
  long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, CREATE_RULESET_VERSION);
  if (version < 0) {
    // EPERM: a container manager's own filter refuses the calls, as it
    // would on a kernel that lacks them.
    if (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM) return false;
    return Error::last_os_error().context("ask the kernel for Landlock");
  }
  RulesetAttributes attributes{handled_rights(version)};
  UniqueFd ruleset(
      static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
  if (!ruleset) return Error::last_os_error().context("make the front's file system rules");
  for (const auto& directory : directories) {
    if (directory.empty() || directory.front() != '/') {
      return Error("the front's view takes absolute paths, not " + directory);
    }
    if (auto allowed = allow_reading_beneath(ruleset.get(), directory); !allowed) {
      return std::move(allowed).error();
    }
  }
  if (auto allowed = allow_reading_beneath(ruleset.get(), "/proc/" + std::to_string(::getpid()));
      !allowed) {
    return std::move(allowed).error();
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return Error::last_os_error().context("confine the front's view of the file system");
  }
  return true;
}

}  // namespace velora::front
