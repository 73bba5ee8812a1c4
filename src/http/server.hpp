#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "http/exchange.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace boost::asio {
class io_context;
}

namespace velora::http {

// How long a connection may wait on its peer.
struct StallLimits {
  // A request (head or body) that has begun and makes no progress for this
  // long closes its connection. A connection idle between requests has no
  // limit, and no timer.
  std::chrono::steady_clock::duration request = std::chrono::seconds(30);
  // During the drain, a connection that waits on its peer (a request that
  // does not complete, a reply that is not read) is given up after this long
  // without progress. One that waits on the handler is waited for.
  std::chrono::steady_clock::duration drain = std::chrono::seconds(5);
};

// What the server holds at most over all of its connections together.
struct ServiceBounds {
  // Open connections (and those accepted, not yet made). Past it, serve()
  // closes a new connection at once, unanswered.
  std::size_t connections = 4096;
  // Unsent reply bytes of every connection together (each connection has
  // its own OUTPUT_BOUND too). While they are over it, a connection that
  // holds unsent output takes no further request; each resumes as the total
  // drains. One that holds none may still take one request, so that a client
  // is answered even while others hold the budget and do not read: beyond
  // the budget, a connection holds at most one reply.
  std::size_t output_budget = 16 * 1024 * 1024;
  // Runs on the caller of serve() when it closes a connection for the bound
  // and is not closing them already: once per burst. A burst ends once the
  // open connections are back to seven eighths of the bound.
  std::function<void()> on_full = {};
};

// Serves HTTP/1.1 and HTTP/2 (prior knowledge) on accepted stream sockets.
// The first bytes decide: HTTP/2 once the first line of its connection
// preface has arrived, HTTP/1.1 as soon as one byte of it differs. No TLS,
// no upgrade, no idle time-out.
class Server {
 public:
  // Connections are spread over the contexts in turn. Each context must be
  // run by exactly one thread: a connection's work is not serialised by
  // other means. At least one context.
  // `on_idle` runs, on a worker thread, each time the last open connection
  // has ended, outside the drain.
  Server(std::vector<boost::asio::io_context*> contexts, std::shared_ptr<const Handler> handler,
         StallLimits limits = {}, std::function<void()> on_idle = {}, ServiceBounds bounds = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes an accepted, non-blocking, close-on-exec connection and serves it
  // on a task of its own. Thread-safe. After shutdown(), or with the bound
  // of open connections reached, it is closed at once.
  // Fails, with the connection closed, when it cannot be registered with the
  // event loop.
  Result<void> serve(UniqueFd connection);

  // Asks every connection to finish: idle HTTP/1.1 connections close at once,
  // a request in progress completes first; HTTP/2 sessions get GOAWAY and
  // finish their open streams. `on_drained` runs once every connection has
  // ended (on a worker thread).
  void shutdown(std::function<void()> on_drained);

  // No connection open or about to be made. Thread-safe.
  bool idle() const;

  // Unsent reply bytes of all connections together, for tests and figures.
  std::size_t unsent_output() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velora::http
