#pragma once

#include <functional>
#include <memory>

#include "front/io_workers.hpp"
#include "http/exchange.hpp"
#include "shared/owner_identity.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace velora::front {

struct ServeHooks {
  // The listener is registered: a client that connects from now on is served.
  std::function<void()> on_ready;
};

// Serves the owner's connections on `listener` with `handler`, on `workers`,
// until the first SIGTERM or SIGINT; then closes the listener, drains every
// connection and returns. Renews the workers when the service has been
// quiet for a while after growing.
Result<void> serve_clients(IoWorkers& workers, UniqueFd listener, OwnerIdentity owner,
                           std::shared_ptr<const http::Handler> handler, ServeHooks hooks);

}  // namespace velora::front
