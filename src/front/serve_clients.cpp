#include "front/serve_clients.hpp"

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

#include "front/authorized_incoming.hpp"
#include "http/server.hpp"
#include "shared/log_buffer.hpp"
#include "support/resident_memory.hpp"

namespace velora::front {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> accept_loop(AuthorizedIncoming& incoming, http::Server& server) {
  try {
    while (true) {
      auto served = server.serve(co_await incoming.next());
      if (!served) incoming.accept_failed(served.error());
    }
  } catch (const boost::system::system_error&) {
    // No more connections come: shutdown has begun, or the monitor ended.
  }
}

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

// Serves until the first SIGTERM or SIGINT, then drains every connection.
Result<void> serve_until_signal(IoWorkers& workers, Control& control, UniqueFd connections,
                                OwnerIdentity owner, std::shared_ptr<const http::Handler> handler,
                                const ServeHooks& hooks) {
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
  http::Server server(workers.contexts(), std::move(handler), {}, went_idle, std::move(bounds));
  serving = &server;
  if (auto at_start = anonymous_resident_kib()) control.renewed_at_kib = *at_start;
  std::optional<AuthorizedIncoming> incoming;
  try {
    incoming.emplace(control.io, std::move(connections), owner);
  } catch (const boost::system::system_error& e) {
    return Error::from_errno(e.code().value()).context("serve the control socket");
  }
  // Registered: a connection handed over from now on is served.
  if (hooks.on_ready) hooks.on_ready();

  bool triggered = false;
  auto begin_shutdown = [&](const boost::system::error_code& failed, int) {
    if (failed || triggered) return;
    triggered = true;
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

Result<void> serve_clients(IoWorkers& workers, UniqueFd connections, OwnerIdentity owner,
                           std::shared_ptr<const http::Handler> handler, ServeHooks hooks) {
  // The front ends with the process once this returns: the signal listeners,
  // which replace the default action of SIGTERM and SIGINT, are kept until then.
  static Control* const control = new Control();
  if (auto listening = listen_for(*control, control->terminate, SIGTERM, "listen for SIGTERM");
      !listening) {
    return listening;
  }
  if (auto listening = listen_for(*control, control->interrupt, SIGINT, "listen for SIGINT");
      !listening) {
    return listening;
  }
  control->quiet.emplace(control->io);
  return serve_until_signal(workers, *control, std::move(connections), owner, std::move(handler),
                            hooks);
}

}  // namespace velora::front
