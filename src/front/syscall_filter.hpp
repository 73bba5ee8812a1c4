#pragma once
// The front's system call allow-list: what an event-loop server with
// threads needs, on descriptors it was given, and nothing that creates a
// socket, a process or a program, changes ids, or reaches another process.

#include <sys/types.h>

#include "support/result.hpp"

namespace velora::front {

// Installs the filter on the calling thread, and so on every thread it
// starts later. `self` is the process's own pid, the one process that kill
// and tgkill may reach. A call outside the list kills the whole process
// (SIGSYS), except clone3, which fails with ENOSYS so that the C library
// falls back to clone, whose flags the filter can see. Needs no_new_privs
// (or CAP_SYS_ADMIN).
Result<void> install_front_syscall_filter(pid_t self);

}  // namespace velora::front
