#include "front/syscall_filter.hpp"

#include <fcntl.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace velora::front {
namespace {

struct FilterRelease {
  void operator()(void* filter) const { seccomp_release(filter); }
};
using Filter = std::unique_ptr<void, FilterRelease>;

// Arguments the kernel reads as 32-bit values are compared on their low
// half only, whatever the upper half of the register holds.
constexpr scmp_datum_t LOW_HALF = 0xFFFFFFFF;

// Calls allowed with any arguments. Each is about memory, time, threads,
// signals to the process itself, or descriptors the process already holds.
constexpr int ANY_ARGUMENTS[] = {
    // Reads and writes on what the front holds: connections, the channel,
    // the event loop's descriptors, the standard streams.
    SCMP_SYS(read),
    SCMP_SYS(readv),
    SCMP_SYS(write),
    SCMP_SYS(writev),
    SCMP_SYS(close),
    SCMP_SYS(lseek),
    // The connections the monitor hands over, their requests and replies;
    // the front holds no listener and accepts nothing.
    SCMP_SYS(recvfrom),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendto),
    SCMP_SYS(sendmsg),
    SCMP_SYS(shutdown),
    SCMP_SYS(getsockname),
    SCMP_SYS(getpeername),
    SCMP_SYS(getsockopt),
    // The event loop: epoll, its wake-up eventfd, the connections' timerfds,
    // poll for a synchronous wait, the pipe of the signal listeners.
    SCMP_SYS(epoll_create),
    SCMP_SYS(epoll_create1),
    SCMP_SYS(epoll_ctl),
    SCMP_SYS(epoll_wait),
    SCMP_SYS(epoll_pwait),
    SCMP_SYS(epoll_pwait2),
    SCMP_SYS(eventfd),
    SCMP_SYS(eventfd2),
    SCMP_SYS(timerfd_create),
    SCMP_SYS(timerfd_settime),
    SCMP_SYS(timerfd_gettime),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(pipe),
    SCMP_SYS(pipe2),
    // Files it reads: the Core file for the ping, its own image's path,
    // /proc/self for its memory figures.
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(statx),
    SCMP_SYS(readlink),
    SCMP_SYS(readlinkat),
    // Memory; mmap and mprotect are below, without PROT_EXEC.
    SCMP_SYS(brk),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    // Threads: their locks, the C library's per-thread set-up, waits.
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(nanosleep),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(gettid),
    SCMP_SYS(getpid),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    // Clocks, where the vDSO falls back to the kernel.
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    // Signal handling within the process.
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(restart_syscall),
    // Reading its own ids, limits and random bytes.
    SCMP_SYS(getuid),
    SCMP_SYS(geteuid),
    SCMP_SYS(getgid),
    SCMP_SYS(getegid),
    SCMP_SYS(getresuid),
    SCMP_SYS(getresgid),
    SCMP_SYS(getrlimit),
    SCMP_SYS(getrandom),
};

class FilterBuilder {
 public:
  explicit FilterBuilder(scmp_filter_ctx filter) : filter_(filter) {}

  void allow(int call, std::initializer_list<scmp_arg_cmp> conditions = {}) {
    add(SCMP_ACT_ALLOW, call, conditions);
  }
  void fail(int call, int errnum) {
    add(SCMP_ACT_ERRNO(static_cast<std::uint32_t>(errnum)), call, {});
  }

  // The first failure, as a negative errno; 0 when every rule went in.
  int status() const { return status_; }

 private:
  void add(std::uint32_t action, int call, std::initializer_list<scmp_arg_cmp> conditions) {
    if (status_ != 0) return;
    status_ = seccomp_rule_add_array(filter_, action, call,
                                     static_cast<unsigned>(conditions.size()), conditions.begin());
  }

  scmp_filter_ctx filter_;
  int status_ = 0;
};

void add_rules(FilterBuilder& rules, pid_t self) {
  for (int call : ANY_ARGUMENTS) rules.allow(call);

  // No page is made executable: the front runs the code it was started with.
  rules.allow(SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  rules.allow(SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});

  // Files are opened for reading only: nothing is created, written or cut.
  constexpr scmp_datum_t WRITING = O_ACCMODE | O_CREAT | O_TRUNC;
  rules.allow(SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, WRITING, 0)});
  rules.allow(SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, WRITING, 0)});

  // Descriptor flags, and non-blocking mode the way the event loop sets it.
  for (scmp_datum_t command : {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD_CLOEXEC}) {
    rules.allow(SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_MASKED_EQ, LOW_HALF, command)});
  }
  // FIONBIO and FIONREAD for sockets; TCGETS is how the C library asks
  // whether a stream is a terminal. No other request, so none that could
  // push input into a terminal the standard streams may be.
  for (scmp_datum_t request : {FIONBIO, FIONREAD, TCGETS}) {
    rules.allow(SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_MASKED_EQ, LOW_HALF, request)});
  }

  // Threads only: a clone without CLONE_THREAD would be a new process.
  rules.allow(SCMP_SYS(clone), {SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)});
  // clone3 passes its flags in memory the filter cannot read.
  rules.fail(SCMP_SYS(clone3), ENOSYS);

  // Signals to itself (abort, a thread's wake-up), to no other process.
  auto own_pid = static_cast<scmp_datum_t>(self);
  rules.allow(SCMP_SYS(kill), {SCMP_A0(SCMP_CMP_MASKED_EQ, LOW_HALF, own_pid)});
  rules.allow(SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_MASKED_EQ, LOW_HALF, own_pid)});

  // The blocking pool places its workers: a processor set, and the normal or
  // batch policy, never a real-time one. The front's account owns no other
  // process, so a thread id of another process fails with EPERM anyway.
  rules.allow(SCMP_SYS(sched_setaffinity));
  for (scmp_datum_t policy : {SCHED_OTHER, SCHED_BATCH}) {
    rules.allow(SCMP_SYS(sched_setscheduler), {SCMP_A1(SCMP_CMP_EQ, policy, 0)});
  }

  // getrlimit's modern form, reading its own limits only.
  rules.allow(SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0, 0), SCMP_A2(SCMP_CMP_EQ, 0, 0)});
}

Error seccomp_error(int status, std::string step) {
  return Error::from_errno(-status).context(std::move(step));
}

}  // namespace

Result<void> install_front_syscall_filter(pid_t self) {
  Filter filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
  if (!filter) return Error("make the system call filter: out of memory");
  // A call made through another architecture's entry (int 0x80 on x86-64)
  // would bypass the rules written for the native one.
  if (int status = seccomp_attr_set(filter.get(), SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
      status != 0) {
    return seccomp_error(status, "make the system call filter");
  }
  FilterBuilder rules(filter.get());
  add_rules(rules, self);
  if (rules.status() != 0) return seccomp_error(rules.status(), "make the system call filter");
  if (int status = seccomp_load(filter.get()); status != 0) {
    return seccomp_error(status, "install the system call filter");
  }
  return {};
}

}  // namespace velora::front
