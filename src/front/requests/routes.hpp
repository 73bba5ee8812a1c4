#pragma once

#include <functional>
#include <memory>

#include "http/exchange.hpp"
#include "shared/params.hpp"

namespace velora {

class BlockingPool;

// The work behind the three blocking routes. A ping runs on the tree's pool;
// a start or stop is not run here at all but handed on, with what answers its
// request (once, from any thread): the front passes them to the monitor, and
// no pool thread waits meanwhile.
struct RouteHandlers {
  std::function<http::Reply(const PingParams&)> ping;
  std::function<void(StartParams, http::Done)> forward_start;
  std::function<void(StopParams, http::Done)> forward_stop;
};

// The route tree of the control socket: client guard, the four routes, their
// inputs and handlers, with the pings on `pool` (which must outlive it). Built
// once; immutable and shared by all connections.
std::shared_ptr<const http::Handler> routes_with(BlockingPool& pool, RouteHandlers handlers);

}  // namespace velora
