#include "front/filesystem_view.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "support/error.hpp"

namespace velora::front {
namespace {

// Made in the new namespace only: the host's /tmp is left as it is.
constexpr const char* NEW_ROOT = "/tmp";
constexpr unsigned long LOCKED_DOWN = MS_NOSUID | MS_NODEV | MS_NOEXEC;

Result<void> failed(const std::string& step) { return Error::last_os_error().context(step); }

Result<void> make_directories(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return failed("make " + prefix);
    if (slash == std::string::npos) return {};
  }
}

Result<void> bind_read_only(const std::string& directory) {
  std::string target = std::string(NEW_ROOT) + directory;
  if (auto made = make_directories(target); !made) return made;
  if (::mount(directory.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return failed("bind " + directory);
  }
  if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | LOCKED_DOWN,
              nullptr) != 0) {
    return failed("make " + directory + " read-only");
  }
  return {};
}

}  // namespace

Result<void> confine_filesystem_view(const std::vector<std::string>& directories) {
  if (::unshare(CLONE_NEWNS) != 0) return failed("make a mount namespace for the front");
  // Nothing done here may reach back to the host's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failed("make the front's mounts private");
  }
  if (::mount("none", NEW_ROOT, "tmpfs", LOCKED_DOWN, "mode=0755,size=256k") != 0) {
    return failed("mount the front's root");
  }
  for (const auto& directory : directories) {
    if (directory.empty() || directory.front() != '/') {
      return Error("the front's view takes absolute paths, not " + directory);
    }
    if (directory == "/") return Error("the front's view cannot hold the whole file system");
    if (auto bound = bind_read_only(directory); !bound) return bound;
  }
  std::string proc = std::string(NEW_ROOT) + "/proc";
  if (::mkdir(proc.c_str(), 0555) != 0) return failed("make " + proc);
  if (::mount("proc", proc.c_str(), "proc", LOCKED_DOWN, "hidepid=invisible,subset=pid") != 0) {
    return failed("mount the front's /proc");
  }
  if (::chdir(NEW_ROOT) != 0) return failed("enter the front's root");
  // The old root goes beneath the new one, then away.
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return failed("make the front's root its root");
  if (::umount2(".", MNT_DETACH) != 0) return failed("let go of the host's file system");
  if (::chdir("/") != 0) return failed("enter the front's root");
  if (::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY | LOCKED_DOWN, nullptr) != 0) {
    return failed("make the front's root read-only");
  }
  return {};
}

}  // namespace velora::front
