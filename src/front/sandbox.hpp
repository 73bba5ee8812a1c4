#pragma once
// The front's confinement: the process that reads every byte a client sends
// runs as its own system account, with no capability, no way back to root,
// no new program or process, and only the system calls it makes.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "shared/owner_identity.hpp"
#include "support/result.hpp"

namespace velora::front {

struct SandboxPlan {
  // The descriptors the front serves with; they and the standard three stay
  // open, every other descriptor is closed.
  int connections = -1;
  int channel = -1;
  // Threads the front starts after entering (its event loops and blocking
  // pool at their most). The account's task limit is set to these and the
  // calling thread: the kernel counts threads against RLIMIT_NPROC too, so a
  // limit of 0 would leave the front no thread at all. New processes are
  // refused by the system call filter.
  unsigned max_threads = 0;
  // When not empty, the only directories the front sees (see
  // filesystem_view.hpp); empty leaves the file system as it is.
  std::vector<std::string> visible_directories = {};
  // The front's account must not share an id with the owner.
  OwnerIdentity owner = {};
};

// Makes the calling process the front, in this order: looks up FRONT_ACCOUNT,
// closes every descriptor but the plan's, sets RLIMIT_CORE to 0 and
// RLIMIT_NPROC as above, empties the bounding and ambient capability sets,
// drops the supplementary groups, takes the account's group and user ids
// (real, effective and saved), empties the remaining capability sets, makes
// the process not dumpable and sets no_new_privs, checks all of it (root's
// ids must be out of reach), confines what it may open to the plan's
// directories (see filesystem_view.hpp), and installs the system call filter (see
// syscall_filter.hpp).
//
// To be called as root, single-threaded: before any thread exists, since
// ids, limits and the filter are taken per thread. On failure the process
// may be left part-way and must end without reading a client's byte.
Result<void> enter_front_sandbox(const SandboxPlan& plan);

// Whether the last enter_front_sandbox() confined the file system view: a
// kernel without Landlock leaves the rest of the sandbox to hold.
bool filesystem_view_confined();

}  // namespace velora::front
