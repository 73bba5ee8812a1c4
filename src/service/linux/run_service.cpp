#include "service/linux/run_service.hpp"

#include <signal.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/server.hpp"
#include "service/hub/core_status.hpp"
#include "service/hub/log_buffer.hpp"
#include "service/hub/managed_core.hpp"
#include "service/hub/routes.hpp"
#include "service/linux/authorized_incoming.hpp"
#include "service/linux/control_socket.hpp"
#include "service/linux/io_workers.hpp"
#include "service/linux/journal_forward.hpp"
#include "service/linux/systemd_notify.hpp"
#include "support/blocking_pool.hpp"
#include "support/resident_memory.hpp"

namespace velora {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> accept_loop(AuthorizedIncoming& incoming, http::Server& server) {
  try {
    while (true) {
      auto served = server.serve(co_await incoming.next());
      if (!served) incoming.accept_failed(served.error());
    }
  } catch (const boost::system::system_error&) {
    // The listener was closed: shutdown has begun.
  }
}

void release_core_on_shutdown() {
  auto slot = lock_surviving_poison(MANAGED_CORE);
  auto released = release_managed_core(*slot);
  if (!released) {
    log_message("Helper could not stop the managed Core on shutdown: " + released.error().message(),
                LogPriority::Error, (*slot)->child.pid());
  }
}

// The longest the shutdown waits for the journal and the service manager to
// take what is still queued for them; one that takes nothing for 50 ms is
// given up sooner.
constexpr std::chrono::milliseconds OUTBOUND_FLUSH_LIMIT{250};

// How long the service must have had no connection before its worker
// threads are renewed and their cached memory returned: a client that
// comes back at once finds the threads as they were.
constexpr std::chrono::seconds QUIET_BEFORE_RENEWAL{2};
// How much its resident anonymous memory must have grown since the last
// renewal (or the start): an idle service that holds no more than that
// keeps its threads, and has nothing to wake up for.
constexpr long RENEWAL_GROWTH_KIB = 1024;

// The shutdown trigger's side of the runtime: its own context, polled by the
// calling thread, the two signal listeners, the quiet-time timer, and the
// memory the service held after the last renewal.
struct Control {
  asio::io_context io{1};
  std::optional<asio::signal_set> terminate;
  std::optional<asio::signal_set> interrupt;
  // Made after the listeners, whose event loop it shares.
  std::optional<asio::steady_timer> quiet;
  // Set on the control thread as the shutdown begins: no renewal after it.
  bool shutting_down = false;
  std::atomic<long> renewed_at_kib{0};
};

// Whether the service holds enough more than after the last renewal (or at
// the start) for one to be worth it. A read of /proc, cheaper than waking
// the control thread for nothing.
bool grown_since_renewal(const Control& control) {
  auto now = anonymous_resident_kib();
  return !now ||
         *now - control.renewed_at_kib.load(std::memory_order_relaxed) >= RENEWAL_GROWTH_KIB;
}

void renew_workers(IoWorkers& workers, Control& control) {
  workers.renew([&control] {
    if (auto after = anonymous_resident_kib()) {
      control.renewed_at_kib.store(*after, std::memory_order_relaxed);
    }
  });
}

// On the control thread, each time the last connection has ended: the
// quiet time starts again. When it passes with still no connection, and the
// service still holds notably more than after the last renewal, the workers
// are renewed.
void start_quiet_time(Control& control, IoWorkers& workers, http::Server* const& serving) {
  if (control.shutting_down) return;
  control.quiet->expires_after(QUIET_BEFORE_RENEWAL);
  control.quiet->async_wait([&control, &workers, &serving](const boost::system::error_code& error) {
    if (error || control.shutting_down || serving == nullptr || !serving->idle()) return;
    if (grown_since_renewal(control)) renew_workers(workers, control);
  });
}

Result<void> listen_for(Control& control, std::optional<asio::signal_set>& listener, int signal,
                        const char* context) {
  boost::system::error_code error;
  try {
    listener.emplace(control.io);
    listener->add(signal, error);
  } catch (const boost::system::system_error& e) {
    error = e.code();
  }
  if (!error) return {};
  listener.reset();
  return Error::from_errno(error.value()).context(context);
}

// The listeners replace the default action of SIGTERM and SIGINT for the
// rest of the process's life: destroying them would restore it, so after a
// clean shutdown they are kept, reachable, until the process ends.
Control* kept_for_process_life = nullptr;

// Serves until the first SIGTERM or SIGINT, then drains every connection.
Result<void> serve_until_signal(IoWorkers& workers, Control& control, OwnerIdentity owner) {
  auto listener = open_control_socket();
  if (!listener) return std::move(listener).error();

  http::Server* serving = nullptr;
  // On a worker thread. An idle service that has not grown sets no timer:
  // it has nothing to wake up for.
  auto went_idle = [&control, &workers, &serving] {
    if (!grown_since_renewal(control)) return;
    asio::post(control.io,
               [&control, &workers, &serving] { start_quiet_time(control, workers, serving); });
  };
  http::ServiceBounds bounds;
  // On the control thread, once per burst of connections past the bound.
  bounds.on_full = [limit = bounds.connections] {
    log_message("Helper is at its limit of " + std::to_string(limit) +
                    " open connections: new ones are closed until some end",
                LogPriority::Warning);
  };
  http::Server server(workers.contexts(), routes(), {}, went_idle, std::move(bounds));
  serving = &server;
  if (auto at_start = anonymous_resident_kib()) control.renewed_at_kib = *at_start;
  std::optional<AuthorizedIncoming> incoming;
  try {
    incoming.emplace(control.io, std::move(*listener), owner);
  } catch (const boost::system::system_error& e) {
    return Error::from_errno(e.code().value()).context(std::string("bind ") + SOCKET_PATH);
  }
  // Bound, with its mode, and registered: a client that connects from now on
  // is accepted, so the service manager may let the units that wait for us go.
  notify_ready();

  bool triggered = false;
  auto begin_shutdown = [&](const boost::system::error_code& failed, int) {
    if (failed || triggered) return;
    triggered = true;
    notify_stopping();
    incoming->close();
    control.shutting_down = true;
    control.quiet->cancel();
    server.shutdown([&control] { asio::post(control.io, [&control] { control.io.stop(); }); });
  };
  // A signal that came before serving began is queued by the signal sets
  // and completes these waits at once.
  control.terminate->async_wait(begin_shutdown);
  control.interrupt->async_wait(begin_shutdown);
  asio::co_spawn(control.io, accept_loop(*incoming, server), asio::detached);
  control.io.run();
  return {};
}

}  // namespace

Result<void> run_service(IoWorkers& workers, OwnerIdentity owner) {
  forward_logs_to_journal();
  set_core_status_sink(&notify_core);
  auto control = std::make_unique<Control>();
  if (auto listening = listen_for(*control, control->terminate, SIGTERM, "listen for SIGTERM");
      !listening) {
    return listening;
  }
  if (auto listening = listen_for(*control, control->interrupt, SIGINT, "listen for SIGINT");
      !listening) {
    return listening;
  }

  control->quiet.emplace(control->io);
  auto served = serve_until_signal(workers, *control, owner);
  if (!served) return served;
  notify_releasing();

  // Work already handed to the blocking pool (a start whose client has gone)
  // must finish before the final release, or a Core it starts would outlive us.
  blocking_pool().wait_idle();
  release_core_on_shutdown();
  // What the release logged and reported goes out before the process ends,
  // unless the journal or the manager does not read: then it is given up.
  const auto flush_deadline = std::chrono::steady_clock::now() + OUTBOUND_FLUSH_LIMIT;
  flush_journal(flush_deadline);
  flush_notifications(flush_deadline);

  kept_for_process_life = control.release();
  return {};
}

}  // namespace velora
