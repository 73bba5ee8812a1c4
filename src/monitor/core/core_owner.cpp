#include "monitor/core/core_owner.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velora {

namespace {
// On 32-bit targets the plain calls take 16-bit ids; the ...32 ones take full ids.
#ifdef SYS_setresgid32
constexpr long SET_RES_GID = SYS_setresgid32;
constexpr long SET_RES_UID = SYS_setresuid32;
#else
constexpr long SET_RES_GID = SYS_setresgid;
constexpr long SET_RES_UID = SYS_setresuid;
#endif
}  // namespace

void adopt_core_owner(Command& command, std::uint32_t uid, std::uint32_t gid) {
  // Raw system calls: this runs between fork and exec, where the child is the
  // only thread and glibc's setxid machinery, which signals other threads, has
  // nothing to do.
  command.before_exec = [uid, gid]() -> int {
    // The service holds CAP_SETPCAP only to empty its front's bounding set;
    // a Core has no use for it.
    if (::prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) == 1 &&
        ::prctl(PR_CAPBSET_DROP, CAP_SETPCAP, 0, 0, 0) != 0) {
      return errno;
    }
    if (::syscall(SET_RES_GID, static_cast<gid_t>(gid), gid_t{0}, gid_t{0}) != 0) return errno;
    if (::syscall(SET_RES_UID, static_cast<uid_t>(uid), uid_t{0}, uid_t{0}) != 0) return errno;
    return 0;
  };
}

}  // namespace velora
