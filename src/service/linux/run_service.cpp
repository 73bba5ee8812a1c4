#include "service/linux/run_service.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include "service/linux/journal_forward.hpp"
#include "service/linux/systemd_notify.hpp"
#include "support/blocking_pool.hpp"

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

// The shutdown trigger's side of the runtime: its own context, polled by the
// calling thread, and the two signal listeners.
struct Control {
  asio::io_context io{1};
  std::optional<asio::signal_set> terminate;
  std::optional<asio::signal_set> interrupt;
};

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
Result<void> serve_until_signal(const std::vector<asio::io_context*>& workers, Control& control,
                                OwnerIdentity owner) {
  auto listener = open_control_socket();
  if (!listener) return std::move(listener).error();

  http::Server server(workers, routes());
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

Result<void> run_service(const std::vector<asio::io_context*>& workers, OwnerIdentity owner) {
  forward_logs_to_journal();
  set_core_status_sink(&notify_core);
  auto control = std::make_unique<Control>();
  if (auto listening = listen_for(*control, control->terminate, SIGTERM, "listen for SIGTERM"); !listening) {
    return listening;
  }
  if (auto listening = listen_for(*control, control->interrupt, SIGINT, "listen for SIGINT"); !listening) {
    return listening;
  }

  auto served = serve_until_signal(workers, *control, owner);
  if (!served) return served;
  notify_releasing();

  // Work already handed to the blocking pool (a start whose client has gone)
  // must finish before the final release, or a Core it starts would outlive us.
  blocking_pool().wait_idle();
  release_core_on_shutdown();

  kept_for_process_life = control.release();
  return {};
}

}  // namespace velora
