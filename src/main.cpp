#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "channel/handoff.hpp"
#include "front/run_front.hpp"
#include "install/install.hpp"
#include "monitor/run_monitor.hpp"
#include "shared/owner_identity.hpp"
#include "support/allocator.hpp"
#include "support/blocking_pool.hpp"
#include "support/descriptor_limit.hpp"
#include "support/error.hpp"
#include "support/process.hpp"
#include "support/utf8.hpp"

namespace velora {
namespace {

// Later opens must never receive 0, 1 or 2, or a Core would write its
// standard error into some other file.
void open_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

enum class Mode { Service, Install, Uninstall };

Result<Mode> parse_command_line(int argc, char** argv) {
  if (argc <= 1) return Mode::Service;
  std::string_view first = argv[1];
  Mode mode;
  if (first == "install") {
    mode = Mode::Install;
  } else if (first == "uninstall") {
    mode = Mode::Uninstall;
  } else {
    return Error("unknown helper command: " + lossy_utf8(first));
  }
  if (argc > 2) return Error("helper accepts at most one command");
  return mode;
}

// The processors this process may run on (affinity, as a cpuset limits it).
unsigned available_processors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

Result<void> run_service_mode() {
  tune_allocator();
  // One descriptor per owner connection: systemd's default soft limit of
  // 1024 would make the service refuse work long before the hard limit.
  raise_descriptor_limit();
  auto owner = owner_from_env();
  if (!owner) return std::move(owner).error();
  // Before any Core can start: a descendant of a Core that leaves its group
  // and outlives its parent must come to us, not to init, so that its
  // Core's release can end it.
  if (auto adopted = adopt_orphans(); !adopted) {
    return std::move(adopted).error().context("adopt the Core's orphaned processes");
  }
  auto result = monitor::run_monitor(*owner);
  // Joined too, so that no started job is cut off by the exit.
  blocking_pool().shutdown();
  return result;
}

// The front serves with one I/O context per available processor. Nothing of
// it runs at exit: it ends with _exit once drained.
[[noreturn]] void run_front_mode() {
  auto result = front::run_front(available_processors());
  int code = 0;
  if (!result) {
    std::string report = error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    code = 1;
  }
  std::fflush(stderr);
  ::_exit(code);
}

Result<void> run(int argc, char** argv) {
  auto mode = parse_command_line(argc, argv);
  if (!mode) return std::move(mode).error();
  switch (*mode) {
    case Mode::Install:
      return install();
    case Mode::Uninstall:
      return uninstall();
    case Mode::Service:
      break;
  }
  return run_service_mode();
}

}  // namespace
}  // namespace velora

int main(int argc, char** argv) {
  velora::open_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);
  // No command word and the monitor's descriptors: a front.
  if (argc <= 1 && velora::channel::started_as_front()) velora::run_front_mode();
  auto result = velora::run(argc, argv);
  if (result) return 0;
  std::string report = velora::error_report(result.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}
