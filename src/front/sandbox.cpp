#include "front/sandbox.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "channel/front_account.hpp"
#include "front/filesystem_view.hpp"
#include "front/syscall_filter.hpp"

namespace velora::front {

using channel::find_front_account;
using channel::FrontAccount;

namespace {

bool filesystem_confined = false;

Result<void> close_all_but(std::vector<int> kept) {
  for (int fd : kept) {
    if (::fcntl(fd, F_GETFD) < 0) {
      return Error::last_os_error().context("keep descriptor " + std::to_string(fd));
    }
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  unsigned first = 0;
  for (int fd : kept) {
    auto at = static_cast<unsigned>(fd);
    if (at > first && ::close_range(first, at - 1, 0) != 0) {
      return Error::last_os_error().context("close the descriptors the front does not keep");
    }
    first = at + 1;
  }
  if (::close_range(first, UINT_MAX, 0) != 0) {
    return Error::last_os_error().context("close the descriptors the front does not keep");
  }
  return {};
}

Result<void> set_limit(int resource, rlim_t value, const char* step) {
  rlimit limit{value, value};
  if (::setrlimit(resource, &limit) != 0) return Error::last_os_error().context(step);
  return {};
}

// Capabilities past the last one this kernel knows read as EINVAL.
bool capability_exists(int capability) {
  return ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0 || errno != EINVAL;
}

Result<void> empty_bounding_and_ambient_sets() {
  for (int capability = 0; capability_exists(capability); ++capability) {
    if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 &&
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
      return Error::last_os_error().context("drop capability " + std::to_string(capability) +
                                            " from the bounding set");
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
    return Error::last_os_error().context("clear the ambient capabilities");
  }
  return {};
}

using CapabilitySets = __user_cap_data_struct[_LINUX_CAPABILITY_U32S_3];

Result<void> empty_capability_sets() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapabilitySets none{};
  if (::syscall(SYS_capset, &header, none) != 0) {
    return Error::last_os_error().context("clear the capabilities");
  }
  return {};
}

Result<void> take_account_ids(const FrontAccount& account) {
  // Off already unless someone set it: with it, capabilities would outlive
  // the change of user id.
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
    return Error::last_os_error().context("clear keep-capabilities");
  }
  if (::setgroups(0, nullptr) != 0) {
    return Error::last_os_error().context("drop the supplementary groups");
  }
  if (::setresgid(account.gid, account.gid, account.gid) != 0) {
    return Error::last_os_error().context("set the group ids to " + std::to_string(account.gid));
  }
  if (::setresuid(account.uid, account.uid, account.uid) != 0) {
    return Error::last_os_error().context("set the user ids to " + std::to_string(account.uid));
  }
  return {};
}

// Reads back what the steps before were to achieve: a kernel or a library
// that silently did less must not leave the front with more.
Result<void> check_confinement(const FrontAccount& account) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 ||
      ruid != account.uid || euid != account.uid || suid != account.uid || rgid != account.gid ||
      egid != account.gid || sgid != account.gid) {
    return Error("the front's ids are not the account's");
  }
  if (::getgroups(0, nullptr) != 0) return Error("the front kept supplementary groups");
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  CapabilitySets sets{};
  if (::syscall(SYS_capget, &header, sets) != 0) {
    return Error::last_os_error().context("read the front's capabilities");
  }
  for (const auto& set : sets) {
    if (set.effective != 0 || set.permitted != 0 || set.inheritable != 0) {
      return Error("the front kept capabilities");
    }
  }
  for (int capability = 0; capability_exists(capability); ++capability) {
    if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0) != 0) {
      return Error("the front kept capability " + std::to_string(capability));
    }
  }
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return Error("no_new_privs is not set");
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return Error("the front is dumpable");
  if (::setresgid(0, 0, 0) == 0 || ::setresuid(0, 0, 0) == 0) {
    return Error("the front could take root's ids back");
  }
  return {};
}

}  // namespace

bool filesystem_view_confined() { return filesystem_confined; }

Result<void> enter_front_sandbox(const SandboxPlan& plan) {
  auto account = find_front_account(plan.owner);
  if (!account) return std::move(account).error();
  // After the look-up, so that nothing the name service left open stays.
  if (auto closed = close_all_but({0, 1, 2, plan.connections, plan.channel}); !closed) {
    return closed;
  }
  if (auto limited = set_limit(RLIMIT_CORE, 0, "forbid core files"); !limited) return limited;
  if (auto limited =
          set_limit(RLIMIT_NPROC, rlim_t{plan.max_threads} + 1, "limit the front's threads");
      !limited) {
    return limited;
  }
  // While root still has CAP_SETPCAP, which dropping from the bounding set needs.
  if (auto emptied = empty_bounding_and_ambient_sets(); !emptied) return emptied;
  if (auto taken = take_account_ids(*account); !taken) return taken;
  // The change of user id emptied the permitted and effective sets; the
  // inheritable one is left as it was.
  if (auto emptied = empty_capability_sets(); !emptied) return emptied;
  // The change of ids reset it to the system's default, so it comes after.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error::last_os_error().context("make the front not dumpable");
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return Error::last_os_error().context("set no_new_privs");
  }
  if (auto checked = check_confinement(*account); !checked) return checked;
  // Once no_new_privs is set, which Landlock asks of an unprivileged caller.
  if (!plan.visible_directories.empty()) {
    auto confined = confine_filesystem_view(plan.visible_directories);
    if (!confined) return std::move(confined).error();
    filesystem_confined = *confined;
  }
  return install_front_syscall_filter(::getpid());
}

}  // namespace velora::front
