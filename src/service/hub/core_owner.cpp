#include "service/hub/core_owner.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velora {

void adopt_core_owner(Command& command, std::uint32_t uid, std::uint32_t gid) {
  // Raw system calls: this runs between fork and exec, where the child is the
  // only thread and glibc's setxid machinery, which signals other threads, has
  // nothing to do.
  command.before_exec = [uid, gid]() -> int {
    if (::syscall(SYS_setresgid, static_cast<gid_t>(gid), gid_t{0}, gid_t{0}) != 0) return errno;
    if (::syscall(SYS_setresuid, static_cast<uid_t>(uid), uid_t{0}, uid_t{0}) != 0) return errno;
    return 0;
  };
}

}  // namespace velora
