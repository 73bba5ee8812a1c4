#include "front/run_front.hpp"

#include <fcntl.h>

#include "channel/handoff.hpp"
#include "front/io_workers.hpp"
#include "front/monitor_link.hpp"
#include "front/requests/ping.hpp"
#include "front/requests/routes.hpp"
#include "front/sandbox.hpp"
#include "front/serve_clients.hpp"
#include "shared/core_file.hpp"
#include "shared/owner_identity.hpp"
#include "support/allocator.hpp"
#include "support/blocking_pool.hpp"
#include "support/current_exe.hpp"

namespace velora::front {
namespace {

// Pings are over in microseconds: a few threads answer any number of them.
constexpr std::size_t PING_THREADS = 16;

// Every thread the front may run at once: its event loops (twice over while
// they are renewed), the ping threads, the channel reader and the thread the
// drain runs on.
unsigned thread_budget(unsigned io_threads) {
  return 2 * io_threads + static_cast<unsigned>(PING_THREADS) + 2;
}

}  // namespace

Result<void> run_front(unsigned io_threads) {
  auto owner = owner_from_env();
  if (!owner) return std::move(owner).error();
  // The helper's directory holds the Core that a ping opens; nothing else of
  // the file system stays in view.
  auto helper = current_exe();
  if (!helper) return std::move(helper).error().context("find the helper's own path");
  auto core = core_path_beside(*helper);
  if (!core) return std::move(core).error();
  SandboxPlan plan{channel::HANDED_CONNECTIONS,
                   channel::HANDED_CHANNEL,
                   thread_budget(io_threads),
                   {parent_directory(*core)},
                   *owner};
  if (auto entered = enter_front_sandbox(plan); !entered) {
    return std::move(entered).error().context("enter the front's sandbox");
  }
  tune_allocator();

  static MonitorLink* const link = new MonitorLink(channel::HANDED_CHANNEL);
  if (auto started = link->start(); !started) return started;
  MonitorLink::set_log_link(link);
  set_log_sink(&MonitorLink::send_log_line);
  if (!filesystem_view_confined()) {
    log_message("Helper front runs with the whole file system in view: Landlock is not available",
                LogPriority::Warning);
  }

  // Every ping reads the helper's path; through this the kernel resolves
  // one name, not the walk from the root. Kept for the process's life.
  static const int proc_self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (proc_self < 0) return Error::last_os_error().context("open the front's /proc directory");

  static BlockingPool* const pings = new BlockingPool(PING_THREADS);
  RouteHandlers handlers{[](const PingParams& params) { return ping_request_at(params, proc_self); },
                         {}, {}};
  handlers.forward_start = [](StartParams params, http::Done done) {
    link->forward_start(std::move(params), std::move(done));
  };
  handlers.forward_stop = [](StopParams params, http::Done done) {
    link->forward_stop(std::move(params), std::move(done));
  };

  IoWorkers workers;
  if (auto started = workers.start(io_threads); !started) return started;
  ServeHooks hooks;
  hooks.on_ready = [] {
    if (auto sent = link->send_ready(); !sent) {
      log_message("Helper front could not tell the monitor it accepts: " + sent.error().message(),
                  LogPriority::Error);
    }
  };
  auto served = serve_clients(workers, UniqueFd(channel::HANDED_CONNECTIONS), *owner,
                              routes_with(*pings, std::move(handlers)), std::move(hooks));
  workers.shut_down();
  pings->shutdown();
  return served;
}

}  // namespace velora::front
