#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "service/linux/install.hpp"
#include "service/linux/owner_identity.hpp"
#include "service/linux/run_service.hpp"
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

// The allocator's defaults suit a short busy program, not a service that
// must return to its idle size after a burst of connections. Each thread
// has an arena of its own, and trimming gives back only the main arena's
// top: the others keep whatever sits at their top up to the trim threshold,
// which the allocator would raise after every large reply. Fixed thresholds
// and no padding keep that small; the arenas stay per thread, as sharing
// them costs the I/O threads their parallelism.
void tune_allocator() {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  ::mallopt(M_TOP_PAD, 0);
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

// The asynchronous runtime: one I/O context per available processor, each
// run by a worker thread of its own. The blocking pool is process-wide and
// grows on demand.
class Runtime {
 public:
  ~Runtime() { shut_down(); }

  Result<void> start() {
    unsigned count = available_processors();
    try {
      for (unsigned i = 0; i < count; ++i) {
        auto& worker = workers_.emplace_back(std::make_unique<Worker>());
        // The event loop's own descriptors are made now, not on the first
        // connection a context happens to get: the service's descriptor
        // count stays what it was at start-up.
        { boost::asio::steady_timer warm_up(worker->io); }
        worker->thread = std::thread([context = &worker->io] { context->run(); });
      }
    } catch (const boost::system::system_error& e) {
      return Error::from_errno(e.code().value()).context("create helper runtime");
    } catch (const std::system_error& e) {
      return Error::from_errno(e.code().value()).context("create helper runtime");
    }
    return {};
  }

  std::vector<boost::asio::io_context*> contexts() {
    std::vector<boost::asio::io_context*> contexts;
    for (auto& worker : workers_) contexts.push_back(&worker->io);
    return contexts;
  }

  // Joins the blocking pool too, so no started handler is cut off by exit.
  void shut_down() {
    for (auto& worker : workers_) {
      worker->work.reset();
      worker->io.stop();
    }
    for (auto& worker : workers_) {
      if (worker->thread.joinable()) worker->thread.join();
    }
    blocking_pool().shutdown();
    workers_.clear();
  }

 private:
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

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
  Runtime runtime;
  if (auto started = runtime.start(); !started) return started;
  auto result = run_service(runtime.contexts(), *owner);
  runtime.shut_down();
  return result;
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
  auto result = velora::run(argc, argv);
  if (result) return 0;
  std::string report = velora::error_report(result.error());
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}
