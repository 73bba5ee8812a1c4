#pragma once

#include <memory>

#include "http/exchange.hpp"

namespace velora {

// The route tree of the control socket: client guard, the four routes, their
// inputs and handlers. Built once; immutable and shared by all connections.
std::shared_ptr<const http::Handler> routes();

}  // namespace velora
