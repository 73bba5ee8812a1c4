#pragma once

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

// Serves HTTP/1.1 and HTTP/2 (prior knowledge) on accepted stream sockets.
// The first bytes decide: HTTP/2 when all 24 bytes of its connection preface
// match, HTTP/1.1 as soon as one byte differs. No TLS, no upgrade, no time-outs.
class Server {
 public:
  Server(boost::asio::io_context& io, std::shared_ptr<const Handler> handler);
  // Connections are spread over the contexts in turn; each is meant to be
  // run by a thread of its own. At least one context.
  Server(std::vector<boost::asio::io_context*> contexts, std::shared_ptr<const Handler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes an accepted, non-blocking, close-on-exec connection and serves it
  // on a task of its own. Thread-safe. After shutdown() it is closed at once.
  // Fails, with the connection closed, when it cannot be registered with the
  // event loop.
  Result<void> serve(UniqueFd connection);

  // Asks every connection to finish: idle HTTP/1.1 connections close at once,
  // a request in progress completes first; HTTP/2 sessions get GOAWAY and
  // finish their open streams. `on_drained` runs once every connection has
  // ended (on a worker thread).
  void shutdown(std::function<void()> on_drained);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velora::http
