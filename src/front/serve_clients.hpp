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
  // The connections channel is registered: a connection the monitor hands
  // over from now on is served.
  std::function<void()> on_ready;
};

// Serves the owner's connections that the monitor hands over on
// `connections` with `handler`, on `workers`, until the first SIGTERM or
// SIGINT; then stops taking connections, drains every one and returns. Renews the workers when the service has been
// quiet for a while after growing.
Result<void> serve_clients(IoWorkers& workers, UniqueFd connections, OwnerIdentity owner,
                           std::shared_ptr<const http::Handler> handler, ServeHooks hooks);

}  // namespace velora::front
