#include "service/linux/run_service.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

#include "http/server.hpp"
#include "service/hub/log_buffer.hpp"
#include "service/hub/managed_core.hpp"
#include "service/hub/routes.hpp"
#include "service/linux/authorized_incoming.hpp"
#include "service/linux/control_socket.hpp"
#include "support/blocking_pool.hpp"

namespace velora {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> accept_loop(AuthorizedIncoming& incoming, http::Server& server) {
  try {
    while (true) server.serve(co_await incoming.next());
  } catch (const boost::system::system_error&) {
    // The listener was closed: shutdown has begun.
  }
}

void release_core_on_shutdown() {
  auto slot = lock_surviving_poison(MANAGED_CORE);
  auto released = release_managed_core(*slot);
  if (!released) {
    log_message("Helper could not stop the managed Core on shutdown: " + released.error().message());
  }
}

// Serves until the first SIGTERM or SIGINT, then drains every connection.
// Keeps the signal sets alive past the drain: destroying them would restore
// the default action, and the listeners replace it for the process's life.
Result<void> serve_until_signal(const std::vector<asio::io_context*>& workers, asio::io_context& control,
                                asio::signal_set& terminate, asio::signal_set& interrupt,
                                OwnerIdentity owner) {
  auto listener = open_control_socket();
  if (!listener) return std::move(listener).error();

  http::Server server(workers, routes());
  AuthorizedIncoming incoming(control, std::move(*listener), owner);

  bool triggered = false;
  auto begin_shutdown = [&](const boost::system::error_code& failed, int) {
    if (failed || triggered) return;
    triggered = true;
    incoming.close();
    server.shutdown([&control] { asio::post(control, [&control] { control.stop(); }); });
  };
  // A signal that came before serving began is queued by the signal sets
  // and completes these waits at once.
  terminate.async_wait(begin_shutdown);
  interrupt.async_wait(begin_shutdown);
  asio::co_spawn(control, accept_loop(incoming, server), asio::detached);
  control.run();
  return {};
}

Result<void> serve_and_release(const std::vector<asio::io_context*>& workers, OwnerIdentity owner) {
  // The accept loop, the pause timer and the shutdown trigger run on the
  // calling thread; connections are served by the worker threads.
  asio::io_context control(1);

  boost::system::error_code error;
  asio::signal_set terminate(control);
  terminate.add(SIGTERM, error);
  if (error) return Error::from_errno(error.value()).context("listen for SIGTERM");
  asio::signal_set interrupt(control);
  interrupt.add(SIGINT, error);
  if (error) return Error::from_errno(error.value()).context("listen for SIGINT");

  auto served = serve_until_signal(workers, control, terminate, interrupt, owner);
  if (!served) return served;

  // Work already handed to the blocking pool (a start whose client has gone)
  // must finish before the final release, or a Core it starts would outlive us.
  blocking_pool().wait_idle();
  release_core_on_shutdown();
  return {};
}

}  // namespace

Result<void> run_service(const std::vector<asio::io_context*>& workers, OwnerIdentity owner) {
  auto result = serve_and_release(workers, owner);
  // Destroying the signal sets restored the default action; the listeners
  // replace it for the rest of the process's life.
  if (result) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
  }
  return result;
}

}  // namespace velora
