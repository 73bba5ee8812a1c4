#pragma once

#include <functional>
#include <memory>

#include "http/exchange.hpp"
#include "service/hub/params.hpp"

namespace velora {

class BlockingPool;

// The route tree of the control socket: client guard, the four routes, their
// inputs and handlers. Built once; immutable and shared by all connections.
std::shared_ptr<const http::Handler> routes();

// The work behind the three blocking routes.
struct RouteHandlers {
  std::function<http::Reply(const PingParams&)> ping;
  std::function<http::Reply(const StartParams&)> start;
  std::function<http::Reply(const StopParams&)> stop;
  // When set, a start or stop is not run here at all but handed on, with
  // what answers its request (once, from any thread): the front passes them
  // to the monitor, and no pool thread waits meanwhile.
  std::function<void(StartParams, http::Done)> forward_start = {};
  std::function<void(StopParams, http::Done)> forward_stop = {};
};

// The same tree with its blocking work on `pool` (which must outlive it) and
// done by `handlers`; routes() is this with the process-wide pool and the
// real handlers.
std::shared_ptr<const http::Handler> routes_with(BlockingPool& pool, RouteHandlers handlers);

}  // namespace velora
